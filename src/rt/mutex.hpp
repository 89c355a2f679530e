// A first-come, first-served async mutex. Waiters are served strictly in the
// order in which they asked; unlocking hands the lock straight to the next
// waiter (no barging). A waiter whose operation is cancelled leaves the line
// without ever owning the lock.
// In a forked child, a mutex of the parent starts free with nobody waiting
// (its holder and waiters were operations of the parent's runtime), unless a
// parent thread was changing it at the fork: then it hands out guards that own
// nothing (see rt/fork_state.hpp).
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "rt/fork_state.hpp"
#include "rt/wait.hpp"

namespace tavik::rt {

class FairMutex;

// Owns one lock of a FairMutex until destroyed or unlocked.
using MutexGuard = detail::LockGuard<FairMutex, detail::Hold::exclusive>;

class FairMutex {
public:
    FairMutex() = default;
    FairMutex(const FairMutex&) = delete;
    FairMutex& operator=(const FairMutex&) = delete;

    // Takes the lock when it is free and nobody waits for it.
    bool try_lock() {
        detail::StateLock lk(*this);
        if (!lk || locked_ || has_waiters_locked()) return false;
        locked_ = true;
        return true;
    }

    // Completes with an empty error code once the caller owns the lock, or
    // with operation_aborted when cancelled while waiting.
    template <class Token>
    auto async_lock(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [this](auto handler) {
                auto node = std::make_shared<Node>();
                detail::on_cancellation(handler, [this, node](asio::cancellation_type_t) {
                    withdraw(node);
                });
                node->completion = detail::make_completion<decltype(handler)>(std::move(handler));
                enqueue(std::move(node));
            },
            token);
    }

    // Awaitable form: resolves to a guard that unlocks on destruction.
    asio::awaitable<MutexGuard> lock() {
        if (try_lock()) co_return MutexGuard(this);
        if (mu.abandoned()) co_return MutexGuard();
        co_await async_lock(asio::use_awaitable);
        co_return MutexGuard(this);
    }

    // Waits on the calling thread (which must not be needed to release it).
    MutexGuard lock_blocking() {
        if (try_lock()) return MutexGuard(this);
        if (mu.abandoned()) return MutexGuard();
        auto slot = std::make_shared<detail::BlockingCompletion<>::Slot>();
        auto node = std::make_shared<Node>();
        node->completion = std::make_unique<detail::BlockingCompletion<>>(slot);
        enqueue(std::move(node));
        if (detail::wait_blocking<>(*slot)) return MutexGuard();
        return MutexGuard(this);
    }

    void unlock() {
        detail::CompletionPtr<> next;
        {
            detail::StateLock lk(*this);
            if (!lk) return;
            if (!waiters_.empty()) {
                next = std::move(waiters_.front()->completion);  // ownership passes on
                waiters_.pop_front();
                trim_locked();
            } else {
                locked_ = false;
            }
        }
        if (next) std::move(*next).complete({});
    }

    bool is_locked() const {
        detail::StateLock lk(const_cast<FairMutex&>(*this));
        return lk && locked_;
    }

private:
    using Node = detail::WaitNode<char>;
    template <class>
    friend class detail::StateLock;

    void forget_parent_locked() {
        locked_ = false;
        detail::leave_behind(std::move(waiters_));
        waiters_.clear();
    }

    // The front of the line is always a waiter still pending (withdrawn ones
    // further back are skipped when they reach the front).
    bool has_waiters_locked() const { return !waiters_.empty(); }
    void trim_locked() {
        while (!waiters_.empty() && !waiters_.front()->pending()) waiters_.pop_front();
    }

    void enqueue(std::shared_ptr<Node> node) {
        detail::CompletionPtr<> now;
        std::error_code ec;
        {
            detail::StateLock lk(*this);
            if (!lk) {
                ec = asio::error::operation_aborted;
                now = std::move(node->completion);
            } else if (!locked_ && !has_waiters_locked()) {
                locked_ = true;
                now = std::move(node->completion);
            } else {
                waiters_.push_back(std::move(node));
            }
        }
        if (now) std::move(*now).complete(ec);
    }

    void withdraw(const std::shared_ptr<Node>& node) {
        detail::CompletionPtr<> gone;
        {
            detail::StateLock lk(*this);
            if (!lk) return;
            gone = std::move(node->completion);
            trim_locked();
        }
        if (gone) std::move(*gone).complete(asio::error::operation_aborted);
    }

    detail::ForkMutex mu;
    bool locked_ = false;
    std::deque<std::shared_ptr<Node>> waiters_;
};

}  // namespace tavik::rt

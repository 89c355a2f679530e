// A fair async read-write lock. Requests are served in arrival order: a run of
// readers at the front of the line enters together, a writer enters alone once
// every earlier holder has left, and a reader that arrives while a writer waits
// queues behind that writer. A cancelled request leaves the line unserved.
// After a fork the lock acts as the mutex in rt/mutex.hpp does.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "rt/fork_state.hpp"
#include "rt/wait.hpp"

namespace tavik::rt {

class RwLock;

// Own one read (shared) or the write (exclusive) hold of a RwLock.
using ReadGuard = detail::LockGuard<RwLock, detail::Hold::shared>;
using WriteGuard = detail::LockGuard<RwLock, detail::Hold::exclusive>;

class RwLock {
    struct Mode {
        bool exclusive = false;
    };
    using Node = detail::WaitNode<Mode>;

    template <class Token>
    auto initiate(bool exclusive, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [this, exclusive](auto handler) {
                auto node = std::make_shared<Node>();
                node->extra.exclusive = exclusive;
                detail::on_cancellation(handler, [this, node](asio::cancellation_type_t) {
                    withdraw(node);
                });
                node->completion = detail::make_completion<decltype(handler)>(std::move(handler));
                enqueue(std::move(node));
            },
            token);
    }

public:
    RwLock() = default;
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    bool try_lock_shared() {
        detail::StateLock lk(*this);
        if (!lk || writer_ || !waiters_.empty()) return false;
        ++readers_;
        return true;
    }
    bool try_lock() {
        detail::StateLock lk(*this);
        if (!lk || writer_ || readers_ || !waiters_.empty()) return false;
        writer_ = true;
        return true;
    }

    template <class Token>
    auto async_lock_shared(Token&& token) {
        return initiate(false, std::forward<Token>(token));
    }
    template <class Token>
    auto async_lock(Token&& token) {
        return initiate(true, std::forward<Token>(token));
    }

    asio::awaitable<ReadGuard> read() {
        if (!try_lock_shared()) {
            if (mu.abandoned()) co_return ReadGuard();
            co_await async_lock_shared(asio::use_awaitable);
        }
        co_return ReadGuard(this);
    }
    asio::awaitable<WriteGuard> write() {
        if (!try_lock()) {
            if (mu.abandoned()) co_return WriteGuard();
            co_await async_lock(asio::use_awaitable);
        }
        co_return WriteGuard(this);
    }

    // Blocking forms for synchronous callers on plain threads.
    ReadGuard read_blocking() {
        if (!try_lock_shared() && !block(false)) return ReadGuard();
        return ReadGuard(this);
    }
    WriteGuard write_blocking() {
        if (!try_lock() && !block(true)) return WriteGuard();
        return WriteGuard(this);
    }

    void unlock_shared() {
        std::vector<detail::CompletionPtr<>> ready;
        {
            detail::StateLock lk(*this);
            if (!lk) return;
            --readers_;
            grant_locked(ready);
        }
        for (auto& c : ready) std::move(*c).complete({});
    }
    void unlock() {
        std::vector<detail::CompletionPtr<>> ready;
        {
            detail::StateLock lk(*this);
            if (!lk) return;
            writer_ = false;
            grant_locked(ready);
        }
        for (auto& c : ready) std::move(*c).complete({});
    }

private:
    // False when the lock was not granted (abandoned after a fork).
    bool block(bool exclusive) {
        auto slot = std::make_shared<detail::BlockingCompletion<>::Slot>();
        auto node = std::make_shared<Node>();
        node->extra.exclusive = exclusive;
        node->completion = std::make_unique<detail::BlockingCompletion<>>(slot);
        enqueue(std::move(node));
        return !detail::wait_blocking<>(*slot);
    }

    void enqueue(std::shared_ptr<Node> node) {
        std::vector<detail::CompletionPtr<>> ready;
        {
            detail::StateLock lk(*this);
            if (!lk) return std::move(*node->completion).complete(asio::error::operation_aborted);
            waiters_.push_back(std::move(node));
            grant_locked(ready);
        }
        for (auto& c : ready) std::move(*c).complete({});
    }

    void withdraw(const std::shared_ptr<Node>& node) {
        std::vector<detail::CompletionPtr<>> ready;
        detail::CompletionPtr<> gone;
        {
            detail::StateLock lk(*this);
            if (!lk) return;
            gone = std::move(node->completion);
            // A writer leaving the front may let the readers behind it in.
            if (gone) grant_locked(ready);
        }
        if (gone) std::move(*gone).complete(asio::error::operation_aborted);
        for (auto& c : ready) std::move(*c).complete({});
    }

    template <class>
    friend class detail::StateLock;

    void forget_parent_locked() {
        readers_ = 0;
        writer_ = false;
        detail::leave_behind(std::move(waiters_));
        waiters_.clear();
    }

    // Serves the front of the line as far as the current holders allow.
    void grant_locked(std::vector<detail::CompletionPtr<>>& ready) {
        while (!waiters_.empty()) {
            auto& front = waiters_.front();
            if (!front->pending()) {
                waiters_.pop_front();
                continue;
            }
            if (front->extra.exclusive) {
                if (writer_ || readers_) return;
                writer_ = true;
            } else {
                if (writer_) return;
                ++readers_;
            }
            ready.push_back(std::move(front->completion));
            waiters_.pop_front();
        }
    }

    detail::ForkMutex mu;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<std::shared_ptr<Node>> waiters_;
};

}  // namespace tavik::rt

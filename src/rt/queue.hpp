// Unbounded multi-producer queue with sender counting.
//
//  - `send` never waits; it fails (handing the value back) only when the
//    receiving end is gone or closed.
//  - Each copy of a Sender counts as one sender; when the last one goes, the
//    queue ends for the receiver once it has taken everything sent before.
//  - A receive waits for the next value and takes the oldest one; it reports
//    the end (nullopt) only when the queue is empty and no sender is left.
//  - Dropping the Receiver closes the queue for senders and drops what is
//    still queued; `close()` only refuses new sends and lets the receiver
//    drain what is there.
// Values are never destroyed while the queue's lock is held, so a value whose
// destructor runs arbitrary code cannot deadlock against the queue.
// In a forked child, a queue of the parent keeps what it holds unless a
// parent thread was changing it at the fork; then it has ended for both ends
// (see rt/fork_state.hpp).
#pragma once
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/endpoint.hpp"
#include "rt/fork_state.hpp"
#include "rt/wait.hpp"

namespace tavik::rt {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct QueueState {
    using Node = WaitNode<char, std::optional<T>>;

    ForkMutex mu;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool closed = false;  // no more sends accepted
    std::deque<std::shared_ptr<Node>> waiters;

    void forget_parent_locked() {
        leave_behind(std::move(waiters));
        waiters.clear();
    }

    void trim_locked() {
        while (!waiters.empty() && !waiters.front()->pending()) waiters.pop_front();
    }

    // Takes the oldest waiter that still waits off the line; null when none does.
    CompletionPtr<std::optional<T>> pop_waiter_locked() {
        trim_locked();
        if (waiters.empty()) return {};
        auto completion = std::move(waiters.front()->completion);
        waiters.pop_front();
        trim_locked();
        return completion;
    }
    // The receive side has reached its end: nothing queued, nothing can come.
    bool ended_locked() const { return items.empty() && (senders == 0 || closed); }
};

}  // namespace detail

template <class T>
class Sender : public detail::Endpoint<Sender<T>, detail::QueueState<T>> {
    using Base = detail::Endpoint<Sender<T>, detail::QueueState<T>>;
    using Base::st_;

public:
    Sender() = default;
    Sender(const Sender& o) : Base(o.st_) {
        if (st_) {
            detail::StateLock lk(*st_);
            if (lk) ++st_->senders;
        }
    }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(const Sender& o) {
        if (this != &o) {
            Sender copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& o) noexcept = default;

    // Queues `v`, or hands it to the receive that waits longest (its waiter
    // completes on this thread). On failure (receiver gone or queue closed)
    // the value comes back in the returned optional.
    std::optional<T> send(T v) const {
        if (!st_) return std::optional<T>(std::move(v));
        detail::CompletionPtr<std::optional<T>> waiter;
        {
            detail::StateLock lk(*st_);
            if (!lk || !st_->receiver_alive || st_->closed) return std::optional<T>(std::move(v));
            waiter = st_->pop_waiter_locked();
            if (!waiter) st_->items.push_back(std::move(v));
        }
        if (waiter) std::move(*waiter).complete({}, std::optional<T>(std::move(v)));
        return std::nullopt;
    }

    bool is_closed() const {
        if (!st_) return true;
        detail::StateLock lk(*st_);
        return !lk || !st_->receiver_alive || st_->closed;
    }

    // Gives up this sender now (as the destructor does).
    void reset() { this->leave(); }

private:
    friend class Receiver<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue();
    friend Base;
    explicit Sender(std::shared_ptr<detail::QueueState<T>> st) : Base(std::move(st)) {}

    // The last sender gone from an empty queue ends it for the waiting receives.
    static auto leave_locked(detail::QueueState<T>& st) {
        detail::EndedLine<std::optional<T>> ending;
        if (--st.senders == 0 && st.items.empty()) ending.take_locked(st.waiters);
        return [ending = std::move(ending)]() mutable { ending.complete_all({}, std::optional<T>()); };
    }
};

template <class T>
class Receiver : public detail::Endpoint<Receiver<T>, detail::QueueState<T>> {
    using Base = detail::Endpoint<Receiver<T>, detail::QueueState<T>>;
    using Base::st_;

public:
    Receiver() = default;

    // Takes the oldest value if there is one.
    std::optional<T> try_receive() {
        std::optional<T> out;
        detail::StateLock lk(*st_);
        if (lk && !st_->items.empty()) {
            out.emplace(std::move(st_->items.front()));
            st_->items.pop_front();
        }
        return out;
    }

    // True when the queue has ended: empty and no sender left (or closed).
    bool is_ended() const {
        detail::StateLock lk(*st_);
        return !lk || st_->ended_locked();
    }

    // A waiter of the line: its completion gets the oldest value, or nullopt
    // once the queue has ended.
    using Waiter = typename detail::QueueState<T>::Node;

    // Puts `node` (its completion set) in the line, first come, first served.
    // When a value is already there for it, or the queue has ended, the
    // completion runs at once on this thread; otherwise on the thread that
    // serves it later (a send, a put_back, the end of the queue). Either way it
    // runs after the queue's lock has been released, and at most once.
    void wait(std::shared_ptr<Waiter> node) {
        std::optional<T> now;
        detail::CompletionPtr<std::optional<T>> served;
        {
            detail::StateLock lk(*st_);
            if (!lk) {
                served = std::move(node->completion);  // ended
            } else if (st_->trim_locked(), !st_->items.empty() && st_->waiters.empty()) {
                now.emplace(std::move(st_->items.front()));
                st_->items.pop_front();
                served = std::move(node->completion);
            } else if (st_->ended_locked() && st_->waiters.empty()) {
                served = std::move(node->completion);
            } else {
                st_->waiters.push_back(std::move(node));
            }
        }
        if (served) std::move(*served).complete({}, std::move(now));
    }

    // Takes a waiter that is still in line back out: its completion is
    // dropped without running. False when it has been served already.
    bool withdraw(const std::shared_ptr<Waiter>& node) { return withdraw_completion(st_, node) != nullptr; }

    // Completes with the oldest value, with nullopt when the queue has ended,
    // or with operation_aborted when cancelled before a value was handed over.
    template <class Token>
    auto async_receive(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
            [this](auto handler) {
                auto node = std::make_shared<Waiter>();
                detail::on_cancellation(handler, [st = st_, node](asio::cancellation_type_t) {
                    if (auto gone = withdraw_completion(st, node))
                        std::move(*gone).complete(asio::error::operation_aborted, std::nullopt);
                });
                node->completion =
                    detail::make_completion<decltype(handler), std::optional<T>>(std::move(handler));
                wait(std::move(node));
            },
            token);
    }

    // Awaitable form with a fast path when a value is already queued.
    asio::awaitable<std::optional<T>> receive() {
        if (auto v = try_receive()) co_return std::move(v);
        co_return co_await async_receive(asio::use_awaitable);
    }

    // Puts a value back at the head of the queue (a value taken by a receive
    // whose result could not be delivered). Accepted even after close.
    void put_back(T v) {
        detail::CompletionPtr<std::optional<T>> waiter;
        {
            detail::StateLock lk(*st_);
            if (!lk) return;  // nobody can receive it any more
            waiter = st_->pop_waiter_locked();
            if (!waiter) {
                st_->items.push_front(std::move(v));
                return;
            }
        }
        std::move(*waiter).complete({}, std::optional<T>(std::move(v)));
    }

    // Refuses further sends; what is queued can still be received.
    void close() {
        detail::EndedLine<std::optional<T>> ending;
        {
            detail::StateLock lk(*st_);
            if (!lk) return;
            st_->closed = true;
            if (st_->items.empty()) ending.take_locked(st_->waiters);
        }
        ending.complete_all({}, std::optional<T>());
    }

    std::size_t size() const {
        detail::StateLock lk(*st_);
        return lk ? st_->items.size() : 0;
    }

    std::size_t sender_count() const {
        detail::StateLock lk(*st_);
        return lk ? st_->senders : 0;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue();
    friend Base;
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> st) : Base(std::move(st)) {}

    // The completion of a waiter still in line, taken out under the lock.
    static detail::CompletionPtr<std::optional<T>> withdraw_completion(const std::shared_ptr<detail::QueueState<T>>& st,
                                                                       const std::shared_ptr<Waiter>& node) {
        detail::CompletionPtr<std::optional<T>> gone;
        detail::StateLock lk(*st);
        if (!lk) return gone;
        gone = std::move(node->completion);
        st->trim_locked();
        return gone;
    }

    // Closes the queue for senders, ends the waiting receives and drops what
    // is still queued (after the lock).
    static auto leave_locked(detail::QueueState<T>& st) {
        std::deque<T> dropped;
        detail::EndedLine<std::optional<T>> ending;
        st.receiver_alive = false;
        st.closed = true;
        dropped.swap(st.items);
        ending.take_locked(st.waiters);
        return [dropped = std::move(dropped), ending = std::move(ending)]() mutable {
            ending.complete_all({}, std::optional<T>());
        };
    }
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
    auto st = std::make_shared<detail::QueueState<T>>();
    st->senders = 1;
    return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace tavik::rt

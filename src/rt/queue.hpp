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
#pragma once
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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

    std::mutex mu;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool closed = false;  // no more sends accepted
    std::deque<std::shared_ptr<Node>> waiters;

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
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : st_(o.st_) {
        if (st_) {
            std::lock_guard lk(st_->mu);
            ++st_->senders;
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
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Queues `v`. On failure (receiver gone or queue closed) the value comes
    // back in the returned optional.
    std::optional<T> send(T v) {
        if (!st_) return std::optional<T>(std::move(v));
        detail::CompletionPtr<std::optional<T>> waiter;
        {
            std::lock_guard lk(st_->mu);
            if (!st_->receiver_alive || st_->closed) return std::optional<T>(std::move(v));
            waiter = st_->pop_waiter_locked();
            if (!waiter) st_->items.push_back(std::move(v));
        }
        if (waiter) std::move(*waiter).complete({}, std::optional<T>(std::move(v)));
        return std::nullopt;
    }

    bool is_closed() const {
        if (!st_) return true;
        std::lock_guard lk(st_->mu);
        return !st_->receiver_alive || st_->closed;
    }

    // Gives up this sender now (as the destructor does).
    void reset() { release(); }

private:
    friend class Receiver<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue();
    explicit Sender(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}

    void release() {
        if (!st_) return;
        auto st = std::move(st_);
        detail::EndedLine<std::optional<T>> ending;
        {
            std::lock_guard lk(st->mu);
            if (--st->senders == 0 && st->items.empty()) ending.take_locked(st->waiters);
        }
        ending.complete_all({}, std::optional<T>());
    }

    std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Takes the oldest value if there is one.
    std::optional<T> try_receive() {
        std::optional<T> out;
        std::lock_guard lk(st_->mu);
        if (!st_->items.empty()) {
            out.emplace(std::move(st_->items.front()));
            st_->items.pop_front();
        }
        return out;
    }

    // True when the queue has ended: empty and no sender left (or closed).
    bool is_ended() const {
        std::lock_guard lk(st_->mu);
        return st_->ended_locked();
    }

    // Completes with the oldest value, with nullopt when the queue has ended,
    // or with operation_aborted when cancelled before a value was handed over.
    template <class Token>
    auto async_receive(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
            [this](auto handler) {
                using Node = typename detail::QueueState<T>::Node;
                auto st = st_;
                auto node = std::make_shared<Node>();
                detail::on_cancellation(handler, [st, node](asio::cancellation_type_t) {
                    detail::CompletionPtr<std::optional<T>> gone;
                    {
                        std::lock_guard lk(st->mu);
                        gone = std::move(node->completion);
                        st->trim_locked();
                    }
                    if (gone)
                        std::move(*gone).complete(asio::error::operation_aborted, std::nullopt);
                });
                node->completion =
                    detail::make_completion<decltype(handler), std::optional<T>>(std::move(handler));
                std::optional<T> now;
                detail::CompletionPtr<std::optional<T>> served;
                {
                    std::lock_guard lk(st->mu);
                    st->trim_locked();
                    if (!st->items.empty() && st->waiters.empty()) {
                        now.emplace(std::move(st->items.front()));
                        st->items.pop_front();
                        served = std::move(node->completion);
                    } else if (st->ended_locked() && st->waiters.empty()) {
                        served = std::move(node->completion);
                    } else {
                        st->waiters.push_back(node);
                    }
                }
                if (served) std::move(*served).complete({}, std::move(now));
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
            std::lock_guard lk(st_->mu);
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
            std::lock_guard lk(st_->mu);
            st_->closed = true;
            if (st_->items.empty()) ending.take_locked(st_->waiters);
        }
        ending.complete_all({}, std::optional<T>());
    }

    std::size_t size() const {
        std::lock_guard lk(st_->mu);
        return st_->items.size();
    }

    std::size_t sender_count() const {
        std::lock_guard lk(st_->mu);
        return st_->senders;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue();
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}

    void release() {
        if (!st_) return;
        auto st = std::move(st_);
        std::deque<T> dropped;
        detail::EndedLine<std::optional<T>> ending;
        {
            std::lock_guard lk(st->mu);
            st->receiver_alive = false;
            st->closed = true;
            dropped.swap(st->items);
            ending.take_locked(st->waiters);
        }
        ending.complete_all({}, std::optional<T>());
        // `dropped` goes here, outside the lock.
    }

    std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
    auto st = std::make_shared<detail::QueueState<T>>();
    st->senders = 1;
    return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace tavik::rt

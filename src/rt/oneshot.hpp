// One-shot channel: one value, one sender, one receiver. The receiver learns
// the value, or that the sender went away without sending (nullopt). In a forked child,
// a channel whose sender was left in the parent's runtime reports that the
// sender went away (see rt/fork_state.hpp).
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/endpoint.hpp"
#include "rt/fork_state.hpp"
#include "rt/wait.hpp"

namespace tavik::rt {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {

template <class T>
struct OneshotState {
    using Node = WaitNode<char, std::optional<T>>;
    ForkMutex mu;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    bool taken = false;
    std::shared_ptr<Node> waiter;

    void forget_parent_locked() {
        leave_behind(std::move(waiter));
        waiter.reset();
    }

    // The completion of the receive that waits, taken off the channel (null
    // when none waits).
    CompletionPtr<std::optional<T>> take_waiter_locked() {
        CompletionPtr<std::optional<T>> completion;
        if (waiter && waiter->pending()) {
            completion = std::move(waiter->completion);
            waiter.reset();
        }
        return completion;
    }
    // The value if it was sent and not taken yet; taking it uses the channel up.
    std::optional<T> take_value_locked() {
        std::optional<T> out = std::move(value);
        value.reset();
        if (out) taken = true;
        return out;
    }
    // Nothing (more) can come: the value was taken, or the sender left without one.
    bool spent_locked() const { return taken || !sender_alive; }
};

}  // namespace detail

template <class T>
class OneshotSender : public detail::Endpoint<OneshotSender<T>, detail::OneshotState<T>> {
    using Base = detail::Endpoint<OneshotSender<T>, detail::OneshotState<T>>;
    using Base::st_;

public:
    OneshotSender() = default;

    // Sends the value; false when the receiver is gone (the value is dropped
    // outside the channel's lock) or when this sender was already used.
    bool send(T v) {
        bool sent = false;
        this->leave([&](detail::OneshotState<T>& st) {
            st.sender_alive = false;
            detail::CompletionPtr<std::optional<T>> waiter;
            if (st.receiver_alive) {
                sent = true;
                waiter = st.take_waiter_locked();
                if (waiter)
                    st.taken = true;
                else
                    st.value.emplace(std::move(v));
            }
            return [&v, waiter = std::move(waiter)]() mutable {
                if (waiter) std::move(*waiter).complete({}, std::optional<T>(std::move(v)));
            };
        });
        return sent;
    }

    // True when the receiver is gone: sending would be pointless.
    bool is_closed() const {
        if (!st_) return true;
        detail::StateLock lk(*st_);
        return !lk || !st_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
    friend Base;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : Base(std::move(st)) {}

    // Gone without sending: a waiting receive learns it (nullopt).
    static auto leave_locked(detail::OneshotState<T>& st) {
        st.sender_alive = false;
        return [waiter = st.take_waiter_locked()]() mutable {
            if (waiter) std::move(*waiter).complete({}, std::nullopt);
        };
    }
};

template <class T>
class OneshotReceiver : public detail::Endpoint<OneshotReceiver<T>, detail::OneshotState<T>> {
    using Base = detail::Endpoint<OneshotReceiver<T>, detail::OneshotState<T>>;
    using Base::st_;

public:
    OneshotReceiver() = default;

    // Completes with the value, with nullopt when the sender went without
    // sending, or with operation_aborted when cancelled first. Only one wait
    // may be outstanding; a second one fails with already_started.
    template <class Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
            [this](auto handler) {
                using Node = typename detail::OneshotState<T>::Node;
                auto st = st_;
                auto node = std::make_shared<Node>();
                detail::on_cancellation(handler, [st, node](asio::cancellation_type_t) {
                    detail::CompletionPtr<std::optional<T>> gone;
                    {
                        detail::StateLock lk(*st);
                        if (!lk) return;
                        gone = std::move(node->completion);
                        if (st->waiter == node) st->waiter.reset();
                    }
                    if (gone)
                        std::move(*gone).complete(asio::error::operation_aborted, std::nullopt);
                });
                node->completion =
                    detail::make_completion<decltype(handler), std::optional<T>>(std::move(handler));
                std::error_code ec;
                std::optional<T> now;
                detail::CompletionPtr<std::optional<T>> served;
                {
                    detail::StateLock lk(*st);
                    if (!lk) {
                        // the sender went away with the parent's runtime
                    } else if (st->waiter && st->waiter->pending()) {
                        ec = asio::error::already_started;
                    } else if (st->value) {
                        now = st->take_value_locked();
                    } else if (st->spent_locked()) {
                        // nothing will come
                    } else {
                        st->waiter = node;
                    }
                    if (!lk || st->waiter != node) served = std::move(node->completion);
                }
                if (served) std::move(*served).complete(ec, std::move(now));
            },
            token);
    }

    asio::awaitable<std::optional<T>> wait() {
        co_return co_await async_wait(asio::use_awaitable);
    }

    // Waits on the calling thread.
    std::optional<T> wait_blocking() {
        using Slot = typename detail::BlockingCompletion<std::optional<T>>::Slot;
        auto slot = std::make_shared<Slot>();
        auto node = std::make_shared<typename detail::OneshotState<T>::Node>();
        node->completion = std::make_unique<detail::BlockingCompletion<std::optional<T>>>(slot);
        {
            detail::StateLock lk(*st_);
            if (!lk) return std::nullopt;
            if (st_->value) return st_->take_value_locked();
            if (st_->spent_locked()) return std::nullopt;
            st_->waiter = node;
        }
        detail::wait_blocking<std::optional<T>>(*slot);
        return std::move(std::get<0>(*slot->values));
    }

    // The value if it is already there.
    std::optional<T> try_take() {
        detail::StateLock lk(*st_);
        if (!lk) return std::nullopt;
        return st_->take_value_locked();
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
    friend Base;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : Base(std::move(st)) {}

    // A value sent and never taken is dropped after the lock.
    static auto leave_locked(detail::OneshotState<T>& st) {
        st.receiver_alive = false;
        std::optional<T> dropped = std::move(st.value);
        st.value.reset();
        return [dropped = std::move(dropped)] {};
    }
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto st = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace tavik::rt

// Building blocks shared by the async primitives: a type-erased waiter that
// remembers a completion handler, completes it by posting to the handler's own
// executor, and withdraws when the operation's cancellation slot fires; and
// async_start, the way to start a cancellable operation that is a single
// piece of work rather than a line of waiters (a blocking task, an HTTP
// transfer).
//
// Rules every primitive follows:
//  - a waiter is completed at most once, decided under the primitive's lock;
//  - the handler never runs inline: it is posted (deferred) to its associated
//    executor, after the primitive's lock has been released;
//  - a cancellation that reaches a waiter still in line completes it with
//    asio::error::operation_aborted; one that comes after the waiter was served
//    changes nothing.
// As with every Asio operation, a cancellation signal must be emitted on the
// executor that runs the waiting operation (the strand of its coroutine).
// An operation started with async_start owns its completion until it
// completes it; its cancellation handler must complete it only when nothing
// else has (a claimed flag, or the strand that owns the completion).
#pragma once
#include <asio.hpp>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace tavik::rt::detail {

// One pending completion with the arguments (std::error_code, Args...).
template <class... Args>
class Completion {
public:
    virtual ~Completion() = default;
    // Hands the result over; `self` is consumed.
    virtual void complete(std::error_code ec, Args... args) && = 0;
};

template <class... Args>
using CompletionPtr = std::unique_ptr<Completion<Args...>>;

// Completion of an asio handler: posted to the handler's executor, keeping
// that executor's work count up while it waits.
template <class Handler, class... Args>
class HandlerCompletion final : public Completion<Args...> {
public:
    explicit HandlerCompletion(Handler&& h)
        : work_(asio::prefer(asio::get_associated_executor(h),
                             asio::execution::outstanding_work.tracked)),
          handler_(std::move(h)) {}

    void complete(std::error_code ec, Args... args) && override {
        auto ex = std::move(work_);
        auto slot = asio::get_associated_cancellation_slot(handler_);
        // A continuation of whatever runs now: on a runtime worker it is
        // queued on that worker instead of waking another one.
        asio::defer(std::move(ex), [h = std::move(handler_), slot, ec,
                                   tup = std::make_tuple(std::move(args)...)]() mutable {
            // Runs on the handler's executor, where cancellation is emitted.
            if (slot.is_connected()) slot.clear();
            std::apply([&](auto&&... a) { std::move(h)(ec, std::move(a)...); }, std::move(tup));
        });
    }

private:
    using WorkExecutor = std::decay_t<decltype(asio::prefer(
        std::declval<asio::associated_executor_t<Handler>>(),
        asio::execution::outstanding_work.tracked))>;
    WorkExecutor work_;
    Handler handler_;
};

// Completion that a plain thread waits for (blocking variants of the locks).
template <class... Args>
class BlockingCompletion final : public Completion<Args...> {
public:
    struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::error_code ec;
        std::optional<std::tuple<Args...>> values;
    };
    explicit BlockingCompletion(std::shared_ptr<Slot> s) : slot_(std::move(s)) {}
    void complete(std::error_code ec, Args... args) && override {
        auto s = std::move(slot_);
        {
            std::lock_guard lk(s->mu);
            s->ec = ec;
            s->values.emplace(std::move(args)...);
            s->done = true;
        }
        s->cv.notify_all();
    }

private:
    std::shared_ptr<Slot> slot_;
};

template <class... Args>
std::error_code wait_blocking(typename BlockingCompletion<Args...>::Slot& s) {
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return s.done; });
    return s.ec;
}

// A waiter in a primitive's line. `completion` is reset once the waiter has
// been served or withdrawn; both happen under the owning primitive's lock.
template <class Extra, class... Args>
struct WaitNode {
    CompletionPtr<Args...> completion;
    Extra extra{};
    bool pending() const { return completion != nullptr; }
};

// Ends a whole line of waiters: under the primitive's lock, every waiter
// still pending gives up its completion (so a cancellation that comes later
// finds nothing to complete) and the line is emptied; `complete_all` then
// completes them after the lock has been released.
template <class... Args>
class EndedLine {
public:
    template <class Node>
    void take_locked(std::deque<std::shared_ptr<Node>>& line) {
        for (auto& n : line)
            if (n->completion) taken_.push_back(std::move(n->completion));
        line.clear();
    }
    template <class... A>
    void complete_all(std::error_code ec, const A&... args) {
        for (auto& c : taken_) std::move(*c).complete(ec, args...);
        taken_.clear();
    }

private:
    std::vector<CompletionPtr<Args...>> taken_;
};

template <class Handler, class... Args>
CompletionPtr<Args...> make_completion(Handler&& h) {
    return std::make_unique<HandlerCompletion<std::decay_t<Handler>, Args...>>(std::move(h));
}

// Installs `on_cancel()` in the handler's cancellation slot, if it has one.
// `on_cancel` must be safe to call at any time until the handler has run.
template <class Handler, class F>
void on_cancellation(Handler& h, F on_cancel) {
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) {
        slot.template emplace<F>(std::move(on_cancel));
    }
}

// Starts an operation that is no line of waiters but one piece of work
// completing once with (std::error_code, V) (a blocking task, a transfer):
// `cancel()` goes into the handler's cancellation slot first, if it has one
// (it must be safe to call at any time until the handler has run, and it
// completes the operation with operation_aborted unless it has completed),
// then `start(completion)` starts the work, which completes `completion`.
template <class V, class Token, class Cancel, class Start>
auto async_start(Token&& token, Cancel cancel, Start start) {
    return asio::async_initiate<Token, void(std::error_code, V)>(
        [](auto handler, Cancel on_cancel, Start start_work) {
            on_cancellation(handler, [on_cancel = std::move(on_cancel)](asio::cancellation_type_t) mutable {
                on_cancel();
            });
            std::move(start_work)(make_completion<decltype(handler), V>(std::move(handler)));
        },
        token, std::move(cancel), std::move(start));
}

}  // namespace tavik::rt::detail

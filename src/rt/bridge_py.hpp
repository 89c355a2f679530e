// The bridge between the runtime and Python's asyncio: the awaitable methods'
// way to run work on the runtime and hand its outcome to an asyncio future.
//
// future_to_awaitable(work, convert[, reclaim])
// future_to_awaitable(eager, work, convert[, reclaim])
//     Called by an awaitable method's entry point (interpreter lock held).
//     Finds the event loop and context (the task locals of the running work
//     when called from inside a callback of such work, else the running loop
//     and a copy of the current context), creates an asyncio future on that
//     loop, starts the work and returns the future. The work's outcome is
//     posted back to the loop (through the loop's inbox) and set there unless
//     the future is already done.
//       work    : a callable. Either a coroutine factory
//                   F() or F(const TaskLocals&) -> asio::awaitable<base::Result<T>>
//                 (cancelling the future cancels the work at its current
//                 suspension point), or a one-step function
//                   F() -> base::Result<T>
//                 run once on a runtime worker (it ignores cancellation).
//                 An error becomes the Python exception of its kind on the
//                 loop. Coroutine work that calls Python code and must hand
//                 the exception it raised to the awaiter unchanged returns
//                 asio::awaitable<PyOutcome<T>> instead (rt/work_error.hpp).
//       convert : T&& -> py::PyRef, run on the loop's thread with the lock held
//                 (may throw py::PyError, which becomes the future's exception).
//       reclaim : optional, T&& -> void: a value the work produced but that
//                 could not be delivered (the future was cancelled or done,
//                 the loop was closed). Called on any thread, with or without
//                 the interpreter lock; it must not take it.
//     Without `eager`, the work starts on a runtime worker. With `eager`
//     (coroutine work only), it starts on the calling thread and runs there
//     until it first has to wait, as asyncio's eager tasks do; it continues
//     on the runtime from there. Work that ends without waiting returns a
//     future that is already done. An eager work may do before its first wait
//     only what a worker may do without blocking: no blocking call, no
//     Python code while one of our locks is held.
//     A C++ exception escaping the work is a crash: the future gets the crash
//     exception (an Exception subclass) "asynchronous work crashed: <text>";
//     a std::bad_alloc is no crash but MemoryError.
//
// future_from_direct<T>(start, convert, reclaim, handoff)
//     For work that is no coroutine but a waiter in one of our own lines (a
//     consume of the bus): start(Completer<T>) runs on the calling thread and
//     arranges for the completer to be completed once, with a
//     base::Result<T>, on whatever thread serves it. A completion on the
//     calling thread during start, or on the loop's own thread during one of
//     our entry points, is set before that entry point returns; any other is
//     posted to the loop. With a `handoff`, the future is a handoff future,
//     which the call holds only weakly (rt/handoff_future.hpp).
//
// future_from_blocking(task, not_run, convert)
//     For blocking work with nothing to wait for but itself (file system
//     calls): task() runs on the blocking pool and its value goes from the
//     pool thread straight to the loop; `not_run` is the value when the pool
//     cannot run it. Cancelling the future does not stop the task; its value
//     is then dropped.
//
// done_future(loop, value) / failed_future(loop, error)
//     A future of `loop` that is already done (with the exception of the
//     base::Error's kind).
//
// runtime_block_on(work) -> the work's value
//     Runs work to its end on the runtime while the calling thread waits,
//     keeping the interpreter lock. Refused (RuntimeError) on a runtime worker.
//     A crash of the work is rethrown on the calling thread.
//
// The parts of the bridge, each a file of its own; this header includes them
// all, so that a binding includes only this one:
//   rt/py_names.hpp        Python objects looked up once (names, asyncio's functions, the crash type)
//   rt/py_callback.hpp     native callbacks: a Python callable running a C++ function
//   rt/gil_gate.hpp        the interpreter lock for runtime threads, the exit gate, run_with_gil
//   rt/task_locals.hpp     the loop and context a call belongs to
//   rt/work_error.hpp      the outcome of work: base::Result<T>, or PyOutcome<T> with a WorkError
//   rt/py_call.hpp         one call's state, and the setting of its outcome on its future
//   rt/loop_inbox.hpp      the way back to the loop: its inbox, finish(), EagerScope
//   rt/handoff_future.hpp  the future of a value that must not be lost (Handoff)
//   rt/py_await.hpp        runtime work awaiting a Python awaitable (awaitable_into_future)
//
// Ownership: a call's state is shared by its work and its future's side (see
// rt/py_call.hpp). A coroutine call also owns the strand its work runs on and
// the work's cancellation signal; the signal is emitted, `finished`
// touched and the work's outcome set into the call, only on that strand (or,
// while the work is being started eagerly, on the calling thread in the
// strand's stead: see rt/eager.hpp). A Completer owns its call until it
// completes it. The work owns what it captures, and drops it on the runtime, without
// the interpreter lock: captured Python objects are handles.
//
// Locking: every function here runs in an entry point with the interpreter
// lock held (runtime_block_on keeps it while it waits). The work runs without
// the interpreter lock and takes it only through the gate (rt/gil_gate.hpp),
// never while an own lock is held. `convert` runs on the loop's thread with
// the lock held; `reclaim` on any thread, and must not take it.
#pragma once
#include <asio.hpp>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "py/core.hpp"
#include "rt/blocking.hpp"
#include "rt/eager.hpp"
#include "rt/gil_gate.hpp"
#include "rt/handoff_future.hpp"
#include "rt/loop_inbox.hpp"
#include "rt/oneshot.hpp"
#include "rt/py_await.hpp"
#include "rt/py_call.hpp"
#include "rt/py_names.hpp"
#include "rt/runtime.hpp"
#include "rt/task_locals.hpp"
#include "rt/work_error.hpp"

namespace tavik::rt {

// A future of `loop` that is already done with `value` / with `error`.
py::PyRef done_future(PyObject* loop, PyObject* value);
py::PyRef failed_future(PyObject* loop, const base::Error& error);

namespace detail {

// A call whose work is a coroutine: it runs on a strand of its own, where its
// cancellation signal is emitted too.
template <class T, class Conv, class Reclaim>
class CoCall final : public Call<T, Conv, Reclaim> {
public:
    CoCall(Conv c, Reclaim r, asio::strand<Executor> s)
        : Call<T, Conv, Reclaim>(std::move(c), std::move(r)), strand(std::move(s)) {}
    asio::strand<Executor> strand;
    asio::cancellation_signal signal;
    bool finished = false;       // strand only
    bool ended_at_call = false;  // the work ended while it was being started eagerly

    // The future was cancelled (loop thread): cancel the work on its strand,
    // unless it has already finished.
    static void on_cancel(std::shared_ptr<CallBase> base) {
        auto self = std::static_pointer_cast<CoCall>(std::move(base));
        auto strand = self->strand;
        asio::post(strand, [self = std::move(self)] {
            if (!self->finished) self->signal.emit(asio::cancellation_type::terminal);
        });
    }

    // Spawns the work (`entry`, a coroutine factory) on the strand; with
    // `eager`, on this thread until it first waits. The work's outcome goes
    // into the call where the work ends (run_into); the completion learns
    // only whether it got there, or what exception ended it.
    template <class Entry>
    static void spawn(const std::shared_ptr<CoCall>& call, Entry entry, bool eager) {
        EagerExecutor<asio::strand<Executor>> ex(call->strand, eager ? call.get() : nullptr);
        EagerExecutor<asio::strand<Executor>> done_ex(call->strand, eager ? call.get() : nullptr, true);
        std::optional<LaunchScope> scope;
        if (eager) scope.emplace(call.get());
        asio::co_spawn(ex, run_into(call.get(), std::move(entry)),
                       asio::bind_cancellation_slot(
                           call->signal.slot(),
                           asio::bind_executor(done_ex, [call](std::exception_ptr ep) mutable {
                               call->finished = true;
                               if (ep) {
                                   if (call->cancelled.load() && is_cancellation(ep))
                                       call->set_nothing();
                                   else
                                       call->set_failure(ep);
                               }
                               if (launching() == call.get())
                                   call->ended_at_call = true;
                               else
                                   finish_soon(std::move(call));
                           })));
    }

    // Runs the work to its end and sets its outcome (on the strand). The
    // call outlives it: co_spawn's completion, which runs after it, holds
    // the call.
    template <class Entry>
    static asio::awaitable<void> run_into(CoCall* call, Entry entry) {
        call->set(co_await entry());
    }

    // Spawns the work from a runtime worker, on the call's strand, where a
    // cancellation is emitted too: a cancellation that comes before the start
    // is seen in the flag, one that comes after reaches the running coroutine.
    template <class Entry>
    static void spawn_on_runtime(std::shared_ptr<CoCall> call, Entry entry) {
        submit([call = std::move(call), entry = std::move(entry)]() mutable {
            asio::dispatch(call->strand, [call, entry = std::move(entry)]() mutable {
                if (call->cancelled.load()) {
                    call->finished = true;
                    call->set_nothing();
                    finish(std::move(call));
                    return;
                }
                spawn(call, std::move(entry), false);
            });
        });
    }
};

template <class F>
struct WorkKind {
    static constexpr bool takes_locals = std::is_invocable_v<F&, const TaskLocals&>;
    using R = std::conditional_t<takes_locals, std::invoke_result<F&, const TaskLocals&>, std::invoke_result<F&>>::type;
};

template <class A>
struct AwaitableValue {
    static constexpr bool is_awaitable = false;
};
template <class V, class E>
struct AwaitableValue<asio::awaitable<V, E>> {
    static constexpr bool is_awaitable = true;
    using type = V;
};

// The value type of a work's outcome: base::Result<T>, or PyOutcome<T> for
// work that hands the exception of Python code to its awaiter.
template <class R>
struct ResultValue;
template <class T>
struct ResultValue<base::Result<T>> {
    using type = T;
};
template <class T>
struct ResultValue<PyOutcome<T>> {
    using type = T;
};

// The task locals of a call whose work calls back into no Python code: the
// loop of a new awaitable (see current_loop) without the context. Builds the
// runtime.
inline TaskLocals loop_locals() {
    py::PyRef loop = current_loop();
    runtime_for_python();
    return {py::PyObjectHandle::from_ref(std::move(loop)), {}};
}

template <class F>
inline constexpr bool kCoroutineWork = AwaitableValue<typename WorkKind<F>::R>::is_awaitable;

// The work as a coroutine factory without parameters: it owns the task
// locals it is given.
template <class F>
auto bind_locals(F work, TaskLocals locals) {
    return [work = std::move(work), locals = std::move(locals)]() mutable {
        if constexpr (WorkKind<F>::takes_locals)
            return work(locals);
        else
            return work();
    };
}

// The story of an awaitable call of coroutine work: whose call it is, its
// state, its future on its loop, the work started (eagerly here, or on the
// runtime), the cancellation watch. The work's end hands the call to
// finish(), which takes the outcome to the loop (rt/loop_inbox.hpp), where
// deliver_one() sets it on the future (rt/py_call.hpp).
template <class F, class Conv, class Reclaim>
py::PyRef start_coroutine(F work, Conv convert, Reclaim reclaim, bool eager) {
    using T = typename ResultValue<typename AwaitableValue<typename WorkKind<F>::R>::type>::type;
    using CallT = CoCall<T, Conv, Reclaim>;
    // Whose call it is (the loop, and the context for work that calls back
    // into Python); its state, with a strand of its own.
    TaskLocals locals = WorkKind<F>::takes_locals ? get_task_locals() : loop_locals();
    auto& io = runtime_for_python();
    auto call = std::make_shared<CallT>(std::move(convert), std::move(reclaim), asio::make_strand(io));
    // Its future, on that loop, whose inbox the outcome will go to.
    start_call(*call, locals);
    auto entry = bind_locals(std::move(work), std::move(locals));
    if (eager) {
        // The work runs here until it first waits; one that has ended sets
        // the future now.
        CallT::spawn(call, std::move(entry), true);
        if (call->ended_at_call) {
            finish_at_call(call);
            return call->future.ref();
        }
        watch_cancellation(*call, call, &CallT::on_cancel);
    } else {
        // Cancelling the future reaches the work on its strand.
        watch_cancellation(*call, call, &CallT::on_cancel);
        CallT::spawn_on_runtime(call, std::move(entry));
    }
    return call->future.ref();
}

// The call of one-step work: one job on a runtime worker.
template <class F, class Conv, class Reclaim>
py::PyRef start_one_step(F work, Conv convert, Reclaim reclaim) {
    static_assert(!WorkKind<F>::takes_locals, "one-step work takes no task locals");
    using CallT = Call<typename ResultValue<typename WorkKind<F>::R>::type, Conv, Reclaim>;
    TaskLocals locals = loop_locals();
    auto call = std::make_shared<CallT>(std::move(convert), std::move(reclaim));
    start_call(*call, locals);
    submit([call, work = std::move(work)]() mutable {
        call->set_from(work);
        finish_soon(std::move(call));
    });
    return call->future.ref();
}

}  // namespace detail

// Tag: start the work eagerly (see the top of this file).
struct EagerStart {};
inline constexpr EagerStart eager{};

// See the top of this file.
template <class F, class Conv, class Reclaim = detail::NoReclaim>
py::PyRef future_to_awaitable(F work, Conv convert, Reclaim reclaim = {}) {
    if constexpr (detail::kCoroutineWork<F>)
        return detail::start_coroutine(std::move(work), std::move(convert), std::move(reclaim), false);
    else
        return detail::start_one_step(std::move(work), std::move(convert), std::move(reclaim));
}

// See the top of this file.
template <class F, class Conv, class Reclaim = detail::NoReclaim>
py::PyRef future_to_awaitable(EagerStart, F work, Conv convert, Reclaim reclaim = {}) {
    static_assert(detail::kCoroutineWork<F>, "eager start is for coroutine work");
    return detail::start_coroutine(std::move(work), std::move(convert), std::move(reclaim), true);
}

// See the top of this file.
template <class Task, class Conv>
py::PyRef future_from_blocking(Task task, std::invoke_result_t<Task&> not_run, Conv convert) {
    using T = std::invoke_result_t<Task&>;
    using CallT = detail::Call<T, Conv, detail::NoReclaim>;
    TaskLocals locals = detail::loop_locals();
    auto call = std::make_shared<CallT>(std::move(convert), detail::NoReclaim{});
    detail::start_call(*call, locals);
    // The value when the task cannot run or throws; the task's own value replaces it.
    call->set(base::Result<T>(std::move(not_run)));
    const bool queued = BlockingPool::global().submit([call, task = std::move(task)]() mutable {
        try {
            call->set(base::Result<T>(task()));
        } catch (...) {
        }
        detail::finish_soon(std::move(call));
    });
    if (!queued) detail::finish_at_call(call);
    return call->future.ref();
}

// Completes one direct call (see future_from_direct): the first complete()
// counts, later ones change nothing. No own lock may be held while calling it.
template <class T>
class Completer {
public:
    explicit Completer(std::shared_ptr<detail::CallOf<T>> call) : call_(std::move(call)) {}
    void complete(base::Result<T> r) noexcept {
        if (auto call = std::exchange(call_, nullptr)) {
            call->set_from([&]() -> base::Result<T>&& { return std::move(r); });
            detail::finish(std::move(call));
        }
    }

private:
    std::shared_ptr<detail::CallOf<T>> call_;
};

// See the top of this file. `handoff` may be null; `start` gets the Completer.
template <class T, class Start, class Conv, class Reclaim = detail::NoReclaim>
py::PyRef future_from_direct(Start start, Conv convert, Reclaim reclaim, std::shared_ptr<Handoff> handoff) {
    using CallT = detail::Call<T, Conv, Reclaim>;
    TaskLocals locals = detail::loop_locals();
    auto call = std::make_shared<CallT>(std::move(convert), std::move(reclaim));
    auto no_work_to_cancel = [](std::shared_ptr<detail::CallBase>) {};
    const bool handed_off = handoff != nullptr;
    if (handed_off)
        detail::start_handoff_call(*call, locals, std::move(handoff), call, no_work_to_cancel);
    else
        detail::start_call(*call, locals);
    {
        EagerScope now(loop_running_here(locals.loop.get()));
        start(Completer<T>(call));
    }
    py::PyRef fut = call->future.ref();
    if (handed_off) detail::hold_future_weakly(*call);
    return fut;
}

// See the top of this file.
template <class F>
auto runtime_block_on(F work) {
    using R = std::invoke_result_t<F&>;
    if (on_runtime_thread())
        throw py::PyError::runtime_error(
            "cannot block on async work from a runtime worker thread: the runtime would deadlock");
    auto& io = runtime_for_python();
    if constexpr (detail::AwaitableValue<R>::is_awaitable) {
        using T = typename detail::AwaitableValue<R>::type;
        struct Wait {
            std::mutex mu;
            std::condition_variable cv;
            bool done = false;
            std::exception_ptr ep;
            std::optional<T> value;
        };
        auto w = std::make_shared<Wait>();
        asio::co_spawn(asio::make_strand(io), std::move(work), [w](std::exception_ptr ep, T v) {
            {
                std::lock_guard lk(w->mu);
                w->ep = ep;
                if (!ep) w->value.emplace(std::move(v));
                w->done = true;
            }
            w->cv.notify_all();
        });
        std::unique_lock lk(w->mu);
        w->cv.wait(lk, [&] { return w->done; });
        if (w->ep) std::rethrow_exception(w->ep);
        return std::move(*w->value);
    } else {
        auto [tx, rx] = make_oneshot<std::pair<std::exception_ptr, std::optional<R>>>();
        asio::post(io, [tx = std::make_shared<decltype(tx)>(std::move(tx)), work = std::move(work)]() mutable {
            std::pair<std::exception_ptr, std::optional<R>> out;
            try {
                out.second.emplace(work());
            } catch (...) {
                out.first = std::current_exception();
            }
            tx->send(std::move(out));
        });
        auto out = rx.wait_blocking();
        if (out->first) std::rethrow_exception(out->first);
        return std::move(*out->second);
    }
}

}  // namespace tavik::rt

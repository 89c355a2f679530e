// The bridge between the runtime and Python's asyncio.
//
// future_to_awaitable(work, convert[, reclaim])
// future_to_awaitable(eager, work, convert[, reclaim])
//     Called by an awaitable method's entry point (interpreter lock held).
//     Finds the event loop and context (the task locals of the running work
//     when called from inside a callback of such work, else the running loop
//     and a copy of the current context), creates an asyncio future on that
//     loop, starts the work and returns the future. The work's outcome is
//     posted back to the loop (through the loop's inbox, see below) and set
//     there unless the future is already done.
//       work    : a callable. Either a coroutine factory
//                   F() or F(const TaskLocals&) -> asio::awaitable<Result<T>>
//                 (cancelling the future cancels the work at its current
//                 suspension point), or a one-step function
//                   F() -> Result<T>
//                 run once on a runtime worker (it ignores cancellation).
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
//     exception (an Exception subclass) "asynchronous work crashed: <text>".
//
// future_from_direct<T>(start, convert, reclaim, handoff)
//     For work that is no coroutine but a waiter in one of our own lines (a
//     consume of the bus): start(Completer<T>) runs on the calling thread and
//     arranges for the completer to be completed once, on whatever thread
//     serves it. A completion on the calling thread during start, or on the
//     loop's own thread during one of our entry points, is set before that
//     entry point returns; any other is posted to the loop.
//
// future_from_blocking(task, not_run, convert)
//     For blocking work with nothing to wait for but itself (file system
//     calls): task() runs on the blocking pool and its value goes from the
//     pool thread straight to the loop; `not_run` is the value when the pool
//     cannot run it. Cancelling the future does not stop the task; its value
//     is then dropped.
//
// done_future(value) / failed_future(error)
//     A future of the current loop that is already done.
//
// runtime_block_on(work) -> Result<T>
//     Runs work to its end on the runtime while the calling thread waits,
//     keeping the interpreter lock. Refused (RuntimeError) on a runtime worker.
//     A crash of the work is rethrown on the calling thread.
//
// awaitable_into_future(awaitable) -> Result<PyAwait>
//     Interpreter lock held, normally inside a Python callback of running
//     work: schedules the awaitable on the task locals' loop (in their
//     context) and gives an operation that runtime work awaits without the
//     interpreter lock for its result.
//
// The interpreter lock is taken by runtime threads only through RuntimeGil,
// in plain handlers (never inside a coroutine), never while an own lock is
// held, and not once the interpreter has begun to exit. A thread that holds
// it already (a Python thread in one of our entry points) uses it as it is.
#pragma once
#include <asio.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "py/core.hpp"
#include "rt/blocking.hpp"
#include "rt/eager.hpp"
#include "rt/oneshot.hpp"
#include "rt/wait.hpp"
#include "rt/runtime.hpp"

namespace tavik::rt {

// ------------------------------------------------------------------ errors and results

// The error of runtime work: a Python exception type and message, or a Python
// exception object. Safe to move, copy and drop on any thread.
class WorkError {
public:
    // `type` must be a Python exception type that lives for the whole process
    // (a built-in one, or one cached for good).
    WorkError(PyObject* type, std::string message) : type_(type), message_(std::move(message)) {}
    static WorkError runtime_error(std::string m) { return {PyExc_RuntimeError, std::move(m)}; }
    static WorkError type_error(std::string m) { return {PyExc_TypeError, std::move(m)}; }
    static WorkError value_error(std::string m) { return {PyExc_ValueError, std::move(m)}; }
    static WorkError io_error(std::string m) { return {PyExc_OSError, std::move(m)}; }
    // An exception object (interpreter lock held); its text is read now.
    static WorkError from_exception(PyObject* exc);
    // A binding-layer error (interpreter lock held).
    static WorkError from_py_error(const py::PyError& e);
    // asyncio.CancelledError() without arguments.
    static WorkError cancelled();

    const std::string& message() const noexcept { return message_; }
    // The exception type (borrowed).
    PyObject* type() const noexcept;
    // The Python exception object (interpreter lock held).
    py::PyRef exception() const;
    // As the binding layer's error value, to raise at an entry point (lock held).
    py::PyError to_py_error() const;

private:
    WorkError() = default;
    PyObject* type_ = nullptr;
    std::string message_;
    py::PyObjectHandle exc_;
    bool no_args_ = false;
};

// A value of the work, or its error.
template <class T>
class Result {
public:
    Result() = default;
    Result(T v) : v_(std::in_place_index<1>, std::move(v)) {}
    Result(WorkError e) : v_(std::in_place_index<2>, std::move(e)) {}
    bool ok() const noexcept { return v_.index() == 1; }
    bool is_error() const noexcept { return v_.index() == 2; }
    T& value() { return std::get<1>(v_); }
    const T& value() const { return std::get<1>(v_); }
    WorkError& error() { return std::get<2>(v_); }
    const WorkError& error() const { return std::get<2>(v_); }

private:
    std::variant<std::monostate, T, WorkError> v_;
};

// ------------------------------------------------------------------ interpreter lock

// The interpreter lock for runtime threads. Empty (false) once the
// interpreter has begun to exit: before finalizing starts, an exit hook stops
// new acquisitions and waits (bounded) for the ones in progress, so that no
// runtime thread is left blocked on the lock when the interpreter ends it.
// Take it only in plain handlers, never inside a coroutine, never while an own
// lock is held, and release it before the next co_await.
class RuntimeGil {
public:
    static RuntimeGil acquire() noexcept;
    RuntimeGil(RuntimeGil&& o) noexcept;
    RuntimeGil& operator=(RuntimeGil&&) = delete;
    ~RuntimeGil();
    explicit operator bool() const noexcept { return gil_.has_value() && static_cast<bool>(*gil_); }

private:
    RuntimeGil() = default;
    std::optional<py::GilGuard> gil_;
    bool counted_ = false;
};

// ------------------------------------------------------------------ task locals

// The event loop and context of the awaitable call whose work is running.
struct TaskLocals {
    py::PyObjectHandle loop;
    py::PyObjectHandle context;
};

// Makes `locals` the current task locals of this thread for its lifetime.
// Work that calls Python callbacks sets it around the call (lock held), so
// that awaitable methods and awaitable_into_future called by the callback use
// the work's loop and context.
class TaskLocalsScope {
public:
    explicit TaskLocalsScope(const TaskLocals& locals) noexcept;
    ~TaskLocalsScope();
    TaskLocalsScope(const TaskLocalsScope&) = delete;
    TaskLocalsScope& operator=(const TaskLocalsScope&) = delete;

private:
    const TaskLocals* prev_;
};

// The current task locals of this thread, or nullptr.
const TaskLocals* current_task_locals() noexcept;

// The running loop and a copy of the current context, or the current task
// locals; throws py::PyError (asyncio's RuntimeError without a running loop).
TaskLocals get_task_locals();

// The crash exception type (created on first need, lock held).
PyObject* crash_exception_type();
inline constexpr const char* kCrashPrefix = "asynchronous work crashed: ";

// The runtime, built on first use; also installs the exit hook (lock held).
asio::io_context& runtime_for_python();

// Installs the exit hook (once; lock held): an atexit handler that, before
// the interpreter finalizes, stops runtime threads from taking the
// interpreter lock and waits (bounded) for those taking it now. The module
// installs it at import, so that atexit handlers registered after the import
// run before it and can still use awaitable methods. Starts no thread.
void install_exit_hook();

// ------------------------------------------------------------------ handoff

// Work whose value must reach its caller or go back where it came from (a
// message taken from a queue). Its future is an asyncio.Future subclass of
// the bridge with two guarantees:
//  - cancel() reaches the work in the call itself: `cancelled` runs before
//    cancel() returns, so that work started after it sees what was given up;
//  - an awaiter into which an exception is thrown while the future already
//    holds its result (a task cancelled in the very loop step that delivered
//    the result, a time-out) did not receive the value: `give_back` gets it.
class Handoff {
public:
    virtual ~Handoff() = default;
    // The future was cancelled (loop thread, interpreter lock held).
    virtual void cancelled() noexcept = 0;
    // The awaiter did not take `value`, the future's result (loop thread,
    // interpreter lock held). Called at most once per future.
    virtual void give_back(PyObject* value) noexcept = 0;
};

// ------------------------------------------------------------------ outcomes set at once

// While one lives on a loop's own thread (inside an entry point, lock held,
// the loop running), outcomes of that loop's calls that are completed on
// this thread are set when the scope ends, instead of being posted to the
// loop: so a publish that serves a waiting consume of the same loop has set
// its future by the time the publish returns. Inert when `loop` is null.
namespace detail {
class CallBase;
void finish(std::shared_ptr<CallBase> call) noexcept;
}  // namespace detail
class EagerScope {
public:
    explicit EagerScope(PyObject* loop) noexcept;
    ~EagerScope();
    EagerScope(const EagerScope&) = delete;
    EagerScope& operator=(const EagerScope&) = delete;

private:
    friend void detail::finish(std::shared_ptr<detail::CallBase> call) noexcept;
    PyObject* loop_;
    EagerScope* prev_;
    std::vector<std::shared_ptr<detail::CallBase>> due_;
};

// The loop of a new awaitable (see get_task_locals), without the context:
// enough for work that calls back into no Python code. Throws py::PyError
// (asyncio's RuntimeError) without a running loop.
py::PyRef current_loop();
// `loop`, as current_loop() gave it, when it is the running loop of this
// thread (not the loop of running work's callback): the loop for an
// EagerScope; else null.
PyObject* loop_running_here(PyObject* loop) noexcept;

// A future of `loop` that is already done with `value` / with `error`.
py::PyRef done_future(PyObject* loop, PyObject* value);
py::PyRef failed_future(PyObject* loop, const WorkError& error);

// ------------------------------------------------------------------ machinery

namespace detail {

struct LoopInbox;

// State of one awaitable call, shared by the work and the loop side.
class CallBase {
public:
    virtual ~CallBase() = default;
    // Loop thread, lock held, future not done: sets its result or exception.
    virtual void deliver(PyObject* future) = 0;
    // The produced value was not delivered: give it back (any thread).
    virtual void reclaim() noexcept = 0;

    py::PyObjectHandle future;
    py::PyObjectHandle loop;
    py::PyObjectHandle done_callback;  // the cancellation watch, if any
    std::shared_ptr<LoopInbox> inbox;
    // Set by the future's done-callback when it was cancelled.
    std::atomic<bool> cancelled{false};
};

// Work has ended: set the outcome now when this thread's EagerScope is for
// the call's loop, else post it to the loop or drop it when the call was
// cancelled. Any thread, no own lock held; on a thread without the
// interpreter lock only in a plain handler (the lock may be taken).
void finish(std::shared_ptr<CallBase> call) noexcept;
// The same from runtime work: when finishing would have to wait for the
// interpreter lock, it is left to a handler of its own, so that the thread
// goes on with what it was doing.
void finish_soon(std::shared_ptr<CallBase> call) noexcept;
// Sets the outcome of a call whose work ended while its entry point still
// runs (lock held, future not given out yet): here when this is the call's
// loop thread, else as finish() does.
void finish_at_call(std::shared_ptr<CallBase> call);
// Sets the outcome of `c` on its future (loop thread, lock held), or gives
// the value back when the future is done already.
void deliver_one(CallBase& c);

// Looks up the loop's inbox and creates the future (lock held).
void start_call(CallBase& call, const TaskLocals& locals);
// Attaches the done-callback that fires `on_cancel` when the future is
// cancelled (lock held).
void watch_cancellation(CallBase& call, std::weak_ptr<CallBase> weak,
                        void (*on_cancel)(std::shared_ptr<CallBase>));
// start_call for a handed-off value: the future is of the bridge's handoff
// kind, and its cancel() tells `handoff`, sets the call's flag and fires
// `on_cancel` before it returns (lock held).
void start_handoff_call(CallBase& call, const TaskLocals& locals, std::shared_ptr<Handoff> handoff,
                        std::weak_ptr<CallBase> weak, void (*on_cancel)(std::shared_ptr<CallBase>));

// Sets a future's result or exception (loop thread, lock held). Failures are
// reported to standard error; not noexcept, so that a daemon loop thread that
// the exiting interpreter ends inside the Python code these run can unwind.
void set_future_result(PyObject* future, PyObject* value);
void set_future_exception(PyObject* future, PyObject* exc);
void set_future_error(PyObject* future, const WorkError& e);
void set_future_crash(PyObject* future, const std::optional<std::string>& text);
void set_future_py_error(PyObject* future, const py::PyError& e);

// Text of a crash (an exception escaping work), reported to standard error.
std::optional<std::string> crash_text(std::exception_ptr ep) noexcept;
bool is_cancellation(std::exception_ptr ep) noexcept;

struct NoReclaim {
    template <class T>
    void operator()(T&&) const noexcept {}
};

// A call whose outcome is a Result<T>.
template <class T>
class CallOf : public CallBase {
public:
    virtual void set(Result<T>&& r) = 0;
    virtual void set_crash(std::optional<std::string> text) = 0;
    virtual void set_nothing() = 0;
};

template <class T, class Conv, class Reclaim>
class Call : public CallOf<T> {
public:
    Call(Conv c, Reclaim r) : conv_(std::move(c)), reclaim_(std::move(r)) {}

    void set(Result<T>&& r) override {
        if (r.ok())
            out_.template emplace<1>(std::move(r.value()));
        else if (r.is_error())
            out_.template emplace<2>(std::move(r.error()));
    }
    void set_crash(std::optional<std::string> text) override { out_.template emplace<3>(std::move(text)); }
    void set_nothing() override { out_.template emplace<0>(); }

    void deliver(PyObject* fut) override {
        switch (out_.index()) {
            case 1: {
                py::PyRef v;
                try {
                    v = conv_(std::move(std::get<1>(out_)));
                } catch (const py::PyError& e) {
                    out_.template emplace<0>();
                    set_future_py_error(fut, e);
                    return;
                } catch (const std::exception& e) {
                    out_.template emplace<0>();
                    py::report_crash(e.what());
                    set_future_crash(fut, std::string(e.what()));
                    return;
                }
                out_.template emplace<0>();
                set_future_result(fut, v.get());
                return;
            }
            case 2:
                set_future_error(fut, std::get<2>(out_));
                return;
            case 3:
                set_future_crash(fut, std::get<3>(out_));
                return;
            default:
                return;  // cancelled work: nothing to deliver
        }
    }

    void reclaim() noexcept override {
        if (out_.index() == 1) {
            T v = std::move(std::get<1>(out_));
            out_.template emplace<0>();
            try {
                reclaim_(std::move(v));
            } catch (...) {
            }
        }
    }

private:
    Conv conv_;
    Reclaim reclaim_;
    std::variant<std::monostate, T, WorkError, std::optional<std::string>> out_;
};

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
    // `eager`, on this thread until it first waits.
    template <class Entry>
    static void spawn(const std::shared_ptr<CoCall>& call, Entry entry, bool eager) {
        EagerExecutor<asio::strand<Executor>> ex(call->strand, eager ? call.get() : nullptr);
        EagerExecutor<asio::strand<Executor>> done_ex(call->strand, eager ? call.get() : nullptr, true);
        std::optional<LaunchScope> scope;
        if (eager) scope.emplace(call.get());
        asio::co_spawn(ex, std::move(entry),
                       asio::bind_cancellation_slot(
                           call->signal.slot(),
                           asio::bind_executor(done_ex, [call](std::exception_ptr ep, Result<T> r) mutable {
                               call->finished = true;
                               if (ep) {
                                   if (call->cancelled.load() && is_cancellation(ep))
                                       call->set_nothing();
                                   else
                                       call->set_crash(crash_text(ep));
                               } else {
                                   call->set(std::move(r));
                               }
                               if (launching() == call.get())
                                   call->ended_at_call = true;
                               else
                                   finish_soon(std::move(call));
                           })));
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

template <class R>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
    using type = T;
};

template <class F, class Conv, class Reclaim>
py::PyRef start_work(F work, Conv convert, Reclaim reclaim, bool eager) {
    using Kind = WorkKind<F>;
    using R = typename Kind::R;
    TaskLocals locals = get_task_locals();
    if constexpr (AwaitableValue<R>::is_awaitable) {
        using T = typename ResultValue<typename AwaitableValue<R>::type>::type;
        using CallT = CoCall<T, Conv, Reclaim>;
        auto& io = runtime_for_python();
        auto call = std::make_shared<CallT>(std::move(convert), std::move(reclaim), asio::make_strand(io));
        start_call(*call, locals);
        auto entry = [work = std::move(work), locals]() mutable {
            if constexpr (Kind::takes_locals)
                return work(locals);
            else
                return work();
        };
        if (eager) {
            CallT::spawn(call, std::move(entry), true);
            if (call->ended_at_call) {
                finish_at_call(call);
                return call->future.ref();
            }
            watch_cancellation(*call, call, &CallT::on_cancel);
            return call->future.ref();
        }
        watch_cancellation(*call, call, &CallT::on_cancel);
        // The work is started on the call's strand, where a cancellation is
        // emitted too: a cancellation that comes before the start is seen in
        // the flag, one that comes after reaches the running coroutine.
        submit([call, entry = std::move(entry)]() mutable {
            asio::dispatch(call->strand, [call, entry = std::move(entry)]() mutable {
                if (call->cancelled.load()) {
                    call->finished = true;
                    call->set_nothing();
                    finish(std::move(call));
                    return;
                }
                CallT::spawn(call, std::move(entry), false);
            });
        });
        return call->future.ref();
    } else {
        static_assert(!Kind::takes_locals || !sizeof(F*), "one-step work takes no task locals");
        using T = typename ResultValue<R>::type;
        using CallT = Call<T, Conv, Reclaim>;
        runtime_for_python();
        auto call = std::make_shared<CallT>(std::move(convert), std::move(reclaim));
        start_call(*call, locals);
        submit([call, work = std::move(work)]() mutable {
            try {
                call->set(work());
            } catch (...) {
                call->set_crash(crash_text(std::current_exception()));
            }
            finish_soon(std::move(call));
        });
        return call->future.ref();
    }
}

}  // namespace detail

// Tag: start the work eagerly (see the top of this file).
struct EagerStart {};
inline constexpr EagerStart eager{};

// See the top of this file.
template <class F, class Conv, class Reclaim = detail::NoReclaim>
py::PyRef future_to_awaitable(F work, Conv convert, Reclaim reclaim = {}) {
    return detail::start_work(std::move(work), std::move(convert), std::move(reclaim), false);
}

// See the top of this file.
template <class F, class Conv, class Reclaim = detail::NoReclaim>
py::PyRef future_to_awaitable(EagerStart, F work, Conv convert, Reclaim reclaim = {}) {
    static_assert(detail::AwaitableValue<typename detail::WorkKind<F>::R>::is_awaitable,
                  "eager start is for coroutine work");
    return detail::start_work(std::move(work), std::move(convert), std::move(reclaim), true);
}

// See the top of this file.
template <class Task, class Conv>
py::PyRef future_from_blocking(Task task, std::invoke_result_t<Task&> not_run, Conv convert) {
    using T = std::invoke_result_t<Task&>;
    using CallT = detail::Call<T, Conv, detail::NoReclaim>;
    py::PyRef loop = current_loop();
    runtime_for_python();
    TaskLocals locals{py::PyObjectHandle::from_ref(std::move(loop)), {}};
    auto call = std::make_shared<CallT>(std::move(convert), detail::NoReclaim{});
    detail::start_call(*call, locals);
    auto fallback = std::make_shared<T>(std::move(not_run));
    const bool queued = BlockingPool::global().submit([call, task = std::move(task), fallback]() mutable {
        try {
            call->set(Result<T>(task()));
        } catch (...) {
            call->set(Result<T>(std::move(*fallback)));
        }
        detail::finish_soon(std::move(call));
    });
    if (!queued) {
        call->set(Result<T>(std::move(*fallback)));
        detail::finish_at_call(call);
    }
    return call->future.ref();
}

// Completes one direct call (see future_from_direct): the first complete()
// counts, later ones change nothing. No own lock may be held while calling it.
template <class T>
class Completer {
public:
    explicit Completer(std::shared_ptr<detail::CallOf<T>> call) : call_(std::move(call)) {}
    void complete(Result<T> r) noexcept {
        if (auto call = std::exchange(call_, nullptr)) {
            try {
                call->set(std::move(r));
            } catch (...) {
                call->set_crash(detail::crash_text(std::current_exception()));
            }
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
    py::PyRef loop = current_loop();
    runtime_for_python();
    TaskLocals locals{py::PyObjectHandle::from_ref(std::move(loop)), {}};
    auto call = std::make_shared<CallT>(std::move(convert), std::move(reclaim));
    auto no_work_to_cancel = [](std::shared_ptr<detail::CallBase>) {};
    if (handoff)
        detail::start_handoff_call(*call, locals, std::move(handoff), call, no_work_to_cancel);
    else
        detail::start_call(*call, locals);
    {
        EagerScope now(loop_running_here(locals.loop.get()));
        start(Completer<T>(call));
    }
    return call->future.ref();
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

// Runs `fn` with the interpreter lock taken, in a plain handler on a runtime
// worker (never on a coroutine's stack), and resumes the awaiting coroutine
// on its own executor with fn's value; nullopt when the interpreter is
// exiting and the lock can no longer be taken (fn then does not run). `fn`
// must not throw; a callback into Python belongs here, with a TaskLocalsScope
// around it when the callback may call awaitable methods.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_with_gil(F fn) {
    using V = std::invoke_result_t<F&>;
    auto out = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, std::optional<V>)>(
        [](auto handler, F f) {
            auto completion = detail::make_completion<decltype(handler), std::optional<V>>(std::move(handler));
            asio::post(runtime_get(), [c = std::move(completion), f = std::move(f)]() mutable {
                std::optional<V> v;
                {
                    RuntimeGil gil = RuntimeGil::acquire();
                    if (gil) v.emplace(f());
                }
                std::move(*c).complete({}, std::move(v));
            });
        },
        asio::use_awaitable, std::move(fn));
    co_return std::move(out);
}

// A Python awaitable scheduled on an event loop; runtime work waits for it.
class PyAwait {
public:
    // The awaitable's result, or its exception (a CancelledError when the
    // loop dropped it without an outcome). Call without the interpreter lock.
    asio::awaitable<Result<py::PyObjectHandle>> wait();

private:
    friend Result<PyAwait> awaitable_into_future(PyObject* awaitable);
    explicit PyAwait(OneshotReceiver<Result<py::PyObjectHandle>> rx) : rx_(std::move(rx)) {}
    OneshotReceiver<Result<py::PyObjectHandle>> rx_;
};

// See the top of this file.
Result<PyAwait> awaitable_into_future(PyObject* awaitable);

}  // namespace tavik::rt

// One awaitable call: the state that its work (on the runtime, or on
// whatever thread completes it) and its asyncio future (on the loop's
// thread) share, and the setting of the work's outcome on the future.
//
// Ownership: a call is held by shared pointer: by its work while the work
// runs, by its completion on the way to the loop (the loop's inbox or an
// EagerScope, see rt/loop_inbox.hpp), and weakly by the future's
// cancellation watch. Its future, loop and done-callback are handles that
// any thread may drop. The outcome (Call's `out_`) is written by the work's
// side before the call is handed to finish(), then either delivered on the
// loop's thread (deliver_one) or given back on any thread (reclaim) when the
// future is done already or the loop cannot be reached; the hand-over to the
// loop orders the write before the read. A value that is given back goes to
// the call's `reclaim` function, never to Python. The outcome is one of five,
// each set explicitly (see Call); the work's side sets exactly one before
// finish(), so no call reaches its loop without one.
//
// Locking: no own lock. `cancelled` is an atomic, set on the loop's thread.
// deliver_one(), deliver(), watch_cancellation() and the set_future_*
// functions run on the loop's thread with the interpreter lock held; set(),
// set_crash(), set_nothing() and reclaim() run on any thread without it (a
// `reclaim` function must not take it).
#pragma once
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/result.hpp"
#include "py/core.hpp"
#include "rt/work_error.hpp"

namespace tavik::rt::detail {

struct LoopInbox;  // rt/loop_inbox.cpp

// State of one awaitable call, shared by the work and the loop side.
class CallBase {
public:
    virtual ~CallBase() = default;
    // Loop thread, lock held, future not done: sets its result or exception.
    virtual void deliver(PyObject* future) = 0;
    // The produced value was not delivered: give it back (any thread).
    virtual void reclaim() noexcept = 0;

    py::PyObjectHandle future;       // strong (for a handoff future, see hold_future_weakly)
    py::PyObjectHandle future_weak;  // a weak reference to it, once it is held weakly
    py::PyObjectHandle loop;
    py::PyObjectHandle done_callback;  // the cancellation watch, if any
    std::shared_ptr<LoopInbox> inbox;  // of `loop`; where the outcome is posted
    // Set by the future's done-callback when it was cancelled.
    std::atomic<bool> cancelled{false};
};

// Creates the call's future on its loop (lock held; the loop is set).
void create_future(CallBase& call);
// The call's future, or null once it has been freed (lock held).
py::PyRef future_of(const CallBase& call);
// Attaches the done-callback that fires `on_cancel` when the future is
// cancelled (lock held).
void watch_cancellation(CallBase& call, std::weak_ptr<CallBase> weak,
                        void (*on_cancel)(std::shared_ptr<CallBase>));
// Sets the outcome of `c` on its future (loop thread, lock held), or gives
// the value back when the future is done already.
void deliver_one(CallBase& c);

// Set a call's outcome on its future (loop thread, lock held): the value
// that `convert(ctx)` makes (a py::PyError it throws becomes the future's
// exception, a std::exception a crash), the exception of an error (of its
// kind) or of a WorkError (the very object), or the crash exception
// "asynchronous work crashed: <text>". Failures are reported to standard
// error; not noexcept, so that a daemon loop thread that the exiting
// interpreter ends inside the Python code these run can unwind.
void set_future_value(PyObject* future, py::PyRef (*convert)(void*), void* ctx);
void set_future_error(PyObject* future, const base::Error& e);
void set_future_error(PyObject* future, const WorkError& e);
void set_future_crash(PyObject* future, const std::optional<std::string>& text);

// Text of a crash (an exception escaping work), reported to standard error.
std::optional<std::string> crash_text(std::exception_ptr ep) noexcept;
// True for a std::bad_alloc: work that ran out of memory did not crash, it
// fails with MemoryError.
bool is_out_of_memory(std::exception_ptr ep) noexcept;
// True for the operation_aborted error of a cancelled wait.
bool is_cancellation(std::exception_ptr ep) noexcept;

struct NoReclaim {
    template <class T>
    void operator()(T&&) const noexcept {}
};

// A call whose outcome is a base::Result<T>.
template <class T>
class CallOf : public CallBase {
public:
    virtual void set(base::Result<T>&& r) = 0;
    virtual void set_crash(std::optional<std::string> text) = 0;
    virtual void set_nothing() = 0;

    // Sets what `produce()` gives; an exception escaping it is a crash, but
    // for running out of memory.
    template <class F>
    void set_from(F&& produce) noexcept {
        try {
            set(produce());
        } catch (...) {
            set_failure(std::current_exception());
        }
    }
    // The outcome of work that `ep` ended: MemoryError for running out of
    // memory, else a crash.
    void set_failure(std::exception_ptr ep) noexcept {
        if (is_out_of_memory(ep))
            set(base::Result<T>(base::Error::out_of_memory()));
        else
            set_crash(crash_text(ep));
    }
};

// The outcome of the call, each set explicitly: nothing (not yet, or nothing
// to deliver: the work was cancelled, or its value was taken), the value, an
// error of ours, the exception Python code raised, or the text of a crash.
// `convert` makes the future's result of the value on the loop's thread;
// `reclaim` takes back a value that cannot be delivered.
template <class T, class Conv, class Reclaim>
class Call : public CallOf<T> {
public:
    Call(Conv c, Reclaim r) : conv_(std::move(c)), reclaim_(std::move(r)) {}

    void set(base::Result<T>&& r) override {
        if (r.ok())
            out_.template emplace<kValue>(std::move(r).value());
        else
            out_.template emplace<kError>(std::move(r).error());
    }
    // Work that hands the exception of Python code to its awaiter.
    void set(PyOutcome<T>&& r) {
        if (r.ok())
            out_.template emplace<kValue>(std::move(r).value());
        else if (PyFailure f = std::move(r).failure(); f.index() == 0)
            out_.template emplace<kError>(std::get<0>(std::move(f)));
        else
            out_.template emplace<kRaised>(std::get<1>(std::move(f)));
    }
    void set_crash(std::optional<std::string> text) override { out_.template emplace<kCrash>(std::move(text)); }
    void set_nothing() override { out_.template emplace<kNothing>(); }

    void deliver(PyObject* fut) override {
        switch (out_.index()) {
            case kValue:
                set_future_value(fut, &Call::convert_value, this);
                return;
            case kError:
                set_future_error(fut, std::get<kError>(out_));
                return;
            case kRaised:
                set_future_error(fut, std::get<kRaised>(out_));
                return;
            case kCrash:
                set_future_crash(fut, std::get<kCrash>(out_));
                return;
            default:
                return;  // cancelled work: nothing to deliver
        }
    }

    void reclaim() noexcept override {
        if (out_.index() == kValue) {
            T v = std::move(std::get<kValue>(out_));
            out_.template emplace<kNothing>();
            try {
                reclaim_(std::move(v));
            } catch (...) {
            }
        }
    }

private:
    // The value, taken out of the call (a value that fails to convert is dropped).
    static py::PyRef convert_value(void* self) {
        auto& c = *static_cast<Call*>(self);
        T v = std::move(std::get<kValue>(c.out_));
        c.out_.template emplace<kNothing>();
        return c.conv_(std::move(v));
    }

    Conv conv_;
    Reclaim reclaim_;
    enum : std::size_t { kNothing, kValue, kError, kRaised, kCrash };
    std::variant<std::monostate, T, base::Error, WorkError, std::optional<std::string>> out_;
};

}  // namespace tavik::rt::detail

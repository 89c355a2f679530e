/*
 * Moves a work's outcome onto its asyncio future on the loop's thread. create_future makes the
 * future on the call's loop. watch_cancellation attaches a done-callback that flags the call and
 * runs on_cancel when the future is cancelled. Once the outcome arrives, deliver_one checks that
 * the future still exists and is pending, removes that watch, and lets the call set its outcome
 * through set_future_value, set_future_error or set_future_crash. Exception outcomes end in
 * set_future_exception. The exception_ptr tests let the work side choose between MemoryError,
 * cancellation and a crash.
 */
#include "rt/py_call.hpp"

#include <asio.hpp>

#include <new>
#include <system_error>

#include "rt/py_callback.hpp"
#include "rt/py_names.hpp"

namespace tavik::rt::detail {

using py::PyError;
using py::PyObjectHandle;
using py::PyRef;

namespace {

// future.<method>(arg); a failure is reported to standard error.
void call_and_report(PyObject* future, PyObject* method, PyObject* arg) {
    // PyErr_Print also clears the error, so the calling callback returns with no exception
    // pending.
    PyObject* r = PyObject_CallMethodOneArg(future, method, arg);
    if (!r)
        PyErr_Print();
    else
        Py_DECREF(r);
}

void report(const PyError& e) {
    // The error must be made pending again, because PyErr_Print prints the pending one.
    e.restore();
    PyErr_Print();
}

// Sets the exception of `e` on the future. An asyncio.CancelledError cancels
// the future instead, as it ends a task whose coroutine raises it. An
// exception that asyncio refuses to hold (StopIteration) is replaced by
// asyncio's refusal, whose cause it becomes: the future never stays pending.
// When the exception cannot be made, that failure is reported.
void set_future_exception(PyObject* future, const PyError& e) {
    try {
        PyRef exc = e.exception();
        const Names& n = names();
        const int is_cancel = PyObject_IsInstance(exc.get(), asyncio_cancelled_error());
        // An isinstance failure is cleared and treated as "not a cancellation".
        if (is_cancel < 0) PyErr_Clear();
        if (is_cancel > 0) {
            PyObject* r = PyObject_CallMethodNoArgs(future, n.cancel);
            if (!r)
                PyErr_Print();
            else
                Py_DECREF(r);
            return;
        }
        PyObject* r = PyObject_CallMethodOneArg(future, n.set_exception, exc.get());
        if (r) {
            Py_DECREF(r);
            return;
        }
        // set_exception refused the exception: take asyncio's refusal. PyException_SetCause steals
        // a reference, hence Py_NewRef.
        PyObject* refusal = PyErr_GetRaisedException();
        PyException_SetCause(refusal, Py_NewRef(exc.get()));
        call_and_report(future, n.set_exception, refusal);
        Py_DECREF(refusal);
    } catch (const PyError& err) {
        report(err);
    }
}

}  // namespace

void create_future(CallBase& call) {
    const Names& n = names();
    // A null result makes py::check throw py::PyError to the caller, leaving call.future unset.
    call.future = PyObjectHandle::from_ref(py::check(PyObject_CallMethodNoArgs(call.loop.get(), n.create_future)));
}

void watch_cancellation(CallBase& call, std::weak_ptr<CallBase> weak, void (*on_cancel)(std::shared_ptr<CallBase>)) {
    const Names& n = names();
    // The watch holds the call only weakly, so a future that outlives its call does nothing on
    // cancellation.
    PyRef cb = make_callback([weak = std::move(weak), on_cancel](PyObject* const* args, Py_ssize_t nargs) -> PyObject* {
        if (nargs < 1) return none_result();
        PyObject* r = PyObject_CallMethodNoArgs(args[0], names().cancelled);
        if (!r) {
            // A failing cancelled() is printed without setting sys.last_* variables.
            PyErr_PrintEx(0);  // counts as not cancelled
            return none_result();
        }
        bool cancelled = r == Py_True;
        Py_DECREF(r);
        if (cancelled) {
            if (auto s = weak.lock()) {
                // The flag is stored before on_cancel runs, so code reached from on_cancel sees it
                // set.
                s->cancelled.store(true);
                on_cancel(std::move(s));
            }
        }
        return none_result();
    });
    py::check(PyObject_CallMethodOneArg(call.future.get(), n.add_done_callback, cb.get()));
    // The callback is kept so deliver_one can pass the same object to remove_done_callback.
    call.done_callback = PyObjectHandle::from_ref(std::move(cb));
}

PyRef future_of(const CallBase& call) {
    if (call.future) return call.future.ref();
    if (call.future_weak) {
        // The weak reference yields Py_None once the future is gone, or null with an error set on
        // failure; PyRef::borrow takes its own reference.
        PyObject* o = PyWeakref_GetObject(call.future_weak.get());  // borrowed
        if (o && o != Py_None) return PyRef::borrow(o);
        PyErr_Clear();
    }
    return {};
}

void deliver_one(CallBase& c) {
    const Names& n = names();
    // Holding a strong reference keeps a weakly held future alive through the delivery.
    PyRef held = future_of(c);
    if (!held) {
        // Freed unread: its work has been told (it was cancelled).
        c.reclaim();
        return;
    }
    PyObject* fut = held.get();
    PyObject* done = PyObject_CallMethodNoArgs(fut, n.done);
    if (!done) {
        // An unanswerable done() is treated like a done future: the value is given back, not
        // delivered.
        PyErr_Print();
        c.reclaim();
        return;
    }
    bool is_done = done == Py_True;
    Py_DECREF(done);
    // The future is already finished, for example cancelled by its awaiter, so the value goes back
    // through reclaim.
    if (is_done) {
        c.reclaim();
        return;
    }
    if (c.done_callback) {
        // Completing the future ourselves: the cancellation watch is of
        // no use any more, and would cost the loop one more callback.
        PyObject* r = PyObject_CallMethodOneArg(fut, n.remove_done_callback, c.done_callback.get());
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
        c.done_callback.reset();
    }
    c.deliver(fut);
}

void set_future_value(PyObject* future, PyRef (*convert)(void*), void* ctx) {
    PyRef v;
    try {
        // A PyError becomes the future's exception and a std::exception a crash; any other
        // exception leaves this function.
        v = convert(ctx);
    } catch (const PyError& e) {
        set_future_exception(future, e);
        return;
    } catch (const std::exception& e) {
        py::report_crash(e.what());
        set_future_crash(future, std::string(e.what()));
        return;
    }
    call_and_report(future, names().set_result, v.get());
}

void set_future_error(PyObject* future, const base::Error& e) { set_future_exception(future, py::to_py_error(e)); }

void set_future_error(PyObject* future, const WorkError& e) {
    try {
        set_future_exception(future, e.to_py_error());
    } catch (const PyError& err) {
        // Building the WorkError's exception failed; that failure becomes the future's exception.
        set_future_exception(future, err);  // the error's exception could not be made
    }
}

void set_future_crash(PyObject* future, const std::optional<std::string>& text) {
    try {
        // For the text "boom" the message is "asynchronous work crashed: boom"; with no text it is
        // "asynchronous work crashed: unknown error".
        std::string msg = std::string(kCrashPrefix) + (text ? *text : std::string("unknown error"));
        set_future_exception(future, PyError(crash_exception_type(), std::move(msg)));
    } catch (const PyError& err) {
        report(err);
    } catch (const std::exception&) {
    }
}

std::optional<std::string> crash_text(std::exception_ptr ep) noexcept {
    std::optional<std::string> text;
    try {
        // Rethrowing is how the stored exception's type is found. Only a std::exception gives
        // text, and a failed copy of what() leaves it empty.
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        try {
            text.emplace(e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    // The crash is reported even without text, with a null message.
    py::report_crash(text ? text->c_str() : nullptr);
    return text;
}

bool is_out_of_memory(std::exception_ptr ep) noexcept {
    try {
        std::rethrow_exception(ep);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (...) {
    }
    return false;
}

bool is_cancellation(std::exception_ptr ep) noexcept {
    try {
        std::rethrow_exception(ep);
    } catch (const std::system_error& e) {
        // Only a std::system_error with asio's operation_aborted code counts; any other exception
        // gives false.
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

}  // namespace tavik::rt::detail

// The Python callback of a scheduled service (the cron service's on_job, the
// heartbeat's on_heartbeat): its slot, and one call of it from runtime work
// whose awaitable is awaited without the interpreter lock.
#pragma once
#include <asio.hpp>

#include <memory>
#include <optional>
#include <string>

#include "py/core.hpp"
#include "rt/bridge_py.hpp"
#include "rt/mutex.hpp"

namespace tavik::cron {

// The callback or nothing, behind an async lock that is held only to copy
// the reference out or to replace it. Copying a handle needs no interpreter
// lock, so the lock of the slot and the interpreter lock never meet.
struct CallbackSlot {
    rt::FairMutex mutex;
    py::PyObjectHandle callback;  // empty: no callback
};
using SharedSlot = std::shared_ptr<CallbackSlot>;

// A new slot holding `callback` (None: nothing). Interpreter lock held.
SharedSlot make_slot(PyObject* callback);

// The cycle collector's view of a service's slot (see py/class.hpp). The
// callback is the service's alone, and so may close a cycle through it, only
// while no loop or call of the service holds the slot or a copy of the
// callback; such work will call it, so it is reachable then. Work gets the
// slot only from a Python call on the service, so a slot that is the
// service's alone stays so while the interpreter lock is held, and each pass
// of one collection sees at least what the one before saw.
int gc_visit(const SharedSlot& slot, visitproc visit, void* arg);
// Drops the callback when the slot is the service's alone, under the slot's
// lock; a slot that work still uses keeps it.
void gc_clear(SharedSlot& slot);

// Replaces the callback (None empties the slot), waiting for the slot's lock
// on the calling thread (see lock_on_calling_thread). The reference it
// replaces is released after the lock.
void replace_callback(const SharedSlot& slot, PyObject* callback);

// Takes an async lock that is held only for short steps, from a Python
// thread (interpreter lock held). A free lock is taken at once; otherwise the
// thread waits with the interpreter lock let go. On a runtime worker thread,
// which must not block, a busy lock is refused with RuntimeError.
rt::MutexGuard lock_on_calling_thread(rt::FairMutex& m);

// The callback, copied out under the slot's lock (empty when none is set).
asio::awaitable<py::PyObjectHandle> copy_callback(const SharedSlot& slot);

// Calls `callback` with the object that `make_arg` builds (both with the
// interpreter lock held, on a runtime worker, with the task locals set), then
// schedules what it returned on the locals' loop in their context and waits,
// without the interpreter lock, for its result. The error is the callback's
// exception, or the one its awaitable ended with (a TypeError when the value
// is not awaitable; a CancelledError when it was cancelled).
// `make_arg`: () -> py::PyRef, may throw py::PyError.
template <class MakeArg>
asio::awaitable<rt::Result<py::PyObjectHandle>> call_and_await(py::PyObjectHandle callback, const rt::TaskLocals& locals,
                                                               MakeArg make_arg);

// "<qualified type name>: <str(exception)>" of a failure, the text the
// services record and log; "<name>: <exception str() failed>" when str()
// raises. Taken with the interpreter lock on a runtime worker; nullopt once
// the interpreter is exiting (no callback can run any more: loops end then).
asio::awaitable<std::optional<std::string>> failure_text(rt::WorkError e);

// The same for an exception object (interpreter lock held).
std::string exception_text(PyObject* exc);

// ---------------------------------------------------------------- implementation

namespace detail {
// Calls callback(arg) and hands its value to awaitable_into_future (lock held).
rt::Result<rt::PyAwait> call_and_schedule(PyObject* callback, PyObject* arg);
}  // namespace detail

template <class MakeArg>
asio::awaitable<rt::Result<py::PyObjectHandle>> call_and_await(py::PyObjectHandle callback, const rt::TaskLocals& locals,
                                                               MakeArg make_arg) {
    auto started = co_await rt::run_with_gil([&]() -> rt::Result<rt::PyAwait> {
        rt::TaskLocalsScope scope(locals);
        py::PyRef arg;
        try {
            arg = make_arg();
        } catch (const py::PyError& e) {
            return rt::WorkError::from_py_error(e);
        }
        return detail::call_and_schedule(callback.get(), arg.get());
    });
    if (!started) co_return rt::WorkError::runtime_error("the interpreter is exiting");
    if (!started->ok()) co_return std::move(started->error());
    co_return co_await started->value().wait();
}

}  // namespace tavik::cron

// Awaiting a Python awaitable from runtime work: the way back from a Python
// callback that returned a coroutine (or any awaitable) to the C++ work that
// called it.
//
// awaitable_into_future(awaitable) -> PyOutcome<PyAwait>
//     Interpreter lock held, normally inside a Python callback of running
//     work (with its TaskLocalsScope): schedules the awaitable on the task
//     locals' loop (in their context, through call_soon_threadsafe, where
//     asyncio.ensure_future makes it a task) and gives an operation that
//     runtime work awaits without the interpreter lock for its result.
//
// Ownership: the outcome travels through a oneshot whose sending end is
// shared by the two native callbacks on the loop (the one that starts the
// task, the task's done-callback); the receiving end is the PyAwait's, held
// by the awaiting work. The awaitable is held by the first callback until
// the loop runs or drops it. A loop that drops the callbacks without running
// them (it was closed) drops the sending end: the work then gets a
// CancelledError.
//
// Locking: no own lock. awaitable_into_future() needs the interpreter lock;
// the callbacks run on the loop's thread with it held; wait() runs in a
// coroutine on the runtime without it (the outcome is made of handles).
#pragma once
#include <asio.hpp>

#include <utility>

#include "py/core.hpp"
#include "rt/oneshot.hpp"
#include "rt/work_error.hpp"

namespace tavik::rt {

// A Python awaitable scheduled on an event loop; runtime work waits for it.
class PyAwait {
public:
    // The awaitable's result, or its exception (a CancelledError when the
    // loop dropped it without an outcome). Call without the interpreter lock.
    asio::awaitable<PyOutcome<py::PyObjectHandle>> wait();

private:
    friend PyOutcome<PyAwait> awaitable_into_future(PyObject* awaitable);
    explicit PyAwait(OneshotReceiver<PyOutcome<py::PyObjectHandle>> rx) : rx_(std::move(rx)) {}
    OneshotReceiver<PyOutcome<py::PyObjectHandle>> rx_;
};

// See the top of this file.
PyOutcome<PyAwait> awaitable_into_future(PyObject* awaitable);

}  // namespace tavik::rt

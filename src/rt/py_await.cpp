/*
 * Lets runtime work await a Python awaitable by running it as an asyncio task on the task locals'
 * loop. awaitable_into_future posts one native callback to that loop. On the loop's thread it
 * calls ensure_future, then attaches a second native callback as the task's done-callback. That
 * second callback reads the task's result() and sends the value or the raised exception through a
 * oneshot. PyAwait::wait only awaits the receiving end, so it needs no interpreter lock.
 */
#include "rt/py_await.hpp"

#include <memory>

#include "rt/py_callback.hpp"
#include "rt/py_names.hpp"
#include "rt/task_locals.hpp"

namespace tavik::rt {

using detail::make_callback;
using detail::Names;
using detail::names;
using detail::none_result;
using py::PyError;
using py::PyObjectHandle;
using py::PyRef;

asio::awaitable<PyOutcome<PyObjectHandle>> PyAwait::wait() {
    // The oneshot yields an empty optional when its sending end was destroyed without a send.
    auto v = co_await rx_.async_wait(asio::use_awaitable);
    if (!v) co_return WorkError::cancelled();
    co_return std::move(*v);
}

PyOutcome<PyAwait> awaitable_into_future(PyObject* awaitable) {
    using Out = PyOutcome<PyObjectHandle>;
    try {
        PyObject* ensure_future = detail::asyncio_ensure_future();
        detail::asyncio_cancelled_error();  // loaded for WorkError::cancelled() in wait()
        TaskLocals tl = get_task_locals();
        const Names& n = names();
        // Both native callbacks capture the sending end, so it is held by a shared pointer rather
        // than moved into either one.
        auto [tx, rx] = make_oneshot<Out>();
        auto sender = std::make_shared<OneshotSender<Out>>(std::move(tx));
        auto send_pending_error = [sender] {
            // Only a pending Python error is sent; with none pending, nothing is sent from here.
            if (PyErr_Occurred()) sender->send(Out(WorkError::fetch()));
        };
        auto aw = PyObjectHandle::from_borrowed(awaitable);
        // The callback owns a reference to the awaitable, so it stays alive until the callback
        // object is dropped.
        PyRef ensurer = make_callback([ensure_future, sender, send_pending_error, aw = std::move(aw)](
                                          PyObject* const*, Py_ssize_t) -> PyObject* {
            PyObject* task = PyObject_CallOneArg(ensure_future, aw.get());
            if (!task) {
                // Not awaitable, for one: the waiting work gets this error.
                send_pending_error();
                return none_result();
            }
            // Steals the new reference, so this callback's hold on the task ends when it returns.
            PyRef task_ref = PyRef::steal(task);
            PyRef completer;
            // make_callback throws PyError; restoring it makes it the pending error, which
            // send_pending_error then turns into the outcome.
            try {
                completer = make_callback([sender](PyObject* const* args, Py_ssize_t nargs) -> PyObject* {
                    if (nargs < 1) return none_result();
                    // result() on the finished task returns its value or raises its exception,
                    // including CancelledError for a cancelled task.
                    PyObject* r = PyObject_CallMethodNoArgs(args[0], names().result);
                    if (r)
                        sender->send(Out(PyObjectHandle::from_ref(PyRef::steal(r))));
                    else
                        sender->send(Out(WorkError::fetch()));
                    return none_result();
                });
            } catch (const PyError& e) {
                e.restore();
                send_pending_error();
                return none_result();
            }
            PyObject* r = PyObject_CallMethodOneArg(task, names().add_done_callback, completer.get());
            if (!r)
                send_pending_error();
            else
                Py_DECREF(r);
            return none_result();
        });
        // Vectorcall method layout: stack[0] is the loop as self and the count 2 covers the loop
        // and the callback. The context comes after them as a keyword named by the ("context",)
        // tuple.
        PyObject* stack[] = {tl.loop.get(), ensurer.get(), tl.context.get()};
        PyObject* r = PyObject_VectorcallMethod(n.call_soon_threadsafe, stack, 2, n.context_kw);
        // On failure the receiving end is dropped with rx, and the caller gets the error as its
        // outcome.
        if (!r) throw PyError::fetch();
        Py_DECREF(r);
        return PyAwait(std::move(rx));
    } catch (const PyError& e) {
        return WorkError::from_py_error(e);
    }
}

}  // namespace tavik::rt

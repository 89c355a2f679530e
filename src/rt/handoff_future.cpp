#include "rt/handoff_future.hpp"

#include <utility>

#include "rt/loop_inbox.hpp"
#include "rt/py_callback.hpp"
#include "rt/py_names.hpp"

namespace tavik::rt::detail {

using py::PyError;
using py::PyObjectHandle;
using py::PyRef;

namespace {

// The future of a handed-off value. `_handoff` is the bridge's hook: called
// without arguments when the future is cancelled, with the result when an
// awaiter did not receive it; it is dropped once used, and once an awaiter
// has received the result.
//
// `_reads` counts the reads of the result. An awaiter thrown an exception
// while the future holds its result gives the value back only when nobody
// else has read it. The one read it allows is its own task's wake-up: an
// asyncio task reads the result of the future it waited on before it steps
// the coroutine, and it throws CancelledError in at that step only when it
// was asked to cancel (its cancelling() is above 0). Code that throws into a
// coroutine by hand has no such request, so there every read counts. A value
// read elsewhere (a done callback, other code) has reached its place and
// stays there. A future whose value went back is made cancelled for good
// (asyncio.Future's own __init__ starts it afresh, then cancel()): it hands
// the value out nowhere, reads and shows as cancelled, and drops its
// reference to the value. `_reads` is -1 from then on.
constexpr const char* kHandoffFutureSource = R"py(
import asyncio

_Future = asyncio.Future
_result = _Future.result
_exception = _Future.exception
_cancelled = _Future.cancelled
_current_task = asyncio.current_task


def _wakeup_reads(loop):
    # The reads an awaiter thrown an exception may leave behind it: its own
    # task's wake-up, when a task asked to cancel is stepping it.
    task = _current_task(loop)
    if task is None:
        return 0
    try:
        return 1 if task.cancelling() > 0 else 0
    except AttributeError:  # a task that cannot say
        return 1


class HandoffFuture(asyncio.Future):
    __slots__ = ("_handoff", "_reads")

    def cancel(self, msg=None):
        if not _Future.cancel(self, msg):
            return False
        hook = getattr(self, "_handoff", None)
        if hook is not None:
            self._handoff = None
            hook()
        return True

    # result(): see handoff_result below.

    def __await__(self):
        if not self.done():
            self._asyncio_future_blocking = True
            try:
                yield self
            except BaseException:
                # Thrown in at the suspension point: the awaiter never gets
                # the result, even when the future holds one.
                if self.done() and not _cancelled(self) and _exception(self) is None:
                    hook = self._handoff
                    if hook is not None:
                        self._handoff = None
                        loop = self.get_loop()
                        if self._reads <= _wakeup_reads(loop):
                            value = _result(self)
                            self._reads = -1
                            _Future.__init__(self, loop=loop)
                            _Future.cancel(self)
                            hook(value)
                raise
        if not self.done():
            raise RuntimeError("await wasn't used with future")
        self._handoff = None
        return self.result()

    __iter__ = __await__
)py";

PyObject* g_handoff_future_type = nullptr;
PyObject* g_future_result = nullptr;  // asyncio.Future.result

// HandoffFuture.result(), in C: a task that awaited the future calls it at
// every wake-up. asyncio.Future.result(), counted in `_reads` (not once the
// value was given back: the future is cancelled then).
PyObject* handoff_result(PyObject* self, PyObject*) {
    PyObject* value = PyObject_CallOneArg(g_future_result, self);
    if (!value) return nullptr;
    const Names& n = names();
    PyObject* reads = PyObject_GetAttr(self, n.reads);
    const long count = reads ? PyLong_AsLong(reads) : -1;
    Py_XDECREF(reads);
    if (count < 0) {
        if (PyErr_Occurred()) {
            Py_DECREF(value);
            return nullptr;
        }
        return value;
    }
    PyObject* next = PyLong_FromLong(count + 1);
    if (!next || PyObject_SetAttr(self, n.reads, next) < 0) {
        Py_XDECREF(next);
        Py_DECREF(value);
        return nullptr;
    }
    Py_DECREF(next);
    return value;
}

PyMethodDef g_result_def = {"result", handoff_result, METH_NOARGS,
                            "Return the result this future represents (see asyncio.Future.result)."};

PyObject* handoff_future_type() {
    if (g_handoff_future_type) return g_handoff_future_type;
    PyRef globals = py::check(PyDict_New());
    PyRef name = py::to_py_str("tavik_core");
    if (PyDict_SetItemString(globals.get(), "__name__", name.get()) < 0 ||
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0)
        throw PyError::fetch();
    py::check(PyRun_String(kHandoffFutureSource, Py_file_input, globals.get(), globals.get()));
    PyObject* cls = PyDict_GetItemString(globals.get(), "HandoffFuture");  // borrowed
    PyObject* result = PyDict_GetItemString(globals.get(), "_result");      // borrowed
    if (!cls || !result || !PyType_Check(cls)) throw PyError::runtime_error("the handoff future class is missing");
    PyRef method = py::check(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls), &g_result_def));
    if (PyObject_SetAttrString(cls, "result", method.get()) < 0) throw PyError::fetch();
    Py_INCREF(result);
    Py_INCREF(cls);
    g_future_result = result;
    g_handoff_future_type = cls;
    return cls;
}

}  // namespace

void start_handoff_call(CallBase& call, const TaskLocals& locals, std::shared_ptr<Handoff> handoff,
                        std::weak_ptr<CallBase> weak, void (*on_cancel)(std::shared_ptr<CallBase>)) {
    const Names& n = names();
    attach_inbox(call, locals);
    PyObject* args[] = {locals.loop.get()};
    PyRef fut = py::check(PyObject_Vectorcall(handoff_future_type(), args, 0, n.loop_kw));
    PyRef hook = make_callback([handoff = std::move(handoff), weak = std::move(weak), on_cancel](
                                   PyObject* const* args, Py_ssize_t nargs) -> PyObject* {
        if (nargs == 0) {
            // Before cancel() returns: what the work holds goes back now.
            handoff->cancelled();
            if (auto s = weak.lock()) {
                s->cancelled.store(true);
                on_cancel(std::move(s));
            }
        } else {
            handoff->give_back(args[0]);
        }
        return none_result();
    });
    PyRef zero = py::check(PyLong_FromLong(0));
    if (PyObject_SetAttr(fut.get(), n.reads, zero.get()) < 0 || PyObject_SetAttr(fut.get(), n.handoff, hook.get()) < 0)
        throw PyError::fetch();
    call.future = PyObjectHandle::from_ref(std::move(fut));
}

}  // namespace tavik::rt::detail

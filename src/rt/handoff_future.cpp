#include "rt/handoff_future.hpp"

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "rt/loop_inbox.hpp"
#include "rt/py_callback.hpp"
#include "rt/py_names.hpp"

namespace tavik::rt::detail {

using py::PyError;
using py::PyObjectHandle;
using py::PyRef;

namespace {

// The future of a handed-off value. `_handoff` is the bridge's hook (a
// HandoffHook): called without arguments when the future is cancelled, with
// the result when an awaiter did not receive it; it is dropped once used, and
// once an awaiter has received the result.
//
// `_reads` counts the reads of the result. An awaiter thrown an exception
// while the future holds its result gives the value back only when nobody
// else has read it. The one read it allows is its own task's wake-up: an
// asyncio task reads the result of the future it waited on before it steps
// the coroutine, and throws CancelledError in at that step when it has a
// cancellation to deliver. Whether the exception comes from that step is told
// by the task's chain of awaits: while the task steps a coroutine suspended
// here, what its coroutine awaits, and what that awaits in turn, leads to
// this awaiter; a coroutine driven by hand (send, throw) from a task's own
// code is not on that chain, since the task's coroutine is running then, not
// suspended. Where the chain passes an awaitable that does not tell what it
// awaits, a task that has been asked to cancel (cancelling() above 0) counts
// as stepping. Every other read counts: a value read elsewhere (a done
// callback, other code) has reached its place and stays there. A future
// whose value went back is made cancelled for good (asyncio.Future's own
// __init__ starts it afresh, then cancel()): it hands the value out nowhere,
// reads and shows as cancelled, and drops its reference to the value.
// `_reads` is -1 from then on.
//
// An awaiter closed while it waits here (GeneratorExit: coro.close(), or the
// coroutine freed) cancels the future, so that its consume leaves the line.
//
// Who holds the future: the caller, and the call only weakly (see
// hold_future_weakly), unless the future has done callbacks: those wait for
// it, so while it is pending and has any, the call holds it too (the C
// add_done_callback and remove_done_callback below). A future that is freed
// (__del__, below) while it waits is cancelled as far as its work goes; one
// freed while it holds a value that nobody read gives the value back.
constexpr const char* kHandoffFutureSource = R"py(
import asyncio
import gc
import sys
import types

_Future = asyncio.Future
_result = _Future.result
_exception = _Future.exception
_cancelled = _Future.cancelled
_current_task = asyncio.current_task
_getframe = sys._getframe
_referents = gc.get_referents
_AsyncGenerator = types.AsyncGeneratorType
_agen_awaitables = ("async_generator_asend", "async_generator_athrow")


def _steps(task, frame):
    # Whether `task` is stepping the awaiter whose frame is `frame`: its
    # coroutine's chain of awaits leads there (through coroutines,
    # generators, and the step of an async generator, whose generator is
    # what it refers to). None when the chain passes an awaitable that does
    # not tell what it awaits.
    c = task.get_coro()
    for _ in range(10000):
        if c is None:
            return False
        try:
            f, c = c.cr_frame, c.cr_await
        except AttributeError:
            try:
                f, c = c.gi_frame, c.gi_yieldfrom
            except AttributeError:
                if type(c).__name__ not in _agen_awaitables:
                    return None
                gen = [g for g in _referents(c) if isinstance(g, _AsyncGenerator)]
                if len(gen) != 1:
                    return None
                f, c = gen[0].ag_frame, gen[0].ag_await
        if f is frame:
            return True
    return None


def _wakeup_reads(loop, frame):
    # The reads an awaiter thrown an exception may leave behind it: its own
    # task's wake-up, when that task is stepping it.
    task = _current_task(loop)
    if task is None:
        return 0
    try:
        steps = _steps(task, frame)
    except Exception:
        steps = None
    if steps is None:
        try:
            return 1 if task.cancelling() > 0 else 0
        except AttributeError:  # a task that cannot say
            return 1
    return 1 if steps else 0


class HandoffFuture(asyncio.Future):
    __slots__ = ("_handoff", "_reads")

    def cancel(self, msg=None):
        if self.done():
            return False
        hook = self._handoff
        self._handoff = None
        try:
            return _Future.cancel(self, msg)
        finally:
            # The work learns of it even when asyncio could not schedule the
            # done callbacks (a closed loop).
            if hook is not None:
                hook()

    # result(), __del__(), add_done_callback(), remove_done_callback(): see
    # the C functions below.

    def __await__(self):
        if not self.done():
            self._asyncio_future_blocking = True
            try:
                yield self
            except BaseException as exc:
                # Thrown in at the suspension point: the awaiter never gets
                # the result, even when the future holds one.
                if not self.done():
                    if isinstance(exc, GeneratorExit):
                        try:
                            self.cancel()
                        except Exception:
                            pass
                elif not _cancelled(self) and _exception(self) is None:
                    hook = self._handoff
                    if hook is not None:
                        self._handoff = None
                        loop = self.get_loop()
                        if self._reads <= _wakeup_reads(loop, _getframe()):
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
PyObject* g_future_result = nullptr;   // asyncio.Future.result
PyObject* g_future_add = nullptr;      // asyncio.Future.add_done_callback
PyObject* g_future_remove = nullptr;   // asyncio.Future.remove_done_callback
destructor g_future_finalize = nullptr;  // asyncio.Future's finalizer
Py_ssize_t g_handoff_offset = 0;        // where the `_handoff` slot is in the object
Py_ssize_t g_reads_offset = 0;          // where the `_reads` slot is
PyObject* g_callbacks_name = nullptr;   // "_callbacks"

// A slot of a handoff future (`_handoff` or `_reads`), read and written in
// place: the class is ours, its slots are plain members.
PyObject** slot_of(PyObject* self, Py_ssize_t offset) {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
}

// The offset of the slot `name` of `cls`.
Py_ssize_t slot_offset(PyObject* cls, const char* name) {
    PyRef d = py::check(PyObject_GetAttrString(cls, name));
    if (!PyObject_TypeCheck(d.get(), &PyMemberDescr_Type))
        throw PyError::runtime_error("the handoff future's slots are missing");
    return reinterpret_cast<PyMemberDescrObject*>(d.get())->d_member->offset;
}

// ------------------------------------------------------------------ the hook

// The hook of a handoff future (its `_handoff`): what the future tells the
// work behind it. Called without arguments, the future was cancelled; with
// one, its awaiter did not receive that value. It holds the Handoff, and the
// call weakly: through it, add_done_callback and remove_done_callback (below)
// decide whether the call holds the future.
struct HookObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    std::shared_ptr<Handoff> handoff;
    std::weak_ptr<CallBase> call;
    void (*on_cancel)(std::shared_ptr<CallBase>);
};

PyTypeObject* g_hook_type = nullptr;

PyObject* hook_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject*) {
    auto* h = reinterpret_cast<HookObject*>(self);
    try {
        if (PyVectorcall_NARGS(nargsf) == 0) {
            // Before cancel() returns: what the work holds goes back now.
            h->handoff->cancelled();
            if (auto c = h->call.lock()) {
                c->cancelled.store(true);
                h->on_cancel(std::move(c));
            }
        } else {
            h->handoff->give_back(args[0]);
        }
    } catch (...) {
        py::raise_current_exception();
        return nullptr;
    }
    return none_result();
}

void hook_dealloc(PyObject* self) {
    py::EntryScope scope;
    auto* h = reinterpret_cast<HookObject*>(self);
    h->handoff.~shared_ptr();
    h->call.~weak_ptr();
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyTypeObject* hook_type() {
    if (!g_hook_type)
        g_hook_type = native_callable_type("tavik_core.HandoffHook", sizeof(HookObject), offsetof(HookObject, vectorcall),
                                           &hook_dealloc);
    return g_hook_type;
}

// The call behind `fut`, while its hook is there and the call lives.
std::shared_ptr<CallBase> call_of(PyObject* fut) {
    PyObject* hook = *slot_of(fut, g_handoff_offset);
    if (hook && Py_IS_TYPE(hook, g_hook_type)) return reinterpret_cast<HookObject*>(hook)->call.lock();
    return nullptr;
}

// ------------------------------------------------------------------ C methods

// result(): a task that awaited the future calls it at every wake-up.
// asyncio.Future.result(), counted in `_reads` (not once the value was given
// back: the future is cancelled then).
PyObject* handoff_result(PyObject* self, PyObject*) {
    PyObject* value = PyObject_CallOneArg(g_future_result, self);
    if (!value) return nullptr;
    PyObject** reads = slot_of(self, g_reads_offset);
    const long count = *reads && PyLong_Check(*reads) ? PyLong_AsLong(*reads) : -1;
    if (count < 0) return value;
    PyObject* next = PyLong_FromLong(count + 1);
    if (!next) {
        Py_DECREF(value);
        return nullptr;
    }
    Py_XSETREF(*reads, next);
    return value;
}

// A method's arguments with `self` in front, for asyncio.Future's own.
class WithSelf {
public:
    WithSelf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
        if (total + 1 > kInline) {
            heap_.assign(args, args + total);
            heap_.insert(heap_.begin(), self);
            p_ = heap_.data();
        } else {
            inline_[0] = self;
            std::copy(args, args + total, inline_ + 1);
            p_ = inline_;
        }
    }
    PyObject* const* get() const { return p_; }

private:
    static constexpr Py_ssize_t kInline = 8;
    PyObject* inline_[kInline];
    std::vector<PyObject*> heap_;
    PyObject** p_;
};

// add_done_callback(): asyncio.Future's, and then, while the future is
// pending, its call holds it: a done callback waits for it.
PyObject* handoff_add_done_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        WithSelf all(self, args, nargs, kwnames);
        PyObject* r = PyObject_Vectorcall(g_future_add, all.get(), static_cast<size_t>(nargs) + 1, kwnames);
        if (!r) return nullptr;
        if (auto call = call_of(self); call && !call->future) call->future = PyObjectHandle::from_borrowed(self);
        return r;
    } catch (...) {
        py::raise_current_exception();
        return nullptr;
    }
}

// remove_done_callback(): asyncio.Future's, and then, when no done callback
// is left, the call holds the future only weakly again.
PyObject* handoff_remove_done_callback(PyObject* self, PyObject* fn) {
    PyObject* args[] = {self, fn};
    PyObject* r = PyObject_Vectorcall(g_future_remove, args, 2, nullptr);
    if (!r) return nullptr;
    auto call = call_of(self);
    if (call && call->future && call->future_weak) {
        PyObject* callbacks = PyObject_GetAttr(self, g_callbacks_name);
        if (!callbacks) {
            Py_DECREF(r);
            return nullptr;
        }
        const bool none_left = callbacks == Py_None || (PyList_Check(callbacks) && PyList_GET_SIZE(callbacks) == 0);
        Py_DECREF(callbacks);
        if (none_left) call->future.reset();
    }
    return r;
}

// What a future that is being freed tells its work (see handoff_finalize).
// False with a Python exception set when that failed.
bool tell_work_of_freed_future(PyObject* self) {
    PyObject** slot = slot_of(self, g_handoff_offset);
    PyObject* hook = *slot;
    if (!hook || hook == Py_None) return true;  // used already, or never set
    *slot = Py_NewRef(Py_None);
    PyRef held = PyRef::steal(hook);
    const Names& n = names();
    PyRef done = PyRef::steal(PyObject_CallMethodNoArgs(self, n.done));
    if (!done) return false;
    if (done.get() == Py_False) return static_cast<bool>(PyRef::steal(PyObject_CallNoArgs(hook)));
    PyObject* reads = *slot_of(self, g_reads_offset);
    if (!reads || !PyLong_Check(reads) || PyLong_AsLong(reads) != 0) return true;  // read, or given back
    PyObject* value = PyObject_CallOneArg(g_future_result, self);
    if (!value) {
        PyErr_Clear();  // cancelled, or an exception: nothing to give back
        return true;
    }
    PyRef v = PyRef::steal(value);
    return static_cast<bool>(PyRef::steal(PyObject_CallOneArg(hook, value)));
}

// The future is being freed (its type's finalizer, run once, before it goes;
// the current exception is kept). Its work learns of it: a consume that
// waits leaves the line (as if cancelled), and a value that nobody read goes
// back. Then asyncio.Future's own finalizer (it reports an exception never
// retrieved).
void handoff_finalize(PyObject* self) {
    PyObject* pending = PyErr_GetRaisedException();
    if (!tell_work_of_freed_future(self)) PyErr_WriteUnraisable(self);
    g_future_finalize(self);
    PyErr_SetRaisedException(pending);
}

PyMethodDef g_result_def = {"result", handoff_result, METH_NOARGS,
                            "Return the result this future represents (see asyncio.Future.result)."};
PyMethodDef g_add_def = {"add_done_callback", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&handoff_add_done_callback)),
                         METH_FASTCALL | METH_KEYWORDS,
                         "Add a callback to be run when the future becomes done (see asyncio.Future)."};
PyMethodDef g_remove_def = {"remove_done_callback", handoff_remove_done_callback, METH_O,
                            "Remove all instances of a callback from the \"call when done\" list (see asyncio.Future)."};

PyObject* handoff_future_type() {
    if (g_handoff_future_type) return g_handoff_future_type;
    PyRef globals = py::check(PyDict_New());
    PyRef name = py::to_py_str("tavik_core");
    if (PyDict_SetItemString(globals.get(), "__name__", name.get()) < 0 ||
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0)
        throw PyError::fetch();
    py::check(PyRun_String(kHandoffFutureSource, Py_file_input, globals.get(), globals.get()));
    PyObject* cls = PyDict_GetItemString(globals.get(), "HandoffFuture");  // borrowed
    PyObject* base = PyDict_GetItemString(globals.get(), "_Future");       // borrowed
    if (!cls || !base || !PyType_Check(cls)) throw PyError::runtime_error("the handoff future class is missing");
    hook_type();
    PyRef result = py::check(PyObject_GetAttrString(base, "result"));
    PyRef add = py::check(PyObject_GetAttrString(base, "add_done_callback"));
    PyRef remove = py::check(PyObject_GetAttrString(base, "remove_done_callback"));
    PyRef callbacks = py::check(PyUnicode_InternFromString("_callbacks"));
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    for (PyMethodDef* def : {&g_result_def, &g_add_def, &g_remove_def}) {
        PyRef method = py::check(PyDescr_NewMethod(type, def));
        if (PyObject_SetAttrString(cls, def->ml_name, method.get()) < 0) throw PyError::fetch();
    }
    g_future_result = result.release();
    g_future_add = add.release();
    g_future_remove = remove.release();
    // The finalizer is set as a slot, not as a __del__ method (a lookup and a
    // call less for every future freed). asyncio.Future's own is called as a
    // slot too: when it is one of a Python class, its __del__, which this
    // class does not override.
    auto* base_type = reinterpret_cast<PyTypeObject*>(base);
    if (!PyType_Check(base) || !base_type->tp_finalize || PyObject_HasAttrString(cls, "__del__") != 1)
        throw PyError::runtime_error("asyncio.Future has no finalizer");
    g_future_finalize = base_type->tp_finalize;
    g_handoff_offset = slot_offset(cls, "_handoff");
    g_reads_offset = slot_offset(cls, "_reads");
    type->tp_finalize = &handoff_finalize;
    PyType_Modified(type);
    g_callbacks_name = callbacks.release();
    Py_INCREF(cls);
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
    PyTypeObject* t = hook_type();
    PyRef hook = PyRef::steal(t->tp_alloc(t, 0));
    if (!hook) throw PyError::fetch();
    auto* h = reinterpret_cast<HookObject*>(hook.get());
    h->vectorcall = &hook_vectorcall;
    new (&h->handoff) std::shared_ptr<Handoff>(std::move(handoff));
    new (&h->call) std::weak_ptr<CallBase>(std::move(weak));
    h->on_cancel = on_cancel;
    PyRef zero = py::check(PyLong_FromLong(0));
    if (PyObject_SetAttr(fut.get(), n.reads, zero.get()) < 0 || PyObject_SetAttr(fut.get(), n.handoff, hook.get()) < 0)
        throw PyError::fetch();
    call.future = PyObjectHandle::from_ref(std::move(fut));
}

void hold_future_weakly(CallBase& call) {
    PyObject* ref = PyWeakref_NewRef(call.future.get(), nullptr);
    if (!ref) {
        PyErr_Clear();  // held as before
        return;
    }
    call.future_weak = PyObjectHandle::from_ref(PyRef::steal(ref));
    call.future.reset();
}

}  // namespace tavik::rt::detail

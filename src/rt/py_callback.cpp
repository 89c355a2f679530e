#include "rt/py_callback.hpp"

#include <structmember.h>

#include <cxxabi.h>

#include <cstddef>
#include <new>
#include <utility>

namespace tavik::rt::detail {

using py::PyError;
using py::PyRef;

namespace {

struct CallbackHead {
    PyObject_HEAD vectorcallfunc vectorcall;
};
struct CallbackObject {
    CallbackHead head;  // first, so the object starts with the Python header
    CallbackFn fn;
};

// Failures become Python exceptions as at an entry point, with one difference:
// the thread-ending unwind that CPython starts (pthread_exit) in a daemon
// thread that waits for the interpreter lock while the interpreter exits
// passes through. A loop thread spends its time in these callbacks (they set
// the futures' results, which runs Python code), and a noexcept frame there
// would turn that thread's end into an abort of the process. Nothing on the
// way out touches Python objects directly: handles dropped while the
// interpreter is finalizing are only queued.
PyObject* callback_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject*) {
    auto* o = reinterpret_cast<CallbackObject*>(self);
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    py::drain_deferred_releases();
    try {
        return o->fn(args, n);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        py::raise_current_exception();
    }
    return nullptr;
}

void callback_dealloc(PyObject* self) {
    py::EntryScope scope;
    auto* o = reinterpret_cast<CallbackObject*>(self);
    o->fn.~CallbackFn();
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyTypeObject* g_callback_type = nullptr;

PyTypeObject* callback_type() {
    if (!g_callback_type)
        g_callback_type = native_callable_type("tavik_core.RuntimeCallback", sizeof(CallbackObject),
                                               offsetof(CallbackHead, vectorcall), &callback_dealloc);
    return g_callback_type;
}

}  // namespace

PyTypeObject* native_callable_type(const char* name, std::size_t size, std::size_t vectorcall_offset,
                                   destructor dealloc) {
    // The type keeps copies of the name and of the members.
    PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, static_cast<Py_ssize_t>(vectorcall_offset), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
                           {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
                           {Py_tp_members, members},
                           {0, nullptr}};
    PyType_Spec spec = {name, static_cast<int>(size), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw PyError::fetch();
    return reinterpret_cast<PyTypeObject*>(t);
}

PyRef make_callback(CallbackFn fn) {
    PyTypeObject* t = callback_type();
    PyObject* self = t->tp_alloc(t, 0);
    if (!self) throw PyError::fetch();
    auto* o = reinterpret_cast<CallbackObject*>(self);
    o->head.vectorcall = &callback_vectorcall;
    new (&o->fn) CallbackFn(std::move(fn));
    return PyRef::steal(self);
}

PyObject* none_result() { Py_RETURN_NONE; }

}  // namespace tavik::rt::detail

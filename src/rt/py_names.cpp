/*
 * Looks up the Python objects the asyncio bridge uses on first need and caches each in a
 * file-level pointer. Every getter tests its pointer, builds the object, stores it and never
 * releases it. names() publishes its table only after every entry was made. A throw partway leaves
 * g_names null, so the next call starts over.
 */
#include "rt/py_names.hpp"

namespace tavik::rt {

using py::PyError;
using py::PyRef;

namespace {

detail::Names* g_names = nullptr;
PyObject* g_get_running_loop = nullptr;
PyObject* g_ensure_future = nullptr;
PyObject* g_cancelled_error = nullptr;  // read without the lock once set
PyObject* g_crash_type = nullptr;

// The import gives the module from sys.modules when already loaded. Only the module reference is
// released; the attribute is a new reference that the caller keeps.
PyObject* asyncio_attr(const char* name) {
    PyRef mod = py::check(PyImport_ImportModule("asyncio"));
    PyObject* o = PyObject_GetAttrString(mod.get(), name);
    if (!o) throw PyError::fetch();
    return o;
}

}  // namespace

PyObject* crash_exception_type() {
    if (!g_crash_type) {
        // A new exception class deriving from Exception, with no extra class dictionary.
        g_crash_type = PyErr_NewExceptionWithDoc(
            "tavik_core.AsyncCrashError",
            "The asynchronous work behind an awaitable of tavik_core crashed.\n\n"
            "Its message is \"asynchronous work crashed: \" followed by the crash message.",
            PyExc_Exception, nullptr);
        if (!g_crash_type) throw PyError::fetch();
    }
    return g_crash_type;
}

namespace detail {

const Names& names() {
    if (g_names) return *g_names;
    auto intern = [](const char* s) {
        PyObject* o = PyUnicode_InternFromString(s);
        if (!o) throw PyError::fetch();
        return o;
    };
    auto* n = new Names{};
    n->create_future = intern("create_future");
    n->add_done_callback = intern("add_done_callback");
    n->remove_done_callback = intern("remove_done_callback");
    n->cancelled = intern("cancelled");
    n->done = intern("done");
    n->set_result = intern("set_result");
    n->set_exception = intern("set_exception");
    n->call_soon_threadsafe = intern("call_soon_threadsafe");
    n->cancel = intern("cancel");
    n->is_closed = intern("is_closed");
    n->result = intern("result");
    n->handoff = intern("_handoff");
    n->reads = intern("_reads");
    // Py_BuildValue with "(s)" makes a one-element tuple of strings, the form vectorcall takes for
    // keyword names.
    n->context_kw = Py_BuildValue("(s)", "context");
    if (!n->context_kw) throw PyError::fetch();
    n->loop_kw = Py_BuildValue("(s)", "loop");
    if (!n->loop_kw) throw PyError::fetch();
    g_names = n;
    return *n;
}

PyObject* asyncio_get_running_loop() {
    if (!g_get_running_loop) g_get_running_loop = asyncio_attr("get_running_loop");
    return g_get_running_loop;
}

PyObject* asyncio_ensure_future() {
    if (!g_ensure_future) g_ensure_future = asyncio_attr("ensure_future");
    return g_ensure_future;
}

PyObject* asyncio_cancelled_error() {
    if (!g_cancelled_error) g_cancelled_error = asyncio_attr("CancelledError");
    return g_cancelled_error;
}

// Returns null until asyncio_cancelled_error() has run once.
PyObject* cancelled_error_if_loaded() noexcept { return g_cancelled_error; }

}  // namespace detail

}  // namespace tavik::rt

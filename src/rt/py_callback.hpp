// Native callbacks: a small Python callable that runs a C++ function. The
// bridge hands them to asyncio as done-callbacks of futures, as loop
// callbacks (call_soon_threadsafe, add_reader), as the hook of a handoff
// future, and to atexit. Their type, "tavik_core.RuntimeCallback", cannot
// be instantiated from Python and is not part of the module's namespace.
//
// Ownership: a callback object owns its function and what the function
// captures; both go when Python drops the object (with the interpreter lock
// held, so a capture may hold Python references). The type is made once and
// kept for good.
//
// Locking: make_callback() needs the interpreter lock. Python calls the
// function on whatever thread calls the object, always with the lock held;
// the function may run Python code and take own locks, but must release
// those before it returns. A C++ exception out of it becomes the Python
// exception as at an entry point (py::raise_current_exception), except the
// thread-ending unwind of a daemon thread at exit, which passes through.
#pragma once
#include <cstddef>
#include <functional>

#include "py/core.hpp"

namespace tavik::rt::detail {

// Returns a new reference, or null with a Python exception set.
using CallbackFn = std::function<PyObject*(PyObject* const* args, Py_ssize_t nargs)>;

// A new callback object running `fn` (lock held; throws py::PyError).
py::PyRef make_callback(CallbackFn fn);

// None, as a callback's return value (a new reference).
PyObject* none_result();

// A new type of native callables (lock held; throws py::PyError): objects
// of `size` bytes that Python calls through the vectorcall function at
// `vectorcall_offset`, freed by `dealloc`, not made from Python.
PyTypeObject* native_callable_type(const char* name, std::size_t size, std::size_t vectorcall_offset,
                                   destructor dealloc);

}  // namespace tavik::rt::detail

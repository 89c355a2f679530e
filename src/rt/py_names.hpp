// The Python objects the bridge to asyncio uses on every call, looked up
// once: the interned names of the future and loop methods it calls, the
// keyword-name tuples of its vectorcalls, asyncio's get_running_loop,
// ensure_future and CancelledError, and the crash exception type of
// awaitables.
//
// Ownership: each object is made on first need and kept for the life of the
// process; none is ever released (runtime threads may still read them while
// the interpreter exits, and a forked child inherits them as they are).
//
// Locking: making them needs the interpreter lock, and every function here
// needs it, except cancelled_error_if_loaded(), which any thread may call: a
// pointer, once set, never changes.
#pragma once
#include "py/core.hpp"

namespace tavik::rt {

// The crash exception type of awaitables (created on first need, lock held).
PyObject* crash_exception_type();
inline constexpr const char* kCrashPrefix = "asynchronous work crashed: ";

namespace detail {

struct Names {
    PyObject* create_future;
    PyObject* add_done_callback;
    PyObject* remove_done_callback;
    PyObject* cancelled;
    PyObject* done;
    PyObject* set_result;
    PyObject* set_exception;
    PyObject* call_soon_threadsafe;
    PyObject* cancel;
    PyObject* is_closed;
    PyObject* result;
    PyObject* handoff;     // the handoff future's hook attribute
    PyObject* reads;       // the handoff future's count of result reads
    PyObject* context_kw;  // ("context",)
    PyObject* loop_kw;     // ("loop",)
};

// The names (made on first call; throws py::PyError when that fails).
const Names& names();

// asyncio.get_running_loop, asyncio.ensure_future, asyncio.CancelledError
// (imported on first call; throw py::PyError when that fails).
PyObject* asyncio_get_running_loop();
PyObject* asyncio_ensure_future();
PyObject* asyncio_cancelled_error();
// asyncio.CancelledError once asyncio_cancelled_error() has loaded it, else
// null (any thread, no lock needed).
PyObject* cancelled_error_if_loaded() noexcept;

}  // namespace detail

}  // namespace tavik::rt

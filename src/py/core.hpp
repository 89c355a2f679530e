// Binding layer, part 1: references, the interpreter lock, errors, the entry guard.
//
// Every call from Python enters through `guard(...)`. Inside a body, failures
// are thrown as `PyError` (a Python exception value) and turned into the
// Python exception only at the entry point; any other C++ exception is a crash
// and reaches Python as the panic exception (a BaseException).
#pragma once

#include "py/compat.hpp"

#include "base/result.hpp"
#include "py/handle.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tavik::py {

// ---------------------------------------------------------------- interpreter lock

// Per-thread count of entry points / lock guards this thread is inside of.
bool gil_held() noexcept;

// True once the interpreter is shutting down: threads must not take the lock then.
bool interpreter_finalizing() noexcept;

// True when this thread holds the interpreter lock right now (its thread state
// is the attached one). Unlike PyGILState_Check this stays exact while
// sub-interpreters exist and while a thread is being ended at shutdown.
inline bool this_thread_holds_gil() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;  // per-thread since 3.12
#else
    // 3.11 keeps one process-wide "current" thread state: compare it with ours.
    PyThreadState* current = _PyThreadState_UncheckedGet();
    return current != nullptr && current == PyGILState_GetThisThreadState();
#endif
}

// Drops a strong reference: now when this thread holds the interpreter lock,
// otherwise queued for the next thread that enters through the binding layer.
void defer_release(PyObject* o) noexcept;
inline void release_ref(PyObject* o) noexcept {
    if (this_thread_holds_gil())
        Py_DECREF(o);
    else
        defer_release(o);
}

// Takes the interpreter lock on a thread that does not hold it (runtime threads).
// Use `GilGuard::acquire()`; it refuses (returns an empty guard) once the
// interpreter is finalizing. Never hold one across a co_await.
class GilGuard {
public:
    GilGuard() = default;
    static GilGuard acquire() noexcept;
    GilGuard(GilGuard&& o) noexcept : state_(o.state_), active_(std::exchange(o.active_, false)) {}
    GilGuard& operator=(GilGuard&&) = delete;
    ~GilGuard();
    explicit operator bool() const noexcept { return active_; }

private:
    PyGILState_STATE state_{};
    bool active_ = false;
};

// Releases the references that threads without the lock dropped meanwhile.
// Called by every entry point and every GilGuard; cheap when nothing is queued.
void drain_deferred_releases() noexcept;

// ---------------------------------------------------------------- references

// An owned strong reference. Needs the interpreter lock for everything.
class PyRef {
public:
    PyRef() noexcept = default;
    static PyRef steal(PyObject* o) noexcept { return PyRef(o); }
    static PyRef borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return PyRef(o);
    }
    PyRef(const PyRef& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    PyRef& operator=(PyRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~PyRef() {
        if (p_) release_ref(p_);
    }
    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit PyRef(PyObject* o) noexcept : p_(o) {}
    PyObject* p_ = nullptr;
};

inline PyRef PyObjectHandle::ref() const noexcept { return PyRef::borrow(get()); }

// ---------------------------------------------------------------- errors

// A Python exception value: a type and a message, or an exception already
// raised by the interpreter (fetched). Raised only at an entry point.
class PyError {
public:
    PyError(PyObject* type, std::string message) : type_(type), message_(std::move(message)) {}
    // Takes the interpreter's pending exception (a SystemError when none is set).
    static PyError fetch();
    static PyError from_exception(PyRef exc) { return PyError(std::move(exc)); }

    static PyError type_error(std::string m) { return {PyExc_TypeError, std::move(m)}; }
    static PyError value_error(std::string m) { return {PyExc_ValueError, std::move(m)}; }
    static PyError runtime_error(std::string m) { return {PyExc_RuntimeError, std::move(m)}; }
    static PyError io_error(std::string m) { return {PyExc_OSError, std::move(m)}; }
    static PyError key_error(std::string m) { return {PyExc_KeyError, std::move(m)}; }
    static PyError attribute_error(std::string m) { return {PyExc_AttributeError, std::move(m)}; }

    // The exception's type (exact).
    PyObject* type() const noexcept;
    bool is_exactly(PyObject* type) const noexcept { return this->type() == type; }
    // The message text (str() of a fetched exception).
    std::string message() const;
    // The exception instance, created now if needed (interpreter lock held).
    PyRef exception() const;
    // Sets it as the interpreter's pending exception.
    void restore() const;

private:
    explicit PyError(PyRef exc) : type_(nullptr), exc_(std::move(exc)) {}
    PyObject* type_;
    std::string message_;
    PyRef exc_;
};

// The Python exception of a core error: ValueError, TypeError, KeyError,
// RuntimeError, OSError or TimeoutError with the error's text.
PyError to_py_error(const base::Error& e);
// The value of a core result; its error is thrown as the Python exception.
template <class T>
T unwrap(base::Result<T>&& r) {
    if (!r) throw to_py_error(r.error());
    if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

// Throws the pending Python error when `o` is null; otherwise owns it.
inline PyRef check(PyObject* o) {
    if (!o) throw PyError::fetch();
    return PyRef::steal(o);
}
inline void check_status(int rc) {
    if (rc < 0) throw PyError::fetch();
}

// A crash (a C++ exception that is not a PyError) with a message.
struct Crash : std::exception {
    std::string text;
    explicit Crash(std::string t) : text(std::move(t)) {}
    const char* what() const noexcept override { return text.c_str(); }
};

// The panic exception type (BaseException subclass), created on first need.
PyObject* panic_exception_type();
// Raises the panic exception for a crash with the given text (nullptr: no text).
void raise_panic(const char* text) noexcept;

// ---------------------------------------------------------------- entry guard

class EntryScope {
public:
    EntryScope() noexcept;
    ~EntryScope();
    EntryScope(const EntryScope&) = delete;
    EntryScope& operator=(const EntryScope&) = delete;
};

[[noreturn]] void abort_uncaught() noexcept;
void report_crash(const char* text) noexcept;

// Makes the exception being handled the pending Python exception: a PyError
// as itself, any other one as a crash (reported to standard error, raised as
// the panic exception). Call it only inside a catch block, after forced
// unwinds have been let through; it aborts the process when turning the
// exception into a Python one fails in turn.
void raise_current_exception();

// Runs `body` (returning PyRef, PyObject* new reference, or int for setters)
// and converts failures; `fail` is the failure marker (nullptr or -1).
// Not noexcept: a thread that CPython ends while it waits for the interpreter
// lock at shutdown unwinds through here, and that unwind must pass.
template <class R, class F>
R guard_with(R fail, F&& body) {
    EntryScope scope;
    try {
        if constexpr (std::is_same_v<R, PyObject*>) {
            auto r = body();
            if constexpr (std::is_same_v<decltype(r), PyRef>)
                return r.release();
            else
                return r;
        } else {
            return body();
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        raise_current_exception();
    }
    return fail;
}

template <class F>
PyObject* guard(F&& body) {
    return guard_with<PyObject*>(nullptr, std::forward<F>(body));
}

// ---------------------------------------------------------------- small helpers

PyRef to_py_str(std::string_view s);
// The same for the whole text of a file: when the str does not fit in
// memory, the file counts as unreadable and `instead` is the answer.
PyRef file_text_to_py(std::string_view s, PyObject* instead);
// The same for a tool's answer: when its str does not fit in memory, the
// str of `instead` (the tool's own answer for that) is the answer; with an
// empty `instead`, MemoryError is raised.
PyRef answer_to_py(std::string_view s, std::string_view instead);
// The qualified name of an object's type ("int", "NoneType", ...).
std::string type_qualname(PyObject* o);
// "'{}' object cannot be converted to '{}'"
PyError conversion_error(PyObject* given, std::string_view target);
// str(o) as UTF-8; on failure returns the fallback.
std::string str_of(PyObject* o, std::string_view fallback = "<exception str() failed>");

}  // namespace tavik::py

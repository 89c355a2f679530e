// The outcome of runtime work, and the one error besides base::Error.
//
// How work hands its outcome to its awaiter (see rt/bridge_py.hpp):
//  - its value, or a base::Error: work returns base::Result<T>; the error
//    becomes the Python exception of its kind (py::to_py_error) on the loop.
//    This is the rule: the core's errors are plain values up to the edge.
//  - an exception that Python code raised (a callback, the awaitable it
//    returned, the conversion of its answer): a WorkError, which holds the
//    exception object itself, so that the awaiter gets it unchanged. Runtime
//    work that calls Python code gets a PyOutcome<T> (the value, a
//    base::Error of ours, or the WorkError); work that must hand such an
//    exception to its awaiter returns the PyOutcome<T> to the bridge as it
//    is, and nothing else does.
//  - a C++ exception escaping work: a crash (the crash exception, see
//    rt/py_call.hpp), never an outcome of its own.
// Neither type has an empty state: each holds exactly one of its
// alternatives from its construction on, and neither can be default
// constructed, so no outcome can leave an awaiter's future pending.
//
// Ownership: a WorkError holds its type as a borrowed pointer to a type that
// lives for the whole process (only for the CancelledError of a dropped
// awaitable, or an exception that could not be made), its message as text,
// and the exception object (when there is one) as a handle: the whole is
// safe to move, copy and drop on any thread, with or without the
// interpreter lock. A PyOutcome owns what it holds.
//
// Locking: making a WorkError, and turning it into the exception
// (exception(), to_py_error()), needs the interpreter lock; the rest needs
// none.
#pragma once
#include <string>
#include <utility>
#include <variant>

#include "base/result.hpp"
#include "py/core.hpp"

namespace tavik::rt {

// An exception that Python code raised, on its way to the work's awaiter.
class WorkError {
public:
    // An exception object (interpreter lock held); its text is read now.
    static WorkError from_exception(PyObject* exc);
    // The interpreter's pending exception, taken (interpreter lock held).
    static WorkError fetch();
    // A binding-layer error raised by Python code (interpreter lock held).
    static WorkError from_py_error(const py::PyError& e);
    // asyncio.CancelledError() without arguments: the awaitable was dropped.
    static WorkError cancelled();

    const std::string& message() const noexcept { return message_; }
    // The exception type (borrowed).
    PyObject* type() const noexcept;
    // The Python exception object (interpreter lock held).
    py::PyRef exception() const;
    // As the binding layer's error value, to raise at an entry point (lock held).
    py::PyError to_py_error() const;

private:
    WorkError() = default;
    PyObject* type_ = nullptr;
    std::string message_;
    py::PyObjectHandle exc_;
    bool no_args_ = false;
};

// Why work that called Python code failed: an error of ours, or the
// exception the Python code raised.
using PyFailure = std::variant<base::Error, WorkError>;

// The Python exception of a failure (interpreter lock held).
py::PyError to_py_error(const PyFailure& f);

// The value of work that called Python code, an error of ours, or the
// exception that the Python code raised.
template <class T>
class [[nodiscard]] PyOutcome {
public:
    PyOutcome(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    PyOutcome(base::Error e) : v_(std::in_place_index<1>, std::move(e)) {}
    PyOutcome(WorkError e) : v_(std::in_place_index<2>, std::move(e)) {}
    PyOutcome(PyFailure f) : v_(from_failure(std::move(f))) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    // Why it failed (not ok()).
    PyFailure failure() && {
        if (v_.index() == 1) return std::get<1>(std::move(v_));
        return std::get<2>(std::move(v_));
    }

private:
    using Held = std::variant<T, base::Error, WorkError>;
    static Held from_failure(PyFailure&& f) {
        if (f.index() == 0) return Held(std::in_place_index<1>, std::get<0>(std::move(f)));
        return Held(std::in_place_index<2>, std::get<1>(std::move(f)));
    }
    Held v_;
};

}  // namespace tavik::rt

// The outcome of runtime work: its value or its error, as a Python exception
// to be.
//
// Ownership: a WorkError holds its type as a borrowed pointer to a type that
// lives for the whole process, its message as text, and an exception object
// (when it came from Python) as a handle: the whole is safe to move, copy
// and drop on any thread, with or without the interpreter lock. A Result
// owns its value or its error.
//
// Locking: making a WorkError from a Python exception, and turning it into
// one (exception(), to_py_error()), needs the interpreter lock; the rest
// needs none.
#pragma once
#include <string>
#include <utility>
#include <variant>

#include "py/core.hpp"

namespace tavik::rt {

// The error of runtime work: a Python exception type and message, or a Python
// exception object. Safe to move, copy and drop on any thread.
class WorkError {
public:
    // `type` must be a Python exception type that lives for the whole process
    // (a built-in one, or one cached for good).
    WorkError(PyObject* type, std::string message) : type_(type), message_(std::move(message)) {}
    static WorkError runtime_error(std::string m) { return {PyExc_RuntimeError, std::move(m)}; }
    static WorkError type_error(std::string m) { return {PyExc_TypeError, std::move(m)}; }
    static WorkError value_error(std::string m) { return {PyExc_ValueError, std::move(m)}; }
    static WorkError io_error(std::string m) { return {PyExc_OSError, std::move(m)}; }
    // An exception object (interpreter lock held); its text is read now.
    static WorkError from_exception(PyObject* exc);
    // A binding-layer error (interpreter lock held).
    static WorkError from_py_error(const py::PyError& e);
    // asyncio.CancelledError() without arguments.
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

// A value of the work, or its error.
template <class T>
class Result {
public:
    Result() = default;
    Result(T v) : v_(std::in_place_index<1>, std::move(v)) {}
    Result(WorkError e) : v_(std::in_place_index<2>, std::move(e)) {}
    bool ok() const noexcept { return v_.index() == 1; }
    bool is_error() const noexcept { return v_.index() == 2; }
    T& value() { return std::get<1>(v_); }
    const T& value() const { return std::get<1>(v_); }
    WorkError& error() { return std::get<2>(v_); }
    const WorkError& error() const { return std::get<2>(v_); }

private:
    std::variant<std::monostate, T, WorkError> v_;
};

}  // namespace tavik::rt

// The core's one error model: a value or an error (a kind and a text). Plain
// C++, no Python: the binding layer turns an error into the Python exception
// of its kind only at the entry point (py::raise_error, or a declared method
// that returns a Result).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tavik::base {

// What an error becomes in Python: ValueError, TypeError, KeyError,
// RuntimeError, OSError, TimeoutError.
enum class ErrorKind { value, type, key, runtime, io, timeout };

struct Error {
    ErrorKind kind;
    std::string text;

    static Error value(std::string t) { return {ErrorKind::value, std::move(t)}; }
    static Error type(std::string t) { return {ErrorKind::type, std::move(t)}; }
    static Error key(std::string t) { return {ErrorKind::key, std::move(t)}; }
    static Error runtime(std::string t) { return {ErrorKind::runtime, std::move(t)}; }
    static Error io(std::string t) { return {ErrorKind::io, std::move(t)}; }
    static Error timeout(std::string t) { return {ErrorKind::timeout, std::move(t)}; }
};

// A T, or the Error that stopped it.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// Success without a value, or the Error.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : error_(std::move(e)), failed_(true) {}

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    const Error& error() const { return error_; }

private:
    Error error_{ErrorKind::runtime, {}};
    bool failed_ = false;
};

}  // namespace tavik::base

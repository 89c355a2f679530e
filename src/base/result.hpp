// The core's one error model: a value or an error (a kind and a text). Plain
// C++, no Python: the binding layer turns an error into the Python exception
// of its kind only at the entry point (py::raise_error, or a declared method
// that returns a Result). A part whose failures carry more than a kind and a
// text (the HTTP client's stage and time-out) names its own error type as E.
//
// A Result always holds one of the two: it has no empty state and, but for
// Result<void, E> (success), no default constructor.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tavik::base {

// What an error becomes in Python: ValueError, TypeError, KeyError,
// RuntimeError, OSError, TimeoutError, MemoryError.
enum class ErrorKind { value, type, key, runtime, io, timeout, memory };

struct Error {
    ErrorKind kind;
    std::string text;

    static Error value(std::string t) { return {ErrorKind::value, std::move(t)}; }
    static Error type(std::string t) { return {ErrorKind::type, std::move(t)}; }
    static Error key(std::string t) { return {ErrorKind::key, std::move(t)}; }
    static Error runtime(std::string t) { return {ErrorKind::runtime, std::move(t)}; }
    static Error io(std::string t) { return {ErrorKind::io, std::move(t)}; }
    static Error timeout(std::string t) { return {ErrorKind::timeout, std::move(t)}; }
    // Work that ran out of memory: Python's MemoryError, without a text.
    static Error out_of_memory() { return {ErrorKind::memory, std::string()}; }
};

// A T, or the E that stopped it.
template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// Success without a value, or the E.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E e) : error_(std::in_place, std::move(e)) {}

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

private:
    std::optional<E> error_;
};

}  // namespace tavik::base

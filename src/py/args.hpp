// Binding layer, part 2: argument binding and conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "py/core.hpp"

namespace tavik::py {

// The description of a callable: its full name as errors quote it
// ("Class.method()", "Class.__new__()" or "function()"), its parameter names
// in order, and how many leading ones are required.
struct Signature {
    const char* full_name;
    std::initializer_list<const char*> params;
    std::size_t required;
};

// Binds a vectorcall-with-keywords call to one slot per parameter (borrowed
// references; nullptr where the argument is absent). Throws the binding TypeErrors.
void bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** slots);
// The same for a tuple and a dict (constructors).
void bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots);

// An absent argument or an explicit None.
inline bool absent(PyObject* o) noexcept { return o == nullptr || o == Py_None; }

// Runs the conversion `f`; a failure whose type is exactly TypeError becomes
// TypeError "argument '<name>': <message>" keeping the original's __cause__.
PyError with_arg_name(const char* name, const PyError& e);
template <class F>
auto convert_arg(const char* name, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const PyError& e) {
        if (!e.is_exactly(PyExc_TypeError)) throw;
        throw with_arg_name(name, e);
    }
}

// ---- conversions by kind (errors unprefixed; wrap with convert_arg)
// The binding layer's names for kinds in conversion messages.
inline constexpr const char* kTextName = "str";
inline constexpr const char* kBoolName = "bool";
inline constexpr const char* kDictName = "dict";
inline constexpr const char* kSequenceName = "Sequence";
inline constexpr const char* kStrToListMessage = "Can't extract `str` to `Vec`";

std::string to_text(PyObject* o);
std::uint64_t to_u64(PyObject* o);
std::int64_t to_i64(PyObject* o);
double to_double(PyObject* o);
bool to_bool(PyObject* o);
// A boolean scalar of numpy (type module "numpy", name "bool_" or "bool").
bool is_numpy_bool(PyObject* o);
std::vector<std::string> to_text_list(PyObject* o);
// A file-system path: str, bytes or os.PathLike, as the bytes the OS sees.
std::string to_path(PyObject* o);
// Checks that `o` is a dict (or subclass) and returns it borrowed.
PyObject* require_dict(PyObject* o);

// Shorthands: convert one bound argument with its parameter name.
inline std::string arg_text(const char* name, PyObject* o) {
    return convert_arg(name, [&] { return to_text(o); });
}
inline std::uint64_t arg_u64(const char* name, PyObject* o) {
    return convert_arg(name, [&] { return to_u64(o); });
}
inline std::int64_t arg_i64(const char* name, PyObject* o) {
    return convert_arg(name, [&] { return to_i64(o); });
}
inline double arg_double(const char* name, PyObject* o) {
    return convert_arg(name, [&] { return to_double(o); });
}
inline bool arg_bool(const char* name, PyObject* o) {
    return convert_arg(name, [&] { return to_bool(o); });
}
inline std::vector<std::string> arg_text_list(const char* name, PyObject* o) {
    return convert_arg(name, [&] { return to_text_list(o); });
}
inline std::string arg_path(const char* name, PyObject* o) {
    return convert_arg(name, [&] { return to_path(o); });
}
inline PyObject* arg_dict(const char* name, PyObject* o) {
    return convert_arg(name, [&] { return require_dict(o); });
}
inline std::optional<std::string> arg_opt_text(const char* name, PyObject* o) {
    if (absent(o)) return std::nullopt;
    return arg_text(name, o);
}

// ---- values to Python (new references)
PyRef to_py(const std::string& s);
PyRef to_py(std::string_view s);
PyRef to_py(const char* s);
PyRef to_py(double v);
PyRef to_py(bool v);
PyRef to_py(std::int64_t v);
PyRef to_py(std::uint64_t v);
PyRef to_py(int v);
PyRef to_py(const std::vector<std::string>& v);
PyRef to_py(const PyObjectHandle& h);
template <class T>
PyRef to_py(const std::optional<T>& v) {
    if (!v) return PyRef::borrow(Py_None);
    return to_py(*v);
}
inline PyRef none() { return PyRef::borrow(Py_None); }

}  // namespace tavik::py

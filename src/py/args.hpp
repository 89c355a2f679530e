// Binding layer, part 2: argument binding and the one family of converters.
//
// Converter<T> turns one Python object into a C++ value of type T; it is what
// a declared parameter of type T goes through (see py/method.hpp), and what a
// field setter uses. py::from_py<T>(o) converts without a parameter name,
// py::arg<T>(name, o) with one ("argument 'name': " before exact TypeErrors).
//
//   parameter type              accepts                          default texts
//   std::string                 str (and subclasses)             'text'
//   std::string_view            str; views its UTF-8 for the call 'text'
//   bool                        True, False, numpy bool scalars  True, False
//   std::uint64_t/int64_t/int.. anything with __index__          42, -1
//   double, float               float, __float__, __index__      1.5, 60
//   std::vector<T>              any sequence but a str, items as T
//   py::Path                    str, bytes, os.PathLike (as bytes)
//   py::Dict / py::List         dict / list (subclasses too), borrowed
//   PyObject*                   any object, borrowed             None
//   std::optional<T>            None, or what T accepts          None (or T's)
//   py::Copy<Cls>, py::Ref<Cls> an instance of class Cls (py/method.hpp)
//   py::Kwargs                  the call's extra keywords (**kwargs)
//   base::JsonValue             any value, as JSON (py/json.hpp rules)
//
// A new kind is one more specialisation with `static T from(PyObject*)` and,
// if it may have a default, `static constexpr bool valid_default(std::string_view)`
// and `static T from_default(std::string_view)`; a component may declare one
// for its own type in its binding file. Results go through to_py: for a
// component's own type, define `PyRef to_py(const T&)` in T's namespace (the
// declared methods find it there).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "py/core.hpp"

namespace tavik::py {

// ---------------------------------------------------------------- binding

// One declared parameter: its name and its default's text (empty: required).
struct Param {
    std::string_view name;
    std::string_view default_text;
};

// A callable as the binder sees it. Errors quote it as "owner.name()"
// ("Session.get_history()", "Session.__new__()") or "name()" without owner.
struct Signature {
    std::string_view owner;
    std::string_view name;
    const Param* params;
    std::size_t count;
    std::size_t required;
    bool kwargs;  // takes **kwargs
    std::string full_name() const;
};

// The keywords of a call that matched no parameter (borrowed), in call order.
using ExtraKeywords = std::vector<std::pair<PyObject*, PyObject*>>;

// Binds a vectorcall-with-keywords call to one slot per parameter (borrowed;
// nullptr where absent). Unknown keywords go to `extra` when the signature
// takes **kwargs. Throws the binding TypeErrors.
void bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots,
               ExtraKeywords* extra);
// The same for a tuple and a dict (constructors).
void bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots, ExtraKeywords* extra);

// An absent argument or an explicit None.
inline bool absent(PyObject* o) noexcept { return o == nullptr || o == Py_None; }

// Runs the conversion `f`; a failure whose type is exactly TypeError becomes
// TypeError "argument '<name>': <message>" keeping the original's __cause__.
PyError with_arg_name(std::string_view name, const PyError& e);
template <class F>
auto convert_arg(std::string_view name, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const PyError& e) {
        if (!e.is_exactly(PyExc_TypeError)) throw;
        throw with_arg_name(name, e);
    }
}

// ---------------------------------------------------------------- converters

// The binding layer's names for kinds in conversion messages.
inline constexpr const char* kTextName = "str";
inline constexpr const char* kBoolName = "bool";
inline constexpr const char* kDictName = "dict";
inline constexpr const char* kListName = "list";
inline constexpr const char* kSequenceName = "Sequence";
inline constexpr const char* kStrToListMessage = "Can't extract `str` to `Vec`";

template <class T, class = void>
struct Converter;  // one specialisation per accepted C++ type

template <class T>
T from_py(PyObject* o) {
    return Converter<T>::from(o);
}
template <class T>
T arg(std::string_view name, PyObject* o) {
    return convert_arg(name, [&] { return Converter<T>::from(o); });
}
// The UTF-8 text of a str.
inline std::string to_text(PyObject* o);

// A file-system path given as str, bytes or os.PathLike: the bytes the OS sees.
struct Path {
    std::string bytes;
};
// A dict or a list argument, borrowed for the call.
struct Dict {
    PyObject* obj;
};
struct List {
    PyObject* obj;
};

// A boolean scalar of numpy (type module "numpy", name "bool_" or "bool").
bool is_numpy_bool(PyObject* o);

namespace detail {
constexpr bool is_quoted(std::string_view t) {
    return t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front() &&
           t.substr(1, t.size() - 2).find_first_of("\\'\"") == std::string_view::npos;
}
constexpr bool is_integer_text(std::string_view t) {
    if (!t.empty() && t.front() == '-') t.remove_prefix(1);
    if (t.empty()) return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    return true;
}
constexpr bool is_decimal_text(std::string_view t) {
    const auto dot = t.find('.');
    if (dot == std::string_view::npos) return is_integer_text(t);
    const std::string_view frac = t.substr(dot + 1);
    if (!is_integer_text(t.substr(0, dot)) || frac.empty()) return false;
    for (char c : frac)
        if (c < '0' || c > '9') return false;
    return true;
}
std::int64_t parse_integer(std::string_view t);
double parse_decimal(std::string_view t);
std::uint64_t index_to_u64(PyObject* o);
std::int64_t index_to_i64(PyObject* o);
[[noreturn]] void throw_integer_overflow();
}  // namespace detail

template <>
struct Converter<std::string> {
    static std::string from(PyObject* o);
    static constexpr bool valid_default(std::string_view t) { return detail::is_quoted(t); }
    static std::string from_default(std::string_view t) { return std::string(t.substr(1, t.size() - 2)); }
};
template <>
struct Converter<std::string_view> {
    static std::string_view from(PyObject* o);
    static constexpr bool valid_default(std::string_view t) { return detail::is_quoted(t); }
    static std::string_view from_default(std::string_view t) { return t.substr(1, t.size() - 2); }
};
template <>
struct Converter<bool> {
    static bool from(PyObject* o);
    static constexpr bool valid_default(std::string_view t) { return t == "True" || t == "False"; }
    static bool from_default(std::string_view t) { return t == "True"; }
};
template <>
struct Converter<double> {
    static double from(PyObject* o);
    static constexpr bool valid_default(std::string_view t) { return detail::is_decimal_text(t); }
    static double from_default(std::string_view t) { return detail::parse_decimal(t); }
};
template <class T>
struct Converter<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static T from(PyObject* o) {
        if constexpr (std::is_unsigned_v<T>) {
            const std::uint64_t v = detail::index_to_u64(o);
            if (v > std::numeric_limits<T>::max()) detail::throw_integer_overflow();
            return static_cast<T>(v);
        } else {
            const std::int64_t v = detail::index_to_i64(o);
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) detail::throw_integer_overflow();
            return static_cast<T>(v);
        }
    }
    static constexpr bool valid_default(std::string_view t) {
        return detail::is_integer_text(t) && !(std::is_unsigned_v<T> && t.front() == '-');
    }
    static T from_default(std::string_view t) { return static_cast<T>(detail::parse_integer(t)); }
};
template <>
struct Converter<float> {
    static float from(PyObject* o) { return static_cast<float>(Converter<double>::from(o)); }
    static constexpr bool valid_default(std::string_view t) { return detail::is_decimal_text(t); }
    static float from_default(std::string_view t) { return static_cast<float>(detail::parse_decimal(t)); }
};

namespace detail {
// Calls item(borrowed) for each item of a sequence that is not a str; the
// reserve hint is its length when it has one.
void for_each_in_sequence(PyObject* o, void (*reserve)(void*, std::size_t), void* ctx,
                          void (*item)(void*, PyObject*));
}  // namespace detail

// A list of T from any sequence but a str.
template <class T>
struct Converter<std::vector<T>> {
    static std::vector<T> from(PyObject* o) {
        std::vector<T> out;
        detail::for_each_in_sequence(
            o, [](void* v, std::size_t n) { static_cast<std::vector<T>*>(v)->reserve(n); }, &out,
            [](void* v, PyObject* item) { static_cast<std::vector<T>*>(v)->push_back(Converter<T>::from(item)); });
        return out;
    }
};
template <>
struct Converter<Path> {
    static Path from(PyObject* o);
};
template <>
struct Converter<Dict> {
    static Dict from(PyObject* o);
};
template <>
struct Converter<List> {
    static List from(PyObject* o);
};
template <>
struct Converter<PyObject*> {
    static PyObject* from(PyObject* o) { return o; }
    static constexpr bool valid_default(std::string_view t) { return t == "None"; }
    static PyObject* from_default(std::string_view) { return Py_None; }
};
template <class T>
struct Converter<std::optional<T>> {
    static std::optional<T> from(PyObject* o) {
        if (o == Py_None) return std::nullopt;
        return Converter<T>::from(o);
    }
    static constexpr bool valid_default(std::string_view t) {
        if (t == "None") return true;
        if constexpr (requires { Converter<T>::valid_default(t); })
            return Converter<T>::valid_default(t);
        else
            return false;
    }
    static std::optional<T> from_default(std::string_view t) {
        if (t == "None") return std::nullopt;
        if constexpr (requires { Converter<T>::from_default(t); }) return Converter<T>::from_default(t);
        return std::nullopt;
    }
};

template <>
struct Converter<nlohmann::json> {
    static nlohmann::json from(PyObject* o);  // py/json.cpp
};

inline std::string to_text(PyObject* o) { return Converter<std::string>::from(o); }

// ---------------------------------------------------------------- values to Python (new references)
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
inline PyRef to_py(PyRef r) { return r; }
// A JSON value (base::JsonValue) as a new Python object (py/json.hpp). Only
// that exact type: nothing else converts to JSON on the way.
PyRef json_to_py(const nlohmann::json& v);
template <class J>
    requires std::is_same_v<J, nlohmann::json>
PyRef to_py(const J& v) {
    return json_to_py(v);
}
PyRef to_py(PyObject*) = delete;  // ownership unclear: return a PyRef
template <class T>
PyRef to_py(const std::optional<T>& v) {
    if (!v) return PyRef::borrow(Py_None);
    return to_py(*v);
}
inline PyRef none() { return PyRef::borrow(Py_None); }

// A new dict from a range of (key, value) pairs: each key goes through
// to_py, each value through `make_value` (returning a PyRef).
template <class Range, class F>
PyRef dict_from(const Range& pairs, F&& make_value) {
    PyRef d = check(PyDict_New());
    for (const auto& [k, v] : pairs) {
        PyRef key = to_py(k);
        PyRef value = make_value(v);
        check_status(PyDict_SetItem(d.get(), key.get(), value.get()));
    }
    return d;
}
// A new dict from named values, in the order given (keys as text, or as
// str objects, e.g. interned ones kept for the process).
PyRef dict_from(std::initializer_list<std::pair<std::string_view, PyRef>> items);
PyRef dict_from(std::initializer_list<std::pair<PyObject*, PyRef>> items);
// The same with each value through to_py.
template <class Range>
PyRef dict_from(const Range& pairs) {
    return dict_from(pairs, [](const auto& v) { return to_py(v); });
}
// A new list holding `make(item)` (a PyRef) for each item of a range. The
// items of a range that is not const are handed over as such, so that
// `make` may move them out.
template <class Range, class F>
PyRef list_from(Range&& items, F&& make) {
    PyRef list = check(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
    Py_ssize_t i = 0;
    for (auto&& item : items) {
        PyRef v = make(item);
        PyList_SET_ITEM(list.get(), i++, v.release());
    }
    return list;
}

}  // namespace tavik::py

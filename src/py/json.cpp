#include "py/json.hpp"

#include <cmath>
#include <limits>

#include "py/args.hpp"

namespace tavik::py {

using base::JsonValue;

namespace {

// Keeps the interpreter's recursion count for one level of a nested value.
class RecursionScope {
public:
    RecursionScope() {
        if (Py_EnterRecursiveCall(" while converting a value to JSON") != 0) throw PyError::fetch();
    }
    ~RecursionScope() { Py_LeaveRecursiveCall(); }
    RecursionScope(const RecursionScope&) = delete;
    RecursionScope& operator=(const RecursionScope&) = delete;
};

JsonValue from_double(double d) {
    if (std::isnan(d) || std::isinf(d)) return nullptr;
    return d;
}

JsonValue from_int(long long v) {
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return static_cast<std::int64_t>(v);
}

JsonValue list_to_json(PyObject* o) {
    RecursionScope depth;
    JsonValue out = JsonValue::array();
    auto& items = *out.get_ptr<JsonValue::array_t*>();
    items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(o)));
    // The size is read again each time: converting an item may run Python code.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
        PyRef item = PyRef::borrow(PyList_GET_ITEM(o, i));
        items.push_back(py_to_json(item.get()));
    }
    return out;
}

JsonValue dict_to_json(PyObject* o) {
    RecursionScope depth;
    JsonValue out = JsonValue::object();
    auto& members = *out.get_ptr<JsonValue::object_t*>();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(o, &pos, &key, &value)) {
        PyRef k = PyRef::borrow(key), v = PyRef::borrow(value);
        std::string name = to_text(key);
        members.insert_or_assign(std::move(name), py_to_json(v.get()));
    }
    return out;
}

JsonValue str_text(PyObject* o) {
    PyRef text = check(PyObject_Str(o));
    return to_text(text.get());
}

}  // namespace

JsonValue py_to_json(PyObject* o) {
    // Exact built-in types first: the common case, where the order of the
    // general tests below decides nothing.
    if (o == Py_None) return nullptr;
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    if (PyUnicode_CheckExact(o)) return to_text(o);
    if (PyFloat_CheckExact(o)) return from_double(PyFloat_AS_DOUBLE(o));
    if (PyList_CheckExact(o)) return list_to_json(o);
    if (PyDict_CheckExact(o)) return dict_to_json(o);
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow == 0) {
            if (v == -1 && PyErr_Occurred()) throw PyError::fetch();
            return from_int(v);
        }
        const double d = PyLong_AsDouble(o);
        if (!(d == -1.0 && PyErr_Occurred())) return d;
        PyErr_Clear();
        return str_text(o);
    }

    // Everything else, in this order; a failed attempt is silent.
    // Booleans (numpy's included) before integers: bool is an int subclass.
    if (is_numpy_bool(o)) {
        const int t = PyObject_IsTrue(o);
        if (t >= 0) return t != 0;
        PyErr_Clear();
    }
    if (PyRef idx = PyRef::steal(PyNumber_Index(o))) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
        if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return from_int(v);
    }
    PyErr_Clear();
    {
        const double d = PyFloat_AsDouble(o);
        if (!(d == -1.0 && PyErr_Occurred())) return from_double(d);
        PyErr_Clear();
    }
    if (PyUnicode_Check(o)) {
        Py_ssize_t n = 0;
        if (const char* p = PyUnicode_AsUTF8AndSize(o, &n)) return std::string(p, static_cast<std::size_t>(n));
        PyErr_Clear();
    }
    if (PyList_Check(o)) return list_to_json(o);
    if (PyDict_Check(o)) return dict_to_json(o);
    return str_text(o);
}

base::OrderedMap<JsonValue> py_dict_to_json_map(PyObject* dict) {
    base::OrderedMap<JsonValue> out;
    out.reserve(static_cast<std::size_t>(PyDict_Size(dict)));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        PyRef k = PyRef::borrow(key), v = PyRef::borrow(value);
        std::string name = to_text(key);
        JsonValue j = py_to_json(v.get());
        out.set(std::move(name), std::move(j));
    }
    return out;
}

PyRef json_to_py(const JsonValue& v) {
    switch (v.type()) {
    case JsonValue::value_t::null:
        return none();
    case JsonValue::value_t::boolean:
        return to_py(v.get<bool>());
    case JsonValue::value_t::number_unsigned: {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return to_py(static_cast<double>(u));
        return to_py(u);
    }
    case JsonValue::value_t::number_integer:
        return to_py(v.get<std::int64_t>());
    case JsonValue::value_t::number_float:
        return to_py(v.get<double>());
    case JsonValue::value_t::string:
        return to_py(*v.get_ptr<const std::string*>());
    case JsonValue::value_t::array:
        return list_from(*v.get_ptr<const JsonValue::array_t*>(), [](const JsonValue& item) { return json_to_py(item); });
    case JsonValue::value_t::object:
        return dict_from(*v.get_ptr<const JsonValue::object_t*>(), [](const JsonValue& item) { return json_to_py(item); });
    default:
        return none();
    }
}

}  // namespace tavik::py

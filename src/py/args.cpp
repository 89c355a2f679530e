/*
 * Binds the arguments of a Python call to one slot per declared parameter, converts Python objects
 * to C++ values, and builds new Python objects from C++ values. bind_fast and bind_tuple take the
 * same steps: clear every slot, place the positionals, route each keyword through bind_keyword,
 * then check the required ones. Every binding failure is a TypeError that quotes the callable as
 * Signature::full_name gives it. Conversion failures are thrown as PyError; convert_arg may later
 * rewrite them through with_arg_name.
 */
#include "py/args.hpp"

#include <cstdlib>
#include <cstring>

namespace tavik::py {

namespace {

// Picks the verb for the count given: 1 gives "was", 0 or 2 give "were".
const char* were(Py_ssize_t n) { return n == 1 ? "was" : "were"; }

// With count 3 and required 1, five positionals give "f() takes from 1 to 3 positional arguments
// but 5 were given". When every parameter is required, the message names a single number instead.
[[noreturn]] void too_many_positional(const Signature& sig, Py_ssize_t given) {
    const std::size_t n = sig.count;
    std::string m = sig.full_name();
    if (sig.required == n) {
        m += " takes " + std::to_string(n) + " positional arguments but ";
    } else {
        m += " takes from " + std::to_string(sig.required) + " to " + std::to_string(n) +
             " positional arguments but ";
    }
    m += std::to_string(given) + " " + were(given) + " given";
    throw PyError::type_error(std::move(m));
}

// Stores one keyword argument into its slot, or among the extra keywords.
void bind_keyword(const Signature& sig, PyObject* name, PyObject* value, PyObject** slots, ExtraKeywords* extra) {
    // Keyword names must be str objects; any other name fails at once, whatever the signature
    // takes.
    if (!PyUnicode_Check(name)) throw PyError::type_error(sig.full_name() + " keywords must be strings");
    Py_ssize_t n = 0;
    const char* key = PyUnicode_AsUTF8AndSize(name, &n);
    if (!key) {
        // A name that is not valid UTF-8 (lone surrogates) matches no parameter.
        PyErr_Clear();
        if (sig.kwargs && extra) {
            extra->emplace_back(name, value);
            return;
        }
        throw PyError::type_error(sig.full_name() + " got an unexpected keyword argument '" + str_of(name, "?") + "'");
    }
    const std::string_view k(key, static_cast<std::size_t>(n));
    // Keyword names are matched by a linear scan over every parameter. A slot that is already
    // filled fails the call: for f(a, b), the call f(1, a=2) finds slot 0 set and raises "got
    // multiple values for argument 'a'".
    for (std::size_t i = 0; i < sig.count; ++i) {
        if (sig.params[i].name != k) continue;
        if (slots[i]) {
            throw PyError::type_error(sig.full_name() + " got multiple values for argument '" +
                                      std::string(sig.params[i].name) + "'");
        }
        slots[i] = value;
        return;
    }
    // A keyword that matches no parameter is kept only when the signature takes **kwargs and the
    // caller passed a list for it.
    if (sig.kwargs && extra) {
        extra->emplace_back(name, value);
        return;
    }
    throw PyError::type_error(sig.full_name() + " got an unexpected keyword argument '" + std::string(k) + "'");
}

void check_required(const Signature& sig, PyObject** slots) {
    std::vector<std::string_view> missing;
    // Only the first `required` parameters are checked, so required parameters must come first in
    // params. With three missing the names read "'a', 'b', and 'c'", with two "'a' and 'b'".
    for (std::size_t i = 0; i < sig.required; ++i)
        if (!slots[i]) missing.push_back(sig.params[i].name);
    if (missing.empty()) return;
    std::string m = sig.full_name();
    m += " missing " + std::to_string(missing.size()) + " required positional " +
         (missing.size() == 1 ? "argument" : "arguments") + ": ";
    for (std::size_t k = 0; k < missing.size(); ++k) {
        if (k > 0) {
            if (missing.size() == 2)
                m += " and ";
            else if (k + 1 == missing.size())
                m += ", and ";
            else
                m += ", ";
        }
        m += "'";
        m += missing[k];
        m += "'";
    }
    throw PyError::type_error(std::move(m));
}

}  // namespace

std::string Signature::full_name() const {
    std::string s;
    if (!owner.empty()) {
        s += owner;
        s += '.';
    }
    s += name;
    s += "()";
    return s;
}

void bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots,
               ExtraKeywords* extra) {
    // Strips the vectorcall offset flag from nargs so the value is a plain count.
    nargs = PyVectorcall_NARGS(nargs);
    // Slots start at nullptr so that bind_keyword's duplicate check and check_required can tell
    // which slots are absent.
    for (std::size_t i = 0; i < sig.count; ++i) slots[i] = nullptr;
    if (static_cast<std::size_t>(nargs) > sig.count) too_many_positional(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    if (kwnames) {
        const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k)
            bind_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots, extra);
    }
    check_required(sig, slots);
}

void bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots, ExtraKeywords* extra) {
    for (std::size_t i = 0; i < sig.count; ++i) slots[i] = nullptr;
    // A null tuple counts as zero positionals.
    const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    if (static_cast<std::size_t>(nargs) > sig.count) too_many_positional(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(sig, key, value, slots, extra);
    }
    check_required(sig, slots);
}

// The new exception is a fresh TypeError. Only the old exception's __cause__ moves over, and
// SetCause takes ownership of the released reference.
PyError with_arg_name(std::string_view name, const PyError& e) {
    PyRef old = e.exception();
    PyRef cause = PyRef::steal(PyException_GetCause(old.get()));
    std::string m = "argument '";
    m += name;
    m += "': ";
    m += e.message();
    PyRef fresh = PyError::type_error(std::move(m)).exception();
    if (cause) PyException_SetCause(fresh.get(), cause.release());
    return PyError::from_exception(std::move(fresh));
}

// ---------------------------------------------------------------- conversions

namespace detail {

std::int64_t parse_integer(std::string_view t) {
    // strtoll needs NUL-terminated text, hence the copy. No error or range check is made here.
    return std::strtoll(std::string(t).c_str(), nullptr, 10);
}

double parse_decimal(std::string_view t) { return std::strtod(std::string(t).c_str(), nullptr); }

std::uint64_t index_to_u64(PyObject* o) {
    PyRef idx = check(PyNumber_Index(o));
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    // All bits set is both a valid result and the error return, so PyErr_Occurred tells the two
    // apart. A negative int fails here with OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyError::fetch();
    return v;
}

std::int64_t index_to_i64(PyObject* o) {
    PyRef idx = check(PyNumber_Index(o));
    long long v = PyLong_AsLongLong(idx.get());
    if (v == -1 && PyErr_Occurred()) throw PyError::fetch();
    return v;
}

void throw_integer_overflow() {
    throw PyError(PyExc_OverflowError, "out of range integral type conversion attempted");
}

}  // namespace detail

std::string_view Converter<std::string_view>::from(PyObject* o) {
    if (!PyUnicode_Check(o)) throw conversion_error(o, kTextName);
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (!p) throw PyError::fetch();
    return std::string_view(p, static_cast<std::size_t>(n));
}

std::string Converter<std::string>::from(PyObject* o) { return std::string(Converter<std::string_view>::from(o)); }

double Converter<double>::from(PyObject* o) {
    // An exact float is read directly. Anything else goes through PyFloat_AsDouble, which also
    // accepts __float__ and __index__.
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw PyError::fetch();
    return v;
}

bool is_numpy_bool(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    // The type is recognised by its __module__ and name only, so numpy never has to be imported. A
    // type without a readable __module__ or name is simply not a numpy bool.
    PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
    PyRef name = PyRef::steal(PyType_GetName(t));
    if (!name) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
           PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

bool Converter<bool>::from(PyObject* o) {
    // Only the True and False singletons and numpy bools are accepted. The ints 0 and 1 are
    // rejected.
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    if (is_numpy_bool(o)) {
        int t = PyObject_IsTrue(o);
        if (t < 0) throw PyError::fetch();
        return t != 0;
    }
    throw conversion_error(o, kBoolName);
}

std::vector<std::string> Converter<std::vector<std::string>>::from(PyObject* o) {
    // A str is a sequence, but it is refused so that its characters do not become list items.
    if (PyUnicode_Check(o)) throw PyError::type_error(kStrToListMessage);
    if (!PySequence_Check(o)) throw conversion_error(o, kSequenceName);
    Py_ssize_t n = PySequence_Size(o);
    // When the length is unknown, its error is dropped and the loop runs without a reserve.
    if (n < 0) {
        PyErr_Clear();
        n = 0;
    }
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    PyRef it = check(PyObject_GetIter(o));
    // A null from PyIter_Next means either the end or an error; PyErr_Occurred after the loop
    // tells which.
    while (PyObject* item = PyIter_Next(it.get())) {
        PyRef owned = PyRef::steal(item);
        out.push_back(to_text(item));
    }
    if (PyErr_Occurred()) throw PyError::fetch();
    return out;
}

Path Converter<Path>::from(PyObject* o) {
    // __fspath__ may give str or bytes; a str is encoded with the filesystem encoding, so the
    // result is always bytes.
    PyRef fs = check(PyOS_FSPath(o));
    if (PyUnicode_Check(fs.get())) fs = check(PyUnicode_EncodeFSDefault(fs.get()));
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(fs.get(), &data, &n) != 0) throw PyError::fetch();
    return Path{std::string(data, static_cast<std::size_t>(n))};
}

Dict Converter<Dict>::from(PyObject* o) {
    if (!PyDict_Check(o)) throw conversion_error(o, kDictName);
    return Dict{o};
}

List Converter<List>::from(PyObject* o) {
    if (!PyList_Check(o)) throw conversion_error(o, kListName);
    return List{o};
}

// ---------------------------------------------------------------- to Python

PyRef to_py(const std::string& s) { return to_py_str(s); }
PyRef to_py(std::string_view s) { return to_py_str(s); }
PyRef to_py(const char* s) { return to_py_str(s); }
PyRef to_py(double v) { return check(PyFloat_FromDouble(v)); }
PyRef to_py(bool v) { return PyRef::borrow(v ? Py_True : Py_False); }
PyRef to_py(std::int64_t v) { return check(PyLong_FromLongLong(v)); }
PyRef to_py(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
PyRef to_py(int v) { return check(PyLong_FromLong(v)); }

PyRef to_py(const std::vector<std::string>& v) {
    PyRef list = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyRef s = to_py_str(v[i]);
        // PyList_SET_ITEM takes over the reference, so it is released from the PyRef.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s.release());
    }
    return list;
}

PyRef dict_from(std::initializer_list<std::pair<std::string_view, PyRef>> items) {
    PyRef d = check(PyDict_New());
    for (const auto& [k, v] : items) {
        PyRef key = to_py_str(k);
        // PyDict_SetItem keeps its own references, so key and value are dropped normally at the
        // end of each pass.
        check_status(PyDict_SetItem(d.get(), key.get(), v.get()));
    }
    return d;
}

// An empty handle becomes None.
PyRef to_py(const PyObjectHandle& h) { return h ? h.ref() : none(); }

}  // namespace tavik::py

/*
 * Converts Python objects to JsonValue and back, and reads compact stored JSON text straight into
 * Python objects. py_to_json tests exact built-in types first, then tries the bool, index, float,
 * str, list and dict protocols in turn, and falls back to str(). list_to_json and dict_to_json
 * recurse back into it, each under a RecursionScope, so very deep or self-referencing values raise
 * RecursionError. json_to_py goes the other way through to_py, list_from and dict_from. TextToPy
 * parses the text without building JsonValues and takes short keys from cached_str's process-wide
 * cache. Everything here needs the interpreter lock.
 */
#include "py/json.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/json_cursor.hpp"
#include "py/args.hpp"

namespace tavik::py {

using base::JsonValue;

namespace {

// Keeps the interpreter's recursion count for one level of a nested value.
class RecursionScope {
public:
    // When the enter fails the constructor throws, so the destructor never runs and the recursion
    // count stays balanced.
    RecursionScope() {
        if (Py_EnterRecursiveCall(" while converting a value to JSON") != 0) throw PyError::fetch();
    }
    ~RecursionScope() { Py_LeaveRecursiveCall(); }
    RecursionScope(const RecursionScope&) = delete;
    RecursionScope& operator=(const RecursionScope&) = delete;
};

// NaN and infinities have no JSON form, so float('inf') becomes null.
JsonValue from_double(double d) {
    if (std::isnan(d) || std::isinf(d)) return nullptr;
    return d;
}

// Non-negative values take the unsigned kind and negatives the signed kind, as the reader gives
// them back: 5 is number_unsigned, -5 is number_integer.
JsonValue from_int(long long v) {
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return static_cast<std::int64_t>(v);
}

JsonValue list_to_json(PyObject* o) {
    RecursionScope depth;
    JsonValue out = JsonValue::array();
    // get_ptr reaches the array in place, so items are appended without copying the whole value.
    auto& items = *out.get_ptr<JsonValue::array_t*>();
    items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(o)));
    // The size is read again each time: converting an item may run Python code.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
        // The borrow keeps the item alive while it converts, even if Python code run by the
        // conversion removes it from the list.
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
        // The borrows keep key and value alive while Python code runs; if two keys give the same
        // text, insert_or_assign keeps the later value.
        PyRef k = PyRef::borrow(key), v = PyRef::borrow(value);
        std::string name = to_text(key);
        members.insert_or_assign(std::move(name), py_to_json(v.get()));
    }
    return out;
}

// The last resort: the object's str() text; a failing __str__ is thrown as PyError.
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
    // Ints within 64 bits stay integers; larger ones become doubles (2**70 gives about 1.18e21);
    // ones too large for a double give an OverflowError, which is cleared, and they become their
    // decimal text.
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow == 0) {
            // -1 is both a valid value and the error marker, so only a pending error tells them
            // apart.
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
        // PyObject_IsTrue returns -1 on failure; clearing that error lets the later attempts run.
        const int t = PyObject_IsTrue(o);
        if (t >= 0) return t != 0;
        PyErr_Clear();
    }
    // PyNumber_Index returns null for objects without __index__, leaving the PyRef empty; a value
    // that overflows 64 bits also falls through to the float attempt.
    if (PyRef idx = PyRef::steal(PyNumber_Index(o))) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
        if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return from_int(v);
    }
    // Clears any error PyNumber_Index or the conversion left, so that the float attempt starts
    // clean.
    PyErr_Clear();
    {
        const double d = PyFloat_AsDouble(o);
        // A real result of -1.0 is told apart from failure only by the pending error.
        if (!(d == -1.0 && PyErr_Occurred())) return from_double(d);
        PyErr_Clear();
    }
    // Only str subclasses reach here; one that cannot be encoded as UTF-8 clears the error and
    // ends in str_text.
    if (PyUnicode_Check(o)) {
        Py_ssize_t n = 0;
        if (const char* p = PyUnicode_AsUTF8AndSize(o, &n)) return std::string(p, static_cast<std::size_t>(n));
        PyErr_Clear();
    }
    // Subclasses of list and dict, read through the same code as the exact types.
    if (PyList_Check(o)) return list_to_json(o);
    if (PyDict_Check(o)) return dict_to_json(o);
    return str_text(o);
}

// Unlike dict_to_json, this keeps the dict's iteration order and takes no recursion scope for the
// top level; its values still get one.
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
    // Values above the int64 maximum become floats (2^63 gives 9.223372036854775808e18), the same
    // rule TextToPy::number keeps.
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
    // Any other kind becomes None.
    default:
        return none();
    }
}

namespace {

// Texts of up to this many bytes are cached; it is also the size of each entry's byte buffer.
constexpr std::size_t kCachedText = 32;
// Number of slots; a text that maps to an occupied slot replaces its entry.
constexpr std::size_t kTextCacheSize = 512;

}  // namespace

PyRef cached_str(std::string_view text) {
    if (text.size() > kCachedText) return to_py_str(text);
    struct Entry {
        PyObject* str = nullptr;
        std::size_t size = 0;
        char text[kCachedText];
    };
    static Entry cache[kTextCacheSize];  // used with the interpreter lock held
    // FNV-1a over the bytes; the fold of the high bits before the modulo spreads them into the
    // slot index.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    Entry& e = cache[(hash ^ (hash >> 29)) % kTextCacheSize];
    // A hit needs the same size and bytes; the slot keeps its own reference, so the hit hands out
    // a new one.
    if (e.str != nullptr && e.size == text.size() && std::memcmp(e.text, text.data(), text.size()) == 0)
        return PyRef::borrow(e.str);
    PyRef str = to_py_str(text);
    // The evicted str loses the slot's reference; Py_NewRef gives the slot one for the new str
    // while the caller keeps the other.
    Py_XDECREF(e.str);
    e.str = Py_NewRef(str.get());
    e.size = text.size();
    // An empty view's data() may be null, so the copy is skipped for empty text.
    if (!text.empty()) std::memcpy(e.text, text.data(), text.size());
    return str;
}

namespace {

// An owned reference for code that only runs with the interpreter lock held:
// released with a plain Py_DECREF, without PyRef's test for a thread that
// does not hold the lock (these readers make one per value they build).
class Owned {
public:
    static Owned steal(PyObject* o) noexcept { return Owned(o); }
    static Owned borrow(PyObject* o) noexcept { return Owned(Py_NewRef(o)); }
    Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Py_XDECREF(p_); }
    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }

private:
    explicit Owned(PyObject* o) noexcept : p_(o) {}
    PyObject* p_;
};

// Like check() but gives an Owned; a null result throws the pending Python error.
Owned owned(PyObject* o) {
    if (!o) throw PyError::fetch();
    return Owned::steal(o);
}

// Reads writer-made JSON text straight into Python objects. The text was
// checked when it was made or read; a fault found anyway raises SystemError
// instead of reading past it. Its nesting is bounded where it was made (by
// the interpreter's recursion limit, or by the file reader's limit).
class TextToPy {
public:
    // Every step advances p_ and stops at end_; each check that fails calls bad().
    TextToPy(const char* p, const char* end) : p_(p), end_(end) {}

    bool at_end() const { return p_ == end_; }

    void expect(char c) {
        if (p_ == end_ || *p_ != c) bad();
        ++p_;
    }
    bool next_is(char c) const { return p_ != end_ && *p_ == c; }

    // Dispatches on the first character; word() only skips the letters of null, true or false
    // without comparing them.
    Owned value() {
        if (p_ == end_) bad();
        switch (*p_) {
        case 'n':
            word(4);
            return Owned::borrow(Py_None);
        case 't':
            word(4);
            return Owned::borrow(Py_True);
        case 'f':
            word(5);
            return Owned::borrow(Py_False);
        case '"':
            return string();
        case '[': {
            ++p_;
            Owned list = owned(PyList_New(0));
            if (next_is(']')) {
                ++p_;
                return list;
            }
            for (;;) {
                Owned item = value();
                check_status(PyList_Append(list.get(), item.get()));
                if (next_is(']')) {
                    ++p_;
                    return list;
                }
                expect(',');
            }
        }
        case '{': {
            ++p_;
            Owned dict = owned(PyDict_New());
            if (next_is('}')) {
                ++p_;
                return dict;
            }
            for (;;) {
                member_into(dict.get());
                if (next_is('}')) {
                    ++p_;
                    return dict;
                }
                expect(',');
            }
        }
        default:
            return number();
        }
    }

    void member_into(PyObject* dict) {
        if (!next_is('"')) bad();
        Owned key = key_string();
        expect(':');
        Owned v = value();
        // A key repeated in the text overwrites its earlier value.
        check_status(PyDict_SetItem(dict, key.get(), v.get()));
    }

private:
    // SystemError, since stored text that fails to parse is an internal fault.
    [[noreturn]] static void bad() { throw PyError(PyExc_SystemError, "malformed stored JSON text"); }

    void word(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) bad();
        p_ += n;
    }

    // A key: short ones without escapes come from the cache of cached_str.
    Owned key_string() {
        // Scans at most kCachedText + 1 bytes: in `"id":` the quote is found after 2 bytes and the
        // key comes from the cache; a key of 33 or more bytes, or one with a backslash, goes
        // through string().
        const char* start = p_ + 1;
        const char* stop = start;
        while (stop != end_ && stop - start <= static_cast<std::ptrdiff_t>(kCachedText) && *stop != '"' &&
               *stop != '\\')
            ++stop;
        if (stop == end_ || *stop != '"' || stop - start > static_cast<std::ptrdiff_t>(kCachedText)) return string();
        p_ = stop + 1;
        // The cache's PyRef hands its one reference to the Owned.
        return Owned::steal(cached_str(std::string_view(start, static_cast<std::size_t>(stop - start))).release());
    }

    Owned string() {
        ++p_;  // opening quote
        const char* start = p_;
        // With no backslash before the first quote, that quote ends the literal and its bytes
        // decode as they are; invalid UTF-8 is replaced, not raised.
        const void* quote = std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_));
        if (quote == nullptr) bad();
        if (std::memchr(p_, '\\', static_cast<std::size_t>(static_cast<const char*>(quote) - p_)) == nullptr) {
            p_ = static_cast<const char*>(quote) + 1;
            return owned(PyUnicode_DecodeUTF8(start, static_cast<const char*>(quote) - start, "replace"));
        }
        // With escapes: the literal ends at the first quote no backslash escapes.
        const char* q = start;
        while (q != end_ && *q != '"') q += *q == '\\' && q + 1 != end_ ? 2 : 1;
        if (q == end_) bad();
        std::string text;
        // read_json_string is given the whole literal, both quotes included.
        if (!base::read_json_string(std::string_view(start - 1, static_cast<std::size_t>(q + 1 - (start - 1))), text))
            bad();
        p_ = q + 1;
        return owned(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    }

    // Integers keep the reader's kinds: unsigned up to 2^64 - 1 (beyond the
    // signed range as a float, like json_to_py), negative down to -2^63;
    // larger ones, "-0", fractions and exponents are floats.
    Owned number() {
        base::JsonCursor cursor(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
        base::JsonNumber n;
        // starts_number turns a stray character into bad() before the cursor tries it; position()
        // then marks where the number ended.
        if (p_ == end_ || !base::JsonCursor::starts_number(*p_) || !cursor.number(n)) bad();
        p_ = cursor.position();
        switch (n.kind) {
        case base::JsonNumber::unsigned_int:
            if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return owned(PyFloat_FromDouble(static_cast<double>(n.u)));
            return owned(PyLong_FromUnsignedLongLong(n.u));
        case base::JsonNumber::signed_int:
            return owned(PyLong_FromLongLong(n.i));
        default:
            return owned(PyFloat_FromDouble(n.f));
        }
    }

    const char* p_;
    const char* end_;
};

}  // namespace

void json_members_text_into_dict(PyObject* dict, std::string_view members) {
    TextToPy reader(members.data(), members.data() + members.size());
    // An empty members text leaves the dict unchanged; a trailing comma would reach member_into
    // and call bad().
    if (reader.at_end()) return;
    for (;;) {
        reader.member_into(dict);
        if (reader.at_end()) return;
        reader.expect(',');
    }
}

// Any Python value converts, through py_to_json, so such a parameter raises no conversion error of
// its own.
nlohmann::json Converter<nlohmann::json>::from(PyObject* o) { return py_to_json(o); }

}  // namespace tavik::py

#include "session/session_py.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/time_text.hpp"

namespace tavik::session {

using base::JsonValue;
using py::PyError;
using py::PyRef;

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

PyObject* interned(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw PyError::fetch();
    return o;  // kept for the life of the process
}

PyObject* key_role() {
    static PyObject* k = interned("role");
    return k;
}
PyObject* key_content() {
    static PyObject* k = interned("content");
    return k;
}
PyObject* key_timestamp() {
    static PyObject* k = interned("timestamp");
    return k;
}

void set_item(PyObject* dict, PyObject* key, PyRef value) { py::check_status(PyDict_SetItem(dict, key, value.get())); }

PyError error_of(const Error& e) {
    switch (e.kind) {
    case ErrorKind::io: return PyError::io_error(e.text);
    case ErrorKind::value: return PyError::value_error(e.text);
    case ErrorKind::runtime: break;
    }
    return PyError::runtime_error(e.text);
}

}  // namespace

// ---------------------------------------------------------------- conversions

namespace {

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
        std::string name = py::to_text(key);
        members.insert_or_assign(std::move(name), py_to_json(v.get()));
    }
    return out;
}

JsonValue str_text(PyObject* o) {
    PyRef text = py::check(PyObject_Str(o));
    return py::to_text(text.get());
}

}  // namespace

JsonValue py_to_json(PyObject* o) {
    // Exact built-in types first: the common case, where the order of the
    // general tests below decides nothing.
    if (o == Py_None) return nullptr;
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    if (PyUnicode_CheckExact(o)) return py::to_text(o);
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
    if (py::is_numpy_bool(o)) {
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

JsonMap py_dict_to_json_map(PyObject* dict) {
    JsonMap out;
    out.reserve(static_cast<std::size_t>(PyDict_Size(dict)));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        PyRef k = PyRef::borrow(key), v = PyRef::borrow(value);
        std::string name = py::to_text(key);
        JsonValue j = py_to_json(v.get());
        out.set(std::move(name), std::move(j));
    }
    return out;
}

PyRef json_to_py(const JsonValue& v) {
    switch (v.type()) {
    case JsonValue::value_t::null:
        return py::none();
    case JsonValue::value_t::boolean:
        return py::to_py(v.get<bool>());
    case JsonValue::value_t::number_unsigned: {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return py::to_py(static_cast<double>(u));
        return py::to_py(u);
    }
    case JsonValue::value_t::number_integer:
        return py::to_py(v.get<std::int64_t>());
    case JsonValue::value_t::number_float:
        return py::to_py(v.get<double>());
    case JsonValue::value_t::string:
        return py::to_py(*v.get_ptr<const std::string*>());
    case JsonValue::value_t::array: {
        const auto& items = *v.get_ptr<const JsonValue::array_t*>();
        PyRef list = py::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
        for (std::size_t i = 0; i < items.size(); ++i) {
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), json_to_py(items[i]).release());
        }
        return list;
    }
    case JsonValue::value_t::object: {
        PyRef dict = py::check(PyDict_New());
        for (const auto& [key, value] : *v.get_ptr<const JsonValue::object_t*>()) {
            PyRef k = py::to_py(key);
            set_item(dict.get(), k.get(), json_to_py(value));
        }
        return dict;
    }
    default:
        return py::none();
    }
}

namespace {

// ---------------------------------------------------------------- Session

PyRef message_dict(const Message& m) {
    PyRef d = py::check(PyDict_New());
    set_item(d.get(), key_role(), py::to_py(m.role));
    set_item(d.get(), key_content(), py::to_py(m.content));
    set_item(d.get(), key_timestamp(), py::to_py(m.timestamp));
    for (const auto& [key, value] : m.extra) {
        PyRef k = py::to_py(key);
        set_item(d.get(), k.get(), json_to_py(value));
    }
    return d;
}

PyRef map_dict(const JsonMap& map) {
    PyRef d = py::check(PyDict_New());
    for (const auto& [key, value] : map) {
        PyRef k = py::to_py(key);
        set_item(d.get(), k.get(), json_to_py(value));
    }
    return d;
}

// A str item of a message dict; KeyError "missing '<name>'" when absent.
std::string required_text(PyObject* dict, PyObject* key, const char* name) {
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (!v) {
        if (PyErr_Occurred()) throw PyError::fetch();
        throw PyError::key_error(std::string("missing '") + name + "'");
    }
    PyRef keep = PyRef::borrow(v);
    return py::to_text(v);
}

Message message_from_dict(PyObject* item, const std::string& now) {
    if (!PyDict_Check(item)) throw py::conversion_error(item, py::kDictName);
    Message m;
    m.role = required_text(item, key_role(), "role");
    m.content = required_text(item, key_content(), "content");
    if (PyObject* ts = PyDict_GetItemWithError(item, key_timestamp())) {
        PyRef keep = PyRef::borrow(ts);
        m.timestamp = py::to_text(ts);
    } else {
        if (PyErr_Occurred()) throw PyError::fetch();
        m.timestamp = now;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(item, &pos, &key, &value)) {
        PyRef k = PyRef::borrow(key), v = PyRef::borrow(value);
        std::string name = py::to_text(key);
        if (name == "role" || name == "content" || name == "timestamp") continue;
        JsonValue j = py_to_json(v.get());
        m.extra.set(std::move(name), std::move(j));
    }
    return m;
}

const py::Signature kSessionNew{"Session.__new__()", {"key", "messages", "created_at", "updated_at", "metadata"}, 1};
const py::Signature kAddMessage{"Session.add_message()", {"role", "content"}, 2};
const py::Signature kGetHistory{"Session.get_history()", {"max_messages"}, 0};

PyObject* session_add_message(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return py::guard([&] {
        // Split the keywords: role and content are parameters, the rest are
        // the message's extra fields, in the order given.
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        std::vector<PyObject*> bound(args, args + nargs);
        std::vector<std::pair<PyObject*, PyObject*>> extra;
        PyRef named;
        if (kwnames) {
            const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
            std::vector<PyObject*> names;
            for (Py_ssize_t k = 0; k < nk; ++k) {
                PyObject* name = PyTuple_GET_ITEM(kwnames, k);
                if (PyUnicode_CompareWithASCIIString(name, "role") == 0 ||
                    PyUnicode_CompareWithASCIIString(name, "content") == 0) {
                    names.push_back(name);
                    bound.push_back(args[nargs + k]);
                } else {
                    extra.emplace_back(name, args[nargs + k]);
                }
            }
            if (!names.empty()) {
                named = py::check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
                for (std::size_t i = 0; i < names.size(); ++i) {
                    Py_INCREF(names[i]);
                    PyTuple_SET_ITEM(named.get(), static_cast<Py_ssize_t>(i), names[i]);
                }
            }
        }
        PyObject* a[2];
        py::bind_fast(kAddMessage, bound.data(), nargs, named.get(), a);
        auto s = SessionType::borrow_mut(self);
        Message m;
        m.role = py::arg_text("role", a[0]);
        m.content = py::arg_text("content", a[1]);
        const std::string now = base::utc_now_text();
        m.timestamp = now;
        for (const auto& [name, value] : extra) {
            std::string key = py::to_text(name);
            if (key == "timestamp") {
                // A caller-supplied stamp replaces the message's own, as in the constructor.
                m.timestamp = py::arg_text("timestamp", value);
                continue;
            }
            JsonValue j = py_to_json(value);
            m.extra.set(std::move(key), std::move(j));
        }
        s->messages.push_back(std::move(m));
        s->updated_at = now;
        return py::none();
    });
}

PyObject* session_get_history(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&] {
        PyObject* a[1];
        py::bind_fast(kGetHistory, args, nargs, kwnames, a);
        auto s = SessionType::borrow(self);
        const std::uint64_t max = a[0] ? py::arg_u64("max_messages", a[0]) : 50;
        const std::size_t total = s->messages.size();
        const std::size_t count = max < total ? static_cast<std::size_t>(max) : total;
        PyRef list = py::check(PyList_New(static_cast<Py_ssize_t>(count)));
        for (std::size_t i = 0; i < count; ++i) {
            const Message& m = s->messages[total - count + i];
            PyRef d = py::check(PyDict_New());
            set_item(d.get(), key_role(), py::to_py(m.role));
            set_item(d.get(), key_content(), py::to_py(m.content));
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
        }
        return list;
    });
}

PyObject* session_clear(PyObject* self, PyObject*) {
    return py::guard([&] {
        auto s = SessionType::borrow_mut(self);
        s->messages.clear();
        s->updated_at = base::utc_now_text();
        return py::none();
    });
}

PyObject* session_messages(PyObject* self, void*) {
    return py::guard([&] {
        auto s = SessionType::borrow(self);
        PyRef list = py::check(PyList_New(static_cast<Py_ssize_t>(s->messages.size())));
        for (std::size_t i = 0; i < s->messages.size(); ++i) {
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), message_dict(s->messages[i]).release());
        }
        return list;
    });
}

PyObject* session_created_at(PyObject* self, void*) {
    return py::guard([&] { return py::to_py(SessionType::borrow(self)->created_at); });
}

PyObject* session_updated_at(PyObject* self, void*) {
    return py::guard([&] { return py::to_py(SessionType::borrow(self)->updated_at); });
}

PyObject* session_get_metadata(PyObject* self, void*) {
    return py::guard([&] { return map_dict(SessionType::borrow(self)->metadata); });
}

int session_set_metadata(PyObject* self, PyObject* value, void*) {
    return py::guard_with<int>(-1, [&] {
        if (!value) throw PyError::attribute_error("can't delete attribute");
        py::arg_dict("value", value);
        auto s = SessionType::borrow_mut(self);
        JsonMap fresh = py_dict_to_json_map(value);
        s->metadata = std::move(fresh);
        return 0;
    });
}

}  // namespace

PyObject* SessionClass::tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guard([&] {
        PyObject* a[5];
        py::bind_tuple(kSessionNew, args, kwargs, a);
        Session s;
        s.key = py::arg_text("key", a[0]);
        PyObject* messages = nullptr;
        if (!py::absent(a[1])) {
            messages = py::convert_arg("messages", [&] {
                if (!PyList_Check(a[1])) throw py::conversion_error(a[1], kListName);
                return a[1];
            });
        }
        std::optional<std::string> created_at = py::arg_opt_text("created_at", a[2]);
        std::optional<std::string> updated_at = py::arg_opt_text("updated_at", a[3]);
        PyObject* metadata = py::absent(a[4]) ? nullptr : py::arg_dict("metadata", a[4]);

        const std::string now = base::utc_now_text();
        if (messages) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(messages); ++i) {
                PyRef item = PyRef::borrow(PyList_GET_ITEM(messages, i));
                s.messages.push_back(message_from_dict(item.get(), now));
            }
        }
        if (metadata) s.metadata = py_dict_to_json_map(metadata);
        s.created_at = created_at ? std::move(*created_at) : now;
        s.updated_at = updated_at ? std::move(*updated_at) : now;
        return SessionType::wrap_in(type, std::move(s));
    });
}

PyGetSetDef SessionClass::getset[] = {
    py::field_ro<SessionClass, &Session::key>("key"),
    {"messages", &session_messages, nullptr, "Get messages as Python list.", nullptr},
    {"created_at", &session_created_at, nullptr, "Get created_at timestamp.", nullptr},
    {"updated_at", &session_updated_at, nullptr, "Get updated_at timestamp.", nullptr},
    {"metadata", &session_get_metadata, &session_set_metadata, "Get metadata as Python dict.", nullptr},
    {},
};

PyMethodDef SessionClass::methods[] = {
    py::method_fast("add_message", &session_add_message,
                    "add_message($self, role, content, **kwargs)\n--\n\nAdd a message to the session."),
    py::method_fast("get_history", &session_get_history,
                    "get_history($self, max_messages=50)\n--\n\nGet message history for LLM context."),
    py::method_noargs("clear", &session_clear, "clear($self)\n--\n\nClear all messages in the session."),
    {},
};

// ---------------------------------------------------------------- SessionManager

namespace {

const py::Signature kManagerNew{"SessionManager.__new__()", {"workspace"}, 1};
const py::Signature kGetOrCreate{"SessionManager.get_or_create()", {"key"}, 1};
const py::Signature kSave{"SessionManager.save()", {"session"}, 1};
const py::Signature kDelete{"SessionManager.delete()", {"key"}, 1};

PyObject* manager_get_or_create(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&] {
        PyObject* a[1];
        py::bind_fast(kGetOrCreate, args, nargs, kwnames, a);
        auto m = SessionManagerType::borrow(self);
        const std::string key = py::arg_text("key", a[0]);
        // The manager record is only read: its cache has its own lock.
        Session s = m->get_or_create(key);
        return SessionType::wrap(std::move(s));
    });
}

PyObject* manager_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&] {
        PyObject* a[1];
        py::bind_fast(kSave, args, nargs, kwnames, a);
        auto m = SessionManagerType::borrow(self);
        auto session = py::convert_arg("session", [&] { return SessionType::borrow(a[0]); });
        if (auto err = m->save(*session)) throw error_of(*err);
        return py::none();
    });
}

PyObject* manager_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&] {
        PyObject* a[1];
        py::bind_fast(kDelete, args, nargs, kwnames, a);
        auto m = SessionManagerType::borrow(self);
        const std::string key = py::arg_text("key", a[0]);
        Error err{ErrorKind::io, {}};
        const bool removed = m->remove(key, &err);
        if (!err.text.empty()) throw error_of(err);
        return py::to_py(removed);
    });
}

PyObject* manager_list_sessions(PyObject* self, PyObject*) {
    return py::guard([&] {
        auto m = SessionManagerType::borrow(self);
        Error err{};
        auto entries = m->list(&err);
        if (!entries) throw error_of(err);
        static PyObject* const k_key = interned("key");
        static PyObject* const k_created = interned("created_at");
        static PyObject* const k_updated = interned("updated_at");
        static PyObject* const k_path = interned("path");
        PyRef list = py::check(PyList_New(static_cast<Py_ssize_t>(entries->size())));
        for (std::size_t i = 0; i < entries->size(); ++i) {
            const SessionInfo& e = (*entries)[i];
            PyRef d = py::check(PyDict_New());
            set_item(d.get(), k_key, py::to_py(e.key));
            set_item(d.get(), k_created, py::to_py(e.created_at));
            set_item(d.get(), k_updated, py::to_py(e.updated_at));
            set_item(d.get(), k_path, py::to_py(e.path));
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
        }
        return list;
    });
}

}  // namespace

PyObject* SessionManagerClass::tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guard([&] {
        PyObject* a[1];
        py::bind_tuple(kManagerNew, args, kwargs, a);
        std::string workspace = py::arg_path("workspace", a[0]);
        Error err{};
        auto manager = SessionManager::open(std::move(workspace), &err);
        if (!manager) throw error_of(err);
        return SessionManagerType::wrap_in(type, std::move(*manager));
    });
}

PyMethodDef SessionManagerClass::methods[] = {
    py::method_fast("get_or_create", &manager_get_or_create,
                    "get_or_create($self, key)\n--\n\nGet an existing session or create a new one."),
    py::method_fast("save", &manager_save, "save($self, session)\n--\n\nSave a session to disk."),
    py::method_fast("delete", &manager_delete, "delete($self, key)\n--\n\nDelete a session."),
    py::method_noargs("list_sessions", &manager_list_sessions, "list_sessions($self)\n--\n\nList all sessions."),
    {},
};

}  // namespace tavik::session

TAVIK_REGISTER_CLASS(Session, tavik::session::SessionClass)
TAVIK_REGISTER_CLASS(SessionManager, tavik::session::SessionManagerClass)

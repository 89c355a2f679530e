/*
 * Exposes the session record and its manager to Python. A Session object holds a Session record:
 * its constructor turns a list of message dicts into Messages, with unknown keys as extra JSON
 * fields and a missing timestamp taking the construction time. Its getters build new Python
 * objects from the record on each access, and add_message and clear stamp updated_at with the
 * current UTC text. SessionManager methods forward to the C++ manager: get_or_create and
 * list_sessions unwrap its Result with py::unwrap, while save and delete hand the Result back to
 * the binding. The dict keys role, content and timestamp are interned once and shared by every
 * dict built here.
 */
#include "session/session_py.hpp"

#include "base/time_text.hpp"
#include "py/json.hpp"

namespace tavik::session {

using base::JsonValue;
using py::PyError;
using py::PyRef;

namespace {

// The reference is never released. A failed interning throws the pending Python error as PyError.
PyObject* interned(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw PyError::fetch();
    return o;  // kept for the life of the process
}

// Function-local static: if interning throws, the static stays uninitialised and the next call
// tries again.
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

// ---------------------------------------------------------------- Session

void set_text(PyObject* dict, PyObject* key, std::string_view text) {
    // With "replace", invalid UTF-8 bytes become U+FFFD, so stored text always converts. The dict
    // takes its own reference, so ours is dropped whether or not the insert succeeded.
    PyObject* value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (value == nullptr) throw PyError::fetch();
    const int rc = PyDict_SetItem(dict, key, value);
    Py_DECREF(value);
    py::check_status(rc);
}

// Inserts role, content and timestamp first, then the members parsed from the stored extra text,
// so those three keys lead the dict.
PyRef message_dict(MessageRef m) {
    PyRef d = py::check(PyDict_New());
    // Roles are few: their str objects come from the cache of short texts.
    PyObject* role = py::cached_str(m.role()).release();
    const int rc = PyDict_SetItem(d.get(), key_role(), role);
    Py_DECREF(role);
    py::check_status(rc);
    set_text(d.get(), key_content(), m.content());
    set_text(d.get(), key_timestamp(), m.timestamp());
    py::json_members_text_into_dict(d.get(), m.extra_text());
    return d;
}

// A str item of a message dict; KeyError "missing '<name>'" when absent.
std::string required_text(PyObject* dict, PyObject* key, const char* name) {
    // A null result with no error set means the key is absent. A null result with an error set
    // means the lookup itself failed.
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (!v) {
        if (PyErr_Occurred()) throw PyError::fetch();
        throw PyError::key_error(std::string("missing '") + name + "'");
    }
    // Holds the borrowed value for the duration of the conversion.
    PyRef keep = PyRef::borrow(v);
    return py::to_text(v);
}

// Checks that the item is a dict before any dict call. role and content are required. A missing
// timestamp takes `now`, the one reading shared by every message of a constructor call. Every
// other key becomes an extra field, added in the dict's iteration order.
Message message_from_dict(PyObject* item, const std::string& now) {
    py::from_py<py::Dict>(item);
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
        // Skipping the three message fields by name keeps Message::extra free of them, as the
        // header requires.
        if (name == "role" || name == "content" || name == "timestamp") continue;
        JsonValue j = py::py_to_json(v.get());
        m.extra.set(std::move(name), std::move(j));
    }
    // Refused here, when the message is made, so the session never holds a message that would stop
    // its saves.
    if (reads_as_metadata(m.extra)) throw PyError::value_error(kReadsAsMetadataText);
    return m;
}

// Keywords other than role and content are the message's extra fields, in
// the order given; a "timestamp" keyword replaces the message's own stamp.
// A message that would read back as a metadata line is refused (see
// reads_as_metadata).
void add_message(Session& s, std::string role, std::string content, py::Kwargs kwargs) {
    // A single clock reading serves as both the default stamp and the new updated_at. A message
    // added without a "timestamp" keyword therefore carries exactly the session's updated_at.
    const std::string now = base::utc_now_text();
    Message m{std::move(role), std::move(content), now, {}};
    for (const auto& [key, value] : kwargs) {
        if (key == "timestamp") {
            m.timestamp = py::arg<std::string>("timestamp", value);
            continue;
        }
        // A conversion failure throws before the session is touched.
        m.extra.set(key, py::py_to_json(value));
    }
    if (reads_as_metadata(m.extra)) throw PyError::value_error(kReadsAsMetadataText);
    // The session changes only after every check has passed. A refused message leaves both
    // messages and updated_at as they were.
    s.messages.push_back(m);
    s.updated_at = now;
}

// Returns the last min(max_messages, size) messages, oldest first, with only role and content. For
// example, with 120 messages and max 50 it returns indices 70 through 119; max 0 gives an empty
// list.
PyRef get_history(const Session& s, std::uint64_t max_messages) {
    const std::size_t total = s.messages.size();
    const std::size_t count = max_messages < total ? static_cast<std::size_t>(max_messages) : total;
    PyRef list = py::check(PyList_New(static_cast<Py_ssize_t>(count)));
    for (std::size_t i = 0; i < count; ++i) {
        const MessageRef m = s.messages[total - count + i];
        PyRef d = py::check(PyDict_New());
        set_text(d.get(), key_role(), m.role());
        set_text(d.get(), key_content(), m.content());
        // PyList_SET_ITEM steals the dict's reference and fills a slot that PyList_New left empty,
        // so each slot is set exactly once.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
    }
    return list;
}

// created_at and metadata are kept. Copies of the record that share the message storage do not see
// the clear.
void clear(Session& s) {
    s.messages.clear();
    s.updated_at = base::utc_now_text();
}

// Each access builds a new list, so edits to the returned list or dicts never reach the session.
PyRef messages_of(const Session& s) { return py::list_from(s.messages, &message_dict); }
std::string created_at_of(const Session& s) { return s.created_at; }
std::string updated_at_of(const Session& s) { return s.updated_at; }
PyRef metadata_of(const Session& s) { return py::dict_from(s.metadata.get()); }
// Replaces the metadata map whole, as SharedJsonMap requires. An empty dict leaves no shared
// storage behind.
void set_metadata(Session& s, py::Dict value) { s.metadata = py::py_dict_to_json_map(value.obj); }

}  // namespace

Session SessionClass::create(std::string key, std::optional<py::List> messages, std::optional<std::string> created_at,
                             std::optional<std::string> updated_at, std::optional<py::Dict> metadata) {
    Session s;
    s.key = std::move(key);
    const std::string now = base::utc_now_text();
    if (messages) {
        // The size is read again each time: converting an item may run Python code.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(messages->obj); ++i) {
            // The borrowed item is kept alive even if the list drops it while the item is being
            // converted.
            PyRef item = PyRef::borrow(PyList_GET_ITEM(messages->obj, i));
            s.messages.push_back(message_from_dict(item.get(), now));
        }
    }
    if (metadata) s.metadata = py::py_dict_to_json_map(metadata->obj);
    // Given stamps are taken as they are, without parsing; omitted ones take the same `now` as the
    // messages.
    s.created_at = created_at ? std::move(*created_at) : now;
    s.updated_at = updated_at ? std::move(*updated_at) : now;
    return s;
}

// key is read-only, and messages and the stamps have only getters. metadata alone can be assigned,
// through set_metadata.
PyGetSetDef SessionClass::getset[] = {
    py::field_ro<SessionClass, &Session::key>("key"),
    py::getter<SessionClass, &messages_of>("messages", "Get messages as Python list."),
    py::getter<SessionClass, &created_at_of>("created_at", "Get created_at timestamp."),
    py::getter<SessionClass, &updated_at_of>("updated_at", "Get updated_at timestamp."),
    py::property<SessionClass, &metadata_of, &set_metadata>("metadata", "Get metadata as Python dict."),
    {},
};

PyMethodDef SessionClass::methods[] = {
    py::method<SessionClass, "add_message(role, content, **kwargs)", &add_message>("Add a message to the session."),
    py::method<SessionClass, "get_history(max_messages=50)", &get_history>("Get message history for LLM context."),
    py::method<SessionClass, "clear()", &clear>("Clear all messages in the session."),
    {},
};

// ---------------------------------------------------------------- SessionManager

namespace {

// The manager record is only read by its methods: its cache has its own lock.
PyRef get_or_create(const SessionManager& m, std::string key) {
    // Wraps a new Python Session around the record copy that the manager returns. Later changes to
    // it stay out of the cache until save.
    return SessionType::wrap(py::unwrap(m.get_or_create(key)));
}

// Saves the record held by the Python Session; the manager then caches a copy of it.
Result<void> save(const SessionManager& m, py::Ref<SessionClass> session) { return m.save(*session); }

Result<bool> remove(const SessionManager& m, std::string key) { return m.remove(key); }

PyRef list_sessions(const SessionManager& m) {
    auto entries = py::unwrap(m.list());
    // Interned once and shared by every entry dict built here.
    static PyObject* const k_key = interned("key");
    static PyObject* const k_created = interned("created_at");
    static PyObject* const k_updated = interned("updated_at");
    static PyObject* const k_path = interned("path");
    return py::list_from(entries, [](const SessionInfo& e) {
        return py::dict_from({{k_key, py::to_py(e.key)},
                              {k_created, py::to_py(e.created_at)},
                              {k_updated, py::to_py(e.updated_at)},
                              {k_path, py::to_py(e.path)}});
    });
}

}  // namespace

Result<SessionManager> SessionManagerClass::create(py::Path workspace) {
    // The workspace path's bytes go to open unchanged.
    return SessionManager::open(std::move(workspace.bytes));
}

PyMethodDef SessionManagerClass::methods[] = {
    py::method<SessionManagerClass, "get_or_create(key)", &get_or_create>("Get an existing session or create a new one."),
    py::method<SessionManagerClass, "save(session)", &save>("Save a session to disk."),
    py::method<SessionManagerClass, "delete(key)", &remove>("Delete a session."),
    py::method<SessionManagerClass, "list_sessions()", &list_sessions>("List all sessions."),
    {},
};

}  // namespace tavik::session

// Registers both classes with the binding layer under their Python names.
TAVIK_REGISTER_CLASS(Session, tavik::session::SessionClass)
TAVIK_REGISTER_CLASS(SessionManager, tavik::session::SessionManagerClass)

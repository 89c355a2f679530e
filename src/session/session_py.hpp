// Python classes Session and SessionManager, and the conversion of Python
// values to and from JSON values that carries their metadata and extra fields.
#pragma once
#include <string>

#include "py/binding.hpp"
#include "session/session.hpp"

namespace tavik::session {

struct SessionClass {
    using Record = Session;
    static constexpr const char* name = "Session";
    static constexpr const char* signature = "(key, messages=None, created_at=None, updated_at=None, metadata=None)";
    static constexpr const char* description = "A conversation session.";
    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
    static PyGetSetDef getset[];
    static PyMethodDef methods[];
};

struct SessionManagerClass {
    using Record = SessionManager;
    static constexpr const char* name = "SessionManager";
    static constexpr const char* signature = "(workspace)";
    static constexpr const char* description = "Manages conversation sessions.";
    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
    static PyMethodDef methods[];
};

using SessionType = py::PyClass<SessionClass>;
using SessionManagerType = py::PyClass<SessionManagerClass>;

// The binding layer's name for lists in conversion messages.
inline constexpr const char* kListName = "list";

// A Python value as JSON: None, bool, integers (64-bit), floats (NaN and
// infinities as null), str, list, dict with str keys (sorted); anything else
// as its str() text. Self-referencing values raise RecursionError.
base::JsonValue py_to_json(PyObject* o);
// Every entry of a dict, in the dict's order.
JsonMap py_dict_to_json_map(PyObject* dict);
// A new Python object for a JSON value.
py::PyRef json_to_py(const base::JsonValue& v);

}  // namespace tavik::session

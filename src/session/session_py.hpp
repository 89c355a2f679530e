// Python classes Session and SessionManager.
#pragma once
#include <string>

#include "py/binding.hpp"
#include "session/session.hpp"

namespace tavik::session {

// Tells py::PyClass how to build Python's Session: Record is the C++ type behind it, create
// receives the arguments in the order of `signature`, and getset and methods are terminated tables
// defined in session_py.cpp.
struct SessionClass {
    using Record = Session;
    static constexpr const char* name = "Session";
    static constexpr const char* signature = "(key, messages=None, created_at=None, updated_at=None, metadata=None)";
    static constexpr const char* description = "A conversation session.";
    static Session create(std::string key, std::optional<py::List> messages, std::optional<std::string> created_at,
                          std::optional<std::string> updated_at, std::optional<py::Dict> metadata);
    static PyGetSetDef getset[];
    static PyMethodDef methods[];
};

// Same pattern for SessionManager. create returns a Result, so a failure to open the sessions
// folder comes back as an error instead of an object.
struct SessionManagerClass {
    using Record = SessionManager;
    static constexpr const char* name = "SessionManager";
    static constexpr const char* signature = "(workspace)";
    static constexpr const char* description = "Manages conversation sessions.";
    static Result<SessionManager> create(py::Path workspace);
    static PyMethodDef methods[];
};

using SessionType = py::PyClass<SessionClass>;
using SessionManagerType = py::PyClass<SessionManagerClass>;

}  // namespace tavik::session

// The Python side of what every agent tool shares: a definition in
// function-calling form, and the common attributes `name`, `description`,
// `parameters` and the method `to_schema_py`.
//
// Nothing is cached: every read of `parameters` and every definition builds
// the schema, writes it as compact JSON text and loads it with Python's own
// json.loads (looked up at each build; its exceptions pass unchanged).
// Everything here runs with the interpreter lock held.
#pragma once
#include <string>

#include "py/binding.hpp"
#include "tools/base.hpp"

namespace tavik::tools {

// One tool's definition, built fresh for each request.
struct ToolDefinition {
    std::string name;
    std::string description;
    py::PyObjectHandle parameters;  // the dict json.loads gave
};

// The schema as a new Python dict (json.loads of its compact text).
// Throws py::PyError: the exception of importing json or of loads.
py::PyRef schema_to_dict(const ParametersSchema& schema);

// The definition of a tool (throws as schema_to_dict).
ToolDefinition build_definition(const ToolSpec& spec);

// {"type": "function", "function": {"name", "description", "parameters"}},
// keys inserted in this order; the parameters dict is shared, not copied.
py::PyRef definition_to_openai_dict(const ToolDefinition& def);

// ------------------------------------------------------------ the common Python surface

namespace detail {
template <const ToolSpec& Spec, class R>
const char* tool_name(const R&) {
    return Spec.name;
}
template <const ToolSpec& Spec, class R>
const char* tool_description(const R&) {
    return Spec.description;
}
template <const ToolSpec& Spec, class R>
py::PyRef tool_parameters(const R&) {
    return schema_to_dict(Spec.parameters());
}
template <const ToolSpec& Spec, class R>
py::PyRef tool_schema(const R&) {
    return definition_to_openai_dict(build_definition(Spec));
}
}  // namespace detail

// What every tool class shares. A tool's class `Cls` derives from
// ToolClass<Cls, Spec, Record> (Spec: the tool's fixed data) and adds its
// name, signature, description, `create` and its methods; it gets the
// read-only attributes `name`, `description` and `parameters` (empty
// docstrings, assignment raises AttributeError) as its getset table, and
// to_schema_method() for its method table.
template <class Cls, const ToolSpec& Spec, class R>
struct ToolClass {
    using Record = R;

    static inline PyGetSetDef getset[] = {
        py::getter<Cls, &detail::tool_name<Spec, R>>("name"),
        py::getter<Cls, &detail::tool_description<Spec, R>>("description"),
        py::getter<Cls, &detail::tool_parameters<Spec, R>>("parameters"),
        {},
    };

    // to_schema_py($self): the definition in function-calling form.
    static PyMethodDef to_schema_method() {
        return py::method<Cls, "to_schema_py()", &detail::tool_schema<Spec, R>>("");
    }
};

}  // namespace tavik::tools

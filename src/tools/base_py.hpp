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
template <const ToolSpec& Spec>
PyObject* get_tool_name(PyObject*, void*) {
    return py::guard([] { return py::to_py(Spec.name); });
}
template <const ToolSpec& Spec>
PyObject* get_tool_description(PyObject*, void*) {
    return py::guard([] { return py::to_py(Spec.description); });
}
template <const ToolSpec& Spec>
PyObject* get_tool_parameters(PyObject*, void*) {
    return py::guard([] { return schema_to_dict(Spec.parameters()); });
}
template <const ToolSpec& Spec>
PyObject* tool_to_schema_py(PyObject*, PyObject*) {
    return py::guard([] { return definition_to_openai_dict(build_definition(Spec)); });
}
}  // namespace detail

// Read-only attributes (assignment raises AttributeError), empty docstrings.
template <const ToolSpec& Spec>
PyGetSetDef tool_name_attribute() {
    return {"name", &detail::get_tool_name<Spec>, nullptr, "", nullptr};
}
template <const ToolSpec& Spec>
PyGetSetDef tool_description_attribute() {
    return {"description", &detail::get_tool_description<Spec>, nullptr, "", nullptr};
}
template <const ToolSpec& Spec>
PyGetSetDef tool_parameters_attribute() {
    return {"parameters", &detail::get_tool_parameters<Spec>, nullptr, "", nullptr};
}

// to_schema_py($self): the definition in function-calling form.
template <const ToolSpec& Spec>
PyMethodDef tool_to_schema_method() {
    return {"to_schema_py", &detail::tool_to_schema_py<Spec>, METH_NOARGS, "to_schema_py($self)\n--\n\n"};
}

}  // namespace tavik::tools

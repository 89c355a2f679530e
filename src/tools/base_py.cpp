/*
 * Turns a tool's parameters schema into Python objects. schema_to_dict writes the compact JSON
 * text and hands it to json.loads. build_definition pairs the resulting dict with the tool's name
 * and description, and definition_to_openai_dict wraps a definition in the function-calling dict.
 * Each Python call goes through py::check or py::check_status, so a failed call throws instead of
 * continuing with a null.
 */
#include "tools/base_py.hpp"

namespace tavik::tools {

py::PyRef schema_to_dict(const ParametersSchema& schema) {
    const std::string text = schema_json_text(schema);
    py::PyRef json = py::check(PyImport_ImportModule("json"));
    py::PyRef loads = py::check(PyObject_GetAttrString(json.get(), "loads"));
    py::PyRef arg = py::to_py(text);
    return py::check(PyObject_CallOneArg(loads.get(), arg.get()));
}

ToolDefinition build_definition(const ToolSpec& spec) {
    // spec.parameters() builds a fresh schema on each call, and the dict's reference moves into
    // the definition's handle.
    py::PyRef params = schema_to_dict(spec.parameters());
    return ToolDefinition{spec.name, spec.description, py::PyObjectHandle::from_ref(std::move(params))};
}

py::PyRef definition_to_openai_dict(const ToolDefinition& def) {
    py::PyRef inner = py::check(PyDict_New());
    // PyDict_SetItemString takes its own reference to the value, so the temporary made by to_py
    // can be released once the statement ends.
    py::check_status(PyDict_SetItemString(inner.get(), "name", py::to_py(def.name).get()));
    py::check_status(PyDict_SetItemString(inner.get(), "description", py::to_py(def.description).get()));
    py::check_status(PyDict_SetItemString(inner.get(), "parameters", def.parameters.get()));
    py::PyRef outer = py::check(PyDict_New());
    py::check_status(PyDict_SetItemString(outer.get(), "type", py::to_py("function").get()));
    py::check_status(PyDict_SetItemString(outer.get(), "function", inner.get()));
    return outer;
}

}  // namespace tavik::tools

// Python class ExecTool.
#include "tools/base_py.hpp"
#include "tools/shell.hpp"
#include "tools/tools_py.hpp"

namespace tavik::tools {

namespace {

py::PyRef exec(const ExecSettings& settings, std::string command, std::optional<std::string> working_dir) {
    ToolParams params{{"command", std::move(command)}};
    if (working_dir) params.emplace("working_dir", std::move(*working_dir));
    // Taken now, with the interpreter lock held: on the runtime another
    // thread may be changing the environment.
    auto env = std::make_shared<const platform::Environment>(platform::environment_snapshot());
    return tool_awaitable([settings, env](const ToolParams& p) { return execute_exec(settings, p, env); },
                          std::move(params));
}

}  // namespace

PyGetSetDef ExecToolClass::getset[] = {
    tool_name_attribute<kExecSpec>(),
    tool_description_attribute<kExecSpec>(),
    tool_parameters_attribute<kExecSpec>(),
    {},
};
PyMethodDef ExecToolClass::methods[] = {
    py::method<ExecToolClass, "execute(command, working_dir=None)", &exec>(""),
    tool_to_schema_method<kExecSpec>(),
    {},
};

}  // namespace tavik::tools

TAVIK_REGISTER_CLASS(ExecTool, tavik::tools::ExecToolClass)

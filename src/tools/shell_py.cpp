// Python class ExecTool.
#include "tools/tools_py.hpp"

namespace tavik::tools {

namespace {

py::PyRef exec(const ExecSettings& settings, std::string command, std::optional<std::string> working_dir) {
    ToolParams params{{"command", std::move(command)}};
    if (working_dir) params.emplace("working_dir", std::move(*working_dir));
    // Without a running loop the call fails before the command starts.
    rt::get_task_locals();
    // Started here and now, as asyncio's subprocesses are: the environment is
    // read with the interpreter lock held (Python changes it only so), and
    // the command runs while the call travels to the runtime.
    auto start = std::make_shared<ExecStart>(
        start_exec(settings, params, nullptr, rt::runtime_for_python().get_executor()));
    return tool_awaitable([settings, start](const ToolParams&) { return run_started_exec(settings, std::move(*start)); },
                          std::move(params));
}

}  // namespace

PyMethodDef ExecToolClass::methods[] = {
    py::method<ExecToolClass, "execute(command, working_dir=None)", &exec>(""),
    ExecToolClass::to_schema_method(),
    {},
};

}  // namespace tavik::tools

TAVIK_REGISTER_CLASS(ExecTool, tavik::tools::ExecToolClass)

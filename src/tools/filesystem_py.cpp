// Python classes ReadFileTool, WriteFileTool, EditFileTool and ListDirTool.
#include "tools/base_py.hpp"
#include "tools/filesystem.hpp"
#include "tools/tools_py.hpp"

namespace tavik::tools {

namespace {

py::PyRef read_file(const Stateless&, std::string path) {
    return file_job_awaitable(plan_read_file({{"path", std::move(path)}}));
}
py::PyRef write_file(const Stateless&, std::string path, std::string content) {
    return file_job_awaitable(plan_write_file({{"path", std::move(path)}, {"content", std::move(content)}}));
}
py::PyRef edit_file(const Stateless&, std::string path, std::string old_text, std::string new_text) {
    return file_job_awaitable(plan_edit_file(
        {{"path", std::move(path)}, {"old_text", std::move(old_text)}, {"new_text", std::move(new_text)}}));
}
py::PyRef list_dir(const Stateless&, std::string path) {
    return file_job_awaitable(plan_list_dir({{"path", std::move(path)}}));
}

}  // namespace

#define TAVIK_TOOL_SURFACE(SPEC) \
    tool_name_attribute<SPEC>(), tool_description_attribute<SPEC>(), tool_parameters_attribute<SPEC>(), {}

PyGetSetDef ReadFileToolClass::getset[] = {TAVIK_TOOL_SURFACE(kReadFileSpec)};
PyGetSetDef WriteFileToolClass::getset[] = {TAVIK_TOOL_SURFACE(kWriteFileSpec)};
PyGetSetDef EditFileToolClass::getset[] = {TAVIK_TOOL_SURFACE(kEditFileSpec)};
PyGetSetDef ListDirToolClass::getset[] = {TAVIK_TOOL_SURFACE(kListDirSpec)};
#undef TAVIK_TOOL_SURFACE

PyMethodDef ReadFileToolClass::methods[] = {
    py::method<ReadFileToolClass, "execute(path)", &read_file>(""),
    tool_to_schema_method<kReadFileSpec>(),
    {},
};
PyMethodDef WriteFileToolClass::methods[] = {
    py::method<WriteFileToolClass, "execute(path, content)", &write_file>(""),
    tool_to_schema_method<kWriteFileSpec>(),
    {},
};
PyMethodDef EditFileToolClass::methods[] = {
    py::method<EditFileToolClass, "execute(path, old_text, new_text)", &edit_file>(""),
    tool_to_schema_method<kEditFileSpec>(),
    {},
};
PyMethodDef ListDirToolClass::methods[] = {
    py::method<ListDirToolClass, "execute(path)", &list_dir>(""),
    tool_to_schema_method<kListDirSpec>(),
    {},
};

}  // namespace tavik::tools

TAVIK_REGISTER_CLASS(ReadFileTool, tavik::tools::ReadFileToolClass)
TAVIK_REGISTER_CLASS(WriteFileTool, tavik::tools::WriteFileToolClass)
TAVIK_REGISTER_CLASS(EditFileTool, tavik::tools::EditFileToolClass)
TAVIK_REGISTER_CLASS(ListDirTool, tavik::tools::ListDirToolClass)

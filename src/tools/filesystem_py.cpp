// Python classes ReadFileTool, WriteFileTool, EditFileTool and ListDirTool.
#include "tools/tools_py.hpp"

namespace tavik::tools {

namespace {

// Builds the same parameter map a tool body gets, so plan_read_file checks and expands the path as
// usual. A whole file may not fit in memory, so read_file's out-of-memory answer is passed along.
py::PyRef read_file(const Stateless&, std::string path) {
    return file_job_awaitable(plan_read_file({{"path", std::move(path)}}), no_memory_answer(kReadFileSpec));
}
// Write answers are short and have no out-of-memory answer, so none is passed.
py::PyRef write_file(const Stateless&, std::string path, std::string content) {
    return file_job_awaitable(plan_write_file({{"path", std::move(path)}, {"content", std::move(content)}}));
}
// Keys must be spelled as plan_edit_file reads them, or the call answers with a missing-parameter
// error at once.
py::PyRef edit_file(const Stateless&, std::string path, std::string old_text, std::string new_text) {
    return file_job_awaitable(plan_edit_file(
        {{"path", std::move(path)}, {"old_text", std::move(old_text)}, {"new_text", std::move(new_text)}}));
}
// A long listing may not fit in memory, so list_dir's own out-of-memory answer is passed.
py::PyRef list_dir(const Stateless&, std::string path) {
    return file_job_awaitable(plan_list_dir({{"path", std::move(path)}}), no_memory_answer(kListDirSpec));
}

}  // namespace

// The empty entry that ends each table is how Python finds the table's end.
PyMethodDef ReadFileToolClass::methods[] = {
    py::method<ReadFileToolClass, "execute(path)", &read_file>(""),
    ReadFileToolClass::to_schema_method(),
    {},
};
PyMethodDef WriteFileToolClass::methods[] = {
    py::method<WriteFileToolClass, "execute(path, content)", &write_file>(""),
    WriteFileToolClass::to_schema_method(),
    {},
};
PyMethodDef EditFileToolClass::methods[] = {
    py::method<EditFileToolClass, "execute(path, old_text, new_text)", &edit_file>(""),
    EditFileToolClass::to_schema_method(),
    {},
};
PyMethodDef ListDirToolClass::methods[] = {
    py::method<ListDirToolClass, "execute(path)", &list_dir>(""),
    ListDirToolClass::to_schema_method(),
    {},
};

}  // namespace tavik::tools

TAVIK_REGISTER_CLASS(ReadFileTool, tavik::tools::ReadFileToolClass)
TAVIK_REGISTER_CLASS(WriteFileTool, tavik::tools::WriteFileToolClass)
TAVIK_REGISTER_CLASS(EditFileTool, tavik::tools::EditFileToolClass)
TAVIK_REGISTER_CLASS(ListDirTool, tavik::tools::ListDirToolClass)

// The Python classes of the registrable tools, for the registry's binding.
#pragma once
#include <string>

#include "tools/base_py.hpp"
#include "rt/bridge_py.hpp"
#include "tools/base.hpp"
#include "tools/filesystem.hpp"
#include "tools/shell.hpp"

namespace tavik::tools {

// The record of a tool class that holds nothing.
struct Stateless {};

// The class of a tool whose instances hold nothing: "Name()".
template <class Cls, const ToolSpec& Spec>
struct StatelessToolClass : ToolClass<Cls, Spec, Stateless> {
    static constexpr const char* signature = "()";
    static Stateless create() { return {}; }
};

struct ReadFileToolClass : StatelessToolClass<ReadFileToolClass, kReadFileSpec> {
    static constexpr const char* name = "ReadFileTool";
    static constexpr const char* description = "Tool to read file contents.";
    static PyMethodDef methods[];
};

struct WriteFileToolClass : StatelessToolClass<WriteFileToolClass, kWriteFileSpec> {
    static constexpr const char* name = "WriteFileTool";
    static constexpr const char* description = "Tool to write content to a file.";
    static PyMethodDef methods[];
};

struct EditFileToolClass : StatelessToolClass<EditFileToolClass, kEditFileSpec> {
    static constexpr const char* name = "EditFileTool";
    static constexpr const char* description = "Tool to edit a file by replacing text.";
    static PyMethodDef methods[];
};

struct ListDirToolClass : StatelessToolClass<ListDirToolClass, kListDirSpec> {
    static constexpr const char* name = "ListDirTool";
    static constexpr const char* description = "Tool to list directory contents.";
    static PyMethodDef methods[];
};

struct ExecToolClass : ToolClass<ExecToolClass, kExecSpec, ExecSettings> {
    static constexpr const char* name = "ExecTool";
    static constexpr const char* signature = "(timeout=60, working_dir=None)";
    static constexpr const char* description = "Tool to execute shell commands.";
    static ExecSettings create(std::uint64_t timeout, std::optional<std::string> working_dir) {
        return {timeout, std::move(working_dir)};
    }
    static PyMethodDef methods[];
};

// The awaitable of a file tool's call: its answer at once, or its job's
// answer from the blocking pool (see FileJob). An answer whose str does not
// fit in memory becomes `no_memory` (see no_memory_answer).
inline py::PyRef file_job_awaitable(FileJob job, std::string_view no_memory = {}) {
    if (job.answer) return rt::done_future(rt::current_loop().get(), py::to_py(*job.answer).get());
    return rt::future_from_blocking(std::move(job.run), std::move(job.not_run),
                                    [no_memory](std::string&& answer) {
                                        return py::answer_to_py(answer, no_memory);
                                    });
}

// The awaitable of a tool body: `body(params)` starts on the calling thread
// and continues on the runtime once it waits (the work owns `params`); its
// answer becomes a str. A body waits for all it may block on (a child's
// output on the reactor).
template <class Body>
py::PyRef tool_awaitable(Body body, ToolParams params) {
    return rt::future_to_awaitable(
        rt::eager,
        [body = std::move(body), params = std::move(params)]() -> asio::awaitable<base::Result<std::string>> {
            std::string answer = co_await body(params);
            co_return base::Result<std::string>(std::move(answer));
        },
        [](std::string&& answer) { return py::to_py(answer); });
}

}  // namespace tavik::tools

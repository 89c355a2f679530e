/*
 * Maps each tool kind to its spec and name, and runs a call either as a file job or as a shell
 * command. The map is read two ways: find_kind_now tries the shared lock without waiting, and
 * execute_registered awaits the read side and drops it before the tool runs.
 */
#include "tools/registry.hpp"

#include "tools/filesystem.hpp"

namespace tavik::tools {

// Exec leaves the switch so that every path returns a spec; it and any tag outside the enum get
// the exec spec.
const ToolSpec& tool_kind_spec(ToolKindTag tag) {
    switch (tag) {
        case ToolKindTag::ReadFile: return kReadFileSpec;
        case ToolKindTag::WriteFile: return kWriteFileSpec;
        case ToolKindTag::EditFile: return kEditFileSpec;
        case ToolKindTag::ListDir: return kListDirSpec;
        case ToolKindTag::Exec: break;
    }
    return kExecSpec;
}

const char* tool_kind_key(ToolKindTag tag) { return tool_kind_spec(tag).name; }

// Only the four file kinds yield a job; exec yields nothing, so callers fall back to execute_exec.
std::optional<FileJob> plan_file_kind(const ToolKind& kind, const ToolParams& params) {
    switch (kind.tag) {
        case ToolKindTag::ReadFile: return plan_read_file(params);
        case ToolKindTag::WriteFile: return plan_write_file(params);
        case ToolKindTag::EditFile: return plan_edit_file(params);
        case ToolKindTag::ListDir: return plan_list_dir(params);
        case ToolKindTag::Exec: break;
    }
    return std::nullopt;
}

std::optional<ToolKind> find_kind_now(ToolMap& tools, const std::string& name, bool& looked) {
    // When the lock is busy, nothing is read and the result is empty, so only `looked` tells a
    // busy lock from an unknown name.
    looked = tools.lock.try_lock_shared();
    if (!looked) return std::nullopt;
    std::optional<ToolKind> kind;
    if (auto it = tools.entries.find(name); it != tools.entries.end()) kind = it->second;
    tools.lock.unlock_shared();
    return kind;
}

std::string not_found_answer(const std::string& name) { return "Error: Tool '" + name + "' not found"; }

// An unknown name gives the empty view, meaning no replacement answer.
std::string_view no_memory_answer_of(const std::string& name) {
    using enum ToolKindTag;
    for (ToolKindTag tag : {ReadFile, WriteFile, EditFile, ListDir, Exec})
        if (name == tool_kind_key(tag)) return no_memory_answer(tool_kind_spec(tag));
    return {};
}

asio::awaitable<std::string> execute_kind(const ToolKind& kind, const ToolParams& params,
                                          std::shared_ptr<const platform::Environment> env) {
    if (std::optional<FileJob> job = plan_file_kind(kind, params)) return run_file_job(std::move(*job));
    return execute_exec(kind.exec, params, std::move(env));
}

asio::awaitable<std::string> execute_registered(std::shared_ptr<ToolMap> tools, const std::string& name,
                                                const ToolParams& params,
                                                std::shared_ptr<const platform::Environment> env) {
    std::optional<ToolKind> kind;
    {
        // The guard ends with this block, so the map is free again while the copied kind runs.
        rt::ReadGuard guard = co_await tools->lock.read();
        if (auto it = tools->entries.find(name); it != tools->entries.end()) kind = it->second;
    }
    if (!kind) co_return not_found_answer(name);
    std::string answer = co_await execute_kind(*kind, params, std::move(env));
    co_return answer;
}

}  // namespace tavik::tools

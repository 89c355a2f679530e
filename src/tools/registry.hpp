// The tool registry's core: which tools are registered (by kind, under their
// fixed names) behind a fair async read-write lock, and running one by name.
#pragma once
#include <asio.hpp>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rt/rwlock.hpp"
#include "tools/base.hpp"
#include "tools/filesystem.hpp"
#include "tools/shell.hpp"

namespace tavik::tools {

// The tools a registry can hold, in this order.
enum class ToolKindTag { ReadFile, WriteFile, EditFile, ListDir, Exec };

struct ToolKind {
    ToolKindTag tag;
    ExecSettings exec;  // Exec only: copies taken at registration
};

// The key a kind is stored under (its tool name).
const char* tool_kind_key(ToolKindTag tag);
// The fixed data of a kind's tool.
const ToolSpec& tool_kind_spec(ToolKindTag tag);

// The registry's map. Running calls hold a reference of their own, so the
// map lives until the registry and all its running calls are gone.
struct ToolMap {
    rt::RwLock lock;
    std::unordered_map<std::string, ToolKind> entries;  // guarded by `lock`
};

// Runs the tool registered under `name` with `params`: the lock is held only
// for the look-up. `name` and `params` must outlive the awaitable. `env` is
// the environment of a command (see execute_exec).
asio::awaitable<std::string> execute_registered(std::shared_ptr<ToolMap> tools, const std::string& name,
                                                const ToolParams& params,
                                                std::shared_ptr<const platform::Environment> env = nullptr);

// The look-up without waiting (interpreter lock held, no runtime needed):
// `looked` is false when the lock was busy, and then nothing was looked up.
std::optional<ToolKind> find_kind_now(ToolMap& tools, const std::string& name, bool& looked);
// The answer for a name that is not registered.
std::string not_found_answer(const std::string& name);
// What the tool registered under `name` answers when its answer's str does
// not fit in memory (see no_memory_answer); empty for a name of no such tool.
std::string_view no_memory_answer_of(const std::string& name);
// The job of a file kind's call (see FileJob); nothing for the exec kind.
std::optional<FileJob> plan_file_kind(const ToolKind& kind, const ToolParams& params);

// Runs the body of a kind.
asio::awaitable<std::string> execute_kind(const ToolKind& kind, const ToolParams& params,
                                          std::shared_ptr<const platform::Environment> env = nullptr);

}  // namespace tavik::tools

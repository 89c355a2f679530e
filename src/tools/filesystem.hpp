// The file tools (read_file, write_file, edit_file) and the folder listing
// tool (list_dir): their fixed data and their bodies. A body never fails:
// every outcome, failures of its own work included, is the text it answers.
// File system calls run on the blocking pool.
#pragma once
#include <asio.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "tools/base.hpp"

namespace tavik::tools {

extern const ToolSpec kReadFileSpec;
extern const ToolSpec kWriteFileSpec;
extern const ToolSpec kEditFileSpec;
extern const ToolSpec kListDirSpec;

ParametersSchema read_file_parameters();
ParametersSchema write_file_parameters();
ParametersSchema edit_file_parameters();
ParametersSchema list_dir_parameters();

// "Error: Missing required parameter '<name>'"
std::string missing_parameter(std::string_view name);

// A file tool's call, made ready on the calling thread: its answer at once
// (a missing parameter), or the job that makes the answer on the blocking
// pool (every file system call of the call, in one job), with the answer to
// give when the pool cannot run it. The paths are expanded here, where the
// environment is read.
struct FileJob {
    std::optional<std::string> answer;
    std::function<std::string()> run;
    std::string not_run;
};
FileJob plan_read_file(const ToolParams& params);
FileJob plan_write_file(const ToolParams& params);
FileJob plan_edit_file(const ToolParams& params);
FileJob plan_list_dir(const ToolParams& params);

// What a file tool answers when its answer was made but cannot be handed to
// the caller: the str of a whole file or of a long listing that does not fit
// in memory. read_file answers "Error reading file: out of memory", list_dir
// "Error listing directory: out of memory"; the other tools' answers are
// short, and have none (empty).
std::string_view no_memory_answer(const ToolSpec& spec);

// Runs a job's work on the blocking pool and answers.
asio::awaitable<std::string> run_file_job(FileJob job);

// The bodies: run_file_job of the tool's plan. `params` may go once the
// awaitable has been made.
asio::awaitable<std::string> execute_read_file(const ToolParams& params);
asio::awaitable<std::string> execute_write_file(const ToolParams& params);
asio::awaitable<std::string> execute_edit_file(const ToolParams& params);
asio::awaitable<std::string> execute_list_dir(const ToolParams& params);

// Pure steps, for tests.
// Occurrences of `needle` in `text`, leftmost first, without overlap; an
// empty needle counts the characters of (valid UTF-8) `text` plus one.
std::size_t count_occurrences(std::string_view text, std::string_view needle);
// The listing answer of the entries (sorted here by the bytes of their
// names, lossily decoded); empty when there are none.
std::string list_dir_text(std::vector<platform::DirEntry> entries);

}  // namespace tavik::tools

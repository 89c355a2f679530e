// The file tools (read_file, write_file, edit_file) and the folder listing
// tool (list_dir): their fixed data and their bodies. A body never fails:
// every outcome, failures of its own work included, is the text it answers.
// File system calls run on the blocking pool.
#pragma once
#include <asio.hpp>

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

// The bodies. `params` must outlive the returned awaitable.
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

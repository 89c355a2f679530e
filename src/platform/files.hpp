// Files and folders for the agent tools: whole-file writes of regular files,
// folder trees, listings, the current folder (whole-file reads:
// read_whole_file in platform/fs.hpp).
// Failures keep errno.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::platform {

// The process's current folder; nullopt when it cannot be read.
std::optional<std::string> current_dir();

// Creates or truncates `path` and writes all of `data` (mode 0666 less the
// umask for a new file). Only a regular file is written: anything else is
// refused at once, as read_whole_file refuses it (see
// open_regular_file_for_writing). false on failure with errno kept; a
// failure part-way leaves what was written.
bool write_whole_file(const std::string& path, std::string_view data);

// The folder that holds `path`, by its text: "a/b/c" -> "a/b", "c" -> ""
// (nothing to create), "/c" -> "/"; nullopt for "" and for a bare root.
// Repeated and trailing separators are ignored.
std::optional<std::string> parent_path(std::string_view path);

// Creates `path` and every missing folder above it; an existing folder is no
// failure. false on failure with errno kept.
bool create_dir_all(const std::string& path);

// One entry of a folder listing. `is_dir` is false for a link, whatever it
// points to.
struct DirEntry {
    std::string name;  // the raw bytes of the name
    bool is_dir;
};

// The entries of a folder ("." and ".." left out) in the order the system
// gives them. false when the folder cannot be opened, with errno kept; an
// error while reading ends the listing with the entries read so far.
bool list_dir(const std::string& path, std::vector<DirEntry>& out);

}  // namespace tavik::platform

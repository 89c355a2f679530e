// The agent's memory: Markdown notes in the workspace's "memory" folder (the
// long-term notes MEMORY.md and one day file per local date, "YYYY-MM-DD.md"),
// and a small vector index of those notes (".index.json") with its search.
//
// The store holds nothing but paths: every call reads or writes the files as
// they are on disk. Plain C++; the Python class lives in memory_py.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tavik::memory {

using base::Error;
using base::Result;

class MemoryStore {
public:
    // Creates `workspace`/memory with every missing folder above it; an
    // IOError "Failed to create memory directory: ..." when that fails.
    static Result<MemoryStore> open(std::string workspace);

    const std::string& workspace() const { return workspace_; }
    const std::string& memory_dir() const { return memory_dir_; }
    const std::string& memory_file() const { return memory_file_; }
    const std::string& index_path() const { return index_path_; }

    // The long-term notes; "" when missing or unreadable.
    std::string read_long_term() const;
    Result<void> write_long_term(std::string_view content) const;

    // Today's notes (local date); "" when missing or unreadable.
    std::string read_today() const;
    // Adds `content` to today's file: a new file starts with "# <date>\n\n",
    // a later addition is "\n" + content, appended in place.
    Result<void> append_today(std::string_view content) const;
    // The path of today's file (the file system is not touched).
    std::string today_file() const;

    // The notes of the last `days` local calendar days, newest first,
    // joined with "\n\n---\n\n".
    std::string recent_memories(std::int64_t days) const;

    // The memory context the system prompt embeds: "## Long-term Memory\n" +
    // the long-term notes and "## Today's Notes\n" + today's notes, each when
    // not empty, joined with "\n\n"; "" when both are empty.
    std::string memory_context() const;

    // The day files of the memory folder, newest first (full paths).
    std::vector<std::string> list_memory_files() const;

private:
    explicit MemoryStore(std::string workspace);

    std::string workspace_;
    std::string memory_dir_;
    std::string memory_file_;
    std::string index_path_;
};

}  // namespace tavik::memory

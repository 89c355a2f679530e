#include "memory/memory.hpp"

#include <cerrno>
#include <utility>

#include "platform/fs.hpp"
#include "platform/files.hpp"
#include "platform/os.hpp"

namespace tavik::memory {

MemoryStore::MemoryStore(std::string workspace) : workspace_(std::move(workspace)) {
    memory_dir_ = platform::join_path(workspace_, "memory");
    memory_file_ = platform::join_path(memory_dir_, "MEMORY.md");
    index_path_ = platform::join_path(memory_dir_, ".index.json");
}

Result<MemoryStore> MemoryStore::open(std::string workspace) {
    MemoryStore store(std::move(workspace));
    if (!platform::create_dir_all(store.memory_dir_))
        return Error::io("Failed to create memory directory: " + platform::os_error_text(errno));
    return store;
}

std::string MemoryStore::read_long_term() const { return {}; }
Result<void> MemoryStore::write_long_term(std::string_view) const { return {}; }
std::string MemoryStore::read_today() const { return {}; }
Result<void> MemoryStore::append_today(std::string_view) const { return {}; }
std::string MemoryStore::today_file() const { return {}; }
std::string MemoryStore::recent_memories(std::int64_t) const { return {}; }
std::string MemoryStore::memory_context() const { return {}; }
std::vector<std::string> MemoryStore::list_memory_files() const { return {}; }

}  // namespace tavik::memory

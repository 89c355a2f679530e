// Python class MemoryStore.
#include "base/utf8.hpp"
#include "memory/memory.hpp"
#include "py/binding.hpp"

namespace tavik::memory {

using py::PyRef;

// The Python class's description: construction goes through create, which hands the workspace
// argument's raw path bytes to MemoryStore::open, so a folder that cannot be created comes back as
// that call's error Result.
struct MemoryStoreClass {
    using Record = MemoryStore;
    static constexpr const char* name = "MemoryStore";
    static constexpr const char* signature = "(workspace)";
    static constexpr const char* description =
        "Memory system for the agent.\n\nSupports daily notes (memory/YYYY-MM-DD.md) and long-term memory (MEMORY.md).";
    static Result<MemoryStore> create(py::Path workspace) { return MemoryStore::open(std::move(workspace.bytes)); }
    static PyGetSetDef getset[];
    static PyMethodDef methods[];
};

namespace {

// Paths go back to Python as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::string& path) { return base::utf8_lossy(path); }

// The stored paths are raw bytes; these getters convert them through path_text, so a name that is
// not UTF-8 still reads as a str, with U+FFFD in place of the bad bytes.
std::string workspace_of(const MemoryStore& m) { return path_text(m.workspace()); }
std::string memory_dir_of(const MemoryStore& m) { return path_text(m.memory_dir()); }
std::string memory_file_of(const MemoryStore& m) { return path_text(m.memory_file()); }

// A note file whose text does not fit in memory as a str reads as "", like
// any unreadable one.
PyRef file_text(const std::string& text) {
    // Made once, on the first call, and kept for the life of the process: the empty str that
    // stands in for text that cannot become a str.
    static PyObject* const empty = PyUnicode_New(0, 0);
    return py::file_text_to_py(text, empty);
}

PyRef read_long_term(const MemoryStore& m) { return file_text(m.read_long_term()); }
Result<void> write_long_term(const MemoryStore& m, std::string_view content) { return m.write_long_term(content); }
PyRef read_today(const MemoryStore& m) { return file_text(m.read_today()); }
Result<void> append_today(const MemoryStore& m, std::string_view content) { return m.append_today(content); }
std::string get_today_file(const MemoryStore& m) { return path_text(m.today_file()); }
// These return note text rather than paths, so they skip path_text.
std::string get_recent_memories(const MemoryStore& m, std::int64_t days) { return m.recent_memories(days); }
std::string get_memory_context(const MemoryStore& m) { return m.memory_context(); }

// Each full path is converted lossily one by one; the list keeps the store's newest-first order.
PyRef list_memory_files(const MemoryStore& m) {
    return py::list_from(m.list_memory_files(), [](const std::string& p) { return py::to_py(path_text(p)); });
}

Result<std::uint64_t> build_index(const MemoryStore& m) { return m.build_index(); }

// min_score arrives as a Python float (double) and is narrowed to float to match the entries'
// float scores, so a bound such as 0.1 is compared as the nearest float. Each score is widened
// back to double for Python. A failed search is raised as the Python error of its Error, and the
// hits become dicts with the keys path, snippet and score, best first.
PyRef search(const MemoryStore& m, std::string_view query, std::uint64_t max_results, double min_score) {
    auto hits = m.search(query, max_results, static_cast<float>(min_score));
    if (!hits) throw py::to_py_error(hits.error());
    return py::list_from(*hits, [](const SearchHit& h) {
        return py::dict_from({{"path", py::to_py(h.path)},
                              {"snippet", py::to_py(h.snippet)},
                              {"score", py::to_py(static_cast<double>(h.score))}});
    });
}

}  // namespace

// Both tables end with an empty entry, which marks their end.
PyGetSetDef MemoryStoreClass::getset[] = {
    py::getter<MemoryStoreClass, &workspace_of>("workspace", "Get the workspace path."),
    py::getter<MemoryStoreClass, &memory_dir_of>("memory_dir", "Get the memory directory path."),
    py::getter<MemoryStoreClass, &memory_file_of>("memory_file", "Get the memory file path."),
    {},
};

// The signature texts carry the Python defaults: days=7 for get_recent_memories, and max_results=5
// and min_score=0.0 for search.
PyMethodDef MemoryStoreClass::methods[] = {
    py::method<MemoryStoreClass, "read_long_term()", &read_long_term>("Read long-term memory (MEMORY.md)."),
    py::method<MemoryStoreClass, "write_long_term(content)", &write_long_term>("Write to long-term memory (MEMORY.md)."),
    py::method<MemoryStoreClass, "read_today()", &read_today>("Read today's memory notes."),
    py::method<MemoryStoreClass, "append_today(content)", &append_today>("Append content to today's memory notes."),
    py::method<MemoryStoreClass, "get_today_file()", &get_today_file>("Get path to today's memory file."),
    py::method<MemoryStoreClass, "get_recent_memories(days=7)", &get_recent_memories>(
        "Get memories from the last N days."),
    py::method<MemoryStoreClass, "get_memory_context()", &get_memory_context>("Get memory context for the agent."),
    py::method<MemoryStoreClass, "list_memory_files()", &list_memory_files>(
        "List all memory files sorted by date (newest first)."),
    py::method<MemoryStoreClass, "build_index()", &build_index>(
        "Build a simple, local vector index for all markdown memory files.\n"
        "This uses a deterministic local embedding (SHA256-based) so no external API is required."),
    py::method<MemoryStoreClass, "search(query, max_results=5, min_score=0.0)", &search>(
        "Search the local index for semantically similar chunks to `query`.\n"
        "Returns a list of dict-like tuples: (path, snippet, score)"),
    {},
};

}  // namespace tavik::memory

// The name MemoryStore must appear in TAVIK_CLASSES (module_table.hpp), or this fails to compile.
TAVIK_REGISTER_CLASS(MemoryStore, tavik::memory::MemoryStoreClass)

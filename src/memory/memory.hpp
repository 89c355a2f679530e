// The agent's memory: Markdown notes in the workspace's "memory" folder (the
// long-term notes MEMORY.md and one day file per local date, "YYYY-MM-DD.md"),
// and a small vector index of those notes (".index.json") with its search.
//
// The store holds nothing but paths: every call reads or writes the files as
// they are on disk. Plain C++; the Python class lives in memory_py.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/fs.hpp"

namespace tavik::memory {

using base::Error;
using base::Result;

// ---------------------------------------------------------------- embeddings

// Length of the local vectors.
inline constexpr std::size_t kLocalDimensions = 64;

// The unit vector of 64 values derived from the SHA-256 digest of `text`.
std::vector<float> local_embedding(std::string_view text);

// The embeddings service's vector for `text` when a key is configured
// (OPENAI_API_KEY, or OPENROUTER_API_KEY together with OPENAI_API_BASE),
// else, and on any failure of the request, local_embedding(text). Blocks for
// at most the request's 30-second limit.
std::vector<float> embed_text(std::string_view text);

// ---------------------------------------------------------------- index

// One window of one notes file, as the index file stores it.
struct IndexEntry {
    std::string id;    // a random version-4 UUID
    std::string path;  // relative to the workspace: "memory/<name>"
    std::uint64_t start_line = 0;
    std::uint64_t end_line = 0;
    std::string text;
    std::vector<float> vector;
};

// Window size and step, in bytes of UTF-8 text.
inline constexpr std::size_t kWindowBytes = 800;
inline constexpr std::size_t kWindowOverlap = 100;

// The windows [begin, end) of a text: 800 bytes each, the next starting 100
// bytes before the previous one ends, both ends moved back to character
// boundaries where they would fall inside a character.
std::vector<std::pair<std::size_t, std::size_t>> chunk_windows(std::string_view text);

// The index file's text: a pretty JSON array, two-space indent, the keys in
// field order, vector values in their shortest single-precision text.
std::string format_index(const std::vector<IndexEntry>& entries);

// A parsed index, ready for scoring. Vectors of equal length are kept in
// blocks of kBlockRows entries whose values are interleaved (value i of every
// entry of the block side by side), so one pass scores a whole block. Each
// length fills its own blocks, so only the last block of each length has
// unused rows.
struct IndexTable {
    static constexpr std::size_t kBlockRows = 8;
    struct Entry {
        std::string path;
        std::string text;
    };
    struct Block {
        std::size_t dims;                 // length of each entry's vector
        std::size_t offset;               // of its dims * kBlockRows values
        std::size_t count;                // entries in it, 1..kBlockRows
        std::size_t entry[kBlockRows];    // their indexes in `entries`
    };
    std::vector<Entry> entries;
    std::vector<Block> blocks;
    std::vector<float> values;
};

// Parses an index file's text. The error text names what is wrong and where:
// "missing field `vector` at line 9 column 3".
Result<IndexTable> parse_index(std::string_view text);

struct SearchHit {
    std::string path;
    std::string snippet;
    float score;
};

// The scores of every entry for query vector `q`, in entry order: the dot
// product accumulated in single precision from value 0 upward, or 0 when the
// lengths differ or are 0.
std::vector<float> score_entries(const IndexTable& table, const std::vector<float>& q);

// Entries scoring at least `min_score`, best first (a stable order: equal
// scores keep entry order), at most `max_results` of them.
std::vector<SearchHit> rank_hits(const IndexTable& table, const std::vector<float>& scores,
                                 std::uint64_t max_results, float min_score);

// Names in descending byte order (stable).
void sort_names_desc(std::vector<std::string>& names);

// Why a file could not be replaced: the errno value, and whether it came
// while writing the data (rather than creating or renaming the file).
struct ReplaceFailure {
    int err;
    bool while_writing;
};

// Writes `data` to a temporary file in `dir`, flushed, then renamed over
// `path`; on failure no temporary file is left behind. A link to a regular
// file has that file replaced; a character device is written in place, and
// anything else is refused (see platform::save_target).
Result<void, ReplaceFailure> replace_file(const std::string& dir, const std::string& path, std::string_view data);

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

    // Cuts every Markdown file of the memory folder into windows, embeds
    // them and writes the index file; the number of entries written.
    Result<std::uint64_t> build_index() const;

    // The index entries most similar to `query`, best first.
    Result<std::vector<SearchHit>> search(std::string_view query, std::uint64_t max_results, float min_score) const;

private:
    explicit MemoryStore(std::string workspace);

    // The last index parsed by search, kept while the file's stamp (see
    // platform::FileStamp) stays the same, and only when the file had
    // settled before its read began: a file whose times are that close to
    // its read may change without a new stamp, and is parsed again at each
    // search until it has settled.
    struct IndexCache {
        std::mutex mutex;
        platform::FileStamp stamp;
        std::shared_ptr<const IndexTable> table;
    };
    std::shared_ptr<IndexCache> cache_ = std::make_shared<IndexCache>();

    std::string workspace_;
    std::string memory_dir_;
    std::string memory_file_;
    std::string index_path_;
};

}  // namespace tavik::memory

// The memory index: windows of the notes with their vectors, the index file's
// writer, the parsed-index cache and the search (the file's reader is in
// index_reader.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "base/ids.hpp"
#include "base/json_writer.hpp"
#include "base/utf8.hpp"
#include "memory/memory.hpp"
#include "platform/files.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"

namespace tavik::memory {

namespace {

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace

// ---------------------------------------------------------------- windows

std::vector<std::pair<std::size_t, std::size_t>> chunk_windows(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    const std::size_t len = text.size();
    std::size_t start = 0;
    while (start < len) {
        const std::size_t limit = start + kWindowBytes;
        // Moved back to a character boundary; a window always keeps at least
        // 797 of its 800 bytes, so the next start stays ahead of this one.
        const std::size_t end = base::utf8_floor_boundary(text, std::min(limit, len));
        out.emplace_back(start, end);
        if (limit >= len) break;
        start = base::utf8_floor_boundary(text, end - kWindowOverlap);
    }
    return out;
}

// ---------------------------------------------------------------- writer

std::string format_index(const std::vector<IndexEntry>& entries) {
    std::string out;
    std::size_t estimate = 2;
    for (const auto& e : entries) estimate += 160 + e.text.size() + e.path.size() + e.vector.size() * 24;
    out.reserve(estimate);
    base::JsonTextWriter w(out, base::JsonLayout::pretty);
    w.begin_array();
    for (const IndexEntry& e : entries) {
        w.begin_object();
        w.plain_key("id").string(e.id);
        w.plain_key("path").string(e.path);
        w.plain_key("start_line").uint64(e.start_line);
        w.plain_key("end_line").uint64(e.end_line);
        w.plain_key("text").string(e.text);
        w.plain_key("vector").begin_array();
        for (const float v : e.vector) w.float32(v);
        w.end_array();
        w.end_object();
    }
    w.end_array();
    return out;
}

// ---------------------------------------------------------------- scoring

namespace {

// Eight lanes of single-precision values; on a machine without 256-bit
// registers the compiler uses two 128-bit halves.
typedef float Lanes __attribute__((vector_size(32)));

// Scoring threads for a large index, and the values each must have at least.
constexpr std::size_t kScoreThreads = 4;
constexpr std::size_t kValuesPerThread = std::size_t(2) << 20;
static_assert(IndexTable::kBlockRows * sizeof(float) == sizeof(Lanes));

// The eight dot products of one block: lane r sums q[i] * value i of entry r
// for i from 0 upward, one rounding per product and per sum (no fused
// multiply-add), exactly as a plain loop over one entry would.
// The AVX2 copy is chosen when the library loads; ThreadSanitizer cannot run
// code that early, so its builds keep the plain one.
#if defined(__SANITIZE_THREAD__)
#define TAVIK_SCORE_CLONES
#else
#define TAVIK_SCORE_CLONES __attribute__((target_clones("avx2", "default")))
#endif

TAVIK_SCORE_CLONES void score_block(const float* q, const float* v, std::size_t dims,
                                                                     float* out) {
    Lanes acc = {};
    for (std::size_t i = 0; i < dims; ++i) {
        Lanes row;
        std::memcpy(&row, v + i * IndexTable::kBlockRows, sizeof row);
        acc += q[i] * row;
    }
    std::memcpy(out, &acc, sizeof acc);
}

}  // namespace

std::vector<float> score_entries(const IndexTable& table, const std::vector<float>& q) {
    constexpr std::size_t R = IndexTable::kBlockRows;
    std::vector<float> scores(table.entries.size(), 0.0f);
    const std::size_t dims = q.size();
    if (dims == 0) return scores;
    std::vector<const IndexTable::Block*> blocks;
    for (const auto& b : table.blocks)
        if (b.dims == dims) blocks.push_back(&b);
    // Blocks [from, to): each writes only the scores of its own entries.
    auto score_range = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) {
            const IndexTable::Block& b = *blocks[k];
            float acc[R];
            score_block(q.data(), table.values.data() + b.offset, dims, acc);
            for (std::size_t r = 0; r < b.count; ++r) scores[b.entry[r]] = acc[r];
        }
    };
    // A large index is shared among a few short-lived threads: the sums are
    // the same whoever computes them, and reading the values goes faster.
    const std::size_t values = blocks.size() * dims * R;
    const std::size_t threads = std::min<std::size_t>({kScoreThreads, std::max(1u, std::thread::hardware_concurrency()),
                                                        values / kValuesPerThread + 1});
    if (threads <= 1) {
        score_range(0, blocks.size());
        return scores;
    }
    std::vector<std::thread> workers;
    const std::size_t per = (blocks.size() + threads - 1) / threads;
    try {
        for (std::size_t t = 1; t < threads; ++t)
            workers.emplace_back(score_range, std::min(t * per, blocks.size()), std::min((t + 1) * per, blocks.size()));
    } catch (const std::system_error&) {
        // No thread to be had: the calling thread does the rest.
        const std::size_t done_by_workers = workers.size();
        score_range(std::min((done_by_workers + 1) * per, blocks.size()), blocks.size());
    }
    score_range(0, std::min(per, blocks.size()));
    for (auto& w : workers) w.join();
    return scores;
}

std::vector<SearchHit> rank_hits(const IndexTable& table, const std::vector<float>& scores,
                                 std::uint64_t max_results, float min_score) {
    struct Scored {
        float score;
        std::size_t index;
    };
    std::vector<Scored> kept;
    for (std::size_t i = 0; i < scores.size(); ++i)
        if (scores[i] >= min_score) kept.push_back({scores[i], i});  // NaN never passes
    // The first n of the stable order, best score first and equal scores in
    // entry order: the entry index breaks ties, so a partial sort gives them.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max_results, kept.size()));
    std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n), kept.end(),
                      [](const Scored& a, const Scored& b) {
                          return a.score > b.score || (!(b.score > a.score) && a.index < b.index);
                      });
    std::vector<SearchHit> hits;
    hits.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        const auto& e = table.entries[kept[k].index];
        hits.push_back({e.path, e.text, kept[k].score});
    }
    return hits;
}

// ---------------------------------------------------------------- store

Result<std::uint64_t> MemoryStore::build_index() const {
    struct stat st;
    if (platform::has_nul(memory_dir_) || ::stat(memory_dir_.c_str(), &st) != 0) return std::uint64_t{0};
    std::vector<IndexEntry> entries;
    std::vector<platform::DirEntry> listing;
    (void)platform::list_dir(memory_dir_, listing);  // an unlistable folder gives an empty index
    for (const auto& item : listing) {
        const std::string& name = item.name;
        if (!name.ends_with(".md") || !base::utf8_valid(name)) continue;
        const std::string full = platform::join_path(memory_dir_, name);
        if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto text = platform::read_whole_file(full);
        if (!text || !base::utf8_valid(*text)) continue;
        const std::string rel = "memory/" + name;
        for (const auto& [begin, end] : chunk_windows(*text)) {
            IndexEntry e;
            e.id = base::uuid4_text();
            e.path = rel;
            e.text = text->substr(begin, end - begin);
            e.vector = embed_text(e.text);
            entries.push_back(std::move(e));
        }
    }
    const std::string data = format_index(entries);
    if (auto written = replace_file(memory_dir_, index_path_, data); !written) {
        const ReplaceFailure& f = written.error();
        return Error::io(std::string(f.while_writing ? "Failed to write index file: " : "Failed to create index file: ") +
                         platform::os_error_text(f.err));
    }
    return static_cast<std::uint64_t>(entries.size());
}

Result<std::vector<SearchHit>> MemoryStore::search(std::string_view query, std::uint64_t max_results,
                                                   float min_score) const {
    if (platform::has_nul(index_path_)) return std::vector<SearchHit>{};
    const int fd = ::open(index_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            std::lock_guard lock(cache_->mutex);  // nothing to keep for a file that is gone
            cache_->table.reset();
            return std::vector<SearchHit>{};
        }
        return Error::io("Failed to read index file: " + platform::os_error_text(errno));
    }
    struct stat st;
    int err = 0;
    if (::fstat(fd, &st) != 0) err = errno;
    else if (S_ISDIR(st.st_mode)) err = EISDIR;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;  // a FIFO or a device is no index
    if (err != 0) {
        ::close(fd);
        return Error::io("Failed to read index file: " + platform::os_error_text(err));
    }
    const IndexCache::Key key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
                              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                              static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
    std::shared_ptr<const IndexTable> table;
    {
        std::lock_guard lock(cache_->mutex);
        if (cache_->table && cache_->key == key) table = cache_->table;
    }
    if (!table) {
        // Read into a buffer that is not cleared first; the file may still
        // grow while it is read. A file that reports no size (a pseudo-file)
        // may never end: it is read up to platform::kUnsizedFileLimit.
        const bool unsized = st.st_size <= 0;
        std::unique_ptr<char[]> buffer;
        std::size_t got = 0;
        try {
            std::size_t capacity = unsized ? 65536 : static_cast<std::size_t>(st.st_size) + 1;
            buffer.reset(new char[capacity]);
            for (;;) {
                if (got == capacity) {
                    std::unique_ptr<char[]> bigger(new char[capacity * 2]);
                    std::memcpy(bigger.get(), buffer.get(), got);
                    buffer = std::move(bigger);
                    capacity *= 2;
                }
                const ssize_t n = ::read(fd, buffer.get() + got, capacity - got);
                if (n > 0) {
                    got += static_cast<std::size_t>(n);
                    if (unsized && got > platform::kUnsizedFileLimit) {
                        err = EFBIG;
                        break;
                    }
                    continue;
                }
                if (n == 0) break;
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
        } catch (const std::bad_alloc&) {
            err = ENOMEM;
        }
        ::close(fd);
        if (err != 0) return Error::io("Failed to read index file: " + platform::os_error_text(err));
        const std::string_view text(buffer.get(), got);
        auto parsed = parse_index(text);
        if (!parsed) {
            {
                std::lock_guard lock(cache_->mutex);  // the file it was parsed from has been replaced
                cache_->table.reset();
            }
            // A file that is not UTF-8 fails as a read, whatever else is wrong.
            if (!base::utf8_valid(text)) return Error::io(std::string("Failed to read index file: ") + kNotUtf8);
            return Error::value("Failed to parse index: " + parsed.error().text);
        }
        table = std::make_shared<const IndexTable>(std::move(*parsed));
        std::lock_guard lock(cache_->mutex);
        cache_->key = key;
        cache_->table = table;
    } else {
        ::close(fd);
    }
    const std::vector<float> q = embed_text(query);
    return rank_hits(*table, score_entries(*table, q), max_results, min_score);
}

}  // namespace tavik::memory

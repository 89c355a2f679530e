// The memory index: windows of the notes with their vectors, the index file's
// writer, the parsed-index cache and the search (the file's reader is in
// index_reader.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "base/ids.hpp"
#include "base/json_writer.hpp"
#include "base/utf8.hpp"
#include "memory/memory.hpp"
#include "platform/files.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"
#include "rt/crew.hpp"

namespace tavik::memory {

namespace {

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// How long before a search's read the index file must have last changed for
// its parse to be kept: file times are taken when a write starts, and with
// the granularity of the file system's clock (a couple of seconds covers
// local and network file systems).
constexpr std::int64_t kSettledMarginNs = 2'000'000'000;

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
constexpr std::size_t R = IndexTable::kBlockRows;
static_assert(R * sizeof(float) == sizeof(Lanes));

// Blocks summed side by side. The sums of different entries do not depend
// on each other, so the processor works on several at once instead of having
// each addition wait for the one before it.
constexpr std::size_t kGroup = 4;

// Rows asked for this far ahead of the one being summed: the values come
// from memory, and a row that is already on its way does not keep the sums
// waiting.
constexpr std::size_t kAheadRows = 64;

// The dot products of G blocks: lane r of block g sums q[i] * value i of its
// entry r for i from 0 upward, one rounding per product and per sum (no fused
// multiply-add), exactly as a plain loop over one entry would.
template <std::size_t G>
[[gnu::always_inline]] inline void score_group(const float* q, std::size_t dims, const float* const* v,
                                               Lanes* out) {
    Lanes acc[G] = {};
    auto add_row = [&](std::size_t i) {
        const float qi = q[i];
#pragma GCC unroll 8
        for (std::size_t g = 0; g < G; ++g) {
            Lanes row;
            std::memcpy(&row, v[g] + i * R, sizeof row);
            acc[g] += qi * row;
        }
    };
    std::size_t i = 0;
    // Two rows are 64 bytes: one request each.
    for (; i + kAheadRows + 2 <= dims; i += 2) {
#pragma GCC unroll 8
        for (std::size_t g = 0; g < G; ++g) __builtin_prefetch(v[g] + (i + kAheadRows) * R);
        add_row(i);
        add_row(i + 1);
    }
    for (; i < dims; ++i) add_row(i);
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) out[g] = acc[g];
}

// The AVX2 copy is chosen when the library loads; ThreadSanitizer cannot run
// code that early, so its builds keep the plain one.
#if defined(__SANITIZE_THREAD__)
#define TAVIK_SCORE_CLONES
#else
#define TAVIK_SCORE_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// Scores the `n` blocks at `blocks` (each of `dims` rows), every entry's sum
// written to its place in `scores`.
TAVIK_SCORE_CLONES void score_blocks(const float* q, std::size_t dims, const float* values,
                                     const IndexTable::Block* const* blocks, std::size_t n, float* scores) {
    for (std::size_t k = 0; k < n; k += kGroup) {
        const std::size_t g = std::min(kGroup, n - k);
        const float* v[kGroup];
        Lanes acc[kGroup];
        for (std::size_t j = 0; j < g; ++j) v[j] = values + blocks[k + j]->offset;
        if (g == kGroup)
            score_group<kGroup>(q, dims, v, acc);
        else
            for (std::size_t j = 0; j < g; ++j) score_group<1>(q, dims, v + j, acc + j);
        for (std::size_t j = 0; j < g; ++j) {
            const IndexTable::Block& b = *blocks[k + j];
            for (std::size_t r = 0; r < b.count; ++r) scores[b.entry[r]] = acc[j][r];
        }
    }
}

// A large index is cut into chunks of about this many values (half a
// megabyte), which the searching thread and its helpers take one at a time:
// a helper that starts late, or is kept off its CPU, leaves its share to the
// others instead of holding up the search.
constexpr std::size_t kChunkValues = std::size_t(1) << 17;
// A helper is worth waking for at least this many values (about 40 us of
// work for one CPU).
constexpr std::size_t kValuesPerThread = std::size_t(1) << 18;
constexpr std::size_t kMaxHelpers = 15;

// The threads ("tavik-score") that score beside a searching thread.
rt::Crew g_score_crew("tavik-score");

}  // namespace

std::vector<float> score_entries(const IndexTable& table, const std::vector<float>& q) {
    std::vector<float> scores(table.entries.size(), 0.0f);
    const std::size_t dims = q.size();
    if (dims == 0) return scores;
    std::vector<const IndexTable::Block*> blocks;
    for (const auto& b : table.blocks)
        if (b.dims == dims) blocks.push_back(&b);
    // Chunks of whole groups; each writes only the scores of its own entries,
    // and a sum is the same whichever thread computes it.
    struct Chunks {
        const float* q;
        std::size_t dims;
        const float* values;
        const IndexTable::Block* const* blocks;
        std::size_t count;      // blocks
        std::size_t per_chunk;  // blocks in a chunk
        float* scores;
        std::atomic<std::size_t> next{0};  // the first block not yet taken
    } chunks{q.data(), dims, table.values.data(), blocks.data(), blocks.size(),
             std::max(kGroup, kChunkValues / (dims * R) / kGroup * kGroup), scores.data()};
    const rt::SharedWork work{[](void* p) {
                              auto& c = *static_cast<Chunks*>(p);
                              for (;;) {
                                  const std::size_t from = c.next.fetch_add(c.per_chunk, std::memory_order_relaxed);
                                  if (from >= c.count) return;
                                  score_blocks(c.q, c.dims, c.values, c.blocks + from,
                                               std::min(c.per_chunk, c.count - from), c.scores);
                              }
                          },
                          &chunks};
    const std::size_t threads = blocks.size() * dims * R / kValuesPerThread;
    g_score_crew.share(work, threads >= 2 ? std::min(threads - 1, kMaxHelpers) : 0);
    return scores;
}

namespace {

// Up to this many results are picked in one pass over the scores.
constexpr std::uint64_t kFewResults = 64;

}  // namespace

std::vector<SearchHit> rank_hits(const IndexTable& table, const std::vector<float>& scores,
                                 std::uint64_t max_results, float min_score) {
    struct Scored {
        float score;
        std::size_t index;
    };
    std::vector<Scored> kept;
    if (max_results <= kFewResults) {
        // The best so far, in order, while the entries are read in order: a
        // later entry goes after every kept one that scores as well or
        // better, and comes in only if it beats the last.
        const std::size_t n = static_cast<std::size_t>(max_results);
        kept.reserve(n + 1);
        for (std::size_t i = 0; n > 0 && i < scores.size(); ++i) {
            const float s = scores[i];
            if (!(s >= min_score)) continue;  // NaN never passes
            if (kept.size() == n && !(s > kept.back().score)) continue;
            auto at = kept.end();
            while (at != kept.begin() && s > (at - 1)->score) --at;
            kept.insert(at, {s, i});
            if (kept.size() > n) kept.pop_back();
        }
    } else {
        kept.reserve(scores.size());
        for (std::size_t i = 0; i < scores.size(); ++i)
            if (scores[i] >= min_score) kept.push_back({scores[i], i});  // NaN never passes
        // The first n of the stable order, best score first and equal scores
        // in entry order: the entry index breaks ties, so a partial sort
        // gives them.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max_results, kept.size()));
        std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n), kept.end(),
                          [](const Scored& a, const Scored& b) {
                              return a.score > b.score || (!(b.score > a.score) && a.index < b.index);
                          });
        kept.resize(n);
    }
    std::vector<SearchHit> hits;
    hits.reserve(kept.size());
    for (const Scored& k : kept) {
        const auto& e = table.entries[k.index];
        hits.push_back({e.path, e.text, k.score});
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
        // A file whose windows do not fit in memory is skipped like an
        // unreadable one.
        const std::size_t before = entries.size();
        try {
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
        } catch (const std::bad_alloc&) {
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end());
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
    const platform::FileStamp stamp = platform::FileStamp::of(st);
    std::shared_ptr<const IndexTable> table;
    {
        std::lock_guard lock(cache_->mutex);
        if (cache_->table && cache_->stamp == stamp) table = cache_->table;
    }
    if (!table) {
        const std::int64_t read_at = platform::file_clock_ns();
        // Read into a buffer that is not cleared first; the file may still
        // grow while it is read. A file that reports no size (a pseudo-file)
        // may never end: it is read up to platform::kUnsizedFileLimit.
        platform::BoundedRead in(fd, platform::BoundedRead::limit_for(st));
        std::unique_ptr<char[]> buffer;
        std::size_t got = 0;
        try {
            std::size_t capacity = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
            buffer.reset(new char[capacity]);
            for (;;) {
                if (got == capacity) {
                    std::unique_ptr<char[]> bigger(new char[capacity * 2]);
                    std::memcpy(bigger.get(), buffer.get(), got);
                    buffer = std::move(bigger);
                    capacity *= 2;
                }
                const long n = in.read(buffer.get() + got, capacity - got);
                if (n > 0) {
                    got += static_cast<std::size_t>(n);
                    continue;
                }
                if (n < 0) err = errno;
                break;
            }
        } catch (const std::bad_alloc&) {
            err = ENOMEM;
        }
        // The parse is kept only for a file that was the same after the read
        // as before it, and had settled before the read began.
        struct stat after;
        const bool keep = err == 0 && ::fstat(fd, &after) == 0 && platform::FileStamp::of(after) == stamp &&
                          stamp.settled_before(read_at, kSettledMarginNs);
        ::close(fd);
        if (err != 0) return Error::io("Failed to read index file: " + platform::os_error_text(err));
        const std::string_view text(buffer.get(), got);
        std::optional<Result<IndexTable>> parsed;
        try {
            parsed.emplace(parse_index(text));
        } catch (const std::bad_alloc&) {
            return Error::io("Failed to read index file: " + platform::os_error_text(ENOMEM));
        }
        if (!*parsed) {
            {
                std::lock_guard lock(cache_->mutex);  // the file it was parsed from has been replaced
                cache_->table.reset();
            }
            // A file that is not UTF-8 fails as a read, whatever else is wrong.
            if (!base::utf8_valid(text)) return Error::io(std::string("Failed to read index file: ") + kNotUtf8);
            return Error::value("Failed to parse index: " + parsed->error().text);
        }
        table = std::make_shared<const IndexTable>(std::move(**parsed));
        if (keep) {
            std::lock_guard lock(cache_->mutex);
            cache_->stamp = stamp;
            cache_->table = table;
        }
    } else {
        ::close(fd);
    }
    const std::vector<float> q = embed_text(query);
    return rank_hits(*table, score_entries(*table, q), max_results, min_score);
}

}  // namespace tavik::memory

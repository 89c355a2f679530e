// The memory index: windows of the notes with their vectors, the index file's
// writer and strict reader, the parsed-index cache and the search.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/number_text.hpp"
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
    if (entries.empty()) return "[]";
    std::string out;
    std::size_t estimate = 2;
    for (const auto& e : entries) estimate += 160 + e.text.size() + e.path.size() + e.vector.size() * 24;
    out.reserve(estimate);
    out += "[\n";
    for (std::size_t n = 0; n < entries.size(); ++n) {
        const IndexEntry& e = entries[n];
        out += "  {\n    \"id\": ";
        base::append_json_string(out, e.id);
        out += ",\n    \"path\": ";
        base::append_json_string(out, e.path);
        out += ",\n    \"start_line\": ";
        base::append_json_uint(out, e.start_line);
        out += ",\n    \"end_line\": ";
        base::append_json_uint(out, e.end_line);
        out += ",\n    \"text\": ";
        base::append_json_string(out, e.text);
        out += ",\n    \"vector\": ";
        if (e.vector.empty()) {
            out += "[]";
        } else {
            out += "[\n";
            for (std::size_t i = 0; i < e.vector.size(); ++i) {
                if (i) out += ",\n";
                out += "      ";
                base::append_json_float_shortest(out, e.vector[i]);
            }
            out += "\n    ]";
        }
        out += n + 1 < entries.size() ? "\n  },\n" : "\n  }\n";
    }
    out += ']';
    return out;
}

// ---------------------------------------------------------------- reader

namespace {

enum class Field { id, path, start_line, end_line, text, vector, other };
constexpr const char* kFieldNames[] = {"id", "path", "start_line", "end_line", "text", "vector"};
constexpr std::size_t kFieldCount = 6;
constexpr std::size_t kMaxDepth = 128;

// A strict reader of the index file that parses the vectors straight into
// the table's blocks. Errors name what is wrong and where: syntax errors
// point at the offending byte, type errors just past the value that has the
// wrong type, record errors (a missing or repeated field, a wrong array
// length) at the bracket that ends the record.
class IndexReader {
public:
    explicit IndexReader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    bool read(IndexTable& table) {
        table_ = &table;
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing a value");
        if (*p_ != '[') return fail_invalid_type("a sequence");
        if (!read_items([&] { return read_entry(); })) return false;
        skip_ws();
        if (p_ != end_) return fail_peek("trailing characters");
        return true;
    }

    const std::string& error() const { return error_; }

private:
    const char* begin_;
    const char* p_;
    const char* end_;
    IndexTable* table_ = nullptr;
    std::size_t depth_ = 0;
    std::string error_;
    std::vector<float> row_;
    std::string scratch_;

    // ------------------------------------------------ positions and errors

    // Line and column of the byte before `at` (the last byte consumed):
    // the column counts the bytes of its line up to and including it.
    std::string position_of(const char* at) const {
        std::size_t line = 1;
        const char* line_start = begin_;
        for (const char* q = begin_;
             q < at && (q = static_cast<const char*>(std::memchr(q, '\n', static_cast<std::size_t>(at - q)))); ++q) {
            ++line;
            line_start = q + 1;
        }
        return " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
    }
    // At the last byte consumed.
    bool fail_here(const std::string& what) {
        error_ = what + position_of(p_);
        return false;
    }
    // At the next byte (or the end).
    bool fail_peek(const std::string& what) {
        error_ = what + position_of(p_ < end_ ? p_ + 1 : p_);
        return false;
    }

    bool enter() {
        if (++depth_ > kMaxDepth) return fail_here("recursion limit exceeded");
        return true;
    }

    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
    }

    static std::string quoted(std::string_view s) {
        std::string out = "\"";
        for (const char c : s) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 0x10) out += hex[(c >> 4) & 15];
                    out += hex[c & 15];
                    out += '}';
                } else {
                    out += c;
                }
            }
        }
        out += '"';
        return out;
    }

    // "invalid type: <what is there>, expected <exp>": a scalar is read
    // first and the position is just past it; an array or object is not.
    bool fail_invalid_type(const char* expected) {
        std::string found;
        if (p_ == end_) return fail_peek("EOF while parsing a value");
        switch (*p_) {
        case 'n':
            if (!literal("null")) return false;
            found = "null";
            break;
        case 't':
            if (!literal("true")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            if (!literal("false")) return false;
            found = "boolean `false`";
            break;
        case '"':
            if (!read_string(scratch_)) return false;
            found = "string " + quoted(scratch_);
            break;
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
                Number n;
                if (!read_number(n)) return false;
                found = n.describe();
            } else {
                return fail_peek("expected value");
            }
        }
        return fail_here(std::string("invalid type: ") + found + ", expected " + expected);
    }

    bool literal(std::string_view word) {
        for (const char c : word) {
            if (p_ == end_) return fail_peek("EOF while parsing a value");
            if (*p_ != c) {
                ++p_;
                return fail_here("expected ident");
            }
            ++p_;
        }
        return true;
    }

    // ------------------------------------------------ numbers

    struct Number {
        enum Kind { unsigned_int, signed_int, floating } kind = unsigned_int;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
        bool minus_zero = false;  // "-0": an integer by its text, the float -0.0 by its value
        double as_double() const {
            return kind == unsigned_int ? static_cast<double>(u) : kind == signed_int ? static_cast<double>(i) : f;
        }
        std::string describe() const {
            if (kind == unsigned_int) return "integer `" + std::to_string(u) + "`";
            if (kind == signed_int) return "integer `" + std::to_string(i) + "`";
            return "floating point `" + base::json_double(f) + "`";
        }
    };

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // The power of ten of the first significant digit of a valid JSON
    // number's text [b, e) (saturated; 0 for a zero).
    static long long decimal_exponent(const char* b, const char* e) {
        long long lead = 0;               // digits before the point, from the first significant one
        long long zeros_after_point = 0;  // zeros after the point before the first significant digit
        bool after_point = false, seen = false;
        const char* q = b + (*b == '-');
        for (; q < e && (digit(*q) || *q == '.'); ++q) {
            if (*q == '.') {
                after_point = true;
                continue;
            }
            if (*q != '0') seen = true;
            if (!seen && after_point) ++zeros_after_point;
            if (seen && !after_point) ++lead;
        }
        if (!seen) return 0;
        long long exponent = 0;
        if (q < e && (*q == 'e' || *q == 'E')) {
            ++q;
            const bool neg = *q == '-';
            if (*q == '+' || *q == '-') ++q;
            for (; q < e; ++q)
                if (exponent < 1000000000LL) exponent = exponent * 10 + (*q - '0');
            if (neg) exponent = -exponent;
        }
        return (lead > 0 ? lead - 1 : -zeros_after_point - 1) + exponent;
    }

    bool read_number(Number& n) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_) return fail_here("EOF while parsing a value");
        std::uint64_t mag = 0;
        bool overflow = false;
        if (*p_ == '0') {
            ++p_;
            if (p_ < end_ && digit(*p_)) return fail_peek("invalid number");
        } else if (digit(*p_)) {
            while (p_ < end_ && digit(*p_)) {
                const auto d = static_cast<std::uint64_t>(*p_ - '0');
                if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
                else mag = mag * 10 + d;
                ++p_;
            }
        } else {
            ++p_;
            return fail_here("invalid number");
        }
        bool is_float = overflow;
        long long frac_digits = 0, exponent = 0;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_) return fail_here("EOF while parsing a value");
            if (!digit(*p_)) {
                ++p_;
                return fail_here("invalid number");
            }
            // The fraction's digits join the integer's in `mag` while they fit.
            const char* frac = p_;
            while (p_ < end_ && digit(*p_)) {
                const auto d = static_cast<std::uint64_t>(*p_ - '0');
                if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
                else mag = mag * 10 + d;
                ++p_;
            }
            frac_digits = p_ - frac;
            is_float = true;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            bool exp_negative = false;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) exp_negative = *p_++ == '-';
            if (p_ == end_) return fail_here("EOF while parsing a value");
            if (!digit(*p_)) {
                ++p_;
                return fail_here("invalid number");
            }
            while (p_ < end_ && digit(*p_)) {
                if (exponent < 100000) exponent = exponent * 10 + (*p_ - '0');
                ++p_;
            }
            if (exp_negative) exponent = -exponent;
            is_float = true;
        }
        if (!is_float) {
            if (!negative) {
                n.kind = Number::unsigned_int;
                n.u = mag;
                return true;
            }
            if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
                n.kind = Number::signed_int;
                n.i = static_cast<std::int64_t>(~(mag - 1));
                return true;
            }
            if (mag == 0) {
                n.kind = Number::floating;
                n.f = -0.0;
                n.minus_zero = true;
                return true;
            }
        }
        n.kind = Number::floating;
        // Exact: a significand of at most 53 bits times or over an exact
        // power of ten is rounded once, correctly.
        static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const long long e10 = exponent - frac_digits;
        if (!overflow && mag <= (std::uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
            const double m = static_cast<double>(mag);
            const double v = e10 < 0 ? m / kPow10[-e10] : m * kPow10[e10];
            n.f = negative ? -v : v;
            return true;
        }
        const auto r = std::from_chars(start, p_, n.f, std::chars_format::general);
        if (r.ec == std::errc::result_out_of_range) {
            // Underflow reads as zero; overflow is refused.
            if (decimal_exponent(start, p_) >= 0) return fail_here("number out of range");
            n.f = negative ? -0.0 : 0.0;
        } else if (r.ec != std::errc() || r.ptr != p_) {
            return fail_here("invalid number");
        }
        return true;
    }

    // ------------------------------------------------ strings

    // A string at p_ (its opening quote), unescaped into `s`.
    bool read_string(std::string& s) {
        s.clear();
        if (const char* what = base::scan_json_string(p_, end_, s)) return fail_peek(what);
        return true;
    }

    // ------------------------------------------------ values

    // The items of the array or the members of the object whose opening
    // bracket is at p_: item() is called at the first byte of each; the
    // closing bracket is consumed. A record error found at the end is
    // reported with the position of that bracket.
    template <class F>
    bool read_items(F&& item) {
        const char close = *p_ == '[' ? ']' : '}';
        if (!enter()) return false;
        ++p_;
        for (bool first = true;; first = false) {
            skip_ws();
            if (p_ == end_) return fail_peek(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
            if (*p_ == close) break;
            if (!first) {
                if (*p_ != ',') return fail_peek(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
                ++p_;
                skip_ws();
                if (p_ == end_) return fail_peek("EOF while parsing a value");
                if (*p_ == close) return fail_peek("trailing comma");
            }
            if (!item()) return false;
        }
        ++p_;
        --depth_;
        return true;
    }

    // Any value, checked and dropped (the value of a key the record does not know).
    bool skip_value() {
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing a value");
        switch (*p_) {
        case 'n': return literal("null");
        case 't': return literal("true");
        case 'f': return literal("false");
        case '"': return read_string(scratch_);
        case '[': return read_items([&] { return skip_value(); });
        case '{': return read_items([&] { return read_key(scratch_) && skip_value(); });
        default:
            if (*p_ == '-' || digit(*p_)) {
                Number n;
                return read_number(n);
            }
            return fail_peek("expected value");
        }
    }

    // A member's key and its colon.
    bool read_key(std::string& key) {
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing a value");
        if (*p_ != '"') return fail_peek("key must be a string");
        if (!read_string(key)) return false;
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing an object");
        if (*p_ != ':') return fail_peek("expected `:`");
        ++p_;
        return true;
    }

    bool read_text_field(std::string& out) {
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing a value");
        if (*p_ != '"') return fail_invalid_type("a string");
        return read_string(out);
    }

    bool read_u64_field() {
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing a value");
        if (*p_ != '-' && !digit(*p_)) return fail_invalid_type("u64");
        Number n;
        if (!read_number(n)) return false;
        if (n.kind == Number::unsigned_int || n.minus_zero) return true;  // "-0" is the integer 0
        if (n.kind == Number::signed_int)
            return fail_here("invalid value: integer `" + std::to_string(n.i) + "`, expected u64");
        return fail_here("invalid type: " + n.describe() + ", expected u64");
    }

    // A vector value: a number, widened or narrowed to single precision.
    bool read_f32(float& out) {
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing a value");
        const char c = *p_;
        if (c != '-' && !digit(c)) return fail_invalid_type("f32");
        Number n;
        if (!read_number(n)) return false;
        out = static_cast<float>(n.as_double());
        return true;
    }

    bool read_vector_field() {
        row_.clear();
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing a value");
        if (*p_ != '[') return fail_invalid_type("a sequence");
        return read_items([&] {
            float v = 0.0f;
            if (!read_f32(v)) return false;
            row_.push_back(v);
            return true;
        });
    }

    bool read_field(std::size_t f, IndexTable::Entry& entry) {
        switch (static_cast<Field>(f)) {
        case Field::id: return read_text_field(scratch_);
        case Field::path: return read_text_field(entry.path);
        case Field::start_line:
        case Field::end_line: return read_u64_field();
        case Field::text: return read_text_field(entry.text);
        case Field::vector: return read_vector_field();
        default: return skip_value();
        }
    }

    static std::size_t field_of(std::string_view key) {
        for (std::size_t i = 0; i < kFieldCount; ++i)
            if (key == kFieldNames[i]) return i;
        return kFieldCount;
    }

    // A record error found when its closing bracket was next: the position
    // is that bracket's, once consumed.
    bool fail_at_close(const std::string& what, char close) {
        skip_ws();
        if (p_ < end_ && *p_ == close) ++p_;
        return fail_here(what);
    }

    bool read_entry() {
        IndexTable::Entry entry;
        if (*p_ == '{') {
            bool seen[kFieldCount] = {};
            std::string key;
            const bool ok = read_items([&] {
                if (*p_ != '"') return fail_peek("key must be a string");
                if (!read_string(key)) return false;
                const std::size_t f = field_of(key);
                if (f < kFieldCount) {
                    if (seen[f]) return fail_at_close(std::string("duplicate field `") + kFieldNames[f] + "`", '}');
                    seen[f] = true;
                }
                skip_ws();
                if (p_ == end_) return fail_peek("EOF while parsing an object");
                if (*p_ != ':') return fail_peek("expected `:`");
                ++p_;
                return read_field(f, entry);
            });
            if (!ok) return false;
            for (std::size_t f = 0; f < kFieldCount; ++f)
                if (!seen[f]) return fail_here(std::string("missing field `") + kFieldNames[f] + "`");
        } else if (*p_ == '[') {
            std::size_t count = 0;
            const bool ok = read_items([&] {
                if (count == kFieldCount) return fail_peek("trailing characters");
                return read_field(count++, entry);
            });
            if (!ok) return false;
            if (count < kFieldCount)
                return fail_here("invalid length " + std::to_string(count) + ", expected struct IndexEntry with 6 elements");
        } else {
            return fail_invalid_type("struct IndexEntry");
        }
        add_entry(std::move(entry));
        return true;
    }

    // Appends the entry and its vector (row_) to the table.
    void add_entry(IndexTable::Entry&& entry) {
        IndexTable& t = *table_;
        const std::size_t index = t.entries.size();
        t.entries.push_back(std::move(entry));
        const std::size_t dims = row_.size();
        constexpr std::size_t R = IndexTable::kBlockRows;
        std::size_t& open = open_block_[dims];  // 0: none, else the block's position + 1
        if (open == 0 || t.blocks[open - 1].count == R) {
            t.blocks.push_back({dims, t.values.size(), 0, {}});
            t.values.resize(t.values.size() + dims * R, 0.0f);
            open = t.blocks.size();
        }
        IndexTable::Block& b = t.blocks[open - 1];
        // A block of empty vectors holds no values (and `values` may still
        // be empty, without storage to point into).
        if (dims > 0) {
            float* dst = t.values.data() + b.offset + b.count;
            for (std::size_t i = 0; i < dims; ++i) dst[i * R] = row_[i];
        }
        b.entry[b.count++] = index;
    }

    // The block still filling up for each vector length.
    std::unordered_map<std::size_t, std::size_t> open_block_;
};

}  // namespace

Result<IndexTable> parse_index(std::string_view text) {
    IndexTable table;
    IndexReader reader(text);
    if (!reader.read(table)) return Error::value(reader.error());
    return table;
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
                              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    std::shared_ptr<const IndexTable> table;
    {
        std::lock_guard lock(cache_->mutex);
        if (cache_->table && cache_->key == key) table = cache_->table;
    }
    if (!table) {
        // Read into a buffer that is not cleared first; the file may still
        // grow while it is read.
        std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
        std::unique_ptr<char[]> buffer(new char[capacity]);
        std::size_t got = 0;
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
                continue;
            }
            if (n == 0) break;
            if (errno == EINTR) continue;
            err = errno;
            break;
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

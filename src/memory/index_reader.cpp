// The memory index file's strict reader: the records, on the JSON cursor,
// with the vectors parsed straight into the table's blocks.
#include <string>
#include <unordered_map>

#include "base/json_cursor.hpp"
#include "base/number_text.hpp"
#include "memory/memory.hpp"

namespace tavik::memory {

namespace {

enum class Field { id, path, start_line, end_line, text, vector, other };
constexpr const char* kFieldNames[] = {"id", "path", "start_line", "end_line", "text", "vector"};
constexpr std::size_t kFieldCount = 6;

// Errors name what is wrong and where, past the last byte read: syntax
// errors just past the offending byte, type errors just past the value that
// has the wrong type, record errors (a missing or repeated field, a wrong
// array length) just past the bracket that ends the record. At the end of a
// list or object the error names the container, after a comma the value.
base::JsonCursorOptions index_options() {
    base::JsonCursorOptions o;
    o.max_depth = 128;
    o.place = base::JsonErrorPlace::past_byte;
    o.eof = base::JsonEofText::container;
    return o;
}

// The text of a string in an error: quoted, with Rust's debug escapes.
std::string quoted(std::string_view s) {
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

std::string describe(const base::JsonNumber& n) {
    if (n.kind == base::JsonNumber::unsigned_int) return "integer `" + std::to_string(n.u) + "`";
    if (n.kind == base::JsonNumber::signed_int) return "integer `" + std::to_string(n.i) + "`";
    return "floating point `" + base::json_double(n.f) + "`";
}

class IndexReader : base::JsonCursor {
public:
    IndexReader(std::string_view text, std::string* error) : JsonCursor(text, error, index_options()) {}

    bool read(IndexTable& table) {
        table_ = &table;
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value");
        if (*p_ != '[') return fail_invalid_type("a sequence");
        if (!items([&] { return read_entry(); })) return false;
        skip_ws();
        return at_end() || fail("trailing characters");
    }

private:
    IndexTable* table_ = nullptr;
    std::vector<float> row_;
    std::string scratch_;
    // The block still filling up for each vector length.
    std::unordered_map<std::size_t, std::size_t> open_block_;

    bool read_string(std::string& s) {
        s.clear();
        return string(s);
    }

    // "invalid type: <what is there>, expected <exp>": a scalar is read
    // first and the error is past it; an array or object is not.
    bool fail_invalid_type(const char* expected) {
        std::string found;
        if (at_end()) return fail("EOF while parsing a value");
        switch (*p_) {
        case 'n':
            if (!literal("null", 4)) return false;
            found = "null";
            break;
        case 't':
            if (!literal("true", 4)) return false;
            found = "boolean `true`";
            break;
        case 'f':
            if (!literal("false", 5)) return false;
            found = "boolean `false`";
            break;
        case '"':
            if (!read_string(scratch_)) return false;
            found = "string " + quoted(scratch_);
            break;
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: {
            if (!starts_number(*p_)) return fail("expected value");
            base::JsonNumber n;
            if (!number(n)) return false;
            found = describe(n);
        }
        }
        return fail_after(std::string("invalid type: ") + found + ", expected " + expected);
    }

    // A record error found when its closing bracket was next: the error is
    // past that bracket.
    bool fail_at_close(const std::string& what, char close) {
        skip_ws();
        if (next_is(close)) ++p_;
        return fail_after(what);
    }

    bool read_text_field(std::string& out) {
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value");
        if (*p_ != '"') return fail_invalid_type("a string");
        return read_string(out);
    }

    bool read_u64_field() {
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value");
        if (!starts_number(*p_)) return fail_invalid_type("u64");
        base::JsonNumber n;
        if (!number(n)) return false;
        if (n.kind == base::JsonNumber::unsigned_int || n.minus_zero) return true;  // "-0" is the integer 0
        if (n.kind == base::JsonNumber::signed_int)
            return fail_after("invalid value: integer `" + std::to_string(n.i) + "`, expected u64");
        return fail_after("invalid type: " + describe(n) + ", expected u64");
    }

    // A vector value: a number, widened or narrowed to single precision.
    bool read_f32(float& out) {
        if (!starts_number(*p_)) return fail_invalid_type("f32");
        base::JsonNumber n;
        if (!number(n)) return false;
        out = static_cast<float>(n.as_double());
        return true;
    }

    bool read_vector_field() {
        row_.clear();
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value");
        if (*p_ != '[') return fail_invalid_type("a sequence");
        return items([&] {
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
        default: {
            base::JsonSkipHooks checks;  // the value of a key the record does not know
            return skip(checks);
        }
        }
    }

    static std::size_t field_of(std::string_view key) {
        for (std::size_t i = 0; i < kFieldCount; ++i)
            if (key == kFieldNames[i]) return i;
        return kFieldCount;
    }

    // One record, an object or an array of the fields in their order.
    bool read_entry() {
        IndexTable::Entry entry;
        if (*p_ == '{') {
            bool seen[kFieldCount] = {};
            std::string key;
            const bool ok = items([&] {
                key.clear();
                base::JsonTextSink sink{key};
                base::JsonStringShape shape;
                if (!JsonCursor::key(sink, shape)) return false;
                const std::size_t f = field_of(key);
                if (f < kFieldCount) {
                    if (seen[f]) return fail_at_close(std::string("duplicate field `") + kFieldNames[f] + "`", '}');
                    seen[f] = true;
                }
                return colon() && read_field(f, entry);
            });
            if (!ok) return false;
            for (std::size_t f = 0; f < kFieldCount; ++f)
                if (!seen[f]) return fail_after(std::string("missing field `") + kFieldNames[f] + "`");
        } else if (*p_ == '[') {
            std::size_t count = 0;
            const bool ok = items([&] {
                if (count == kFieldCount) return fail("trailing characters");
                return read_field(count++, entry);
            });
            if (!ok) return false;
            if (count < kFieldCount)
                return fail_after("invalid length " + std::to_string(count) +
                                  ", expected struct IndexEntry with 6 elements");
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
};

}  // namespace

Result<IndexTable> parse_index(std::string_view text) {
    IndexTable table;
    std::string error;
    IndexReader reader(text, &error);
    if (!reader.read(table)) return Error::value(error);
    return table;
}

}  // namespace tavik::memory

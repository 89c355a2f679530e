/*
 * Reads and writes JSON text for nlohmann-based values. One Reader walks a byte range with the
 * cursor p_ and serves each entry point: read_json builds a value, check_json only validates and
 * can record where containers end, read_json_members and read_json_raw_members split a top-level
 * object into members, and read_json_string and scan_json_string read a single literal. Every
 * string goes through scan_string into a sink that decodes into a string, decodes only from the
 * first escape on, or discards. skip_value and raw members also report whether the text is exactly
 * what the compact writer would produce. The writers make compact, depth-limited or indented text
 * and share skip_plain and write_escape with the reader.
 */
#include "base/json.hpp"

#include <charconv>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "base/number_text.hpp"
#include "base/utf8.hpp"

namespace tavik::base {
namespace {

// ---------------------------------------------------------------- reader

// The first byte of [p, end) that a JSON string cannot hold as is: a quote, a
// backslash, a control character, and with `stop_at_non_ascii` any byte from
// 0x80 on; `end` when there is none. Sixteen or eight bytes at a time.
template <bool stop_at_non_ascii>
inline const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
    // Vector path: each block of 16 bytes is compared at once with the quote, the backslash and
    // the control bound.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x20), last_control = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // As signed bytes, those below 0x20 are the controls and, from 0x80 on, the non-ASCII ones.
        const __m128i control = stop_at_non_ascii ? _mm_cmplt_epi8(v, below_space)
                                                  : _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
        // When non-ASCII bytes are not wanted, min_epu8(v, 0x1F) == v marks only unsigned bytes up
        // to 0x1F, so bytes from 0x80 on pass as plain.
        const __m128i special = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        // movemask gives one bit per byte, so the lowest set bit is the first special byte; e.g. a
        // mask of 0b100 returns p + 2.
        if (const int mask = _mm_movemask_epi8(special)) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    // Eight-byte fallback: (x - 0x01...) & ~x sets the high bit of a zero byte, and x is w xored
    // with the quote or backslash pattern, so a zero byte there is a match; (w - 0x20...) & ~w
    // marks bytes below 0x20.
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
        std::uint64_t special = ((w - ones * 0x20) & ~w) | ((q - ones) & ~q) | ((b - ones) & ~b);
        // OR-ing in w itself marks every byte whose high bit is set, that is every non-ASCII byte.
        if (stop_at_non_ascii) special |= w;
        // A borrow can only mark bytes above a marked one: the lowest mark is exact.
        if (special &= highs) return p + __builtin_ctzll(special) / 8;
        p += 8;
    }
    // The tail of fewer than eight bytes is checked one byte at a time by the same rules.
    for (; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || (stop_at_non_ascii && c >= 0x80)) return p;
    }
    return end;
}

// Filled by scan_string: escaped only ever turns true, and canonical only ever turns false.
struct StringShape {
    bool escaped = false;   // holds at least one escape
    bool canonical = true;  // every escape is the one append_json_string writes
};

// p_, depth_ and ws_seen_ carry over between calls and are never reset, so each entry point below
// builds a fresh Reader for its single document.
class Reader {
public:
    Reader(std::string_view text, const JsonReadOptions& options, std::string* error,
           JsonContainerEnds* ends = nullptr)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), options_(options),
          error_(error), ends_(ends) {}

    // Reads one value, then allows only white space before the end of the text.
    bool read_document(JsonValue& out) {
        if (!read_value(out)) return false;
        skip_ws();
        if (p_ != end_) return fail("trailing characters");
        return true;
    }

    // Follows the same grammar as read_document without building a value; when ends_ is set, every
    // container's closing offset is recorded.
    bool check_document() {
        bool canonical = false;  // not asked
        if (!skip_value(canonical)) return false;
        skip_ws();
        if (p_ != end_) return fail("trailing characters");
        return true;
    }

    // The string literal at the reader's start, appended to `out`; nullptr,
    // or the failure's text with `p` at the byte it is about.
    const char* scan_string_at(const char*& p, std::string& out) {
        // p_ has to be at an opening quote: scan_string skips the first byte without looking at
        // it.
        TextSink sink{out};
        StringShape shape;
        const bool ok = scan_string(sink, shape);
        // p moves on failure as well, to the byte the error is about.
        p = p_;
        return ok ? nullptr : last_error_;
    }

    // The literal has to start at the first byte and end at the last, with no white space around
    // it, unlike read_document.
    bool read_string_document(std::string& out) {
        if (p_ == end_ || *p_ != '"') return fail("expected a string");
        out.clear();
        if (!read_string(out)) return false;
        // fail always returns false, so this is true only at the end of the text, and otherwise
        // records the error.
        return p_ == end_ || fail("trailing characters");
    }

    // Keys go to m.key; a string value is decoded straight into m.text, and any other value into
    // m.value, with is_string telling which one is set.
    bool read_members_document(JsonMembers& out) {
        return read_top_members(
            out,
            [&](JsonMember& m) {
                if (!read_key(m.key)) return false;
                if (options_.duplicates == JsonDuplicateKeys::refuse) {
                    // The member being read is already out.members[count - 1], so only earlier
                    // members are compared, e.g. the third key with members 0 and 1; each key
                    // costs one pass over those before it.
                    for (std::size_t i = 0; i + 1 < out.count; ++i) {
                        if (out.members[i].key == m.key) {
                            std::string what = "duplicate field `" + m.key + "`";
                            return fail(what.c_str());
                        }
                    }
                }
                skip_ws();
                // A string value skips JsonValue altogether; m.value keeps whatever it held
                // before.
                if (p_ < end_ && *p_ == '"') {
                    m.is_string = true;
                    m.text.clear();
                    return read_string(m.text);
                }
                m.is_string = false;
                return read_value(m.value);
            },
            [&] { return read_document(out.other); });
    }

    // Members are kept as slices of the input text, with decoded copies made only for strings that
    // hold escapes.
    bool read_raw_members_document(JsonRawMembers& out) {
        const bool ok = read_top_members(
            out, [&](JsonRawMember& m) { return read_raw_member(m); },
            [&] {
                // A top level that is not an object is only checked, and no member is produced.
                bool canonical = true;
                if (!skip_value(canonical)) return false;
                skip_ws();
                return p_ == end_ || fail("trailing characters");
            });
        if (!ok) return false;
        // Decoded texts are pointed at only now: the members' buffers move
        // while the vector grows.
        for (std::size_t i = 0; i < out.count; ++i) {
            JsonRawMember& m = out.members[i];
            // e.g. a key holding \n ends up pointing at key_buf, while a key without escapes stays
            // a slice of the input.
            if (m.key_escaped) m.key = m.key_buf;
            if (m.text_escaped) m.text = m.text_buf;
        }
        return true;
    }

private:
    // A top-level value, when it is an object member by member into
    // out.members[0, count) through `member` (called at a key's quote, or
    // where one is missing), otherwise through `other`.
    template <class Members, class Member, class Other>
    bool read_top_members(Members& out, Member&& member, Other&& other) {
        // Only count is reset: the member entries are kept, so their string buffers are reused
        // when the same `out` is read into again.
        out.count = 0;
        skip_ws();
        if (p_ == end_ || *p_ != '{') {
            out.is_object = false;
            return other();
        }
        out.is_object = true;
        const bool ok = container('}', "EOF while parsing an object", [&] {
            // members grows only when count reaches its size; otherwise an entry from an earlier
            // read is overwritten.
            if (out.count == out.members.size()) out.members.emplace_back();
            return member(out.members[out.count++]);
        });
        if (!ok) return false;
        skip_ws();
        if (p_ != end_) return fail("trailing characters");
        return true;
    }

    // Starts with p_ at the key's opening quote, or where that quote is missing.
    bool read_raw_member(JsonRawMember& m) {
        const char* key_start = p_;
        StringShape key_shape;
        m.key_buf.clear();
        // The sink starts after the opening quote, so key_buf is written only from the first
        // escape on.
        InPlaceSink key_sink{m.key_buf, p_ + 1};
        if (!key_and_colon(key_sink, key_shape)) return false;
        const std::string_view key_and_rest(key_start, static_cast<std::size_t>(p_ - key_start));
        // key_and_colon has moved p_ past any white space and the colon, neither of which holds a
        // quote, so the last quote closes the key; e.g. `"a" :` gives key_text `"a"`.
        m.key_text = key_and_rest.substr(0, key_and_rest.rfind('"') + 1);
        m.key_escaped = key_shape.escaped;
        m.key = m.key_text.substr(1, m.key_text.size() - 2);  // set to key_buf at the end when escaped
        m.key_canonical = key_shape.canonical;
        skip_ws();
        const char* value_start = p_;
        if (p_ < end_ && *p_ == '"') {
            m.is_string = true;
            StringShape shape;
            m.text_buf.clear();
            InPlaceSink sink{m.text_buf, p_ + 1};
            if (!scan_string(sink, shape)) return false;
            m.text_escaped = shape.escaped;
            m.text = std::string_view(value_start + 1, static_cast<std::size_t>(p_ - value_start) - 2);
            m.canonical = shape.canonical;
        } else {
            m.is_string = false;
            m.text_escaped = false;
            m.text = {};
            // Reset just before the skip, so only white space inside this value counts; the space
            // before it was passed above.
            ws_seen_ = false;
            bool canonical = true;
            if (!skip_value(canonical)) return false;
            // e.g. `[1,2]` stays canonical, while `[1, 2]`, a `\/` escape or keys out of byte
            // order clear it.
            m.canonical = canonical && !ws_seen_;
        }
        // raw runs from the value's first byte to the byte after it, quotes included for a string.
        m.raw = std::string_view(value_start, static_cast<std::size_t>(p_ - value_start));
        return true;
    }

    // Checks one value like read_value without building it. `canonical` is
    // cleared unless the text is exactly what the compact writer makes of the
    // value; white space inside it is noted in ws_seen_.
    bool skip_value(bool& canonical) {
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing a value");
        switch (*p_) {
        case 'n':
            return literal("null", 4);
        case 't':
            return literal("true", 4);
        case 'f':
            return literal("false", 5);
        case '"': {
            NullSink sink;
            StringShape shape;
            if (!scan_string(sink, shape)) return false;
            // Only escapes that the writer would not produce clear canonical; literals always
            // match the writer.
            if (!shape.canonical) canonical = false;
            return true;
        }
        case '[':
            // Each item is checked with the same flag, so any item that is not canonical clears it
            // for the whole list.
            return container(']', "EOF while parsing a list", [&] { return skip_value(canonical); });
        case '{': {
            // The writer lists an object's keys once each, in byte order.
            std::string_view previous;
            bool have_previous = false;
            return container('}', "EOF while parsing an object", [&] {
                const char* key_start = p_;
                NullSink sink;
                StringShape shape;
                if (!key_and_colon(sink, shape)) return false;
                const std::string_view key = std::string_view(key_start, static_cast<std::size_t>(p_ - key_start));
                // The key is compared as it stands between its quotes, without decoding; e.g. "b"
                // followed by "a", or a repeated key, clears canonical.
                const std::string_view text = key.substr(1, key.rfind('"') - 1);
                // Any escape in a key clears canonical, so the comparison of undecoded text only
                // matters for keys without escapes.
                if (shape.escaped || (have_previous && !(previous < text))) canonical = false;
                previous = text;
                have_previous = true;
                return skip_value(canonical);
            });
        }
        default: {
            if (!(*p_ == '-' || (*p_ >= '0' && *p_ <= '9'))) return fail("expected value");
            const char* start = p_;
            JsonValue number;
            // The number is read into a value and written back; canonical stays only when that
            // text matches the input byte for byte.
            if (!read_number(number)) return false;
            // The write-back is skipped once canonical is already false, since nothing can set it
            // again.
            if (canonical) {
                number_text_.clear();
                write_number(number);
                if (std::string_view(number_text_) != std::string_view(start, static_cast<std::size_t>(p_ - start)))
                    canonical = false;
            }
            return true;
        }
        }
    }

    // Chooses the writer by the stored number type just as write_compact does, so the comparison
    // is against the writer's own text.
    void write_number(const JsonValue& v) {
        switch (v.type()) {
        case nlohmann::json::value_t::number_integer:
            append_json_int(number_text_, v.get<std::int64_t>());
            break;
        case nlohmann::json::value_t::number_unsigned:
            append_json_uint(number_text_, v.get<std::uint64_t>());
            break;
        default:
            append_json_double(number_text_, v.get<double>());
            break;
        }
    }

    // A member's key and the colon after it.
    bool read_key(std::string& key) {
        key.clear();
        TextSink sink{key};
        StringShape shape;
        return key_and_colon(sink, shape);
    }

    template <class Sink>
    bool key_and_colon(Sink& sink, StringShape& shape) {
        // With no colon yet, an object that ends early is reported as an EOF error.
        if (p_ == end_) return fail("EOF while parsing an object");
        if (*p_ != '"') return fail("key must be a string");
        if (!scan_string(sink, shape)) return false;
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing an object");
        if (*p_ != ':') return fail("expected `:`");
        ++p_;
        return true;
    }

    // After one item of a list or object: 1 when `close` ended the container,
    // 0 when a comma asks for the next item, -1 on error.
    int after_item(char close, const char* eof_text) {
        // fail always returns false, so each `fail(...) ? 0 : -1` here gives -1.
        skip_ws();
        if (p_ == end_) return fail(eof_text) ? 0 : -1;
        if (*p_ == ',') {
            ++p_;
            skip_ws();
            // A comma followed directly by the closing bracket, as in `[1,]`, is refused, with the
            // position at the bracket.
            if (p_ < end_ && *p_ == close) return fail("trailing comma") ? 0 : -1;
            return 0;
        }
        if (*p_ == close) {
            ++p_;
            // Balances the increment made in enter() for this container.
            --depth_;
            return 1;
        }
        return fail(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`") ? 0 : -1;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    const JsonReadOptions& options_;
    std::string* error_;
    JsonContainerEnds* ends_;  // where containers end, when asked
    const char* last_error_ = nullptr;  // the text of the last failure, without its position
    // The number of containers open at p_; enter() checks it against options_.max_depth.
    std::size_t depth_ = 0;
    bool ws_seen_ = false;   // set whenever skip_ws passes over white space
    std::string number_text_;  // scratch for comparing number texts

    // Always returns false, so callers can write `return fail(...)`. The line and column come from
    // a rescan from begin_, done only when error_ is set.
    bool fail(const char* what) {
        last_error_ = what;
        if (error_) {
            std::size_t line = 1, column = 0;
            for (const char* q = begin_; q < p_; ++q) {
                if (*q == '\n') {
                    ++line;
                    column = 0;
                } else {
                    ++column;
                }
            }
            // The column counts bytes, not characters: for "x" at offset 0 it is 1, and for "[1,"
            // failing at the end it stays 3, the last byte.
            if (p_ < end_) ++column;  // the offending byte itself
            *error_ = std::string(what) + " at line " + std::to_string(line) + " column " +
                      std::to_string(column);
        }
        return false;
    }

    // Only the four JSON white-space bytes; a form feed or vertical tab is not skipped.
    void skip_ws() {
        const char* start = p_;
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
        if (p_ != start) ws_seen_ = true;
    }

    // With fewer than n bytes left, the error is placed at the first differing byte: "tru" at the
    // end gives an EOF error, while "tx" fails at x.
    bool literal(const char* word, std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) {
            // Report the first byte that differs, or the end.
            while (p_ < end_ && *p_ == *word) {
                ++p_;
                ++word;
            }
            return fail(p_ == end_ ? "EOF while parsing a value" : "expected ident");
        }
        // With enough bytes left, p_ moves along with i, so the error points at the first byte
        // that differs.
        for (std::size_t i = 0; i < n; ++i, ++p_) {
            if (*p_ != word[i]) return fail("expected ident");
        }
        return true;
    }

    bool read_value(JsonValue& out) {
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing a value");
        switch (*p_) {
        case 'n':
            if (!literal("null", 4)) return false;
            out = nullptr;
            return true;
        case 't':
            if (!literal("true", 4)) return false;
            out = true;
            return true;
        case 'f':
            if (!literal("false", 5)) return false;
            out = false;
            return true;
        case '"': {
            std::string s;
            if (!read_string(s)) return false;
            out = std::move(s);
            return true;
        }
        case '[':
            return read_array(out);
        case '{':
            return read_object(out);
        default:
            if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return read_number(out);
            return fail("expected value");
        }
    }

    // depth_ is raised before the check, e.g. with max_depth 2 `[[1]]` is read and `[[[1]]]` fails
    // at its third bracket.
    bool enter() {
        if (++depth_ > options_.max_depth) return fail("recursion limit exceeded");
        return true;
    }

    // The items of a list or an object at p_ (its opening bracket), one more
    // level of nesting: `item()` reads one (for an object its key, the colon
    // and the value). Where it ends goes to ends_, when asked.
    template <class Item>
    bool container(char close, const char* eof_text, Item&& item) {
        // The slot is reserved before the items, so slots follow the order of the opening
        // brackets; e.g. `[[],{}]` gives ends 6, 2, 4.
        if (!ends_) return container_items(close, eof_text, item);
        const std::size_t index = ends_->size();
        ends_->push_back(0);
        if (!container_items(close, eof_text, item)) return false;
        (*ends_)[index] = static_cast<std::uint32_t>(p_ - 1 - begin_);  // the closing bracket
        return true;
    }

    template <class Item>
    bool container_items(char close, const char* eof_text, Item& item) {
        if (!enter()) return false;
        // Steps over the opening bracket only after the depth check has passed.
        ++p_;
        skip_ws();
        // An empty container closes at once without calling item.
        if (p_ < end_ && *p_ == close) {
            ++p_;
            --depth_;
            return true;
        }
        for (;;) {
            if (!item()) return false;
            const int next = after_item(close, eof_text);
            // Keeps going while a comma asks for another item; stops on the closing bracket (true)
            // or on an error (false).
            if (next != 0) return next > 0;
        }
    }

    bool read_array(JsonValue& out) {
        // Each item is added empty and then filled in place, which avoids a copy.
        out = JsonValue::array();
        auto& items = *out.get_ptr<JsonValue::array_t*>();
        return container(']', "EOF while parsing a list", [&] {
            items.emplace_back();
            return read_value(items.back());
        });
    }

    bool read_object(JsonValue& out) {
        out = JsonValue::object();
        auto& members = *out.get_ptr<JsonValue::object_t*>();
        std::string key;
        return container('}', "EOF while parsing an object", [&] {
            if (!read_key(key)) return false;
            // A repeated key keeps the position of its first use; when duplicates are allowed, its
            // value is reset and read again, so the last value wins.
            auto [it, inserted] = members.try_emplace(key);
            if (!inserted) {
                if (options_.duplicates == JsonDuplicateKeys::refuse) {
                    std::string what = "duplicate field `" + key + "`";
                    return fail(what.c_str());
                }
                it->second = nullptr;
            }
            return read_value(it->second);
        });
    }

    // Length of the valid UTF-8 sequence at p (lead byte >= 0x80), 0 if invalid.
    std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
        // lo and hi narrow the second byte: after E0 it must be A0-BF (no overlong form), after ED
        // 80-9F (no surrogates), after F0 90-BF, and after F4 80-8F (up to U+10FFFF); C0, C1 and
        // F5 on are never leads.
        const unsigned char c = p[0];
        std::size_t n;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return 0;
        }
        // A sequence cut short by the end of the input counts as invalid.
        if (static_cast<std::size_t>(end - p) < n) return 0;
        if (p[1] < lo || p[1] > hi) return 0;
        for (std::size_t i = 2; i < n; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) return 0;
        }
        return n;
    }

    bool hex4(unsigned& v) {
        // With fewer than four digits left, the error is reported at the end of the input.
        if (end_ - p_ < 4) {
            p_ = end_;
            return fail("EOF while parsing a string");
        }
        v = 0;
        for (int i = 0; i < 4; ++i, ++p_) {
            const char c = *p_;
            unsigned d;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else return fail("invalid escape");
            // e.g. "00e9" builds 0, 0, 14, then 14 * 16 + 9 = 233.
            v = v * 16 + d;
        }
        return true;
    }

    // Where decoded string bytes go: into a string, or nowhere (validation only).
    struct TextSink {
        std::string& s;
        void append(const char* p, std::size_t n) { s.append(p, n); }
        void push_back(char c) { s.push_back(c); }
        void code_point(char32_t cp) { utf8_append(s, cp); }
    };
    // Keeps a string in place while it has no escape: from the first escape
    // on, the text read so far and the rest are decoded into `s`.
    struct InPlaceSink {
        std::string& s;
        const char* start;  // the first byte after the opening quote
        // While nothing is being copied, this is the end of the plain text seen so far; it is null
        // until the first append.
        const char* read_to = nullptr;
        bool copying = false;
        void append(const char* p, std::size_t n) {
            if (copying) s.append(p, n);
            else read_to = p + n;
        }
        void begin_copy() {
            if (copying) return;
            copying = true;
            // Copies the unescaped prefix once, and from then on every append goes into s.
            if (read_to) s.assign(start, static_cast<std::size_t>(read_to - start));
        }
        void push_back(char c) {
            begin_copy();
            s.push_back(c);
        }
        void code_point(char32_t cp) {
            begin_copy();
            utf8_append(s, cp);
        }
    };
    // Used where only validity and shape matter, as in skip_value and check_json.
    struct NullSink {
        void append(const char*, std::size_t) {}
        void push_back(char) {}
        void code_point(char32_t) {}
    };

    bool read_string(std::string& s) {
        TextSink sink{s};
        StringShape shape;
        return scan_string(sink, shape);
    }

    // Reads the string literal at p_ (its opening quote) into `s`; notes in
    // `shape` whether it holds escapes and whether each of them is the one
    // append_json_string writes.
    template <class Sink>
    bool scan_string(Sink& s, StringShape& shape) {
        ++p_;  // opening quote
        for (;;) {
            const char* run = p_;
            for (;;) {
                // Stopping at non-ASCII bytes as well means each multi-byte sequence is validated
                // before the run goes on.
                p_ = skip_plain<true>(p_, end_);
                if (p_ == end_) break;
                const auto c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20) break;
                if (c < 0x80) {
                    ++p_;
                    continue;
                }
                const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                                    reinterpret_cast<const unsigned char*>(end_));
                if (n == 0) return fail("invalid UTF-8 in string");
                p_ += n;
            }
            // The plain run since the last escape goes to the sink in one append.
            s.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) return fail("EOF while parsing a string");
            const char c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            // A backslash is the only stop left here, so any other byte is a raw control
            // character.
            if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
            ++p_;
            shape.escaped = true;
            if (p_ == end_) return fail("EOF while parsing a string");
            switch (*p_++) {
            case '"': s.push_back('"'); break;
            case '\\': s.push_back('\\'); break;
            case '/':
                s.push_back('/');
                // The writer never escapes '/', so `\/` is valid but not canonical.
                shape.canonical = false;
                break;
            case 'b': s.push_back('\b'); break;
            case 'f': s.push_back('\f'); break;
            case 'n': s.push_back('\n'); break;
            case 'r': s.push_back('\r'); break;
            case 't': s.push_back('\t'); break;
            case 'u': {
                unsigned cp = 0;
                const char* digits = p_;
                // digits keeps the first hex digit, because hex4 moves p_ past all four.
                if (!hex4(cp)) return false;
                // Only control characters without a short escape are written as
                // \u00xx, in lower-case hex.
                if (cp >= 0x20 || cp == '\b' || cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r' ||
                    (digits[3] >= 'A' && digits[3] <= 'F')) {
                    shape.canonical = false;
                }
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                        return fail("lone leading surrogate in hex escape");
                    }
                    p_ += 2;
                    unsigned low = 0;
                    if (!hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                s.code_point(static_cast<char32_t>(cp));
                break;
            }
            default:
                // Steps back so the error points at the byte after the backslash.
                --p_;
                return fail("invalid escape");
            }
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool read_number(JsonValue& out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_) return fail("EOF while parsing a value");
        std::uint64_t magnitude = 0;
        bool overflow = false;
        const char* int_start = p_;
        if (*p_ == '0') {
            ++p_;
            // A leading zero cannot be followed by a digit, so "01" fails.
            if (p_ < end_ && digit(*p_)) return fail("invalid number");
        } else if (digit(*p_)) {
            while (p_ < end_ && digit(*p_)) {
                const auto d = static_cast<std::uint64_t>(*p_ - '0');
                // Digits past the uint64 range are still read, and the number then goes to
                // from_chars as a double; e.g. 18446744073709551616 overflows on its last digit.
                if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
                else magnitude = magnitude * 10 + d;
                ++p_;
            }
        } else {
            return fail("invalid number");
        }
        const char* int_end = p_;
        bool is_float = false;
        const char* frac_start = p_;
        const char* frac_end = p_;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            frac_start = p_;
            if (p_ == end_ || !digit(*p_)) return fail(p_ == end_ ? "EOF while parsing a value" : "invalid number");
            while (p_ < end_ && digit(*p_)) ++p_;
            frac_end = p_;
            is_float = true;
        }
        long long exponent = 0;
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            bool exp_negative = false;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) exp_negative = *p_++ == '-';
            if (p_ == end_ || !digit(*p_)) return fail(p_ == end_ ? "EOF while parsing a value" : "invalid number");
            while (p_ < end_ && digit(*p_)) {
                // Exponent digits stop being added beyond about 1e9, which keeps exponent bounded;
                // from_chars still reads the full text.
                if (exponent < 1000000000LL) exponent = exponent * 10 + (*p_ - '0');
                ++p_;
            }
            if (exp_negative) exponent = -exponent;
            is_float = true;
        }
        if (!is_float && !overflow) {
            if (!negative) {
                out = magnitude;
            } else if (magnitude == 0) {
                // A bare "-0" becomes an unsigned zero or a negative-zero double, depending on the
                // option.
                if (options_.minus_zero_is_integer)
                    out = std::uint64_t{0};
                else
                    out = -0.0;
            } else if (magnitude <= (std::uint64_t{1} << 63)) {
                // e.g. a magnitude of 5 gives ~4, that is -5; 2^63 gives the int64 minimum without
                // signed overflow.
                out = static_cast<std::int64_t>(~(magnitude - 1));  // two's complement of magnitude
            } else {
                // Negative integers below the int64 range, e.g. -9223372036854775809, become
                // doubles.
                out = -static_cast<double>(magnitude);
            }
            return true;
        }
        double value = 0;
        // Reads the whole text again from start, sign included; both overflow and underflow come
        // back as result_out_of_range.
        const auto result = std::from_chars(start, p_, value, std::chars_format::general);
        if (result.ec == std::errc::result_out_of_range) {
            // Decide between overflow and underflow by the position of the
            // first significant digit.
            long long magnitude10;
            if (*int_start != '0') {
                // e.g. 123e400 has 3 integer digits, so 2 + 400 = 402 and it fails as out of
                // range.
                magnitude10 = static_cast<long long>(int_end - int_start) - 1 + exponent;
            } else {
                const char* q = frac_start;
                while (q < frac_end && *q == '0') ++q;
                // e.g. 0.001e-400 has two zeros after the point: -2 - 1 - 400 = -403, so it
                // becomes zero.
                magnitude10 = -static_cast<long long>(q - frac_start) - 1 + exponent;
            }
            if (magnitude10 >= 0) return fail("number out of range");
            // An underflow becomes a zero with the number's sign instead of an error.
            value = negative ? -0.0 : 0.0;
        } else if (result.ec != std::errc() || result.ptr != p_) {
            return fail("invalid number");
        }
        out = value;
        return true;
    }
};

// ---------------------------------------------------------------- writers

template <class J>
void write_compact(std::string& out, const J& v) {
    // Writes no white space at all, and lists object members in the order their container iterates
    // them.
    switch (v.type()) {
    case nlohmann::json::value_t::null:
        out += "null";
        return;
    case nlohmann::json::value_t::boolean:
        out += v.template get<bool>() ? "true" : "false";
        return;
    case nlohmann::json::value_t::number_integer:
        append_json_int(out, v.template get<std::int64_t>());
        return;
    case nlohmann::json::value_t::number_unsigned:
        append_json_uint(out, v.template get<std::uint64_t>());
        return;
    case nlohmann::json::value_t::number_float:
        append_json_double(out, v.template get<double>());
        return;
    case nlohmann::json::value_t::string:
        append_json_string(out, *v.template get_ptr<const typename J::string_t*>());
        return;
    case nlohmann::json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : *v.template get_ptr<const typename J::array_t*>()) {
            if (!first) out.push_back(',');
            first = false;
            write_compact(out, item);
        }
        out.push_back(']');
        return;
    }
    case nlohmann::json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& member : *v.template get_ptr<const typename J::object_t*>()) {
            if (!first) out.push_back(',');
            first = false;
            append_json_string(out, member.first);
            out.push_back(':');
            write_compact(out, member.second);
        }
        out.push_back('}');
        return;
    }
    default:  // binary and discarded values are never built here
        out += "null";
        return;
    }
}

// level counts the containers already open around v. On passing max_depth it returns false and
// leaves the partial text in out: with max_depth 1, [1] is written, while [[1]] stops after "[".
bool write_limited(std::string& out, const JsonValue& v, std::size_t level, std::size_t max_depth) {
    switch (v.type()) {
    case nlohmann::json::value_t::array: {
        if (level + 1 > max_depth) return false;
        out.push_back('[');
        bool first = true;
        for (const auto& item : *v.get_ptr<const JsonValue::array_t*>()) {
            if (!first) out.push_back(',');
            first = false;
            if (!write_limited(out, item, level + 1, max_depth)) return false;
        }
        out.push_back(']');
        return true;
    }
    case nlohmann::json::value_t::object: {
        if (level + 1 > max_depth) return false;
        out.push_back('{');
        bool first = true;
        for (const auto& member : *v.get_ptr<const JsonValue::object_t*>()) {
            if (!first) out.push_back(',');
            first = false;
            append_json_string(out, member.first);
            out.push_back(':');
            if (!write_limited(out, member.second, level + 1, max_depth)) return false;
        }
        out.push_back('}');
        return true;
    }
    default:
        write_compact(out, v);
        return true;
    }
}

// Two spaces per level.
void indent(std::string& out, std::size_t level) { out.append(level * 2, ' '); }

// Empty containers stay on one line; every other item gets its own line one level deeper, with the
// closing bracket at the container's level. The caller writes the indent before the first line, so
// {"a":[1]} at level 0 takes five lines.
template <class J>
void write_pretty(std::string& out, const J& v, std::size_t level) {
    switch (v.type()) {
    case nlohmann::json::value_t::array: {
        const auto& items = *v.template get_ptr<const typename J::array_t*>();
        if (items.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        bool first = true;
        for (const auto& item : items) {
            if (!first) out += ",\n";
            first = false;
            indent(out, level + 1);
            write_pretty(out, item, level + 1);
        }
        out.push_back('\n');
        indent(out, level);
        out.push_back(']');
        return;
    }
    case nlohmann::json::value_t::object: {
        const auto& members = *v.template get_ptr<const typename J::object_t*>();
        if (members.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        bool first = true;
        for (const auto& member : members) {
            if (!first) out += ",\n";
            first = false;
            indent(out, level + 1);
            append_json_string(out, member.first);
            out += ": ";
            write_pretty(out, member.second, level + 1);
        }
        out.push_back('\n');
        indent(out, level);
        out.push_back('}');
        return;
    }
    default:
        write_compact(out, v);
        return;
    }
}

}  // namespace

// Builds the whole value, or fails with the first error's message and position in error when error
// is set.
bool read_json(std::string_view text, JsonValue& out, std::string* error, const JsonReadOptions& options) {
    Reader reader(text, options, error);
    return reader.read_document(out);
}

// Validates with default options; when ends is given, each container's closing-bracket offset is
// added to it.
bool check_json(std::string_view text, JsonContainerEnds* ends, std::string* error) {
    const JsonReadOptions options;
    Reader reader(text, options, error, ends);
    return reader.check_document();
}

bool read_json_members(std::string_view text, JsonMembers& out, std::string* error, const JsonReadOptions& options) {
    Reader reader(text, options, error);
    return reader.read_members_document(out);
}

bool read_json_string(std::string_view literal, std::string& out) {
    const JsonReadOptions options;
    Reader reader(literal, options, nullptr);
    return reader.read_string_document(out);
}

// p has to point at the opening quote; on return it is past the closing quote, or at the byte the
// returned error is about.
const char* scan_json_string(const char*& p, const char* end, std::string& out) {
    const JsonReadOptions options;
    Reader reader(std::string_view(p, static_cast<std::size_t>(end - p)), options, nullptr);
    return reader.scan_string_at(p, out);
}

bool read_json_raw_members(std::string_view text, JsonRawMembers& out, std::string* error,
                           const JsonReadOptions& options) {
    Reader reader(text, options, error);
    return reader.read_raw_members_document(out);
}

namespace {

// The escape of a byte that a JSON string cannot hold as is (a quote, a
// backslash or a control character), written at `out`; returns its end.
char* write_escape(char* out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    out[0] = '\\';
    switch (c) {
    case '"': out[1] = '"'; return out + 2;
    case '\\': out[1] = '\\'; return out + 2;
    case '\b': out[1] = 'b'; return out + 2;
    case '\f': out[1] = 'f'; return out + 2;
    case '\n': out[1] = 'n'; return out + 2;
    case '\r': out[1] = 'r'; return out + 2;
    case '\t': out[1] = 't'; return out + 2;
    default:
        out[1] = 'u';
        out[2] = '0';
        out[3] = '0';
        out[4] = kHex[c >> 4];
        out[5] = kHex[c & 0xF];
        return out + 6;
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    // The reserve covers text with no escapes, and each escape grows the string further.
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    for (;;) {
        const char* special = skip_plain<false>(p, end);
        out.append(p, static_cast<std::size_t>(special - p));
        if (special == end) break;
        char escape[6];
        out.append(escape, static_cast<std::size_t>(write_escape(escape, static_cast<unsigned char>(*special)) - escape));
        p = special + 1;
    }
    out.push_back('"');
}

// Nothing is checked against a bound: out needs room for up to 6 bytes per input byte plus the 2
// quotes, e.g. 62 bytes for 10 control bytes.
char* write_json_string(char* out, std::string_view s) {
    *out++ = '"';
    const char* p = s.data();
    const char* const end = p + s.size();
    for (;;) {
        const char* special = skip_plain<false>(p, end);
        // Skips the copy for an empty run, as at two adjacent special bytes.
        if (special != p) {
            std::memcpy(out, p, static_cast<std::size_t>(special - p));
            out += special - p;
        }
        if (special == end) break;
        out = write_escape(out, static_cast<unsigned char>(*special));
        p = special + 1;
    }
    *out++ = '"';
    return out;
}

void write_json(std::string& out, const JsonValue& v) { write_compact(out, v); }
void write_json(std::string& out, const OrderedJsonValue& v) { write_compact(out, v); }

std::string to_json_text(const JsonValue& v) {
    std::string out;
    write_compact(out, v);
    return out;
}

std::string to_json_text(const OrderedJsonValue& v) {
    std::string out;
    write_compact(out, v);
    return out;
}

// outer_levels counts the containers already open around v, so max_depth limits the total depth.
bool write_json_within(std::string& out, const JsonValue& v, std::size_t max_depth, std::size_t outer_levels) {
    return write_limited(out, v, outer_levels, max_depth);
}

void write_json_pretty(std::string& out, const JsonValue& v, std::size_t indent_level) {
    write_pretty(out, v, indent_level);
}
void write_json_pretty(std::string& out, const OrderedJsonValue& v, std::size_t indent_level) {
    write_pretty(out, v, indent_level);
}

std::string to_json_pretty_text(const JsonValue& v) {
    std::string out;
    write_pretty(out, v, 0);
    return out;
}

std::string to_json_pretty_text(const OrderedJsonValue& v) {
    std::string out;
    write_pretty(out, v, 0);
    return out;
}

// A scalar counts 0 and each container adds one above its deepest child: [] is 1 and {"a":[1]} is
// 2.
std::size_t json_depth(const JsonValue& v) {
    std::size_t deepest = 0;
    if (v.is_array()) {
        for (const auto& item : *v.get_ptr<const JsonValue::array_t*>()) {
            const std::size_t d = json_depth(item);
            if (d > deepest) deepest = d;
        }
        return deepest + 1;
    }
    if (v.is_object()) {
        for (const auto& member : *v.get_ptr<const JsonValue::object_t*>()) {
            const std::size_t d = json_depth(member.second);
            if (d > deepest) deepest = d;
        }
        return deepest + 1;
    }
    return 0;
}

}  // namespace tavik::base

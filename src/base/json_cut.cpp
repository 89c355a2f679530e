// json_pretty_cut: the two-space pretty text of a JSON text, written from the
// text itself. One pass (check_json) checks the text and notes where each
// array and object ends; the writing pass then walks the text, visiting each
// object's members in key order (a small table of member offsets per object,
// sorted by decoded key), writes through the pretty JsonWriter into an
// output that takes no more than the limit, and stops once past it. Its
// output is byte for byte what read_json and to_json_pretty_text give, cut
// at the limit.
#include <algorithm>
#include <cstring>

#include "base/json.hpp"
#include "base/json_cursor.hpp"
#include "base/utf8.hpp"

namespace tavik::base {
namespace {

// Offsets are 32-bit, with the top bit marking a decoded key: longer texts
// take the value tree.
constexpr std::size_t kLongestStreamed = std::size_t{1} << 30;
constexpr std::uint32_t kNoContainer = 0xFFFFFFFF;
constexpr std::uint32_t kDecodedKey = 0x80000000;

// One member of an object: its key literal's offset, or (with kDecodedKey)
// the offset of its decoded form in the object's key store, which holds
// [u32 literal offset][u32 length][bytes]; and the index of its value among
// the containers, when the value is one.
struct Member {
    std::uint32_t key;
    std::uint32_t container;
};

std::uint32_t load_u32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store_u32(std::string& out, std::uint32_t v) {
    char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    out.append(bytes, sizeof v);
}

// The writer's output: the pretty text up to `cap` bytes, then nothing more.
class CutOut {
public:
    CutOut(std::string& out, std::size_t cap, std::string& piece) : out_(out), cap_(cap), piece_(piece) {}
    bool full() const { return out_.size() >= cap_; }
    void put(std::string_view s) { out_.append(s.data(), std::min(s.size(), cap_ - out_.size())); }
    void put(char c) {
        if (!full()) out_.push_back(c);
    }
    void pad(std::size_t spaces) { out_.append(std::min(spaces, cap_ - out_.size()), ' '); }
    // A decoded string, escaped a piece at a time.
    void string(std::string_view s) {
        constexpr std::size_t kPiece = std::size_t{1} << 16;
        put('"');
        for (std::size_t at = 0; at < s.size() && !full(); at += kPiece) {
            piece_.clear();
            append_json_string(piece_, s.substr(at, kPiece));  // bytewise: any cut will do
            put(std::string_view(piece_).substr(1, piece_.size() - 2));
        }
        put('"');
    }
    template <class T>
    void number(T v, void (*append)(std::string&, T)) {
        piece_.clear();
        append(piece_, v);
        put(piece_);
    }

private:
    std::string& out_;
    std::size_t cap_;
    std::string& piece_;  // scratch
};

class PrettyCutWriter {
public:
    // The text must have passed check_json, which filled `ends`.
    PrettyCutWriter(std::string_view text, const JsonContainerEnds& ends, std::size_t limit, std::string& out)
        : src_(text), ends_(ends),
          w_(CutOut(out, limit == static_cast<std::size_t>(-1) ? limit : limit + 1, piece_), JsonLayout::pretty) {}

    // Writes the whole value; false when the output went past the limit
    // (the output then holds exactly one byte more than the limit).
    bool document() { return value(skip_ws(0), 0) && !w_.out().full(); }

private:
    std::string_view src_;
    const JsonContainerEnds& ends_;
    std::string scratch_;  // a decoded string
    std::string piece_;    // scratch of the output
    JsonWriter<CutOut> w_;

    // Whether the output has room left.
    bool room() { return !w_.out().full(); }

    std::size_t skip_ws(std::size_t p) const {
        while (p < src_.size() && JsonCursor::is_space(src_[p])) ++p;
        return p;
    }

    // Past the closing quote of the string literal at `p`; `escaped` tells
    // whether it holds a backslash.
    std::size_t string_end(std::size_t p, bool& escaped) const {
        const char* const begin = src_.data();
        const char* const end = begin + src_.size();
        const char* at = begin + p + 1;
        const char* quote = static_cast<const char*>(std::memchr(at, '"', static_cast<std::size_t>(end - at)));
        escaped = false;
        for (;;) {
            const char* backslash =
                static_cast<const char*>(std::memchr(at, '\\', static_cast<std::size_t>(quote - at)));
            if (!backslash) return static_cast<std::size_t>(quote + 1 - begin);
            escaped = true;
            at = backslash + 2;  // past the escaped character
            if (at > quote) quote = static_cast<const char*>(std::memchr(at, '"', static_cast<std::size_t>(end - at)));
        }
    }

    // Past the number, string or literal at `p`.
    std::size_t scalar_end(std::size_t p) const {
        switch (src_[p]) {
        case '"': {
            bool escaped;
            return string_end(p, escaped);
        }
        case 't':
        case 'n':
            return p + 4;
        case 'f':
            return p + 5;
        default:
            while (p < src_.size() && ((src_[p] >= '0' && src_[p] <= '9') || src_[p] == '-' || src_[p] == '+' ||
                                       src_[p] == '.' || src_[p] == 'e' || src_[p] == 'E'))
                ++p;
            return p;
        }
    }

    // The index of the first container after container `i` and all that it
    // holds: those inside it end before it does, those after it end after.
    std::uint32_t next_sibling(std::uint32_t i) const {
        const std::uint32_t end = ends_[i];
        const std::size_t n = ends_.size();
        std::size_t lo = std::size_t{i} + 1, hi = lo, step = 1;
        while (hi < n && ends_[hi] < end) {
            lo = hi + 1;
            hi = lo + step;
            step *= 2;
        }
        hi = std::min(hi, n);
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (ends_[mid] < end) lo = mid + 1;
            else hi = mid;
        }
        return static_cast<std::uint32_t>(lo);
    }

    bool value(std::size_t p, std::uint32_t container) {
        if (src_[p] == '[') return array(p, container);
        if (src_[p] == '{') return object(p, container);
        return scalar(p);
    }

    bool scalar(std::size_t p) {
        const std::size_t end = scalar_end(p);
        const std::string_view text = src_.substr(p, end - p);
        switch (src_[p]) {
        case '"':
            string(text);
            break;
        case 't':
        case 'f':
        case 'n':
            w_.raw(text);
            break;
        default:
            number(text);
            break;
        }
        return room();
    }

    // An integer of up to 18 digits is written as it stands; any other
    // number as the reader reads it and the writer writes it.
    void number(std::string_view text) {
        const std::size_t digits = text[0] == '-' ? 1 : 0;
        bool plain = text.size() - digits <= 18 && text != "-0";
        for (std::size_t i = digits; plain && i < text.size(); ++i) plain = text[i] >= '0' && text[i] <= '9';
        JsonCursor cursor(text);
        JsonNumber n;
        if (plain || !cursor.number(n)) {  // (the text was checked: it reads)
            w_.raw(text);
        } else if (n.kind == JsonNumber::unsigned_int) {
            w_.uint64(n.u);
        } else if (n.kind == JsonNumber::signed_int) {
            w_.int64(n.i);
        } else {
            w_.number(n.f);
        }
    }

    // A string literal without escapes is written as it stands; any other
    // is decoded and escaped again.
    void string(std::string_view literal) {
        if (!std::memchr(literal.data(), '\\', literal.size())) {
            w_.raw(literal);
            return;
        }
        scratch_.clear();
        const char* p = literal.data();
        if (scan_json_string(p, literal.data() + literal.size(), scratch_)) w_.raw(literal);  // not reached
        else w_.string(scratch_);
    }

    bool array(std::size_t p, std::uint32_t container) {
        w_.begin_array();
        p = skip_ws(p + 1);
        std::uint32_t child = container + 1;
        while (src_[p] != ']') {
            if (src_[p] == '[' || src_[p] == '{') {
                if (!value(p, child)) return false;
                p = ends_[child] + std::size_t{1};
                child = next_sibling(child);
            } else {
                if (!scalar(p)) return false;
                p = scalar_end(p);
            }
            p = skip_ws(p);
            if (src_[p] != ',') break;
            p = skip_ws(p + 1);
        }
        w_.end_array();
        return room();
    }

    // Calls f(key offset, past the key, key escaped, container index or
    // kNoContainer) for each member of the object whose first member is at
    // `p`, in text order.
    template <class F>
    void each_member(std::size_t p, std::uint32_t container, F&& f) const {
        std::uint32_t child = container + 1;
        for (;;) {
            bool key_escaped;
            const std::size_t key_end = string_end(p, key_escaped);
            const std::size_t v = skip_ws(skip_ws(key_end) + 1);  // past the colon
            std::size_t after;
            std::uint32_t value_container = kNoContainer;
            if (src_[v] == '[' || src_[v] == '{') {
                value_container = child;
                after = ends_[child] + std::size_t{1};
                child = next_sibling(child);
            } else {
                after = scalar_end(v);
            }
            f(p, key_end, key_escaped, value_container);
            p = skip_ws(after);
            if (src_[p] != ',') return;
            p = skip_ws(p + 1);
        }
    }

    std::uint32_t literal_offset(const Member& m, const std::string& keys) const {
        return (m.key & kDecodedKey) ? load_u32(keys.data() + (m.key & ~kDecodedKey)) : m.key;
    }

    std::string_view key_of(const Member& m, const std::string& keys) const {
        if (m.key & kDecodedKey) {
            const char* entry = keys.data() + (m.key & ~kDecodedKey);
            return {entry + 8, load_u32(entry + 4)};
        }
        const char* begin = src_.data() + m.key + 1;
        const char* quote = static_cast<const char*>(std::memchr(begin, '"', src_.size() - m.key - 1));
        return {begin, static_cast<std::size_t>(quote - begin)};
    }

    bool object(std::size_t p, std::uint32_t container) {
        w_.begin_object();
        p = skip_ws(p + 1);
        if (src_[p] == '}') {
            w_.end_object();
            return room();
        }
        // Counted first, so that neither table grows by copying.
        std::size_t count = 0, key_bytes = 0;
        each_member(p, container, [&](std::size_t key, std::size_t key_end, bool key_escaped, std::uint32_t) {
            ++count;
            if (key_escaped) key_bytes += 8 + (key_end - key - 2);  // decoding never lengthens
        });
        std::vector<Member> members;
        members.reserve(count);
        std::string keys;
        keys.reserve(key_bytes);
        each_member(p, container, [&](std::size_t key, std::size_t key_end, bool key_escaped, std::uint32_t value) {
            if (!key_escaped) {
                members.push_back({static_cast<std::uint32_t>(key), value});
                return;
            }
            const std::size_t at = keys.size();
            store_u32(keys, static_cast<std::uint32_t>(key));
            store_u32(keys, 0);
            const char* q = src_.data() + key;
            (void)scan_json_string(q, src_.data() + key_end, keys);
            const auto length = static_cast<std::uint32_t>(keys.size() - at - 8);
            std::memcpy(keys.data() + at + 4, &length, sizeof length);
            members.push_back({static_cast<std::uint32_t>(at) | kDecodedKey, value});
        });
        // By key bytes, then in text order; of a repeated key the last one counts.
        std::sort(members.begin(), members.end(), [&](const Member& a, const Member& b) {
            const int c = key_of(a, keys).compare(key_of(b, keys));
            return c != 0 ? c < 0 : literal_offset(a, keys) < literal_offset(b, keys);
        });
        for (std::size_t i = 0; i < members.size(); ++i) {
            const Member& m = members[i];
            const std::string_view key = key_of(m, keys);
            if (i + 1 < members.size() && key == key_of(members[i + 1], keys)) continue;
            const std::size_t literal = literal_offset(m, keys);
            bool key_escaped;
            const std::size_t key_end = string_end(literal, key_escaped);
            if (key_escaped) w_.key(key);
            else w_.key_literal(src_.substr(literal, key_end - literal));
            if (!room()) return false;
            const std::size_t v = skip_ws(skip_ws(key_end) + 1);
            if (!(m.container == kNoContainer ? scalar(v) : value(v, m.container))) return false;
        }
        w_.end_object();
        return room();
    }
};

}  // namespace

std::optional<JsonPrettyCut> json_pretty_cut(std::string_view text, std::size_t limit) {
    JsonPrettyCut cut;
    if (text.size() >= kLongestStreamed) {
        JsonValue v;
        if (!read_json(text, v)) return std::nullopt;
        cut.text = to_json_pretty_text(v);
        cut.truncated = cut.text.size() > limit;
    } else {
        JsonContainerEnds ends;
        if (!check_json(text, &ends)) return std::nullopt;
        cut.truncated = !PrettyCutWriter(text, ends, limit, cut.text).document();
    }
    if (cut.truncated) cut.text.resize(utf8_floor_boundary(cut.text, limit));
    return cut;
}

}  // namespace tavik::base

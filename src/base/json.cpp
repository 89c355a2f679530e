#include "base/json.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "base/number_text.hpp"
#include "base/utf8.hpp"

namespace tavik::base {
namespace {

// ---------------------------------------------------------------- reader

// Length of the valid UTF-8 sequence at p (lead byte >= 0x80), 0 if invalid.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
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
    if (static_cast<std::size_t>(end - p) < n) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < n; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return n;
}

// Four hex digits of a \u escape; nullptr, or the error's text.
const char* hex4(const char*& p, const char* end, unsigned& v) {
    if (end - p < 4) {
        p = end;
        return "EOF while parsing a string";
    }
    v = 0;
    for (int i = 0; i < 4; ++i, ++p) {
        const char c = *p;
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return "invalid escape";
        v = v * 16 + d;
    }
    return nullptr;
}

}  // namespace

const char* scan_json_string(const char*& p, const char* end, std::string& s) {
    ++p;  // opening quote
    for (;;) {
        const char* run = p;
        for (;;) {
            // Eight bytes at a time while none is a quote, a backslash, a
            // control character or non-ASCII.
            while (end - p >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p, 8);
                constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
                const std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
                const std::uint64_t special = w | ((w - ones * 0x20) & ~w) | ((q - ones) & ~q) | ((b - ones) & ~b);
                if (special & highs) break;
                p += 8;
            }
            if (p == end) break;
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\' || c < 0x20) break;
            if (c < 0x80) {
                ++p;
                continue;
            }
            const std::size_t n =
                utf8_sequence(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
            if (n == 0) return "invalid UTF-8 in string";
            p += n;
        }
        s.append(run, static_cast<std::size_t>(p - run));
        if (p == end) return "EOF while parsing a string";
        const char c = *p;
        if (c == '"') {
            ++p;
            return nullptr;
        }
        if (c != '\\') return "control character (\\u0000-\\u001F) found while parsing a string";
        ++p;
        if (p == end) return "EOF while parsing a string";
        switch (*p++) {
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case '/': s.push_back('/'); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
            unsigned cp = 0;
            if (const char* what = hex4(p, end, cp)) return what;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return "lone trailing surrogate in hex escape";
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return "lone leading surrogate in hex escape";
                p += 2;
                unsigned low = 0;
                if (const char* what = hex4(p, end, low)) return what;
                if (low < 0xDC00 || low > 0xDFFF) return "lone leading surrogate in hex escape";
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            utf8_append(s, static_cast<char32_t>(cp));
            break;
        }
        default:
            --p;
            return "invalid escape";
        }
    }
}

namespace {


class Reader {
public:
    Reader(std::string_view text, const JsonReadOptions& options, std::string* error)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), options_(options),
          error_(error) {}

    bool read_document(JsonValue& out) {
        if (!read_value(out)) return false;
        skip_ws();
        if (p_ != end_) return fail("trailing characters");
        return true;
    }

    bool read_members_document(JsonMembers& out) {
        out.count = 0;
        skip_ws();
        if (p_ == end_ || *p_ != '{') {
            out.is_object = false;
            return read_document(out.other);
        }
        out.is_object = true;
        if (!enter()) return false;
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            --depth_;
        } else {
            for (;;) {
                if (out.count == out.members.size()) out.members.emplace_back();
                JsonMember& m = out.members[out.count++];
                if (!read_key(m.key)) return false;
                if (options_.duplicates == JsonDuplicateKeys::refuse) {
                    for (std::size_t i = 0; i + 1 < out.count; ++i) {
                        if (out.members[i].key == m.key) {
                            std::string what = "duplicate field `" + m.key + "`";
                            return fail(what.c_str());
                        }
                    }
                }
                skip_ws();
                if (p_ < end_ && *p_ == '"') {
                    m.is_string = true;
                    m.text.clear();
                    if (!read_string(m.text)) return false;
                } else {
                    m.is_string = false;
                    if (!read_value(m.value)) return false;
                }
                const int next = after_item('}', "EOF while parsing an object");
                if (next < 0) return false;
                if (next > 0) break;
            }
        }
        skip_ws();
        if (p_ != end_) return fail("trailing characters");
        return true;
    }

private:
    // A member's key and the colon after it.
    bool read_key(std::string& key) {
        if (p_ == end_) return fail("EOF while parsing an object");
        if (*p_ != '"') return fail("key must be a string");
        key.clear();
        if (!read_string(key)) return false;
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing an object");
        if (*p_ != ':') return fail("expected `:`");
        ++p_;
        return true;
    }

    // After one item of a list or object: 1 when `close` ended the container,
    // 0 when a comma asks for the next item, -1 on error.
    int after_item(char close, const char* eof_text) {
        skip_ws();
        if (p_ == end_) return fail(eof_text) ? 0 : -1;
        if (*p_ == ',') {
            ++p_;
            skip_ws();
            if (p_ < end_ && *p_ == close) return fail("trailing comma") ? 0 : -1;
            return 0;
        }
        if (*p_ == close) {
            ++p_;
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
    std::size_t depth_ = 0;

    bool fail(const char* what) {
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
            if (p_ < end_) ++column;  // the offending byte itself
            *error_ = std::string(what) + " at line " + std::to_string(line) + " column " +
                      std::to_string(column);
        }
        return false;
    }

    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool literal(const char* word, std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) {
            // Report the first byte that differs, or the end.
            while (p_ < end_ && *p_ == *word) {
                ++p_;
                ++word;
            }
            return fail(p_ == end_ ? "EOF while parsing a value" : "expected ident");
        }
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

    bool enter() {
        if (++depth_ > options_.max_depth) return fail("recursion limit exceeded");
        return true;
    }

    bool read_array(JsonValue& out) {
        if (!enter()) return false;
        ++p_;
        out = JsonValue::array();
        auto& items = *out.get_ptr<JsonValue::array_t*>();
        skip_ws();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            --depth_;
            return true;
        }
        for (;;) {
            items.emplace_back();
            if (!read_value(items.back())) return false;
            const int next = after_item(']', "EOF while parsing a list");
            if (next != 0) return next > 0;
        }
    }

    bool read_object(JsonValue& out) {
        if (!enter()) return false;
        ++p_;
        out = JsonValue::object();
        auto& members = *out.get_ptr<JsonValue::object_t*>();
        skip_ws();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            --depth_;
            return true;
        }
        std::string key;
        for (;;) {
            if (!read_key(key)) return false;
            auto [it, inserted] = members.try_emplace(key);
            if (!inserted) {
                if (options_.duplicates == JsonDuplicateKeys::refuse) {
                    std::string what = "duplicate field `" + key + "`";
                    return fail(what.c_str());
                }
                it->second = nullptr;
            }
            if (!read_value(it->second)) return false;
            const int next = after_item('}', "EOF while parsing an object");
            if (next != 0) return next > 0;
        }
    }

    bool read_string(std::string& s) {
        if (const char* what = scan_json_string(p_, end_, s)) return fail(what);
        return true;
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
            if (p_ < end_ && digit(*p_)) return fail("invalid number");
        } else if (digit(*p_)) {
            while (p_ < end_ && digit(*p_)) {
                const auto d = static_cast<std::uint64_t>(*p_ - '0');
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
                out = -0.0;
            } else if (magnitude <= (std::uint64_t{1} << 63)) {
                out = static_cast<std::int64_t>(~(magnitude - 1));  // two's complement of magnitude
            } else {
                out = -static_cast<double>(magnitude);
            }
            return true;
        }
        double value = 0;
        const auto result = std::from_chars(start, p_, value, std::chars_format::general);
        if (result.ec == std::errc::result_out_of_range) {
            // Decide between overflow and underflow by the position of the
            // first significant digit.
            long long magnitude10;
            if (*int_start != '0') {
                magnitude10 = static_cast<long long>(int_end - int_start) - 1 + exponent;
            } else {
                const char* q = frac_start;
                while (q < frac_end && *q == '0') ++q;
                magnitude10 = -static_cast<long long>(q - frac_start) - 1 + exponent;
            }
            if (magnitude10 >= 0) return fail("number out of range");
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

void indent(std::string& out, std::size_t level) { out.append(level * 2, ' '); }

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

bool read_json(std::string_view text, JsonValue& out, std::string* error, const JsonReadOptions& options) {
    Reader reader(text, options, error);
    return reader.read_document(out);
}

bool read_json_members(std::string_view text, JsonMembers& out, std::string* error, const JsonReadOptions& options) {
    Reader reader(text, options, error);
    return reader.read_members_document(out);
}

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    std::size_t run = 0;
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Skip eight bytes at a time while none needs an escape.
        while (s.size() - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            const std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
            if ((((w - ones * 0x20) & ~w) | ((q - ones) & ~q) | ((b - ones) & ~b)) & highs) break;
            i += 8;
        }
        if (i == s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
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

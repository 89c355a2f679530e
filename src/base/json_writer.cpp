// String literals, and JSON values written through the writer.
#include "base/json_writer.hpp"

#include "base/json.hpp"
#include "base/json_cursor.hpp"

namespace tavik::base {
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

// `v` through `w`; false once an array or object would open deeper than
// `max_depth` levels (those already open in `w` counted).
template <class Out, class J>
bool write_value(JsonWriter<Out>& w, const J& v, std::size_t max_depth) {
    // Returns false without closing the brackets already open, which leaves w in the middle of a
    // value; write_json_value then restores the writer's count. With max_depth 1 at depth 0, [1]
    // is written, but [[1]] stops at the inner bracket because 2 > 1.
    switch (v.type()) {
    case nlohmann::json::value_t::null:
        w.null();
        return true;
    case nlohmann::json::value_t::boolean:
        w.boolean(v.template get<bool>());
        return true;
    case nlohmann::json::value_t::number_integer:
        w.int64(v.template get<std::int64_t>());
        return true;
    case nlohmann::json::value_t::number_unsigned:
        w.uint64(v.template get<std::uint64_t>());
        return true;
    case nlohmann::json::value_t::number_float:
        w.number(v.template get<double>());
        return true;
    case nlohmann::json::value_t::string:
        w.string(*v.template get_ptr<const typename J::string_t*>());
        return true;
    case nlohmann::json::value_t::array:
        if (w.depth() + 1 > max_depth) return false;
        w.begin_array();
        for (const auto& item : *v.template get_ptr<const typename J::array_t*>()) {
            if (!write_value(w, item, max_depth)) return false;
        }
        w.end_array();
        return true;
    case nlohmann::json::value_t::object:
        if (w.depth() + 1 > max_depth) return false;
        w.begin_object();
        for (const auto& member : *v.template get_ptr<const typename J::object_t*>()) {
            w.key(member.first);
            if (!write_value(w, member.second, max_depth)) return false;
        }
        w.end_object();
        return true;
    default:  // binary and discarded values are never built here
        w.null();
        return true;
    }
}

// Used as a depth limit, w.depth() + 1 can never exceed it, so write_value never stops early.
constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

template <class J>
void write_whole(std::string& out, const J& v, JsonLayout layout) {
    JsonTextWriter w(out, layout);
    // The result is dropped because no depth limit is set.
    write_value(w, v, kNoLimit);
}

template <class J>
std::string whole_text(const J& v, JsonLayout layout) {
    std::string out;
    write_whole(out, v, layout);
    return out;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    // Reserves room for the text as if nothing needed escaping; each escape grows it further.
    // json_plain_run_end finds the next byte to escape, and the run before that byte is copied
    // whole.
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    for (;;) {
        const char* special = json_plain_run_end<false>(p, end);
        out.append(p, static_cast<std::size_t>(special - p));
        if (special == end) break;
        char escape[6];
        out.append(escape, static_cast<std::size_t>(write_escape(escape, static_cast<unsigned char>(*special)) - escape));
        p = special + 1;
    }
    out.push_back('"');
}

char* write_json_string(char* out, std::string_view s) {
    *out++ = '"';
    const char* p = s.data();
    const char* const end = p + s.size();
    for (;;) {
        const char* special = json_plain_run_end<false>(p, end);
        // A run is empty when two escapes meet or the string starts with one, and then nothing is
        // copied.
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

bool write_json_value(JsonTextWriter& w, const JsonValue& v, std::size_t max_depth) {
    const std::size_t depth = w.depth();
    if (write_value(w, v, max_depth)) return true;
    // The bytes already written stay in w's output. close_to only sets the count of open
    // containers back to what it was, so later calls go on as if this value were whole.
    w.close_to(depth);
    return false;
}


void write_json(std::string& out, const JsonValue& v) { write_whole(out, v, JsonLayout::compact); }
void write_json(std::string& out, const OrderedJsonValue& v) { write_whole(out, v, JsonLayout::compact); }
std::string to_json_text(const JsonValue& v) { return whole_text(v, JsonLayout::compact); }
std::string to_json_text(const OrderedJsonValue& v) { return whole_text(v, JsonLayout::compact); }

// With max_depth 3 and outer_levels 1, the value gets two levels of its own. On failure, whatever
// was written before the failing container stays in out, unclosed.
bool write_json_within(std::string& out, const JsonValue& v, std::size_t max_depth, std::size_t outer_levels) {
    // The levels it is written into count as open ones.
    if (outer_levels > max_depth) {
        if (v.is_array() || v.is_object()) return false;
        // Keeps the unsigned subtraction below at zero instead of letting it wrap around past
        // zero.
        max_depth = outer_levels;  // a scalar opens none
    }
    JsonTextWriter w(out);
    return write_value(w, v, max_depth - outer_levels);
}

std::string to_json_pretty_text(const JsonValue& v) { return whole_text(v, JsonLayout::pretty); }
std::string to_json_pretty_text(const OrderedJsonValue& v) { return whole_text(v, JsonLayout::pretty); }

}  // namespace tavik::base

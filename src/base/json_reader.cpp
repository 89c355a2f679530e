// The strict reader of json.hpp: values, members of a top-level object
// (built or kept as text), the check that the pretty cut runs first, and
// single string literals. Built on the JSON cursor with the options of
// JsonReadOptions; errors point at the byte they are about.
#include <utility>

#include "base/json.hpp"
#include "base/json_cursor.hpp"
#include "base/number_text.hpp"

namespace tavik::base {
namespace {

// Only max_depth is taken from the caller's options; Reader keeps the options themselves and
// handles duplicate keys and minus zero on its own.
JsonCursorOptions cursor_options(const JsonReadOptions& options) {
    JsonCursorOptions c;
    c.max_depth = options.max_depth;
    c.place = JsonErrorPlace::at_byte;
    c.eof = JsonEofText::expected;
    return c;
}

// Notes in `ends` (when given) where each array and object ends.
struct EndsHooks : JsonSkipHooks {
    JsonContainerEnds* ends;
    const char* begin;
    // Pushes a slot for the container being opened and returns its index, which close later fills
    // with the closing bracket's byte offset from begin. The slots therefore come in order of
    // opening, so "[[]]" gives {3, 2}. Without ends it returns 0 and close writes nothing.
    std::uint32_t open(const char*) {
        if (!ends) return 0;
        const auto index = static_cast<std::uint32_t>(ends->size());
        ends->push_back(0);
        return index;
    }
    void close(std::uint32_t mark, const char* bracket) {
        if (ends) (*ends)[mark] = static_cast<std::uint32_t>(bracket - begin);
    }
};

// Clears `canonical` unless the value's text is exactly what the compact
// writer makes of the value (white space aside, which the reader notes).
struct CanonicalHooks : JsonSkipHooks {
    bool canonical = true;
    std::string number_text;  // scratch
    // A previous with null data means this is the object's first key, so nothing is compared.
    // After that each key must sort strictly after the one before, so a repeated or out-of-order
    // key clears canonical, as does any escape in a key.
    void key(std::string_view previous, std::string_view key, const JsonStringShape& shape) {
        // The writer lists an object's keys once each, in byte order.
        if (shape.escaped || (previous.data() && !(previous < key))) canonical = false;
    }
    void string(const JsonStringShape& shape) {
        if (!shape.canonical) canonical = false;
    }
    // Writes the number again with the writer's own formatter for its kind and compares the result
    // with the source bytes. For example, "1.50" read as a double comes back as "1.5", which
    // clears canonical. Once canonical is cleared, no more formatting is done.
    void number(const JsonNumberText& t, const JsonNumber& n) {
        if (!canonical) return;
        number_text.clear();
        if (n.kind == JsonNumber::unsigned_int) append_json_uint(number_text, n.u);
        else if (n.kind == JsonNumber::signed_int) append_json_int(number_text, n.i);
        else append_json_double(number_text, n.f);
        if (std::string_view(number_text) != std::string_view(t.start, static_cast<std::size_t>(t.end - t.start)))
            canonical = false;
    }
};

// Each public function below builds one Reader over one text and calls a single *_document method
// on it, so the position and the error belong to that call alone.
class Reader : JsonCursor {
public:
    Reader(std::string_view text, const JsonReadOptions& options, std::string* error)
        : JsonCursor(text, error, cursor_options(options)), read_options_(options) {}

    bool read_document(JsonValue& out) { return read_value(out) && end_of_document(); }

    // Walks the whole text without building any values, and fills ends when it is given.
    bool check_document(JsonContainerEnds* ends) {
        EndsHooks hooks;
        hooks.ends = ends;
        hooks.begin = begin_;
        return skip(hooks) && end_of_document();
    }

    // Members left from an earlier call are reused. For a string value only text is cleared, and
    // value is left as it was. A top-level value that is not an object goes whole into out.other.
    bool read_members_document(JsonMembers& out) {
        return read_top_members(
            out,
            [&](JsonMember& m) {
                if (!key_and_colon(m.key)) return false;
                if (read_options_.duplicates == JsonDuplicateKeys::refuse) {
                    // The member being read already sits at count - 1, so only the members before
                    // it are compared. Each member costs one pass over those before it, so the
                    // work grows with the square of the member count.
                    for (std::size_t i = 0; i + 1 < out.count; ++i) {
                        if (out.members[i].key == m.key) return fail_duplicate(m.key);
                    }
                }
                skip_ws();
                if (next_is('"')) {
                    m.is_string = true;
                    m.text.clear();
                    return string(m.text);
                }
                m.is_string = false;
                return read_value(m.value);
            },
            [&] { return read_document(out.other); });
    }

    bool read_raw_members_document(JsonRawMembers& out) {
        const bool ok = read_top_members(
            out, [&](JsonRawMember& m) { return read_raw_member(m); },
            [&] { return skip(canonical_) && end_of_document(); });
        if (!ok) return false;
        // Decoded texts are pointed at only now: the members' buffers move
        // while the vector grows.
        for (std::size_t i = 0; i < out.count; ++i) {
            JsonRawMember& m = out.members[i];
            if (m.key_escaped) m.key = m.key_buf;
            if (m.text_escaped) m.text = m.text_buf;
        }
        return true;
    }

private:
    // This is a reference, so the options must outlive the Reader. Each public function below
    // ensures this by holding them for the whole call.
    const JsonReadOptions& read_options_;
    CanonicalHooks canonical_;

    // "duplicate field `<key>`", taken as C text: a key that holds a NUL
    // byte is cut there (and the closing backquote with it).
    bool fail_duplicate(const std::string& key) {
        const std::string what = "duplicate field `" + key + "`";
        return fail(std::string(what.c_str()));
    }

    bool end_of_document() {
        skip_ws();
        return at_end() || fail("trailing characters");
    }

    // A top-level value, when it is an object member by member into
    // out.members[0, count) through `member` (called at a key's quote, or
    // where one is missing), otherwise through `other`.
    template <class Members, class Member, class Other>
    bool read_top_members(Members& out, Member&& member, Other&& other) {
        // Slots past count are kept rather than destroyed, so a reused out keeps their buffers.
        // items adds a new slot only once every kept one is in use.
        out.count = 0;
        skip_ws();
        if (!next_is('{')) {
            out.is_object = false;
            return other();
        }
        out.is_object = true;
        const bool ok = items([&] {
            if (out.count == out.members.size()) out.members.emplace_back();
            return member(out.members[out.count++]);
        });
        return ok && end_of_document();
    }

    // Keys and string values are returned as views into the text between their quotes. Only an
    // escaped one is decoded into key_buf or text_buf, and read_raw_members_document points it
    // there afterwards. For the key "a\n" written with a backslash escape, key_text holds all five
    // bytes including the quotes, and key first holds the three bytes between them.
    bool read_raw_member(JsonRawMember& m) {
        const char* key_start = p_;
        JsonStringShape key_shape;
        m.key_buf.clear();
        JsonInPlaceSink key_sink{m.key_buf, p_ + 1};
        if (!key(key_sink, key_shape)) return false;
        m.key_text = std::string_view(key_start, static_cast<std::size_t>(p_ - key_start));
        m.key_escaped = key_shape.escaped;
        m.key = m.key_text.substr(1, m.key_text.size() - 2);  // set to key_buf at the end when escaped
        m.key_canonical = key_shape.canonical;
        if (!colon()) return false;
        skip_ws();
        const char* value_start = p_;
        if (next_is('"')) {
            m.is_string = true;
            JsonStringShape shape;
            m.text_buf.clear();
            JsonInPlaceSink sink{m.text_buf, p_ + 1};
            if (!string(sink, shape)) return false;
            m.text_escaped = shape.escaped;
            m.text = std::string_view(value_start + 1, static_cast<std::size_t>(p_ - value_start) - 2);
            m.canonical = shape.canonical;
        } else {
            m.is_string = false;
            m.text_escaped = false;
            m.text = {};
            // Both marks are reset here so that white space or a non-canonical piece inside this
            // value alone clears m.canonical.
            spaces_ = false;
            canonical_.canonical = true;
            if (!skip(canonical_)) return false;
            m.canonical = canonical_.canonical && !spaces_;
        }
        // raw runs from the value's first byte past white space to its end, with the quotes
        // included for a string. For {"n": 1.50} it is 1.50, and canonical is false.
        m.raw = std::string_view(value_start, static_cast<std::size_t>(p_ - value_start));
        return true;
    }

    bool read_value(JsonValue& out) {
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value");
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
            if (!string(s)) return false;
            out = std::move(s);
            return true;
        }
        case '[':
            return read_array(out);
        case '{':
            return read_object(out);
        default:
            if (starts_number(*p_)) return read_number(out);
            return fail("expected value");
        }
    }

    bool read_array(JsonValue& out) {
        out = JsonValue::array();
        auto& values = *out.get_ptr<JsonValue::array_t*>();
        return items([&] {
            values.emplace_back();
            return read_value(values.back());
        });
    }

    bool read_object(JsonValue& out) {
        out = JsonValue::object();
        auto& members = *out.get_ptr<JsonValue::object_t*>();
        std::string key;
        return items([&] {
            if (!key_and_colon(key)) return false;
            // When duplicates are allowed, a repeated key keeps its slot, and its value is reset
            // to null and then replaced by the later value.
            auto [it, inserted] = members.try_emplace(key);
            if (!inserted) {
                if (read_options_.duplicates == JsonDuplicateKeys::refuse) return fail_duplicate(key);
                it->second = nullptr;
            }
            return read_value(it->second);
        });
    }

    bool read_number(JsonValue& out) {
        JsonNumber n;
        if (!number(n)) return false;
        switch (n.kind) {
        case JsonNumber::unsigned_int:
            out = n.u;
            break;
        case JsonNumber::signed_int:
            out = n.i;
            break;
        case JsonNumber::floating:
            // Minus zero becomes the unsigned integer 0 when the options ask for it; every other
            // double is kept as read.
            if (n.minus_zero && read_options_.minus_zero_is_integer) out = std::uint64_t{0};
            else out = n.f;
            break;
        }
        return true;
    }
};

}  // namespace

bool read_json(std::string_view text, JsonValue& out, std::string* error, const JsonReadOptions& options) {
    return Reader(text, options, error).read_document(out);
}

bool check_json(std::string_view text, JsonContainerEnds* ends, std::string* error) {
    const JsonReadOptions options;
    return Reader(text, options, error).check_document(ends);
}

bool read_json_members(std::string_view text, JsonMembers& out, std::string* error, const JsonReadOptions& options) {
    return Reader(text, options, error).read_members_document(out);
}

bool read_json_raw_members(std::string_view text, JsonRawMembers& out, std::string* error,
                           const JsonReadOptions& options) {
    return Reader(text, options, error).read_raw_members_document(out);
}

// The literal must start at its opening quote and end at its closing quote, with no white space
// skipped on either side. out is cleared only once the opening quote has been found.
bool read_json_string(std::string_view literal, std::string& out) {
    JsonCursor cursor(literal);
    if (!cursor.next_is('"')) return false;
    out.clear();
    return cursor.string(out) && cursor.at_end();
}

// p is moved to where the cursor stopped, on failure as well. The result is null on success and
// the cursor's error text otherwise. Unlike read_json_string, this does not clear out first.
const char* scan_json_string(const char*& p, const char* end, std::string& out) {
    JsonCursor cursor(std::string_view(p, static_cast<std::size_t>(end - p)));
    const bool ok = cursor.string(out);
    p = cursor.position();
    return ok ? nullptr : cursor.last_error();
}

// A scalar counts 0, and each array or object counts one more than its deepest child, so an empty
// [] is 1 and [[1], {}] is 2.
std::size_t json_depth(const JsonValue& v) {
    std::size_t deepest = 0;
    if (v.is_array()) {
        for (const auto& item : *v.get_ptr<const JsonValue::array_t*>()) deepest = std::max(deepest, json_depth(item));
        return deepest + 1;
    }
    if (v.is_object()) {
        for (const auto& member : *v.get_ptr<const JsonValue::object_t*>())
            deepest = std::max(deepest, json_depth(member.second));
        return deepest + 1;
    }
    return 0;
}

}  // namespace tavik::base

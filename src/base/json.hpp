// JSON values, the strict reader and the value writers.
//
// JsonValue is nlohmann::json: objects keep their keys sorted by bytes and
// numbers are unsigned, signed or floating. Parsing and writing do not go
// through nlohmann: the reader here (built on json_cursor.hpp) takes exactly
// one value, limits nesting, has an explicit policy for repeated keys and
// never skips a byte order mark; the writers (json_writer.hpp) put numbers
// through number_text.hpp (1000000.0, 1e16) and write every non-ASCII
// character as UTF-8.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_cursor.hpp"  // kJsonMaxDepth
#include "base/json_writer.hpp"

namespace tavik::base {

using JsonValue = nlohmann::json;
// Objects keep insertion order: for records written in their own field order.
using OrderedJsonValue = nlohmann::ordered_json;

enum class JsonDuplicateKeys {
    last_wins,  // a repeated key keeps its last value
    refuse,     // a repeated key is an error ("duplicate field `k`")
};

struct JsonReadOptions {
    JsonDuplicateKeys duplicates = JsonDuplicateKeys::last_wins;
    std::size_t max_depth = kJsonMaxDepth;
    // "-0" reads as the unsigned integer 0 instead of the float -0.0, for
    // readers that take integers strictly (no fraction, no exponent).
    bool minus_zero_is_integer = false;
};

// Parses `text` as exactly one JSON value, with only JSON white space (space,
// tab, line feed, carriage return) around it. Integers without fraction or
// exponent become unsigned (>= 0) or signed (< 0) numbers, "-0" (unless the
// options say otherwise) and integers beyond 64 bits become floating; a float
// that overflows is an error.
// Strings must be valid UTF-8 without raw control characters; \u escapes
// must pair surrogates. On failure returns false, leaves `out` unspecified and
// sets `*error` (when given) to "<what> at line L column C".
[[nodiscard]] bool read_json(std::string_view text, JsonValue& out, std::string* error = nullptr,
                             const JsonReadOptions& options = {});

// One member of a top-level object read by read_json_members: string values
// are kept as plain text, other values as JsonValue.
struct JsonMember {
    std::string key;
    bool is_string = false;
    std::string text;  // the value when is_string
    JsonValue value;   // the value otherwise
};

// A top-level value read member by member, for line formats that look at a
// few keys of many small objects. `members[0, count)` are the object's
// members in text order, repeated keys included; the entries beyond `count`
// are kept only to reuse their memory across calls.
struct JsonMembers {
    bool is_object = false;
    std::vector<JsonMember> members;
    std::size_t count = 0;
    JsonValue other;  // the value when it is not an object
};

// Parses `text` like read_json, into `out`.
[[nodiscard]] bool read_json_members(std::string_view text, JsonMembers& out, std::string* error = nullptr,
                                     const JsonReadOptions& options = {});

// One member of a top-level object read by read_json_raw_members, as views
// into the text (or into the member's own buffers where escapes were
// decoded); valid until the text changes or the next read into the member.
struct JsonRawMember {
    std::string_view key;       // the key, decoded
    std::string_view key_text;  // the key's literal, quotes included
    bool key_canonical = true;  // key_text is what append_json_string writes for `key`
    std::string_view raw;       // the value's text
    bool canonical = true;      // raw is exactly what write_json writes for the value
    bool is_string = false;
    std::string_view text;      // the value, decoded, when is_string
    std::string key_buf;        // storage for a decoded key or string that held escapes
    std::string text_buf;
    bool key_escaped = false;
    bool text_escaped = false;
};

// A top-level value read member by member without building the members'
// values: each is checked like read_json checks it and kept as text. Repeated
// keys are all listed, in text order; `members[count, size)` are kept only to
// reuse their memory.
struct JsonRawMembers {
    bool is_object = false;
    std::vector<JsonRawMember> members;
    std::size_t count = 0;
};

// Parses `text` like read_json, into `out` (only `is_object` when it is not an
// object). The duplicate-key policy of `options` does not apply.
[[nodiscard]] bool read_json_raw_members(std::string_view text, JsonRawMembers& out, std::string* error = nullptr,
                                         const JsonReadOptions& options = {});

// Where each array and object of a JSON text ends: the offset of its closing
// bracket, by the order in which they open (the outermost one first, then
// each one's contents before its next sibling). Stored in fixed blocks, so
// that growing never copies what is stored.
class JsonContainerEnds {
public:
    std::size_t size() const { return size_; }
    std::uint32_t operator[](std::size_t i) const { return blocks_[i >> kShift][i & kMask]; }
    std::uint32_t& operator[](std::size_t i) { return blocks_[i >> kShift][i & kMask]; }
    void push_back(std::uint32_t offset) {
        if ((size_ & kMask) == 0) blocks_.emplace_back(new std::uint32_t[kMask + 1]);
        blocks_[size_ >> kShift][size_ & kMask] = offset;
        ++size_;
    }

private:
    static constexpr std::size_t kShift = 14;  // 64 KiB blocks
    static constexpr std::size_t kMask = (std::size_t{1} << kShift) - 1;
    std::vector<std::unique_ptr<std::uint32_t[]>> blocks_;
    std::size_t size_ = 0;
};

// Checks `text` exactly as read_json with the default options reads it
// (a repeated key is no error), without building the value, and records in
// `ends` (when given, for a text shorter than 4 GiB) where each of its arrays
// and objects ends. The same errors as read_json.
[[nodiscard]] bool check_json(std::string_view text, JsonContainerEnds* ends, std::string* error = nullptr);

// The text of one JSON string literal (quotes included, nothing around it),
// checked and decoded like read_json does; false when it is not one.
[[nodiscard]] bool read_json_string(std::string_view literal, std::string& out);

// Reads the JSON string literal whose opening quote is at `p` (strictly:
// valid UTF-8, no raw control characters, escapes that pair surrogates),
// appends its value to `out` and moves `p` past the closing quote. On failure
// returns the error's text, with `p` at the byte the error is about (or at
// `end`); nullptr on success.
const char* scan_json_string(const char*& p, const char* end, std::string& out);

// `v` written by `w`, compact or pretty as `w` writes. False, with the value
// partly written (and `w` going on as if it were whole), when its arrays and
// objects would nest deeper than `max_depth` levels (those already open in
// `w` counted).
[[nodiscard]] bool write_json_value(JsonTextWriter& w, const JsonValue& v,
                                    std::size_t max_depth = static_cast<std::size_t>(-1));

// Compact text: no white space between tokens.
void write_json(std::string& out, const JsonValue& v);
void write_json(std::string& out, const OrderedJsonValue& v);
std::string to_json_text(const JsonValue& v);
std::string to_json_text(const OrderedJsonValue& v);

// Compact text, refusing values whose arrays and objects nest deeper than
// `max_depth` levels (the value's own level counted as 1 when it is an array
// or object, `outer_levels` added for the containers it will be written into).
// Returns false, with `out` partly written, when the value is too deep.
[[nodiscard]] bool write_json_within(std::string& out, const JsonValue& v, std::size_t max_depth,
                                     std::size_t outer_levels = 0);

// Pretty text with a two-space indent, "key": value, one member per line,
// empty arrays and objects as [] and {}; the text does not end in a line feed.
std::string to_json_pretty_text(const JsonValue& v);
std::string to_json_pretty_text(const OrderedJsonValue& v);

// The start of a long pretty text and whether it goes on.
struct JsonPrettyCut {
    std::string text;        // at most the limit's bytes, never ending inside a character
    bool truncated = false;  // true when the whole text is longer than the limit
};

// What to_json_pretty_text writes for the value that read_json (default
// options) reads from `text`, cut to at most `limit` bytes at the last
// character boundary at or before `limit`. Written straight from `text`:
// no value is built, and writing stops once past the limit. nullopt when
// read_json refuses the text.
std::optional<JsonPrettyCut> json_pretty_cut(std::string_view text, std::size_t limit);

// Nesting levels of arrays and objects in `v` (a scalar is 0, [] is 1).
std::size_t json_depth(const JsonValue& v);

}  // namespace tavik::base

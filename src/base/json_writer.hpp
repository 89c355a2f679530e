// The JSON writer under every JSON text the module writes: stored files (the
// job store, the memory index, conversation lines), HTTP bodies and the
// answers of tools and router functions.
//
// JsonWriter writes one value piece by piece, compact (no white space) or
// pretty (two-space indent, "key": value, one item per line, empty arrays
// and objects as [] and {}), into an output of its choice: appended to a
// string, into a buffer the caller sized, or anything with the members of
// JsonStringOut (put, pad, string, number). Strings are escaped as
// append_json_string does; numbers go through number_text.hpp. The caller
// writes the keys in the order it wants them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/number_text.hpp"

namespace tavik::base {

// A JSON string literal of `s` (valid UTF-8): the escapes \" \\ \b \f \n \r \t,
// \u00xx for the other control characters, every other character as is.
void append_json_string(std::string& out, std::string_view s);
// The same literal written at `out`, which must have room for 2 + 6 * s.size()
// bytes; returns the end of what was written.
char* write_json_string(char* out, std::string_view s);

enum class JsonLayout { compact, pretty };

// A writer's output appended to a string.
class JsonStringOut {
public:
    JsonStringOut(std::string& s) : s_(s) {}  // NOLINT: implicit, for JsonTextWriter w(text)
    void put(std::string_view text) { s_.append(text); }
    void put(char c) { s_.push_back(c); }
    void pad(std::size_t spaces) { s_.append(spaces, ' '); }
    void string(std::string_view text) { append_json_string(s_, text); }
    template <class T>
    void number(T v, void (*append)(std::string&, T)) {
        append(s_, v);
    }
    // Room for `n` bytes at the end, to be written by the caller.
    char* extend(std::size_t n) {
        const std::size_t at = s_.size();
        s_.resize(at + n);
        return s_.data() + at;
    }

private:
    std::string& s_;
};

// A writer's output at a pointer into a buffer that the caller made large
// enough; the pointer moves on as it is written.
class JsonBufferOut {
public:
    JsonBufferOut(char*& p) : p_(p) {}  // NOLINT: implicit, as JsonStringOut
    void put(std::string_view text) {
        std::memcpy(p_, text.data(), text.size());
        p_ += text.size();
    }
    void put(char c) { *p_++ = c; }
    void pad(std::size_t spaces) {
        std::memset(p_, ' ', spaces);
        p_ += spaces;
    }
    void string(std::string_view text) { p_ = write_json_string(p_, text); }
    template <class T>
    void number(T v, void (*append)(std::string&, T)) {
        std::string text;
        append(text, v);
        put(text);
    }
    char* extend(std::size_t n) {
        char* at = p_;
        p_ += n;
        return at;
    }

private:
    char*& p_;
};

template <class Out>
class JsonWriter {
public:
    explicit JsonWriter(Out out, JsonLayout layout = JsonLayout::compact)
        : out_(out), pretty_(layout == JsonLayout::pretty) {}

    // A compact writer of members (or items) inside an object (an array)
    // whose brackets are written elsewhere: the first one gets no comma.
    static JsonWriter inside(Out out) {
        JsonWriter w(out);
        w.depth_ = 1;
        w.level_ = 1;
        return w;
    }

    JsonWriter& begin_object() { return open('{'); }
    JsonWriter& end_object() { return close('}'); }
    JsonWriter& begin_array() { return open('['); }
    JsonWriter& end_array() { return close(']'); }

    // The key of the next member.
    JsonWriter& key(std::string_view k) {
        item();
        out_.string(k);
        return colon();
    }
    // The key of the next member, given as a JSON string literal already.
    JsonWriter& key_literal(std::string_view literal) {
        item();
        out_.put(literal);
        return colon();
    }
    // The key of the next member when it holds nothing to escape (a name
    // of the module's own records): written as it stands, between quotes.
    JsonWriter& plain_key(std::string_view k) {
        if constexpr (requires { out_.extend(std::size_t{1}); }) {
            // Separator, indent, quoted key and colon in one stretch.
            const std::size_t spaces = pretty_ ? level_ * 2 : 0;
            const std::size_t n = (first_ ? 0 : 1) + (pretty_ ? 1 + spaces + 1 : 0) + k.size() + 3;
            char* p = out_.extend(n);
            if (!first_) *p++ = ',';
            if (pretty_) {
                *p++ = '\n';
                std::memset(p, ' ', spaces);
                p += spaces;
            }
            *p++ = '"';
            std::memcpy(p, k.data(), k.size());
            p += k.size();
            *p++ = '"';
            *p++ = ':';
            if (pretty_) *p = ' ';
        } else {
            item();
            out_.put('"');
            out_.put(k);
            out_.put(pretty_ ? std::string_view("\": ") : std::string_view("\":"));
        }
        first_ = false;
        after_key_ = true;
        return *this;
    }

    JsonWriter& null() { return raw("null"); }
    JsonWriter& boolean(bool v) { return raw(v ? "true" : "false"); }
    JsonWriter& string(std::string_view v) {
        before_value();
        out_.string(v);
        return *this;
    }
    JsonWriter& int64(std::int64_t v) { return number_text(v, &append_json_int); }
    JsonWriter& uint64(std::uint64_t v) { return number_text(v, &append_json_uint); }
    // The shortest text that reads back as the same double (1000000.0, 1e16).
    JsonWriter& number(double v) { return number_text(v, &append_json_double); }
    // The shortest text that reads back as the same single-precision value.
    JsonWriter& float32(float v) { return number_text(v, &append_json_float_shortest); }
    // A value given as JSON text already.
    JsonWriter& raw(std::string_view json) {
        before_value();
        out_.put(json);
        return *this;
    }
    // Members (or items) given as JSON text already, `"k":v,...`, put after
    // those written so far; nothing for an empty text.
    JsonWriter& raw_members(std::string_view json) {
        if (json.empty()) return *this;
        item();
        out_.put(json);
        return *this;
    }

    // Arrays and objects open around the next value.
    std::size_t depth() const { return depth_; }
    // After a value cut short with `depth` arrays and objects open around
    // it: goes on as if it were whole, without writing anything.
    void close_to(std::size_t depth) {
        level_ -= depth_ - depth;
        depth_ = depth;
        first_ = false;
        after_key_ = false;
    }
    Out& out() { return out_; }

private:
    Out out_;
    bool pretty_;
    bool first_ = true;       // the innermost open container holds nothing yet
    bool after_key_ = false;  // a key was written, its value comes next
    std::size_t depth_ = 0;   // containers open
    std::size_t level_ = 0;   // indent of the innermost container's items, in steps

    JsonWriter& colon() {
        if (pretty_) out_.put(": ");
        else out_.put(':');
        after_key_ = true;
        return *this;
    }
    // The separator before an item of an array or a member of an object.
    void item() {
        if (!first_) out_.put(',');
        first_ = false;
        if (pretty_) new_line();
    }
    // A line feed and the indent of level_.
    void new_line() {
        static constexpr std::string_view kLine = "\n                                                                ";
        const std::size_t spaces = level_ * 2;
        if (spaces < kLine.size()) {
            out_.put(kLine.substr(0, 1 + spaces));
        } else {
            out_.put('\n');
            out_.pad(spaces);
        }
    }
    void before_value() {
        if (after_key_) after_key_ = false;
        else if (depth_ > 0) item();
    }
    JsonWriter& open(char bracket) {
        before_value();
        out_.put(bracket);
        ++depth_;
        ++level_;
        first_ = true;
        return *this;
    }
    JsonWriter& close(char bracket) {
        --depth_;
        --level_;
        if (pretty_ && !first_) new_line();
        out_.put(bracket);
        first_ = false;
        return *this;
    }
    template <class T>
    JsonWriter& number_text(T v, void (*append)(std::string&, T)) {
        before_value();
        out_.number(v, append);
        return *this;
    }
};

// The usual writer: appended to a string.
using JsonTextWriter = JsonWriter<JsonStringOut>;

}  // namespace tavik::base

// sources: src/base/json_reader.cpp src/base/json_writer.cpp src/base/json_cursor.cpp src/base/json_cut.cpp src/base/number_text.cpp src/base/utf8.cpp src/base/unicode.cpp src/base/unicode_tables.cpp
// sanitize: address
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "check.hpp"

using tavik::base::JsonDuplicateKeys;
using tavik::base::JsonReadOptions;
using tavik::base::JsonValue;
using tavik::base::OrderedJsonValue;
using tavik::base::read_json;
using tavik::base::to_json_pretty_text;
using tavik::base::to_json_text;

namespace {

// Reads text with default options and, on failure, reports the text and the reader's message
// through check::fail at the caller's line. Callers pass __LINE__ so the report points at the test
// rather than at this helper.
JsonValue parse_ok(const std::string& text, int line) {
    JsonValue v;
    std::string err;
    if (!read_json(text, v, &err)) check::fail(__FILE__, line, "parse failed: " + text + " -> " + err);
    return v;
}

// Returns the reader's error message, or the marker "<parsed>" when the text reads. Tests can then
// compare with an exact message or just with the marker.
std::string parse_err(const std::string& text, const JsonReadOptions& opts = {}) {
    JsonValue v;
    std::string err;
    if (read_json(text, v, &err, opts)) return "<parsed>";
    return err;
}

// Builds levels copies of open followed by levels copies of close, e.g. nested(3, "[", "]") is
// "[[[]]]". With the 5-byte open "{\"a\":" the innermost spot is at offset levels * 5, which is
// why callers insert "0" there: nested(2, ...) gives {"a":{"a":}} and the insert at 10 makes
// {"a":{"a":0}}.
std::string nested(std::size_t levels, const char* open, const char* close) {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += open;
    for (std::size_t i = 0; i < levels; ++i) s += close;
    return s;
}

void round_trips() {
    // Compact text that must come back byte for byte.
    const char* texts[] = {
        "null", "true", "false", "0", "-1", "18446744073709551615", "-9223372036854775808",
        "0.5", "1e16", "1000000.0", "-0.0", "\"\"", "\"a\\\"b\\\\c\"", "[]", "{}",
        "[1,[2,[3]],{\"a\":null}]", "{\"a\":1,\"b\":[true,false],\"c\":{\"d\":\"e\"}}",
        "\"\\u0000\\u001f\\b\\f\\n\\r\\t\"", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"/\x7f\"",
    };
    for (const char* t : texts) {
        const std::string got = to_json_text(parse_ok(t, __LINE__));
        if (got != t) check::fail(__FILE__, __LINE__, std::string("round trip ") + t + " -> " + got);
    }
}

// Checks which numeric kind each literal reads into, and which literals are refused.
// 18446744073709551615 is 2^64-1, the largest unsigned value, and -9223372036854775808 is
// INT64_MIN.
void numbers() {
    JsonValue v = parse_ok("18446744073709551615", __LINE__);
    CHECK(v.is_number_unsigned());
    v = parse_ok("-9223372036854775808", __LINE__);
    CHECK(v.is_number_integer() && !v.is_number_unsigned());
    CHECK_EQ(v.get<std::int64_t>(), INT64_MIN);
    // Beyond 64 bits, integers become floating.
    v = parse_ok("18446744073709551616", __LINE__);
    CHECK(v.is_number_float());
    CHECK_EQ(v.get<double>(), 18446744073709551616.0);
    v = parse_ok("-9223372036854775809", __LINE__);
    CHECK(v.is_number_float());
    // "-0" reads as a float, so its sign survives.
    v = parse_ok("-0", __LINE__);
    CHECK(v.is_number_float() && std::signbit(v.get<double>()));
    v = parse_ok("1E2", __LINE__);
    CHECK(v.is_number_float() && v.get<double>() == 100.0);
    // Underflow to zero is accepted, keeping the sign for a negative input, while overflow such as
    // 1e400 is refused below.
    v = parse_ok("1e-400", __LINE__);
    CHECK(v.is_number_float() && v.get<double>() == 0.0);
    v = parse_ok("-0.000001e-400", __LINE__);
    CHECK(v.is_number_float() && v.get<double>() == 0.0 && std::signbit(v.get<double>()));
    v = parse_ok("5e-324", __LINE__);
    CHECK(v.get<double>() > 0);
    v = parse_ok("0.1", __LINE__);
    CHECK_EQ(v.get<double>(), 0.1);
    // The error column is the last character of the number: "1e400" has five characters, so it is
    // column 5.
    CHECK_EQ(parse_err("1e400"), std::string("number out of range at line 1 column 5"));
    // An exponent too long for any integer type still gives the range error, at column 22, the
    // length of the text.
    CHECK_EQ(parse_err("-12e999999999999999999"), std::string("number out of range at line 1 column 22"));
    // Each of these breaks the JSON number grammar: a leading zero, missing digits after "-", ".",
    // or "e", a leading "+" or ".", hex, a doubled sign, or the NaN and Infinity words.
    const char* bad[] = {"01", "-", "1.", ".5", "1e", "1e+", "+1", "0x10", "1.e5", "--1", "NaN", "Infinity"};
    for (const char* t : bad) {
        if (parse_err(t) == "<parsed>") check::fail(__FILE__, __LINE__, std::string("accepted ") + t);
    }
}

void strings() {
    JsonValue v = parse_ok("\"\\ud83d\\ude00\\u00e9\\/\"", __LINE__);
    CHECK_EQ(v.get<std::string>(), std::string("\xf0\x9f\x98\x80\xc3\xa9/"));
    v = parse_ok("\"a\\u0000b\"", __LINE__);
    CHECK_EQ(v.get<std::string>().size(), std::size_t{3});
    const char* bad[] = {
        "\"\\ud800\"", "\"\\ud800\\u0041\"", "\"\\udc00\"", "\"\\x\"", "\"\\u12\"", "\"abc",
        "\"a\nb\"", "\"a\tb\"", "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
        "\"\xe2\x82\"",
    };
    for (const char* t : bad) {
        if (parse_err(t) == "<parsed>") check::fail(__FILE__, __LINE__, std::string("accepted ") + t);
    }
    // The column is that of the raw newline: the quote is column 1, "a" is 2 and the newline is 3.
    CHECK_EQ(parse_err("\"a\nb\""),
             std::string("control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"));
}

void structure() {
    // Exactly one value with JSON white space around it; no BOM skipping.
    parse_ok(" \t\r\n{\"a\" : [ 1 , 2 ] }\r\n", __LINE__);
    // The column counts the characters consumed, so the empty text gives column 0 and three spaces
    // give column 3.
    CHECK_EQ(parse_err(""), std::string("EOF while parsing a value at line 1 column 0"));
    CHECK_EQ(parse_err("   "), std::string("EOF while parsing a value at line 1 column 3"));
    CHECK_EQ(parse_err("1 2"), std::string("trailing characters at line 1 column 3"));
    CHECK_EQ(parse_err("{} x"), std::string("trailing characters at line 1 column 4"));
    // A byte order mark is not skipped; it fails as the first character.
    CHECK_EQ(parse_err("\xef\xbb\xbf{}"), std::string("expected value at line 1 column 1"));
    // U+00A0 (C2 A0) is not JSON white space.
    CHECK_EQ(parse_err("\xc2\xa0{}"), std::string("expected value at line 1 column 1"));
    // A trailing comma is reported at the closing bracket that follows it, column 4 in "[1,]".
    CHECK_EQ(parse_err("[1,]"), std::string("trailing comma at line 1 column 4"));
    CHECK_EQ(parse_err("{\"a\":1,}"), std::string("trailing comma at line 1 column 8"));
    CHECK_EQ(parse_err("{1:2}"), std::string("key must be a string at line 1 column 2"));
    CHECK_EQ(parse_err("{\"a\" 1}"), std::string("expected `:` at line 1 column 6"));
    CHECK_EQ(parse_err("[1 2]"), std::string("expected `,` or `]` at line 1 column 4"));
    CHECK_EQ(parse_err("{\"a\":1 \"b\":2}"), std::string("expected `,` or `}` at line 1 column 8"));
    CHECK_EQ(parse_err("[1,2"), std::string("EOF while parsing a list at line 1 column 4"));
    CHECK_EQ(parse_err("{\"a\":1"), std::string("EOF while parsing an object at line 1 column 6"));
    CHECK_EQ(parse_err("tru"), std::string("EOF while parsing a value at line 1 column 3"));
    // The error falls on the offending byte: "1" is the fourth character of "nul1".
    CHECK_EQ(parse_err("nul1"), std::string("expected ident at line 1 column 4"));
    CHECK_EQ(parse_err("[\n  x]"), std::string("expected value at line 2 column 3"));
}

void depth_limit() {
    // 127 levels read, 128 refused, for arrays, objects and mixtures.
    parse_ok(nested(127, "[", "]"), __LINE__);
    // The error column is that of the 128th "[", the opening that goes past the limit.
    CHECK_EQ(parse_err(nested(128, "[", "]")), std::string("recursion limit exceeded at line 1 column 128"));
    // One array around 126 objects makes 127 levels, the most accepted; the next check adds one
    // object and must be refused.
    parse_ok("[" + nested(126, "{\"a\":", "}").insert(126 * 5, "0") + "]", __LINE__);
    CHECK(parse_err("[" + nested(127, "{\"a\":", "}").insert(127 * 5, "0") + "]") != "<parsed>");
    CHECK(parse_err(nested(100000, "[", "]")) != "<parsed>");  // no stack overflow
    JsonReadOptions shallow;
    // With max_depth 2, "[[1]]" (two levels) reads and "[[[1]]]" (three) does not.
    shallow.max_depth = 2;
    CHECK(parse_err("[[1]]", shallow) == "<parsed>");
    CHECK(parse_err("[[[1]]]", shallow) != "<parsed>");
    // json_depth counts container levels: a scalar is 0, and {"a":[1,{}]} is 3, because the empty
    // object still counts as a level.
    CHECK_EQ(tavik::base::json_depth(parse_ok(nested(127, "[", "]"), __LINE__)), std::size_t{127});
    CHECK_EQ(tavik::base::json_depth(parse_ok("{\"a\":[1,{}],\"b\":2}", __LINE__)), std::size_t{3});
    CHECK_EQ(tavik::base::json_depth(parse_ok("3", __LINE__)), std::size_t{0});
}

void duplicates() {
    // By default a repeated key keeps its last value. The compact writer sorts keys, so "a" comes
    // out first holding [3].
    JsonValue v = parse_ok("{\"a\":1,\"b\":2,\"a\":[3]}", __LINE__);
    CHECK_EQ(to_json_text(v), std::string("{\"a\":[3],\"b\":2}"));
    JsonReadOptions strict;
    strict.duplicates = JsonDuplicateKeys::refuse;
    // Column 12 is the second value's digit in {"a":1,"a":2}.
    CHECK_EQ(parse_err("{\"a\":1,\"a\":2}", strict), std::string("duplicate field `a` at line 1 column 12"));
    // Equal keys at different nesting levels are not duplicates.
    CHECK(parse_err("{\"a\":{\"a\":1}}", strict) == "<parsed>");
}

void writers() {
    // Keys sorted by bytes, numbers through the shared number text.
    JsonValue v = JsonValue::object();
    // Whole-valued floats keep a fraction when written: 1e6 becomes 1000000.0.
    v["b"] = 1e6;
    v["a"] = JsonValue::array({1, -2, 0.25, nullptr});
    v["\xc3\xa9"] = "\x01\x7f\xe2\x82\xac";
    // NaN has no JSON form and is written as null. Byte order puts "B" (0x42) before "a" and "b",
    // and "\xc3\xa9" (0xC3) last.
    v["B"] = std::nan("");
    CHECK_EQ(to_json_text(v),
             std::string("{\"B\":null,\"a\":[1,-2,0.25,null],\"b\":1000000.0,\"\xc3\xa9\":\"\\u0001\x7f\xe2\x82\xac\"}"));
    // The pretty writer indents by two spaces per level, writes ": " after keys, and puts each
    // element on its own line.
    CHECK_EQ(to_json_pretty_text(v), std::string("{\n  \"B\": null,\n  \"a\": [\n    1,\n    -2,\n    0.25,\n"
                                                 "    null\n  ],\n  \"b\": 1000000.0,\n  \"\xc3\xa9\": \"\\u0001\x7f\xe2\x82\xac\"\n}"));
    // Empty containers stay on one line as [] or {}, also when nested.
    CHECK_EQ(to_json_pretty_text(JsonValue::array()), std::string("[]"));
    CHECK_EQ(to_json_pretty_text(parse_ok("{\"a\":{},\"b\":[]}", __LINE__)), std::string("{\n  \"a\": {},\n  \"b\": []\n}"));
    // OrderedJsonValue keeps keys in insertion order, so "z" stays before "a" in both writers.
    OrderedJsonValue o = OrderedJsonValue::object();
    o["z"] = 1;
    o["a"] = true;
    CHECK_EQ(to_json_text(o), std::string("{\"z\":1,\"a\":true}"));
    CHECK_EQ(to_json_pretty_text(o), std::string("{\n  \"z\": 1,\n  \"a\": true\n}"));

    std::string out;
    // The outcomes fit a starting depth added to the value's own 127 levels against the limit 127.
    // Adding 1 goes over, while [[1]] from 125 reaches exactly 127 and is written.
    CHECK(tavik::base::write_json_within(out, parse_ok(nested(127, "[", "]"), __LINE__), 127));
    // Cleared so the final comparison sees only the text of the last call.
    out.clear();
    CHECK(!tavik::base::write_json_within(out, parse_ok(nested(127, "[", "]"), __LINE__), 127, 1));
    out.clear();
    CHECK(tavik::base::write_json_within(out, parse_ok("[[1]]", __LINE__), 127, 125));
    CHECK_EQ(out, std::string("[[1]]"));
}

void members() {
    tavik::base::JsonMembers m;
    // read_json_members keeps every member in text order, duplicates included, so count is 3.
    // String values are decoded into text with is_string set; other values go into value.
    CHECK(tavik::base::read_json_members(" {\"b\":\"x\\n\",\"a\":[1],\"b\":{\"z\":null}} ", m));
    CHECK(m.is_object && m.count == 3);
    CHECK(m.members[0].key == "b" && m.members[0].is_string && m.members[0].text == "x\n");
    CHECK(m.members[1].key == "a" && !m.members[1].is_string && to_json_text(m.members[1].value) == "[1]");
    CHECK(m.members[2].key == "b" && !m.members[2].is_string && to_json_text(m.members[2].value) == "{\"z\":null}");
    // Reused: a shorter object leaves count smaller; a non-object goes to `other`.
    CHECK(tavik::base::read_json_members("{}", m) && m.is_object && m.count == 0);
    // A text that is not an object sets is_object false and puts the whole value into other.
    CHECK(tavik::base::read_json_members("[{}]", m) && !m.is_object && to_json_text(m.other) == "[{}]");
    JsonReadOptions strict;
    strict.duplicates = JsonDuplicateKeys::refuse;
    std::string err;
    CHECK(!tavik::base::read_json_members("{\"a\":1,\"a\":2}", m, &err, strict));
    CHECK_EQ(err, std::string("duplicate field `a` at line 1 column 12"));
    // The same syntax and limits as read_json.
    const char* bad[] = {"{\"a\":1} x", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "{\"a\":\"\xff\"}", "{\"a\":1", ""};
    for (const char* t : bad) {
        if (tavik::base::read_json_members(t, m)) check::fail(__FILE__, __LINE__, std::string("accepted ") + t);
    }
    // The object is one level, so 126 arrays inside it make 127 levels and read, while 127 arrays
    // do not.
    CHECK(tavik::base::read_json_members("{\"a\":" + nested(126, "[", "]") + "}", m));
    CHECK(!tavik::base::read_json_members("{\"a\":" + nested(127, "[", "]") + "}", m, &err));
    // Column 132 is the five characters of {"a": plus the 127th "[".
    CHECK_EQ(err, std::string("recursion limit exceeded at line 1 column 132"));
}

// The escaper against a byte-by-byte reference, and the reader on its output,
// with the byte that matters at every offset of the vector-sized steps.
std::string reference_escape(const std::string& s) {
    // Written a byte at a time, as the reference the faster escaper is compared against.
    std::string out = "\"";
    for (const char ch : s) {
        // Cast to unsigned so bytes from 0x80 up are not negative. They fall to the raw copy, as
        // do 0x7f and every other byte from 0x20 up except the quote and backslash.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    return out + "\"";
}

void strings_at_every_offset() {
    // Each piece is placed after at "a" bytes and before 40 - at "b" bytes, so it starts at every
    // offset 0 to 40 of a 41-byte filler.
    const std::string pieces[] = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", " ", "\xc3\xa9", "\xe2\x82\xac",
                                  "\xf0\x9f\x98\x80", "\"\\\x02\xc3\xa9"};
    // Invalid UTF-8: a bad lead byte, a cut 3-byte sequence, an overlong form, an encoded
    // surrogate and a lone continuation byte.
    const std::string invalid[] = {"\xff", "\xe2\x82", "\xc0\xaf", "\xed\xa0\x80", "\x80"};
    tavik::base::JsonRawMembers raw;
    for (std::size_t at = 0; at <= 40; ++at) {
        for (const std::string& piece : pieces) {
            const std::string s = std::string(at, 'a') + piece + std::string(40 - at, 'b');
            std::string written;
            tavik::base::append_json_string(written, s);
            if (written != reference_escape(s)) check::fail(__FILE__, __LINE__, "escaped wrongly at " + std::to_string(at));
            JsonValue back;
            // The escaped text must read back to the same string both as a JSON value and as a
            // lone string literal.
            if (!read_json(written, back) || back != s) check::fail(__FILE__, __LINE__, "read back wrongly at " + std::to_string(at));
            std::string literal;
            if (!tavik::base::read_json_string(written, literal) || literal != s)
                check::fail(__FILE__, __LINE__, "literal read back wrongly at " + std::to_string(at));
            // The escaped string serves as both key and value. Since it is exactly what the
            // compact writer makes, both must be marked canonical and raw must equal it.
            const std::string object = "{" + written + ":" + written + "}";
            if (!tavik::base::read_json_raw_members(object, raw) || raw.count != 1 || raw.members[0].key != s ||
                raw.members[0].text != s || !raw.members[0].canonical || !raw.members[0].key_canonical ||
                raw.members[0].raw != written)
                check::fail(__FILE__, __LINE__, "raw member read wrongly at " + std::to_string(at));
        }
        for (const std::string& piece : invalid) {
            // The same invalid bytes inside a string must be refused by read_json, by
            // read_json_string and, as a member value, by read_json_raw_members.
            const std::string text = "\"" + std::string(at, 'a') + piece + std::string(40 - at, 'b') + "\"";
            JsonValue v;
            std::string literal;
            if (read_json(text, v) || tavik::base::read_json_string(text, literal))
                check::fail(__FILE__, __LINE__, "invalid UTF-8 accepted at " + std::to_string(at));
            if (tavik::base::read_json_raw_members("{\"k\":" + text + "}", raw))
                check::fail(__FILE__, __LINE__, "invalid UTF-8 accepted as a member at " + std::to_string(at));
        }
    }
}

void string_literals() {
    std::string out;
    // The four escapes decode to é, one 4-byte emoji and "/".
    CHECK(tavik::base::read_json_string(R"("a\u00e9\ud83d\ude00\/")", out) && out == "a\xc3\xa9\xf0\x9f\x98\x80/");
    // Only a single string literal is accepted: nothing around it, no white space at either end
    // and no second literal.
    for (const char* bad : {"", "\"", "\"a", "\"a\" ", " \"a\"", "\"a\"\"b\"", "a", "\"\\x\"", "\"\\ud800\""}) {
        if (tavik::base::read_json_string(bad, out)) check::fail(__FILE__, __LINE__, std::string("accepted ") + bad);
    }
}

// Members kept as text: values checked like read_json, decoded keys and
// strings, and whether the text is what the compact writer would write.
void raw_members() {
    tavik::base::JsonRawMembers m;
    CHECK(tavik::base::read_json_raw_members(R"( {"b":"x\n", "a" : [1], "b":{"z":null},"\u0063":"\u00e9"} )", m));
    CHECK(m.is_object && m.count == 4);
    CHECK(m.members[0].key == "b" && m.members[0].is_string && m.members[0].text == "x\n" && m.members[0].canonical);
    CHECK(m.members[1].key == "a" && !m.members[1].is_string && m.members[1].raw == "[1]" && m.members[1].canonical);
    CHECK(m.members[2].key == "b" && m.members[2].raw == R"({"z":null})");
    CHECK(m.members[3].key == "c" && !m.members[3].key_canonical && m.members[3].text == "\xc3\xa9" &&
          !m.members[3].canonical);
    // A top-level array still reads, with is_object false.
    CHECK(tavik::base::read_json_raw_members("[1, 2]", m) && !m.is_object);

    struct Case {
        const char* value;
        bool canonical;
    };
    // A value is canonical only when it is byte for byte the compact writer's text. So "1.0" and
    // "-0.0" are canonical. Not canonical are "1.50", "-0" (a float written -0.0), "1e+16",
    // numbers past 64 bits, an escaped "/", uppercase hex, escapes of characters the writer puts
    // raw or in short form, spaces, unsorted, repeated or escaped keys, and "{ }".
    const Case cases[] = {
        {"1", true}, {"-1", true}, {"0.5", true}, {"1e16", true}, {"1.0", true}, {"-0.0", true},
        {"18446744073709551615", true}, {"-9223372036854775808", true}, {"true", true}, {"null", true},
        {"\"\\u001f\\n\"", true}, {"[]", true}, {"{}", true}, {R"({"a":{"b":[1,{"c":2,"d":3}]}})", true},
        {"1E2", false}, {"1.50", false}, {"-0", false}, {"1e+16", false}, {"18446744073709551616", false},
        {"\"\\/\"", false}, {"\"\\u001F\"", false}, {"\"\\u0020\"", false}, {"\"\\u000a\"", false},
        {"[1, 2]", false}, {"[1 ]", false}, {"{\"b\":1,\"a\":2}", false}, {"{\"a\":1,\"a\":2}", false},
        {"{\"\\u0061\":1}", false}, {"{ }", false}, {"[[\"\\/\"]]", false},
    };
    for (const Case& c : cases) {
        const std::string object = std::string("{\"k\":") + c.value + "}";
        // raw must be exactly the value's text, nothing of the surrounding object.
        if (!tavik::base::read_json_raw_members(object, m) || m.count != 1 || m.members[0].raw != c.value ||
            m.members[0].canonical != c.canonical)
            check::fail(__FILE__, __LINE__, std::string("wrong reading of ") + c.value);
    }
    // Besides the cases refused by read_json_members: errors nested inside a member's value, an
    // out-of-range number, and invalid texts that are not objects.
    const char* bad[] = {"{\"a\":1} x", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "{\"a\":\"\xff\"}", "{\"a\":1",
                         "", "{\"a\":[1,]}", "{\"a\":1e999}", "{\"a\":{\"b\"}}", "[1,]", "\"\xff\""};
    for (const char* t : bad) {
        if (tavik::base::read_json_raw_members(t, m)) check::fail(__FILE__, __LINE__, std::string("accepted ") + t);
    }
    std::string err;
    CHECK(tavik::base::read_json_raw_members("{\"a\":" + nested(126, "[", "]") + "}", m));
    CHECK(!tavik::base::read_json_raw_members("{\"a\":" + nested(127, "[", "]") + "}", m, &err));
    CHECK_EQ(err, std::string("recursion limit exceeded at line 1 column 132"));
    // 128 top-level arrays are refused like the 127 nested in an object above.
    CHECK(!tavik::base::read_json_raw_members(nested(128, "[", "]"), m));
}

// ---------------------------------------------------------------- the pretty text cut while written

// Random JSON texts: nesting, repeated keys (also spelt with escapes), every
// number form, escapes, multi-byte characters and white space, and some
// broken ones.
class JsonGenerator {
public:
    // A fixed seed makes every run produce the same texts.
    explicit JsonGenerator(std::uint64_t seed) : rng_(seed) {}

    std::string document() {
        std::string out;
        // White space is written around the value; one text in 20 is near the depth limit and one
        // in 6 is damaged afterwards, so some texts are not JSON.
        ws(out);
        if (pick(20) == 0) {
            deep(out);
        } else {
            value(out, 0);
        }
        ws(out);
        if (pick(6) == 0) damage(out);
        return out;
    }

    // A big object of many members (repeated and escaped keys among them)
    // holding containers, for the member tables and the sibling search.
    std::string wide(std::size_t members) {
        std::string out = "{";
        for (std::size_t i = 0; i < members; ++i) {
            if (i) out += ',';
            // One key in three is "k" plus a number below members, so such keys repeat; the rest
            // come from the small key table.
            if (pick(3) == 0) {
                out += "\"k" + std::to_string(pick(members)) + "\"";
            } else {
                key(out);
            }
            out += ':';
            value(out, 1);
        }
        return out + "}";
    }

    // Uniform in 0 to n - 1.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

private:
    std::mt19937_64 rng_;

    void ws(std::string& out) {
        static const char kWs[] = " \t\n\r";
        while (pick(4) == 0) out += kWs[pick(4)];
    }

    void value(std::string& out, int depth) {
        // Below depth 5, kinds 0 to 6 include arrays (4, 5) and objects (6); from depth 5 only the
        // scalar kinds 0 to 3 remain, which bounds the nesting.
        const std::size_t kind = pick(depth < 5 ? 7 : 4);
        switch (kind) {
        case 0: number(out); return;
        case 1: string(out); return;
        case 2: out += pick(3) == 0 ? "null" : pick(2) ? "true" : "false"; return;
        case 3: number(out); return;
        case 4:
        case 5: {
            out += '[';
            // Arrays get up to 4 elements, objects below up to 5 members.
            const std::size_t n = pick(5);
            ws(out);
            for (std::size_t i = 0; i < n; ++i) {
                if (i) {
                    out += ',';
                    ws(out);
                }
                value(out, depth + 1);
                ws(out);
            }
            out += ']';
            return;
        }
        default: {
            out += '{';
            const std::size_t n = pick(6);
            ws(out);
            for (std::size_t i = 0; i < n; ++i) {
                if (i) {
                    out += ',';
                    ws(out);
                }
                key(out);
                ws(out);
                out += ':';
                ws(out);
                value(out, depth + 1);
                ws(out);
            }
            out += '}';
            return;
        }
        }
    }

    // Few keys, so that they repeat; some spell the same key two ways.
    void key(std::string& out) {
        static const char* const kKeys[] = {
            R"("a")", R"("\u0061")", R"("b")", R"("A")", R"("")", R"("aa")", "\"\xc3\xa9\"", R"("\u00e9")",
            R"("\u00E9")", R"("a\u0000")", R"("a\n")", R"("a\u000a")", R"("\/")", R"("/")", "\"\xf0\x9f\x98\x80\"",
            R"("\ud83d\ude00")", "\"\xef\xbf\xbf\"", "\"\x7f\"", R"("\"")", R"("\\")", R"("z")", R"("Z")",
        };
        // std::size gives the table's entry count, so every key can be picked.
        out += kKeys[pick(std::size(kKeys))];
    }

    void number(std::string& out) {
        static const char* const kNumbers[] = {
            "0", "-0", "1", "-1", "123", "-45", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
            "-9223372036854775809", "123456789012345678", "1234567890123456789", "-123456789012345678",
            "-1234567890123456789", "999999999999999999", "-999999999999999999", "0.5", "-0.0", "0.0", "1e16", "1E2",
            "1e+2", "1e-7", "1.5e-7", "1e-400", "-1e-400", "1e308", "123.456e-5", "99999999999999999999999", "2.5E+3",
            "1.7976931348623157e308", "5e-324", "0.1", "100.000", "-0e5", "0e-0", "1e400",
        };
        switch (pick(3)) {
        case 0:
            out += kNumbers[pick(std::size(kNumbers))];
            return;
        case 1: {  // an integer of any length
            if (pick(2)) out += '-';
            // 1 to 24 digits with a nonzero first digit, so there are no leading zeros and long
            // ones pass 64 bits.
            const std::size_t digits = 1 + pick(24);
            out += static_cast<char>('1' + pick(9));
            for (std::size_t i = 1; i < digits; ++i) out += static_cast<char>('0' + pick(10));
            return;
        }
        default: {  // a fraction and an exponent
            if (pick(2)) out += '-';
            // The integer part 0 to 999 comes from to_string and so has no leading zeros.
            out += std::to_string(pick(1000));
            if (pick(2)) {
                out += '.';
                for (std::size_t i = 0, n = 1 + pick(20); i < n; ++i) out += static_cast<char>('0' + pick(10));
            }
            if (pick(2)) {
                out += pick(2) ? 'e' : 'E';
                if (pick(2)) out += pick(2) ? '-' : '+';
                // Exponents are mostly below 30, but one in four can reach 499, so some overflow
                // and must be refused.
                out += std::to_string(pick(pick(4) == 0 ? 500 : 30));
            }
            return;
        }
        }
    }

    void string(std::string& out) {
        static const char* const kPieces[] = {
            "a", "hello", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x7f", R"(\")", R"(\\)", R"(\/)",
            R"(\b)", R"(\f)", R"(\n)", R"(\r)", R"(\t)", R"(\u00e9)", R"(\u00E9)", R"(\u0001)", R"(\u001F)",
            R"(\u001f)", R"(\u0020)", R"(\u007f)", R"(\u0000)", R"(\u0022)", R"(\u005c)", R"(\ud83d\ude00)",
            R"(\uD83D\uDE00)", R"(\uffff)", "<>{}[],:",
        };
        static const char* const kBroken[] = {
            R"(\ud800)", R"(\udc00)", R"(\ud800\u0041)", "\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\x01",
            "\n", R"(\x)", R"(\u12)",
        };
        out += '"';
        // 0 to 7 pieces; one string in 60 then gets a broken piece that makes the text invalid.
        for (std::size_t i = 0, n = pick(8); i < n; ++i) out += kPieces[pick(std::size(kPieces))];
        if (pick(60) == 0) out += kBroken[pick(std::size(kBroken))];
        out += '"';
    }

    // Nested close to the reader's limit of 127 levels.
    void deep(std::string& out) {
        // 124 to 129 containers around one string, so some texts are under the limit of 127 and
        // some over.
        const std::size_t levels = 124 + pick(6);
        std::string close;
        for (std::size_t i = 0; i < levels; ++i) {
            if (pick(2)) {
                out += "[1,";
                close += ']';
            } else {
                // "b" before "a" means the sorted writer must reorder these objects.
                out += "{\"b\":0,\"a\":";
                close += '}';
            }
        }
        string(out);
        // The closers, written in reverse, match the openers.
        out.append(close.rbegin(), close.rend());
    }

    void damage(std::string& out) {
        if (out.empty()) return;
        // One of five edits at a random offset: cut the text, drop a byte, insert a byte, append "
        // x" or ",", or insert a comma or a quote.
        const std::size_t at = pick(out.size());
        switch (pick(5)) {
        case 0: out.resize(at); return;
        case 1: out.erase(at, 1); return;
        case 2: out.insert(at, 1, "{}[]\",:x\\\xff 0"[pick(13)]); return;
        case 3: out += pick(2) ? " x" : ","; return;
        default: out.insert(at, pick(2) ? "," : "\"");
        }
    }
};

// json_pretty_cut against the value tree: the same text for every limit.
void check_cut(const std::string& text, std::vector<std::size_t> limits) {
    JsonValue v;
    std::string tree_error, check_error;
    // read_json is the measure for check_json and json_pretty_cut.
    const bool ok = read_json(text, v, &tree_error);
    tavik::base::JsonContainerEnds ends;
    // check_json must agree on success and give the very same error message, while also collecting
    // container end offsets.
    if (tavik::base::check_json(text, &ends, &check_error) != ok || check_error != tree_error) {
        check::fail(__FILE__, __LINE__, "check_json differs from read_json on " + text);
        return;
    }
    if (!ok) {
        // A text that is not JSON must yield no cut at all.
        if (tavik::base::json_pretty_cut(text, 100)) check::fail(__FILE__, __LINE__, "cut a text that is no JSON: " + text);
        return;
    }
    // Every recorded end offset must point at "]" or "}" in the input.
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const char c = text[ends[i]];
        if (c != ']' && c != '}') check::fail(__FILE__, __LINE__, "a container end on " + std::string(1, c));
    }
    // Every cut must equal a prefix of the full pretty text.
    const std::string full = to_json_pretty_text(v);
    const std::size_t n = full.size();
    // Fixed limits: the smallest ones, the limits around the full length n, and very large ones up
    // to the size_t maximum.
    for (std::size_t l : {std::size_t{0}, std::size_t{1}, std::size_t{2}, n - 1, n, n + 1, std::size_t{1} << 20,
                          std::numeric_limits<std::size_t>::max()})
        limits.push_back(l);
    std::vector<std::size_t> inside;  // limits inside a character: a few, spread over the text
    for (std::size_t i = 0; i < n; ++i) {
        // Continuation bytes (10xxxxxx) mark offsets inside a multi-byte character.
        if ((static_cast<unsigned char>(full[i]) & 0xC0) == 0x80) inside.push_back(i);
    }
    // A stride of size / 16 + 1 keeps about 16 of those offsets, spread across the text.
    for (std::size_t i = 0; i < inside.size(); i += inside.size() / 16 + 1) limits.push_back(inside[i]);
    for (const std::size_t limit : limits) {
        const auto cut = tavik::base::json_pretty_cut(text, limit);
        // The expected text is the prefix of full whose length is utf8_floor_boundary(full,
        // limit).
        const std::string expected = full.substr(0, tavik::base::utf8_floor_boundary(full, limit));
        // truncated must be set exactly when the full text is longer than the limit.
        if (!cut || cut->text != expected || cut->truncated != (n > limit)) {
            check::fail(__FILE__, __LINE__,
                        "cut at " + std::to_string(limit) + " differs for " + text.substr(0, 200) + "\n got: " +
                            (cut ? cut->text.substr(0, 200) : std::string("nullopt")) + "\nwant: " + expected.substr(0, 200));
            // Stops at the first mismatch so each text is reported only once.
            return;
        }
    }
}

void pretty_cut_cases() {
    // Input spacing and unsorted keys, which the pretty text normalizes.
    check_cut(R"({"b": 1, "a": [1, {"y": null, "x": "é"}]})", {});
    check_cut(R"({"a":1,"b":2,"a":[3],"\u0061":{"x":4}})", {});
    // Escapes and number forms the pretty writer rewrites, such as -0, 1E2, 1e-400 and a number
    // past 64 bits.
    check_cut(R"(["\u00e9\u20ac\ud83d\ude00", "\u0001\"\\\/", -0, 1E2, 1e-400, 18446744073709551616])", {});
    check_cut(" \t\n 7 \r\n", {});
    check_cut(nested(127, "[", "]"), {});
    // These three must be refused: 128 levels, the empty text and a byte order mark.
    check_cut(nested(128, "[", "]"), {});
    check_cut("[" + nested(126, "{\"a\":", "}").insert(126 * 5, "0") + "]", {});
    check_cut("", {});
    check_cut("\xef\xbb\xbf{}", {});
    // A key whose escapes decode to what another key spells plainly, in
    // front of it and behind it: the last one in the text wins.
    check_cut(R"({"\u0062":1,"a":2,"b":3})", {});
    check_cut(R"({"b":1,"a":2,"\u0062":3})", {});
}

void pretty_cut_generated() {
    // Fixed seed, so failures reproduce.
    JsonGenerator gen(20240519);
    for (int i = 0; i < 20000; ++i) {
        const std::string text = gen.document();
        // One random limit per text, up to three times its length, since the pretty text can be
        // longer than the input.
        check_cut(text, {gen.pick(text.size() * 3 + 1)});
    }
    for (const std::size_t members : {std::size_t{1000}, std::size_t{20000}}) {
        const std::string text = gen.wide(members);
        // Wide objects of 1000 and 20000 members, also cut at 4096.
        check_cut(text, {gen.pick(text.size() * 3 + 1), 4096});
    }
    // One long string of escapes, cut early and written whole.
    std::string escapes = "\"";
    for (int i = 0; i < 200000; ++i) escapes += (i % 3) ? "\\n" : "\\u00e9x";
    check_cut(escapes + "\"", {100, 50001});
}

}  // namespace

// Runs every group, then returns check::finish() as the exit status.
int main() {
    round_trips();
    numbers();
    strings();
    structure();
    depth_limit();
    duplicates();
    writers();
    members();
    strings_at_every_offset();
    string_literals();
    raw_members();
    pretty_cut_cases();
    pretty_cut_generated();
    return check::finish();
}

// sources: src/base/utf8.cpp src/base/unicode.cpp src/base/unicode_tables.cpp
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "check.hpp"

using namespace std::literals;
using namespace tavik::base;

namespace {

std::string hex(std::string_view s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
        out += ' ';
    }
    return out;
}

void lossy_matches_python() {
    // Expected outputs are Python's bytes.decode("utf-8", "replace").
    struct Case { std::string_view in, out; };
    const Case cases[] = {
        {""sv, ""sv},
        {"abc"sv, "abc"sv},
        {"\xc3\xa9"sv, "\xc3\xa9"sv},
        {"\xff"sv, "\xef\xbf\xbd"sv},
        {"\x80"sv, "\xef\xbf\xbd"sv},
        {"\x80\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv},
        {"\xc0\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv},
        {"\xc1\xbf"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv},
        {"\xe0\x80\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
        {"\xe0\xa0"sv, "\xef\xbf\xbd"sv},
        {"\xe0\xa0\x80"sv, "\xe0\xa0\x80"sv},
        {"\xed\xa0\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
        {"\xed\x9f\xbf"sv, "\xed\x9f\xbf"sv},
        {"\xef\xbf\xbd"sv, "\xef\xbf\xbd"sv},
        {"\xf0\x80\x80\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
        {"\xf0\x90\x80"sv, "\xef\xbf\xbd"sv},
        {"\xf0\x90\x80" "A"sv, "\xef\xbf\xbd" "A"sv},
        {"\xf4\x8f\xbf\xbf"sv, "\xf4\x8f\xbf\xbf"sv},
        {"\xf4\x90\x80\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
        {"\xf5\x80\x80\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
        {"\xe2\x82"sv, "\xef\xbf\xbd"sv},
        {"a\xe2\x82" "b"sv, "a\xef\xbf\xbd" "b"sv},
        {"\xc3"sv, "\xef\xbf\xbd"sv},
        {"\xc3\xc3\xa9"sv, "\xef\xbf\xbd\xc3\xa9"sv},
        {"\xf8\x88\x80\x80\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
        {"\xfe\xff"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv},
        {"\xe1\x80\xe1\x80\x80"sv, "\xef\xbf\xbd\xe1\x80\x80"sv},
        {"\xf1\x80\x80\xc3\xa9\x80"sv, "\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd"sv},
        {"x\x00\xc3y"sv, "x\x00\xef\xbf\xbdy"sv},
        {"\xed\xbf\xbf\xee\x80\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xee\x80\x80"sv},
        {"\xe2\x82\xac\xf0\x9f\x98\x80\xf0\x9f\x98"sv, "\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd"sv},
        {"\xc2\x7f\xdf\xbf"sv, "\xef\xbf\xbd\x7f\xdf\xbf"sv},
    };
    for (const auto& c : cases) {
        const std::string got = utf8_lossy(c.in);
        if (got != c.out)
            check::fail(__FILE__, __LINE__, "lossy(" + hex(c.in) + ") = " + hex(got) + " want " + hex(c.out));
        // Valid exactly when lossy decoding changes nothing.
        if (utf8_valid(c.in) != (c.in == c.out))
            check::fail(__FILE__, __LINE__, "utf8_valid(" + hex(c.in) + ")");
        // utf8_next yields the same characters as lossy decoding.
        std::string again;
        for (std::size_t i = 0; i < c.in.size();) utf8_append(again, utf8_next(c.in, i));
        if (again != c.out) check::fail(__FILE__, __LINE__, "utf8_next on " + hex(c.in));
    }
}

void every_scalar_value_round_trips() {
    int bad = 0;
    for (char32_t cp = 0; cp < 0x110000; ++cp) {
        if (cp >= 0xd800 && cp <= 0xdfff) continue;
        std::string s;
        utf8_append(s, cp);
        std::size_t i = 0;
        char32_t back = 0;
        const std::size_t want_len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (s.size() != want_len || !utf8_decode(s, i, back) || back != cp || i != s.size() ||
            !utf8_valid(s))
            ++bad;
    }
    CHECK_EQ(bad, 0);
    // Values that are not scalar values are written as U+FFFD.
    std::string s;
    utf8_append(s, 0xd800);
    utf8_append(s, 0x110000);
    CHECK_EQ(s, "\xef\xbf\xbd\xef\xbf\xbd"s);
}

void floor_boundary() {
    const std::string_view s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"sv;  // a é € 😀
    const std::size_t want[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10, 10};
    for (std::size_t limit = 0; limit < std::size(want); ++limit) {
        if (utf8_floor_boundary(s, limit) != want[limit])
            check::fail(__FILE__, __LINE__, "floor(" + std::to_string(limit) + ")");
    }
    CHECK_EQ(utf8_truncate(s, 5), "a\xc3\xa9"sv);
    CHECK_EQ(utf8_truncate(s, 100), s);
    CHECK_EQ(utf8_truncate("\xf0\x9f\x98\x80"sv, 3), ""sv);
    CHECK_EQ(utf8_floor_boundary(""sv, 0), 0u);
}

void trimming() {
    // U+3000 IDEOGRAPHIC SPACE, U+0085 NEXT LINE, U+00A0 NO-BREAK SPACE,
    // U+2028 LINE SEPARATOR are White_Space.
    CHECK_EQ(trim_white_space("\xe3\x80\x80 \t\xc2\x85" "abc d\xc2\xa0\xe3\x80\x80\n"sv), "abc d"sv);
    CHECK_EQ(trim_white_space_start("\xe2\x80\xa8 x \xe3\x80\x80"sv), "x \xe3\x80\x80"sv);
    CHECK_EQ(trim_white_space_end("\xe2\x80\xa8 x \xe3\x80\x80"sv), "\xe2\x80\xa8 x"sv);
    CHECK_EQ(trim_white_space(" \xe3\x80\x80\xc2\x85\r\n\v\f"sv), ""sv);
    CHECK_EQ(trim_white_space(""sv), ""sv);
    // Not White_Space: U+200B ZERO WIDTH SPACE, U+FEFF, U+180E.
    CHECK_EQ(trim_white_space("\xe2\x80\x8b" "a\xef\xbb\xbf"sv), "\xe2\x80\x8b" "a\xef\xbb\xbf"sv);
    CHECK_EQ(trim_white_space("\xe1\xa0\x8e"sv), "\xe1\xa0\x8e"sv);
    // A stray byte stops the trimming; a character ending in 0x85 is not U+0085.
    CHECK_EQ(trim_white_space("ab \xff "sv), "ab \xff"sv);
    CHECK_EQ(trim_white_space_end("\xe2\x80\x85"sv), ""sv);      // U+2005 FOUR-PER-EM SPACE
    CHECK_EQ(trim_white_space_end("x\xe5\x85\x85"sv), "x\xe5\x85\x85"sv);  // U+5145, a CJK letter
    CHECK_EQ(trim_white_space_end("x \x85"sv), "x \x85"sv);
}

}  // namespace

int main() {
    lossy_matches_python();
    every_scalar_value_round_trips();
    floor_boundary();
    trimming();
    return check::finish();
}

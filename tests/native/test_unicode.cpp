// sources: src/base/utf8.cpp src/base/unicode.cpp src/base/unicode_tables.cpp
#include <cstdio>
#include <string>
#include <string_view>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "check.hpp"

using namespace std::literals;
using namespace tavik::base;

namespace {

std::string u8(std::u32string_view cps) {
    std::string out;
    for (char32_t c : cps) utf8_append(out, c);
    return out;
}

std::string hexcp(char32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
    return buf;
}

// Whole-range counts of each class, as Unicode 17.0 defines them: a wrong
// table or an off-by-one in the lookup changes them.
void counts_over_all_code_points() {
    long ge = 0, np = 0, ws = 0, word = 0, nd = 0, alnum = 0, cased = 0, ign = 0, lower = 0;
    for (char32_t cp = 0; cp < 0x110000; ++cp) {
        ge += is_grapheme_extend(cp);
        np += !is_printable(cp);
        ws += is_white_space(cp);
        word += is_word_char(cp);
        nd += is_decimal_digit(cp);
        alnum += is_alphanumeric(cp);
        cased += is_cased(cp);
        ign += is_case_ignorable(cp);
        if (cp < 0xd800 || cp > 0xdfff) {
            const std::string s = u8(std::u32string(1, cp));
            lower += to_lower(s) != s;
        }
    }
    CHECK_EQ(ge, 2232);
    CHECK_EQ(np, 954499);
    CHECK_EQ(ws, 25);
    CHECK_EQ(word, 149366);
    CHECK_EQ(nd, 770);
    CHECK_EQ(alnum, 149106);
    CHECK_EQ(cased, 4632);
    CHECK_EQ(ign, 2794);
    CHECK_EQ(lower, 1488);
    // Beyond the code space nothing is in any class.
    CHECK(!is_printable(0x110000) && !is_white_space(0x110000) && !is_word_char(0x7fffffff));
}

void classes() {
    struct Case {
        char32_t cp;
        bool printable, grapheme_extend, white_space, word, digit, alnum;
    };
    const Case cases[] = {
        {U'A', 1, 0, 0, 1, 0, 1},
        {U'_', 1, 0, 0, 1, 0, 0},
        {U'-', 1, 0, 0, 0, 0, 0},
        {U'7', 1, 0, 0, 1, 1, 1},
        {0x0020, 1, 0, 1, 0, 0, 0},   // the space is printable
        {0x0000, 0, 0, 0, 0, 0, 0},
        {0x0009, 0, 0, 1, 0, 0, 0},
        {0x007f, 0, 0, 0, 0, 0, 0},   // DEL
        {0x0085, 0, 0, 1, 0, 0, 0},   // NEXT LINE
        {0x00a0, 0, 0, 1, 0, 0, 0},   // NO-BREAK SPACE (Zs)
        {0x00b2, 1, 0, 0, 0, 0, 1},   // SUPERSCRIPT TWO: No, not a \w digit
        {0x00e9, 1, 0, 0, 1, 0, 1},
        {0x0301, 1, 1, 0, 1, 0, 0},   // COMBINING ACUTE ACCENT
        {0x0661, 1, 0, 0, 1, 1, 1},   // ARABIC-INDIC DIGIT ONE
        {0x1c89, 1, 0, 0, 1, 0, 1},   // CYRILLIC CAPITAL LETTER TJE (Unicode 16)
        {0x180e, 0, 0, 0, 0, 0, 0},   // MONGOLIAN VOWEL SEPARATOR: Cf, not White_Space
        {0x200b, 0, 0, 0, 0, 0, 0},   // ZERO WIDTH SPACE
        {0x200c, 0, 1, 0, 1, 0, 0},   // ZWNJ: Cf, Grapheme_Extend, Join_Control
        {0x200d, 0, 0, 0, 1, 0, 0},   // ZWJ: Cf, Join_Control
        {0x2028, 0, 0, 1, 0, 0, 0},   // LINE SEPARATOR
        {0x203f, 1, 0, 0, 1, 0, 0},   // UNDERTIE (Pc)
        {0x20c1, 1, 0, 0, 0, 0, 0},   // SAUDI RIYAL SIGN (Unicode 17)
        {0x20c2, 0, 0, 0, 0, 0, 0},   // unassigned in Unicode 17
        {0x2160, 1, 0, 0, 1, 0, 1},   // ROMAN NUMERAL ONE: Nl and Alphabetic
        {0x3000, 0, 0, 1, 0, 0, 0},   // IDEOGRAPHIC SPACE
        {0xd800, 0, 0, 0, 0, 0, 0},   // surrogate
        {0xe000, 0, 0, 0, 0, 0, 0},   // private use
        {0xfe0f, 1, 1, 0, 1, 0, 0},   // VARIATION SELECTOR-16
        {0xfeff, 0, 0, 0, 0, 0, 0},   // ZERO WIDTH NO-BREAK SPACE
        {0xfffd, 1, 0, 0, 0, 0, 0},
        {0xff10, 1, 0, 0, 1, 1, 1},   // FULLWIDTH DIGIT ZERO
        {0x10940, 1, 0, 0, 1, 0, 1},  // SIDETIC LETTER (Unicode 17)
        {0x1095f, 0, 0, 0, 0, 0, 0},  // unassigned
        {0x16ea0, 1, 0, 0, 1, 0, 1},  // BERIA ERFE CAPITAL LETTER (Unicode 17)
        {0x1f600, 1, 0, 0, 0, 0, 0},  // emoji
        {0x323b0, 1, 0, 0, 1, 0, 1},  // CJK Extension J (Unicode 17)
        {0x33480, 0, 0, 0, 0, 0, 0},  // unassigned
        {0xe0100, 1, 1, 0, 1, 0, 0},  // VARIATION SELECTOR-17
        {0xf0000, 0, 0, 0, 0, 0, 0},  // private use
        {0x10ffff, 0, 0, 0, 0, 0, 0}, // noncharacter (Cn)
    };
    for (const auto& c : cases) {
        if (is_printable(c.cp) != c.printable || is_grapheme_extend(c.cp) != c.grapheme_extend ||
            is_white_space(c.cp) != c.white_space || is_word_char(c.cp) != c.word ||
            is_decimal_digit(c.cp) != c.digit || is_alphanumeric(c.cp) != c.alnum)
            check::fail(__FILE__, __LINE__, "classes of " + hexcp(c.cp));
    }
}

void lower_case() {
    struct Case { std::string_view in, out; };
    const Case cases[] = {
        {"Hello, WORLD 42"sv, "hello, world 42"sv},
        {"\xc3\x84\xc3\x96\xc3\x9c\xc3\x9f"sv, "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f"sv},  // ÄÖÜß
        {"\xe2\x84\xaa"sv, "k"sv},                          // KELVIN SIGN
        {"\xe2\x84\xa6"sv, "\xcf\x89"sv},                   // OHM SIGN -> ω
        {"\xc4\xb0"sv, "i\xcc\x87"sv},                      // İ -> i + COMBINING DOT ABOVE
        {"\xe1\xba\x9e"sv, "\xc3\x9f"sv},                   // ẞ -> ß
        {"\xe1\xb2\x89"sv, "\xe1\xb2\x8a"sv},               // U+1C89 -> U+1C8A (Unicode 16)
        {"\xf0\x96\xba\xa0"sv, "\xf0\x96\xba\xbb"sv},       // U+16EA0 -> U+16EBB (Unicode 17)
        {"\xe1\xbe\x88"sv, "\xe1\xbe\x80"sv},               // ᾈ -> ᾀ (titlecase-ish, one code point)
        {"\xd0\x90\xd0\x91"sv, "\xd0\xb0\xd0\xb1"sv},       // Cyrillic
        {"\xf0\x90\x90\x80"sv, "\xf0\x90\x90\xa8"sv},       // DESERET CAPITAL LONG I
        {"A\xff" "B\xc3"sv, "a\xff" "b\xc3"sv},             // stray bytes pass unchanged
        {""sv, ""sv},
    };
    for (const auto& c : cases)
        if (to_lower(c.in) != c.out) check::fail(__FILE__, __LINE__, "to_lower(" + std::string(c.in) + ")");

    // The lower-cased text can be longer than the original.
    std::string dotted;
    for (int k = 0; k < 40; ++k) dotted += "\xc4\xb0";
    CHECK_EQ(to_lower(dotted).size(), 120u);
}

void final_sigma() {
    // Σ = U+03A3, σ = U+03C3, ς = U+03C2.
    struct Case { std::u32string_view in, out; };
    const Case cases[] = {
        {U"Σ", U"σ"},                      // alone: nothing cased before
        {U"ΟΔΟΣ", U"οδος"},                // word-final
        {U"ΟΔΟΣ ΕΝΑ", U"οδος ενα"},
        {U"ΣΑ", U"σα"},                    // word-initial
        {U"ΑΣΑ", U"ασα"},                  // inside a word
        {U"ΑΣΣ", U"ασς"},                  // the first is followed by a cased letter
        {U"AΣ", U"aς"},                    // any cased letter counts, not only Greek
        {U"1Σ", U"1σ"},                    // a digit is not cased
        {U"Α.Σ", U"α.ς"},                  // '.' is case-ignorable, skipped before
        {U"ΑΣ.", U"ας."},                  // and after
        {U"ΑΣ'Α", U"ασ'α"},                // apostrophe skipped: a cased letter follows
        {U"Α\u0301Σ\u0301", U"α\u0301ς\u0301"},  // combining marks are case-ignorable
        {U"Α Σ", U"α σ"},                  // the space is not case-ignorable
        {U"ΑΣ\u0301Β", U"ασ\u0301β"},
    };
    for (const auto& c : cases)
        if (to_lower(u8(c.in)) != u8(c.out)) check::fail(__FILE__, __LINE__, "final sigma in " + u8(c.in));
}

void quoting() {
    struct Case { std::string_view in, out; };
    const Case cases[] = {
        {""sv, "\"\""sv},
        {"plain text"sv, "\"plain text\""sv},
        {"a\"b\\c'd"sv, "\"a\\\"b\\\\c'd\""sv},
        {"\0\t\n\r"sv, "\"\\0\\t\\n\\r\""sv},
        {"\x01\x1b\x7f"sv, "\"\\u{1}\\u{1b}\\u{7f}\""sv},
        {"\xc2\x85\xc2\xa0"sv, "\"\\u{85}\\u{a0}\""sv},
        {"e\xcc\x81"sv, "\"e\\u{301}\""sv},                                 // e + U+0301
        {"\xcc\x81"sv, "\"\\u{301}\""sv},
        {"\xe2\x80\x8b|\xe2\x80\xa8|\xe3\x80\x80|\xef\xbb\xbf"sv,
         "\"\\u{200b}|\\u{2028}|\\u{3000}|\\u{feff}\""sv},
        {"\xe2\x9d\xa4\xef\xb8\x8f"sv, "\"\xe2\x9d\xa4\\u{fe0f}\""sv},        // ❤ + VS16
        {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9"sv,                   // 👨 ZWJ 👩
         "\"\xf0\x9f\x91\xa8\\u{200d}\xf0\x9f\x91\xa9\""sv},
        {"\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 \xe2\x83\x81"sv,  // é 中文 😀 U+20C1
         "\"\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 \xe2\x83\x81\""sv},
        {"\xe2\x83\x82\xee\x80\x80\xf4\x8f\xbf\xbf"sv, "\"\\u{20c2}\\u{e000}\\u{10ffff}\""sv},
        {"\xf3\xa0\x84\x80"sv, "\"\\u{e0100}\""sv},                         // VS17
        {"\xef\xbf\xbd"sv, "\"\xef\xbf\xbd\""sv},
        {"a\xff\xe2\x82" "b"sv, "\"a\\xFF\\xE2\\x82b\""sv},                  // not UTF-8
    };
    for (const auto& c : cases) {
        const std::string got = quoted(c.in);
        if (got != c.out) check::fail(__FILE__, __LINE__, "quoted: " + got + " want " + std::string(c.out));
    }
    std::string out = "x=";
    append_quoted(out, "y");
    CHECK_EQ(out, "x=\"y\""s);
}

}  // namespace

int main() {
    counts_over_all_code_points();
    classes();
    lower_case();
    final_sigma();
    quoting();
    return check::finish();
}

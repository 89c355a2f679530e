// Character classes, lower-case mapping and the quoted form of texts, over the
// generated Unicode tables.
#include "base/unicode.hpp"

#include <algorithm>
#include <cstdint>

#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"

namespace tavik::base {

namespace ud = unicode_data;

namespace {

std::uint32_t flags_of(char32_t cp) {
    if (cp >= 0x110000) return ud::kNotPrintable;
    // Each run entry packs its start code point above its 8 flag bits. A low byte of 0xff makes
    // upper_bound step past every run starting at cp, whatever its flags. The range check above
    // keeps cp << 8 inside 32 bits and gives values beyond Unicode only the not-printable flag.
    const std::uint32_t key = (static_cast<std::uint32_t>(cp) << 8) | 0xff;
    const std::uint32_t* end = ud::kFlagRuns + ud::kFlagRunCount;
    // The last run that starts at or before cp (the first run starts at 0).
    const std::uint32_t* it = std::upper_bound(ud::kFlagRuns, end, key);
    return it[-1] & 0xff;
}

bool has(char32_t cp, std::uint32_t flag) { return (flags_of(cp) & flag) != 0; }

// Appends the full lower-case mapping of cp (itself when it has none).
void append_lower(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        // ASCII lower-cases by adding 32, so 'A' (0x41) becomes 'a' (0x61), without a table
        // search.
        out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
        return;
    }
    const ud::LowerRun* runs = ud::kLowerRuns;
    const ud::LowerRun* end = runs + ud::kLowerRunCount;
    const ud::LowerRun* it = std::upper_bound(
        runs, end, static_cast<std::uint32_t>(cp),
        [](std::uint32_t v, const ud::LowerRun& r) { return v < r.first; });
    if (it != runs) {
        const ud::LowerRun& r = it[-1];
        const std::uint32_t off = static_cast<std::uint32_t>(cp) - r.first;
        // A run covers `count` code points spaced `stride` apart from `first`. A run with first
        // 0x100, stride 2 and count 3 would cover 0x100, 0x102 and 0x104, but not 0x101 or 0x106.
        // The signed sum keeps a negative delta from wrapping.
        if (off % r.stride == 0 && off / r.stride < r.count) {
            utf8_append(out, static_cast<char32_t>(static_cast<std::int64_t>(cp) + r.delta));
            return;
        }
    }
    // Mappings to more than one code point are searched linearly, and only when no run covers cp.
    for (std::size_t k = 0; k < ud::kLowerMultiCount; ++k) {
        if (ud::kLowerMulti[k].cp == cp) {
            for (std::size_t j = 0; j < ud::kLowerMulti[k].len; ++j)
                utf8_append(out, static_cast<char32_t>(ud::kLowerMulti[k].to[j]));
            return;
        }
    }
    utf8_append(out, cp);
}

// Skipping case-ignorable characters, is the next character cased?
// `forward` walks from byte `i` to the end, otherwise from `i` to the start.
bool cased_after_ignorables(std::string_view s, std::size_t i, bool forward) {
    if (forward) {
        while (i < s.size()) {
            const char32_t c = utf8_next(s, i);
            const std::uint32_t f = flags_of(c);
            if (f & ud::kCaseIgnorable) continue;
            return (f & ud::kCased) != 0;
        }
        return false;
    }
    while (i > 0) {
        // Backs over at most three continuation bytes to find where the character ending at byte i
        // starts.
        std::size_t start = i - 1;
        while (start > 0 && i - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80)
            --start;
        std::size_t j = start;
        char32_t c;
        // When the bytes do not decode to one character ending exactly at i, only the byte before
        // i is consumed, and it is classed as U+FFFD.
        if (!utf8_decode(s, j, c) || j != i) {  // not a whole character: a stray byte
            start = i - 1;
            c = 0xfffd;
        }
        i = start;
        const std::uint32_t f = flags_of(c);
        if (f & ud::kCaseIgnorable) continue;
        return (f & ud::kCased) != 0;
    }
    return false;
}

void append_brace_escape(std::string& out, std::uint32_t v) {
    static const char digits[] = "0123456789abcdef";
    char buf[8];
    int n = 0;
    do {
        buf[n++] = digits[v & 0xf];
        v >>= 4;
    } while (v);
    out += "\\u{";
    while (n) out.push_back(buf[--n]);
    out.push_back('}');
}

}  // namespace

bool is_grapheme_extend(char32_t cp) { return has(cp, ud::kGraphemeExtend); }
// The table marks characters that are not printable, so this is the negation.
bool is_printable(char32_t cp) { return !has(cp, ud::kNotPrintable); }
bool is_white_space(char32_t cp) { return has(cp, ud::kWhiteSpace); }
bool is_word_char(char32_t cp) { return has(cp, ud::kWord); }
bool is_decimal_digit(char32_t cp) { return has(cp, ud::kDecimalDigit); }
bool is_alphanumeric(char32_t cp) { return has(cp, ud::kAlphanumeric); }
bool is_cased(char32_t cp) { return has(cp, ud::kCased); }
bool is_case_ignorable(char32_t cp) { return has(cp, ud::kCaseIgnorable); }

std::string to_lower(std::string_view s) {
    std::string out;
    // Only a size hint: multi-character mappings can make the output longer.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
            ++i;
            continue;
        }
        const std::size_t at = i;
        char32_t cp;
        if (!utf8_decode(s, i, cp)) {
            out.append(s.substr(at, i - at));  // invalid bytes pass through unchanged
            continue;
        }
        if (cp == 0x03a3) {
            // Final_Sigma: preceded by a cased letter and not followed by one,
            // case-ignorable characters skipped on both sides.
            const bool final_sigma =
                cased_after_ignorables(s, at, false) && !cased_after_ignorables(s, i, true);
            out += final_sigma ? "\xCF\x82" : "\xCF\x83";
            continue;
        }
        append_lower(out, cp);
    }
    return out;
}

void append_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b >= 0x80) {
            const std::size_t at = i;
            char32_t cp;
            if (!utf8_decode(s, i, cp)) {
                // Bytes that are not UTF-8 (a text never holds them): \xNN each.
                static const char digits[] = "0123456789ABCDEF";
                for (std::size_t k = at; k < i; ++k) {
                    const unsigned char x = static_cast<unsigned char>(s[k]);
                    out += "\\x";
                    out.push_back(digits[x >> 4]);
                    out.push_back(digits[x & 0xf]);
                }
            } else if (is_grapheme_extend(cp) || !is_printable(cp)) {
                append_brace_escape(out, static_cast<std::uint32_t>(cp));
            } else {
                out.append(s.substr(at, i - at));
            }
            continue;
        }
        ++i;
        switch (b) {
            case 0: out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                if (b < 0x20 || b == 0x7f) append_brace_escape(out, b);
                else out.push_back(static_cast<char>(b));
        }
    }
    out.push_back('"');
}

}  // namespace tavik::base

// UTF-8 decoding, validation, lossy decoding, boundaries and trimming.
#include "base/utf8.hpp"

#include "base/unicode.hpp"

namespace tavik::base {

namespace {

constexpr char32_t kReplacement = 0xfffd;

// Continuation bytes have the form 10xxxxxx.
bool is_continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

}  // namespace

bool utf8_decode(std::string_view s, std::size_t& i, char32_t& cp) {
    const std::size_t n = s.size();
    const unsigned char b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    }
    // Length and the allowed range of the second byte (which rules out
    // overlong forms, surrogates and values above U+10FFFF).
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xbf;
    char32_t value;
    // Starting at 0xc2 rules out two-byte overlong forms of ASCII.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2;
        value = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3;
        value = b0 & 0x0f;
        // After 0xe0 the second byte must be at least 0xa0 (no overlongs), and after 0xed at most
        // 0x9f (no surrogates). For four-byte forms, 0xf0 and 0xf4 bound the value to
        // U+10000..U+10FFFF in the same way.
        if (b0 == 0xe0) lo = 0xa0;
        if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4;
        value = b0 & 0x07;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;
    } else {
        ++i;  // a continuation byte or a byte that never appears in UTF-8
        return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
        // Running out of bytes consumes the lead byte and the continuation bytes checked so far,
        // which together form the maximal invalid subsequence.
        if (i + k >= n) {
            i += k;
            return false;
        }
        const unsigned char b = static_cast<unsigned char>(s[i + k]);
        // The offending byte is not consumed, so it starts the next decode. For bytes e2 82 41, i
        // advances by 2 and the 0x41 then decodes as 'A'.
        if (b < lo || b > hi) {
            i += k;
            return false;
        }
        // Only the second byte has a narrowed range, and later bytes may be any continuation byte.
        lo = 0x80;
        hi = 0xbf;
        value = (value << 6) | (b & 0x3f);
    }
    i += len;
    cp = value;
    return true;
}

char32_t utf8_next(std::string_view s, std::size_t& i) {
    char32_t cp;
    return utf8_decode(s, i, cp) ? cp : kReplacement;
}

void utf8_append(std::string& out, char32_t cp) {
    // Surrogates and values above U+10FFFF have no UTF-8 form.
    if (cp >= 0x110000 || (cp >= 0xd800 && cp <= 0xdfff)) cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

bool utf8_valid(std::string_view s) {
    std::size_t i = 0;
    char32_t cp;
    while (i < s.size()) {
        // ASCII skips the decoder. An empty text is valid.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
        } else if (!utf8_decode(s, i, cp)) {
            return false;
        }
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    char32_t cp;
    while (i < s.size()) {
        const std::size_t at = i;
        // Valid characters are copied as their original bytes. Each failed decode has consumed one
        // maximal invalid subsequence and yields one U+FFFD: f0 9f 41 gives U+FFFD followed by
        // 'A'.
        if (utf8_decode(s, i, cp)) {
            out.append(s.data() + at, i - at);
        } else {
            out += "\xEF\xBF\xBD";
        }
    }
    return out;
}

std::size_t utf8_floor_boundary(std::string_view s, std::size_t limit) {
    // A limit that lands on a continuation byte is moved back to the lead byte. For bytes 61 c3 a9
    // with limit 2, byte 2 is a continuation and the result is 1.
    if (limit >= s.size()) return s.size();
    while (limit > 0 && is_continuation(static_cast<unsigned char>(s[limit]))) --limit;
    return limit;
}

std::string_view trim_white_space_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t next = i;
        char32_t cp;
        // Stops at the first invalid byte or non-white-space character, so neither is ever
        // removed.
        if (!utf8_decode(s, next, cp) || !is_white_space(cp)) break;
        i = next;
    }
    return s.substr(i);
}

std::string_view trim_white_space_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        // The start of the last character: back over at most three continuation bytes.
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(s[start])))
            --start;
        std::size_t next = start;
        char32_t cp;
        // Stops unless the candidate decodes to one white-space character ending exactly at `end`.
        // Trailing invalid bytes are therefore kept.
        if (!utf8_decode(s, next, cp) || next != end || !is_white_space(cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) {
    // After the start is trimmed, a text made only of white space is empty, and the end trim
    // returns it as is.
    return trim_white_space_end(trim_white_space_start(s));
}

}  // namespace tavik::base

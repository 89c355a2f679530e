/*
 * Turns diagnostic text into one line that is safe to show on a terminal, and writes it to
 * standard error. one_line walks the text by UTF-8 code points, escaping control characters and
 * copying the rest; write_stderr_line builds that line plus a line feed and writes it without ever
 * throwing.
 */
#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/utf8.hpp"

namespace tavik::platform {

namespace {

bool is_control(unsigned code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

void append_escaped(std::string& out, unsigned code) {
    switch (code) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: {
        char buf[5];
        // The five bytes hold "\x", two hex digits and the NUL, since every code reaching here is
        // below 0xA0: 0x9B gives "\x9b".
        std::snprintf(buf, sizeof buf, "\\x%02x", code);
        out += buf;
    }
    }
}

}  // namespace

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        char32_t cp = 0;
        // On success i has moved past the code point, so text from at to i is copied whole.
        if (base::utf8_decode(text, i, cp)) {
            if (is_control(cp)) append_escaped(out, cp);
            else out.append(text, at, i - at);
            continue;
        }
        // Bytes that are not UTF-8 stay as they are, but for those that a
        // terminal may take for a C1 control on their own (0x9B as CSI).
        for (std::size_t k = at; k < i; ++k) {
            const auto byte = static_cast<unsigned char>(text[k]);
            if (is_control(byte)) append_escaped(out, byte);
            else out.push_back(static_cast<char>(byte));
        }
    }
    return out;
}

void write_stderr_line(std::string_view text) noexcept {
    std::string line;
    try {
        line = one_line(text);
        line.push_back('\n');
    } catch (...) {
        return;
    }
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        // Zero, or an error other than EINTR, ends the write and drops what is left.
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace tavik::platform

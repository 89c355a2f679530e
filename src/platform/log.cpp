#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tavik::platform {

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        unsigned code = 0x100;  // none: the byte stays as it is
        std::size_t len = 1;
        if (c < 0x20 || c == 0x7F) {
            code = c;
        } else if (c == 0xC2 && i + 1 < text.size()) {
            // U+0080 to U+009F, the C1 controls, in UTF-8.
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                code = next;
                len = 2;
            }
        }
        if (code == 0x100) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        i += len - 1;
        switch (code) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", code);
            out += buf;
        }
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
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace tavik::platform

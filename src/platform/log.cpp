#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>

namespace tavik::platform {

void write_stderr_line(std::string line) noexcept {
    try {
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

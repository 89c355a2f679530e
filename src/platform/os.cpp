// Operating-system services for Linux: error texts, the home folder, the clock.
#include "platform/os.hpp"

#include <locale.h>
#include <pwd.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tavik::platform {

namespace {

// The "C" locale object, made once (newlocale is thread-safe; the object is
// never freed, it lives as long as the process).
locale_t c_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

bool is_trailing_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string os_error_text(int code) {
    std::string msg;
    if (locale_t loc = c_locale(); loc != static_cast<locale_t>(0)) {
        // strerror_l gives a string that stays valid until the next call on
        // this thread; it is copied at once.
        if (const char* text = strerror_l(code, loc)) msg = text;
    }
    if (msg.empty()) {
        // No locale object (out of memory): the thread-safe GNU strerror_r,
        // which speaks the C locale unless the program chose another one.
        char buf[256];
        msg = strerror_r(code, buf, sizeof buf);
    }
    while (!msg.empty() && is_trailing_space(msg.back())) msg.pop_back();
    msg += " (os error ";
    msg += std::to_string(code);
    msg += ')';
    return msg;
}

std::optional<std::string> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
        return std::string(home);
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    for (;;) {
        struct passwd pw;
        struct passwd* found = nullptr;
        const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (std::size_t{1} << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
            return std::nullopt;
        return std::string(found->pw_dir);
    }
}

double unix_time_seconds() {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1000000000.0;
}

}  // namespace tavik::platform

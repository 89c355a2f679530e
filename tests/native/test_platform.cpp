// sources: src/platform/os.cpp
#include <pwd.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "platform/os.hpp"

using namespace tavik::platform;

namespace {

void error_texts() {
    CHECK_EQ(os_error_text(ENOENT), std::string("No such file or directory (os error 2)"));
    CHECK_EQ(os_error_text(EACCES), std::string("Permission denied (os error 13)"));
    CHECK_EQ(os_error_text(EISDIR), std::string("Is a directory (os error 21)"));
    // Codes with no known message, negative ones included, are expected as "Unknown error N" with
    // the code repeated in parentheses.
    CHECK_EQ(os_error_text(99999), std::string("Unknown error 99999 (os error 99999)"));
    CHECK_EQ(os_error_text(-1), std::string("Unknown error -1 (os error -1)"));

    // Safe to call from several threads at once (unknown codes use a per-thread buffer).
    std::vector<std::thread> threads;
    int bad[8] = {};
    for (int t = 0; t < 8; ++t) {
        // Each thread asks 2000 times for its own unknown code, so a text that crossed over from
        // another thread would show up as a count in that thread's slot of bad.
        threads.emplace_back([t, &bad] {
            for (int k = 0; k < 2000; ++k) {
                const int code = 100000 + t;
                if (os_error_text(code) != "Unknown error " + std::to_string(code) + " (os error " +
                                               std::to_string(code) + ")")
                    ++bad[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int b : bad) CHECK_EQ(b, 0);
}

void home() {
    const char* old = getenv("HOME");
    // The value is copied because later setenv or unsetenv calls may overwrite the string getenv
    // returned.
    const std::string saved = old ? old : "";

    setenv("HOME", "/tmp/some home", 1);
    CHECK(home_dir() == std::optional<std::string>("/tmp/some home"));

    // Empty or unset HOME: the password database entry of the current user.
    std::optional<std::string> want;
    // The expected answer comes from the same password lookup; a missing entry or an empty
    // directory leaves want as nullopt.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) want = pw->pw_dir;
    setenv("HOME", "", 1);
    CHECK(home_dir() == want);
    unsetenv("HOME");
    CHECK(home_dir() == want);

    // HOME is restored only if it was set to begin with; otherwise it stays unset after the
    // unsetenv above.
    if (old) setenv("HOME", saved.c_str(), 1);
}

void wall_clock() {
    timespec before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    const double now = unix_time_seconds();
    clock_gettime(CLOCK_REALTIME, &after);
    const double lo = before.tv_sec + before.tv_nsec / 1e9, hi = after.tv_sec + after.tv_nsec / 1e9;
    // The result must fall between two realtime readings taken around the call, with a microsecond
    // of slack for the conversion to double.
    CHECK(now >= lo - 1e-6 && now <= hi + 1e-6);
    CHECK(now > 1.7e9);
}

}  // namespace

int main() {
    error_texts();
    home();
    wall_clock();
    return check::finish();
}

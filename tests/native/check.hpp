// Tiny assertion helpers for the native (pure C++) tests. Each test file is a
// standalone program; it prints failures and exits non-zero when any check failed.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

namespace check {
inline int failures = 0;
inline void fail(const char* file, int line, const std::string& what) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what.c_str());
    ++failures;
}
inline int finish() {
    if (failures) std::fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}
}  // namespace check

#define CHECK(cond) \
    do { if (!(cond)) ::check::fail(__FILE__, __LINE__, #cond); } while (0)
#define CHECK_EQ(a, b)                                                                  \
    do {                                                                                \
        auto&& check_a_ = (a);                                                          \
        auto&& check_b_ = (b);                                                          \
        if (!(check_a_ == check_b_))                                                    \
            ::check::fail(__FILE__, __LINE__, std::string(#a " == " #b));               \
    } while (0)

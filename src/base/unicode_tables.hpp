// The layout of the generated Unicode tables (src/base/unicode_tables.cpp,
// written by tools/gen_unicode.py). Used by unicode.cpp only.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tavik::base::unicode_data {

inline constexpr int kUnicodeVersionMajor = 17;

// Flag bits of kFlagRuns.
enum : std::uint32_t {
    kGraphemeExtend = 1u << 0,
    kNotPrintable = 1u << 1,
    kWhiteSpace = 1u << 2,
    kWord = 1u << 3,
    kDecimalDigit = 1u << 4,
    kAlphanumeric = 1u << 5,
    kCased = 1u << 6,
    kCaseIgnorable = 1u << 7,
};

struct LowerRun {
    std::uint32_t first;
    std::uint16_t count;
    std::uint8_t stride;
    std::int32_t delta;
};

struct LowerMulti {
    std::uint32_t cp;
    std::uint8_t len;
    std::uint32_t to[3];
};

extern const std::uint32_t kFlagRuns[];
extern const std::size_t kFlagRunCount;
extern const LowerRun kLowerRuns[];
extern const std::size_t kLowerRunCount;
extern const LowerMulti kLowerMulti[];
extern const std::size_t kLowerMultiCount;

}  // namespace tavik::base::unicode_data

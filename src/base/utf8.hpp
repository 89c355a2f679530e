// UTF-8 helpers shared by every component. Texts are UTF-8 std::string.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tavik::base {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool utf8_valid(std::string_view s);

// Decodes `s`, replacing each maximal invalid subsequence with one U+FFFD
// (the same result as Python's bytes.decode("utf-8", errors="replace")).
std::string utf8_lossy(std::string_view s);

// The largest character boundary of valid UTF-8 `s` that is <= limit
// (returns s.size() when limit >= s.size()).
std::size_t utf8_floor_boundary(std::string_view s, std::size_t limit);

// `s` cut to at most `limit` bytes, never inside a character.
inline std::string_view utf8_truncate(std::string_view s, std::size_t limit) {
    return s.substr(0, utf8_floor_boundary(s, limit));
}

// Decodes the code point of valid UTF-8 starting at s[i] and advances i past it.
// On bytes that are not UTF-8 it gives U+FFFD and skips the maximal invalid
// subsequence (as utf8_lossy does).
char32_t utf8_next(std::string_view s, std::size_t& i);
// As utf8_next, but tells an invalid sequence apart: on one it returns false,
// leaves `cp` unset and advances i past the maximal invalid subsequence.
// Requires i < s.size().
bool utf8_decode(std::string_view s, std::size_t& i, char32_t& cp);
// Appends the UTF-8 form of `cp` (U+FFFD for a surrogate or a value above U+10FFFF).
void utf8_append(std::string& out, char32_t cp);

// Unicode White_Space trimming (not isspace, not Python's str.strip).
std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_start(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);

}  // namespace tavik::base

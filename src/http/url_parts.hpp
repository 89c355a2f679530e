// Pieces of the URL parser shared by its two files (url.cpp, url_host.cpp);
// not for use elsewhere.
#pragma once
#include <string>
#include <string_view>
#include <variant>

namespace tavik::http::detail {

// What a code point reader gives past the end of the input.
inline constexpr int kEof = -1;

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Percent-encode sets, from the narrowest to the widest; each holds the ones
// before it. Bytes of non-ASCII characters (>= 0x80) are in every set.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// `c` as it stands, or percent-encoded (upper-case hex) when it is in `set`.
void append_encoded(std::string& out, unsigned char c, EncodeSet set);

// The host parser: a serialised host ("[::1]" for IPv6), or a failure
// reason: "invalid IPv6 address", "invalid domain character", "invalid
// international domain name", "invalid IPv4 address".
std::variant<std::string, const char*> parse_host(std::string_view in, bool special);

}  // namespace tavik::http::detail

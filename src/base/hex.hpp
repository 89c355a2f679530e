// Hexadecimal digits, as read by every parser of the module (JSON \u
// escapes, URL percent-encoding and IPv6 pieces, HTML character references).
#pragma once

namespace tavik::base {

// The value of the hexadecimal digit `c` (0-9, a-f, A-F), or -1 for any other
// byte (a negative `c`, such as an end-of-input marker, included).
constexpr int hex_digit_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    const int lower = c | 0x20;
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

}  // namespace tavik::base

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once
#include <string>
#include <string_view>

namespace tavik::base {

// Appends the base64 text of `data` to `out`.
void append_base64(std::string& out, std::string_view data);

inline std::string base64(std::string_view data) {
    std::string out;
    append_base64(out, data);
    return out;
}

}  // namespace tavik::base

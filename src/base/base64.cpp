#include "base/base64.hpp"

#include <openssl/evp.h>

namespace tavik::base {

void append_base64(std::string& out, std::string_view data) {
    // EVP_EncodeBlock writes whole lines-free blocks, but takes an int
    // length: feed it pieces of a multiple of three bytes so that padding
    // only ever appears after the last one.
    constexpr std::size_t kPiece = 3 * (1u << 20);
    const std::size_t start = out.size();
    out.resize(start + (data.size() + 2) / 3 * 4 + 1);
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
    const auto* src = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t left = data.size();
    while (left > 0) {
        const std::size_t n = left < kPiece ? left : kPiece;
        const int written = EVP_EncodeBlock(dst, src, static_cast<int>(n));
        dst += written;
        src += n;
        left -= n;
    }
    out.resize(static_cast<std::size_t>(reinterpret_cast<char*>(dst) - out.data()));
}

}  // namespace tavik::base

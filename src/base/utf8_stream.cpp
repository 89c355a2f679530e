#include "base/utf8_stream.hpp"

#include "base/utf8.hpp"

namespace tavik::base {

namespace {

// Length of the tail of `s` that is the valid start of a character but not
// all of it (0 when there is none).
std::size_t incomplete_tail(std::string_view s) {
    const std::size_t n = s.size();
    std::size_t start = n;
    while (start > 0 && n - start < 3 && (static_cast<unsigned char>(s[start - 1]) & 0xc0) == 0x80) --start;
    if (start == 0) return 0;
    --start;  // the byte before the continuation bytes: a lead byte or not
    if (static_cast<unsigned char>(s[start]) < 0xc2) return 0;
    std::size_t i = start;
    char32_t cp;
    if (utf8_decode(s, i, cp) || i != n) return 0;  // complete, or broken before the end
    return n - start;
}

}  // namespace

void Utf8StreamDecoder::feed(std::string_view bytes, std::string& out) {
    if (bytes.empty()) return;
    if (held_size_ > 0) {
        // Complete the held character with the first bytes of this piece,
        // then go on with the rest as usual.
        std::string joined(held_, held_size_);
        const std::size_t take = bytes.size() < 3 ? bytes.size() : 3;
        joined.append(bytes.substr(0, take));
        held_size_ = 0;
        std::size_t i = 0;
        char32_t cp;
        // Decode only what starts in the held bytes; the piece is resumed
        // at the first of its bytes that decoding did not consume.
        const std::size_t held = joined.size() - take;
        while (i < held) {
            const std::size_t at = i;
            if (utf8_decode(joined, i, cp)) {
                out.append(joined, at, i - at);
            } else if (i == joined.size() && take == bytes.size()) {
                // Still incomplete at the end of this short piece: hold it all.
                const std::size_t keep = joined.size() - at;
                joined.copy(held_, keep, at);
                held_size_ = keep;
                return;
            } else {
                out += "\xEF\xBF\xBD";
            }
        }
        bytes.remove_prefix(i - held);
    }
    const std::size_t tail = incomplete_tail(bytes);
    const std::string_view body = bytes.substr(0, bytes.size() - tail);
    if (utf8_valid(body))
        out.append(body);
    else
        out += utf8_lossy(body);
    bytes.copy(held_, tail, bytes.size() - tail);
    held_size_ = tail;
}

void Utf8StreamDecoder::finish(std::string& out) {
    if (held_size_ > 0) out += "\xEF\xBF\xBD";
    held_size_ = 0;
}

}  // namespace tavik::base

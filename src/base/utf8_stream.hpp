// Lossy UTF-8 decoding of a byte stream that arrives in pieces: the same text
// as decoding all of it at once with base::utf8_lossy (one U+FFFD per maximal
// invalid subsequence), also where a character is split between two pieces.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tavik::base {

class Utf8StreamDecoder {
public:
    // Appends the text of `bytes` to `out`, holding back the start of a
    // character that the next piece may complete.
    void feed(std::string_view bytes, std::string& out);
    // The stream has ended: appends what was held back (one U+FFFD).
    void finish(std::string& out);

private:
    char held_[4] = {};
    std::size_t held_size_ = 0;
};

}  // namespace tavik::base

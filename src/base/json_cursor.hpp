// The JSON cursor: the tokens and the walk under every JSON reader of the
// module. The strict value reader (json.hpp, with its checking pass for the
// pretty cut), the memory index reader and the model catalog decoder each
// build on it and keep their own records, options and error texts; the
// cursor holds what they share:
//   - the position in the text and the nesting depth, with its limit;
//   - white space, literals, strings (strictly: valid UTF-8, no raw control
//     character, escapes that pair surrogates) and numbers (the token, then
//     its value);
//   - the walk over the items of an array or the members of an object, and
//     a skip over a whole value that keeps its open brackets in a list of
//     its own, not on the call stack;
//   - the error texts, "<what> at line L column C", and where they point.
// A method that fails has set the error (when one was asked for) and answers
// false; the reader then stops. Nothing here allocates but the error text,
// the decoded strings and the skip's list of open brackets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "base/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavik::base {

// Arrays and objects may nest this many levels (the outermost one included);
// one level more is refused.
inline constexpr std::size_t kJsonMaxDepth = 127;

// Where an error's line and column point.
enum class JsonErrorPlace {
    // At the byte the error is about (a line feed too), or at the end; an
    // error about a token just read points at the byte after it.
    at_byte,
    // Just past the last byte read: an error about a byte counts that byte
    // as read (so one at a line feed points at column 0 of the next line),
    // an error about a token just read points at its last byte.
    past_byte,
};

// What an array or object that ends where an item should start says.
enum class JsonEofText {
    // What was expected: "EOF while parsing a value", or "EOF while parsing
    // an object" where a key was.
    expected,
    // "EOF while parsing a list" / "an object" before the first item,
    // "EOF while parsing a value" after a comma.
    container,
};

struct JsonCursorOptions {
    std::size_t max_depth = kJsonMaxDepth;
    JsonErrorPlace place = JsonErrorPlace::at_byte;
    JsonEofText eof = JsonEofText::expected;
};

// What a string literal held.
struct JsonStringShape {
    bool escaped = false;   // at least one escape
    bool canonical = true;  // every escape is the one append_json_string writes
};

// Where a string's decoded bytes go: appended to a string.
struct JsonTextSink {
    std::string& s;
    void append(const char* p, std::size_t n) { s.append(p, n); }
    void push_back(char c) { s.push_back(c); }
    void code_point(char32_t cp) { utf8_append(s, cp); }
};

// Keeps a string in place while it has no escape: from the first escape on,
// the text read so far and the rest are decoded into `s`.
struct JsonInPlaceSink {
    std::string& s;
    const char* start;  // the first byte after the opening quote
    const char* read_to = nullptr;
    bool copying = false;
    void append(const char* p, std::size_t n) {
        if (copying) s.append(p, n);
        else read_to = p + n;
    }
    void begin_copy() {
        if (copying) return;
        copying = true;
        if (read_to) s.assign(start, static_cast<std::size_t>(read_to - start));
    }
    void push_back(char c) {
        begin_copy();
        s.push_back(c);
    }
    void code_point(char32_t cp) {
        begin_copy();
        utf8_append(s, cp);
    }
};

// Nowhere: the string is only checked.
struct JsonNullSink {
    void append(const char*, std::size_t) {}
    void push_back(char) {}
    void code_point(char32_t) {}
};

// A number token as read, before its value is known.
struct JsonNumberText {
    const char* start = nullptr;
    const char* end = nullptr;
    std::uint64_t digits = 0;  // the integer and fraction digits as one integer, while it fits
    bool overflow = false;     // `digits` did not hold them all
    bool negative = false;
    bool is_float = false;     // a fraction or an exponent
    std::int64_t fraction_digits = 0;
    std::int64_t exponent = 0;  // saturated
};

// A number's value. Integers without fraction or exponent are unsigned (>= 0)
// or signed (< 0) while they fit in 64 bits; anything else is floating.
struct JsonNumber {
    enum Kind : std::uint8_t { unsigned_int, signed_int, floating };
    Kind kind = unsigned_int;
    bool minus_zero = false;  // the text "-0": an integer by its text, -0.0 by its value
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    double as_double() const {
        return kind == unsigned_int ? static_cast<double>(u) : kind == signed_int ? static_cast<double>(i) : f;
    }
};

// The first byte of [p, end) that a JSON string cannot hold as is: a quote, a
// backslash, a control character, and with `stop_at_non_ascii` any byte from
// 0x80 on; `end` when there is none. Sixteen or eight bytes at a time.
template <bool stop_at_non_ascii>
inline const char* json_plain_run_end(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x20), last_control = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // As signed bytes, those below 0x20 are the controls and, from 0x80 on, the non-ASCII ones.
        const __m128i control = stop_at_non_ascii ? _mm_cmplt_epi8(v, below_space)
                                                  : _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
        const __m128i special = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (const int mask = _mm_movemask_epi8(special)) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
        std::uint64_t special = ((w - ones * 0x20) & ~w) | ((q - ones) & ~q) | ((b - ones) & ~b);
        if (stop_at_non_ascii) special |= w;
        // A borrow can only mark bytes above a marked one: the lowest mark is exact.
        if (special &= highs) return p + __builtin_ctzll(special) / 8;
        p += 8;
    }
    for (; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || (stop_at_non_ascii && c >= 0x80)) return p;
    }
    return end;
}

// The hooks of JsonCursor::skip, called as it passes each part of the value;
// a reader derives from this and hides what it needs. These do nothing.
struct JsonSkipHooks {
    // \u escapes must pair surrogates (else any code unit will do).
    static constexpr bool kPairSurrogates = true;
    // Numbers are read to their value, so that one out of range is refused
    // (else only the token is checked).
    static constexpr bool kNumberValues = true;
    // An array or object opens at `bracket`; what it answers is given back
    // to close() once the skip has passed its closing bracket.
    std::uint32_t open(const char* bracket) {
        (void)bracket;
        return 0;
    }
    void close(std::uint32_t mark, const char* bracket) { (void)mark, (void)bracket; }
    // A key: the text inside its quotes and the previous key's of the same
    // object (a null view before the first).
    void key(std::string_view previous, std::string_view key, const JsonStringShape& shape) {
        (void)previous, (void)key, (void)shape;
    }
    void string(const JsonStringShape& shape) { (void)shape; }
    void number(const JsonNumberText& text, const JsonNumber& value) { (void)text, (void)value; }
};

class JsonCursor {
public:
    // `error`, when given, receives the failure's text with its position.
    explicit JsonCursor(std::string_view text, std::string* error = nullptr, const JsonCursorOptions& options = {})
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), error_(error), options_(options) {}

    const char* position() const { return p_; }
    // The text of the last failure, without its position.
    const char* last_error() const { return last_error_; }

    // ------------------------------------------------------------ errors

    // Fails with an error about the byte at the position (or the end).
    bool fail(const char* what) { return failure(what, what, true); }
    bool fail(const std::string& what) { return failure("", what, true); }
    // Fails with an error about what was read up to the position.
    bool fail_after(const char* what) { return failure(what, what, false); }
    bool fail_after(const std::string& what) { return failure("", what, false); }

    // ------------------------------------------------------------ tokens

    static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    static bool starts_number(char c) { return c == '-' || is_digit(c); }

    bool at_end() const { return p_ == end_; }
    bool next_is(char c) const { return p_ != end_ && *p_ == c; }

    // Skips JSON white space (space, tab, line feed, carriage return),
    // noting in spaces_ that there was some.
    void skip_ws() {
        const char* start = p_;
        while (p_ < end_ && is_space(*p_)) ++p_;
        spaces_ |= p_ != start;
    }

    // The literal `word` of `n` bytes at the position.
    bool literal(const char* word, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i, ++p_) {
            if (p_ == end_) return fail("EOF while parsing a value");
            if (*p_ != word[i]) return fail("expected ident");
        }
        return true;
    }

    // The string literal at the position (its opening quote), decoded into
    // `sink`; `shape` notes its escapes. With kPairSurrogates false a \u
    // escape may stand for any code unit (only for a sink that drops the text).
    template <bool kPairSurrogates = true, class Sink>
    bool string(Sink& sink, JsonStringShape& shape);

    // A string literal at the position, appended to `out`.
    bool string(std::string& out) {
        JsonTextSink sink{out};
        JsonStringShape shape;
        return string(sink, shape);
    }

    // The number token at the position (a minus sign or a digit).
    [[gnu::always_inline]] bool number_text(JsonNumberText& t);
    // The value of the token just read; a value too large for a double is an
    // error, one too small reads as zero.
    bool number_value(const JsonNumberText& t, JsonNumber& n) {
        if (!t.is_float && !t.overflow && (!t.negative || t.digits <= (std::uint64_t{1} << 63))) {
            if (!t.negative) {
                n.kind = JsonNumber::unsigned_int;
                n.u = t.digits;
            } else if (t.digits == 0) {
                n.kind = JsonNumber::floating;
                n.f = -0.0;
                n.minus_zero = true;
            } else {
                n.kind = JsonNumber::signed_int;
                n.i = static_cast<std::int64_t>(~(t.digits - 1));  // two's complement of the magnitude
            }
            return true;
        }
        n.kind = JsonNumber::floating;
        // Exact: a significand of at most 53 bits times or over an exact
        // power of ten is rounded once, correctly.
        static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const std::int64_t e10 = t.exponent - t.fraction_digits;
        if (!t.overflow && t.digits <= (std::uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
            const double m = static_cast<double>(t.digits);
            const double v = e10 < 0 ? m / kPow10[-e10] : m * kPow10[e10];
            n.f = t.negative ? -v : v;
            return true;
        }
        return slow_float(t, n.f);
    }
    bool number(JsonNumber& n) {
        JsonNumberText t;
        return number_text(t) && number_value(t, n);
    }

    // ------------------------------------------------------------ arrays and objects

    // One more level of nesting, at an opening bracket.
    bool enter() {
        if (++depth_ > options_.max_depth) return fail_after("recursion limit exceeded");
        return true;
    }

    // The items of the array or the members of the object whose opening
    // bracket is at the position: item() is called at the first byte of
    // each (for an object, the key's quote, or whatever stands there
    // instead); the closing bracket is read too.
    template <class Item>
    bool items(Item&& item) {
        const bool object = *p_ == '{';
        if (!enter()) return false;
        for (int next = first_item(object); next <= 0; next = next_item(object)) {
            if (next < 0 || !item()) return false;
        }
        return true;
    }

    // A member's key: the string literal at the position, into `sink`.
    template <bool kPairSurrogates = true, class Sink>
    bool key(Sink& sink, JsonStringShape& shape) {
        if (p_ == end_) return fail("EOF while parsing an object");
        if (*p_ != '"') return fail("key must be a string");
        return string<kPairSurrogates>(sink, shape);
    }
    // The colon after a key, and the white space around it.
    bool colon() {
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing an object");
        if (*p_ != ':') return fail("expected `:`");
        ++p_;
        return true;
    }
    bool key_and_colon(std::string& key_text) {
        key_text.clear();
        JsonTextSink sink{key_text};
        JsonStringShape shape;
        return key(sink, shape) && colon();
    }

    // Checks the whole value at the position (after white space), calling
    // `hooks` on the way.
    template <class Hooks>
    bool skip(Hooks& hooks);

protected:
    const char* begin_;
    const char* p_;
    const char* end_;
    std::string* error_;
    const char* last_error_ = nullptr;
    JsonCursorOptions options_;
    std::size_t depth_ = 0;
    bool spaces_ = false;  // white space was skipped since this was last cleared

private:
    struct Frame {
        bool object;
        std::uint32_t mark;    // what the hooks' open() answered
        const char* last_key;  // the text of the previous key (objects; null before the first)
        std::size_t last_key_size;
    };
    // The skip's open arrays and objects: the first few in place (a reader
    // is made for each line of some files), the rest on the heap.
    class Frames {
    public:
        bool empty() const { return size_ == 0; }
        void clear() {
            size_ = 0;
            more_.clear();
        }
        void push(const Frame& f) {
            if (size_ < kInPlace) in_place_[size_] = f;
            else more_.push_back(f);
            ++size_;
        }
        Frame& back() { return size_ <= kInPlace ? in_place_[size_ - 1] : more_.back(); }
        void pop() {
            if (size_ > kInPlace) more_.pop_back();
            --size_;
        }

    private:
        static constexpr std::size_t kInPlace = 16;
        Frame in_place_[kInPlace];
        std::vector<Frame> more_;
        std::size_t size_ = 0;
    };
    Frames frames_;

    template <class Hooks>
    bool skip_key(Hooks& hooks);

    // `last` is kept for last_error(); `what` goes to the error text.
    bool failure(const char* last, std::string_view what, bool about_byte) {
        last_error_ = last;
        if (error_) report(what, about_byte);
        return false;
    }
    [[gnu::cold]] void report(std::string_view what, bool about_byte) const;
    bool slow_float(const JsonNumberText& t, double& out);
    bool hex4(unsigned& v);

    // After an opening bracket: 1 when the container is empty (its closing
    // bracket read), 0 when an item starts at the position, -1 on error.
    [[gnu::always_inline]] int first_item(bool object) {
        ++p_;
        skip_ws();
        if (p_ == end_) {
            if (object) return stop("EOF while parsing an object");
            return stop(options_.eof == JsonEofText::container ? "EOF while parsing a list" : "EOF while parsing a value");
        }
        return close_here(object) ? 1 : 0;
    }

    // After an item: 1 when the closing bracket ended the container, 0 when
    // a comma asks for the next item (which starts at the position), -1 on
    // error.
    [[gnu::always_inline]] int next_item(bool object) {
        skip_ws();
        if (p_ == end_) return stop(object ? "EOF while parsing an object" : "EOF while parsing a list");
        if (close_here(object)) return 1;
        if (*p_ != ',') return stop(object ? "expected `,` or `}`" : "expected `,` or `]`");
        ++p_;
        skip_ws();
        if (p_ == end_) {
            if (object && options_.eof == JsonEofText::expected) return stop("EOF while parsing an object");
            return stop("EOF while parsing a value");
        }
        if (*p_ == (object ? '}' : ']')) return stop("trailing comma");
        return 0;
    }

    // Reads the closing bracket when it is at the position.
    bool close_here(bool object) {
        if (*p_ != (object ? '}' : ']')) return false;
        ++p_;
        --depth_;
        return true;
    }

    int stop(const char* what) {
        fail(what);
        return -1;
    }
};

// ---------------------------------------------------------------- strings

inline bool JsonCursor::hex4(unsigned& v) {
    if (end_ - p_ < 4) {
        p_ = end_;
        return fail("EOF while parsing a string");
    }
    v = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
        const int d = hex_digit_value(*p_);
        if (d < 0) return fail("invalid escape");
        v = v * 16 + static_cast<unsigned>(d);
    }
    return true;
}

template <bool kPairSurrogates, class Sink>
bool JsonCursor::string(Sink& s, JsonStringShape& shape) {
    ++p_;  // opening quote
    for (;;) {
        const char* run = p_;
        for (;;) {
            p_ = json_plain_run_end<true>(p_, end_);
            if (p_ == end_) break;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"' || c == '\\' || c < 0x20) break;
            if (c < 0x80) {
                ++p_;
                continue;
            }
            std::size_t n = 0;
            char32_t cp;
            if (!utf8_decode(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), n, cp)) {
                return fail("invalid UTF-8 in string");
            }
            p_ += n;
        }
        s.append(run, static_cast<std::size_t>(p_ - run));
        if (p_ == end_) return fail("EOF while parsing a string");
        const char c = *p_;
        if (c == '"') {
            ++p_;
            return true;
        }
        if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
        ++p_;
        shape.escaped = true;
        if (p_ == end_) return fail("EOF while parsing a string");
        switch (*p_++) {
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case '/':
            s.push_back('/');
            shape.canonical = false;
            break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
            unsigned cp = 0;
            const char* digits = p_;
            if (!hex4(cp)) return false;
            // Only control characters without a short escape are written as
            // \u00xx, in lower-case hex.
            if (cp >= 0x20 || cp == '\b' || cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r' ||
                (digits[3] >= 'A' && digits[3] <= 'F')) {
                shape.canonical = false;
            }
            if constexpr (kPairSurrogates) {
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                        return fail("lone leading surrogate in hex escape");
                    }
                    p_ += 2;
                    unsigned low = 0;
                    if (!hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
            }
            s.code_point(static_cast<char32_t>(cp));
            break;
        }
        default:
            --p_;
            return fail("invalid escape");
        }
    }
}

// ---------------------------------------------------------------- numbers

inline bool JsonCursor::number_text(JsonNumberText& t) {
    t.start = p_;
    t.negative = *p_ == '-';
    if (t.negative) ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
    std::uint64_t digits = 0;
    bool overflow = false;
    const auto add_digits = [&] {
        // Up to this, a digit more always fits.
        constexpr std::uint64_t kRoomForAny = (UINT64_MAX - 9) / 10;
        while (p_ < end_ && is_digit(*p_)) {
            const auto d = static_cast<std::uint64_t>(*p_ - '0');
            if (digits <= kRoomForAny || digits <= (UINT64_MAX - d) / 10) digits = digits * 10 + d;
            else overflow = true;
            ++p_;
        }
    };
    if (*p_ == '0') {
        ++p_;
        if (p_ < end_ && is_digit(*p_)) return fail("invalid number");
    } else if (is_digit(*p_)) {
        add_digits();
    } else {
        return fail("invalid number");
    }
    if (p_ < end_ && *p_ == '.') {
        ++p_;
        if (p_ == end_) return fail("EOF while parsing a value");
        if (!is_digit(*p_)) return fail("invalid number");
        // The fraction's digits join the integer's while they fit.
        const char* fraction = p_;
        add_digits();
        t.fraction_digits = p_ - fraction;
        t.is_float = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        bool negative_exponent = false;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) negative_exponent = *p_++ == '-';
        if (p_ == end_) return fail("EOF while parsing a value");
        if (!is_digit(*p_)) return fail("invalid number");
        std::int64_t exponent = 0;
        while (p_ < end_ && is_digit(*p_)) {
            if (exponent < 1000000000) exponent = exponent * 10 + (*p_ - '0');
            ++p_;
        }
        t.exponent = negative_exponent ? -exponent : exponent;
        t.is_float = true;
    }
    t.end = p_;
    t.digits = digits;
    t.overflow = overflow;
    return true;
}

// ---------------------------------------------------------------- skip

template <class Hooks>
bool JsonCursor::skip(Hooks& hooks) {
    frames_.clear();
    for (;;) {
        // At the start of a value.
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing a value");
        switch (*p_) {
        case 'n':
            if (!literal("null", 4)) return false;
            break;
        case 't':
            if (!literal("true", 4)) return false;
            break;
        case 'f':
            if (!literal("false", 5)) return false;
            break;
        case '"': {
            JsonNullSink sink;
            JsonStringShape shape;
            if (!string<Hooks::kPairSurrogates>(sink, shape)) return false;
            hooks.string(shape);
            break;
        }
        case '[':
        case '{': {
            const bool object = *p_ == '{';
            if (!enter()) return false;
            const std::uint32_t mark = hooks.open(p_);
            const int first = first_item(object);
            if (first < 0) return false;
            if (first > 0) {
                hooks.close(mark, p_ - 1);
                break;
            }
            frames_.push({object, mark, nullptr, 0});
            if (object && !skip_key(hooks)) return false;
            continue;
        }
        default: {
            if (!starts_number(*p_)) return fail("expected value");
            JsonNumberText t;
            if (!number_text(t)) return false;
            JsonNumber n;
            if constexpr (Hooks::kNumberValues) {
                if (!number_value(t, n)) return false;
            }
            hooks.number(t, n);
            break;
        }
        }
        // After a value: close what ends here, then on to the next item.
        for (;;) {
            if (frames_.empty()) return true;
            const Frame& f = frames_.back();
            const int next = next_item(f.object);
            if (next < 0) return false;
            if (next == 0) {
                if (f.object && !skip_key(hooks)) return false;
                break;
            }
            hooks.close(f.mark, p_ - 1);
            frames_.pop();
        }
    }
}

template <class Hooks>
bool JsonCursor::skip_key(Hooks& hooks) {
    Frame& f = frames_.back();
    const char* start = p_;
    JsonNullSink sink;
    JsonStringShape shape;
    if (!key<Hooks::kPairSurrogates>(sink, shape)) return false;
    const std::string_view text(start + 1, static_cast<std::size_t>(p_ - start) - 2);  // inside the quotes
    hooks.key(std::string_view(f.last_key, f.last_key_size), text, shape);
    f.last_key = text.data();
    f.last_key_size = text.size();
    return colon();
}

}  // namespace tavik::base

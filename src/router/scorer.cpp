// The scorer makes one lower-cased copy of the prompt and then finds all its
// keywords in a single pass. The multistep expression "first\b|then\b|step \d"
// is three more keywords with a check on the character that follows them, so no
// regular-expression engine is needed.
//
// The pass looks at every position whose first bytes could start a keyword. On
// x86 processors with SSSE3 candidates are found sixteen positions at a time by
// a nibble-table fingerprint of each position's first four bytes (keywords are
// sorted into eight buckets, one bit each); elsewhere a first-byte table serves.
// Both feed the same exact check, and a keyword group stops being looked for as
// soon as its feature value is settled.
#include "router/scorer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVIK_ROUTER_X86 1
#endif

namespace tavik::router {
namespace {

enum Group : std::uint8_t {
    GReasoning,
    GCode,
    GMultistep,
    GCreative,
    GImperative,
    GFormat,
    GTechnical,
    GNegation,
    kGroupCount
};
// What must follow a keyword for it to count.
enum Follow : std::uint8_t { Anything, WordBoundary, DecimalDigit };

struct Pattern {
    std::string_view text;
    Group group;
    Follow follow;
    std::uint8_t bucket;  // fingerprint bucket of the vectorised scan
};

// Buckets group keywords with similar leading bytes, which keeps the number of
// false candidates small.
constexpr Pattern kPatterns[] = {
    {"prove", GReasoning, Anything, 0},
    {"theorem", GReasoning, Anything, 1},
    {"step by step", GReasoning, Anything, 2},
    {"formal", GReasoning, Anything, 3},
    {"function", GCode, Anything, 3},
    {"import", GCode, Anything, 4},
    {"async", GCode, Anything, 4},
    {"```", GCode, Anything, 6},
    {"class", GCode, Anything, 5},
    {"first", GMultistep, WordBoundary, 3},
    {"then", GMultistep, WordBoundary, 1},
    {"step ", GMultistep, DecimalDigit, 2},
    {"story", GCreative, Anything, 2},
    {"poem", GCreative, Anything, 0},
    {"brainstorm", GCreative, Anything, 5},
    {"build", GImperative, Anything, 5},
    {"create", GImperative, Anything, 5},
    {"implement", GImperative, Anything, 4},
    {"json", GFormat, Anything, 6},
    {"yaml", GFormat, Anything, 6},
    {"schema", GFormat, Anything, 2},
    {"kubernetes", GTechnical, Anything, 6},
    {"algorithm", GTechnical, Anything, 4},
    {"distributed", GTechnical, Anything, 7},
    {"don't", GNegation, Anything, 7},
    {"avoid", GNegation, Anything, 4},
    {"without", GNegation, Anything, 7},
};
constexpr std::size_t kPatternCount = sizeof kPatterns / sizeof kPatterns[0];
static_assert(kPatternCount <= 32);

struct Tables {
    std::uint32_t group_mask[kGroupCount] = {};
    std::uint32_t bucket_mask[8] = {};
    std::uint32_t first_byte[256] = {};     // patterns by their first byte
    std::uint32_t by_buckets[256] = {};     // patterns of a set of buckets
    alignas(16) std::uint8_t lo[4][16] = {};  // fingerprint tables: bucket bits by
    alignas(16) std::uint8_t hi[4][16] = {};  // low and high nibble of byte j
};

constexpr Tables build_tables() {
    Tables t;
    for (std::size_t k = 0; k < kPatternCount; ++k) {
        const Pattern& p = kPatterns[k];
        const std::uint32_t bit = 1u << k;
        t.group_mask[p.group] |= bit;
        t.bucket_mask[p.bucket] |= bit;
        t.first_byte[static_cast<unsigned char>(p.text[0])] |= bit;
        const std::uint8_t bb = static_cast<std::uint8_t>(1u << p.bucket);
        for (std::size_t j = 0; j < 4; ++j) {
            if (j < p.text.size()) {
                const auto c = static_cast<unsigned char>(p.text[j]);
                t.lo[j][c & 15] |= bb;
                t.hi[j][c >> 4] |= bb;
            } else {  // shorter than the fingerprint: any byte
                for (std::size_t v = 0; v < 16; ++v) {
                    t.lo[j][v] |= bb;
                    t.hi[j][v] |= bb;
                }
            }
        }
    }
    for (std::size_t set = 0; set < 256; ++set)
        for (std::size_t b = 0; b < 8; ++b)
            if (set & (1u << b)) t.by_buckets[set] |= t.bucket_mask[b];
    return t;
}

constexpr Tables kTables = build_tables();

constexpr std::uint32_t kAllPatterns =
    kPatternCount == 32 ? 0xffffffffu : ((1u << kPatternCount) - 1u);

bool ascii_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

#ifdef TAVIK_ROUTER_X86
// Bucket bits of the sixteen bytes at p as byte j of a fingerprint.
__attribute__((target("ssse3"))) inline __m128i fingerprint(const char* p, __m128i lo, __m128i hi, __m128i nib) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm_and_si128(_mm_shuffle_epi8(lo, _mm_and_si128(x, nib)),
                         _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi16(x, 4), nib)));
}
#endif

struct Scan {
    const char* t;
    std::size_t n;
    std::uint32_t found = 0;           // keywords seen
    std::uint32_t live = kAllPatterns;  // keywords still worth looking for
    std::uint8_t live_buckets = 0xff;

    bool follows(Follow f, std::size_t q) const {
        if (f == Anything) return true;
        const std::string_view s(t, n);
        if (f == WordBoundary) {  // the keyword ends in a word character
            if (q == n) return true;
            const auto c = static_cast<unsigned char>(t[q]);
            if (c < 0x80) return !ascii_word_byte(c);
            return !base::is_word_char(base::utf8_next(s, q));
        }
        if (q == n) return false;
        const auto c = static_cast<unsigned char>(t[q]);
        if (c < 0x80) return c >= '0' && c <= '9';
        return base::is_decimal_digit(base::utf8_next(s, q));
    }

    void settle(std::size_t k) {
        found |= 1u << k;
        const Group g = kPatterns[k].group;
        const std::uint32_t in_group = found & kTables.group_mask[g];
        const int needed = (g == GReasoning || g == GCode) ? 3 : 1;
        if (__builtin_popcount(in_group) >= needed)
            live &= ~kTables.group_mask[g];
        else
            live &= ~(1u << k);
        std::uint8_t buckets = 0;
        for (std::size_t b = 0; b < 8; ++b)
            if (kTables.bucket_mask[b] & live) buckets = static_cast<std::uint8_t>(buckets | (1u << b));
        live_buckets = buckets;
    }

    // Exact check of the candidate keywords at position `pos`.
    void check(std::size_t pos, std::uint32_t candidates) {
        candidates &= live;
        while (candidates) {
            const auto k = static_cast<std::size_t>(__builtin_ctz(candidates));
            candidates &= candidates - 1;
            if (!(live & (1u << k))) continue;
            const Pattern& p = kPatterns[k];
            if (p.text.size() <= n - pos && std::memcmp(t + pos, p.text.data(), p.text.size()) == 0 &&
                follows(p.follow, pos + p.text.size()))
                settle(k);
        }
    }

    void scan_portable(std::size_t from) {
        for (std::size_t i = from; i < n && live; ++i) {
            const std::uint32_t c = kTables.first_byte[static_cast<unsigned char>(t[i])] & live;
            if (c) check(i, c);
        }
    }

#ifdef TAVIK_ROUTER_X86
    __attribute__((target("ssse3"))) void scan_ssse3() {
        std::size_t i = 0;
        if (n >= 19) {
            const auto load = [](const std::uint8_t* q) {
                return _mm_load_si128(reinterpret_cast<const __m128i*>(q));
            };
            const __m128i lo0 = load(kTables.lo[0]), hi0 = load(kTables.hi[0]);
            const __m128i lo1 = load(kTables.lo[1]), hi1 = load(kTables.hi[1]);
            const __m128i lo2 = load(kTables.lo[2]), hi2 = load(kTables.hi[2]);
            const __m128i lo3 = load(kTables.lo[3]), hi3 = load(kTables.hi[3]);
            const __m128i nib = _mm_set1_epi8(0x0f);
            const __m128i zero = _mm_setzero_si128();
            __m128i alive = _mm_set1_epi8(static_cast<char>(live_buckets));
            // A block covers positions i..i+15 and reads bytes up to i+18.
            for (; i + 19 <= n; i += 16) {
                const char* p = t + i;
                __m128i r = _mm_and_si128(fingerprint(p, lo0, hi0, nib), fingerprint(p + 1, lo1, hi1, nib));
                r = _mm_and_si128(r, _mm_and_si128(fingerprint(p + 2, lo2, hi2, nib), fingerprint(p + 3, lo3, hi3, nib)));
                r = _mm_and_si128(r, alive);
                unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(r, zero))) ^ 0xffffu;
                if (!m) continue;
                alignas(16) std::uint8_t buckets[16];
                _mm_store_si128(reinterpret_cast<__m128i*>(buckets), r);
                do {
                    const auto k = static_cast<unsigned>(__builtin_ctz(m));
                    m &= m - 1;
                    check(i + k, kTables.by_buckets[buckets[k]]);
                } while (m);
                if (!live) return;
                alive = _mm_set1_epi8(static_cast<char>(live_buckets));
            }
        }
        scan_portable(i);
    }
#endif

    void run(bool vectorised) {
#ifdef TAVIK_ROUTER_X86
        if (vectorised) {
            scan_ssse3();
            return;
        }
#endif
        (void)vectorised;
        scan_portable(0);
    }
};

bool cpu_has_ssse3() {
#ifdef TAVIK_ROUTER_X86
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
#else
    return false;
#endif
}

// Lower-cases ASCII `in` into `out`; false at the first byte that is not ASCII.
bool lower_ascii(const char* in, std::size_t n, char* out) {
    std::size_t i = 0;
#ifdef __SSE2__
    const __m128i before_a = _mm_set1_epi8('A' - 1);
    const __m128i after_z = _mm_set1_epi8('Z' + 1);
    const __m128i case_bit = _mm_set1_epi8(0x20);
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        if (_mm_movemask_epi8(x)) return false;
        const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(x, before_a), _mm_cmplt_epi8(x, after_z));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_or_si128(x, _mm_and_si128(upper, case_bit)));
    }
#endif
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c >= 0x80) return false;
        out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return true;
}

PromptFeatures features_of(std::string_view lowered, bool vectorised) {
    Scan scan{lowered.data(), lowered.size()};
    scan.run(vectorised);

    PromptFeatures f;
    const auto count = [&](Group g) { return __builtin_popcount(scan.found & kTables.group_mask[g]); };
    const auto flag = [&](Group g) { return count(g) > 0 ? 1.0f : 0.0f; };
    f[Feature::Reasoning] = static_cast<float>(std::min(count(GReasoning), 3)) / 3.0f;
    f[Feature::Code] = static_cast<float>(std::min(count(GCode), 3)) / 3.0f;
    f[Feature::Multistep] = flag(GMultistep);
    const std::size_t len = lowered.size();
    if (len < 100)
        f[Feature::TokenCount] = 0.2f;
    else if (len <= 1000)
        f[Feature::TokenCount] = (static_cast<float>(len) + -100.0f) / 900.0f;
    else
        f[Feature::TokenCount] = 1.0f;
    f[Feature::Question] = std::memchr(lowered.data(), '?', len) ? 1.0f : 0.0f;
    f[Feature::Creative] = flag(GCreative);
    f[Feature::Imperative] = flag(GImperative);
    f[Feature::Format] = flag(GFormat);
    f[Feature::Technical] = flag(GTechnical);
    f[Feature::Negation] = flag(GNegation);
    return f;
}

// Reused per thread for ordinary prompts; very long ones get a buffer of their own.
constexpr std::size_t kKeptBuffer = 1 << 20;
struct LowerBuffer {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
};

}  // namespace

PromptFeatures score_prompt(std::string_view prompt) {
    const std::size_t n = prompt.size();
    thread_local LowerBuffer kept;
    std::unique_ptr<char[]> own;
    char* buf;
    if (n <= kKeptBuffer) {
        if (kept.size < n || !kept.data) {
            kept.data.reset(new char[std::max<std::size_t>(n, 256)]);
            kept.size = std::max<std::size_t>(n, 256);
        }
        buf = kept.data.get();
    } else {
        own.reset(new char[n]);
        buf = own.get();
    }
    if (lower_ascii(prompt.data(), n, buf)) return features_of(std::string_view(buf, n), cpu_has_ssse3());
    const std::string lowered = base::to_lower(prompt);
    return features_of(lowered, cpu_has_ssse3());
}

namespace detail {
PromptFeatures score_lowered(std::string_view lowered, bool vectorised) {
    return features_of(lowered, vectorised && cpu_has_ssse3());
}
bool vector_scan_available() { return cpu_has_ssse3(); }
}  // namespace detail

}  // namespace tavik::router

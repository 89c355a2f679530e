// The host parser of the URL parser: domains (percent-decoded, then through
// UTS #46 with ICU), IPv4 in its decimal, octal and hexadecimal forms, IPv6
// with compression, and the opaque hosts of non-special schemes.
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "http/url_parts.hpp"

namespace tavik::http::detail {

namespace {

const char* const kBadIpv4 = "invalid IPv4 address";
const char* const kBadIpv6 = "invalid IPv6 address";
const char* const kBadDomainChar = "invalid domain character";
const char* const kBadIdna = "invalid international domain name";

// Each "%" followed by two hex digits becomes that byte, and any other "%" is copied as it stands:
// "a%41" gives "aA", while "%4" at the end and "%zz" stay unchanged. No UTF-8 check is made here;
// the caller does that.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const int high = s[i] == '%' && i + 2 < s.size() ? base::hex_digit_value(s[i + 1]) : -1;
        const int low = high >= 0 ? base::hex_digit_value(s[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// These are the bytes an opaque host may not contain. A "%" is allowed here, so percent-escapes
// that are already in the host pass through unchanged.
bool forbidden_host(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
           c == '|';
}

// This test is applied to the ASCII output of IDNA, after percent-decoding. An encoded "%2F"
// therefore still fails here as "/".
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F; }

// An IPv4 number: decimal, "0x" hexadecimal or "0" octal. Values beyond 2^32
// saturate (any of them is too large for every position).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    // An empty part fails, so "1..2" is not an IPv4 address.
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // A leading "0x" selects hexadecimal, and any other leading "0" with more characters after it
    // selects octal. So "010" is 8, a lone "0" is decimal 0, and a bare "0x" is 0 because no
    // digits are left.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char ch : s) {
        const int d = base::hex_digit_value(ch);
        // A digit at or beyond the radix fails, such as "8" in octal or "a" in decimal.
        if (d < 0 || d >= radix) return std::nullopt;
        v = v * radix + d;
        // The cap of 2^33 keeps v * 16 + 15 well inside 64 bits. Every capped value still fails
        // the range check in parse_ipv4, because no position accepts 2^32 or more.
        if (v > (std::uint64_t(1) << 33)) v = std::uint64_t(1) << 33;
    }
    return v;
}

// The result always has at least one part: "" gives {""} and "a." gives {"a", ""}.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// This decides whether a special host must be parsed as IPv4. One trailing empty label is dropped,
// so "1.2.3.4." counts. The all-digits test means "09" counts too, even though it is invalid
// octal, so that host then fails as "invalid IPv4 address" rather than passing as a domain.
bool ends_in_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    // Only one trailing dot is dropped; "1.2.3.4.." still has an empty part and fails.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::array<std::uint64_t, 4> n{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto v = ipv4_number(parts[i]);
        if (!v) return std::nullopt;
        n[i] = *v;
    }
    const std::size_t count = parts.size();
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (n[i] > 255) return std::nullopt;
    if (n[count - 1] >= (std::uint64_t(1) << (8 * (5 - count)))) return std::nullopt;
    std::uint64_t addr = n[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) addr += n[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (shift != 24) out += '.';
        out += std::to_string((addr >> shift) & 255);
    }
    return out;
}

std::optional<std::string> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> a{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Past the end, at() gives kEof, so the lookaheads below need no bounds checks.
    const auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // After a leading "::", piece starts at 1, and the gap is recorded at that index.
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            // The compress step skips one slot, so "::" always stands for at least one zero piece.
            // As a result, eight explicit pieces plus "::" fail at the piece == 8 test.
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four hex digits are read. A fifth hex digit is neither ".", ":" nor the end, so
        // it fails below.
        while (length < 4) {
            const int d = base::hex_digit_value(at(p));
            if (d < 0) break;
            value = value * 16 + static_cast<unsigned>(d);
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read are rescanned as decimal. The dotted part fills two pieces, so
            // it must start at piece 6 or earlier.
            p -= length;
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (at(p) != kEof) {
                int v = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    const int d = at(p) - '0';
                    // A part that starts with "0" may not have more digits after it, so "01"
                    // fails.
                    if (v == -1)
                        v = d;
                    else if (v == 0)
                        return std::nullopt;
                    else
                        v = v * 10 + d;
                    if (v > 255) return std::nullopt;
                    ++p;
                }
                a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single trailing ":" fails.
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        a[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // The pieces written after the gap are moved to the end, last first. For "1::2", compress
        // is 2 and piece is 3; a[2] is swapped with a[7], giving 1:0:0:0:0:0:0:2.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[piece], a[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    // The first longest run of two or more zero pieces is written "::".
    std::size_t best = 8, best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    static const char hex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (i == best) {
            // When the run is not at the start, the ":" written after the previous piece supplies
            // the first colon of "::". For 1:0:0:0:0:0:0:2 this gives "[1::2]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int d = (a[i] >> shift) & 15;
            // Leading zeros are dropped, but at least one digit is always written.
            if (d || started || shift == 0) {
                out += hex[d];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// UTS #46 ToASCII, non-transitional, with CheckBidi and CheckJoiners, without
// CheckHyphens, STD3 rules or DNS length checks.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    // An all-ASCII name with no label starting "xn--" (in any case) is only lower-cased here and
    // never passes through ICU. This includes the empty name.
    bool fast = true;
    for (char c : domain)
        if (static_cast<unsigned char>(c) >= 0x80) fast = false;
    if (fast) {
        for (std::string_view label : split_dots(domain))
            if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
                label[3] == '-')
                fast = false;
    }
    if (fast) {
        std::string out = domain;
        for (char& c : out) c = lower(c);
        return out;
    }
    // The UTS #46 object is opened once, on first use. If opening fails, it stays null and every
    // non-fast domain fails.
    static UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                       UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                   &status);
        return U_FAILURE(status) ? nullptr : p;
    }();
    // This cap keeps domain.size() * 4 + 64 within int32_t for the length arguments.
    if (!idna || domain.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) return std::nullopt;
    std::string out(domain.size() * 4 + 64, '\0');
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    // On overflow, ICU returns the length it needs, so the call is repeated once with a buffer of
    // exactly that size.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(n), '\0');
        status = U_ZERO_ERROR;
        info = UIDNA_INFO_INITIALIZER;
        n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                   static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    // These are the length and hyphen checks that are left out.
    const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                             UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (info.errors & ~ignored) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

std::variant<std::string, const char*> parse_host(std::string_view in, bool special) {
    // The text must start with "[" and end with "]"; a lone "[" fails because its last byte is not
    // "]".
    if (!in.empty() && in.front() == '[') {
        if (in.back() != ']') return kBadIpv6;
        auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
        if (!v6) return kBadIpv6;
        return *v6;
    }
    if (!special) {
        std::string out;
        for (char c : in) {
            if (forbidden_host(static_cast<unsigned char>(c))) return kBadDomainChar;
            // Every other byte, including each byte of a non-ASCII character, is kept or
            // percent-encoded by the C0 set.
            append_encoded(out, static_cast<unsigned char>(c), EncodeSet::C0);
        }
        return out;
    }
    // The host is percent-decoded before IDNA, so encoded characters are mapped and checked like
    // literal ones. Bytes that are not valid UTF-8 go through base::utf8_lossy.
    const std::string domain = base::utf8_lossy(percent_decode(in));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return kBadIdna;
    for (char c : *ascii)
        if (forbidden_domain(static_cast<unsigned char>(c))) return kBadDomainChar;
    // The IPv4 test runs on the ASCII, lower-cased result of IDNA, not on the raw input.
    if (ends_in_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return kBadIpv4;
        return *v4;
    }
    return std::move(*ascii);
}

}  // namespace tavik::http::detail

#include "base/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace tavik::base {

namespace {

// Writes shortest round-trip digits given in scientific form ("d[.ddd]e[+-]X")
// in the JSON writers' layout: plain decimal while the decimal point lies
// within (min_kk, max_kk] of the first digit (whole numbers with ".0"), else
// exponent form without "+" (1e16, 1.5e-7).
void append_layout(std::string& out, std::string_view sci, int max_kk, int min_kk) {
    const std::size_t epos = sci.find('e');
    char digits[32];
    int len = 0;
    for (const char c : sci.substr(0, epos))
        if (c != '.' && len < 32) digits[len++] = c;
    std::string_view e = sci.substr(epos + 1);
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    int exp10 = 0;
    std::from_chars(e.data(), e.data() + e.size(), exp10);
    const int kk = exp10 + 1;  // position of the decimal point relative to the digits
    const int k = kk - len;    // exponent of the last digit
    if (k >= 0 && kk <= max_kk) {
        out.append(digits, static_cast<std::size_t>(len));
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_kk) {
        out.append(digits, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits + kk, static_cast<std::size_t>(len - kk));
    } else if (kk > min_kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits, static_cast<std::size_t>(len));
    } else {
        out += digits[0];
        if (len > 1) {
            out += '.';
            out.append(digits + 1, static_cast<std::size_t>(len - 1));
        }
        out += 'e';
        char eb[16];
        auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
        out.append(eb, er.ptr);
    }
}

// Appends the shortest round-trip text of a finite value of type T.
template <class T>
void append_shortest(std::string& out, T v, int max_kk, int min_kk) {
    if (std::signbit(v)) {
        out += '-';
        v = -v;
    }
    if (v == T(0)) {
        out += "0.0";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    append_layout(out, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), max_kk, min_kk);
}

}  // namespace

void append_json_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    append_shortest(out, v, 16, -5);
}

void append_json_float_shortest(std::string& out, float v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    append_shortest(out, v, 13, -6);
}

void append_json_int(std::string& out, std::int64_t v) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    out.append(b, r.ptr);
}

void append_json_uint(std::string& out, std::uint64_t v) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    out.append(b, r.ptr);
}

std::string json_double(double v) {
    std::string s;
    append_json_double(s, v);
    return s;
}

}  // namespace tavik::base

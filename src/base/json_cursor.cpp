#include "base/json_cursor.hpp"

#include <charconv>

namespace tavik::base {

void JsonCursor::report(std::string_view what, bool about_byte) const {
    // The line and column of the text read up to `q`: the column counts the
    // bytes of its line before `q`.
    const char* q = p_;
    std::size_t column_extra = 0;
    if (p_ < end_) {
        if (options_.place == JsonErrorPlace::at_byte) column_extra = 1;  // the byte itself
        else if (about_byte) ++q;                                         // the byte, read
    }
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* nl = begin_;
         nl < q && (nl = static_cast<const char*>(std::memchr(nl, '\n', static_cast<std::size_t>(q - nl)))); ++nl) {
        ++line;
        line_start = nl + 1;
    }
    const auto column = static_cast<std::size_t>(q - line_start) + column_extra;
    error_->assign(what);
    *error_ += " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// The power of ten of the first significant digit of a number token [b, e)
// (saturated; 0 for a zero).
long long decimal_exponent(const char* b, const char* e) {
    long long lead = 0;               // digits before the point, from the first significant one
    long long zeros_after_point = 0;  // zeros after the point before the first significant digit
    bool after_point = false, seen = false;
    const char* q = b + (*b == '-');
    for (; q < e && (JsonCursor::is_digit(*q) || *q == '.'); ++q) {
        if (*q == '.') {
            after_point = true;
            continue;
        }
        if (*q != '0') seen = true;
        if (!seen && after_point) ++zeros_after_point;
        if (seen && !after_point) ++lead;
    }
    if (!seen) return 0;
    long long exponent = 0;
    if (q < e && (*q == 'e' || *q == 'E')) {
        ++q;
        const bool negative = *q == '-';
        if (*q == '+' || *q == '-') ++q;
        for (; q < e; ++q)
            if (exponent < 1000000000LL) exponent = exponent * 10 + (*q - '0');
        if (negative) exponent = -exponent;
    }
    return (lead > 0 ? lead - 1 : -zeros_after_point - 1) + exponent;
}

}  // namespace

bool JsonCursor::slow_float(const JsonNumberText& t, double& out) {
    const auto r = std::from_chars(t.start, p_, out, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is refused.
        if (decimal_exponent(t.start, p_) >= 0) return fail_after("number out of range");
        out = t.negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != p_) {
        return fail_after("invalid number");
    }
    return true;
}

}  // namespace tavik::base

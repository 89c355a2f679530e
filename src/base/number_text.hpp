// Number text shared by every JSON writer of the module.
#pragma once
#include <cstdint>
#include <string>

namespace tavik::base {

// Appends the shortest decimal text that reads back as the same double.
// Values from 1e-5 up to below 1e16 use plain decimal notation, whole numbers
// with ".0" (1000000.0); others use exponent notation without "+" (1e16, 1.5e-7).
// NaN and infinities are written as null.
void append_json_double(std::string& out, double v);
// The same for a single-precision value: widened to double first.
inline void append_json_float(std::string& out, float v) { append_json_double(out, static_cast<double>(v)); }
// The shortest decimal text that reads back as the same single-precision
// value (0.1f is written 0.1): plain decimal from 1e-6 up to below 1e13,
// exponent form otherwise (1e-7, 1.5e13). NaN and infinities are written as null.
void append_json_float_shortest(std::string& out, float v);
void append_json_int(std::string& out, std::int64_t v);
void append_json_uint(std::string& out, std::uint64_t v);

std::string json_double(double v);

}  // namespace tavik::base

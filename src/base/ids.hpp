// Unique identifiers.
#pragma once
#include <string>

namespace tavik::base {

// A random version-4 UUID in the 36-character hyphenated lower-case form,
// from the system's random source (the C++ one when that is out of reach).
std::string uuid4_text();

}  // namespace tavik::base

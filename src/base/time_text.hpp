// Time texts of stored records.
#pragma once
#include <cstdint>
#include <string>

namespace tavik::base {

// UTC time as "%Y-%m-%dT%H:%M:%S%.6f": 26 characters, microseconds
// truncated, no zone suffix, e.g. "2026-01-02T03:04:05.000006".
std::string utc_stamp_text(std::int64_t unix_seconds, std::uint32_t microseconds);

// The current time in that form, from one reading of the clock.
std::string utc_now_text();

}  // namespace tavik::base

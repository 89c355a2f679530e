// Time texts of stored records.
#pragma once
#include <cstdint>
#include <string>

namespace tavik::base {

// A date of the proleptic Gregorian calendar.
struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// The date `days` days after 1970-01-01, and back.
CivilDate civil_from_days(std::int64_t days);
std::int64_t days_from_civil(CivilDate date);

// UTC time as "%Y-%m-%dT%H:%M:%S%.6f": 26 characters, microseconds
// truncated, no zone suffix, e.g. "2026-01-02T03:04:05.000006".
std::string utc_stamp_text(std::int64_t unix_seconds, std::uint32_t microseconds);

// The current time in that form, from one reading of the clock.
std::string utc_now_text();

}  // namespace tavik::base

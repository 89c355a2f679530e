// The cron dialect and the next-run computation. Pure functions of an
// injected time (milliseconds since the Unix epoch, UTC); `now_ms` reads the
// clock for callers that need the current time.
//
// Expressions: six or seven fields separated by white space, seconds first:
// second (0-59), minute (0-59), hour (0-23), day of month (1-31), month
// (1-12 or JAN-DEC), day of week (1-7 with Sunday = 1, or SUN-SAT) and an
// optional year (1970-2100). A field is "*", a value, a range "a-b", a list of
// these joined by ",", each optionally followed by "/step" ("a/step" runs from
// a to the field's end); "?" means any day in the two day fields. Names are
// case-insensitive, as three letters or in full. A day must match both day
// fields. Or the whole expression is one of @yearly, @monthly, @weekly,
// @daily and @hourly. Five-field expressions do not parse.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cron/records.hpp"

namespace tavik::cron {

// A parsed expression: one bit per allowed value of each field.
struct CronExpr {
    std::uint64_t seconds = 0;   // bits 0-59
    std::uint64_t minutes = 0;   // bits 0-59
    std::uint32_t hours = 0;     // bits 0-23
    std::uint32_t days = 0;      // bits 1-31
    std::uint16_t months = 0;    // bits 1-12
    std::uint8_t weekdays = 0;   // bits 0-6, Sunday = 0
    // Allowed years, bit (year - 1970) for 1970..2100.
    std::uint64_t years[3] = {0, 0, 0};

    bool allows_year(int year) const;
};

// The earliest and latest year a fire time may fall in.
inline constexpr int kFirstCronYear = 1970;
inline constexpr int kLastCronYear = 2100;

// Parses an expression; a value error with a short reason on failure.
base::Result<CronExpr> parse_cron_expr(std::string_view text);

// The first fire time strictly after `after_ms`, in milliseconds (a whole
// second), or nullopt when there is none up to the end of kLastCronYear.
std::optional<std::int64_t> next_fire_after(const CronExpr& expr, std::int64_t after_ms);

// The next run of `schedule` after `now_ms`, or nullopt for none:
//   "at":    at_ms when it is later than now_ms;
//   "every": now_ms + every_ms when every_ms >= 1 and the sum does not overflow;
//   "cron":  the first fire time of expr after now_ms (none when expr is
//            missing or does not parse);
//   any other kind: none.
std::optional<std::int64_t> compute_next_run(const CronSchedule& schedule, std::int64_t now_ms);

// Milliseconds since the Unix epoch from the system clock, the part below a
// millisecond dropped; 0 for a clock before 1970.
std::int64_t now_ms();

}  // namespace tavik::cron

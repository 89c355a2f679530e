/*
 * Converts between day counts from 1970-01-01 and proleptic Gregorian dates, and formats UTC times
 * as fixed-width texts. Both date functions count in 400-year eras of 146097 days, with years
 * starting in March so that the leap day ends each year. utc_stamp_text splits seconds into a day
 * and a time of day, and utc_now_text feeds it one clock reading.
 */
#include "base/time_text.hpp"

#include <chrono>
#include <cstdio>

namespace tavik::base {

CivilDate civil_from_days(std::int64_t days) {
    // Moves the origin to 0000-03-01. For example, days 0 becomes 719468, era 4, doe 135080, yoe
    // 369, doy 306, mp 10, which gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    CivilDate d;
    d.day = doy - (153 * mp + 2) / 5 + 1;
    d.month = mp < 10 ? mp + 3 : mp - 9;
    d.year = static_cast<std::int64_t>(yoe) + era * 400 + (d.month <= 2 ? 1 : 0);
    return d;
}

std::int64_t days_from_civil(CivilDate d) {
    const std::int64_t y = d.year - (d.month <= 2);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (d.month + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::string utc_stamp_text(std::int64_t unix_seconds, std::uint32_t microseconds) {
    std::int64_t days = unix_seconds / 86400;
    std::int64_t rest = unix_seconds % 86400;
    // Division truncates toward zero, so a time before the epoch moves into the previous day: -1
    // gives day -1 and rest 86399, which is 1969-12-31T23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%06u", static_cast<long long>(date.year),
                  date.month, date.day, static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
                  static_cast<unsigned>(rest % 60), static_cast<unsigned>(microseconds % 1000000));
    return buf;
}

std::string utc_now_text() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    std::int64_t seconds = micros / 1000000;
    std::int64_t fraction = micros % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    return utc_stamp_text(seconds, static_cast<std::uint32_t>(fraction));
}

}  // namespace tavik::base

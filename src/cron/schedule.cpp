/*
 * Turns the cron dialect into per-field bit masks and searches forward from a time for the first
 * second that every mask allows. It also applies the kind-by-kind next-run rule. parse_cron_expr
 * splits the text on white space, and parse_field reads each field against its FieldSpec into bits
 * that are then shifted into the CronExpr layout. Shortcuts and six-field expressions start from
 * every_time, so an absent year allows all years. next_fire_after walks UTC seconds, jumping from
 * the year down to the second to the next allowed value.
 */
#include "cron/schedule.hpp"

#include <array>
#include <chrono>
#include <vector>

#include "base/time_text.hpp"

namespace tavik::cron {
namespace {

using base::Error;

// The six ASCII white-space characters are tested directly, so splitting does not depend on the C
// locale.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case folding is ASCII only: names match as JAN, Jan or jan, while bytes outside A-Z must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// One field of an expression: its range, its names (value = index + first
// name value) and whether "?" is allowed.
struct FieldSpec {
    const char* what;
    int min;
    int max;
    const char* const* names;  // short names; nullptr when the field has none
    const char* const* long_names;
    int name_count;
    // names[0] has this value: jan is 1 and sun is 1, and parse_cron_expr later turns that 1 into
    // weekday bit 0.
    int first_name_value;
    bool question_mark;
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kMonthLongNames[] = {"january", "february", "march",     "april",   "may",      "june",
                                           "july",    "august",   "september", "october", "november", "december"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr const char* kDayLongNames[] = {"sunday",   "monday", "tuesday", "wednesday",
                                         "thursday", "friday", "saturday"};

constexpr FieldSpec kSeconds{"seconds", 0, 59, nullptr, nullptr, 0, 0, false};
constexpr FieldSpec kMinutes{"minutes", 0, 59, nullptr, nullptr, 0, 0, false};
constexpr FieldSpec kHours{"hours", 0, 23, nullptr, nullptr, 0, 0, false};
constexpr FieldSpec kDaysOfMonth{"day of month", 1, 31, nullptr, nullptr, 0, 0, true};
constexpr FieldSpec kMonths{"month", 1, 12, kMonthNames, kMonthLongNames, 12, 1, false};
constexpr FieldSpec kDaysOfWeek{"day of week", 1, 7, kDayNames, kDayLongNames, 7, 1, true};
// Years span 131 values, more than one 64-bit word, which is why FieldBits has three words.
constexpr FieldSpec kYears{"year", kFirstCronYear, kLastCronYear, nullptr, nullptr, 0, 0, false};

// A value of `spec`: decimal digits or a name.
std::optional<int> parse_value(std::string_view t, const FieldSpec& spec) {
    // Only a leading digit selects the numeric branch, so "1a" fails rather than being tried as a
    // name; fields with name_count 0 never read their null name tables.
    if (t.empty()) return std::nullopt;
    if (t[0] >= '0' && t[0] <= '9') {
        int v = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
            // Accumulation stops long before int could overflow; a value this large is outside
            // every field's range anyway.
            if (v > 100000) return std::nullopt;
        }
        if (v < spec.min || v > spec.max) return std::nullopt;
        return v;
    }
    for (int i = 0; i < spec.name_count; ++i) {
        if (iequals(t, spec.names[i]) || iequals(t, spec.long_names[i])) return spec.first_name_value + i;
    }
    return std::nullopt;
}

std::optional<int> parse_step(std::string_view t) {
    // At most six digits keeps v below 1,000,000, so neither this sum nor the later v += step can
    // overflow. A zero step is refused because the bit loop would never advance.
    if (t.empty() || t.size() > 6) return std::nullopt;
    int v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v < 1) return std::nullopt;
    return v;
}

// The set of values a field allows, as bits indexed by value - spec.min.
using FieldBits = std::array<std::uint64_t, 3>;

base::Result<FieldBits> parse_field(std::string_view field, const FieldSpec& spec) {
    auto bad = [&] { return Error::value("invalid " + std::string(spec.what) + " field: " + std::string(field)); };
    FieldBits bits{0, 0, 0};
    std::size_t pos = 0;
    while (true) {
        const std::size_t comma = field.find(',', pos);
        // Items are taken one comma at a time; an empty item, from "1,,2" or a trailing comma,
        // fails the whole field.
        const std::string_view item = field.substr(pos, comma == std::string_view::npos ? field.npos : comma - pos);
        if (item.empty()) return bad();

        std::string_view base = item;
        int step = 1;
        if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
            auto s = parse_step(item.substr(slash + 1));
            if (!s) return bad();
            step = *s;
            base = item.substr(0, slash);
        }
        int lo = 0, hi = 0;
        // "?" is accepted only in the two day fields and means the same as "*".
        if (base == "*" || (spec.question_mark && base == "?")) {
            lo = spec.min;
            hi = spec.max;
        } else if (const std::size_t dash = base.find('-'); dash != std::string_view::npos) {
            auto a = parse_value(base.substr(0, dash), spec);
            auto b = parse_value(base.substr(dash + 1), spec);
            // A reversed range such as 20-10 fails rather than wrapping around.
            if (!a || !b || *a > *b) return bad();
            lo = *a;
            hi = *b;
        } else {
            auto a = parse_value(base, spec);
            if (!a) return bad();
            lo = *a;
            // A single value with a slash runs to the field's end: minutes "5/20" give 5, 25 and
            // 45. Testing for the slash as well as step > 1 makes "5/1" mean 5 through 59 rather
            // than just 5.
            hi = step > 1 || item.find('/') != std::string_view::npos ? spec.max : *a;
        }
        for (int v = lo; v <= hi; v += step) {
            const int i = v - spec.min;
            bits[i / 64] |= std::uint64_t{1} << (i % 64);
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return bits;
}

// Returns all ones for n of 64 or more, because shifting a 64-bit value by 64 is undefined.
constexpr std::uint64_t low_bits(int n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

CronExpr every_time() {
    CronExpr e;
    e.seconds = low_bits(60);
    e.minutes = low_bits(60);
    e.hours = static_cast<std::uint32_t>(low_bits(24));
    e.days = static_cast<std::uint32_t>(low_bits(31) << 1);
    e.months = static_cast<std::uint16_t>(low_bits(12) << 1);
    e.weekdays = static_cast<std::uint8_t>(low_bits(7));
    const int n = kLastCronYear - kFirstCronYear + 1;
    // The 131 years fill words 0 and 1 and the low 3 bits of word 2, so years past 2100 stay
    // disallowed.
    for (int i = 0; i < 3; ++i) e.years[i] = low_bits(n - 64 * i > 0 ? n - 64 * i : 0);
    return e;
}

// Shortcuts compare exactly, so "@Daily" is unknown. A mask of 1 allows only value 0 (second,
// minute or hour 0, or Sunday for weekdays), while 1u << 1 is day or month 1, because those masks
// start at bit 1.
std::optional<CronExpr> shortcut(std::string_view t) {
    CronExpr e = every_time();
    if (t == "@hourly") {
        e.seconds = e.minutes = 1;
    } else if (t == "@daily") {
        e.seconds = e.minutes = e.hours = 1;
    } else if (t == "@weekly") {
        e.seconds = e.minutes = e.hours = 1;
        e.weekdays = 1;  // Sunday
    } else if (t == "@monthly") {
        e.seconds = e.minutes = e.hours = 1;
        e.days = 1u << 1;
    } else if (t == "@yearly") {
        e.seconds = e.minutes = e.hours = 1;
        e.days = 1u << 1;
        e.months = 1u << 1;
    } else {
        return std::nullopt;
    }
    return e;
}

// Rounds toward negative infinity: floor_div(-1500, 1000) is -2 where -1500 / 1000 is -1.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The smallest allowed value above `v` in `bits` (bit i = value i), or -1.
int next_bit_above(std::uint64_t bits, int v, int max) {
    // A return of -1 tells the caller to carry into the next larger unit.
    for (int i = v + 1; i <= max; ++i) {
        if (bits >> i & 1) return i;
    }
    return -1;
}

constexpr std::int64_t kSecondsPerDay = 86400;

// The first second of the first day of month `m` of year `y`.
std::int64_t month_start(std::int64_t y, int m) {
    return base::days_from_civil({y, static_cast<unsigned>(m), 1}) * kSecondsPerDay;
}

}  // namespace

bool CronExpr::allows_year(int year) const {
    // Out-of-range years are refused before indexing, which keeps i within 0..130.
    if (year < kFirstCronYear || year > kLastCronYear) return false;
    const int i = year - kFirstCronYear;
    return years[i / 64] >> (i % 64) & 1;
}

base::Result<CronExpr> parse_cron_expr(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    // A run of white space of any length separates fields, and leading or trailing white space
    // adds none; empty text gives zero fields and the count error.
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_blank(text[i])) ++i;
        if (i > start) fields.push_back(text.substr(start, i - start));
    }
    // A shortcut counts only as the whole expression; "@daily 5" has two fields and fails the
    // count.
    if (fields.size() == 1 && !fields[0].empty() && fields[0][0] == '@') {
        if (auto e = shortcut(fields[0])) return *e;
        return Error::value("unknown shortcut: " + std::string(fields[0]));
    }
    if (fields.size() != 6 && fields.size() != 7) {
        return Error::value("expected 6 or 7 fields, found " + std::to_string(fields.size()));
    }
    CronExpr e = every_time();
    const FieldSpec* specs[] = {&kSeconds, &kMinutes, &kHours, &kDaysOfMonth, &kMonths, &kDaysOfWeek, &kYears};
    for (std::size_t f = 0; f < fields.size(); ++f) {
        auto bits = parse_field(fields[f], *specs[f]);
        if (!bits) return bits.error();
        const FieldBits& b = *bits;
        switch (f) {
            case 0: e.seconds = b[0]; break;
            case 1: e.minutes = b[0]; break;
            case 2: e.hours = static_cast<std::uint32_t>(b[0]); break;
            // The shift moves day and month bits from value - 1 to value, as CronExpr expects;
            // weekday bits need none, since value 1 (Sunday) already sits at bit 0.
            case 3: e.days = static_cast<std::uint32_t>(b[0] << 1); break;
            case 4: e.months = static_cast<std::uint16_t>(b[0] << 1); break;
            case 5: e.weekdays = static_cast<std::uint8_t>(b[0]); break;
            case 6:
                for (int k = 0; k < 3; ++k) e.years[k] = b[k];
                break;
        }
    }
    return e;
}

std::optional<std::int64_t> next_fire_after(const CronExpr& e, std::int64_t after_ms) {
    // A field with no allowed value can never match; an empty year mask is caught instead by the
    // year skip below, which finds no year.
    if (e.seconds == 0 || e.minutes == 0 || e.hours == 0 || e.days == 0 || e.months == 0 || e.weekdays == 0) {
        return std::nullopt;
    }
    const std::int64_t end = month_start(kLastCronYear + 1, 1);  // exclusive
    // after_ms 1500 and 1999 both give t = 2, and 2000 gives 3, so the result is always later than
    // after_ms.
    std::int64_t t = floor_div(after_ms, 1000) + 1;  // whole seconds, strictly after
    // A time before the epoch starts the search at 1970-01-01 00:00:00, the first second any year
    // can allow.
    if (t < 0) t = 0;
    // Each failed check moves t forward to the start of the next candidate unit, so the loop ends
    // with a match or by passing the end of 2100.
    while (t < end) {
        const std::int64_t day = floor_div(t, kSecondsPerDay);
        const int sod = static_cast<int>(t - day * kSecondsPerDay);
        const base::CivilDate c = base::civil_from_days(day);
        const int year = static_cast<int>(c.year);
        if (!e.allows_year(year)) {
            int y = year + 1;
            while (y <= kLastCronYear && !e.allows_year(y)) ++y;
            if (y > kLastCronYear) return std::nullopt;
            t = month_start(y, 1);
            continue;
        }
        if (!(e.months >> c.month & 1)) {
            const int m = next_bit_above(e.months, static_cast<int>(c.month), 12);
            // With no later month allowed this year, the search continues at January of the next
            // year, where the year check runs again.
            t = m > 0 ? month_start(year, m) : month_start(year + 1, 1);
            continue;
        }
        const int weekday = static_cast<int>(((day + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
        // Both day fields must match. Day 31 is simply never met in shorter months, and the search
        // moves on one day at a time.
        if (!(e.days >> c.day & 1) || !(e.weekdays >> weekday & 1)) {
            t = (day + 1) * kSecondsPerDay;
            continue;
        }
        // Example: with "0 30 9 * * ?" from 10:00:00, hour 10 has no allowed successor, so t moves
        // to the next midnight. There hour 0 jumps to 09:00:00, minute 0 jumps to 09:30:00, and
        // second 0 matches.
        const int h = sod / 3600, mi = sod / 60 % 60, s = sod % 60;
        const std::int64_t day_start = day * kSecondsPerDay;
        if (!(e.hours >> h & 1)) {
            const int h2 = next_bit_above(e.hours, h, 23);
            t = h2 >= 0 ? day_start + h2 * 3600 : day_start + kSecondsPerDay;
            continue;
        }
        if (!(e.minutes >> mi & 1)) {
            const int m2 = next_bit_above(e.minutes, mi, 59);
            // With no later minute this hour, the search carries to the next hour's start; for
            // hour 23 that is the next midnight, where the day checks run again.
            t = m2 >= 0 ? day_start + h * 3600 + m2 * 60 : day_start + (h + 1) * 3600;
            continue;
        }
        if (!(e.seconds >> s & 1)) {
            const int s2 = next_bit_above(e.seconds, s, 59);
            t = s2 >= 0 ? day_start + h * 3600 + mi * 60 + s2 : day_start + h * 3600 + (mi + 1) * 60;
            continue;
        }
        // t is below the end of 2100, so this multiplication cannot overflow.
        return t * 1000;
    }
    return std::nullopt;
}

std::optional<std::int64_t> compute_next_run(const CronSchedule& schedule, std::int64_t now) {
    if (schedule.kind == "at") {
        // An at_ms equal to or before now gives no next run, so a past one-shot is never planned.
        if (schedule.at_ms && *schedule.at_ms > now) return schedule.at_ms;
        return std::nullopt;
    }
    if (schedule.kind == "every") {
        if (!schedule.every_ms || *schedule.every_ms < 1) return std::nullopt;
        std::int64_t next = 0;
        // A checked GCC and Clang builtin, so a huge every_ms gives no run instead of a wrapped
        // negative time.
        if (__builtin_add_overflow(now, *schedule.every_ms, &next)) return std::nullopt;
        return next;
    }
    if (schedule.kind == "cron") {
        if (!schedule.expr) return std::nullopt;
        // The expression is parsed on every call and a parse error is dropped, so a bad expr only
        // leaves the job without a next run.
        auto e = parse_cron_expr(*schedule.expr);
        if (!e) return std::nullopt;
        return next_fire_after(*e, now);
    }
    // Any kind other than the three exact, case-sensitive names ends here.
    return std::nullopt;
}

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // duration_cast truncates toward zero.
    const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

}  // namespace tavik::cron

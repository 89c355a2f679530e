// sources: src/cron/schedule.cpp src/cron/records.cpp src/cron/store.cpp src/base/json_reader.cpp src/base/json_writer.cpp src/base/json_cursor.cpp src/base/number_text.cpp src/base/ids.cpp
// sources: src/base/time_text.cpp src/base/utf8.cpp src/base/unicode.cpp src/base/unicode_tables.cpp
// sources: src/platform/files.cpp src/platform/fs.cpp src/platform/os.cpp src/platform/log.cpp
// libs: -lcrypto
// sanitize: thread address
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "cron/records.hpp"
#include "cron/schedule.hpp"
#include "cron/store.hpp"

using namespace tavik::cron;

namespace {

// Marks "no fire time" in comparisons and messages. The smallest int64 is never a real answer
// here, because next_fire_after answers 0 for any instant before 1970.
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();

// "YYYY-MM-DD HH:MM:SS[.mmm]" in UTC as milliseconds since the epoch.
std::int64_t utc(const char* text) {
    // The text is scanned straight into the tm fields and adjusted afterwards. The fraction is
    // read as a plain integer, so it must be written with three digits: ".999" gives 999 ms, but
    // ".5" would give 5 ms.
    std::tm tm{};
    int ms = 0;
    const int n = std::sscanf(text, "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                              &tm.tm_min, &tm.tm_sec, &ms);
    // Six fields are required and the fraction is optional. A fixture with a typo aborts at once
    // instead of comparing against a garbage instant.
    if (n < 6) {
        std::fprintf(stderr, "bad time text %s\n", text);
        std::abort();
    }
    // tm counts years from 1900 and months from 0. timegm reads the fields as UTC, whatever the
    // process's time zone, so "2026-03-10 12:00:00" is always the same instant.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<std::int64_t>(timegm(&tm)) * 1000 + ms;
}

// The inverse of utc() for failure messages. kNone prints as "none", and the milliseconds are the
// remainder printed as a plain number after the dot.
std::string show(std::int64_t ms) {
    if (ms == kNone) return "none";
    const std::time_t s = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf) + "." + std::to_string(ms % 1000);
}

// Parses and evaluates in one step. A refused expression yields kNone + 1, so a parse failure
// never equals an expected "none" and shows up as a mismatch in the table.
std::int64_t next_of(const char* expr, std::int64_t after) {
    auto e = parse_cron_expr(expr);
    if (!e) return kNone + 1;  // distinct from "no next fire"
    return next_fire_after(*e, after).value_or(kNone);
}

// One row of the table: a six- or seven-field expression, the instant to search after, and the
// expected UTC fire time.
struct FireCase {
    const char* expr;
    const char* now;
    const char* expected;  // nullptr: no fire time
};

// Fields are seconds, minutes, hours, day of month, month, day of week, then an optional year.
// 2026-03-10 is a Tuesday, and Sunday is day 1, so "* * 2" from that Tuesday noon lands on Monday
// the 16th. Both day fields must match: "13 * FRI" from 2026-01-01 skips Tuesday 13 January and
// lands on Friday 13 February. Steps count from the range start: "5/20" fires at 5, 25 and 45, so
// 12:00:26 gives 12:00:45. The search ends at 2100-12-31 23:59:59.
void next_fire_table() {
    const FireCase cases[] = {
        // strictly after now, on whole seconds
        {"* * * * * *", "2026-03-10 12:00:00.000", "2026-03-10 12:00:01"},
        {"* * * * * *", "2026-03-10 12:00:00.999", "2026-03-10 12:00:01"},
        {"0 * * * * *", "2026-03-10 12:00:00.000", "2026-03-10 12:01:00"},
        {"0 0 * * * *", "2026-03-10 12:30:15.000", "2026-03-10 13:00:00"},
        {"30 * * * * *", "2026-03-10 12:00:30.000", "2026-03-10 12:01:30"},
        // shortcuts
        {"@hourly", "2026-03-10 12:30:15.000", "2026-03-10 13:00:00"},
        {"@daily", "2026-03-10 12:00:00.000", "2026-03-11 00:00:00"},
        {"@weekly", "2026-03-10 12:00:00.000", "2026-03-15 00:00:00"},  // a Sunday
        {"@monthly", "2026-03-10 12:00:00.000", "2026-04-01 00:00:00"},
        {"@yearly", "2026-03-10 12:00:00.000", "2027-01-01 00:00:00"},
        {"@yearly", "2026-12-31 23:59:59.999", "2027-01-01 00:00:00"},
        // day of week: Sunday is 1
        {"0 0 12 * * 2", "2026-03-10 12:00:00.000", "2026-03-16 12:00:00"},
        {"0 0 12 * * 1", "2026-03-10 12:00:00.000", "2026-03-15 12:00:00"},
        {"0 0 12 * * 7", "2026-03-10 12:00:00.000", "2026-03-14 12:00:00"},
        {"0 0 12 * * MON", "2026-03-10 12:00:00.000", "2026-03-16 12:00:00"},
        {"0 0 12 ? * mon-fri", "2026-03-13 13:00:00.000", "2026-03-16 12:00:00"},
        {"0 0 12 ? * Sunday", "2026-03-10 00:00:00.000", "2026-03-15 12:00:00"},
        {"0 0 12 ? * SAT,SUN", "2026-03-10 00:00:00.000", "2026-03-14 12:00:00"},
        // day of month, months, leap days, both day fields must match
        {"0 30 9 1,15 * ?", "2026-03-10 00:00:00.000", "2026-03-15 09:30:00"},
        {"0 0 0 29 2 *", "2026-03-01 00:00:00.000", "2028-02-29 00:00:00"},
        {"0 0 0 31 2 *", "2026-03-01 00:00:00.000", nullptr},
        {"0 0 0 31 * *", "2026-04-01 00:00:00.000", "2026-05-31 00:00:00"},
        {"0 0 0 13 * FRI", "2026-01-01 00:00:00.000", "2026-02-13 00:00:00"},
        {"0 0 0 1 JUN-AUG *", "2026-09-01 00:00:00.000", "2027-06-01 00:00:00"},
        {"0 0 0 1 july *", "2026-09-01 00:00:00.000", "2027-07-01 00:00:00"},
        {"0 59 23 31 12 *", "2026-12-31 23:59:00.000", "2027-12-31 23:59:00"},
        // steps, ranges, lists
        {"*/15 * * * * *", "2026-03-10 12:00:46.000", "2026-03-10 12:01:00"},
        {"10-20/5 * * * * *", "2026-03-10 12:00:16.000", "2026-03-10 12:00:20"},
        {"10-20/5 * * * * *", "2026-03-10 12:00:21.000", "2026-03-10 12:01:10"},
        {"5/20 * * * * *", "2026-03-10 12:00:26.000", "2026-03-10 12:00:45"},
        {"0 0 */6 * * *", "2026-03-10 12:00:00.000", "2026-03-10 18:00:00"},
        {"0 0 1-3,22 * * *", "2026-03-10 12:00:00.000", "2026-03-10 22:00:00"},
        {"0 0 0 */10 * *", "2026-03-21 00:00:00.000", "2026-03-31 00:00:00"},
        // the year field and the end of the search
        {"0 0 0 1 JAN * 2030", "2026-03-10 00:00:00.000", "2030-01-01 00:00:00"},
        {"0 0 0 1 1 * 2025", "2026-03-10 00:00:00.000", nullptr},
        {"0 0 0 1 1 * 2026-2028/2", "2026-03-10 00:00:00.000", "2028-01-01 00:00:00"},
        {"0 0 0 1 1 * 2100", "2026-03-10 00:00:00.000", "2100-01-01 00:00:00"},
        {"0 0 0 1 1 * 2100", "2100-06-01 00:00:00.000", nullptr},
        {"* * * * * *", "2100-12-31 23:59:58.000", "2100-12-31 23:59:59"},
        {"* * * * * *", "2100-12-31 23:59:59.000", nullptr},
        {"0 0 0 1 1 *", "2100-01-01 00:00:00.000", nullptr},
        // white space between and around fields
        {"  0\t0 *  * * *  ", "2026-03-10 12:30:00.000", "2026-03-10 13:00:00"},
    };
    // Each row is checked on its own, and a mismatch reports the expression and both instants in
    // readable UTC instead of stopping the run.
    for (const auto& c : cases) {
        const std::int64_t got = next_of(c.expr, utc(c.now));
        const std::int64_t want = c.expected ? utc(c.expected) : kNone;
        if (got != want) {
            check::fail(__FILE__, __LINE__,
                        std::string(c.expr) + " after " + c.now + ": got " + show(got) + ", want " + show(want));
        }
    }
}

// Instants before the epoch answer 0, because the search starts at 1970-01-01 00:00:00. That is
// why -1, -5000 and int64 min all give 0, while 0 itself gives 1000: the answer must be strictly
// later.
void next_fire_edges() {
    auto every = parse_cron_expr("* * * * * *");
    CHECK(every.ok());
    // Instants outside the search range: none after the end, 1970 before the start.
    CHECK(!next_fire_after(*every, std::numeric_limits<std::int64_t>::max()).has_value());
    // 2101 lies past the last second the search covers, so even an every-second expression has no
    // answer there.
    CHECK(!next_fire_after(*every, utc("2101-01-01 00:00:00")).has_value());
    CHECK_EQ(next_fire_after(*every, -5000).value_or(kNone), std::int64_t{0});
    CHECK_EQ(next_fire_after(*every, std::numeric_limits<std::int64_t>::min()).value_or(kNone), std::int64_t{0});
    CHECK_EQ(next_fire_after(*every, -1).value_or(kNone), std::int64_t{0});
    CHECK_EQ(next_fire_after(*every, 0).value_or(kNone), std::int64_t{1000});
    // A fire time is always a whole second, later than now.
    for (std::int64_t now : {utc("2026-03-10 12:00:00.001"), utc("2026-03-10 12:00:00.999")}) {
        // Sub-second instants round up to the next whole second: 12:00:00.001 and 12:00:00.999
        // both give 12:00:01.000.
        const auto t = next_fire_after(*every, now);
        CHECK(t && *t > now && *t % 1000 == 0);
    }
}

// Only the six- and seven-field forms parse, with seconds 0–59, hours 0–23, days 1–31, months
// 1–12, weekdays 1–7 and years 1970–2100. Shortcuts must be lowercase, known and alone. "?"
// belongs only in the day fields. The L, W and # forms are refused, and day names are refused in
// the month field.
void parse_refusals() {
    const char* bad[] = {
        "",
        "   ",
        "* * * * *",            // the five-field form
        "0 * * * *",
        "* * * * * * * *",      // too many
        "60 * * * * *",
        "* 60 * * * *",
        "* * 24 * * *",
        "* * * 0 * *",
        "* * * 32 * *",
        "* * * * 0 *",
        "* * * * 13 *",
        "* * * * * 0",
        "* * * * * 8",
        "* * * * * * 1969",
        "* * * * * * 2101",
        "*/0 * * * * *",
        "5-1 * * * * *",
        "1,,2 * * * * *",
        ",1 * * * * *",
        "1, * * * * *",
        "a * * * * *",
        "-1 * * * * *",
        "1- * * * * *",
        "/5 * * * * *",
        "*/ * * * * *",
        "*/x * * * * *",
        "1/2/3 * * * * *",
        "? * * * * *",          // "?" only in the day fields
        "* * * L * *",
        "* * * 15W * *",
        "* * * * * 1#2",
        "* * * * * 1L",
        "* * * * JANX *",
        "* * * * * MONDAYS",
        "* * * * MON *",        // a day name in the month field
        "99999999999999999999 * * * * *",
        "@annually",
        "@every 5s",
        "@daily *",
        "@DAILY",
        "@",
    };
    for (const char* e : bad) {
        if (parse_cron_expr(e).ok()) check::fail(__FILE__, __LINE__, std::string("parsed: \"") + e + "\"");
    }
    // The accepted forms include "?" in both day fields at once, a year at the top of the range, a
    // list, the full weekday range and a lowercase month name.
    const char* good[] = {"0 0 0 ? * ?", "0 0 0 1 1 ? 2099", "0,30 * * * * *", "0 0 0 * * 1-7", "0 0 0 * dec *"};
    for (const char* e : good) {
        if (!parse_cron_expr(e).ok()) check::fail(__FILE__, __LINE__, std::string("refused: \"") + e + "\"");
    }
}

// compute_next_run per kind. "at" must lie strictly after now, and "every" must be positive with
// now + every still fitting in int64. At max - 10, a step of 10 lands exactly on max, while 11
// overflows and gives none. "cron" needs an expression that parses and has a later fire time. Kind
// names compare exactly, so "Every" and unknown kinds give none even when their other fields are
// set.
void next_run_kinds() {
    const std::int64_t now = utc("2026-03-10 12:00:00.250");
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        CronSchedule s;
        std::int64_t now;
        std::int64_t want;
    };
    const Case cases[] = {
        {{"at", now + 1, {}, {}, {}}, now, now + 1},
        {{"at", now, {}, {}, {}}, now, kNone},          // not in the future
        {{"at", now - 1, {}, {}, {}}, now, kNone},
        {{"at", {}, {}, {}, {}}, now, kNone},
        {{"every", {}, 60000, {}, {}}, now, now + 60000},
        {{"every", {}, 1, {}, {}}, now, now + 1},
        {{"every", {}, 0, {}, {}}, now, kNone},
        {{"every", {}, -5, {}, {}}, now, kNone},
        {{"every", {}, {}, {}, {}}, now, kNone},
        {{"every", {}, max, {}, {}}, now, kNone},        // the sum would overflow
        {{"every", {}, 10, {}, {}}, max - 10, max},
        {{"every", {}, 11, {}, {}}, max - 10, kNone},
        {{"cron", {}, {}, std::string("0 * * * * *"), std::string("Europe/Paris")}, now, utc("2026-03-10 12:01:00")},
        {{"cron", {}, {}, std::string("@hourly"), {}}, now, utc("2026-03-10 13:00:00")},
        {{"cron", {}, {}, std::string("* * * * *"), {}}, now, kNone},
        {{"cron", {}, {}, std::string("not cron"), {}}, now, kNone},
        {{"cron", {}, {}, {}, {}}, now, kNone},
        {{"cron", {}, {}, std::string("* * * * * *"), {}}, max, kNone},
        {{"Every", {}, 1000, {}, {}}, now, kNone},       // kinds compare exactly
        {{"x", now + 5, 1000, std::string("* * * * * *"), {}}, now, kNone},
    };
    for (const auto& c : cases) {
        const std::int64_t got = compute_next_run(c.s, c.now).value_or(kNone);
        if (got != c.want) {
            check::fail(__FILE__, __LINE__,
                        "kind " + c.s.kind + ": got " + std::to_string(got) + ", want " + std::to_string(c.want));
        }
    }
    // now_ms is wall-clock milliseconds since the epoch, so any real reading lies well after 2020.
    const std::int64_t t = now_ms();
    CHECK(t > utc("2020-01-01 00:00:00"));
}

// A fresh CronJob is enabled, kept after it runs, an "every" schedule with every optional empty,
// and an "agent_turn" payload. The repr forms escape the double quote, newline and tab. The
// apostrophe and UTF-8 bytes are kept as they are.
void records() {
    CronJob j;
    CHECK(j.enabled && !j.delete_after_run);
    CHECK_EQ(j.schedule.kind, std::string("every"));
    CHECK(!j.schedule.every_ms && !j.schedule.at_ms && !j.schedule.expr && !j.schedule.tz);
    CHECK_EQ(j.payload.kind, std::string("agent_turn"));
    j.id = "a\"b'c\xc3\xa9";
    j.name = "two\nlines";
    j.enabled = false;
    CHECK_EQ(job_repr(j), std::string("CronJob(id=\"a\\\"b'c\xc3\xa9\", name=\"two\\nlines\", enabled=false)"));
    CHECK_EQ(schedule_repr({"cron\t", {}, {}, {}, {}}), std::string("CronSchedule(kind=\"cron\\t\")"));

    // Sixty-four draws, each eight lowercase hex digits, with no repeat among them after sorting.
    std::vector<std::string> ids;
    for (int i = 0; i < 64; ++i) ids.push_back(new_job_id());
    for (const auto& id : ids) {
        CHECK_EQ(id.size(), std::size_t{8});
        CHECK(id.find_first_not_of("0123456789abcdef") == std::string::npos);
    }
    std::sort(ids.begin(), ids.end());
    CHECK(std::unique(ids.begin(), ids.end()) == ids.end());

    // After a fork, parent and child draw different ids.
    (void)new_job_id();
    int fds[2];
    CHECK(::pipe(fds) == 0);
    const pid_t pid = ::fork();
    // The child writes four ids (32 bytes) into the pipe. _exit skips the copied parent's exit
    // handlers and buffered output.
    if (pid == 0) {
        std::string mine;
        for (int i = 0; i < 4; ++i) mine += new_job_id();
        const ssize_t n = ::write(fds[1], mine.data(), mine.size());
        ::_exit(n == static_cast<ssize_t>(mine.size()) ? 0 : 1);
    }
    std::string parent;
    for (int i = 0; i < 4; ++i) parent += new_job_id();
    // 32 bytes is four ids of eight characters. The parent closes its write end first, so read
    // sees end of file if the child writes less, and the loop cannot hang.
    char buf[32] = {};
    ::close(fds[1]);
    std::size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = ::read(fds[0], buf + got, sizeof buf - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child must have written all 32 bytes and exited with 0 before its ids are compared with
    // the parent's.
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK_EQ(got, sizeof buf);
    CHECK(std::string(buf, got) != parent);
}

// ---------------------------------------------------------------- store text

CronJob sample_job() {
    CronJob j;
    j.id = "a1b2c3d4";
    j.name = "Hourly check";
    j.schedule = {"every", {}, 3600000, {}, {}};
    j.payload.message = "Check the inbox";
    j.state = {1767232800412, 1767229200000, std::string("ok"), {}};
    j.created_at_ms = 1767225600000;
    j.updated_at_ms = 1767229200412;
    return j;
}

// What format_store writes for sample_job: two-space indents, keys in a fixed order, every empty
// optional written as null, and no newline after the closing brace.
const char* kSampleStore = R"({
  "version": 1,
  "jobs": [
    {
      "id": "a1b2c3d4",
      "name": "Hourly check",
      "enabled": true,
      "schedule": {
        "kind": "every",
        "atMs": null,
        "everyMs": 3600000,
        "expr": null,
        "tz": null
      },
      "payload": {
        "kind": "agent_turn",
        "message": "Check the inbox",
        "deliver": false,
        "channel": null,
        "to": null
      },
      "state": {
        "nextRunAtMs": 1767232800412,
        "lastRunAtMs": 1767229200000,
        "lastStatus": "ok",
        "lastError": null
      },
      "createdAtMs": 1767225600000,
      "updatedAtMs": 1767229200412,
      "deleteAfterRun": false
    }
  ]
})";

// Compares every field of a job, since CronJob is compared field by field here rather than with an
// operator.
bool same_job(const CronJob& a, const CronJob& b) {
    return a.id == b.id && a.name == b.name && a.enabled == b.enabled && a.schedule.kind == b.schedule.kind &&
           a.schedule.at_ms == b.schedule.at_ms && a.schedule.every_ms == b.schedule.every_ms &&
           a.schedule.expr == b.schedule.expr && a.schedule.tz == b.schedule.tz && a.payload.kind == b.payload.kind &&
           a.payload.message == b.payload.message && a.payload.deliver == b.payload.deliver &&
           a.payload.channel == b.payload.channel && a.payload.to == b.payload.to &&
           a.state.next_run_at_ms == b.state.next_run_at_ms && a.state.last_run_at_ms == b.state.last_run_at_ms &&
           a.state.last_status == b.state.last_status && a.state.last_error == b.state.last_error &&
           a.created_at_ms == b.created_at_ms && a.updated_at_ms == b.updated_at_ms &&
           a.delete_after_run == b.delete_after_run;
}

// An empty list still writes the version and an empty jobs array.
void store_text() {
    CHECK_EQ(format_store({}), std::string("{\n  \"version\": 1,\n  \"jobs\": []\n}"));
    CHECK_EQ(format_store({sample_job()}), std::string(kSampleStore));

    // Every field set, texts with escapes and non-ASCII letters, then back.
    CronJob full;
    full.id = "q\"uote\\back";
    full.name = "line\nfeed\ttab\rcr\b\f\x01\x1f/\x7f \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    full.enabled = false;
    full.schedule = {"cron", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                     std::string("0 0 * * * *"), std::string("")};
    full.payload = {"other", "", true, std::string("telegram"), std::string("")};
    full.state = {-1, 0, std::string("weird"), std::string("E: \"x\"")};
    full.created_at_ms = -42;
    full.updated_at_ms = 7;
    full.delete_after_run = true;
    // Ids and names may be empty strings. The list repeats `full` to show that duplicates
    // round-trip in order.
    CronJob empty;  // every optional empty
    empty.id = "";
    empty.name = "";
    const std::vector<CronJob> jobs = {full, empty, sample_job(), full};
    const std::string text = format_store(jobs);
    CHECK(text.find("\"name\": \"line\\nfeed\\ttab\\rcr\\b\\f\\u0001\\u001f/\x7f \xc3\xa9") != std::string::npos);
    CHECK(text.find("\"atMs\": -9223372036854775808") != std::string::npos);
    CHECK(text.find("\"tz\": \"\"") != std::string::npos);
    // Parsing the written text must give back every field, and formatting that result must
    // reproduce the text byte for byte.
    auto back = parse_store(text);
    CHECK(back.ok());
    if (back.ok()) {
        CHECK_EQ(back->size(), jobs.size());
        for (std::size_t i = 0; i < jobs.size() && i < back->size(); ++i) CHECK(same_job((*back)[i], jobs[i]));
        CHECK_EQ(format_store(*back), text);
    }
}

// Only the first occurrence is replaced. A missing pattern aborts, so a change to the sample text
// cannot silently turn a refusal case into a copy of the valid store.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) {
        std::fprintf(stderr, "fixture text not found: %s\n", from.c_str());
        std::abort();
    }
    return text.replace(at, from.size(), to);
}

// The sample with its schedule written as an array of its values.
std::string schedule_as_array(const std::string& s) {
    const auto from = s.find("\"schedule\": {");
    const auto to = s.find("},", from);
    std::string out = s;
    return out.replace(from, to + 2 - from, "\"schedule\": [\"every\", null, 3600000, null, null],");
}

// Checks parse_store's two readers against each other on `text`: what the
// direct reader reads the general one reads too, to the same jobs, and
// parse_store answers what the general one answers, error text included.
// True when the direct reader read the text.
bool readers_agree(const std::string& what, std::string_view text) {
    // The direct reader answers with nothing when it declines. The general reader and parse_store
    // return results carrying an error text. parse_store must agree with the general reader in
    // every case, whatever the direct reader did.
    const auto direct = detail::read_store_direct(text);
    const auto general = detail::read_store_value(text);
    const auto answer = parse_store(text);
    bool same = answer.ok() == general.ok();
    if (same && general.ok()) {
        same = answer->size() == general->size();
        for (std::size_t i = 0; same && i < general->size(); ++i) same = same_job((*answer)[i], (*general)[i]);
    } else if (same) {
        same = answer.error().text == general.error().text;
    }
    if (!same) check::fail(__FILE__, __LINE__, what + ": parse_store differs from the general reader");
    // A decline by the direct reader is never a failure. Reading is: it may only accept what the
    // general reader accepts, and it must produce the same jobs.
    if (!direct) return false;
    bool agree = general.ok() && direct->size() == general->size();
    for (std::size_t i = 0; agree && i < general->size(); ++i) agree = same_job((*direct)[i], (*general)[i]);
    if (!agree) {
        check::fail(__FILE__, __LINE__,
                    what + ": the direct reader read " +
                        (general.ok() ? "other jobs" : "what the general reader refuses: " + general.error().text));
    }
    return true;
}

// Each case checks parse_store's verdict and then the agreement of both readers. The version may
// be any integer that fits in 32 bits. Integers elsewhere must fit in int64 and be written without
// a fraction, exponent or quotes, so "1.0" and "-0.0" are refused while "-0" is accepted.
// Duplicate keys are refused even when unknown or null. Unknown keys are skipped only if they are
// valid JSON. Records may also be arrays of their values in field order, with exact lengths: nine
// for a job and four for a state.
void store_reader() {
    const std::string s = kSampleStore;
    struct Case {
        const char* what;
        std::string text;
        bool loads;
    };
    const Case cases[] = {
        {"as written", s, true},
        {"trailing white space", s + "\n \t\r\n", true},
        {"version 0", replaced(s, "\"version\": 1", "\"version\": 0"), true},
        {"version 2", replaced(s, "\"version\": 1", "\"version\": 2"), true},
        {"version -1", replaced(s, "\"version\": 1", "\"version\": -1"), true},
        {"version i32 max", replaced(s, "\"version\": 1", "\"version\": 2147483647"), true},
        {"version beyond i32", replaced(s, "\"version\": 1", "\"version\": 2147483648"), false},
        {"version 1.0", replaced(s, "\"version\": 1", "\"version\": 1.0"), false},
        {"version in quotes", replaced(s, "\"version\": 1", "\"version\": \"1\""), false},
        {"version null", replaced(s, "\"version\": 1", "\"version\": null"), false},
        {"no version", replaced(s, "\"version\": 1,", ""), false},
        {"no jobs", replaced(s, "\"jobs\": [", "\"jibs\": ["), false},
        {"byte order mark", "\xef\xbb\xbf" + s, false},
        {"text after the store", s + "x", false},
        {"second value", s + " {}", false},
        {"comment", "// jobs\n" + s, false},
        {"trailing comma", replaced(s, "\"deleteAfterRun\": false", "\"deleteAfterRun\": false,"), false},
        {"empty file", "", false},
        {"duplicate top key", replaced(s, "\"version\": 1,", "\"version\": 1, \"version\": 1,"), false},
        {"duplicate job key", replaced(s, "\"id\": \"a1b2c3d4\",", "\"id\": \"a\", \"id\": \"a\","), false},
        {"duplicate null optional", replaced(s, "\"lastError\": null", "\"lastError\": null, \"lastError\": null"),
         false},
        {"duplicate unknown key", replaced(s, "\"id\": \"a1b2c3d4\",", "\"x\": 1, \"x\": 2, \"id\": \"a1b2c3d4\","),
         false},
        {"unknown key", replaced(s, "\"id\": \"a1b2c3d4\",", "\"extra\": {\"deep\": [1, 2.5, null]}, \"id\": \"a1b2c3d4\","),
         true},
        {"unknown key with bad JSON", replaced(s, "\"id\": \"a1b2c3d4\",", "\"extra\": [1,], \"id\": \"a1b2c3d4\","),
         false},
        {"state optional key absent", replaced(s, "\"lastError\": null", "\"lastErrorX\": null"), true},
        {"state {}", replaced(replaced(replaced(replaced(s, "\"nextRunAtMs\": 1767232800412,", ""),
                                                "\"lastRunAtMs\": 1767229200000,", ""),
                                       "\"lastStatus\": \"ok\",", ""),
                              "\"lastError\": null", ""),
         true},
        {"state null", replaced(s, "\"state\": {", "\"state\": null, \"stateX\": {"), false},
        {"no state", replaced(s, "\"state\": {", "\"stateX\": {"), false},
        {"no id", replaced(s, "\"id\": \"a1b2c3d4\",", ""), false},
        {"name null", replaced(s, "\"name\": \"Hourly check\"", "\"name\": null"), false},
        {"no enabled", replaced(s, "\"enabled\": true,", ""), false},
        {"enabled as 1", replaced(s, "\"enabled\": true", "\"enabled\": 1"), false},
        {"no kind", replaced(s, "\"kind\": \"every\",", ""), false},
        {"no message", replaced(s, "\"message\": \"Check the inbox\",", ""), false},
        {"no deliver", replaced(s, "\"deliver\": false,", ""), false},
        {"no createdAtMs", replaced(s, "\"createdAtMs\": 1767225600000,", ""), false},
        {"no deleteAfterRun", replaced(s, ",\n      \"deleteAfterRun\": false", ""), false},
        {"createdAtMs with fraction", replaced(s, "1767225600000", "1767225600000.5"), false},
        {"createdAtMs with exponent", replaced(s, "1767225600000", "1e12"), false},
        {"createdAtMs integral float", replaced(s, "1767225600000", "1767225600000.0"), false},
        {"createdAtMs above i64", replaced(s, "1767225600000", "9223372036854775808"), false},
        {"createdAtMs below i64", replaced(s, "1767225600000", "-9223372036854775809"), false},
        {"createdAtMs i64 max", replaced(s, "1767225600000", "9223372036854775807"), true},
        {"createdAtMs negative", replaced(s, "1767225600000", "-1767225600000"), true},
        {"createdAtMs in quotes", replaced(s, "1767225600000", "\"1767225600000\""), false},
        {"createdAtMs -0", replaced(s, "1767225600000", "-0"), true},
        {"createdAtMs -0.0", replaced(s, "1767225600000", "-0.0"), false},
        {"createdAtMs -0e0", replaced(s, "1767225600000", "-0e0"), false},
        {"version -0", replaced(s, "\"version\": 1", "\"version\": -0"), true},
        {"everyMs -0", replaced(s, "\"everyMs\": 3600000", "\"everyMs\": -0"), true},
        {"everyMs with fraction", replaced(s, "\"everyMs\": 3600000", "\"everyMs\": 3600000.5"), false},
        {"everyMs absent", replaced(s, "\"everyMs\": 3600000,", ""), true},
        {"at as text", replaced(s, "\"atMs\": null", "\"atMs\": \"soon\""), false},
        {"odd kind and status", replaced(replaced(s, "\"kind\": \"every\"", "\"kind\": \"EVERY\""),
                                         "\"lastStatus\": \"ok\"", "\"lastStatus\": \"meh\""),
         true},
        {"schedule as array", schedule_as_array(s), true},
        {"job as array",
         "{\"version\": 1, \"jobs\": [[\"i\", \"n\", true, [\"at\", 5, null, null, null], "
         "[\"agent_turn\", \"m\", false, null, null], [null, null, null, null], 1, 2, false]]}",
         true},
        {"job array too short",
         "{\"version\": 1, \"jobs\": [[\"i\", \"n\", true, [\"at\", 5, null, null, null], "
         "[\"agent_turn\", \"m\", false, null, null], [null, null, null, null], 1, 2]]}",
         false},
        {"state array too long",
         "{\"version\": 1, \"jobs\": [[\"i\", \"n\", true, [\"at\", 5, null, null, null], "
         "[\"agent_turn\", \"m\", false, null, null], [null, null, null, null, null], 1, 2, false]]}",
         false},
        {"store as array", "[1, []]", true},
        {"jobs not an array", "{\"version\": 1, \"jobs\": {}}", false},
        {"top level not a record", "1", false},
        {"job not a record", "{\"version\": 1, \"jobs\": [1]}", false},
        {"one bad job among good", replaced(s, "\"jobs\": [", "\"jobs\": [{\"id\": 1},"), false},
        {"invalid UTF-8 in a string", replaced(s, "Hourly check", "Hourly \xff check"), false},
        {"empty jobs", "{\"jobs\": [], \"version\": 1}", true},
        {"unknown key nested 100 deep", replaced(s, "\"id\": \"a1b2c3d4\",",
                                                 "\"x\": " + std::string(100, '[') + std::string(100, ']') +
                                                     ", \"id\": \"a1b2c3d4\","),
         true},
        {"unknown key nested 100000 deep", replaced(s, "\"id\": \"a1b2c3d4\",",
                                                    "\"x\": " + std::string(100000, '[') +
                                                        std::string(100000, ']') + ", \"id\": \"a1b2c3d4\","),
         false},
    };
    // The optional error text is shown only when a case expected to load was refused.
    for (const auto& c : cases) {
        auto r = parse_store(c.text);
        if (r.ok() != c.loads) {
            check::fail(__FILE__, __LINE__,
                        std::string(c.what) + (c.loads ? ": refused: " + r.error().text : ": loaded"));
        }
        (void)readers_agree(c.what, c.text);
    }
    // "-0" reads as the integer 0.
    auto minus_zero = parse_store(replaced(replaced(s, "1767225600000", "-0"), "\"everyMs\": 3600000", "\"everyMs\": -0"));
    CHECK(minus_zero.ok() && (*minus_zero)[0].created_at_ms == 0 && (*minus_zero)[0].schedule.every_ms == 0);
    // Two jobs with one id both load, in file order.
    CronJob a = sample_job(), b = sample_job();
    b.name = "second";
    auto two = parse_store(format_store({a, b}));
    CHECK(two.ok() && two->size() == 2 && (*two)[1].name == "second");
    // An absent optional key reads as empty; an unknown key is gone after a save.
    auto trimmed = parse_store(replaced(replaced(s, "\"everyMs\": 3600000,", ""), "\"id\": \"a1b2c3d4\",",
                                        "\"extra\": true, \"id\": \"a1b2c3d4\","));
    CHECK(trimmed.ok() && !(*trimmed)[0].schedule.every_ms);
    if (trimmed.ok()) CHECK(format_store(*trimmed).find("extra") == std::string::npos);
}

// The direct reader beside the general one, on texts near the ones the
// store holds.
void store_readers() {
    const std::string s = kSampleStore;
    // The sample with each byte removed, or replaced by one that starts or
    // ends a token, changes a number or breaks a string. Many of these texts
    // are stores still (a digit changed, white space added), most are not.
    std::size_t direct_reads = 0;
    const char replacements[] = {' ', '\t', '"', '\\', ',', ':', '{', '}', '[', ']', '0', '7',
                                 '-', '.', 'e', 'n', 't', 'x', '\x01', '\x80'};
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::string text = s;
        text.erase(i, 1);
        direct_reads += readers_agree("byte " + std::to_string(i) + " removed", text);
        for (const char c : replacements) {
            if (c == s[i]) continue;
            text = s;
            text[i] = c;
            direct_reads += readers_agree("byte " + std::to_string(i) + " replaced", text);
        }
    }
    // Without this floor, a direct reader that declined everything would still pass every
    // agreement check.
    CHECK(direct_reads > 200);  // the sweep reaches the direct reader's own paths, not only its refusals

    // A job with every optional set, extreme numbers and escapes, so the direct reader's value
    // paths are covered beyond the sample's nulls.
    CronJob full = sample_job();
    full.name = "line\nfeed \"q\" \xc3\xa9 \xf0\x9f\x98\x80";
    full.schedule = {"cron", -1, std::numeric_limits<std::int64_t>::max(), std::string("0 0 * * * *"),
                     std::string("UTC")};
    full.payload = {"other", "m", true, std::string("telegram"), std::string("42")};
    full.state = {std::numeric_limits<std::int64_t>::min(), 0, std::string("error"), std::string("E: \"x\"")};
    full.delete_after_run = true;
    struct Case {
        const char* what;
        std::string text;
        bool direct;  // the direct reader reads it
    };
    // Keys in reverse order with no white space at all. The direct reader reads it, so it does not
    // depend on key order or layout.
    const std::string compact =
        "{\"jobs\":[{\"deleteAfterRun\":false,\"updatedAtMs\":2,\"createdAtMs\":1,\"state\":{},"
        "\"payload\":{\"deliver\":false,\"message\":\"m\",\"kind\":\"k\"},\"schedule\":{\"kind\":\"at\"},"
        "\"enabled\":true,\"name\":\"n\",\"id\":\"i\"}],\"version\":1}";
    // The third column says whether the direct reader accepts the text. It declines unknown keys,
    // jobs written as arrays, duplicate keys and NUL in keys, and whether those still load is up
    // to the general reader. Escapes in keys are matched after unescaping, which is why the
    // escaped key with its plain twin counts as a duplicate.
    const Case cases[] = {
        {"every field set", format_store({full, sample_job(), full}), true},
        {"no jobs", format_store({}), true},
        {"keys in reverse order, no white space", compact, true},
        {"white space of every kind",
         replaced(replaced(s, "\"jobs\": [", "\"jobs\"\t\r\n:\r\n[ \t"), "\n  ]\n}", "\t]\r\n}\r\n"), true},
        {"escaped key", replaced(s, "\"id\":", "\"\\u0069d\":"), true},
        {"escaped key and its plain twin", replaced(s, "\"id\":", "\"\\u0069d\": \"x\", \"id\":"), false},
        {"key with a NUL", replaced(s, "\"id\":", "\"id\\u0000\": 1, \"id\":"), false},
        {"escapes in values", replaced(s, "\"Hourly check\"", "\"\\u00e9\\ud83d\\ude00\\/\\n\""), true},
        {"lone surrogate in a value", replaced(s, "\"Hourly check\"", "\"\\ud83d\""), false},
        {"version i32 min", replaced(s, "\"version\": 1", "\"version\": -2147483648"), true},
        {"version below i32", replaced(s, "\"version\": 1", "\"version\": -2147483649"), false},
        {"updatedAtMs i64 min",
         replaced(s, "\"updatedAtMs\": 1767229200412", "\"updatedAtMs\": -9223372036854775808"), true},
        {"updatedAtMs beyond u64",
         replaced(s, "\"updatedAtMs\": 1767229200412", "\"updatedAtMs\": 18446744073709551616"), false},
        {"createdAtMs -0", replaced(s, "1767225600000", "-0"), true},
        {"createdAtMs -", replaced(s, "1767225600000", "-"), false},
        {"createdAtMs out of range", replaced(s, "1767225600000", "1e999"), false},
        {"createdAtMs null", replaced(s, "1767225600000", "null"), false},
        {"payload null", replaced(s, "\"payload\": {", "\"payload\": null, \"p\": {"), false},
        {"tz as a number", replaced(s, "\"tz\": null", "\"tz\": 1"), false},
        {"atMs as true", replaced(s, "\"atMs\": null", "\"atMs\": true"), false},
        {"nul instead of null", replaced(s, "\"atMs\": null", "\"atMs\": nul"), false},
        {"nulls instead of null", replaced(s, "\"atMs\": null", "\"atMs\": nulls"), false},
        {"enabled as tru", replaced(s, "\"enabled\": true", "\"enabled\": tru"), false},
        {"unknown key", replaced(s, "\"id\":", "\"x\": [], \"id\":"), false},
        {"jobs as an object", "{\"version\": 1, \"jobs\": {}}", false},
        {"a job as an array",
         "{\"version\": 1, \"jobs\": [[\"i\", \"n\", true, [\"at\", 5, null, null, null], "
         "[\"agent_turn\", \"m\", false, null, null], [null, null, null, null], 1, 2, false]]}",
         false},
        {"cut after the last brace", s.substr(0, s.size() - 1), false},
        {"only white space", " \n", false},
    };
    // Only the direct reader's verdict is compared here, because readers_agree already checks the
    // result against the general reader.
    for (const auto& c : cases) {
        if (readers_agree(c.what, c.text) != c.direct) {
            check::fail(__FILE__, __LINE__,
                        std::string(c.what) + (c.direct ? ": not read directly" : ": read directly"));
        }
    }
}

// ---------------------------------------------------------------- store files

std::string temp_folder() {
    // Uses TMPDIR when it is set and non-empty, otherwise /tmp. mkdtemp rewrites the X's in place
    // in the string's own buffer.
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/cron-test-XXXXXX";
    if (!::mkdtemp(t.data())) std::abort();
    return t;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Sorted so that results compare equal regardless of directory order. Dot entries are skipped, and
// a folder that cannot be opened gives an empty list.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Each block below runs on its own paths under one temporary root, which is removed at the end.
void store_files() {
    const std::string root = temp_folder();

    // Missing folders are made; the file holds exactly the text; no temp file stays.
    const std::string deep = root + "/a/b/jobs.json";
    // The missing folders a/b are created on save. The listing afterwards shows that the file
    // holds exactly the formatted text and that no temporary file is left beside it.
    CHECK(save_store(deep, {sample_job()}).ok());
    CHECK_EQ(read_file(deep), std::string(kSampleStore));
    CHECK_EQ(names_in(root + "/a/b"), std::vector<std::string>{"jobs.json"});
    auto loaded = load_store(deep);
    CHECK(loaded.jobs.size() == 1 && same_job(loaded.jobs[0], sample_job()) && !loaded.set_aside);

    // A temporary file left by a writer that has gone is removed at the next
    // load; one of this live process stays.
    const std::string stale = root + "/a/b/.cron-store-999999999-abcdef.tmp";
    // Temporary names carry the writer's pid. 999999999 is taken to belong to no live process, so
    // that file is stale and removed, while one named with this process's pid is left alone.
    const std::string live = root + "/a/b/.cron-store-" + std::to_string(::getpid()) + "-abcdef.tmp";
    write_file(stale, "half a sto");
    write_file(live, "being written");
    (void)load_store(deep);
    CHECK(::access(stale.c_str(), F_OK) != 0);
    CHECK(::access(live.c_str(), F_OK) == 0);
    ::unlink(live.c_str());

    // Nothing there: no jobs, nothing made.
    auto none = load_store(root + "/missing.json");
    CHECK(none.jobs.empty() && !none.set_aside);
    CHECK(none.jobs.empty() && !load_store("").set_aside);
    // A path containing a NUL byte (three characters long) loads no jobs rather than being cut
    // short to "x".
    CHECK(load_store(std::string("x\0y", 3)).jobs.empty());

    // An unreadable store is moved aside whole, and the next save does not touch it.
    const std::string bad = root + "/bad.json";
    // Cut-off JSON. The load answers no jobs, renames the file to bad.json.unreadable-<suffix>
    // with its content untouched, and the original path no longer exists.
    const std::string garbage = "{\"version\": 1, \"jobs\": [ truncated";
    write_file(bad, garbage);
    auto aside = load_store(bad);
    CHECK(aside.jobs.empty());
    CHECK(aside.set_aside.has_value());
    if (aside.set_aside) {
        CHECK_EQ(read_file(*aside.set_aside), garbage);
        CHECK(aside.set_aside->rfind(bad + ".unreadable-", 0) == 0);
    }
    CHECK(::access(bad.c_str(), F_OK) != 0);
    // The save writes a fresh store at the original path and leaves the set-aside copy as it was.
    CHECK(save_store(bad, {}).ok());
    if (aside.set_aside) CHECK_EQ(read_file(*aside.set_aside), garbage);
    // Two corrupt stores in a row get two names.
    write_file(bad, "\xef\xbb\xbf{}");
    auto again = load_store(bad);
    CHECK(again.set_aside && aside.set_aside && *again.set_aside != *aside.set_aside);

    // A folder at the path: no jobs, the folder stays, a save fails cleanly.
    const std::string folder = root + "/folder.json";
    ::mkdir(folder.c_str(), 0755);
    write_file(folder + "/keep", "k");
    auto dir_load = load_store(folder);
    CHECK(dir_load.jobs.empty() && !dir_load.set_aside);
    // A save onto a folder fails and leaves the folder's contents in place.
    CHECK(!save_store(folder, {sample_job()}).ok());
    CHECK_EQ(read_file(folder + "/keep"), std::string("k"));

    struct stat node;
    // A FIFO at the path neither blocks the load nor is moved; a save refuses
    // it at once and leaves it a FIFO.
    const std::string fifo = root + "/fifo.json";
    // Opening a FIFO for reading would wait for a writer. The load must return at once with no
    // jobs and leave it in place. The save fails with exactly this EINVAL text and does not
    // replace the FIFO with a file.
    CHECK(::mkfifo(fifo.c_str(), 0600) == 0);
    auto fifo_load = load_store(fifo);
    CHECK(fifo_load.jobs.empty() && !fifo_load.set_aside);
    auto fifo_save = save_store(fifo, {sample_job()});
    CHECK(!fifo_save.ok());
    if (!fifo_save.ok()) CHECK_EQ(fifo_save.error().text, "Failed to save the job store " + fifo + ": Invalid argument (os error 22)");
    CHECK(::lstat(fifo.c_str(), &node) == 0 && S_ISFIFO(node.st_mode));

    // A link to /dev/zero: no jobs, nothing read forever.
    const std::string zero = root + "/zero.json";
    // /dev/zero never ends, so the load must stop reading and answer no jobs.
    CHECK(::symlink("/dev/zero", zero.c_str()) == 0);
    auto zero_load = load_store(zero);
    CHECK(zero_load.jobs.empty() && !zero_load.set_aside);

    // A device (a copy of /dev/null, where nodes can be made) takes a save in
    // place, through a link too, and stays a device.
    const std::string null_node = root + "/null-node";
    // Device 1,3 is the null device. Creating it needs privilege, so the block is skipped when
    // mknod fails. Saving onto it, directly or through a link, writes in place, so neither the
    // device nor the link is replaced.
    if (::mknod(null_node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
        const std::string null_link = root + "/null.json";
        CHECK(::symlink(null_node.c_str(), null_link.c_str()) == 0);
        CHECK(save_store(null_node, {sample_job()}).ok());
        CHECK(save_store(null_link, {sample_job()}).ok());
        CHECK(::lstat(null_node.c_str(), &node) == 0 && S_ISCHR(node.st_mode));
        CHECK(::lstat(null_link.c_str(), &node) == 0 && S_ISLNK(node.st_mode));
    }

    // A link to a store kept elsewhere stays a link; the store keeps its permissions.
    ::mkdir((root + "/elsewhere").c_str(), 0755);
    const std::string real = root + "/elsewhere/real.json";
    // A newly created store gets mode 0600.
    CHECK(save_store(real, {}).ok());
    struct stat st;
    CHECK(::stat(real.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600);
    ::chmod(real.c_str(), 0640);
    const std::string link = root + "/link.json";
    CHECK(::symlink("elsewhere/real.json", link.c_str()) == 0);
    // The link's relative target resolves against the link's own folder. The save writes the
    // target's content, keeps the link a link, keeps the 0640 the target was given, and leaves no
    // temporary file beside the target.
    CHECK(save_store(link, {sample_job()}).ok());
    CHECK(::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    CHECK_EQ(read_file(real), std::string(kSampleStore));
    CHECK(::stat(real.c_str(), &st) == 0 && (st.st_mode & 0777) == 0640);
    CHECK_EQ(names_in(root + "/elsewhere"), std::vector<std::string>{"real.json"});
    // A dangling link is replaced by the store itself.
    const std::string dangling = root + "/dangling.json";
    // A link to nothing loads as no jobs, and the save puts a regular file where the link was.
    CHECK(::symlink("nowhere/x.json", dangling.c_str()) == 0);
    CHECK(load_store(dangling).jobs.empty());
    CHECK(save_store(dangling, {}).ok());
    CHECK(::lstat(dangling.c_str(), &st) == 0 && S_ISREG(st.st_mode));

    // A folder that cannot be written: the save fails, the old store stays whole.
    if (::geteuid() != 0) {
        const std::string locked = root + "/locked";
        ::mkdir(locked.c_str(), 0755);
        CHECK(save_store(locked + "/jobs.json", {sample_job()}).ok());
        ::chmod(locked.c_str(), 0555);
        // With the folder at 0555, nothing new can be created in it, so the save fails and the
        // previous store is read back unchanged. The mode is then restored so the final rm can
        // remove the folder.
        CHECK(!save_store(locked + "/jobs.json", {}).ok());
        CHECK_EQ(read_file(locked + "/jobs.json"), std::string(kSampleStore));
        ::chmod(locked.c_str(), 0755);
    }

    // A bare file name is relative to the current folder.
    char cwd[4096];
    // The current folder is switched for the bare name and restored afterwards. The read after the
    // block shows the file landed in root.
    if (::getcwd(cwd, sizeof cwd)) {
        CHECK(::chdir(root.c_str()) == 0);
        CHECK(save_store("bare.json", {sample_job()}).ok());
        CHECK_EQ(load_store("bare.json").jobs.size(), std::size_t{1});
        CHECK(::chdir(cwd) == 0);
    }
    CHECK_EQ(read_file(root + "/bare.json"), std::string(kSampleStore));

    (void)std::system(("rm -rf '" + root + "'").c_str());
}

void ordered_saves() {
    const std::string root = temp_folder();
    const std::string path = root + "/jobs.json";
    // Tickets from take_ticket increase. write keeps a copy only if its ticket is newer than the
    // last one written, so t1 arriving after t2 is dropped.
    StoreWriter w(path);
    auto job_named = [](int n) {
        CronJob j = sample_job();
        j.name = "copy " + std::to_string(n);
        return std::vector<CronJob>{j};
    };
    // An older copy written after a newer one is dropped.
    const auto t1 = w.take_ticket();
    const auto t2 = w.take_ticket();
    CHECK(t2 > t1);
    w.write(t2, job_named(2));
    w.write(t1, job_named(1));
    const auto first = load_store(path);
    CHECK_EQ(first.jobs.at(0).name, std::string("copy 2"));

    // Many writers at once: the file is always one whole store, and the last
    // ticket's copy is what stays.
    std::vector<std::uint64_t> tickets;
    for (int i = 0; i < 32; ++i) tickets.push_back(w.take_ticket());
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i) {
        // Thread i writes ticket 31 - i, so the threads start in reverse ticket order. Whatever
        // order they finish in, the highest ticket's copy must remain, with no torn file, no
        // set-aside and no temporary file.
        threads.emplace_back([&, i] { w.write(tickets[31 - i], job_named(static_cast<int>(tickets[31 - i]))); });
    }
    for (auto& t : threads) t.join();
    auto final_load = load_store(path);
    CHECK(!final_load.set_aside);
    CHECK_EQ(final_load.jobs.at(0).name, "copy " + std::to_string(tickets.back()));
    CHECK_EQ(names_in(root), std::vector<std::string>{"jobs.json"});
    (void)std::system(("rm -rf '" + root + "'").c_str());
}

// The name of the first job of the store at `path` ("" when none).
std::string stored_name(const std::string& path) {
    // The empty string covers both a missing store and an empty one.
    const StoreLoad loaded = load_store(path);
    return loaded.jobs.empty() ? std::string() : loaded.jobs[0].name;
}

// Queued saves: one drain writes them; a copy still waiting when a newer one
// comes is replaced, and its waiter is told once the newer one is on disk; an
// older copy queued after a newer one was written never lands.
void queued_saves() {
    // queue answers true when the caller must run drain, and false when a drain is already due. A
    // waiter is called only once a copy at least as new as its own is on disk.
    const std::string root = temp_folder();
    const std::string path = root + "/jobs.json";
    StoreWriter w(path);
    auto job_named = [](std::uint64_t n) {
        CronJob j = sample_job();
        j.name = "copy " + std::to_string(n);
        return std::vector<CronJob>{j};
    };
    // Seen by each waiter when it is told: the name the store then holds.
    std::vector<std::string> told;
    std::mutex told_mutex;
    // Each waiter records the name on disk at the moment it is told. The mutex guards `told`
    // against waiters called from other threads in the last part.
    auto waiter = [&] {
        return [&] {
            std::lock_guard lock(told_mutex);
            told.push_back(stored_name(path));
        };
    };
    const auto t1 = w.take_ticket(), t2 = w.take_ticket(), t3 = w.take_ticket(), t4 = w.take_ticket();
    // t3 replaces t1 while t1 is waiting, and t2 is older than t3, so one drain writes only t3 and
    // all three waiters see "copy t3".
    CHECK(w.queue(t1, job_named(t1), waiter()));   // the first starts a drain
    CHECK(!w.queue(t3, job_named(t3), waiter()));  // one is under way: no second drain
    CHECK(!w.queue(t2, job_named(t2), waiter()));  // older than the waiting copy: answered by it
    w.drain();
    CHECK_EQ(told.size(), std::size_t{3});
    for (const auto& name : told) CHECK_EQ(name, "copy " + std::to_string(t3));
    CHECK_EQ(stored_name(path), "copy " + std::to_string(t3));

    // Once drained, a new save starts a new drain; an old ticket changes nothing.
    told.clear();
    // After a drain, even a stale ticket starts a new drain. t2 is older than the t3 on disk, so
    // nothing is written, and its waiter is told with t3 still stored.
    CHECK(w.queue(t2, job_named(t2), waiter()));
    w.drain();
    CHECK_EQ(told, std::vector<std::string>{"copy " + std::to_string(t3)});
    CHECK(w.queue(t4, job_named(t4), waiter()));
    w.drain();
    CHECK_EQ(stored_name(path), "copy " + std::to_string(t4));

    // Many threads queueing while drains run: every waiter is told, with the
    // store then holding its copy or a newer one, and the last copy stays.
    told.clear();
    std::vector<std::uint64_t> tickets;
    for (int i = 0; i < 64; ++i) tickets.push_back(w.take_ticket());
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 64; ++i) {
        threads.emplace_back([&, i] {
            const std::uint64_t t = tickets[static_cast<std::size_t>(i)];
            // The thread that gets true runs the drain, and the others rely on it. Each waiter
            // parses the number after "copy " and checks that the stored ticket is no older than
            // its own.
            if (w.queue(t, job_named(t), [&, t] {
                    const std::string name = stored_name(path);
                    const std::uint64_t held = std::stoull(name.substr(5));
                    CHECK(held >= t);
                    ++answered;
                }))
                w.drain();
        });
    }
    for (auto& t : threads) t.join();
    // Each of the 64 waiters must be told once, the newest ticket must stay, and no temporary file
    // may remain.
    CHECK_EQ(answered.load(), 64);
    CHECK_EQ(stored_name(path), "copy " + std::to_string(tickets.back()));
    CHECK_EQ(names_in(root), std::vector<std::string>{"jobs.json"});
    (void)std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace

// Each check function runs to its end whatever failed before it. finish reports the total and sets
// the exit status.
int main() {
    next_fire_table();
    next_fire_edges();
    parse_refusals();
    next_run_kinds();
    records();
    store_text();
    store_reader();
    store_readers();
    store_files();
    ordered_saves();
    queued_saves();
    return check::finish();
}

// sources: src/heartbeat/heartbeat.cpp src/cron/service.cpp src/cron/schedule.cpp src/cron/records.cpp src/base/ids.cpp
// sources: src/cron/store.cpp src/base/json_reader.cpp src/base/json_writer.cpp src/base/json_cursor.cpp src/base/number_text.cpp src/base/time_text.cpp
// sources: src/base/utf8.cpp src/base/unicode.cpp src/base/unicode_tables.cpp
// sources: src/platform/files.cpp src/platform/fs.cpp src/platform/os.cpp
// libs: -lcrypto
// The heartbeat's file and answer rules, and the steps the cron service takes
// on its job list.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "cron/service.hpp"
#include "heartbeat/heartbeat.hpp"

using namespace tavik;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct EmptyCase {
    const char* content;
    bool empty;
};

void heartbeat_emptiness() {
    using heartbeat::is_heartbeat_empty;
    CHECK(is_heartbeat_empty(std::nullopt));
    const EmptyCase cases[] = {
        {"", true},
        {"\n\n  \t\n", true},
        {"# Tasks\n## Later\n#no space\n", true},
        {"<!-- a comment -->\n", true},
        {"<!--\n", true},
        {"- [ ]\n* [ ]\n- [x]\n* [x]\n", true},
        {"  - [ ]  \r\n\t* [x]\r\n", true},
        {"# Title\r\n\r\n<!-- note -->\r\n- [ ]", true},
        {"\xe2\x80\x83# heading after an em space\n", true},  // U+2003 is white space
        {"a\n", false},                                     // one byte
        {"-\n", false},
        {"abc", false},                                     // three bytes, no final line feed
        {"\xc3\xa9\xc3\xa9\n", false},                      // four bytes of two letters
        {"- [X]\n", false},                                 // upper-case X
        {"- [ ] write the report\n", false},
        {"+ [ ]\n", false},                                 // five bytes, not a checkbox
        {"<!-- a\nmulti-line comment\n-->\n", false},       // its closing line is three bytes
        {"\xef\xbb\xbf# heading behind a byte order mark\n", false},
        {"# Tasks\n\nCheck the inbox\n", false},
        {"\xc2\xa0\xc2\xa0\n", true},                       // U+00A0 only: white space
    };
    for (const EmptyCase& c : cases) {
        if (is_heartbeat_empty(std::string(c.content)) != c.empty)
            check::fail(__FILE__, __LINE__, std::string("emptiness of: ") + c.content);
    }
}

struct AnswerCase {
    const char* answer;
    bool ok;
};

void heartbeat_answers() {
    const AnswerCase cases[] = {
        {"HEARTBEAT_OK", true},
        {"heartbeat_ok", true},
        {"Done. HeArTbEaT_oK!", true},
        {"HEARTBEATOK", true},
        {"H_E_A_R_T_B_E_A_T__O_K", true},
        {"_heartbeat___ok_", true},
        {"HEARTBEAT OK", false},
        {"HEARTBEAT-OK", false},
        {"", false},
        {"I sent the report.", false},
        {"HEARTBEAT_O\xef\xbc\xab", false},  // a full-width K stays full-width
        {"HEART\xc4\xb1" "BEAT_OK", false},     // dotless i becomes I, which breaks the token
    };
    for (const AnswerCase& c : cases) {
        if (heartbeat::answer_is_ok(c.answer) != c.ok)
            check::fail(__FILE__, __LINE__, std::string("answer: ") + c.answer);
    }
}

void heartbeat_path() {
    CHECK_EQ(heartbeat::heartbeat_file_path("/w"), "/w/HEARTBEAT.md");
    CHECK_EQ(heartbeat::heartbeat_file_path("/w/"), "/w/HEARTBEAT.md");
    CHECK_EQ(heartbeat::heartbeat_file_path(""), "HEARTBEAT.md");
    CHECK_EQ(heartbeat::kHeartbeatPrompt.size(), 156u);
}

cron::CronJob job(const char* id, bool enabled, std::optional<std::int64_t> next) {
    cron::CronJob j;
    j.id = id;
    j.name = std::string("job ") + id;
    j.enabled = enabled;
    j.state.next_run_at_ms = next;
    return j;
}

std::string ids(const std::vector<cron::CronJob>& jobs) {
    std::string out;
    for (const auto& j : jobs) out += j.id + " ";
    return out;
}

void job_list_steps() {
    using namespace cron;
    std::vector<CronJob> jobs = {job("a", true, 500), job("b", true, std::nullopt), job("c", true, kMax),
                                 job("d", false, 10), job("e", true, 100), job("f", true, 500)};
    CHECK_EQ(ids(listed_jobs(jobs, false)), "e a f c b ");
    CHECK_EQ(ids(listed_jobs(jobs, true)), "d e a f c b ");
    CHECK_EQ(earliest_next_run(jobs), std::optional<std::int64_t>(100));
    auto due = collect_due_jobs(jobs, 500);
    CHECK_EQ(due.size(), 3u);
    CHECK_EQ(due[0].id + due[1].id + due[2].id, "aef");  // list order

    // Jobs sharing an id: the due one is named by its place among them.
    std::vector<CronJob> twins = {job("x", true, std::nullopt), job("x", true, 50)};
    due = collect_due_jobs(twins, 60);
    CHECK_EQ(due.size(), 1u);
    CHECK_EQ(due[0].nth, 1u);
    CHECK(find_job(twins, "x", 1) == &twins[1]);
    CHECK(find_job(twins, "x", 2) == nullptr);
    CHECK_EQ(remove_jobs(twins, "x"), 2u);

    // Sleeps: clamped to [0, kLongestSleepMs], checked subtraction.
    CHECK_EQ(sleep_ms_until(std::nullopt, 1000), kIdleSleepMs);
    CHECK_EQ(sleep_ms_until(900, 1000), 0);
    CHECK_EQ(sleep_ms_until(1250, 1000), 250);
    CHECK_EQ(sleep_ms_until(kMax, 1000), kLongestSleepMs);
    CHECK_EQ(sleep_ms_until(kMin, 1000), 0);
    CHECK_EQ(sleep_ms_until(kMax, -5), kLongestSleepMs);

    // The stored jobs come first; a job only in memory stays after them.
    std::vector<CronJob> mem = {job("new", true, 1), job("s2", true, 2)};
    merge_stored(mem, {job("s1", true, 3), job("s2", false, 4)});
    CHECK_EQ(ids(mem), "s1 s2 new ");
    CHECK(!mem[1].enabled);  // the stored record wins

    // A start takes the store: of the jobs it lacks, only adds whose save had
    // not landed when it was read stay (ticket 0: not copied by any save yet).
    struct Case {
        const char* what;
        std::vector<UnsavedAdd> unsaved;
        std::uint64_t landed;
        const char* kept;      // the list after the start
        const char* forgotten; // the adds no longer tracked
    };
    const Case cases[] = {
        {"removed from the store", {}, 0, "s1 s2 ", "old new "},
        {"add not copied yet", {{"new", 0}}, 7, "s1 s2 new ", ""},
        {"add copied, not written", {{"new", 8}}, 7, "s1 s2 new ", ""},
        {"add written, then removed from the store", {{"new", 7}}, 7, "s1 s2 ", "new "},
        {"add in the store", {{"s2", 9}}, 7, "s1 s2 ", ""},
        {"add removed from the list", {{"gone", 0}}, 7, "s1 s2 ", ""},
    };
    for (const Case& c : cases) {
        std::vector<CronJob> list = {job("old", true, 1), job("s2", true, 2), job("new", true, 3)};
        std::vector<UnsavedAdd> unsaved = c.unsaved;
        take_stored(list, unsaved, {job("s1", true, 3), job("s2", false, 4)}, c.landed);
        if (ids(list) != c.kept) check::fail(__FILE__, __LINE__, std::string(c.what) + ": " + ids(list));
        CHECK(!list[1].enabled);  // the stored record wins
        for (const UnsavedAdd& a : c.unsaved) {
            const bool tracked = std::any_of(unsaved.begin(), unsaved.end(), [&](auto& u) { return u.id == a.id; });
            if (tracked == (std::string(c.forgotten).find(a.id + " ") != std::string::npos))
                check::fail(__FILE__, __LINE__, std::string(c.what) + ": " + a.id);
        }
    }
    // A save gives the adds it copied its ticket; written ones are forgotten.
    std::vector<UnsavedAdd> unsaved = {{"a", 3}, {"b", 0}, {"c", 5}};
    note_save(unsaved, 6, 3);
    CHECK_EQ(unsaved.size(), 2u);
    CHECK_EQ(unsaved[0].id + std::to_string(unsaved[0].ticket) + unsaved[1].id + std::to_string(unsaved[1].ticket),
             std::string("b6c5"));
    note_save(unsaved, 7, 6);
    CHECK(unsaved.empty());
}

void run_outcomes() {
    using namespace cron;
    CronJob every = job("e", true, 10);
    every.schedule = {"every", {}, 1000, {}, {}};
    CHECK(!record_run(every, 5, 20, std::nullopt));
    CHECK_EQ(every.state.last_status, std::optional<std::string>("ok"));
    CHECK_EQ(every.state.last_run_at_ms, std::optional<std::int64_t>(5));
    CHECK_EQ(every.updated_at_ms, 20);
    CHECK_EQ(every.state.next_run_at_ms, std::optional<std::int64_t>(1020));
    CHECK(!record_run(every, 30, 40, std::string("ValueError: bad")));
    CHECK_EQ(every.state.last_error, std::optional<std::string>("ValueError: bad"));
    CHECK_EQ(every.state.last_status, std::optional<std::string>("error"));

    // An "every" job whose next run would pass the end of time gets none.
    CronJob huge = job("h", true, 10);
    huge.schedule = {"every", {}, kMax, {}, {}};
    record_run(huge, 5, 20, std::nullopt);
    CHECK(!huge.state.next_run_at_ms);

    CronJob at = job("a", true, 10);
    at.schedule = {"at", 10, {}, {}, {}};
    CHECK(!record_run(at, 10, 11, std::string("RuntimeError: x")));
    CHECK(!at.enabled);
    CHECK(!at.state.next_run_at_ms);
    at.delete_after_run = true;
    CHECK(record_run(at, 10, 11, std::nullopt));

    CronJob other = job("o", true, 10);
    other.schedule = {"EVERY", {}, 1000, {}, {}};
    record_run(other, 10, 11, std::nullopt);
    CHECK(other.enabled);
    CHECK(!other.state.next_run_at_ms);
}

}  // namespace

int main() {
    heartbeat_emptiness();
    heartbeat_answers();
    heartbeat_path();
    job_list_steps();
    run_outcomes();
    return check::finish();
}

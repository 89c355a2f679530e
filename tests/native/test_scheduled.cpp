// sources: src/heartbeat/heartbeat.cpp src/heartbeat/beat_loop.cpp src/cron/service.cpp src/cron/scheduler.cpp
// sources: src/cron/schedule.cpp src/cron/records.cpp src/base/ids.cpp src/sched/loop.cpp src/sched/run_flag.cpp
// sources: src/cron/store.cpp src/base/json_reader.cpp src/base/json_writer.cpp src/base/json_cursor.cpp src/base/number_text.cpp src/base/time_text.cpp
// sources: src/base/utf8.cpp src/base/unicode.cpp src/base/unicode_tables.cpp src/rt/blocking.cpp src/rt/runtime.cpp
// sources: src/platform/files.cpp src/platform/fs.cpp src/platform/os.cpp src/platform/log.cpp
// libs: -lcrypto -pthread
// sanitize: thread address
// The heartbeat's file and answer rules, the steps the cron service takes on
// its job list, and both services' loops, driven by a clock of the test's
// own: no interpreter and no real sleeping.
#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "cron/schedule.hpp"
#include "cron/scheduler.hpp"
#include "cron/service.hpp"
#include "cron/store.hpp"
#include "heartbeat/beat_loop.hpp"
#include "heartbeat/heartbeat.hpp"
#include "sched/loop.hpp"
#include "sched/run_flag.hpp"
#include "sched_harness.hpp"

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

// ---------------------------------------------------------------- loops

using namespace std::chrono_literals;
using sched::CallOutcome;

// ---------------------------------------------------------------- cron loop

cron::CronJob planned(const char* id, cron::CronSchedule schedule, bool enabled = true) {
    cron::CronJob j;
    j.id = id;
    j.name = std::string("job ") + id;
    j.enabled = enabled;
    j.schedule = std::move(schedule);
    return j;
}
cron::CronSchedule every(std::int64_t ms) { return {"every", {}, ms, {}, {}}; }
cron::CronSchedule at(std::int64_t ms) { return {"at", ms, {}, {}, {}}; }
cron::CronSchedule cron_expr(const char* e) { return {"cron", {}, {}, e, {}}; }

// A job runner of the test's own: each run takes `run_ms` of the clock's
// time and answers by `answer`; it may remove a job while it runs.
struct FakeRunner {
    FakeRunner(FakeClock& c, cron::SharedJobs j) : clock(c), jobs(std::move(j)) {}
    FakeClock& clock;
    cron::SharedJobs jobs;
    std::function<CallOutcome(const cron::CronJob&)> answer = [](const cron::CronJob&) {
        return CallOutcome::answered();
    };
    std::int64_t run_ms = 200;
    std::string remove_while_running;
    std::vector<std::string> calls;  // "<id>@<ms after kT0>"

    asio::awaitable<CallOutcome> call(cron::CronJob job) {
        calls.push_back(job.id + "@" + std::to_string(clock.now_ms() - kT0));
        clock.now += run_ms * 1000;
        if (job.id == remove_while_running) co_await cron::remove_job(jobs, job.id);
        co_return answer(job);
    }
    cron::JobRunner runner() {
        return [this](const cron::CronJob& job) { return call(job); };
    }
};

// A service's list on a store in `folder` that holds `stored`.
cron::SharedJobs job_list(const Folder& folder, const std::vector<cron::CronJob>& stored) {
    const std::string path = folder.path + "/jobs.json";
    CHECK(cron::save_store(path, stored).ok());
    return std::make_shared<cron::JobList>(path);
}

std::string ids_of(const std::vector<cron::CronJob>& jobs) {
    std::string out;
    for (const auto& j : jobs) out += j.id + " ";
    return out;
}

const cron::CronJob* by_id(const std::vector<cron::CronJob>& jobs, const std::string& id) {
    for (const auto& j : jobs)
        if (j.id == id) return &j;
    return nullptr;
}

std::optional<std::int64_t> in(std::int64_t ms) { return kT0 + ms; }

// Start-up replans the enabled jobs from now; each wake comes at the
// earliest next run, to the microsecond, and runs the due jobs one after
// another in list order; "every" counts from the end of a run, "at" retires,
// "cron" goes to its next fire time; jobs without a next run never run.
void cron_loop_plans_and_runs() {
    Folder folder;
    auto off = planned("off", every(100), false);
    auto gone = planned("a2", at(kT0 + 3000));
    gone.delete_after_run = true;
    auto jl = job_list(folder, {planned("e1", every(1000)), planned("a1", at(kT0 + 1000)),
                                planned("c5", cron_expr("*/5 * * * * *")), off, gone,
                                planned("bad", cron_expr("* * * * *")), planned("past", at(kT0 - 1))});
    FakeClock clock;
    clock.stop_at_sleep = 7;
    auto running = running_flag();
    FakeRunner runner{clock, jl};
    Stderr err;
    run(cron::scheduler_loop(jl, running, runner.runner(), clock));
    const auto lines = err.lines();

    const std::vector<std::string> calls = {"e1@1000", "a1@1200", "e1@2200", "a2@3000", "e1@3400", "e1@4600",
                                            "c5@5000"};
    CHECK(runner.calls == calls);
    const std::vector<std::int64_t> spans = {999750, 800000, 600000, 200000, 1000000, 200000, 600000};
    CHECK(span_us(clock) == spans);
    CHECK_EQ(lines.front(), std::string("[cron] Service started with 7 jobs"));
    CHECK_EQ(lines.size(), 1 + 2 * calls.size());
    CHECK_EQ(lines[1], std::string("[cron] Executing job 'job e1' (e1)"));
    CHECK_EQ(lines[2], std::string("[cron] Job 'job e1' completed"));
    CHECK_EQ(lines[3], std::string("[cron] Executing job 'job a1' (a1)"));

    // The store holds the list as the loop left it.
    const auto stored = cron::load_store(jl->writer.path()).jobs;
    CHECK_EQ(ids_of(stored), "e1 a1 c5 off bad past ");
    const cron::CronJob* e1 = by_id(stored, "e1");
    CHECK(e1->state.last_run_at_ms == in(4600) && e1->updated_at_ms == kT0 + 4800);
    CHECK(e1->state.next_run_at_ms == in(5800) && e1->state.last_status == std::optional<std::string>("ok"));
    const cron::CronJob* a1 = by_id(stored, "a1");
    CHECK(!a1->enabled && !a1->state.next_run_at_ms && a1->state.last_run_at_ms == in(1200));
    CHECK(by_id(stored, "c5")->state.next_run_at_ms == in(10000));
    CHECK(!by_id(stored, "bad")->state.next_run_at_ms && !by_id(stored, "bad")->state.last_run_at_ms);
    const cron::CronJob* past = by_id(stored, "past");
    CHECK(past->enabled && !past->state.next_run_at_ms && !past->state.last_status);
    CHECK(!by_id(stored, "off")->state.last_run_at_ms);
}

// A failed call records "error" with its text and the failure line; the next
// run (here with no callback set) records "ok" and clears the error.
void cron_loop_records_failures() {
    Folder folder;
    auto jl = job_list(folder, {planned("f", every(1000))});
    FakeClock clock;
    clock.stop_at_sleep = 3;
    auto running = running_flag();
    std::optional<cron::CronJob> after_first;
    clock.at_sleep = [&](std::size_t n) {
        if (n == 2) {
            CHECK(jl->mutex.try_lock());
            rt::MutexGuard guard(&jl->mutex);
            after_first = jl->jobs.at(0);
        }
    };
    FakeRunner runner{clock, jl};
    runner.answer = [n = 0](const cron::CronJob&) mutable {
        return ++n == 1 ? CallOutcome::failed("ValueError: bad thing") : CallOutcome{};
    };
    Stderr err;
    run(cron::scheduler_loop(jl, running, runner.runner(), clock));
    CHECK_LINES(err.lines(), {"[cron] Service started with 1 jobs", "[cron] Executing job 'job f' (f)",
                              "[cron] Job 'job f' failed: ValueError: bad thing", "[cron] Executing job 'job f' (f)",
                              "[cron] Job 'job f' completed"});
    CHECK(after_first && after_first->state.last_status == std::optional<std::string>("error"));
    CHECK(after_first && after_first->state.last_error == std::optional<std::string>("ValueError: bad thing"));
    CHECK(after_first && after_first->state.next_run_at_ms == in(2200));
    const auto stored = cron::load_store(jl->writer.path()).jobs;
    CHECK(stored.at(0).state.last_status == std::optional<std::string>("ok") && !stored.at(0).state.last_error);
}

// Every wake saves the list, also one that ran nothing; the end of the loop
// waits for its last save.
void cron_loop_saves_after_each_wake() {
    Folder folder;
    auto jl = job_list(folder, {planned("a", at(kT0 + 1000))});
    FakeClock clock;
    clock.stop_at_sleep = 3;
    auto running = running_flag();
    std::vector<std::string> seen;  // what the store held at each sleep
    clock.at_sleep = [&](std::size_t n) {
        // Saves so far: one at start-up and one a wake.
        if (!wait_for([&] { return jl->writer.landed() >= n; })) check::fail(__FILE__, __LINE__, "save not written");
        const auto stored = cron::load_store(jl->writer.path()).jobs;
        seen.push_back(stored.empty() ? "none" : stored[0].state.last_status.value_or("-"));
    };
    FakeRunner runner{clock, jl};
    {
        Stderr quiet;
        run(cron::scheduler_loop(jl, running, runner.runner(), clock));
    }
    CHECK(seen == std::vector<std::string>({"-", "ok", "ok"}));
    CHECK(span_us(clock) == std::vector<std::int64_t>({999750, 60000000, 60000000}));  // then idle
    CHECK_EQ(jl->writer.landed(), 3u);  // no wait: the loop ended after it
}

// A job removed while its callback runs writes no completion line and does
// not come back; the run of the next due job goes on.
void cron_loop_job_removed_while_it_runs() {
    Folder folder;
    auto jl = job_list(folder, {planned("r", every(1000)), planned("k", every(1000))});
    FakeClock clock;
    clock.stop_at_sleep = 2;
    auto running = running_flag();
    FakeRunner runner{clock, jl};
    runner.remove_while_running = "r";
    Stderr err;
    run(cron::scheduler_loop(jl, running, runner.runner(), clock));
    CHECK_LINES(err.lines(), {"[cron] Service started with 2 jobs", "[cron] Executing job 'job r' (r)",
                              "[cron] Removed job r", "[cron] Executing job 'job k' (k)",
                              "[cron] Job 'job k' completed"});
    CHECK(runner.calls == std::vector<std::string>({"r@1000", "k@1200"}));
    CHECK_EQ(ids_of(cron::load_store(jl->writer.path()).jobs), "k ");
}

// A stop during a sleep ends the loop at that sleep's end with nothing run:
// from the sleep itself, and from another thread while the loop really waits
// (the stop wakes it). A stop before the first pass ends it after start-up.
// A runner that finds the interpreter exiting ends the loop at once.
void cron_loop_stops() {
    Folder folder;
    for (bool started : {false, true}) {
        auto jl = job_list(folder, {planned("e", every(1000))});
        FakeClock clock;
        clock.stop_at_sleep = 1;
        auto running = running_flag(started);
        FakeRunner runner{clock, jl};
        Stderr err;
        run(cron::scheduler_loop(jl, running, runner.runner(), clock));
        CHECK_LINES(err.lines(), {"[cron] Service started with 1 jobs"});
        CHECK(runner.calls.empty());
        CHECK_EQ(clock.spans.size(), started ? 1u : 0u);
    }

    auto jl = job_list(folder, {});
    FakeClock clock;
    auto running = running_flag();
    FakeRunner runner{clock, jl};
    Stderr quiet;
    stop_in_first_sleep(clock, *running, cron::scheduler_loop(jl, running, runner.runner(), clock));  // idle: 60 s

    auto jl2 = job_list(folder, {planned("x", every(1000)), planned("y", every(1000))});
    FakeClock clock2;
    auto running2 = running_flag();
    FakeRunner exiting{clock2, jl2};
    exiting.answer = [](const cron::CronJob&) { return CallOutcome::exiting(); };
    run(cron::scheduler_loop(jl2, running2, exiting.runner(), clock2));
    CHECK(exiting.calls == std::vector<std::string>({"x@1000"}));  // y is not run
    CHECK(running2->load());                                       // the flag is not the loop's to change
    CHECK(!jl2->jobs.at(0).state.last_run_at_ms);                  // nothing recorded
}

// run_job runs an enabled job, or a disabled one with `force`, and saves.
void cron_run_job() {
    Folder folder;
    auto jl = job_list(folder, {});
    FakeClock clock;
    FakeRunner runner{clock, jl};
    Stderr quiet;
    std::vector<bool> ran;
    auto body = [&]() -> asio::awaitable<void> {
        co_await cron::add_job(jl, planned("on", every(1000)));
        co_await cron::add_job(jl, planned("off", every(1000), false));
        const std::pair<const char*, bool> runs[] = {{"off", false}, {"off", true}, {"on", false}, {"none", true}};
        for (auto [id, force] : runs) ran.push_back(co_await cron::run_job(jl, id, force, runner.runner(), clock));
    };
    run(body());
    CHECK(ran == std::vector<bool>({false, true, true, false}));
    CHECK(runner.calls == std::vector<std::string>({"off@0", "on@200"}));
    const auto stored = cron::load_store(jl->writer.path()).jobs;
    const cron::CronJob* off = by_id(stored, "off");
    CHECK(off && !off->enabled && off->state.next_run_at_ms == in(1200));  // planned, still disabled
    CHECK(off && off->state.last_status == std::optional<std::string>("ok"));
}

// ---------------------------------------------------------------- heartbeat loop

// A beater of the test's own: counts its calls and answers `outcome`.
struct FakeBeater {
    CallOutcome outcome;
    int calls = 0;
    asio::awaitable<CallOutcome> call() {
        ++calls;
        co_return outcome;
    }
    heartbeat::Beater beater() {
        return [this] { return call(); };
    }
};

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct BeatCase {
    const char* what;
    std::optional<std::string> file;  // nullopt: no file
    CallOutcome outcome;
    std::vector<std::string> lines;   // after the start line
};

// One beat of an hourly loop: whether the file holds tasks decides whether
// the callback is called; its answer or failure decides the line.
void heartbeat_beats() {
    const std::string tasks = "# Tasks\n- [ ] write the report\n";
    const std::string checking = "[heartbeat] Checking for tasks...";
    const BeatCase cases[] = {
        {"no file", std::nullopt, CallOutcome::answered("x"), {}},
        {"nothing to act on", "# Tasks\n\n- [ ]\n* [x]\n<!-- later -->\n", CallOutcome::answered("x"), {}},
        {"not UTF-8", "\xff\xfe tasks\n", CallOutcome::answered("x"), {}},
        {"token", tasks, CallOutcome::answered("HEARTBEAT_OK"), {checking, "[heartbeat] OK (no action needed)"}},
        {"token, loosely", tasks, CallOutcome::answered("done: heart_beat_ok."),
         {checking, "[heartbeat] OK (no action needed)"}},
        {"other answer", tasks, CallOutcome::answered("HEARTBEAT OK"), {checking, "[heartbeat] Completed task"}},
        {"no callback", tasks, CallOutcome{}, {checking}},
        {"failure", tasks, CallOutcome::failed("ValueError: boom"),
         {checking, "[heartbeat] Error: Callback error: ValueError: boom"}},
        {"exiting", tasks, CallOutcome::exiting(), {checking}},
    };
    for (const BeatCase& c : cases) {
        Folder folder;
        if (c.file) write_file(folder.path + "/HEARTBEAT.md", *c.file);
        FakeClock clock;
        clock.stop_at_sleep = 2;
        auto running = running_flag();
        FakeBeater beater{c.outcome};
        Stderr err;
        run(heartbeat::heartbeat_loop(folder.path, 3600, running, beater.beater(), clock));
        std::vector<std::string> want = {"[heartbeat] Started (every 3600s)"};
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        const auto got = err.lines();
        if (got != want) check::fail(__FILE__, __LINE__, std::string(c.what) + ":\n" + joined(got));
        CHECK_EQ(beater.calls, c.lines.empty() ? 0 : 1);
        // An exiting interpreter ends the loop after its beat; else it sleeps again.
        const bool exiting = c.outcome.kind == CallOutcome::Kind::exiting;
        CHECK(span_us(clock) == std::vector<std::int64_t>(exiting ? 1 : 2, 3600'000'000));
    }
}

// The file is read afresh at every beat; with an interval of 0 the beats
// follow one another without a pause.
void heartbeat_rereads_the_file() {
    Folder folder;
    const std::string file = folder.path + "/HEARTBEAT.md";
    FakeClock clock;
    clock.stop_at_sleep = 5;
    auto running = running_flag();
    clock.at_sleep = [&](std::size_t n) {
        if (n == 2) write_file(file, "check the inbox\n");
        if (n == 3) write_file(file, "# done\n");
        if (n == 4) write_file(file, "- [X]\n");
    };
    FakeBeater beater{CallOutcome::answered("HEARTBEAT_OK")};
    Stderr err;
    run(heartbeat::heartbeat_loop(folder.path, 0, running, beater.beater(), clock));
    CHECK_LINES(err.lines(), {"[heartbeat] Started (every 0s)", "[heartbeat] Checking for tasks...",
                              "[heartbeat] OK (no action needed)", "[heartbeat] Checking for tasks...",
                              "[heartbeat] OK (no action needed)"});
    CHECK_EQ(beater.calls, 2);
    CHECK(span_us(clock) == std::vector<std::int64_t>(5, 0));
}

// An interval that the sleep's clock cannot hold sleeps 30 years; a stop
// ends a sleep, from the sleep itself or from another thread, with no beat;
// a stop before the first pass ends the loop after its start line.
void heartbeat_sleeps_and_stops() {
    Folder folder;
    write_file(folder.path + "/HEARTBEAT.md", "check the inbox\n");
    struct Case {
        std::uint64_t interval_s;
        Steady::duration room;
        std::chrono::seconds slept;
        bool set;
    };
    const Case cases[] = {
        {50, 100s, 50s, true},
        {100, 100s, 100s, true},
        {101, 100s, std::chrono::seconds(heartbeat::kLongestSleepS), true},
        {std::numeric_limits<std::uint64_t>::max(), Steady::duration::max(),
         std::chrono::seconds(heartbeat::kLongestSleepS), true},
        {50, -1s, std::chrono::seconds(heartbeat::kLongestSleepS), true},
        {50, 100s, 0s, false},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        clock.room = c.room;
        clock.stop_at_sleep = 1;
        auto running = running_flag(c.set);
        FakeBeater beater{CallOutcome::answered("HEARTBEAT_OK")};
        Stderr err;
        run(heartbeat::heartbeat_loop(folder.path, c.interval_s, running, beater.beater(), clock));
        CHECK_EQ(err.lines().size(), 1u);  // the start line
        CHECK_EQ(beater.calls, 0);
        if (c.set)
            CHECK(clock.spans == std::vector<Steady::duration>({c.slept}));
        else
            CHECK(clock.spans.empty());
    }

    FakeClock clock;
    auto running = running_flag();
    FakeBeater beater{CallOutcome::answered("HEARTBEAT_OK")};
    Stderr quiet;
    stop_in_first_sleep(clock, *running, heartbeat::heartbeat_loop(folder.path, 1800, running, beater.beater(), clock));
    CHECK_EQ(beater.calls, 0);
}

}  // namespace

int main() {
    heartbeat_emptiness();
    heartbeat_answers();
    heartbeat_path();
    job_list_steps();
    run_outcomes();
    cron_loop_plans_and_runs();
    cron_loop_records_failures();
    cron_loop_saves_after_each_wake();
    cron_loop_job_removed_while_it_runs();
    cron_loop_stops();
    cron_run_job();
    heartbeat_beats();
    heartbeat_rereads_the_file();
    heartbeat_sleeps_and_stops();
    return check::finish();
}

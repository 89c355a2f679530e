// The job scheduler's plain records: when a job runs (CronSchedule), what it
// asks of the agent (CronPayload), the outcome of its runs (CronJobState) and
// the job itself (CronJob). Plain values: a job owns its three records, and
// copying a job copies every text.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace tavik::cron {

// When a job runs. `kind` is "at" (one run at `at_ms`), "every" (a run every
// `every_ms` milliseconds) or "cron" (the fire times of `expr`); any other
// kind is kept and stored but never runs. `tz` is kept, never used: every
// schedule is computed in UTC.
struct CronSchedule {
    std::string kind;
    std::optional<std::int64_t> at_ms;
    std::optional<std::int64_t> every_ms;
    std::optional<std::string> expr;
    std::optional<std::string> tz;
};

// What the job hands to the agent; the scheduler only copies and stores it.
struct CronPayload {
    std::string kind = "agent_turn";
    std::string message;
    bool deliver = false;
    std::optional<std::string> channel;
    std::optional<std::string> to;
};

// The outcome of the last run and the next planned run.
struct CronJobState {
    std::optional<std::int64_t> next_run_at_ms;
    std::optional<std::int64_t> last_run_at_ms;
    std::optional<std::string> last_status;  // "ok" or "error" after a run
    std::optional<std::string> last_error;
};

// One job. A job made without a schedule has kind "every" and no period, so
// it is never planned.
struct CronJob {
    std::string id;
    std::string name;
    bool enabled = true;
    CronSchedule schedule{"every", {}, {}, {}, {}};
    CronPayload payload;
    CronJobState state;
    std::int64_t created_at_ms = 0;
    std::int64_t updated_at_ms = 0;
    bool delete_after_run = false;
};

// "CronSchedule(kind=\"every\")", the kind in the quoted form.
std::string schedule_repr(const CronSchedule& s);
// "CronJob(id=\"...\", name=\"...\", enabled=true)".
std::string job_repr(const CronJob& j);

// A new job id: 8 lower-case hexadecimal digits from the system's random
// source (the first 8 characters of a random version-4 UUID).
std::string new_job_id();

}  // namespace tavik::cron

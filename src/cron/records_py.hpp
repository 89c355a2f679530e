// Python classes CronSchedule, CronPayload, CronJobState and CronJob: thin
// wrappers over the records of cron/records.hpp. Every attribute read gives
// a copy; a job's schedule, payload and state are read-only and each read
// gives a new object holding a copy.
#pragma once
#include "cron/records.hpp"
#include "py/binding.hpp"

namespace tavik::cron {

// Each binding class names its record in Record and supplies the name, text signature,
// description, create and getset table that py::PyClass is instantiated with below; only
// CronScheduleClass and CronJobClass supply a repr.
struct CronScheduleClass {
    using Record = CronSchedule;
    static constexpr const char* name = "CronSchedule";
    // The signature documents the Python keywords and defaults; create takes all five arguments,
    // each optional one as a std::optional.
    static constexpr const char* signature = "(kind, at_ms=None, every_ms=None, expr=None, tz=None)";
    static constexpr const char* description = "Schedule definition for a cron job.";
    static CronSchedule create(std::string kind, std::optional<std::int64_t> at_ms,
                               std::optional<std::int64_t> every_ms, std::optional<std::string> expr,
                               std::optional<std::string> tz);
    // Shows only the kind, not the times or the expression.
    static std::string repr(const CronSchedule& s) { return schedule_repr(s); }
    static PyGetSetDef getset[];
};

struct CronPayloadClass {
    using Record = CronPayload;
    static constexpr const char* name = "CronPayload";
    // These defaults mirror CronPayload's member initialisers: kind "agent_turn", an empty message
    // and deliver false.
    static constexpr const char* signature =
        "(kind=\"agent_turn\", message=\"\", deliver=False, channel=None, to=None)";
    static constexpr const char* description = "What to do when the job runs.";
    static CronPayload create(std::string kind, std::string message, bool deliver, std::optional<std::string> channel,
                              std::optional<std::string> to);
    static PyGetSetDef getset[];
};

struct CronJobStateClass {
    using Record = CronJobState;
    static constexpr const char* name = "CronJobState";
    // All four fields default to None, matching the empty state a new job starts with.
    static constexpr const char* signature =
        "(next_run_at_ms=None, last_run_at_ms=None, last_status=None, last_error=None)";
    static constexpr const char* description = "Runtime state of a job.";
    static CronJobState create(std::optional<std::int64_t> next_run_at_ms, std::optional<std::int64_t> last_run_at_ms,
                               std::optional<std::string> last_status, std::optional<std::string> last_error);
    static PyGetSetDef getset[];
};

struct CronJobClass {
    using Record = CronJob;
    static constexpr const char* name = "CronJob";
    // schedule, payload and state default to None, which create turns into CronJob's defaults
    // rather than empty records; both timestamps default to 0, not to the current time.
    static constexpr const char* signature =
        "(id, name, enabled=True, schedule=None, payload=None, state=None, created_at_ms=0, updated_at_ms=0, "
        "delete_after_run=False)";
    static constexpr const char* description = "A scheduled job.";
    // The three sub-record parameters hold objects of the matching binding classes, so a CronJob
    // is built from CronSchedule, CronPayload and CronJobState objects.
    static CronJob create(std::string id, std::string name, bool enabled,
                          std::optional<py::Copy<CronScheduleClass>> schedule,
                          std::optional<py::Copy<CronPayloadClass>> payload,
                          std::optional<py::Copy<CronJobStateClass>> state, std::int64_t created_at_ms,
                          std::int64_t updated_at_ms, bool delete_after_run);
    // Shows id, name and enabled only.
    static std::string repr(const CronJob& j) { return job_repr(j); }
    static PyGetSetDef getset[];
};

using CronScheduleType = py::PyClass<CronScheduleClass>;
using CronPayloadType = py::PyClass<CronPayloadClass>;
using CronJobStateType = py::PyClass<CronJobStateClass>;
// CronJobType::wrap(std::move(job)) hands a job to Python as a new CronJob.
using CronJobType = py::PyClass<CronJobClass>;

}  // namespace tavik::cron

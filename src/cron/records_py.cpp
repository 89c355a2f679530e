/*
 * Supplies the constructors and attribute tables behind the four Python record classes declared in
 * records_py.hpp. Each create builds its record from the constructor's arguments, moving the texts
 * in. Each getset table maps Python attribute names to record fields. A job's schedule, payload
 * and state are reached instead through helper functions that copy the job's sub-record into a
 * newly wrapped object of the matching class, so changes made to that object never reach the job.
 */
#include "cron/records_py.hpp"

namespace tavik::cron {

namespace {

// Each helper copies the sub-record explicitly before wrapping it, leaving the job's own field
// untouched; setting schedule.every_ms on the returned object does not change the job.
py::PyRef schedule_of(const CronJob& j) { return CronScheduleType::wrap(CronSchedule(j.schedule)); }
py::PyRef payload_of(const CronJob& j) { return CronPayloadType::wrap(CronPayload(j.payload)); }
py::PyRef state_of(const CronJob& j) { return CronJobStateType::wrap(CronJobState(j.state)); }

}  // namespace

CronSchedule CronScheduleClass::create(std::string kind, std::optional<std::int64_t> at_ms,
                                       std::optional<std::int64_t> every_ms, std::optional<std::string> expr,
                                       std::optional<std::string> tz) {
    // Aggregate order must follow CronSchedule's field order; reordering the struct would swap
    // at_ms and every_ms without a compile error, since both are optional int64.
    return {std::move(kind), at_ms, every_ms, std::move(expr), std::move(tz)};
}

// Attribute names match the keywords in the class signature. The empty entry at the end is the
// zeroed sentinel that marks where a Python C API PyGetSetDef array stops, so new entries go
// before it.
PyGetSetDef CronScheduleClass::getset[] = {
    py::field_rw<CronScheduleClass, &CronSchedule::kind>("kind"),
    py::field_rw<CronScheduleClass, &CronSchedule::at_ms>("at_ms"),
    py::field_rw<CronScheduleClass, &CronSchedule::every_ms>("every_ms"),
    py::field_rw<CronScheduleClass, &CronSchedule::expr>("expr"),
    py::field_rw<CronScheduleClass, &CronSchedule::tz>("tz"),
    {},
};

CronPayload CronPayloadClass::create(std::string kind, std::string message, bool deliver,
                                     std::optional<std::string> channel, std::optional<std::string> to) {
    // Here too the order must follow CronPayload: channel and to are both optional strings and
    // would swap silently.
    return {std::move(kind), std::move(message), deliver, std::move(channel), std::move(to)};
}

PyGetSetDef CronPayloadClass::getset[] = {
    py::field_rw<CronPayloadClass, &CronPayload::kind>("kind"),
    py::field_rw<CronPayloadClass, &CronPayload::message>("message"),
    py::field_rw<CronPayloadClass, &CronPayload::deliver>("deliver"),
    py::field_rw<CronPayloadClass, &CronPayload::channel>("channel"),
    py::field_rw<CronPayloadClass, &CronPayload::to>("to"),
    {},
};

CronJobState CronJobStateClass::create(std::optional<std::int64_t> next_run_at_ms,
                                       std::optional<std::int64_t> last_run_at_ms,
                                       std::optional<std::string> last_status, std::optional<std::string> last_error) {
    // last_status and last_error share a type, so this brace order must track CronJobState's
    // members.
    return {next_run_at_ms, last_run_at_ms, std::move(last_status), std::move(last_error)};
}

PyGetSetDef CronJobStateClass::getset[] = {
    py::field_rw<CronJobStateClass, &CronJobState::next_run_at_ms>("next_run_at_ms"),
    py::field_rw<CronJobStateClass, &CronJobState::last_run_at_ms>("last_run_at_ms"),
    py::field_rw<CronJobStateClass, &CronJobState::last_status>("last_status"),
    py::field_rw<CronJobStateClass, &CronJobState::last_error>("last_error"),
    {},
};

CronJob CronJobClass::create(std::string id, std::string name, bool enabled,
                             std::optional<py::Copy<CronScheduleClass>> schedule,
                             std::optional<py::Copy<CronPayloadClass>> payload,
                             std::optional<py::Copy<CronJobStateClass>> state, std::int64_t created_at_ms,
                             std::int64_t updated_at_ms, bool delete_after_run) {
    CronJob j;
    j.id = std::move(id);
    j.name = std::move(name);
    j.enabled = enabled;
    // An omitted sub-record (None in Python, nullopt here) keeps CronJob's default: a schedule of
    // kind "every" with no period, which is never planned, an "agent_turn" payload that does not
    // deliver, and an empty state. A given one is moved out of its holder's value.
    if (schedule) j.schedule = std::move(schedule->value);
    if (payload) j.payload = std::move(payload->value);
    if (state) j.state = std::move(state->value);
    j.created_at_ms = created_at_ms;
    j.updated_at_ms = updated_at_ms;
    j.delete_after_run = delete_after_run;
    return j;
}

// schedule, payload and state use py::getter with the copying helpers above rather than field_rw,
// so this table gives them no setter; the other fields use field_rw like the record classes.
PyGetSetDef CronJobClass::getset[] = {
    py::field_rw<CronJobClass, &CronJob::id>("id"),
    py::field_rw<CronJobClass, &CronJob::name>("name"),
    py::field_rw<CronJobClass, &CronJob::enabled>("enabled"),
    py::getter<CronJobClass, &schedule_of>("schedule"),
    py::getter<CronJobClass, &payload_of>("payload"),
    py::getter<CronJobClass, &state_of>("state"),
    py::field_rw<CronJobClass, &CronJob::created_at_ms>("created_at_ms"),
    py::field_rw<CronJobClass, &CronJob::updated_at_ms>("updated_at_ms"),
    py::field_rw<CronJobClass, &CronJob::delete_after_run>("delete_after_run"),
    {},
};

}  // namespace tavik::cron

TAVIK_REGISTER_CLASS(CronJob, tavik::cron::CronJobClass)
TAVIK_REGISTER_CLASS(CronSchedule, tavik::cron::CronScheduleClass)
TAVIK_REGISTER_CLASS(CronPayload, tavik::cron::CronPayloadClass)
TAVIK_REGISTER_CLASS(CronJobState, tavik::cron::CronJobStateClass)

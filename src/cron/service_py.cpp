// Python class CronService: its methods hand the job operations and the
// scheduler loop of cron/scheduler.hpp to the bridge, with the Python
// callback as their job runner and the system clock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cron/records_py.hpp"
#include "cron/schedule.hpp"
#include "cron/scheduler.hpp"
#include "cron/service.hpp"
#include "py/binding.hpp"
#include "py/str_path.hpp"
#include "rt/bridge_py.hpp"
#include "sched/callback_py.hpp"
#include "sched/loop.hpp"
#include "sched/run_flag.hpp"

namespace tavik::cron {

namespace {

using py::PyRef;
using sched::Done;

// The list and the run flag are shared pointers, and each method's lambda copies them, so the work
// handed to the bridge keeps them for as long as it holds the copies.
struct CronService {
    std::string store_path;  // path bytes, as given
    SharedJobs jobs;
    sched::SharedSlot on_job;
    std::shared_ptr<sched::RunFlag> running;
};

// Runs a job through the Python callback, called with a CronJob made from
// the job, in the task locals of the call whose work runs it.
JobRunner job_runner(const sched::SharedSlot& slot, const rt::TaskLocals& locals) {
    // The factory owns its own copy of the job, which the mutable lambda moves into the wrapper
    // when it is called.
    return [slot, locals](const CronJob& job) {
        return sched::run_callback(slot, locals, [job = job]() mutable { return CronJobType::wrap(std::move(job)); });
    };
}

// ---------------------------------------------------------------- methods
// An awaitable method hands its operation of cron/scheduler.hpp (named
// cron::add_job and so on, beside the method of the same name here) to the
// bridge, which runs it on the runtime and converts its value on the loop.

PyRef none_of(Done&&) { return py::none(); }
PyRef bool_of(bool&& b) { return py::to_py(b); }
PyRef job_of(CronJob&& job) { return CronJobType::wrap(std::move(job)); }

// The flag is set before the loop is handed over, so status reports the service as enabled as soon
// as start returns, and a stop made right after start clears it.
PyRef start(const CronService& s) {
    s.running->set();
    return rt::future_to_awaitable(
        [jl = s.jobs, slot = s.on_job, running = s.running](const rt::TaskLocals& locals) {
            return sched::as_work(scheduler_loop(jl, running, job_runner(slot, locals), sched::system_clock()));
        },
        &none_of);
}

// Returns at once, without waiting for the loop to end.
void stop(const CronService& s) { s.running->clear(); }

PyRef status(const CronService& s) {
    const bool enabled = s.running->load();
    std::size_t count = 0;
    std::optional<std::int64_t> next;
    {
        // The lock is taken on the calling thread, so status answers without awaiting; the count
        // includes disabled jobs, while next_wake_at_ms looks only at enabled ones and is None
        // when none has a next run.
        rt::MutexGuard guard = sched::lock_on_calling_thread(s.jobs->mutex);
        count = s.jobs->jobs.size();
        next = earliest_next_run(s.jobs->jobs);
    }
    return py::dict_from({{"enabled", py::to_py(enabled)},
                          {"jobs", py::to_py(static_cast<std::uint64_t>(count))},
                          {"next_wake_at_ms", py::to_py(next)}});
}

void set_callback(const CronService& s, PyObject* callback) { sched::replace_callback(s.on_job, callback); }

PyRef add_job(const CronService& s, std::string name, py::Copy<CronScheduleClass> schedule, std::string message,
              bool deliver, std::optional<std::string> channel, std::optional<std::string> to,
              bool delete_after_run) {
    CronPayload payload;
    payload.message = std::move(message);
    payload.deliver = deliver;
    payload.channel = std::move(channel);
    payload.to = std::move(to);
    // The id and the time are taken here on the calling thread, so the job is planned from the
    // moment of the call rather than from when its work runs.
    CronJob job = make_job(new_job_id(), std::move(name), std::move(schedule.value), std::move(payload),
                           delete_after_run, now_ms());
    return rt::future_to_awaitable(
        [jl = s.jobs, job = std::move(job)]() mutable { return sched::as_work(cron::add_job(jl, std::move(job))); },
        &job_of);
}

PyRef remove_job(const CronService& s, std::string job_id) {
    return rt::future_to_awaitable(
        [jl = s.jobs, id = std::move(job_id)]() mutable { return sched::as_work(cron::remove_job(jl, std::move(id))); },
        &bool_of);
}

PyRef enable_job(const CronService& s, std::string job_id, bool enabled) {
    return rt::future_to_awaitable(
        [jl = s.jobs, id = std::move(job_id), enabled]() mutable {
            return sched::as_work(cron::enable_job(jl, std::move(id), enabled, sched::system_clock()));
        },
        [](std::optional<CronJob>&& job) { return job ? CronJobType::wrap(std::move(*job)) : py::none(); });
}

PyRef run_job(const CronService& s, std::string job_id, bool force) {
    return rt::future_to_awaitable(
        [jl = s.jobs, slot = s.on_job, id = std::move(job_id), force](const rt::TaskLocals& locals) {
            return sched::as_work(cron::run_job(jl, id, force, job_runner(slot, locals), sched::system_clock()));
        },
        &bool_of);
}

PyRef list_jobs(const CronService& s, bool include_disabled) {
    return rt::future_to_awaitable(
        [jl = s.jobs, include_disabled] { return sched::as_work(cron::list_jobs(jl, include_disabled)); },
        [](std::vector<CronJob>&& jobs) {
            // Each returned copy is moved into its CronJob object, in the order list_jobs gave.
            return py::list_from(jobs, [](CronJob& job) { return job_of(std::move(job)); });
        });
}

struct CronServiceClass {
    using Record = CronService;
    static constexpr const char* name = "CronService";
    static constexpr const char* signature = "(store_path, on_job=None)";
    static constexpr const char* description = "Service for managing and executing scheduled jobs.";
    using Collected = py::GcFields<&CronService::on_job>;
    static CronService create(py::StrPath store_path, PyObject* on_job) {
        CronService s;
        s.store_path = std::move(store_path.bytes);
        // The list gets its own copy of the path; the store is not read here but when the loop
        // starts.
        s.jobs = std::make_shared<JobList>(s.store_path);
        s.on_job = sched::make_slot(on_job);
        s.running = std::make_shared<sched::RunFlag>();
        return s;
    }
    // The running value is the flag, set by start and cleared by stop, not whether the loop is
    // still alive.
    static std::string repr(const CronService& s) {
        return "CronService(store_path=" + py::quoted_path(s.store_path) +
               ", running=" + (s.running->load() ? "true" : "false") + ")";
    }
    // The empty entry ends the table, as CPython's method tables require.
    static inline PyMethodDef methods[] = {
        py::method<CronServiceClass, "start()", &start>("Start the cron service."),
        py::method<CronServiceClass, "stop()", &stop>("Stop the cron service."),
        py::method<CronServiceClass, "status()", &status>("Get service status."),
        py::method<CronServiceClass, "set_callback(callback)", &set_callback>("Set the callback function."),
        py::method<CronServiceClass,
                   "add_job(name, schedule, message, deliver=False, channel=None, to=None, delete_after_run=False)",
                   &add_job>("Add a new job."),
        py::method<CronServiceClass, "remove_job(job_id)", &remove_job>("Remove a job by ID."),
        py::method<CronServiceClass, "enable_job(job_id, enabled=True)", &enable_job>("Enable or disable a job."),
        py::method<CronServiceClass, "run_job(job_id, force=False)", &run_job>("Manually run a job."),
        py::method<CronServiceClass, "list_jobs(include_disabled=False)", &list_jobs>("List all jobs."),
        {},
    };
};

}  // namespace
}  // namespace tavik::cron

TAVIK_REGISTER_CLASS(CronService, tavik::cron::CronServiceClass)

// Python class CronService: the job operations, the scheduler loop that
// start() runs on the runtime, and the run of one job through the Python
// callback.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cron/callback_py.hpp"
#include "cron/records_py.hpp"
#include "cron/run_flag.hpp"
#include "cron/schedule.hpp"
#include "cron/service.hpp"
#include "platform/log.hpp"
#include "py/binding.hpp"
#include "py/str_path.hpp"
#include "rt/blocking.hpp"
#include "rt/bridge_py.hpp"
#include "rt/oneshot.hpp"

namespace tavik::cron {

namespace {

using py::PyObjectHandle;
using py::PyRef;
using SharedJobs = std::shared_ptr<JobList>;
using SharedFlag = std::shared_ptr<RunFlag>;

struct CronService {
    std::string store_path;  // path bytes, as given
    SharedJobs jobs;
    SharedSlot on_job;
    SharedFlag running;
};

struct Done {};

void log(std::string text) { platform::write_stderr_line("[cron] " + std::move(text)); }

// Replaces the list with the stored jobs, keeping the jobs added here that
// the store cannot hold yet (see take_stored): what the writer had written is
// read before the store, so an add whose save lands meanwhile counts as not
// there and is kept. Any other job the store lacks was removed from it (by
// another process, too) and stays removed. Before the first load the list
// holds only jobs added since construction, so a save made then keeps the
// stored jobs (a store that cannot be read is set aside by the load).
void load_locked(JobList& jl) {
    const std::uint64_t landed = jl.writer.landed();
    take_stored(jl.jobs, jl.unsaved_adds, load_store(jl.writer.path()).jobs, landed);
    jl.loaded = true;
}

// A save under way: done (or abandoned) once its receiver yields.
using SaveInFlight = rt::OneshotReceiver<bool>;

// Starts a save of the whole list: copied under the lock, in copy order, and
// queued for the store's writer, which writes on the blocking pool, so no
// runtime worker waits for the flush.
asio::awaitable<SaveInFlight> begin_save(const SharedJobs& jl) {
    std::vector<CronJob> copy;
    std::uint64_t ticket = 0;
    {
        rt::MutexGuard guard = co_await jl->mutex.lock();
        if (!jl->loaded) load_locked(*jl);
        copy = jl->jobs;
        ticket = jl->writer.take_ticket();
        note_save(jl->unsaved_adds, ticket, jl->writer.landed());
    }
    auto [tx, rx] = rt::make_oneshot<bool>();
    auto sender = std::make_shared<rt::OneshotSender<bool>>(std::move(tx));
    if (jl->writer.queue(ticket, std::move(copy), [sender] { sender->send(true); })) {
        auto drain = [jl] { jl->writer.drain(); };
        if (!rt::BlockingPool::global().submit(drain)) drain();  // no pool thread: write here
    }
    co_return std::move(rx);
}

// Saves the whole list and waits until the store holds this copy or a newer one.
asio::awaitable<void> save(const SharedJobs& jl) {
    SaveInFlight saving = co_await begin_save(jl);
    co_await saving.wait();
}

// Sleeps until `next` (whole milliseconds of the system clock; none: the
// idle sleep), to the microsecond: a wake is not late by the part of a
// millisecond that the clock reading had passed. A stop ends the sleep early.
asio::awaitable<void> sleep_until(RunFlag& running, std::optional<std::int64_t> next) {
    using namespace std::chrono;
    const std::int64_t now_us =
        std::max<std::int64_t>(0, duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
    std::int64_t delay_us = sleep_ms_until(next, now_us / 1000) * 1000;
    if (next && delay_us > 0) delay_us -= now_us % 1000;
    co_await running.sleep(microseconds(delay_us));
}

// One run of the `nth` job with `id` (the caller saves). False when the
// interpreter is exiting: the run recorded nothing and no other can run.
asio::awaitable<bool> execute_job(const SharedJobs& jl, const SharedSlot& slot, const rt::TaskLocals& locals,
                                  std::string id, std::size_t nth) {
    const std::int64_t started = now_ms();
    std::optional<CronJob> job;
    {
        rt::MutexGuard guard = co_await jl->mutex.lock();
        if (CronJob* j = find_job(jl->jobs, id, nth)) job = *j;
    }
    if (!job) co_return true;
    log("Executing job '" + job->name + "' (" + job->id + ")");
    std::optional<std::string> error;
    if (PyObjectHandle callback = co_await copy_callback(slot)) {
        rt::Result<PyObjectHandle> r = co_await call_and_await(std::move(callback), locals,
                                                               [&] { return CronJobType::wrap(CronJob(*job)); });
        if (!r.ok()) {
            error = co_await failure_text(std::move(r.error()));
            if (!error) co_return false;
        }
    }
    rt::MutexGuard guard = co_await jl->mutex.lock();
    CronJob* j = find_job(jl->jobs, id, nth);
    if (!j) co_return true;  // removed while it ran
    if (error)
        log("Job '" + j->name + "' failed: " + *error);
    else
        log("Job '" + j->name + "' completed");
    if (record_run(*j, started, now_ms(), error)) remove_jobs(jl->jobs, id);
    co_return true;
}

asio::awaitable<rt::Result<Done>> scheduler_loop(SharedJobs jl, SharedSlot slot, SharedFlag running,
                                                 rt::TaskLocals locals) {
    {
        rt::MutexGuard guard = co_await jl->mutex.lock();
        load_locked(*jl);
        replan_enabled(jl->jobs, now_ms());
    }
    co_await save(jl);
    std::size_t count = 0;
    {
        rt::MutexGuard guard = co_await jl->mutex.lock();
        count = jl->jobs.size();
    }
    log("Service started with " + std::to_string(count) + " jobs");
    // The save after a wake is flushed while the loop goes on to its next
    // sleep and runs (a save still waiting when the next comes is replaced
    // by it); the end of the loop waits for the last one, so the store is
    // current when start()'s future resolves.
    std::optional<SaveInFlight> saving;
    while (running->load()) {
        std::optional<std::int64_t> next;
        {
            rt::MutexGuard guard = co_await jl->mutex.lock();
            next = earliest_next_run(jl->jobs);
        }
        co_await sleep_until(*running, next);
        if (!running->load()) break;
        std::vector<DueJob> due;
        {
            const std::int64_t now = now_ms();
            rt::MutexGuard guard = co_await jl->mutex.lock();
            due = collect_due_jobs(jl->jobs, now);
        }
        for (DueJob& d : due)
            if (!co_await execute_job(jl, slot, locals, std::move(d.id), d.nth)) co_return Done{};
        saving = co_await begin_save(jl);
    }
    if (saving) co_await saving->wait();
    co_return Done{};
}

// ---------------------------------------------------------------- methods

PyRef none_of(Done&&) { return py::none(); }
PyRef bool_of(bool&& b) { return py::to_py(b); }
PyRef job_of(CronJob&& job) { return CronJobType::wrap(std::move(job)); }

PyRef start(const CronService& s) {
    s.running->set();
    return rt::future_to_awaitable(
        [jl = s.jobs, slot = s.on_job, running = s.running](const rt::TaskLocals& locals) {
            return scheduler_loop(jl, slot, running, locals);
        },
        &none_of);
}

void stop(const CronService& s) { s.running->clear(); }

PyRef status(const CronService& s) {
    const bool enabled = s.running->load();
    std::size_t count = 0;
    std::optional<std::int64_t> next;
    {
        rt::MutexGuard guard = lock_on_calling_thread(s.jobs->mutex);
        count = s.jobs->jobs.size();
        next = earliest_next_run(s.jobs->jobs);
    }
    return py::dict_from({{"enabled", py::to_py(enabled)},
                          {"jobs", py::to_py(static_cast<std::uint64_t>(count))},
                          {"next_wake_at_ms", py::to_py(next)}});
}

void set_callback(const CronService& s, PyObject* callback) { replace_callback(s.on_job, callback); }

asio::awaitable<rt::Result<CronJob>> add(SharedJobs jl, CronJob job) {
    CronJob copy = job;
    {
        rt::MutexGuard guard = co_await jl->mutex.lock();
        jl->unsaved_adds.push_back({job.id, 0});
        jl->jobs.push_back(std::move(job));
    }
    co_await save(jl);
    log("Added job '" + copy.name + "' (" + copy.id + ")");
    co_return copy;
}

PyRef add_job(const CronService& s, std::string name, py::Copy<CronScheduleClass> schedule, std::string message,
              bool deliver, std::optional<std::string> channel, std::optional<std::string> to,
              bool delete_after_run) {
    CronPayload payload;
    payload.message = std::move(message);
    payload.deliver = deliver;
    payload.channel = std::move(channel);
    payload.to = std::move(to);
    CronJob job = make_job(new_job_id(), std::move(name), std::move(schedule.value), std::move(payload),
                           delete_after_run, now_ms());
    return rt::future_to_awaitable(
        [jl = s.jobs, job = std::move(job)]() mutable { return add(std::move(jl), std::move(job)); }, &job_of);
}

asio::awaitable<rt::Result<bool>> remove(SharedJobs jl, std::string id) {
    std::size_t removed = 0;
    {
        rt::MutexGuard guard = co_await jl->mutex.lock();
        removed = remove_jobs(jl->jobs, id);
    }
    if (removed == 0) co_return false;
    co_await save(jl);
    log("Removed job " + id);
    co_return true;
}

PyRef remove_job(const CronService& s, std::string job_id) {
    return rt::future_to_awaitable(
        [jl = s.jobs, id = std::move(job_id)]() mutable { return remove(std::move(jl), std::move(id)); }, &bool_of);
}

asio::awaitable<rt::Result<std::optional<CronJob>>> enable(SharedJobs jl, std::string id, bool enabled) {
    std::optional<CronJob> copy;
    {
        rt::MutexGuard guard = co_await jl->mutex.lock();
        CronJob* j = find_job(jl->jobs, id);
        if (!j) co_return std::optional<CronJob>();
        j->enabled = enabled;
        j->updated_at_ms = now_ms();
        if (enabled)
            j->state.next_run_at_ms = compute_next_run(j->schedule, now_ms());
        else
            j->state.next_run_at_ms.reset();
        copy = *j;
    }
    co_await save(jl);
    co_return copy;
}

PyRef enable_job(const CronService& s, std::string job_id, bool enabled) {
    return rt::future_to_awaitable(
        [jl = s.jobs, id = std::move(job_id), enabled]() mutable { return enable(std::move(jl), std::move(id), enabled); },
        [](std::optional<CronJob>&& job) { return job ? CronJobType::wrap(std::move(*job)) : py::none(); });
}

asio::awaitable<rt::Result<bool>> run(SharedJobs jl, SharedSlot slot, rt::TaskLocals locals, std::string id,
                                      bool force) {
    bool found = false;
    {
        rt::MutexGuard guard = co_await jl->mutex.lock();
        const CronJob* j = find_job(jl->jobs, id);
        found = j && (force || j->enabled);
    }
    if (!found) co_return false;
    co_await execute_job(jl, slot, locals, std::move(id), 0);
    co_await save(jl);
    co_return true;
}

PyRef run_job(const CronService& s, std::string job_id, bool force) {
    return rt::future_to_awaitable(
        [jl = s.jobs, slot = s.on_job, id = std::move(job_id), force](const rt::TaskLocals& locals) {
            return run(jl, slot, locals, id, force);
        },
        &bool_of);
}

asio::awaitable<rt::Result<std::vector<CronJob>>> list(SharedJobs jl, bool include_disabled) {
    rt::MutexGuard guard = co_await jl->mutex.lock();
    co_return listed_jobs(jl->jobs, include_disabled);
}

PyRef list_jobs(const CronService& s, bool include_disabled) {
    return rt::future_to_awaitable(
        [jl = s.jobs, include_disabled]() mutable { return list(std::move(jl), include_disabled); },
        [](std::vector<CronJob>&& jobs) {
            PyRef out = py::check(PyList_New(static_cast<Py_ssize_t>(jobs.size())));
            for (std::size_t i = 0; i < jobs.size(); ++i)
                PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), CronJobType::wrap(std::move(jobs[i])).release());
            return out;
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
        s.jobs = std::make_shared<JobList>(s.store_path);
        s.on_job = make_slot(on_job);
        s.running = std::make_shared<RunFlag>();
        return s;
    }
    static std::string repr(const CronService& s) {
        return "CronService(store_path=" + py::quoted_path(s.store_path) +
               ", running=" + (s.running->load() ? "true" : "false") + ")";
    }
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

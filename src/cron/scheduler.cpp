#include "cron/scheduler.hpp"

#include <chrono>
#include <utility>

#include "cron/schedule.hpp"
#include "cron/store.hpp"
#include "platform/log.hpp"
#include "rt/blocking.hpp"
#include "rt/mutex.hpp"
#include "rt/oneshot.hpp"

namespace tavik::cron {

namespace {

void log(std::string text) { platform::write_stderr_line("[cron] " + std::move(text)); }

// Replaces the list with the stored jobs, keeping the jobs added here that
// the store cannot hold yet (see take_stored): what the writer had written is
// read before the store, so an add whose save lands meanwhile counts as not
// there and is kept. Any other job the store lacks was removed from it (by
// another process, too) and stays removed. Before the first load the list
// holds only jobs added since construction, so a save made then keeps the
// stored jobs (a file that is not a store is set aside by the load).
// A store that cannot be opened or read (no descriptor, no memory) may hold
// jobs all the same: the list stays as it is and counts as not loaded, so
// that no save is made over the store until it has been read (see
// begin_save). Returns why, then.
std::optional<std::string> load_locked(JobList& jl) {
    const std::uint64_t landed = jl.writer.landed();
    StoreLoad stored = load_store(jl.writer.path());
    if (stored.unreadable) {
        jl.loaded = false;
        return std::move(stored.unreadable);
    }
    take_stored(jl.jobs, jl.unsaved_adds, std::move(stored.jobs), landed);
    jl.loaded = true;
    return std::nullopt;
}

// A save under way: done (or abandoned) once its receiver yields.
using SaveInFlight = rt::OneshotReceiver<bool>;

// Starts a save of the whole list: copied under the lock, in copy order, and
// queued for the store's writer, which writes on the blocking pool, so no
// runtime worker waits for the flush. Before the store has been read, it is
// read first; while it cannot be, nothing is saved and the failed-save line
// says why.
asio::awaitable<SaveInFlight> begin_save(const SharedJobs& jl) {
    std::vector<CronJob> copy;
    std::uint64_t ticket = 0;
    std::optional<std::string> unread;
    {
        rt::MutexGuard guard = co_await jl->mutex.lock();
        if (!jl->loaded) unread = load_locked(*jl);
        if (!unread) {
            copy = jl->jobs;
            ticket = jl->writer.take_ticket();
            note_save(jl->unsaved_adds, ticket, jl->writer.landed());
        }
    }
    auto [tx, rx] = rt::make_oneshot<bool>();
    if (unread) {
        log(save_failure_text(jl->writer.path(), "it could not be read: " + *unread));
        tx.send(true);
        co_return std::move(rx);
    }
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
asio::awaitable<void> sleep_until(sched::Clock& clock, sched::RunFlag& running, std::optional<std::int64_t> next) {
    const std::int64_t now_us = clock.now_us();
    std::int64_t delay_us = sleep_ms_until(next, now_us / 1000) * 1000;
    if (next && delay_us > 0) delay_us -= now_us % 1000;
    co_await clock.sleep(running, std::chrono::microseconds(delay_us));
}

// One run of the `nth` job with `id` (the caller saves). False when the
// interpreter is exiting: the run recorded nothing and no other can run.
asio::awaitable<bool> execute_job(const SharedJobs& jl, const JobRunner& runner, sched::Clock& clock, std::string id,
                                  std::size_t nth) {
    const std::int64_t started = clock.now_ms();
    std::optional<CronJob> job;
    {
        rt::MutexGuard guard = co_await jl->mutex.lock();
        if (CronJob* j = find_job(jl->jobs, id, nth)) job = *j;
    }
    if (!job) co_return true;
    log("Executing job '" + job->name + "' (" + job->id + ")");
    sched::CallOutcome outcome = co_await runner(*job);
    if (outcome.kind == sched::CallOutcome::Kind::exiting) co_return false;
    std::optional<std::string> error;
    if (outcome.kind == sched::CallOutcome::Kind::failed) error = std::move(outcome.text);
    rt::MutexGuard guard = co_await jl->mutex.lock();
    CronJob* j = find_job(jl->jobs, id, nth);
    if (!j) co_return true;  // removed while it ran
    if (error)
        log("Job '" + j->name + "' failed: " + *error);
    else
        log("Job '" + j->name + "' completed");
    if (record_run(*j, started, clock.now_ms(), error)) remove_jobs(jl->jobs, id);
    co_return true;
}

}  // namespace

asio::awaitable<void> scheduler_loop(SharedJobs jl, std::shared_ptr<sched::RunFlag> running, JobRunner runner,
                                     sched::Clock& clock) {
    {
        rt::MutexGuard guard = co_await jl->mutex.lock();
        (void)load_locked(*jl);  // when it cannot be read, the save below reads again and says so
        replan_enabled(jl->jobs, clock.now_ms());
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
        co_await sleep_until(clock, *running, next);
        if (!running->load()) break;
        std::vector<DueJob> due;
        {
            const std::int64_t now = clock.now_ms();
            rt::MutexGuard guard = co_await jl->mutex.lock();
            due = collect_due_jobs(jl->jobs, now);
        }
        for (DueJob& d : due)
            if (!co_await execute_job(jl, runner, clock, std::move(d.id), d.nth)) co_return;
        saving = co_await begin_save(jl);
    }
    if (saving) co_await saving->wait();
}

asio::awaitable<bool> run_job(SharedJobs jl, std::string id, bool force, JobRunner runner, sched::Clock& clock) {
    bool found = false;
    {
        rt::MutexGuard guard = co_await jl->mutex.lock();
        const CronJob* j = find_job(jl->jobs, id);
        found = j && (force || j->enabled);
    }
    if (!found) co_return false;
    co_await execute_job(jl, runner, clock, std::move(id), 0);
    co_await save(jl);
    co_return true;
}

asio::awaitable<CronJob> add_job(SharedJobs jl, CronJob job) {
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

asio::awaitable<bool> remove_job(SharedJobs jl, std::string id) {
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

asio::awaitable<std::optional<CronJob>> enable_job(SharedJobs jl, std::string id, bool enabled, sched::Clock& clock) {
    std::optional<CronJob> copy;
    {
        rt::MutexGuard guard = co_await jl->mutex.lock();
        CronJob* j = find_job(jl->jobs, id);
        if (!j) co_return std::nullopt;
        j->enabled = enabled;
        j->updated_at_ms = clock.now_ms();
        if (enabled)
            j->state.next_run_at_ms = compute_next_run(j->schedule, clock.now_ms());
        else
            j->state.next_run_at_ms.reset();
        copy = *j;
    }
    co_await save(jl);
    co_return copy;
}

asio::awaitable<std::vector<CronJob>> list_jobs(SharedJobs jl, bool include_disabled) {
    rt::MutexGuard guard = co_await jl->mutex.lock();
    co_return listed_jobs(jl->jobs, include_disabled);
}

}  // namespace tavik::cron

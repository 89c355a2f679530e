// The cron service's work on the runtime: its job operations, the scheduler
// loop and the run of one job (no Python here). The service's callback is
// reached through a JobRunner and the time through a sched::Clock, both
// given by the caller: the binding gives the Python callback and the system
// clock (cron/service_py.cpp), a test gives its own.
//
// Each function is a coroutine for a strand of its own (a loop sleeps on it).
// The list's lock is held only for the list steps of cron/service.hpp: never
// while the runner runs, while the loop sleeps or while the store is written.
// Every change is saved through the list's StoreWriter: the whole list is
// copied under the lock and written on the blocking pool. A store that could
// not be read (no descriptor, no memory, an I/O error) is read again at the
// next save, and no save is made over it until it has been: such a save
// writes the "[cron] Failed to save the job store" line instead, and the
// call answers as after any failed save.
#pragma once
#include <asio.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cron/records.hpp"
#include "cron/service.hpp"
#include "sched/loop.hpp"
#include "sched/run_flag.hpp"

namespace tavik::cron {

using SharedJobs = std::shared_ptr<JobList>;

// Calls the service's callback for one run of `job` (a copy of the job as it
// was when the run began) and tells what the call came to. The loop or run
// that holds it keeps it until its last call has ended.
using JobRunner = std::function<asio::awaitable<sched::CallOutcome>(const CronJob& job)>;

// The loop behind CronService.start: loads the store into the list (jobs
// added here whose save has not reached the store stay), replans the enabled
// jobs from now, saves, writes "[cron] Service started with N jobs"; then,
// while `running` is set: sleeps until the earliest next run (to the
// microsecond of its millisecond; kIdleSleepMs when none), runs the jobs due
// at the wake one after another, and queues a save of the list.
// A run writes "[cron] Executing job ...", calls the runner, and records the
// outcome in the job unless it was removed meanwhile ("ok", or "error" with
// the failure text; the next run, or an "at" job retired), with the
// completion or failure line.
// The loop ends when it finds `running` cleared before or after a sleep (a
// clear ends the sleep at once), once its last save is written; or at once
// when the runner finds the interpreter exiting.
asio::awaitable<void> scheduler_loop(SharedJobs jobs, std::shared_ptr<sched::RunFlag> running, JobRunner runner,
                                     sched::Clock& clock);

// CronService.run_job: runs the first job with `id` as the loop runs one,
// if it is enabled (or whatever its `enabled` with `force`), and saves;
// false when there is none.
asio::awaitable<bool> run_job(SharedJobs jobs, std::string id, bool force, JobRunner runner, sched::Clock& clock);

// CronService.add_job: appends `job`, saves, writes "[cron] Added job ...";
// gives a copy of the job.
asio::awaitable<CronJob> add_job(SharedJobs jobs, CronJob job);

// CronService.remove_job: removes every job with `id`; when any went, saves
// and writes "[cron] Removed job ...".
asio::awaitable<bool> remove_job(SharedJobs jobs, std::string id);

// CronService.enable_job: enables (replanned from now) or disables the first
// job with `id` and saves; a copy of it, or nullopt when there is none.
asio::awaitable<std::optional<CronJob>> enable_job(SharedJobs jobs, std::string id, bool enabled,
                                                   sched::Clock& clock);

// CronService.list_jobs: copies of the enabled (or all) jobs, by next run.
asio::awaitable<std::vector<CronJob>> list_jobs(SharedJobs jobs, bool include_disabled);

}  // namespace tavik::cron

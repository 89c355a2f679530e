// The cron service's job list: the plain steps that its operations and its
// scheduler loop take under the list's lock (no Python here).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cron/records.hpp"
#include "cron/store.hpp"
#include "rt/mutex.hpp"

namespace tavik::cron {

// The longest single sleep of the scheduler (30 years): a job due near the
// end of time makes the loop sleep this long, not overflow the timer.
inline constexpr std::int64_t kLongestSleepMs = 946080000LL * 1000;
// The sleep when no enabled job has a next run.
inline constexpr std::int64_t kIdleSleepMs = 60000;

// A job that add_job appended, until the store is known to hold it: its id
// and the ticket of the first save that copied it (0: none has yet).
struct UnsavedAdd {
    std::string id;
    std::uint64_t ticket = 0;
};

// The jobs of one service with their lock and their store. Shared by the
// service's Python object, its loops and the work of its calls.
struct JobList {
    explicit JobList(std::string store_path) : writer(std::move(store_path)) {}
    rt::FairMutex mutex;
    // Under `mutex`:
    std::vector<CronJob> jobs;
    bool loaded = false;  // the store has been read into `jobs`
    std::vector<UnsavedAdd> unsaved_adds;
    StoreWriter writer;   // knows the store path; orders the saves
};

// A due job: its id and which of the jobs with that id it is (0: the first).
struct DueJob {
    std::string id;
    std::size_t nth = 0;
};

// Puts the stored jobs first, in file order, then every job of `jobs` whose
// id none of them has: a job added while the store was being read, or while
// it could not be read, stays.
void merge_stored(std::vector<CronJob>& jobs, std::vector<CronJob> stored);

// Replaces `jobs` with the stored ones (read when the writer had written
// `landed`), keeping after them each job that add_job appended and whose save
// had not reached the store by then (see merge_stored): a job whose save was
// still queued, or could not be written, is not lost. Any other job that the
// store lacks is dropped: it was removed from the store since. Forgets the
// adds that the store holds.
void take_stored(std::vector<CronJob>& jobs, std::vector<UnsavedAdd>& unsaved, std::vector<CronJob> stored,
                 std::uint64_t landed);

// A save copied the list with `ticket`: the adds no save had copied yet get
// it; those at or below `landed` (the newest ticket on disk) are forgotten.
void note_save(std::vector<UnsavedAdd>& unsaved, std::uint64_t ticket, std::uint64_t landed);

// A new job as add_job makes it, planned from `now`.
CronJob make_job(std::string id, std::string name, CronSchedule schedule, CronPayload payload, bool delete_after_run,
                 std::int64_t now);

// The `nth` job with `id`, or nullptr.
CronJob* find_job(std::vector<CronJob>& jobs, std::string_view id, std::size_t nth = 0);

// Removes every job with `id`; how many went.
std::size_t remove_jobs(std::vector<CronJob>& jobs, std::string_view id);

// Enabled (or all) jobs sorted by next run, jobs without one last; stable.
std::vector<CronJob> listed_jobs(const std::vector<CronJob>& jobs, bool include_disabled);

// The earliest next run among enabled jobs.
std::optional<std::int64_t> earliest_next_run(const std::vector<CronJob>& jobs);

// Enabled jobs whose next run is not later than `now`, in list order.
std::vector<DueJob> collect_due_jobs(const std::vector<CronJob>& jobs, std::int64_t now);

// Replans every enabled job from `now` (the loop's start).
void replan_enabled(std::vector<CronJob>& jobs, std::int64_t now);

// Milliseconds to sleep until `next` (none: kIdleSleepMs), in [0, kLongestSleepMs].
std::int64_t sleep_ms_until(std::optional<std::int64_t> next, std::int64_t now);

// Records a run's outcome in `job` (the run started at `started`, ended at
// `now`): status, error, times, and the next run, or retires an "at" job.
// True when the job is to be removed (an "at" job with delete_after_run).
bool record_run(CronJob& job, std::int64_t started, std::int64_t now, const std::optional<std::string>& error);

}  // namespace tavik::cron

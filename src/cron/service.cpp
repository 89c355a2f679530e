/*
 * Holds the job list's steps taken under the lock: merging a freshly read store with jobs whose
 * adds have not reached it, finding, removing, listing and planning jobs, and recording a run's
 * outcome. note_save and take_stored share the unsaved-add tickets: note_save stamps each add with
 * the ticket of the first save that copied it, and both forget adds whose ticket the writer has
 * landed. collect_due_jobs names a job by its id and its place among the jobs with that id, the
 * same pair find_job takes as `id` and `nth`, so a job can be found again after the list has
 * changed.
 */
#include "cron/service.hpp"

#include <algorithm>
#include <limits>

#include "cron/schedule.hpp"

namespace tavik::cron {

void merge_stored(std::vector<CronJob>& jobs, std::vector<CronJob> stored) {
    // The count is fixed before the loop, so the search looks only at the stored jobs, not at jobs
    // appended here: two jobs of `jobs` with an id the store lacks both stay. Example: stored {a},
    // jobs {a, b, b} gives {a, b, b}.
    const std::size_t n_stored = stored.size();
    for (CronJob& job : jobs) {
        const bool known = std::any_of(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(n_stored),
                                       [&](const CronJob& s) { return s.id == job.id; });
        if (!known) stored.push_back(std::move(job));
    }
    jobs = std::move(stored);
}

namespace {
// Ticket 0 means no save has copied the add yet, so it is never on disk whatever `landed` is.
// Example: ticket 5 is unsaved while landed is 4 and on disk once landed is 5.
bool on_disk(const UnsavedAdd& a, std::uint64_t landed) { return a.ticket != 0 && a.ticket <= landed; }
}  // namespace

void take_stored(std::vector<CronJob>& jobs, std::vector<UnsavedAdd>& unsaved, std::vector<CronJob> stored,
                 std::uint64_t landed) {
    // Adds that the store already holds are forgotten first, so their jobs come back only as the
    // stored copy.
    std::erase_if(unsaved, [&](const UnsavedAdd& a) { return on_disk(a, landed); });
    std::vector<CronJob> kept;
    // Only jobs whose id still has an unsaved add survive; every other job in memory is dropped,
    // and merge_stored then puts the stored jobs before them.
    for (CronJob& job : jobs) {
        if (std::any_of(unsaved.begin(), unsaved.end(), [&](const UnsavedAdd& a) { return a.id == job.id; }))
            kept.push_back(std::move(job));
    }
    merge_stored(kept, std::move(stored));
    jobs = std::move(kept);
}

void note_save(std::vector<UnsavedAdd>& unsaved, std::uint64_t ticket, std::uint64_t landed) {
    // Every add this save copied takes its ticket; an add already stamped keeps its older, lower
    // ticket, and is forgotten as soon as that earlier save lands.
    for (UnsavedAdd& a : unsaved)
        if (a.ticket == 0) a.ticket = ticket;
    std::erase_if(unsaved, [&](const UnsavedAdd& a) { return on_disk(a, landed); });
}

CronJob make_job(std::string id, std::string name, CronSchedule schedule, CronPayload payload, bool delete_after_run,
                 std::int64_t now) {
    CronJob job;
    job.id = std::move(id);
    job.name = std::move(name);
    job.enabled = true;
    // The next run is computed before the schedule is moved into the job.
    job.state.next_run_at_ms = compute_next_run(schedule, now);
    job.schedule = std::move(schedule);
    job.payload = std::move(payload);
    // The kind is set here whatever the payload held.
    job.payload.kind = "agent_turn";
    job.created_at_ms = now;
    job.updated_at_ms = now;
    job.delete_after_run = delete_after_run;
    return job;
}

CronJob* find_job(std::vector<CronJob>& jobs, std::string_view id, std::size_t nth) {
    for (CronJob& job : jobs) {
        if (job.id != id) continue;
        // `nth` counts matching jobs only: nth 1 gives the second job with `id`.
        if (nth == 0) return &job;
        --nth;
    }
    return nullptr;
}

std::size_t remove_jobs(std::vector<CronJob>& jobs, std::string_view id) {
    return std::erase_if(jobs, [&](const CronJob& j) { return j.id == id; });
}

namespace {
std::int64_t sort_key(const CronJob& j) {
    // A job without a next run sorts as the largest int64 value.
    return j.state.next_run_at_ms.value_or(std::numeric_limits<std::int64_t>::max());
}
}  // namespace

std::vector<CronJob> listed_jobs(const std::vector<CronJob>& jobs, bool include_disabled) {
    std::vector<CronJob> out;
    for (const CronJob& j : jobs)
        if (include_disabled || j.enabled) out.push_back(j);
    // Equal keys keep list order, and a job without a next run counts as the
    // largest value, after a job planned at that very value.
    std::stable_sort(out.begin(), out.end(), [](const CronJob& a, const CronJob& b) {
        const std::int64_t ka = sort_key(a), kb = sort_key(b);
        if (ka != kb) return ka < kb;
        return a.state.next_run_at_ms.has_value() && !b.state.next_run_at_ms.has_value();
    });
    return out;
}

std::optional<std::int64_t> earliest_next_run(const std::vector<CronJob>& jobs) {
    std::optional<std::int64_t> best;
    // Disabled jobs and jobs without a next run are skipped; the strict comparison keeps the first
    // of equal times.
    for (const CronJob& j : jobs)
        if (j.enabled && j.state.next_run_at_ms && (!best || *j.state.next_run_at_ms < *best))
            best = j.state.next_run_at_ms;
    return best;
}

std::vector<DueJob> collect_due_jobs(const std::vector<CronJob>& jobs, std::int64_t now) {
    std::vector<DueJob> due;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const CronJob& j = jobs[i];
        // A job planned exactly at `now` is due.
        if (!j.enabled || !j.state.next_run_at_ms || *j.state.next_run_at_ms > now) continue;
        std::size_t nth = 0;
        // Every earlier job with the same id counts, due or not, enabled or not, matching
        // find_job's count over the whole list. Example: ids [a, b, a] with the third due gives
        // {a, 1}.
        for (std::size_t k = 0; k < i; ++k) nth += jobs[k].id == j.id;
        due.push_back({j.id, nth});
    }
    return due;
}

void replan_enabled(std::vector<CronJob>& jobs, std::int64_t now) {
    // Disabled jobs keep their next run as it was.
    for (CronJob& j : jobs)
        if (j.enabled) j.state.next_run_at_ms = compute_next_run(j.schedule, now);
}

std::int64_t sleep_ms_until(std::optional<std::int64_t> next, std::int64_t now) {
    if (!next) return kIdleSleepMs;
    std::int64_t diff = 0;
    // When `*next - now` does not fit in int64, the order of the two decides: a past time wakes at
    // once, a future one sleeps the longest. Example: next = INT64_MAX, now = -1 overflows and
    // gives kLongestSleepMs.
    if (__builtin_sub_overflow(*next, now, &diff)) return *next < now ? 0 : kLongestSleepMs;
    return std::clamp<std::int64_t>(diff, 0, kLongestSleepMs);
}

bool record_run(CronJob& job, std::int64_t started, std::int64_t now, const std::optional<std::string>& error) {
    // The last run is stamped with the start, the update with the end.
    job.state.last_run_at_ms = started;
    job.updated_at_ms = now;
    // A success clears last_error, since `error` is then empty.
    job.state.last_status = error ? "error" : "ok";
    job.state.last_error = error;
    // An "at" job to be deleted returns true with its other state untouched, for the caller to
    // remove it; any other "at" job is disabled with no next run. Other kinds are replanned from
    // the end of the run, not its start.
    if (job.schedule.kind == "at") {
        if (job.delete_after_run) return true;
        job.enabled = false;
        job.state.next_run_at_ms.reset();
    } else {
        job.state.next_run_at_ms = compute_next_run(job.schedule, now);
    }
    return false;
}

}  // namespace tavik::cron

// The JSON job store: one file holding {"version": 1, "jobs": [...]} with the
// job records under camelCase keys, written whole through a temporary file
// and a rename, and read back strictly (any fault loads nothing).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cron/records.hpp"

namespace tavik::cron {

// The store's text for `jobs`: two-space indent, keys in field order, null for
// an empty optional, no line feed after the final brace.
std::string format_store(const std::vector<CronJob>& jobs);

// Reads a store text: the jobs in file order, or a value error naming the
// first fault (a byte order mark, a repeated key, a missing or mistyped key,
// an integer out of range or written with a fraction or exponent, anything but
// white space after the value). A record may also be an array of its values
// in key order.
base::Result<std::vector<CronJob>> parse_store(std::string_view text);

namespace detail {
// parse_store's two readers, for tests that compare them. The direct one
// takes the store as format_store lays it out (keys in any order, optional
// ones maybe absent, any white space) and answers nullopt for anything else;
// the general one reads any store through a JSON value and names the first
// fault. parse_store asks the direct one first, the general one when it
// answers nullopt.
std::optional<std::vector<CronJob>> read_store_direct(std::string_view text);
base::Result<std::vector<CronJob>> read_store_value(std::string_view text);
}  // namespace detail

// What loading a store file found.
struct StoreLoad {
    std::vector<CronJob> jobs;
    // Set when a file existed but was not a store (it did not parse, or it
    // produced more than its bound) and was moved to this path, so that no
    // save overwrites it.
    std::optional<std::string> set_aside;
    // Set when a file existed but could not be opened or read (no descriptor,
    // no memory, an I/O error, no access): why, as an OS error text or "out
    // of memory". The file stays where it is and `jobs` is empty; it may
    // hold jobs, so nothing may be saved over it before it has been read.
    std::optional<std::string> unreadable;
};

// Loads the store at `path` (used as given: a relative path resolves against
// the current folder). Nothing there, or something that is not a regular
// file, loads as no jobs; a regular file that is not a store is renamed
// aside (see platform::set_aside) and loads as no jobs; one that cannot be
// opened or read is left alone and said in `unreadable`. Never fails.
StoreLoad load_store(const std::string& path);

// "Failed to save the job store <path>: <why>", the text of a save that
// failed or was not made.
std::string save_failure_text(const std::string& path, std::string_view why);

// Writes `jobs` as the whole store at `path`: the missing folders are
// created, the text goes to a temporary file in the same folder that is
// flushed to disk and renamed over the store. An error's text reads
// "Failed to save the job store <path>: <os error>"; the old store is
// untouched on failure.
base::Result<void> save_store(const std::string& path, const std::vector<CronJob>& jobs);

// Orders the saves of one service. A save copies the job list under the
// list's lock and writes it later; take a ticket while holding the list's lock
// (so ticket order is copy order), then write with it: a write whose ticket
// is older than one already written is skipped, so an older copy never lands
// after a newer one, and writes never interleave.
//
// Saves can also be queued: one drain at a time writes them, and a copy
// still waiting when a newer one comes is replaced by it (its waiter is told
// once the newer copy is written), so a slow disk holds at most one copy in
// line, never one thread per save.
class StoreWriter {
public:
    explicit StoreWriter(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }

    // Call while holding the job list's lock.
    std::uint64_t take_ticket() { return next_ticket_.fetch_add(1, std::memory_order_relaxed) + 1; }

    // The newest ticket whose copy a write has put in the store (0: none).
    // Read before reading the store, it says which copies the store holds.
    std::uint64_t landed() const { return landed_.load(std::memory_order_acquire); }

    // Saves `jobs` unless a newer ticket was already written. When it
    // returns, the store holds this copy or a newer one (unless a write
    // failed). A failed save leaves the previous store in place and is said
    // on standard error, one "[cron] " line naming the store and the error;
    // the calls that asked for it answer as usual.
    void write(std::uint64_t ticket, const std::vector<CronJob>& jobs);

    // Queues a save of `jobs`; `done` is called (on the draining thread, or
    // here) once the store holds this copy or a newer one, or the write was
    // tried and failed. True when no drain is under way: the caller must then
    // run drain() where blocking is allowed.
    bool queue(std::uint64_t ticket, std::vector<CronJob> jobs, std::function<void()> done);

    // Writes the queued copies, the newest waiting one each time, until none is left.
    void drain();

private:
    std::string path_;
    std::atomic<std::uint64_t> next_ticket_{0};
    std::mutex write_mutex_;
    std::uint64_t last_written_ = 0;  // under write_mutex_
    std::atomic<std::uint64_t> landed_{0};

    std::mutex queue_mutex_;
    // Under queue_mutex_:
    bool draining_ = false;
    std::uint64_t queued_ticket_ = 0;  // 0: nothing waiting
    std::vector<CronJob> queued_;
    std::vector<std::function<void()>> waiting_;
};

}  // namespace tavik::cron

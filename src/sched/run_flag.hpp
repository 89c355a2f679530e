// The running flag of a scheduled service, shared by the service and every
// loop it started. Clearing it also wakes the loops that sleep on it, so a
// loop notices a stop at once instead of at the end of its sleep.
#pragma once
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>

namespace tavik::sched {

class RunFlag {
public:
    bool load() const { return running_.load(); }
    void set() { running_.store(true); }
    // Clears the flag and ends every sleep under way (the sleepers then see
    // the flag as it is when they wake).
    void clear();

    // Sleeps `span` on the calling coroutine's executor, which must be a
    // strand (or a single thread); ends early when `clear` is called. A
    // cancellation of the coroutine itself still ends it with
    // operation_aborted.
    asio::awaitable<void> sleep(std::chrono::steady_clock::duration span);

private:
    struct Sleeper {
        asio::any_io_executor executor;
        std::weak_ptr<asio::steady_timer> timer;
        std::shared_ptr<std::atomic<bool>> woken;
    };
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::list<Sleeper> sleepers_;  // under mutex_
};

}  // namespace tavik::sched

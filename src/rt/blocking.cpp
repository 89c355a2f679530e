#include "rt/blocking.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include "rt/runtime.hpp"

namespace tavik::rt {

struct BlockingPool::State {
    std::size_t max_threads;
    std::chrono::milliseconds idle_timeout;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<Task> tasks;
    std::size_t threads = 0;
    std::size_t idle = 0;  // threads waiting for a task
};

namespace {
// A forked child starts a new pool on first use (the parent's is leaked: its
// threads are not in the child, and its lock may be held).
std::atomic<BlockingPool*> g_pool{nullptr};
void forget_parent_pool() { g_pool.store(nullptr); }
}  // namespace

BlockingPool& BlockingPool::global() {
    BlockingPool* p = g_pool.load(std::memory_order_acquire);
    if (p) return *p;
    static std::once_flag once;
    std::call_once(once, [] { detail::at_fork_child(&forget_parent_pool); });
    auto* fresh = new BlockingPool(kBlockingMaxThreads, std::chrono::seconds(10));
    if (g_pool.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;  // never used: its state is leaked with it, nothing else
    return *p;
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : st_(new State{max_threads, idle_timeout, {}, {}, {}, 0, 0}) {}

bool BlockingPool::submit(Task task) {
    bool start = false;
    {
        std::lock_guard lk(st_->mu);
        st_->tasks.push_back(std::move(task));
        // Every queued task beyond the idle threads wants a thread of its own.
        if (st_->tasks.size() > st_->idle && st_->threads < st_->max_threads) {
            ++st_->threads;
            start = true;
        }
    }
    if (start) {
        try {
            detail::start_thread(kBlockingName, &BlockingPool::thread_main, st_);
        } catch (const std::system_error&) {
            std::unique_lock lk(st_->mu);
            --st_->threads;
            if (st_->threads == 0) {
                // Nobody will ever run it: take it back.
                Task back = std::move(st_->tasks.back());
                st_->tasks.pop_back();
                lk.unlock();
                return false;
            }
        }
    }
    st_->cv.notify_one();
    return true;
}

void BlockingPool::thread_main(void* p) {
    auto* st = static_cast<State*>(p);
    std::unique_lock lk(st->mu);
    for (;;) {
        if (st->tasks.empty()) {
            ++st->idle;
            bool got = st->cv.wait_for(lk, st->idle_timeout, [&] { return !st->tasks.empty(); });
            --st->idle;
            if (!got) {
                --st->threads;
                return;
            }
        }
        Task task = std::move(st->tasks.front());
        st->tasks.pop_front();
        lk.unlock();
        task();
        task = nullptr;  // captured state goes before the lock is taken again
        lk.lock();
    }
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lk(st_->mu);
    return st_->threads;
}

std::size_t BlockingPool::idle_count() const {
    std::lock_guard lk(st_->mu);
    return st_->idle;
}

}  // namespace tavik::rt

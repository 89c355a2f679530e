// Shared state of the async primitives across fork().
//
// Who owns what after a fork: the child has only the thread that called
// fork(). The parent's runtime workers, and whatever they were doing, do not
// exist there, and a lock that one of them held at that moment stays locked
// for ever in the child's copy of memory. Each primitive's shared state
// therefore carries the fork generation it was made in (ForkMutex). The first
// time a state of an earlier generation is locked in the child:
//  - when its lock is free, no thread was changing the state at the fork: the
//    child adopts it and what it holds (queued values keep their place), but
//    not its waiters. Those belong to operations of the parent's runtime,
//    which the child does not continue; they are left behind as they are,
//    neither completed nor destroyed (their handlers hold executors and
//    coroutines of the parent's runtime, whose locks may be held too).
//  - when its lock is held, the state may be half changed: the child leaves
//    it alone for good. The primitive then acts closed (a queue has ended, a
//    send fails, a lock hands out guards that own nothing), and releasing it
//    leaks its memory (the parent's copy) without locking.
// A guard taken in an earlier generation unlocks nothing in a later one.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

namespace tavik::rt {

namespace detail {
// Raised by the runtime's fork handler in the child (see fork_generation()).
inline std::atomic<std::uint64_t> g_fork_generation{0};

inline std::uint64_t current_fork_generation() { return g_fork_generation.load(std::memory_order_acquire); }

// What leave_behind() keeps: a lock-free list (a lock could have been held
// at the fork), reachable for the rest of the process and never freed.
struct LeftBehind {
    LeftBehind* next = nullptr;
};
inline std::atomic<LeftBehind*> g_left_behind{nullptr};

template <class T>
struct LeftBehindValue final : LeftBehind {
    explicit LeftBehindValue(T&& x) : value(std::move(x)) {}
    T value;
};

// Keeps `v` for the rest of the process without ever running its destructor.
template <class T>
void leave_behind(T&& v) {
    LeftBehind* node = new LeftBehindValue<std::decay_t<T>>(std::move(v));
    node->next = g_left_behind.load(std::memory_order_relaxed);
    while (!g_left_behind.compare_exchange_weak(node->next, node, std::memory_order_release,
                                                std::memory_order_relaxed)) {
    }
}

// A std::mutex that knows the fork generation of the state it guards.
class ForkMutex {
public:
    enum class Took {
        locked,     // locked; the state belongs to this generation
        adopted,    // locked; the state came from a parent and is now ours
        abandoned,  // not locked: the state was left mid-change by a parent
    };

    ForkMutex() : gen_(current_fork_generation()) {}
    ForkMutex(const ForkMutex&) = delete;
    ForkMutex& operator=(const ForkMutex&) = delete;

    Took lock() {
        const std::uint64_t now = current_fork_generation();
        std::uint64_t g = gen_.load(std::memory_order_acquire);
        for (;;) {
            if (g == now) {
                mu_.lock();
                return Took::locked;
            }
            if (g == kAbandoned) return Took::abandoned;
            if (g == (kDeciding | now)) {
                // Another thread of this process decides right now (a few
                // instructions, never a wait on anything else).
                std::this_thread::yield();
                g = gen_.load(std::memory_order_acquire);
                continue;
            }
            // Made (or being decided) in an earlier generation: the first
            // thread of this one to get here decides for all.
            if (!gen_.compare_exchange_weak(g, kDeciding | now, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
                continue;
            if (mu_.try_lock()) {
                gen_.store(now, std::memory_order_release);
                return Took::adopted;
            }
            gen_.store(kAbandoned, std::memory_order_release);
            return Took::abandoned;
        }
    }
    void unlock() { mu_.unlock(); }
    // True once a parent's state has been found mid-change (see above).
    bool abandoned() const { return gen_.load(std::memory_order_acquire) == kAbandoned; }

private:
    static constexpr std::uint64_t kDeciding = std::uint64_t{1} << 63;
    static constexpr std::uint64_t kAbandoned = ~std::uint64_t{0};

    std::mutex mu_;
    std::atomic<std::uint64_t> gen_;
};

// Scoped lock of a primitive's state `S` (which has a ForkMutex `mu` and a
// `forget_parent_locked()` that leaves the parent's waiters behind). False
// when the state was abandoned: then nothing of it may be touched.
template <class S>
class StateLock {
public:
    explicit StateLock(S& s) : s_(&s) {
        switch (s.mu.lock()) {
            case ForkMutex::Took::locked:
                owns_ = true;
                break;
            case ForkMutex::Took::adopted:
                owns_ = true;
                s.forget_parent_locked();
                break;
            case ForkMutex::Took::abandoned:
                owns_ = false;
                break;
        }
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    ~StateLock() {
        if (owns_) s_->mu.unlock();
    }
    explicit operator bool() const { return owns_; }

private:
    S* s_;
    bool owns_ = false;
};

// How a guard holds its lock: alone (released by unlock()) or beside other
// readers (released by unlock_shared()).
enum class Hold { exclusive, shared };

// Owns one hold of a Lock until destroyed, unlocked or assigned over; an
// empty guard owns nothing. A guard taken in an earlier fork generation
// unlocks nothing (see above).
template <class Lock, Hold H>
class LockGuard {
public:
    LockGuard() = default;
    explicit LockGuard(Lock* l) : l_(l), gen_(current_fork_generation()) {}
    LockGuard(LockGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)), gen_(o.gen_) {}
    LockGuard& operator=(LockGuard&& o) noexcept {
        if (this != &o) {
            unlock();
            l_ = std::exchange(o.l_, nullptr);
            gen_ = o.gen_;
        }
        return *this;
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    ~LockGuard() { unlock(); }

    bool owns_lock() const { return l_ != nullptr; }
    void unlock() {
        Lock* l = std::exchange(l_, nullptr);
        if (!l || gen_ != current_fork_generation()) return;
        if constexpr (H == Hold::shared)
            l->unlock_shared();
        else
            l->unlock();
    }

private:
    Lock* l_ = nullptr;
    std::uint64_t gen_ = 0;  // fork generation the lock was taken in
};

}  // namespace detail

}  // namespace tavik::rt

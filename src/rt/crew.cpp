#include "rt/crew.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

#include "rt/fork_state.hpp"
#include "rt/runtime.hpp"

namespace tavik::rt {

namespace {

// How long a caller that has done its share looks out for the helpers still
// inside (giving the CPU to anyone who wants it between looks) before it
// sleeps until they leave: about one piece of work.
constexpr std::chrono::microseconds kLastHelpers{100};

}  // namespace

// `gate` holds in one word the seats that the work still offers (its low
// half; 0 while nothing is offered) and the helpers inside that work (its
// high half). A helper takes a seat and counts itself inside in one step, so
// it runs a caller's work only while that work is offered; the caller takes
// back the seats nobody took and waits until nobody is inside before its
// work goes. `offers` counts the offers: sleeping helpers wait for it to
// change.
struct Crew::State {
    static constexpr std::uint32_t kSeats = 0xFFFF;
    static constexpr std::uint32_t kInside = 0x10000;

    explicit State(const char* n) : name(n), generation(fork_generation()) {}

    const char* name;
    const std::uint64_t generation;  // the fork generation it serves
    std::atomic<bool> taken{false};
    std::size_t threads = 0;  // started; changed only by the caller that has the crew
    std::atomic<const SharedWork*> work{nullptr};  // what the seats of `gate` offer
    std::atomic<std::uint32_t> gate{0};
    std::atomic<std::uint32_t> offers{0};

    // True once a seat was taken; false when none is offered.
    bool try_join() {
        std::uint32_t g = gate.load(std::memory_order_acquire);
        while ((g & kSeats) != 0)
            if (gate.compare_exchange_weak(g, g - 1 + kInside, std::memory_order_acquire, std::memory_order_acquire))
                return true;
        return false;
    }

    static void helper_main(void* p) {
        auto* s = static_cast<State*>(p);
        for (;;) {
            const std::uint32_t seen = s->offers.load(std::memory_order_acquire);
            if (!s->try_join()) {
                s->offers.wait(seen, std::memory_order_acquire);  // until the next offer
                continue;
            }
            const SharedWork* w = s->work.load(std::memory_order_relaxed);
            w->run(w->arg);
            if (s->gate.fetch_sub(kInside, std::memory_order_release) == kInside) s->gate.notify_all();
        }
    }

    // Starts one more helper; false when none can be started.
    bool start_helper() {
        try {
            detail::start_thread(name, &State::helper_main, this);
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    void share(const SharedWork& w, std::size_t helpers) {
        helpers = std::min(helpers, available_cpus() - 1);
        while (threads < helpers && start_helper()) ++threads;
        helpers = std::min(helpers, threads);
        if (helpers > 0) {
            work.store(&w, std::memory_order_relaxed);
            gate.fetch_add(static_cast<std::uint32_t>(helpers), std::memory_order_release);
            offers.fetch_add(1, std::memory_order_release);
            // As many wake-ups as seats: a helper that is awake already sees
            // the offer before it sleeps again.
            for (std::size_t i = 0; i < helpers; ++i) offers.notify_one();
        }
        w.run(w.arg);
        if (helpers == 0) return;
        gate.fetch_and(~kSeats, std::memory_order_acq_rel);
        const auto until = std::chrono::steady_clock::now() + kLastHelpers;
        for (auto g = gate.load(std::memory_order_acquire); g != 0; g = gate.load(std::memory_order_acquire)) {
            if (std::chrono::steady_clock::now() < until)
                ::sched_yield();
            else
                gate.wait(g, std::memory_order_acquire);
        }
    }
};

Crew::State* Crew::state() {
    State* s = state_.load(std::memory_order_acquire);
    if (s && s->generation == fork_generation()) return s;
    // None yet, or the parent's in a forked child (its helpers are not
    // there, and a parent thread may have had the crew): a new one, the old
    // one left as it is. The runtime's fork handler moves the generation on.
    detail::watch_fork();
    auto* fresh = new State(name_);
    if (state_.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;  // another caller's came first
    return s;
}

void Crew::share(const SharedWork& work, std::size_t helpers) {
    State* s = helpers > 0 ? state() : nullptr;
    if (!s || s->taken.exchange(true, std::memory_order_acquire)) {
        work.run(work.arg);
        return;
    }
    s->share(work, helpers);
    s->taken.store(false, std::memory_order_release);
}

}  // namespace tavik::rt

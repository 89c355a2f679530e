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

using Clock = std::chrono::steady_clock;

// How long a caller that has done its share looks out for the helpers still
// inside (giving the CPU to anyone who wants it between looks) before it
// sleeps until they leave: about one piece of work.
constexpr std::chrono::microseconds kLastHelpers{100};

// Until `done` answers true, giving the CPU to anyone who wants it between
// looks, and for `span` at most; answers what it answered last.
template <class Done>
bool look_out(Clock::duration span, Done&& done) {
    const auto until = Clock::now() + span;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= until) return false;
        ::sched_yield();
    }
}

}  // namespace

// `gate` holds in one word the seats that the work still offers (its low
// half; 0 while nothing is offered) and the helpers inside that work (its
// high half). A helper takes a seat and counts itself inside in one step, so
// it runs a caller's work only while that work is offered; the caller takes
// back the seats nobody took and waits until nobody is inside before its
// work goes. `offers` counts the offers: sleeping helpers wait for it to
// change.
//
// Waking a sleeping helper takes a while (on a virtual machine, longer than
// a small piece of work), so when pieces come about as fast as they take,
// helpers that leave one look out for the next as long as one took, instead
// of sleeping at once: `lookout_ns`, set by each caller for its helpers. The
// time they spend so is at most what the piece took on each of them, and
// pieces that come farther apart cost nothing between them.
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
    std::atomic<std::int64_t> lookout_ns{0};  // how long helpers that leave look out for the next piece
    Clock::time_point last_start{}, last_end{};  // of the last piece shared; the caller's own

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
            for (;;) {
                const SharedWork* w = s->work.load(std::memory_order_relaxed);
                w->run(w->arg);
                const auto lookout = std::chrono::nanoseconds(s->lookout_ns.load(std::memory_order_relaxed));
                if (s->gate.fetch_sub(kInside, std::memory_order_release) == kInside) s->gate.notify_all();
                if (lookout.count() <= 0 || !look_out(lookout, [s] { return s->try_join(); })) break;
            }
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
        const auto start = Clock::now();
        if (helpers > 0) {
            // Pieces about as far apart as the last one took: its helpers
            // look out for the next one that long.
            const auto took = last_end - last_start;
            const bool close = last_end != Clock::time_point{} && start - last_end <= took;
            lookout_ns.store(close ? std::chrono::duration_cast<std::chrono::nanoseconds>(took).count() : 0,
                             std::memory_order_relaxed);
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
        if (!look_out(kLastHelpers, [this] { return gate.load(std::memory_order_acquire) == 0; }))
            for (auto g = gate.load(std::memory_order_acquire); g != 0; g = gate.load(std::memory_order_acquire))
                gate.wait(g, std::memory_order_acquire);
        last_start = start;
        last_end = Clock::now();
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

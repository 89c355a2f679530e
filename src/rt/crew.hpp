// Helper threads for CPU-bound work that a calling thread shares: the caller
// works too, and the helpers that are free join it.
//
// The helpers of a crew are started when work first asks for them, no more
// than the CPUs the process may use less one, and kept for the rest of the
// process as the runtime's workers are (rt/runtime.hpp): at exit they sleep
// and go with the process, nothing joins them. The work that is offered wakes
// as many helpers as it has seats for, and a helper without work sleeps, but
// for one case: while pieces of work come about as fast as they take, a
// helper that leaves one looks out for the next (giving way to any other
// thread that wants the CPU) for as long as the last one took. So a piece
// costs its own processor time, one wake-up per helper that joins it, and at
// most that much again for the helpers' look-out; pieces that come farther
// apart cost nothing between them.
//
// One caller at a time has a crew; another one meanwhile does its work
// alone. A forked child has none of the crew's threads: it leaves the
// parent's crew as it is and makes a new one on first use.
//
// Ownership: the crew's state of each fork generation is made once and
// never freed (helpers that sleep in it hold it). Locking: no lock; one atomic
// word decides who is inside the work (see the .cpp).
#pragma once
#include <atomic>
#include <cstddef>

namespace tavik::rt {

// Work to share: run(arg) takes pieces of it until none is left; any number
// of threads may run it at once, and each piece is done by exactly one.
struct SharedWork {
    void (*run)(void*);
    void* arg;
};

class Crew {
public:
    // `name`: the helpers' thread name (at most 15 bytes are kept).
    explicit constexpr Crew(const char* name) : name_(name) {}
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // Runs `work` on this thread and on up to `helpers` helpers of the crew
    // (fewer where the process may use fewer CPUs, or when no thread can be
    // started); returns once every helper that joined has left it. While
    // another caller has the crew, runs `work` on this thread alone.
    void share(const SharedWork& work, std::size_t helpers);

    struct State;  // in the .cpp

private:
    State* state();

    const char* name_;
    std::atomic<State*> state_{nullptr};
};

}  // namespace tavik::rt

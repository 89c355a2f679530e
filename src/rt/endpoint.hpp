// One end of a channel: the one-shot's sender and receiver (rt/oneshot.hpp),
// the queue's senders and receiver (rt/queue.hpp).
//
// An end owns a share of the channel's state and leaves the channel exactly
// once: when it is destroyed, assigned over, or given up early. Leaving takes
// the channel's lock, records the departure there (`Derived::leave_locked`,
// which takes out of the state whatever must be completed or dropped), and
// does the rest after the lock is released, so that no waiter's completion
// and no value's destructor runs under it. In a forked child that finds the
// state abandoned by a parent thread (rt/fork_state.hpp), the end leaves its
// share behind instead: nothing of that state may be touched.
#pragma once
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "rt/fork_state.hpp"

namespace tavik::rt::detail {

// The base of an end `Derived` of a channel whose state is `State`.
// `Derived` provides, reachable from here (it befriends its Endpoint), how it
// leaves when it is destroyed or assigned over:
//   static auto leave_locked(State&)  // the channel's lock is held; returns a
//                                     // callable run once the lock is released
template <class Derived, class State>
class Endpoint {
public:
    Endpoint(Endpoint&&) noexcept = default;
    Endpoint& operator=(Endpoint&& o) noexcept {
        if (this != &o) {
            leave();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~Endpoint() { leave(); }

protected:
    Endpoint() = default;
    explicit Endpoint(std::shared_ptr<State> st) : st_(std::move(st)) {}

    // Leaves the channel now, the way `under_lock(State&)` records it (called
    // with the lock held; the callable it returns runs once the lock has been
    // released). False when there was nothing to leave: this end had left
    // already, or the state was abandoned and its share is left behind.
    template <class F>
    bool leave(F&& under_lock) {
        if (!st_) return false;
        std::shared_ptr<State> st = std::move(st_);
        std::optional<std::invoke_result_t<F&, State&>> after;
        {
            StateLock lk(*st);
            if (!lk) {
                leave_behind(std::move(st));
                return false;
            }
            after.emplace(under_lock(*st));
        }
        (*after)();
        return true;
    }
    void leave() {
        leave([](State& st) { return Derived::leave_locked(st); });
    }

    std::shared_ptr<State> st_;
};

}  // namespace tavik::rt::detail

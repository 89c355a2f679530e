// A value behind one mutex that a failure inside a locked section poisons for
// good, like a lock whose holder crashed: later sections are refused.
#pragma once
#include <mutex>
#include <utility>

namespace tavik::base {

template <class T>
class Poisonable {
public:
    // Runs f(value) under the lock and returns what it returns; once poisoned,
    // returns on_poisoned() instead (which may throw). An exception thrown by
    // `f` poisons the value and is rethrown.
    template <class F, class P>
    auto with(F&& f, P&& on_poisoned) -> decltype(f(std::declval<T&>())) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (poisoned_) return on_poisoned();
        try {
            return f(value_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
    T value_{};              // guarded by mutex_
};

}  // namespace tavik::base

/*
 * Provides the process-wide Clock, which reads the time from the system clock and sleeps through
 * RunFlag, so a loop's sleep ends as soon as its flag is cleared.
 */
#include "sched/loop.hpp"

#include <algorithm>

namespace tavik::sched {

namespace {

class SystemClock final : public Clock {
public:
    std::int64_t now_us() override {
        using namespace std::chrono;
        // A time before 1970 gives a negative count, which is clamped to 0.
        return std::max<std::int64_t>(0, duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
    }
    std::chrono::steady_clock::duration sleep_room() override {
        using Steady = std::chrono::steady_clock;
        // The time left until steady_clock's largest time point, so a sleep's end never overflows.
        return Steady::time_point::max() - Steady::now();
    }
    asio::awaitable<void> sleep(RunFlag& running, std::chrono::steady_clock::duration span) override {
        return running.sleep(span);
    }
};

}  // namespace

Clock& system_clock() {
    // Built on the first call and kept for the whole process.
    static SystemClock clock;
    return clock;
}

}  // namespace tavik::sched

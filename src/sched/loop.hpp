// What the loop of a scheduled service (the cron scheduler, the heartbeat) is
// driven by. A loop knows no Python: it reads the time from a Clock, sleeps
// through it, and asks a function of its service to call the service's
// callback, which answers with a CallOutcome. The binding gives the system
// clock and a function that calls the Python callback
// (sched/callback_py.hpp); a test gives a clock of its own and needs no
// interpreter and no real waiting.
//
// Ownership: a loop holds its clock by reference (the system clock lives for
// the process; a test's outlives the loops it drives) and everything else by
// value or shared handle, so it outlives the service object that started it.
#pragma once
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "sched/run_flag.hpp"

namespace tavik::sched {

class Clock {
public:
    virtual ~Clock() = default;

    // Microseconds since the Unix epoch by the system clock (UTC); 0 for a
    // clock before 1970.
    virtual std::int64_t now_us() = 0;
    // The same in milliseconds, the part below a millisecond dropped.
    std::int64_t now_ms() { return now_us() / 1000; }

    // How long a sleep that starts now may last at most: the sleep's own
    // clock must not pass its end.
    virtual std::chrono::steady_clock::duration sleep_room() = 0;

    // Sleeps `span` (at most sleep_room()) on the calling coroutine's
    // executor, a strand. Clearing `running` ends the sleep at once, also
    // when it came just before the call.
    virtual asio::awaitable<void> sleep(RunFlag& running, std::chrono::steady_clock::duration span) = 0;
};

// The system clock, with sleeps on the runtime's timers (RunFlag::sleep).
Clock& system_clock();

// What one call of a service's callback came to.
struct CallOutcome {
    enum class Kind {
        no_callback,  // none was set: nothing was called
        answered,     // it returned, and its awaitable ended well
        failed,       // it or its awaitable raised: `text` says what
        exiting,      // the interpreter is exiting: no callback can run any more
    };
    Kind kind = Kind::no_callback;
    // answered: the answer's text, when the service reads it; failed: the
    // failure text ("<qualified type name>: <message>").
    std::string text;

    static CallOutcome answered(std::string answer = {}) { return {Kind::answered, std::move(answer)}; }
    static CallOutcome failed(std::string failure) { return {Kind::failed, std::move(failure)}; }
    static CallOutcome exiting() { return {Kind::exiting, {}}; }
};

}  // namespace tavik::sched

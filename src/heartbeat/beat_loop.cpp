#include "heartbeat/beat_loop.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "heartbeat/heartbeat.hpp"
#include "platform/log.hpp"

namespace tavik::heartbeat {

namespace {

void log(std::string text) { platform::write_stderr_line("[heartbeat] " + std::move(text)); }

// Sleeps `seconds`; a span that would pass the end of the sleep's clock
// sleeps kLongestSleepS instead. A stop ends the sleep early.
asio::awaitable<void> sleep_seconds(sched::Clock& clock, sched::RunFlag& running, std::uint64_t seconds) {
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(clock.sleep_room());
    if (room.count() < 0 || seconds > static_cast<std::uint64_t>(room.count())) seconds = kLongestSleepS;
    co_await clock.sleep(running, std::chrono::seconds(seconds));
}

// What a beat came to.
struct Beat {
    std::optional<std::string> failure;  // its text when the beat failed
    bool exiting = false;                // the interpreter is exiting: no beat can run any more
};

asio::awaitable<Beat> heartbeat_tick(const std::string& file, const Beater& beat) {
    if (is_heartbeat_empty(read_heartbeat_file(file))) co_return Beat{};
    log("Checking for tasks...");
    sched::CallOutcome outcome = co_await beat();
    switch (outcome.kind) {
        case sched::CallOutcome::Kind::no_callback:
            co_return Beat{};
        case sched::CallOutcome::Kind::answered:
            log(answer_is_ok(outcome.text) ? "OK (no action needed)" : "Completed task");
            co_return Beat{};
        case sched::CallOutcome::Kind::failed:
            co_return Beat{"Callback error: " + outcome.text};
        case sched::CallOutcome::Kind::exiting:
            break;
    }
    co_return Beat{{}, true};
}

}  // namespace

asio::awaitable<void> heartbeat_loop(std::string workspace, std::uint64_t interval_s,
                                     std::shared_ptr<sched::RunFlag> running, Beater beat, sched::Clock& clock) {
    const std::string file = heartbeat_file_path(workspace);
    log("Started (every " + std::to_string(interval_s) + "s)");
    while (running->load()) {
        co_await sleep_seconds(clock, *running, interval_s);
        if (!running->load()) break;
        Beat done = co_await heartbeat_tick(file, beat);
        if (done.exiting) break;
        if (done.failure) log("Error: " + *done.failure);
    }
}

}  // namespace tavik::heartbeat

// The heartbeat's loop and one beat (no Python here). The callback is
// reached through a Beater and the time through a sched::Clock, both given
// by the caller: the binding gives the Python callback and the system clock
// (heartbeat/heartbeat_py.cpp), a test gives its own.
#pragma once
#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sched/loop.hpp"
#include "sched/run_flag.hpp"

namespace tavik::heartbeat {

// Calls the heartbeat callback with the heartbeat prompt and tells what the
// call came to; `answered` carries the answer's text. The loop that holds it
// keeps it until its last call has ended.
using Beater = std::function<asio::awaitable<sched::CallOutcome>()>;

// The loop behind HeartbeatService.start: writes "[heartbeat] Started (every
// Ns)", then, while `running` is set, sleeps `interval_s` seconds (an
// interval the sleep's clock cannot hold sleeps kLongestSleepS), and, if
// `running` is still set, beats.
// A beat reads the heartbeat file afresh; when it holds something to act on
// (is_heartbeat_empty), it writes "[heartbeat] Checking for tasks...", calls
// the beater, and writes "[heartbeat] OK (no action needed)" or
// "[heartbeat] Completed task" by the answer (answer_is_ok); no callback set
// writes nothing more; a failed call writes "[heartbeat] Error: Callback
// error: " and the failure text.
// The loop ends when it finds `running` cleared before or after a sleep (a
// clear ends the sleep at once), or when a beat finds the interpreter
// exiting. It never changes `running`.
asio::awaitable<void> heartbeat_loop(std::string workspace, std::uint64_t interval_s,
                                     std::shared_ptr<sched::RunFlag> running, Beater beat, sched::Clock& clock);

}  // namespace tavik::heartbeat

// Python class HeartbeatService: a loop on the runtime that, every interval,
// reads HEARTBEAT.md and, when it holds something to act on, calls the
// Python callback with the heartbeat prompt and awaits its answer.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/utf8.hpp"
#include "cron/callback_py.hpp"
#include "cron/run_flag.hpp"
#include "heartbeat/heartbeat.hpp"
#include "platform/log.hpp"
#include "py/binding.hpp"
#include "py/str_path.hpp"
#include "rt/bridge_py.hpp"

namespace tavik::heartbeat {

namespace {

using py::PyObjectHandle;
using py::PyRef;

struct HeartbeatService {
    std::string workspace;  // path bytes
    cron::SharedSlot slot;
    std::shared_ptr<cron::RunFlag> running;
    std::uint64_t interval_s = kDefaultIntervalS;
    bool enabled = true;
};

struct Done {};

void log(std::string text) { platform::write_stderr_line("[heartbeat] " + std::move(text)); }

// Sleeps `seconds` on the runtime's timer; a span that would pass the end of
// the clock sleeps kLongestSleepS instead. A stop ends the sleep early.
asio::awaitable<void> sleep_seconds(cron::RunFlag& running, std::uint64_t seconds) {
    using Clock = std::chrono::steady_clock;
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - Clock::now());
    if (room.count() < 0 || seconds > static_cast<std::uint64_t>(room.count())) seconds = kLongestSleepS;
    co_await running.sleep(std::chrono::seconds(seconds));
}

PyRef prompt_arg() { return py::to_py(kHeartbeatPrompt); }

// The answer's text (interpreter lock held); the binding layer's TypeError
// when it is not a str. Lone surrogates read as U+FFFD: only the token test
// looks at it.
rt::Result<std::string> answer_text(PyObject* answer) {
    if (!PyUnicode_Check(answer)) return rt::WorkError::from_py_error(py::conversion_error(answer, py::kTextName));
    PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(answer, "utf-8", "surrogatepass"));
    if (!bytes) {
        PyErr_Clear();
        return std::string();
    }
    return base::utf8_lossy(std::string_view(PyBytes_AS_STRING(bytes.get()),
                                             static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))));
}

// What a beat came to.
struct Beat {
    std::optional<std::string> failure;  // its text when the beat failed
    bool exiting = false;                // the interpreter is exiting: no beat can run any more
};

asio::awaitable<Beat> heartbeat_tick(const std::string& file, const cron::SharedSlot& slot,
                                                           const rt::TaskLocals& locals) {
    if (is_heartbeat_empty(read_heartbeat_file(file))) co_return Beat{};
    log("Checking for tasks...");
    PyObjectHandle callback = co_await cron::copy_callback(slot);
    if (!callback) co_return Beat{};
    rt::Result<PyObjectHandle> answer = co_await cron::call_and_await(std::move(callback), locals, &prompt_arg);
    if (answer.ok()) {
        auto text = co_await rt::run_with_gil([&] { return answer_text(answer.value().get()); });
        if (!text) co_return Beat{{}, true};
        if (text->ok()) {
            log(answer_is_ok(text->value()) ? "OK (no action needed)" : "Completed task");
            co_return Beat{};
        }
        answer = std::move(text->error());
    }
    std::optional<std::string> failure = co_await cron::failure_text(std::move(answer.error()));
    if (!failure) co_return Beat{{}, true};
    co_return Beat{"Callback error: " + *failure};
}

asio::awaitable<rt::Result<Done>> heartbeat_loop(std::string workspace, std::uint64_t interval_s,
                                                 cron::SharedSlot slot, std::shared_ptr<cron::RunFlag> running,
                                                 rt::TaskLocals locals) {
    const std::string file = heartbeat_file_path(workspace);
    log("Started (every " + std::to_string(interval_s) + "s)");
    while (running->load()) {
        co_await sleep_seconds(*running, interval_s);
        if (!running->load()) break;
        Beat beat = co_await heartbeat_tick(file, slot, locals);
        if (beat.exiting) break;
        if (beat.failure) log("Error: " + *beat.failure);
    }
    co_return Done{};
}

PyRef start(const HeartbeatService& hb) {
    if (!hb.enabled)
        return rt::future_to_awaitable([]() -> rt::Result<Done> { return Done{}; },
                                       [](Done&&) { return py::none(); });
    hb.running->set();
    return rt::future_to_awaitable(
        [workspace = hb.workspace, interval = hb.interval_s, slot = hb.slot,
         running = hb.running](const rt::TaskLocals& locals) {
            return heartbeat_loop(workspace, interval, slot, running, locals);
        },
        [](Done&&) { return py::none(); });
}

void stop(const HeartbeatService& hb) { hb.running->clear(); }

asio::awaitable<rt::Result<std::optional<PyObjectHandle>>> trigger(cron::SharedSlot slot, rt::TaskLocals locals) {
    PyObjectHandle callback = co_await cron::copy_callback(slot);
    if (!callback) co_return std::optional<PyObjectHandle>();
    rt::Result<PyObjectHandle> answer = co_await cron::call_and_await(std::move(callback), locals, &prompt_arg);
    if (!answer.ok()) co_return std::move(answer.error());
    auto checked = co_await rt::run_with_gil([&]() -> std::optional<rt::WorkError> {
        PyObject* a = answer.value().get();
        if (PyUnicode_Check(a)) return std::nullopt;
        return rt::WorkError::from_py_error(py::conversion_error(a, py::kTextName));
    });
    if (!checked) co_return rt::WorkError::runtime_error("the interpreter is exiting");
    if (*checked) co_return std::move(**checked);
    co_return std::optional<PyObjectHandle>(std::move(answer.value()));
}

PyRef trigger_now(const HeartbeatService& hb) {
    return rt::future_to_awaitable(
        [slot = hb.slot](const rt::TaskLocals& locals) { return trigger(slot, locals); },
        [](std::optional<PyObjectHandle>&& answer) { return answer ? answer->ref() : py::none(); });
}

void set_callback(const HeartbeatService& hb, PyObject* callback) { cron::replace_callback(hb.slot, callback); }

bool enabled_of(const HeartbeatService& hb) { return hb.enabled; }
std::uint64_t interval_of(const HeartbeatService& hb) { return hb.interval_s; }
bool is_running(const HeartbeatService& hb) { return hb.running->load(); }
std::string heartbeat_file(const HeartbeatService& hb) {
    return base::utf8_lossy(heartbeat_file_path(hb.workspace));
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

struct HeartbeatServiceClass {
    using Record = HeartbeatService;
    static constexpr const char* name = "HeartbeatService";
    static constexpr const char* signature = "(workspace, on_heartbeat=None, interval_s=None, enabled=True)";
    static constexpr const char* description =
        "Periodic heartbeat service that wakes the agent to check for tasks.\n\n"
        "The agent reads HEARTBEAT.md from the workspace and executes any\n"
        "tasks listed there. If nothing needs attention, it replies HEARTBEAT_OK.";
    using Collected = py::GcFields<&HeartbeatService::slot>;
    static HeartbeatService create(py::StrPath workspace, PyObject* on_heartbeat,
                                   std::optional<std::uint64_t> interval_s, bool enabled) {
        HeartbeatService hb;
        hb.workspace = std::move(workspace.bytes);
        hb.slot = cron::make_slot(on_heartbeat);
        hb.running = std::make_shared<cron::RunFlag>();
        hb.interval_s = interval_s.value_or(kDefaultIntervalS);
        hb.enabled = enabled;
        return hb;
    }
    static std::string repr(const HeartbeatService& hb) {
        return "HeartbeatService(workspace=" + py::quoted_path(hb.workspace) + ", interval=" +
               std::to_string(hb.interval_s) + "s, enabled=" + bool_text(hb.enabled) +
               ", running=" + bool_text(hb.running->load()) + ")";
    }
    static inline PyGetSetDef getset[] = {
        py::getter<HeartbeatServiceClass, &enabled_of>("enabled", "Check if enabled."),
        py::getter<HeartbeatServiceClass, &interval_of>("interval_s", "Get interval in seconds."),
        py::getter<HeartbeatServiceClass, &is_running>("is_running", "Check if the service is running."),
        py::getter<HeartbeatServiceClass, &heartbeat_file>("heartbeat_file", "Get the heartbeat file path."),
        {},
    };
    static inline PyMethodDef methods[] = {
        py::method<HeartbeatServiceClass, "start()", &start>("Start the heartbeat service."),
        py::method<HeartbeatServiceClass, "stop()", &stop>("Stop the heartbeat service."),
        py::method<HeartbeatServiceClass, "trigger_now()", &trigger_now>("Manually trigger a heartbeat."),
        py::method<HeartbeatServiceClass, "set_callback(callback)", &set_callback>("Set the callback function."),
        {},
    };
};

}  // namespace
}  // namespace tavik::heartbeat

TAVIK_REGISTER_CLASS(HeartbeatService, tavik::heartbeat::HeartbeatServiceClass)

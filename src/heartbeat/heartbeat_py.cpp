// Python class HeartbeatService: start() hands the heartbeat loop of
// heartbeat/beat_loop.hpp to the bridge, with the Python callback as its
// beater and the system clock; trigger_now() calls the callback once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "heartbeat/beat_loop.hpp"
#include "heartbeat/heartbeat.hpp"
#include "py/binding.hpp"
#include "py/str_path.hpp"
#include "rt/bridge_py.hpp"
#include "sched/callback_py.hpp"
#include "sched/loop.hpp"
#include "sched/run_flag.hpp"

namespace tavik::heartbeat {

namespace {

using py::PyObjectHandle;
using py::PyRef;
using sched::Done;

struct HeartbeatService {
    std::string workspace;  // path bytes
    sched::SharedSlot slot;
    std::shared_ptr<sched::RunFlag> running;
    std::uint64_t interval_s = kDefaultIntervalS;
    bool enabled = true;
};

PyRef prompt_arg() { return py::to_py(kHeartbeatPrompt); }

// The answer converted as the binding layer converts text (interpreter lock
// held): a value that is not a str fails with the binding layer's TypeError,
// a str holding a lone surrogate with the interpreter's UnicodeEncodeError.
// The view is into the str and valid while it lives.
rt::PyOutcome<std::string_view> answer_view(PyObject* answer) {
    try {
        return py::from_py<std::string_view>(answer);
    } catch (const py::PyError& e) {
        return rt::WorkError::from_py_error(e);
    }
}

// The answer's text for the token test, or answer_view's failure.
rt::PyOutcome<std::string> answer_text(PyObject* answer) {
    rt::PyOutcome<std::string_view> text = answer_view(answer);
    if (!text.ok()) return std::move(text).failure();
    return std::string(text.value());
}

// Beats through the Python callback, called with the heartbeat prompt in the
// task locals of the start() call; the answer must be a str.
Beater beater(const sched::SharedSlot& slot, const rt::TaskLocals& locals) {
    return [slot, locals] { return sched::run_callback(slot, locals, &prompt_arg, &answer_text); };
}

PyRef start(const HeartbeatService& hb) {
    if (!hb.enabled)
        return rt::future_to_awaitable([]() -> base::Result<Done> { return Done{}; },
                                       [](Done&&) { return py::none(); });
    hb.running->set();
    return rt::future_to_awaitable(
        [workspace = hb.workspace, interval = hb.interval_s, slot = hb.slot,
         running = hb.running](const rt::TaskLocals& locals) {
            return sched::as_work(
                heartbeat_loop(workspace, interval, running, beater(slot, locals), sched::system_clock()));
        },
        [](Done&&) { return py::none(); });
}

void stop(const HeartbeatService& hb) { hb.running->clear(); }

// The callback's answer, or the exception it raised, as it is: trigger_now's
// awaiter gets it unchanged.
asio::awaitable<rt::PyOutcome<std::optional<PyObjectHandle>>> trigger(sched::SharedSlot slot, rt::TaskLocals locals) {
    PyObjectHandle callback = co_await sched::copy_callback(slot);
    if (!callback) co_return std::optional<PyObjectHandle>();
    rt::PyOutcome<PyObjectHandle> answer = co_await sched::call_and_await(std::move(callback), locals, &prompt_arg);
    if (!answer.ok()) co_return std::move(answer).failure();
    // The answer must convert as text; the str itself is what the awaiter gets.
    auto checked = co_await rt::run_with_gil([&]() -> std::optional<rt::PyFailure> {
        rt::PyOutcome<std::string_view> text = answer_view(answer.value().get());
        if (text.ok()) return std::nullopt;
        return std::move(text).failure();
    });
    if (!checked) co_return base::Error::runtime("the interpreter is exiting");
    if (*checked) co_return std::move(**checked);
    co_return std::optional<PyObjectHandle>(std::move(answer.value()));
}

PyRef trigger_now(const HeartbeatService& hb) {
    return rt::future_to_awaitable(
        [slot = hb.slot](const rt::TaskLocals& locals) { return trigger(slot, locals); },
        [](std::optional<PyObjectHandle>&& answer) { return answer ? answer->ref() : py::none(); });
}

void set_callback(const HeartbeatService& hb, PyObject* callback) { sched::replace_callback(hb.slot, callback); }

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
        hb.slot = sched::make_slot(on_heartbeat);
        hb.running = std::make_shared<sched::RunFlag>();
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

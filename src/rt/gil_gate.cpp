#include "rt/gil_gate.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "rt/py_callback.hpp"

namespace tavik::rt {

using py::PyRef;

namespace {

std::atomic<int> g_gil_in_flight{0};
std::atomic<bool> g_exiting{false};
bool g_exit_hook_installed = false;  // lock held

// The exit hook waits here for the acquisitions in progress (leaked: runtime
// threads may still use it while static destructors run).
struct ExitGate {
    std::mutex mu;
    std::condition_variable cv;
};
ExitGate& exit_gate() {
    static auto* g = new ExitGate();
    return *g;
}

// An acquisition in progress has ended.
void gil_released() noexcept {
    if (g_gil_in_flight.fetch_sub(1) == 1 && g_exiting.load()) {
        ExitGate& g = exit_gate();
        std::lock_guard lk(g.mu);
        g.cv.notify_all();
    }
}

// Runs from atexit, before the interpreter starts finalizing: no runtime
// thread may take the lock from now on, and those about to are let through
// (bounded).
PyObject* exit_hook(PyObject* const*, Py_ssize_t) {
    g_exiting.store(true);
    Py_BEGIN_ALLOW_THREADS;
    ExitGate& g = exit_gate();
    std::unique_lock lk(g.mu);
    g.cv.wait_for(lk, std::chrono::seconds(2), [] { return g_gil_in_flight.load() <= 0; });
    Py_END_ALLOW_THREADS;
    return detail::none_result();
}

}  // namespace

void install_exit_hook() {
    if (g_exit_hook_installed) return;
    g_exit_hook_installed = true;
    // Acquisitions that threads of the parent had in progress do not exist
    // in a forked child.
    detail::at_fork_child([] { g_gil_in_flight.store(0); });
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    PyRef hook = atexit ? detail::make_callback(&exit_hook) : PyRef();
    PyRef r = hook ? PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())) : PyRef();
    if (!r) PyErr_Clear();
}

asio::io_context& runtime_for_python() {
    auto& io = runtime_get();
    install_exit_hook();
    return io;
}

RuntimeGil RuntimeGil::acquire() noexcept {
    RuntimeGil g;
    g_gil_in_flight.fetch_add(1);
    if (g_exiting.load() || py::interpreter_finalizing()) {
        gil_released();
        return g;
    }
    g.counted_ = true;
    // Give this thread a Python thread state that it keeps: without one,
    // every acquisition would create and destroy a thread state.
    thread_local bool t_has_state = false;
    if (!t_has_state) {
        t_has_state = true;
        PyGILState_Ensure();
        PyEval_SaveThread();
    }
    g.gil_.emplace(py::GilGuard::acquire());
    return g;
}

RuntimeGil::RuntimeGil(RuntimeGil&& o) noexcept : counted_(std::exchange(o.counted_, false)) {
    if (o.gil_) {
        gil_.emplace(std::move(*o.gil_));
        o.gil_.reset();
    }
}

RuntimeGil::~RuntimeGil() {
    gil_.reset();
    if (counted_) gil_released();
}

}  // namespace tavik::rt

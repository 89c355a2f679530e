// sources: src/py/core.cpp src/py/args.cpp src/py/class.cpp src/py/method.cpp src/platform/os.cpp
// sources: src/rt/runtime.cpp src/rt/blocking.cpp src/rt/bridge_py.cpp src/rt/eager.cpp src/rt/gil_gate.cpp
// sources: src/rt/handoff_future.cpp src/rt/loop_inbox.cpp src/rt/py_await.cpp src/rt/py_call.cpp
// sources: src/rt/py_callback.cpp src/rt/py_names.cpp src/rt/task_locals.cpp src/rt/work_error.cpp
// A test-only extension module ("bridge_probe") over the runtime bridge, built
// with the test programs and used by tests/test_bridge.py. It gives Python direct handles on the bridge paths
// that the module's own classes reach only in some situations: crashing work,
// work cancelled on a timer, work that calls back into Python and awaits the
// awaitable it returns, and runtime_block_on.
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

#include "http/client.hpp"
#include "py/binding.hpp"
#include "rt/bridge_py.hpp"

using namespace tavik;
using py::PyObjectHandle;
using py::PyRef;

// No outcome of work can be empty: each is made with its value or its error.
static_assert(!std::is_default_constructible_v<base::Result<PyObjectHandle>>);
static_assert(!std::is_default_constructible_v<http::Result>);
static_assert(!std::is_default_constructible_v<rt::PyOutcome<PyObjectHandle>>);
static_assert(!std::is_default_constructible_v<rt::WorkError>);
static_assert(!std::is_default_constructible_v<rt::Completer<int>>);

namespace {

std::atomic<int> g_timer_cancelled{0};

PyRef handle_to_py(PyObjectHandle&& h) { return h.ref(); }

// echo(x): one-step work whose value is x.
PyObject* echo(PyObject*, PyObject* x) {
    return py::guard([&] {
        auto h = PyObjectHandle::from_borrowed(x);
        return rt::future_to_awaitable([h]() -> base::Result<PyObjectHandle> { return h; }, &handle_to_py);
    });
}

// crash(text): coroutine work that throws std::runtime_error(text), or a
// non-standard exception when text is None.
PyObject* crash(PyObject*, PyObject* arg) {
    return py::guard([&] {
        std::optional<std::string> text;
        if (arg != Py_None) text = py::to_text(arg);
        return rt::future_to_awaitable(
            [text]() -> asio::awaitable<base::Result<PyObjectHandle>> {
                asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
                co_await t.async_wait(asio::use_awaitable);
                if (text) throw std::runtime_error(*text);
                throw 42;
            },
            &handle_to_py);
    });
}

// crash_step(text): one-step work that throws.
PyObject* crash_step(PyObject*, PyObject* arg) {
    return py::guard([&] {
        std::string text = py::to_text(arg);
        return rt::future_to_awaitable(
            [text]() -> base::Result<PyObjectHandle> { throw std::runtime_error(text); }, &handle_to_py);
    });
}

// fail(text): work that ends with a ValueError value.
PyObject* fail(PyObject*, PyObject* arg) {
    return py::guard([&] {
        std::string text = py::to_text(arg);
        return rt::future_to_awaitable(
            [text]() -> asio::awaitable<base::Result<PyObjectHandle>> { co_return base::Error::value(text); },
            &handle_to_py);
    });
}

// sleep(seconds): waits on a runtime timer; counts the waits that were cancelled.
PyObject* sleep(PyObject*, PyObject* arg) {
    return py::guard([&] {
        double secs = py::from_py<double>(arg);
        return rt::future_to_awaitable(
            [secs]() -> asio::awaitable<base::Result<std::string>> {
                asio::steady_timer t(co_await asio::this_coro::executor,
                                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(secs)));
                try {
                    co_await t.async_wait(asio::use_awaitable);
                } catch (const std::system_error&) {
                    ++g_timer_cancelled;
                    throw;
                }
                co_return std::string("slept");
            },
            [](std::string&& s) { return py::to_py(s); });
    });
}

PyObject* timer_cancellations(PyObject*, PyObject*) {
    return py::guard([&] { return py::to_py(static_cast<std::int64_t>(g_timer_cancelled.load())); });
}

// call_back(cb): like a scheduled service: the work calls cb() from a runtime
// thread (lock taken, task locals set), then awaits the awaitable cb returned
// without the lock, and ends with its result.
PyObject* call_back(PyObject*, PyObject* cb) {
    return py::guard([&] {
        auto fn = PyObjectHandle::from_borrowed(cb);
        return rt::future_to_awaitable(
            [fn](const rt::TaskLocals& locals) -> asio::awaitable<rt::PyOutcome<PyObjectHandle>> {
                auto started = co_await rt::run_with_gil([&]() -> rt::PyOutcome<rt::PyAwait> {
                    rt::TaskLocalsScope scope(locals);
                    PyObject* r = PyObject_CallNoArgs(fn.get());
                    if (!r) return rt::WorkError::fetch();
                    auto waiting = rt::awaitable_into_future(r);
                    Py_DECREF(r);
                    return waiting;
                });
                if (!started) co_return base::Error::runtime("interpreter exiting");
                if (!started->ok()) co_return std::move(*started).failure();
                co_return co_await started->value().wait();
            },
            &handle_to_py);
    });
}

// block_on(x): runtime_block_on of a coroutine that yields x after a timer.
PyObject* block_on(PyObject*, PyObject* x) {
    return py::guard([&] {
        auto h = PyObjectHandle::from_borrowed(x);
        PyObjectHandle out = rt::runtime_block_on([h]() -> asio::awaitable<PyObjectHandle> {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
            co_return h;
        });
        return out.ref();
    });
}

// block_on_step(x): runtime_block_on of a plain function that yields x.
PyObject* block_on_step(PyObject*, PyObject* x) {
    return py::guard([&] {
        auto h = PyObjectHandle::from_borrowed(x);
        PyObjectHandle out = rt::runtime_block_on([h]() -> PyObjectHandle { return h; });
        return out.ref();
    });
}

// block_on_in_worker(): work that calls runtime_block_on on a runtime worker;
// ends with the text of the error it gets.
PyObject* block_on_in_worker(PyObject*, PyObject*) {
    return py::guard([&] {
        return rt::future_to_awaitable(
            []() -> base::Result<std::string> {
                try {
                    (void)rt::runtime_block_on([]() -> base::Result<int> { return 1; });
                    return std::string("no error");
                } catch (const py::PyError& e) {
                    return (e.is_exactly(PyExc_RuntimeError) ? "RuntimeError: " : "other: ") + e.message();
                }
            },
            [](std::string&& s) { return py::to_py(s); });
    });
}

PyObject* crash_type(PyObject*, PyObject*) {
    return py::guard([&] { return PyRef::borrow(rt::crash_exception_type()); });
}

PyObject* runtime_started(PyObject*, PyObject*) {
    return py::guard([&] { return py::to_py(rt::runtime_started()); });
}

// sync_crash(text): a synchronous entry point whose body crashes with `text`
// (a non-standard exception when text is None).
PyObject* sync_crash(PyObject*, PyObject* arg) {
    return py::guard([&]() -> PyObject* {
        if (arg == Py_None) throw 42;
        throw std::runtime_error(py::to_text(arg));
    });
}

// out_of_memory(kind): std::bad_alloc thrown by a synchronous entry point's
// body ("sync"), by coroutine work ("coroutine") or by one-step work ("step").
PyObject* out_of_memory(PyObject*, PyObject* arg) {
    return py::guard([&]() -> PyRef {
        const std::string kind = py::to_text(arg);
        if (kind == "coroutine")
            return rt::future_to_awaitable(
                []() -> asio::awaitable<base::Result<PyObjectHandle>> {
                    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
                    co_await t.async_wait(asio::use_awaitable);
                    throw std::bad_alloc();
                },
                &handle_to_py);
        if (kind == "step")
            return rt::future_to_awaitable([]() -> base::Result<PyObjectHandle> { throw std::bad_alloc(); },
                                           &handle_to_py);
        throw std::bad_alloc();
    });
}

std::atomic<int> g_droppers{0};

// drop_later(obj, n): takes n references to obj and gives them back from a
// thread of its own that never holds the interpreter lock, so that they are
// all queued for the next entry.
PyObject* drop_later(PyObject*, PyObject* args) {
    PyObject* obj;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "On", &obj, &n)) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) Py_INCREF(obj);
    ++g_droppers;
    try {
        std::thread([obj, n] {
            for (Py_ssize_t i = 0; i < n; ++i) py::release_ref(obj);
            --g_droppers;
        }).detach();
    } catch (const std::system_error& e) {
        for (Py_ssize_t i = 0; i < n; ++i) Py_DECREF(obj);
        --g_droppers;
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    Py_RETURN_NONE;
}

// droppers(): how many drop_later threads are still giving references back.
PyObject* droppers(PyObject*, PyObject*) {
    return py::guard([&] { return py::to_py(static_cast<std::int64_t>(g_droppers.load())); });
}

PyMethodDef kMethods[] = {
    {"drop_later", drop_later, METH_VARARGS, nullptr},
    {"droppers", droppers, METH_NOARGS, nullptr},
    {"sync_crash", sync_crash, METH_O, nullptr},
    {"out_of_memory", out_of_memory, METH_O, nullptr},
    {"echo", echo, METH_O, nullptr},
    {"crash", crash, METH_O, nullptr},
    {"crash_step", crash_step, METH_O, nullptr},
    {"fail", fail, METH_O, nullptr},
    {"sleep", sleep, METH_O, nullptr},
    {"timer_cancellations", timer_cancellations, METH_NOARGS, nullptr},
    {"call_back", call_back, METH_O, nullptr},
    {"block_on", block_on, METH_O, nullptr},
    {"block_on_step", block_on_step, METH_O, nullptr},
    {"block_on_in_worker", block_on_in_worker, METH_NOARGS, nullptr},
    {"crash_type", crash_type, METH_NOARGS, nullptr},
    {"runtime_started", runtime_started, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "bridge_probe", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_bridge_probe() { return PyModule_Create(&kModule); }

#include "sched/callback_py.hpp"

#include "base/utf8.hpp"

namespace tavik::sched {

SharedSlot make_slot(PyObject* callback) {
    auto slot = std::make_shared<CallbackSlot>();
    if (callback && callback != Py_None) slot->callback = py::PyObjectHandle::from_borrowed(callback);
    return slot;
}

namespace {
bool only_the_services(const SharedSlot& slot) { return slot && slot.use_count() == 1; }
}  // namespace

int gc_visit(const SharedSlot& slot, visitproc visit, void* arg) {
    if (!only_the_services(slot) || !slot->callback.sole()) return 0;
    Py_VISIT(slot->callback.get());
    return 0;
}

void gc_clear(SharedSlot& slot) {
    if (!only_the_services(slot) || !slot->mutex.try_lock()) return;
    py::PyObjectHandle dropped;
    {
        rt::MutexGuard guard(&slot->mutex);
        std::swap(dropped, slot->callback);
    }
    // `dropped` is released here, after the lock.
}

rt::MutexGuard lock_on_calling_thread(rt::FairMutex& m) {
    if (m.try_lock()) return rt::MutexGuard(&m);
    if (rt::on_runtime_thread())
        throw py::PyError::runtime_error(
            "cannot block on async work from a runtime worker thread: the runtime would deadlock");
    // The wait lets go of the interpreter lock: the holder of `m` may be a
    // task whose resumption is queued behind runtime workers that wait for
    // the interpreter lock to call back into Python, and holding it here
    // would leave nobody to run that task.
    struct Released {
        PyThreadState* state = PyEval_SaveThread();
        ~Released() { PyEval_RestoreThread(state); }
    } released;
    return m.lock_blocking();
}

void replace_callback(const SharedSlot& slot, PyObject* callback) {
    py::PyObjectHandle next;
    if (callback != Py_None) next = py::PyObjectHandle::from_borrowed(callback);
    {
        rt::MutexGuard guard = lock_on_calling_thread(slot->mutex);
        std::swap(slot->callback, next);
    }
    // `next` now holds the replaced callback; it goes here, after the lock.
}

asio::awaitable<py::PyObjectHandle> copy_callback(const SharedSlot& slot) {
    rt::MutexGuard guard = co_await slot->mutex.lock();
    co_return slot->callback;
}

namespace {

// The text of a str with each lone surrogate as U+FFFD.
std::string text_of_str(PyObject* s) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(s, &n)) return std::string(p, static_cast<std::size_t>(n));
    PyErr_Clear();
    std::string out;
    const Py_ssize_t len = PyUnicode_GetLength(s);
    for (Py_ssize_t i = 0; i < len; ++i) {
        const Py_UCS4 c = PyUnicode_ReadChar(s, i);
        base::utf8_append(out, c >= 0xD800 && c <= 0xDFFF ? char32_t{0xFFFD} : static_cast<char32_t>(c));
    }
    return out;
}

}  // namespace

std::string exception_text(PyObject* exc) {
    std::string out = py::type_qualname(exc);
    out += ": ";
    py::PyRef s = py::PyRef::steal(PyObject_Str(exc));
    if (!s) {
        PyErr_Clear();
        out += "<exception str() failed>";
        return out;
    }
    out += text_of_str(s.get());
    return out;
}

asio::awaitable<std::optional<std::string>> failure_text(rt::PyFailure f) {
    auto text = co_await rt::run_with_gil([&]() -> std::string {
        try {
            py::PyRef exc = rt::to_py_error(f).exception();
            return exception_text(exc.get());
        } catch (const py::PyError&) {
            PyErr_Clear();
            if (const auto* e = std::get_if<base::Error>(&f)) return e->text;
            return std::get<rt::WorkError>(f).message();
        }
    });
    co_return text;
}

namespace detail {

rt::PyOutcome<rt::PyAwait> call_and_schedule(PyObject* callback, PyObject* arg) {
    PyObject* r = PyObject_CallOneArg(callback, arg);
    if (!r) return rt::WorkError::fetch();
    auto waiting = rt::awaitable_into_future(r);
    Py_DECREF(r);
    return waiting;
}

}  // namespace detail

}  // namespace tavik::sched

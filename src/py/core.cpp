/*
 * Runtime support for the binding layer. It counts per thread whether the interpreter lock is
 * held, queues reference releases made on threads without it, and drains that queue on the next
 * acquire or entry. It also turns C++ exceptions and library errors into pending Python exceptions
 * at the boundary, raising a BaseException-derived panic for unknown failures. Strings go to
 * Python with lenient UTF-8 decoding and with fallbacks when memory runs out.
 */
#include "py/core.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace tavik::py {

namespace {

// Nesting depth of GilGuard acquires and EntryScopes on this thread; gil_held reads it instead of
// asking the interpreter.
thread_local int t_gil_depth = 0;

// References dropped on threads without the interpreter lock. Never destroyed:
// runtime threads may still queue releases while the process exits.
std::mutex& g_deferred_mutex = *new std::mutex;
std::vector<PyObject*>& g_deferred = *new std::vector<PyObject*>;
// Lets a drain skip the mutex when nothing is queued; it is only set or cleared under the mutex.
std::atomic<bool> g_has_deferred{false};

// fork() copies the queue but not the threads that fill it, so one of them
// might hold the lock at that moment for good in the child. The forking
// thread holds it across the fork instead: both sides get the queue whole and
// the lock free. The child keeps the queued references: its memory is a copy,
// the objects exist there too and still carry the counts being given back.
void lock_deferred_for_fork() noexcept { g_deferred_mutex.lock(); }
void unlock_deferred_after_fork() noexcept { g_deferred_mutex.unlock(); }
// Kept only so the registration runs at static initialization; prepare locks, and both parent and
// child unlock.
[[maybe_unused]] const int g_deferred_fork_watch =
    pthread_atfork(&lock_deferred_for_fork, &unlock_deferred_after_fork, &unlock_deferred_after_fork);

// Created on first need by panic_exception_type and kept for the process.
PyObject* g_panic_type = nullptr;

void write_stderr(const std::string& line) noexcept {
    const char* p = line.data();
    std::size_t left = line.size();
    // write may accept fewer bytes than asked, so it loops; the first failed or empty write ends
    // the attempt silently.
    while (left > 0) {
        ssize_t n = ::write(2, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

// The runtime kind, and any value the switch does not list, fall through to RuntimeError.
PyError to_py_error(const base::Error& e) {
    switch (e.kind) {
    case base::ErrorKind::value: return PyError::value_error(e.text);
    case base::ErrorKind::type: return PyError::type_error(e.text);
    case base::ErrorKind::key: return PyError::key_error(e.text);
    case base::ErrorKind::io: return PyError::io_error(e.text);
    case base::ErrorKind::timeout: return PyError(PyExc_TimeoutError, e.text);
    case base::ErrorKind::memory: return PyError(PyExc_MemoryError, e.text);
    case base::ErrorKind::runtime: break;
    }
    return PyError::runtime_error(e.text);
}

bool gil_held() noexcept { return t_gil_depth > 0; }

// Py_IsFinalizing is public from 3.13; earlier versions only offer the underscored form.
bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

GilGuard GilGuard::acquire() noexcept {
    GilGuard g;
    // While the interpreter is finalizing, the guard comes back inactive without the lock, and its
    // destructor does nothing.
    if (interpreter_finalizing()) return g;
    g.state_ = PyGILState_Ensure();
    g.active_ = true;
    ++t_gil_depth;
    // The depth is raised first, so the queued releases run with the lock taken and counted.
    drain_deferred_releases();
    return g;
}

GilGuard::~GilGuard() {
    if (active_) {
        --t_gil_depth;
        PyGILState_Release(state_);
    }
}

void drain_deferred_releases() noexcept {
    if (!g_has_deferred.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> batch;
    {
        std::lock_guard<std::mutex> lock(g_deferred_mutex);
        // Swapping under the mutex lets Py_DECREF, which can run finalizers, happen after the
        // mutex is released, while other threads keep queuing.
        batch.swap(g_deferred);
        // Cleared inside the lock, so a push made after the swap sets it again and is drained next
        // time.
        g_has_deferred.store(false, std::memory_order_release);
    }
    for (PyObject* o : batch) Py_DECREF(o);
}

// ---------------------------------------------------------------- PyObjectHandle

PyObjectHandle PyObjectHandle::from_borrowed(PyObject* o) {
    PyObjectHandle h;
    h.box_ = new Box{{1}, o};  // before the increment: a failed allocation leaves the count alone
    Py_INCREF(o);
    return h;
}

PyObjectHandle PyObjectHandle::from_ref(PyRef r) {
    PyObjectHandle h;
    // Takes over the reference the PyRef owned, so no increment is done.
    h.box_ = new Box{{1}, r.release()};
    return h;
}

void PyObjectHandle::reset() noexcept {
    Box* b = std::exchange(box_, nullptr);
    // Only the owner that takes the count from 1 to 0 frees the box and gives up the object.
    if (!b || b->count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    PyObject* o = b->obj;
    delete b;
    release_ref(o);
}

// The queue owns the reference until the next acquire or EntryScope on any thread drains it.
void defer_release(PyObject* o) noexcept {
    std::lock_guard<std::mutex> lock(g_deferred_mutex);
    g_deferred.push_back(o);
    g_has_deferred.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------- PyError

PyError PyError::fetch() {
    PyObject* exc = PyErr_GetRaisedException();
    // Fetching with nothing pending still yields an error, SystemError, rather than a null
    // exception.
    if (!exc) return PyError(PyExc_SystemError, "attempted to fetch exception but none was set");
    return PyError(PyRef::steal(exc));
}

PyObject* PyError::type() const noexcept {
    return exc_ ? reinterpret_cast<PyObject*>(Py_TYPE(exc_.get())) : type_;
}

std::string PyError::message() const {
    if (!exc_) return message_;
    // Falls back to an empty string when str() of the exception fails.
    return str_of(exc_.get(), "");
}

PyRef PyError::exception() const {
    if (exc_) return exc_;
    // An empty MemoryError is built without arguments, giving MemoryError() rather than
    // MemoryError('').
    if (type_ == PyExc_MemoryError && message_.empty()) return check(PyObject_CallNoArgs(type_));
    PyRef msg = to_py_str(message_);
    return check(PyObject_CallOneArg(type_, msg.get()));
}

void PyError::restore() const {
    if (exc_) {
        // PyErr_SetRaisedException steals a reference, so it gets the one released from a
        // temporary PyRef made from exc_, not exc_'s own.
        PyErr_SetRaisedException(PyRef(exc_).release());
        return;
    }
    if (type_ == PyExc_MemoryError && message_.empty()) {
        PyErr_NoMemory();
        return;
    }
    // With "replace", invalid UTF-8 in the message becomes U+FFFD instead of failing the restore.
    PyObject* msg = PyUnicode_DecodeUTF8(message_.data(), static_cast<Py_ssize_t>(message_.size()), "replace");
    if (!msg) return;  // MemoryError is pending
    PyErr_SetObject(type_, msg);
    Py_DECREF(msg);
}

// ---------------------------------------------------------------- panic

PyObject* panic_exception_type() {
    // When creation fails, the pointer stays null and the next call tries again.
    if (!g_panic_type) {
        g_panic_type = PyErr_NewExceptionWithDoc(
            "tavik_core.PanicException",
            "A crash inside tavik_core's native code.\n\n"
            "Raised where native code failed in a way it cannot recover from; it derives\n"
            "from BaseException so that `except Exception` does not swallow it.",
            PyExc_BaseException, nullptr);
    }
    return g_panic_type;
}

void raise_panic(const char* text) noexcept {
    PyObject* type = panic_exception_type();
    if (!type) return;  // the creation error stays pending
    if (!text) text = "native code crashed without a message";
    // Decoded leniently: a crash text that is not UTF-8 must still raise the
    // panic exception, not a UnicodeDecodeError that `except Exception` catches.
    PyObject* msg = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
    if (!msg) return;  // MemoryError is pending
    PyErr_SetObject(type, msg);
    Py_DECREF(msg);
}

void report_crash(const char* text) noexcept {
    try {
        // Building the line can throw bad_alloc, which must not leave this noexcept function.
        write_stderr(std::string("tavik_core: native code crashed: ") + (text ? text : "(no message)") + "\n");
    } catch (...) {
    }
}

void abort_uncaught() noexcept {
    // Static text and a raw write, so aborting needs no allocation; sizeof minus 1 drops the nul.
    static const char msg[] = "uncaught panic at ffi boundary\n";
    (void)!::write(2, msg, sizeof msg - 1);
    std::abort();
}

// Must be called inside a catch handler: the bare throw rethrows the active exception, and with
// none std::terminate runs.
void raise_current_exception() {
    try {
        try {
            throw;
        } catch (const PyError& e) {
            e.restore();
        } catch (const std::bad_alloc&) {
            // An allocation failure is reported as an ordinary MemoryError, with no crash report.
            PyErr_NoMemory();  // Python's own MemoryError: not a crash
        } catch (const std::exception& e) {
            report_crash(e.what());
            raise_panic(e.what());
        } catch (...) {
            report_crash(nullptr);
            raise_panic(nullptr);
        }
    } catch (abi::__forced_unwind&) {
        // glibc's thread-cancellation unwind must be rethrown; swallowing it aborts the process.
        throw;
    } catch (...) {
        // An exception escaping the handlers themselves, e.g. from restore, ends the process
        // instead of crossing the boundary.
        abort_uncaught();
    }
}

// Marks code entered from Python with the lock already held, and drains the queue there.
EntryScope::EntryScope() noexcept {
    ++t_gil_depth;
    drain_deferred_releases();
}

EntryScope::~EntryScope() { --t_gil_depth; }

// ---------------------------------------------------------------- helpers

PyRef to_py_str(std::string_view s) {
    return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

namespace {

// The str of `s`, or nullptr (no error pending) when it does not fit in memory.
PyObject* str_if_it_fits(std::string_view s) {
    if (PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace")) return o;
    // Only a memory failure becomes nullptr; any other decode error is rethrown as a PyError.
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) throw PyError::fetch();
    PyErr_Clear();
    return nullptr;
}

}  // namespace

PyRef file_text_to_py(std::string_view s, PyObject* instead) {
    if (PyObject* o = str_if_it_fits(s)) return PyRef::steal(o);
    // Returns a new reference to `instead` when the text does not fit.
    return PyRef::borrow(instead);
}

PyRef answer_to_py(std::string_view s, std::string_view instead) {
    // With no fallback text, a MemoryError from decoding propagates instead of being replaced.
    if (instead.empty()) return to_py_str(s);
    if (PyObject* o = str_if_it_fits(s)) return PyRef::steal(o);
    return to_py_str(instead);
}

std::string type_qualname(PyObject* o) {
    PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(o)));
    // If the qualified name cannot be had, the C-level tp_name is used, with the error cleared.
    if (!name) {
        PyErr_Clear();
        return Py_TYPE(o)->tp_name;
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
    if (!s) {
        PyErr_Clear();
        return Py_TYPE(o)->tp_name;
    }
    return std::string(s, static_cast<std::size_t>(n));
}

PyError conversion_error(PyObject* given, std::string_view target) {
    // For an int given where Message is wanted: "'int' object cannot be converted to 'Message'".
    std::string m = "'";
    m += type_qualname(given);
    m += "' object cannot be converted to '";
    m += target;
    m += "'";
    return PyError::type_error(std::move(m));
}

std::string str_of(PyObject* o, std::string_view fallback) {
    PyRef s = PyRef::steal(PyObject_Str(o));
    if (!s) {
        PyErr_Clear();
        return std::string(fallback);
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (!p) {
        PyErr_Clear();
        // UTF-8 export fails on lone surrogates; encoding with "replace" turns each into '?'
        // instead.
        PyRef b = PyRef::steal(PyUnicode_AsEncodedString(s.get(), "utf-8", "replace"));
        if (!b) {
            PyErr_Clear();
            return std::string(fallback);
        }
        return std::string(PyBytes_AS_STRING(b.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.get())));
    }
    return std::string(p, static_cast<std::size_t>(n));
}

}  // namespace tavik::py

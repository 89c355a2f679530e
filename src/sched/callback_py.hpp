// The Python side of a scheduled service (the cron service's on_job, the
// heartbeat's on_heartbeat): the callback's slot, one call of it from runtime
// work whose awaitable is awaited without the interpreter lock, and
// run_callback, which does that for a loop and answers with the loop's
// CallOutcome (sched/loop.hpp); as_work hands a loop or another coroutine of
// the core to the bridge.
#pragma once
#include <asio.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "py/core.hpp"
#include "rt/bridge_py.hpp"
#include "rt/mutex.hpp"
#include "sched/loop.hpp"

namespace tavik::sched {

// The callback or nothing, behind an async lock that is held only to copy
// the reference out or to replace it. Copying a handle needs no interpreter
// lock, so the lock of the slot and the interpreter lock never meet.
struct CallbackSlot {
    rt::FairMutex mutex;
    py::PyObjectHandle callback;  // empty: no callback
};
using SharedSlot = std::shared_ptr<CallbackSlot>;

// A new slot holding `callback` (None: nothing). Interpreter lock held.
SharedSlot make_slot(PyObject* callback);

// The cycle collector's view of a service's slot (see py/class.hpp). The
// callback is the service's alone, and so may close a cycle through it, only
// while no loop or call of the service holds the slot or a copy of the
// callback; such work will call it, so it is reachable then. Work gets the
// slot only from a Python call on the service, so a slot that is the
// service's alone stays so while the interpreter lock is held, and each pass
// of one collection sees at least what the one before saw.
int gc_visit(const SharedSlot& slot, visitproc visit, void* arg);
// Drops the callback when the slot is the service's alone, under the slot's
// lock; a slot that work still uses keeps it.
void gc_clear(SharedSlot& slot);

// Replaces the callback (None empties the slot), waiting for the slot's lock
// on the calling thread (see lock_on_calling_thread). The reference it
// replaces is released after the lock.
void replace_callback(const SharedSlot& slot, PyObject* callback);

// Takes an async lock that is held only for short steps, from a Python
// thread (interpreter lock held). A free lock is taken at once; otherwise the
// thread waits with the interpreter lock let go. On a runtime worker thread,
// which must not block, a busy lock is refused with RuntimeError.
rt::MutexGuard lock_on_calling_thread(rt::FairMutex& m);

// The callback, copied out under the slot's lock (empty when none is set).
asio::awaitable<py::PyObjectHandle> copy_callback(const SharedSlot& slot);

// Calls `callback` with the object that `make_arg` builds (both with the
// interpreter lock held, on a runtime worker, with the task locals set), then
// schedules what it returned on the locals' loop in their context and waits,
// without the interpreter lock, for its result. The failure is the exception
// that the callback, `make_arg` or the awaitable raised (a TypeError when the
// value is not awaitable; a CancelledError when it was cancelled), or the
// RuntimeError "the interpreter is exiting".
// `make_arg`: () -> py::PyRef, may throw py::PyError.
template <class MakeArg>
asio::awaitable<rt::PyOutcome<py::PyObjectHandle>> call_and_await(py::PyObjectHandle callback,
                                                                  const rt::TaskLocals& locals, MakeArg make_arg);

// "<qualified type name>: <str(exception)>" of a failure, the text the
// services record and log; "<name>: <exception str() failed>" when str()
// raises. Taken with the interpreter lock on a runtime worker; nullopt once
// the interpreter is exiting (no callback can run any more: loops end then).
asio::awaitable<std::optional<std::string>> failure_text(rt::PyFailure f);

// The same for an exception object (interpreter lock held).
std::string exception_text(PyObject* exc);

// One call of the slot's callback for a loop or a run, in the task locals of
// the call that started it: no_callback when the slot is empty; answered when
// the callback and its awaitable ended well (with the text that
// `read_answer` reads from the result, when one is given); failed with
// failure_text; exiting once the interpreter exits.
// `make_arg`: as for call_and_await. `read_answer`: PyObject* ->
// rt::PyOutcome<std::string> (interpreter lock held; its failure fails the
// call), or nullptr: the result is dropped unread.
template <class MakeArg, class ReadAnswer = std::nullptr_t>
asio::awaitable<CallOutcome> run_callback(SharedSlot slot, rt::TaskLocals locals, MakeArg make_arg,
                                          ReadAnswer read_answer = nullptr);

// The value of a core coroutine as the bridge's work result
// (rt::future_to_awaitable); a coroutine of no value gives Done.
struct Done {};
template <class T>
asio::awaitable<base::Result<T>> as_work(asio::awaitable<T> work) {
    co_return base::Result<T>(co_await std::move(work));
}
inline asio::awaitable<base::Result<Done>> as_work(asio::awaitable<void> work) {
    co_await std::move(work);
    co_return Done{};
}

// ---------------------------------------------------------------- implementation

namespace detail {
// Calls callback(arg) and hands its value to awaitable_into_future (lock held).
rt::PyOutcome<rt::PyAwait> call_and_schedule(PyObject* callback, PyObject* arg);
}  // namespace detail

template <class MakeArg>
asio::awaitable<rt::PyOutcome<py::PyObjectHandle>> call_and_await(py::PyObjectHandle callback,
                                                                  const rt::TaskLocals& locals, MakeArg make_arg) {
    auto started = co_await rt::run_with_gil([&]() -> rt::PyOutcome<rt::PyAwait> {
        rt::TaskLocalsScope scope(locals);
        py::PyRef arg;
        try {
            arg = make_arg();
        } catch (const py::PyError& e) {
            return rt::WorkError::from_py_error(e);
        }
        return detail::call_and_schedule(callback.get(), arg.get());
    });
    if (!started) co_return base::Error::runtime("the interpreter is exiting");
    if (!started->ok()) co_return std::move(*started).failure();
    co_return co_await started->value().wait();
}

template <class MakeArg, class ReadAnswer>
asio::awaitable<CallOutcome> run_callback(SharedSlot slot, rt::TaskLocals locals, MakeArg make_arg,
                                          ReadAnswer read_answer) {
    py::PyObjectHandle callback = co_await copy_callback(slot);
    if (!callback) co_return CallOutcome{};
    rt::PyOutcome<py::PyObjectHandle> r = co_await call_and_await(std::move(callback), locals, std::move(make_arg));
    std::optional<rt::PyFailure> failed;
    if (!r.ok()) {
        failed.emplace(std::move(r).failure());
    } else if constexpr (!std::is_null_pointer_v<ReadAnswer>) {
        auto text = co_await rt::run_with_gil([&] { return read_answer(r.value().get()); });
        if (!text) co_return CallOutcome::exiting();
        if (text->ok()) co_return CallOutcome::answered(std::move(*text).value());
        failed.emplace(std::move(*text).failure());
    }
    if (!failed) co_return CallOutcome::answered();
    std::optional<std::string> failure = co_await failure_text(std::move(*failed));
    if (!failure) co_return CallOutcome::exiting();
    co_return CallOutcome::failed(std::move(*failure));
}

}  // namespace tavik::sched

// The handoff future: the future of work whose value must reach its caller
// or go back where it came from (a message taken from a queue). It is an
// asyncio.Future subclass, defined in Python (its source is in the .cpp),
// with three guarantees beyond asyncio's:
//  - cancel() reaches the work in the call itself: Handoff::cancelled runs
//    before cancel() returns, so that work started after it sees what was
//    given up;
//  - an awaiter into which an exception is thrown while the future already
//    holds its result (a task cancelled in the very loop step that delivered
//    the result, a time-out) did not receive the value: Handoff::give_back
//    gets it, unless the result was read elsewhere first (a done callback,
//    other code, anything but the wake-up of the task whose own step throws
//    the exception in), where it stays. A future whose value was given back
//    is cancelled from then on and holds the value no more: the value
//    reaches exactly one place;
//  - the future is its caller's: the call behind it holds it only weakly,
//    unless it is pending and has done callbacks, which wait for it. A
//    future freed while its work waits tells the work as cancel() does (a
//    consume leaves its line); one freed while it holds a value that nobody
//    read gives the value back. An awaiter closed while it waits
//    (GeneratorExit) cancels the future.
//
// Ownership: the future holds the Handoff (shared) through its hook, a
// native object in the attribute `_handoff`; the hook is dropped once it
// has been used and once an awaiter has received the result, and the Handoff
// with it unless the work holds it too. The hook holds the call only weakly.
// The call holds a weak reference to the future, and a strong one while the
// future is pending with done callbacks.
// The class is made once (interpreter lock held) and kept for good.
//
// Locking: the hook runs with the interpreter lock held, on the loop's thread
// (cancel() and await run there) or wherever the future is freed; so do both
// Handoff functions, which must not block and must release any own lock they
// take before they return.
#pragma once
#include <memory>

#include "py/core.hpp"
#include "rt/py_call.hpp"
#include "rt/task_locals.hpp"

namespace tavik::rt {

// What a handoff future tells the work behind it.
class Handoff {
public:
    virtual ~Handoff() = default;
    // The future was cancelled (loop thread, interpreter lock held).
    virtual void cancelled() noexcept = 0;
    // The awaiter did not take `value`, the future's result (loop thread,
    // interpreter lock held). Called at most once per future.
    virtual void give_back(PyObject* value) noexcept = 0;
};

namespace detail {

// start_call for a handed-off value: the future is a handoff future, and its
// cancel() tells `handoff`, sets the call's flag and fires `on_cancel` before
// it returns (lock held).
void start_handoff_call(CallBase& call, const TaskLocals& locals, std::shared_ptr<Handoff> handoff,
                        std::weak_ptr<CallBase> weak, void (*on_cancel)(std::shared_ptr<CallBase>));

// Once the future has been made and its work started, and before it is handed
// to the caller (lock held): the call holds its future only weakly from now
// on, and strongly only while the future is pending and has done callbacks.
// A future nobody holds is freed, and its work learns of it (see the top of
// this file).
void hold_future_weakly(CallBase& call);

}  // namespace detail

}  // namespace tavik::rt

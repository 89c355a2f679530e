// The handoff future: the future of work whose value must reach its caller
// or go back where it came from (a message taken from a queue). It is an
// asyncio.Future subclass, defined in Python (its source is in the .cpp),
// with two guarantees beyond asyncio's:
//  - cancel() reaches the work in the call itself: Handoff::cancelled runs
//    before cancel() returns, so that work started after it sees what was
//    given up;
//  - an awaiter into which an exception is thrown while the future already
//    holds its result (a task cancelled in the very loop step that delivered
//    the result, a time-out) did not receive the value: Handoff::give_back
//    gets it, unless the result was read elsewhere first (a done callback,
//    other code, anything but the awaiting task's own wake-up), where it
//    stays. A future whose value was given back is cancelled from then on
//    and holds the value no more: the value reaches exactly one place.
//
// Ownership: the future holds the Handoff (shared) through its hook, a
// native callback in the attribute `_handoff`; the hook is dropped once it
// has been used and once an awaiter has received the result, and the Handoff
// with it unless the work holds it too. The hook holds the call only weakly.
// The class is made once (interpreter lock held) and kept for good.
//
// Locking: the hook runs on the loop's thread with the interpreter lock held
// (cancel() and await run there); so do both Handoff functions, which must
// not block and must release any own lock they take before they return.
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

}  // namespace detail

}  // namespace tavik::rt

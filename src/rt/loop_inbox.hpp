// The way back to the loop: how the outcome of an awaitable call reaches the
// loop that its future belongs to.
//
// Each event loop has one inbox (LoopInbox, in the .cpp): a line of calls
// whose outcomes wait to be set, and one wake-up of the loop for all that
// arrive before the loop drains them. The wake-up is an eventfd that the loop
// watches (add_reader) when the inbox was made on the loop's own thread and
// the loop watches file descriptors: a runtime thread then wakes the loop
// without the interpreter lock. Otherwise the waker takes the lock and calls
// the loop's call_soon_threadsafe. An eventfd wake-up cannot tell that the
// loop was closed, so a watchdog on the runtime asks a loop that leaves a
// wake-up unread for a while (1 s, then up to 32 s) the thread-safe way. A
// loop found closed (it refuses, or a thread holding the interpreter lock
// asks it) never runs again: the outcomes waiting for it, and any that come
// later, are given back (reclaimed) quietly, as if their futures had been
// cancelled.
//
// Outcomes completed on a loop's own thread while an entry point of ours runs
// there (an EagerScope) are set when the scope ends instead, before the entry
// point returns.
//
// Ownership: the registry (in the .cpp) holds each loop's inbox while the
// loop lives; a weak reference to the loop removes the entry, and closes the
// inbox's eventfd, when the loop goes. Every call of the loop holds the inbox
// too (CallBase::inbox); the inbox's drain callback and the watchdog's wait
// hold it only weakly. A call in an inbox's line is owned by the line until
// the loop drains it (deliver_one) or it is given back. An EagerScope lives
// on the stack of an entry point and owns the calls due in it until it ends.
// In a forked child, the parent's inboxes are left behind, never freed: their
// timers belong to the parent's runtime and their mutexes may be held by
// threads the child does not have; their eventfds, the child's copies, are
// closed.
//
// Locking: an inbox's mutex guards its line, its wake-up state and its
// watchdog; it is never held while the interpreter lock is taken or Python
// code runs, and eventfd wake-ups are written under it (so none reaches a
// descriptor number that the process has reused). The registry and the
// EagerScopes are guarded by the interpreter lock (scopes are per thread).
//
// Threads: attach_inbox(), start_call() and finish_at_call() run in an entry
// point (interpreter lock held); the drain on the loop's thread (lock held);
// finish() and finish_soon() on any thread with no own lock held; the
// watchdog in a plain handler on the runtime, where it may take the
// interpreter lock through RuntimeGil, once the inbox's mutex is released.
#pragma once
#include <memory>
#include <vector>

#include "py/core.hpp"
#include "rt/py_call.hpp"
#include "rt/task_locals.hpp"

namespace tavik::rt {

namespace detail {
void finish(std::shared_ptr<CallBase> call) noexcept;
}  // namespace detail

// While one lives on a loop's own thread (inside an entry point, lock held,
// the loop running), outcomes of that loop's calls that are completed on
// this thread are set when the scope ends, instead of being posted to the
// loop: so a publish that serves a waiting consume of the same loop has set
// its future by the time the publish returns. Inert when `loop` is null.
class EagerScope {
public:
    explicit EagerScope(PyObject* loop) noexcept;
    ~EagerScope();
    EagerScope(const EagerScope&) = delete;
    EagerScope& operator=(const EagerScope&) = delete;

private:
    friend void detail::finish(std::shared_ptr<detail::CallBase> call) noexcept;
    PyObject* loop_;
    EagerScope* prev_;
    std::vector<std::shared_ptr<detail::CallBase>> due_;
};

namespace detail {

// Gives the call its loop and the loop's inbox (lock held).
void attach_inbox(CallBase& call, const TaskLocals& locals);
// attach_inbox, then the call's future on that loop (lock held).
void start_call(CallBase& call, const TaskLocals& locals);

// Work has ended: set the outcome now when this thread's EagerScope is for
// the call's loop, else post it to the loop, or give it back when the call
// was cancelled or its loop is closed. Any thread, no own lock held; on a
// thread without the interpreter lock only in a plain handler (the lock may
// be taken).
void finish(std::shared_ptr<CallBase> call) noexcept;
// The same from runtime work: when finishing would have to wait for the
// interpreter lock, it is left to a handler of its own, so that the thread
// goes on with what it was doing.
void finish_soon(std::shared_ptr<CallBase> call) noexcept;
// Sets the outcome of a call whose work ended while its entry point still
// runs (lock held, future not given out yet, so neither done nor watched):
// here when this is the call's loop thread, else as finish() does.
void finish_at_call(std::shared_ptr<CallBase> call);

}  // namespace detail

}  // namespace tavik::rt

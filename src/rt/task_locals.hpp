// Task locals: the event loop and context that an awaitable call belongs to.
//
// An awaitable method called from a coroutine of a loop belongs to that loop
// (the running loop of the calling thread) and to a copy of the current
// context. One called from a Python callback of running work (the work of an
// earlier awaitable call, calling back into Python on a runtime thread)
// belongs to that work's loop and context instead: the work sets them as the
// thread's current task locals around the callback (TaskLocalsScope).
//
// Ownership: a TaskLocals holds its two references as handles (safe to copy
// and drop on any thread); the running work owns the TaskLocals it sets, and
// the thread only points to it for the scope's lifetime.
//
// Locking: the current task locals are per thread and need no lock. Every
// function here but current_task_locals() and loop_running_here() needs the
// interpreter lock.
#pragma once
#include "py/core.hpp"

namespace tavik::rt {

// The event loop and context of the awaitable call whose work is running.
struct TaskLocals {
    py::PyObjectHandle loop;
    py::PyObjectHandle context;
};

// Makes `locals` the current task locals of this thread for its lifetime.
// Work that calls Python callbacks sets it around the call (lock held), so
// that awaitable methods and awaitable_into_future called by the callback use
// the work's loop and context.
class TaskLocalsScope {
public:
    explicit TaskLocalsScope(const TaskLocals& locals) noexcept;
    ~TaskLocalsScope();
    TaskLocalsScope(const TaskLocalsScope&) = delete;
    TaskLocalsScope& operator=(const TaskLocalsScope&) = delete;

private:
    const TaskLocals* prev_;
};

// The current task locals of this thread, or nullptr.
const TaskLocals* current_task_locals() noexcept;

// The running loop and a copy of the current context, or the current task
// locals; throws py::PyError (asyncio's RuntimeError without a running loop).
TaskLocals get_task_locals();

// The loop of a new awaitable (see get_task_locals), without the context:
// enough for work that calls back into no Python code. Throws py::PyError
// (asyncio's RuntimeError) without a running loop.
py::PyRef current_loop();
// `loop`, as current_loop() gave it, when it is the running loop of this
// thread (not the loop of running work's callback): the loop for an
// EagerScope; else null.
PyObject* loop_running_here(PyObject* loop) noexcept;

}  // namespace tavik::rt

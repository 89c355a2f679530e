/*
 * Keeps a per-thread pointer to the current task locals, which TaskLocalsScope sets and restores
 * as a stack, and answers loop and context queries from it. When no pointer is set, it falls back
 * to asyncio's running loop and a copy of the current context.
 */
#include "rt/task_locals.hpp"

#include "rt/py_names.hpp"

namespace tavik::rt {

using py::PyObjectHandle;
using py::PyRef;

namespace {
thread_local const TaskLocals* t_locals = nullptr;
}  // namespace

// Saving the previous pointer lets nested scopes restore the outer one as each is destroyed.
TaskLocalsScope::TaskLocalsScope(const TaskLocals& locals) noexcept : prev_(t_locals) { t_locals = &locals; }
TaskLocalsScope::~TaskLocalsScope() { t_locals = prev_; }

const TaskLocals* current_task_locals() noexcept { return t_locals; }

TaskLocals get_task_locals() {
    if (const TaskLocals* tl = t_locals) return *tl;
    PyRef loop = py::check(PyObject_CallNoArgs(detail::asyncio_get_running_loop()));
    PyRef ctx = py::check(PyContext_CopyCurrent());
    return {PyObjectHandle::from_ref(std::move(loop)), PyObjectHandle::from_ref(std::move(ctx))};
}

PyRef current_loop() {
    if (const TaskLocals* tl = t_locals) return tl->loop.ref();
    return py::check(PyObject_CallNoArgs(detail::asyncio_get_running_loop()));
}

// Returns the loop only when no task locals are set, that is, when current_loop() came from the
// running loop.
PyObject* loop_running_here(PyObject* loop) noexcept { return t_locals ? nullptr : loop; }

}  // namespace tavik::rt

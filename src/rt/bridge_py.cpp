#include "rt/bridge_py.hpp"

#include <structmember.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>

#include <chrono>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tavik::rt {

using py::PyError;
using py::PyObjectHandle;
using py::PyRef;

namespace {

// ------------------------------------------------------------------ cached Python objects
// Created on first need with the interpreter lock held and kept for good.

struct Names {
    PyObject* create_future;
    PyObject* add_done_callback;
    PyObject* remove_done_callback;
    PyObject* cancelled;
    PyObject* done;
    PyObject* set_result;
    PyObject* set_exception;
    PyObject* call_soon_threadsafe;
    PyObject* result;
    PyObject* handoff;     // the handoff future's hook attribute
    PyObject* context_kw;  // ("context",)
    PyObject* loop_kw;     // ("loop",)
};

Names* g_names = nullptr;

const Names& names() {
    if (g_names) return *g_names;
    auto intern = [](const char* s) {
        PyObject* o = PyUnicode_InternFromString(s);
        if (!o) throw PyError::fetch();
        return o;
    };
    auto* n = new Names{};
    n->create_future = intern("create_future");
    n->add_done_callback = intern("add_done_callback");
    n->remove_done_callback = intern("remove_done_callback");
    n->cancelled = intern("cancelled");
    n->done = intern("done");
    n->set_result = intern("set_result");
    n->set_exception = intern("set_exception");
    n->call_soon_threadsafe = intern("call_soon_threadsafe");
    n->result = intern("result");
    n->handoff = intern("_handoff");
    n->context_kw = Py_BuildValue("(s)", "context");
    if (!n->context_kw) throw PyError::fetch();
    n->loop_kw = Py_BuildValue("(s)", "loop");
    if (!n->loop_kw) throw PyError::fetch();
    g_names = n;
    return *n;
}

PyObject* g_get_running_loop = nullptr;
PyObject* g_ensure_future = nullptr;
PyObject* g_cancelled_error = nullptr;  // read without the lock once set
PyObject* g_crash_type = nullptr;

PyObject* asyncio_attr(const char* name) {
    PyRef mod = py::check(PyImport_ImportModule("asyncio"));
    PyObject* o = PyObject_GetAttrString(mod.get(), name);
    if (!o) throw PyError::fetch();
    return o;
}

PyObject* get_running_loop_fn() {
    if (!g_get_running_loop) g_get_running_loop = asyncio_attr("get_running_loop");
    return g_get_running_loop;
}

void ensure_await_helpers() {
    if (!g_ensure_future) g_ensure_future = asyncio_attr("ensure_future");
    if (!g_cancelled_error) g_cancelled_error = asyncio_attr("CancelledError");
}

// ------------------------------------------------------------------ handoff futures

// The future of a handed-off value (see Handoff in the header). `_handoff` is
// the bridge's hook: called without arguments when the future is cancelled,
// with the result when an awaiter did not receive it; it is dropped once
// used, and once an awaiter has received the result.
constexpr const char* kHandoffFutureSource = R"py(
import asyncio

class HandoffFuture(asyncio.Future):
    __slots__ = ("_handoff",)

    def cancel(self, msg=None):
        if not asyncio.Future.cancel(self, msg):
            return False
        hook = getattr(self, "_handoff", None)
        if hook is not None:
            self._handoff = None
            hook()
        return True

    def __await__(self):
        if not self.done():
            self._asyncio_future_blocking = True
            try:
                yield self
            except BaseException:
                # Thrown in at the suspension point: the awaiter never gets
                # the result, even when the future holds one.
                if self.done() and not self.cancelled() and self.exception() is None:
                    hook = getattr(self, "_handoff", None)
                    if hook is not None:
                        self._handoff = None
                        hook(self.result())
                raise
        if not self.done():
            raise RuntimeError("await wasn't used with future")
        self._handoff = None
        return self.result()

    __iter__ = __await__
)py";

PyObject* g_handoff_future_type = nullptr;

PyObject* handoff_future_type() {
    if (g_handoff_future_type) return g_handoff_future_type;
    PyRef globals = py::check(PyDict_New());
    PyRef name = py::to_py_str("tavik_core");
    if (PyDict_SetItemString(globals.get(), "__name__", name.get()) < 0 ||
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0)
        throw PyError::fetch();
    py::check(PyRun_String(kHandoffFutureSource, Py_file_input, globals.get(), globals.get()));
    PyObject* cls = PyDict_GetItemString(globals.get(), "HandoffFuture");  // borrowed
    if (!cls) throw PyError::runtime_error("the handoff future class is missing");
    Py_INCREF(cls);
    g_handoff_future_type = cls;
    return cls;
}

// ------------------------------------------------------------------ native callbacks
// A small callable object running a C++ function; handed to asyncio as a
// done-callback or a loop callback. Not part of the module's namespace.

using CallbackFn = std::function<PyObject*(PyObject* const* args, Py_ssize_t nargs)>;

struct CallbackHead {
    PyObject_HEAD vectorcallfunc vectorcall;
};
struct CallbackObject {
    CallbackHead head;  // first, so the object starts with the Python header
    CallbackFn fn;
};

// Failures become Python exceptions as at an entry point, with one difference:
// the thread-ending unwind that CPython starts (pthread_exit) in a daemon
// thread that waits for the interpreter lock while the interpreter exits
// passes through. A loop thread spends its time in these callbacks (they set
// the futures' results, which runs Python code), and a noexcept frame there
// would turn that thread's end into an abort of the process. Nothing on the
// way out touches Python objects directly: handles dropped while the
// interpreter is finalizing are only queued.
PyObject* callback_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject*) {
    auto* o = reinterpret_cast<CallbackObject*>(self);
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    py::drain_deferred_releases();
    try {
        return o->fn(args, n);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const PyError& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        py::report_crash("out of memory");
        py::raise_panic("out of memory");
    } catch (const std::exception& e) {
        py::report_crash(e.what());
        py::raise_panic(e.what());
    } catch (...) {
        py::report_crash(nullptr);
        py::raise_panic(nullptr);
    }
    return nullptr;
}

void callback_dealloc(PyObject* self) {
    py::EntryScope scope;
    auto* o = reinterpret_cast<CallbackObject*>(self);
    o->fn.~CallbackFn();
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyTypeObject* g_callback_type = nullptr;

PyTypeObject* callback_type() {
    if (g_callback_type) return g_callback_type;
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(CallbackHead, vectorcall)), READONLY,
         nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&callback_dealloc)},
                                  {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
                                  {Py_tp_members, members},
                                  {0, nullptr}};
    static PyType_Spec spec = {"tavik_core.RuntimeCallback", static_cast<int>(sizeof(CallbackObject)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw PyError::fetch();
    g_callback_type = reinterpret_cast<PyTypeObject*>(t);
    return g_callback_type;
}

PyRef make_callback(CallbackFn fn) {
    PyTypeObject* t = callback_type();
    PyObject* self = t->tp_alloc(t, 0);
    if (!self) throw PyError::fetch();
    auto* o = reinterpret_cast<CallbackObject*>(self);
    o->head.vectorcall = &callback_vectorcall;
    new (&o->fn) CallbackFn(std::move(fn));
    return PyRef::steal(self);
}

PyObject* none() { Py_RETURN_NONE; }

// ------------------------------------------------------------------ exit hook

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
    return none();
}

}  // namespace

void install_exit_hook() {
    if (g_exit_hook_installed) return;
    g_exit_hook_installed = true;
    // Acquisitions that threads of the parent had in progress do not exist
    // in a forked child.
    detail::at_fork_child([] { g_gil_in_flight.store(0); });
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    PyRef hook = atexit ? make_callback(&exit_hook) : PyRef();
    PyRef r = hook ? PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())) : PyRef();
    if (!r) PyErr_Clear();
}

namespace {

// ------------------------------------------------------------------ task locals

thread_local const TaskLocals* t_locals = nullptr;

}  // namespace

// ------------------------------------------------------------------ WorkError

WorkError WorkError::from_exception(PyObject* exc) {
    WorkError w;
    w.type_ = reinterpret_cast<PyObject*>(Py_TYPE(exc));
    w.message_ = py::str_of(exc, "");
    w.exc_ = PyObjectHandle::from_borrowed(exc);
    return w;
}

WorkError WorkError::from_py_error(const PyError& e) {
    try {
        PyRef exc = e.exception();
        return from_exception(exc.get());
    } catch (const PyError&) {
        PyErr_Clear();
        return WorkError(e.type(), e.message());
    }
}

WorkError WorkError::cancelled() {
    WorkError w;
    w.type_ = g_cancelled_error ? g_cancelled_error : PyExc_RuntimeError;
    w.no_args_ = true;
    return w;
}

PyObject* WorkError::type() const noexcept {
    return exc_ ? reinterpret_cast<PyObject*>(Py_TYPE(exc_.get())) : type_;
}

PyRef WorkError::exception() const {
    if (exc_) return exc_.ref();
    if (no_args_) return py::check(PyObject_CallNoArgs(type_));
    PyRef msg = py::to_py_str(message_);
    return py::check(PyObject_CallOneArg(type_, msg.get()));
}

PyError WorkError::to_py_error() const { return PyError::from_exception(exception()); }

// ------------------------------------------------------------------ RuntimeGil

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

// ------------------------------------------------------------------ task locals

TaskLocalsScope::TaskLocalsScope(const TaskLocals& locals) noexcept : prev_(t_locals) { t_locals = &locals; }
TaskLocalsScope::~TaskLocalsScope() { t_locals = prev_; }

const TaskLocals* current_task_locals() noexcept { return t_locals; }

TaskLocals get_task_locals() {
    if (const TaskLocals* tl = t_locals) return *tl;
    PyRef loop = py::check(PyObject_CallNoArgs(get_running_loop_fn()));
    PyRef ctx = py::check(PyContext_CopyCurrent());
    return {PyObjectHandle::from_ref(std::move(loop)), PyObjectHandle::from_ref(std::move(ctx))};
}

PyObject* crash_exception_type() {
    if (!g_crash_type) {
        g_crash_type = PyErr_NewExceptionWithDoc(
            "tavik_core.AsyncCrashError",
            "The asynchronous work behind an awaitable of tavik_core crashed.\n\n"
            "Its message is \"asynchronous work crashed: \" followed by the crash message.",
            PyExc_Exception, nullptr);
        if (!g_crash_type) throw PyError::fetch();
    }
    return g_crash_type;
}

// ------------------------------------------------------------------ outcomes set at once

namespace {
thread_local EagerScope* t_scope = nullptr;
}  // namespace

EagerScope::EagerScope(PyObject* loop) noexcept : loop_(loop), prev_(t_scope) {
    if (loop_) t_scope = this;
}

EagerScope::~EagerScope() {
    if (!loop_) return;
    t_scope = prev_;
    if (due_.empty()) return;
    // A Python error on its way out of the entry point stays as it is.
    PyObject* pending = PyErr_GetRaisedException();
    for (auto& c : due_) {
        try {
            detail::deliver_one(*c);
        } catch (const std::exception&) {
        }
    }
    due_.clear();
    PyErr_SetRaisedException(pending);
}

py::PyRef current_loop() {
    if (const TaskLocals* tl = t_locals) return tl->loop.ref();
    return py::check(PyObject_CallNoArgs(get_running_loop_fn()));
}

PyObject* loop_running_here(PyObject* loop) noexcept { return t_locals ? nullptr : loop; }

PyRef done_future(PyObject* loop, PyObject* value) {
    const Names& n = names();
    PyRef fut = py::check(PyObject_CallMethodNoArgs(loop, n.create_future));
    PyRef r = py::check(PyObject_CallMethodOneArg(fut.get(), n.set_result, value));
    return fut;
}

PyRef failed_future(PyObject* loop, const WorkError& error) {
    const Names& n = names();
    PyRef fut = py::check(PyObject_CallMethodNoArgs(loop, n.create_future));
    PyRef exc = error.exception();
    PyRef r = py::check(PyObject_CallMethodOneArg(fut.get(), n.set_exception, exc.get()));
    return fut;
}

asio::io_context& runtime_for_python() {
    auto& io = runtime_get();
    install_exit_hook();
    return io;
}

// ------------------------------------------------------------------ calls and inboxes

namespace detail {

// Outcomes waiting to be set on one event loop's futures. One wake-up of the
// loop serves every outcome that arrives before the loop runs `drain`.
//
// Wake-up: when the inbox was made on the loop's own thread and the loop
// watches file descriptors (add_reader), runtime threads write to an eventfd
// that the loop watches, without taking the interpreter lock. Otherwise they
// take the lock and call the loop's call_soon_threadsafe(drain, context=None).
//
// An eventfd wake-up cannot tell that the loop has been closed. A watchdog on
// the runtime therefore looks at every wake-up that the loop leaves unread for
// a while (1 s, then longer) and asks the loop the thread-safe way: a closed
// loop refuses, which is reported, and the outcomes waiting for it are given
// back (a message taken from a queue goes back to its queue).
struct LoopInbox {
    ~LoopInbox() {
        int fd = wake_fd.load();
        if (fd >= 0) ::close(fd);  // no runtime thread can hold this inbox any more
    }
    // The loop is gone: its wake-up descriptor is closed now. Wake-ups are
    // written under `mu`, so none can reach a descriptor number that the
    // process has meanwhile reused.
    void close_wake_fd() {
        std::lock_guard lk(mu);
        int fd = wake_fd.exchange(-1);
        if (fd >= 0) ::close(fd);
    }
    std::mutex mu;
    std::vector<std::shared_ptr<CallBase>> items;
    bool wake_pending = false;
    std::chrono::steady_clock::time_point woken_at;  // the pending eventfd wake-up
    std::chrono::steady_clock::duration watch_delay;  // the watchdog's patience now
    std::optional<asio::steady_timer> watchdog;       // made on first need
    bool watching = false;                            // a watchdog wait is pending
    PyObjectHandle drain;
    std::atomic<int> wake_fd{-1};
    bool fd_tried = false;  // lock held
};

namespace {

constexpr std::chrono::steady_clock::duration kWatchFirst = std::chrono::seconds(1);
constexpr std::chrono::steady_clock::duration kWatchLongest = std::chrono::seconds(32);

}  // namespace

// Sets the outcome of `c` on its future (loop thread, lock held), or gives
// the value back when the future is done already.
void deliver_one(CallBase& c) {
    const Names& n = names();
    PyObject* fut = c.future.get();
    PyObject* done = PyObject_CallMethodNoArgs(fut, n.done);
    if (!done) {
        PyErr_Print();
        c.reclaim();
        return;
    }
    bool is_done = done == Py_True;
    Py_DECREF(done);
    if (is_done) {
        c.reclaim();
        return;
    }
    if (c.done_callback) {
        // Completing the future ourselves: the cancellation watch is of
        // no use any more, and would cost the loop one more callback.
        PyObject* r = PyObject_CallMethodOneArg(fut, n.remove_done_callback, c.done_callback.get());
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
        c.done_callback.reset();
    }
    c.deliver(fut);
}

namespace {

void drain_inbox(LoopInbox& ib) {
    std::vector<std::shared_ptr<CallBase>> batch;
    int fd = ib.wake_fd.load();
    if (fd >= 0) {
        // Consume the wake-ups before taking the batch: a wake-up written
        // after this read belongs to an outcome that the next run will find.
        std::uint64_t n;
        (void)!::read(fd, &n, sizeof n);
    }
    {
        std::lock_guard lk(ib.mu);
        batch.swap(ib.items);
        ib.wake_pending = false;
        ib.watch_delay = kWatchFirst;
    }
    for (auto& c : batch) deliver_one(*c);
}

std::shared_ptr<LoopInbox> new_inbox() {
    auto ib = std::make_shared<LoopInbox>();
    ib->watch_delay = kWatchFirst;
    std::weak_ptr<LoopInbox> weak = ib;
    ib->drain = PyObjectHandle::from_ref(make_callback([weak](PyObject* const*, Py_ssize_t) -> PyObject* {
        if (auto s = weak.lock()) drain_inbox(*s);
        return none();
    }));
    return ib;
}

// Inboxes by loop, kept while the loop lives (a weak reference's callback
// removes the entry). Lock held for every access.
struct Registry {
    struct Entry {
        std::shared_ptr<LoopInbox> inbox;
        PyObject* weakref;  // owned
    };
    std::unordered_map<PyObject*, Entry> map;
    PyObject* last_loop = nullptr;
    std::shared_ptr<LoopInbox> last_inbox;
    std::uint64_t generation = 0;  // fork_generation() when the entries were made
};

// In a forked child, the inboxes made for the parent's loops are left behind
// (their timers belong to the parent's runtime, their locks may be held by
// threads the child does not have); their wake-up descriptors, the child's
// copies, are closed. Their loops' futures are never completed here.
void forget_parent_loops(Registry& r) {
    static auto* left = new std::vector<std::shared_ptr<LoopInbox>>();
    for (auto& [loop, e] : r.map) {
        int fd = e.inbox->wake_fd.exchange(-1);
        if (fd >= 0) ::close(fd);
        left->push_back(std::move(e.inbox));
        Py_DECREF(e.weakref);  // its callback goes with it
    }
    r.map.clear();
    if (r.last_inbox) left->push_back(std::move(r.last_inbox));
    r.last_loop = nullptr;
    r.last_inbox.reset();
}

Registry& registry() {
    static auto* r = new Registry();
    if (r->generation != fork_generation()) {
        forget_parent_loops(*r);
        r->generation = fork_generation();
    }
    return *r;
}

// On the loop's thread: let runtime threads wake the loop through an eventfd.
void watch_wake_fd(LoopInbox& ib, PyObject* loop) {
    if (ib.fd_tried) return;
    ib.fd_tried = true;
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return;
    PyRef fdobj = PyRef::steal(PyLong_FromLong(fd));
    PyRef r = fdobj ? PyRef::steal(PyObject_CallMethod(loop, "add_reader", "OO", fdobj.get(), ib.drain.get()))
                    : PyRef();
    if (!r) {
        // A loop that does not watch file descriptors: use call_soon_threadsafe.
        PyErr_Clear();
        ::close(fd);
        return;
    }
    ib.wake_fd.store(fd);
}

std::shared_ptr<LoopInbox> inbox_for(PyObject* loop, bool on_loop_thread) {
    Registry& r = registry();
    if (loop == r.last_loop) {
        if (on_loop_thread && !r.last_inbox->fd_tried) watch_wake_fd(*r.last_inbox, loop);
        return r.last_inbox;
    }
    auto it = r.map.find(loop);
    if (it == r.map.end()) {
        auto ib = new_inbox();
        PyRef on_gone = make_callback([loop](PyObject* const*, Py_ssize_t) -> PyObject* {
            Registry& reg = registry();
            auto found = reg.map.find(loop);
            if (found != reg.map.end()) {
                PyObject* wr = found->second.weakref;
                auto keep = std::move(found->second.inbox);
                keep->close_wake_fd();
                reg.map.erase(found);
                if (reg.last_loop == loop) {
                    reg.last_loop = nullptr;
                    reg.last_inbox.reset();
                }
                Py_DECREF(wr);
            }
            return none();
        });
        PyObject* wr = PyWeakref_NewRef(loop, on_gone.get());
        if (!wr) {
            // A loop without weak references: an inbox of its own per call,
            // woken through call_soon_threadsafe.
            PyErr_Clear();
            ib->fd_tried = true;
            return ib;
        }
        it = r.map.emplace(loop, Registry::Entry{std::move(ib), wr}).first;
    }
    if (on_loop_thread && !it->second.inbox->fd_tried) watch_wake_fd(*it->second.inbox, loop);
    r.last_loop = loop;
    r.last_inbox = it->second.inbox;
    return it->second.inbox;
}

// Takes every waiting outcome out of the inbox and gives back their values.
void drop_all(LoopInbox& ib) {
    std::vector<std::shared_ptr<CallBase>> batch;
    {
        std::lock_guard lk(ib.mu);
        batch.swap(ib.items);
        ib.wake_pending = false;
        ib.watch_delay = kWatchFirst;
    }
    for (auto& c : batch) c->reclaim();
}

// Asks `loop` to drain the inbox through call_soon_threadsafe (runtime thread,
// plain handler, no own lock held). When the loop refuses (it is closed, for
// one), the error is reported and what waits for that loop is given back.
void wake_through_loop(LoopInbox& ib, const PyObjectHandle& loop) noexcept {
    // A thread in one of our entry points holds the lock already.
    std::optional<RuntimeGil> gil;
    if (!py::this_thread_holds_gil()) {
        gil.emplace(RuntimeGil::acquire());
        if (!*gil) {
            // The interpreter is exiting: nothing can be delivered any more.
            drop_all(ib);
            return;
        }
    }
    const Names* n = g_names;
    PyObject* stack[] = {loop.get(), ib.drain.get(), Py_None};
    PyObject* r = PyObject_VectorcallMethod(n->call_soon_threadsafe, stack, 2, n->context_kw);
    if (r) {
        Py_DECREF(r);
        return;
    }
    PyErr_Print();
    drop_all(ib);
}

void arm_watchdog(const std::shared_ptr<LoopInbox>& ib, std::chrono::steady_clock::duration after);

// The watchdog fired (runtime thread, plain handler).
void on_watchdog(const std::shared_ptr<LoopInbox>& ib) noexcept {
    PyObjectHandle loop;
    {
        std::lock_guard lk(ib->mu);
        if (!ib->wake_pending || ib->items.empty()) {
            ib->watching = false;
            return;
        }
        auto now = std::chrono::steady_clock::now();
        auto age = now - ib->woken_at;
        if (age < ib->watch_delay) {
            arm_watchdog(ib, ib->watch_delay - age);  // a later wake-up: not due yet
            return;
        }
        // The loop has left its wake-up unread: closed, stopped or busy. Ask
        // it, and keep watching with more patience.
        ib->woken_at = now;
        ib->watch_delay = std::min(ib->watch_delay * 2, kWatchLongest);
        arm_watchdog(ib, ib->watch_delay);
        loop = ib->items.front()->loop;
    }
    wake_through_loop(*ib, loop);
}

// Lock of the inbox held.
// The pending wait does not keep the inbox alive: an inbox whose loop has
// gone is freed at once, and its timer with it.
void arm_watchdog(const std::shared_ptr<LoopInbox>& ib, std::chrono::steady_clock::duration after) {
    if (!ib->watchdog) ib->watchdog.emplace(runtime_get());
    ib->watchdog->expires_after(after);
    ib->watchdog->async_wait([weak = std::weak_ptr<LoopInbox>(ib)](std::error_code) {
        if (auto ib = weak.lock()) on_watchdog(ib);
    });
    ib->watching = true;
}

}  // namespace

namespace {

void attach_inbox(CallBase& call, const TaskLocals& locals) {
    call.loop = locals.loop;
    // Without task locals of running work, the loop is the running loop of
    // this very thread.
    call.inbox = inbox_for(locals.loop.get(), current_task_locals() == nullptr);
}

}  // namespace

void start_call(CallBase& call, const TaskLocals& locals) {
    const Names& n = names();
    attach_inbox(call, locals);
    call.future = PyObjectHandle::from_ref(py::check(PyObject_CallMethodNoArgs(locals.loop.get(), n.create_future)));
}

void start_handoff_call(CallBase& call, const TaskLocals& locals, std::shared_ptr<Handoff> handoff,
                        std::weak_ptr<CallBase> weak, void (*on_cancel)(std::shared_ptr<CallBase>)) {
    const Names& n = names();
    attach_inbox(call, locals);
    PyObject* args[] = {locals.loop.get()};
    PyRef fut = py::check(PyObject_Vectorcall(handoff_future_type(), args, 0, n.loop_kw));
    PyRef hook = make_callback([handoff = std::move(handoff), weak = std::move(weak), on_cancel](
                                   PyObject* const* args, Py_ssize_t nargs) -> PyObject* {
        if (nargs == 0) {
            // Before cancel() returns: what the work holds goes back now.
            handoff->cancelled();
            if (auto s = weak.lock()) {
                s->cancelled.store(true);
                on_cancel(std::move(s));
            }
        } else {
            handoff->give_back(args[0]);
        }
        return none();
    });
    if (PyObject_SetAttr(fut.get(), n.handoff, hook.get()) < 0) throw PyError::fetch();
    call.future = PyObjectHandle::from_ref(std::move(fut));
}

void watch_cancellation(CallBase& call, std::weak_ptr<CallBase> weak, void (*on_cancel)(std::shared_ptr<CallBase>)) {
    const Names& n = names();
    PyRef cb = make_callback([weak = std::move(weak), on_cancel](PyObject* const* args, Py_ssize_t nargs) -> PyObject* {
        if (nargs < 1) return none();
        PyObject* r = PyObject_CallMethodNoArgs(args[0], names().cancelled);
        if (!r) {
            PyErr_PrintEx(0);  // counts as not cancelled
            return none();
        }
        bool cancelled = r == Py_True;
        Py_DECREF(r);
        if (cancelled) {
            if (auto s = weak.lock()) {
                s->cancelled.store(true);
                on_cancel(std::move(s));
            }
        }
        return none();
    });
    py::check(PyObject_CallMethodOneArg(call.future.get(), n.add_done_callback, cb.get()));
    call.done_callback = PyObjectHandle::from_ref(std::move(cb));
}

void finish(std::shared_ptr<CallBase> call) noexcept {
    if (call->cancelled.load()) {
        call->reclaim();
        return;
    }
    if (EagerScope* scope = t_scope; scope && scope->loop_ == call->loop.get()) {
        try {
            scope->due_.push_back(std::move(call));
            return;
        } catch (const std::bad_alloc&) {
            // posted to the loop instead
        }
    }
    std::shared_ptr<LoopInbox> ib = call->inbox;
    PyObjectHandle loop = call->loop;
    {
        std::lock_guard lk(ib->mu);
        ib->items.push_back(std::move(call));
        if (ib->wake_pending) return;
        ib->wake_pending = true;
        int fd = ib->wake_fd.load();
        if (fd >= 0) {
            ib->woken_at = std::chrono::steady_clock::now();
            if (!ib->watching) arm_watchdog(ib, ib->watch_delay);
            std::uint64_t one = 1;
            (void)!::write(fd, &one, sizeof one);  // an eventfd write never blocks
            return;
        }
    }
    wake_through_loop(*ib, loop);
}

void finish_soon(std::shared_ptr<CallBase> call) noexcept {
    if (call->cancelled.load() || call->inbox->wake_fd.load() >= 0 || py::this_thread_holds_gil()) {
        finish(std::move(call));
        return;
    }
    try {
        // A continuation of this thread's handler: no other worker is woken.
        asio::defer(runtime_get(), [c = std::move(call)]() mutable { finish(std::move(c)); });
    } catch (...) {
    }
}

void finish_at_call(std::shared_ptr<CallBase> call) {
    if (current_task_locals() != nullptr) {
        // Started from a callback of running work: the loop runs elsewhere.
        finish(std::move(call));
        return;
    }
    deliver_one(*call);
}

void set_future_result(PyObject* future, PyObject* value) {
    PyObject* r = PyObject_CallMethodOneArg(future, names().set_result, value);
    if (!r)
        PyErr_Print();
    else
        Py_DECREF(r);
}

void set_future_exception(PyObject* future, PyObject* exc) {
    PyObject* r = PyObject_CallMethodOneArg(future, names().set_exception, exc);
    if (!r)
        PyErr_Print();
    else
        Py_DECREF(r);
}

void set_future_error(PyObject* future, const WorkError& e) {
    try {
        PyRef exc = e.exception();
        set_future_exception(future, exc.get());
    } catch (const PyError& err) {
        set_future_py_error(future, err);
    }
}

void set_future_py_error(PyObject* future, const PyError& e) {
    try {
        PyRef exc = e.exception();
        set_future_exception(future, exc.get());
    } catch (const PyError& err) {
        err.restore();
        PyErr_Print();
    }
}

void set_future_crash(PyObject* future, const std::optional<std::string>& text) {
    try {
        std::string msg = std::string(kCrashPrefix) + (text ? *text : std::string("unknown error"));
        PyRef m = py::to_py_str(msg);
        PyRef exc = py::check(PyObject_CallOneArg(crash_exception_type(), m.get()));
        set_future_exception(future, exc.get());
    } catch (const PyError& err) {
        err.restore();
        PyErr_Print();
    } catch (const std::exception&) {
    }
}

std::optional<std::string> crash_text(std::exception_ptr ep) noexcept {
    std::optional<std::string> text;
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        try {
            text.emplace(e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    py::report_crash(text ? text->c_str() : nullptr);
    return text;
}

bool is_cancellation(std::exception_ptr ep) noexcept {
    try {
        std::rethrow_exception(ep);
    } catch (const std::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

}  // namespace detail

// ------------------------------------------------------------------ awaitable_into_future

asio::awaitable<Result<PyObjectHandle>> PyAwait::wait() {
    auto v = co_await rx_.async_wait(asio::use_awaitable);
    if (!v) co_return WorkError::cancelled();
    co_return std::move(*v);
}

Result<PyAwait> awaitable_into_future(PyObject* awaitable) {
    using Out = Result<PyObjectHandle>;
    try {
        ensure_await_helpers();
        TaskLocals tl = get_task_locals();
        const Names& n = names();
        auto [tx, rx] = make_oneshot<Out>();
        auto sender = std::make_shared<OneshotSender<Out>>(std::move(tx));
        auto send_pending_error = [sender] {
            PyObject* exc = PyErr_GetRaisedException();
            if (exc) {
                sender->send(Out(WorkError::from_exception(exc)));
                Py_DECREF(exc);
            }
        };
        PyRef ensurer = make_callback([sender, send_pending_error, aw = PyObjectHandle::from_borrowed(awaitable)](
                                          PyObject* const*, Py_ssize_t) -> PyObject* {
            PyObject* task = PyObject_CallOneArg(g_ensure_future, aw.get());
            if (!task) {
                // Not awaitable, for one: the waiting work gets this error.
                send_pending_error();
                return none();
            }
            PyRef task_ref = PyRef::steal(task);
            PyRef completer;
            try {
                completer = make_callback([sender](PyObject* const* args, Py_ssize_t nargs) -> PyObject* {
                    if (nargs < 1) return none();
                    PyObject* r = PyObject_CallMethodNoArgs(args[0], names().result);
                    if (r) {
                        sender->send(Out(PyObjectHandle::from_ref(PyRef::steal(r))));
                    } else {
                        PyObject* exc = PyErr_GetRaisedException();
                        sender->send(Out(WorkError::from_exception(exc)));
                        Py_DECREF(exc);
                    }
                    return none();
                });
            } catch (const PyError& e) {
                e.restore();
                send_pending_error();
                return none();
            }
            PyObject* r = PyObject_CallMethodOneArg(task, names().add_done_callback, completer.get());
            if (!r)
                send_pending_error();
            else
                Py_DECREF(r);
            return none();
        });
        PyObject* stack[] = {tl.loop.get(), ensurer.get(), tl.context.get()};
        PyObject* r = PyObject_VectorcallMethod(n.call_soon_threadsafe, stack, 2, n.context_kw);
        if (!r) throw PyError::fetch();
        Py_DECREF(r);
        return PyAwait(std::move(rx));
    } catch (const PyError& e) {
        return WorkError::from_py_error(e);
    }
}

}  // namespace tavik::rt

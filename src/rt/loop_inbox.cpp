#include "rt/loop_inbox.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>

#include "rt/gil_gate.hpp"
#include "rt/py_callback.hpp"
#include "rt/py_names.hpp"
#include "rt/runtime.hpp"

namespace tavik::rt {

using py::PyObjectHandle;
using py::PyRef;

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

// ------------------------------------------------------------------ inboxes

namespace detail {

// Outcomes waiting to be set on one event loop's futures (see the top of
// rt/loop_inbox.hpp). One wake-up of the loop serves every outcome that
// arrives before the loop runs `drain`; runtime threads that cannot use the
// eventfd call the loop's call_soon_threadsafe(drain, context=None).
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
    bool fd_tried = false;     // lock held
    bool loop_closed = false;  // the loop was found closed: it never runs again
};

namespace {

constexpr std::chrono::steady_clock::duration kWatchFirst = std::chrono::seconds(1);
constexpr std::chrono::steady_clock::duration kWatchLongest = std::chrono::seconds(32);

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
        return none_result();
    }));
    return ib;
}

// Inboxes by loop, kept while the loop lives (a weak reference's callback
// removes the entry). Lock held for every access. A loop that lives on after
// it was closed (a future of it is kept somewhere) is found closed when new
// loops come: its inbox then closes its wake-up descriptor for good.
constexpr std::size_t kSweepEvery = 16;

struct Registry {
    struct Entry {
        std::shared_ptr<LoopInbox> inbox;
        PyObject* weakref;  // owned
    };
    std::unordered_map<PyObject*, Entry> map;
    std::size_t sweep_at = kSweepEvery;  // map.size() at which closed loops are looked for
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

void sweep_closed_loops(Registry& r);

std::shared_ptr<LoopInbox> inbox_for(PyObject* loop, bool on_loop_thread) {
    Registry& r = registry();
    if (loop == r.last_loop) {
        if (on_loop_thread && !r.last_inbox->fd_tried) watch_wake_fd(*r.last_inbox, loop);
        return r.last_inbox;
    }
    auto it = r.map.find(loop);
    if (it == r.map.end() && r.map.size() >= r.sweep_at) {
        sweep_closed_loops(r);
        it = r.map.find(loop);  // the loops asked may have run code of ours
    }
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
            return none_result();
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

// Takes every waiting outcome out of the inbox and gives back their values;
// with `closed`, the loop was found closed, and what comes for it later is
// given back at once.
void drop_all(LoopInbox& ib, bool closed = false) {
    std::vector<std::shared_ptr<CallBase>> batch;
    {
        std::lock_guard lk(ib.mu);
        batch.swap(ib.items);
        ib.wake_pending = false;
        ib.watch_delay = kWatchFirst;
        if (closed) ib.loop_closed = true;
    }
    for (auto& c : batch) c->reclaim();
}

// Whether `loop` is closed (interpreter lock held); a loop that cannot say
// counts as open.
bool loop_closed(PyObject* loop) noexcept {
    PyObject* r = PyObject_CallMethodNoArgs(loop, names().is_closed);
    if (!r) {
        PyErr_Clear();
        return false;
    }
    const bool closed = r == Py_True;
    Py_DECREF(r);
    return closed;
}

// Looks for loops of the registry that have closed since the last look and
// closes their inboxes: what waits for them is given back, and their wake-up
// descriptors are closed. The next look comes once as many new loops have
// come as were open now (at least kSweepEvery), so that a process keeps at
// most about twice as many descriptors as it has open loops, at a cost per
// new loop that does not grow with the number of loops.
void sweep_closed_loops(Registry& r) {
    struct Open {
        PyRef loop;
        std::shared_ptr<LoopInbox> inbox;
    };
    std::vector<Open> open;
    for (auto& [key, e] : r.map) {
        {
            std::lock_guard lk(e.inbox->mu);
            if (e.inbox->loop_closed) continue;
        }
        PyObject* alive = PyWeakref_GetObject(e.weakref);  // borrowed
        if (alive && alive != Py_None) open.push_back({PyRef::borrow(alive), e.inbox});
    }
    std::size_t still_open = 0;
    for (Open& o : open) {
        // Asking a loop runs its code, which may make loops and inboxes.
        if (!loop_closed(o.loop.get())) {
            ++still_open;
            continue;
        }
        drop_all(*o.inbox, true);
        o.inbox->close_wake_fd();
    }
    r.sweep_at = r.map.size() + std::max(kSweepEvery, still_open);
}

// Asks `loop` to drain the inbox through call_soon_threadsafe (runtime thread,
// plain handler, no own lock held). When the loop refuses, what waits for
// that loop is given back: quietly when the loop is closed (nothing can ever
// read it there, as if each future had been cancelled), else with the error
// reported.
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
    const Names& n = names();  // made by the call's start
    PyObject* stack[] = {loop.get(), ib.drain.get(), Py_None};
    PyObject* r = PyObject_VectorcallMethod(n.call_soon_threadsafe, stack, 2, n.context_kw);
    if (r) {
        Py_DECREF(r);
        return;
    }
    PyObject* refusal = PyErr_GetRaisedException();
    const bool closed = loop_closed(loop.get());
    if (closed) {
        Py_DECREF(refusal);
    } else {
        PyErr_SetRaisedException(refusal);
        PyErr_Print();
    }
    drop_all(ib, closed);
}

void arm_watchdog(const std::shared_ptr<LoopInbox>& ib, std::chrono::steady_clock::duration after) noexcept;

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
// gone is freed at once, and its timer with it. Out of memory, no watchdog
// is armed (the next outcome for the loop tries again).
void arm_watchdog(const std::shared_ptr<LoopInbox>& ib, std::chrono::steady_clock::duration after) noexcept {
    try {
        if (!ib->watchdog) ib->watchdog.emplace(runtime_get());
        ib->watchdog->expires_after(after);
        ib->watchdog->async_wait([weak = std::weak_ptr<LoopInbox>(ib)](std::error_code) {
            if (auto ib = weak.lock()) on_watchdog(ib);
        });
        ib->watching = true;
    } catch (...) {
    }
}

}  // namespace

void attach_inbox(CallBase& call, const TaskLocals& locals) {
    call.loop = locals.loop;
    // Without task locals of running work, the loop is the running loop of
    // this very thread.
    call.inbox = inbox_for(locals.loop.get(), current_task_locals() == nullptr);
}

void start_call(CallBase& call, const TaskLocals& locals) {
    attach_inbox(call, locals);
    create_future(call);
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
    // A closed loop never runs again: what is for it is given back at once and
    // quietly, as if its future had been cancelled. A thread that holds the
    // interpreter lock (a publish serving a consume of another loop) asks the
    // loop itself rather than leave it to the watchdog.
    bool closed = py::this_thread_holds_gil() && loop_closed(loop.get());
    {
        std::lock_guard lk(ib->mu);
        closed = closed || ib->loop_closed;
        if (!closed) {
            try {
                ib->items.push_back(std::move(call));
            } catch (const std::bad_alloc&) {
                // Out of memory: the outcome cannot wait for the loop, so it
                // is given back as if the future had been cancelled.
            }
            if (!call) {
                if (ib->wake_pending) return;
                ib->wake_pending = true;
                // A loop that leaves its wake-up unread for a while is asked
                // whether it has closed, whichever way it was woken.
                ib->woken_at = std::chrono::steady_clock::now();
                if (!ib->watching) arm_watchdog(ib, ib->watch_delay);
                int fd = ib->wake_fd.load();
                if (fd >= 0) {
                    std::uint64_t one = 1;
                    (void)!::write(fd, &one, sizeof one);  // an eventfd write never blocks
                    return;
                }
            }
        }
    }
    if (call) {
        // Earlier outcomes for a closed loop first, then this one.
        if (closed) drop_all(*ib, true);
        call->reclaim();
        return;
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
    call->deliver(call->future.get());
}

}  // namespace detail

}  // namespace tavik::rt

// The interpreter lock for runtime threads, and the gate that the exiting
// interpreter closes.
//
// A runtime thread takes the interpreter lock only through RuntimeGil: in a
// plain handler (never inside a coroutine: run_with_gil makes such a handler
// for a coroutine), never while an own lock is held, and released before the
// next co_await. A thread that holds the lock already (a Python thread in one
// of our entry points) uses it as it is and needs no RuntimeGil.
//
// The gate: before the interpreter finalizes, an exit hook (an atexit
// handler) closes it; from then on RuntimeGil::acquire() refuses (its guard
// is empty), and the hook waits (at most 2 s) for the acquisitions in
// progress, so that no runtime thread is left blocked on the lock when the
// interpreter ends it. The count of acquisitions in progress and the closed
// flag are atomics that any thread may touch; the hook's wait uses a mutex
// and condition variable of its own that are never destroyed (runtime
// threads may use them while static destructors run). In a forked child the
// count starts again at zero: the parent's acquisitions do not exist there.
//
// Threads: RuntimeGil on a thread that does not hold the interpreter lock (a
// runtime worker, for one), in a plain handler with no own lock held;
// run_with_gil from a coroutine on the runtime, without the lock;
// install_exit_hook() and runtime_for_python() in an entry point, lock held.
#pragma once
#include <asio.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "py/core.hpp"
#include "rt/runtime.hpp"
#include "rt/wait.hpp"

namespace tavik::rt {

// The interpreter lock for a runtime thread; empty (false) once the gate is
// closed or the interpreter is finalizing. The first acquisition gives the
// thread a Python thread state that it keeps.
class RuntimeGil {
public:
    static RuntimeGil acquire() noexcept;
    RuntimeGil(RuntimeGil&& o) noexcept;
    RuntimeGil& operator=(RuntimeGil&&) = delete;
    ~RuntimeGil();
    explicit operator bool() const noexcept { return gil_.has_value() && static_cast<bool>(*gil_); }

private:
    RuntimeGil() = default;
    std::optional<py::GilGuard> gil_;
    bool counted_ = false;
};

// Installs the exit hook (once; lock held). The module installs it at
// import, so that atexit handlers registered after the import run before it
// and can still use awaitable methods. Starts no thread.
void install_exit_hook();

// The runtime, built on first use; also installs the exit hook (lock held).
asio::io_context& runtime_for_python();

// Runs `fn` with the interpreter lock taken, in a plain handler on a runtime
// worker (never on a coroutine's stack), and resumes the awaiting coroutine
// on its own executor with fn's value; nullopt when the interpreter is
// exiting and the lock can no longer be taken (fn then does not run). `fn`
// must not throw; a callback into Python belongs here, with a TaskLocalsScope
// around it when the callback may call awaitable methods.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_with_gil(F fn) {
    using V = std::invoke_result_t<F&>;
    auto out = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, std::optional<V>)>(
        [](auto handler, F f) {
            auto completion = detail::make_completion<decltype(handler), std::optional<V>>(std::move(handler));
            // defer: from a runtime worker the handler waits in that worker's
            // own queue and runs after the current one, waking no other thread.
            asio::defer(runtime_get(), [c = std::move(completion), f = std::move(f)]() mutable {
                std::optional<V> v;
                {
                    RuntimeGil gil = RuntimeGil::acquire();
                    if (gil) v.emplace(f());
                }
                std::move(*c).complete({}, std::move(v));
            });
        },
        asio::use_awaitable, std::move(fn));
    co_return std::move(out);
}

}  // namespace tavik::rt

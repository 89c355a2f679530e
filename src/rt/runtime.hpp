// The process-wide async runtime: one asio::io_context run by one worker
// thread per CPU the process may use (TAVIK_WORKER_THREADS, a positive
// integer, overrides the count); timers and I/O are served by the same
// threads. Built on first use, never shut down: its threads live until the
// process ends and nothing joins them at exit.
//
// The workers are plain threads of our own with no catch-all frame beneath
// the handlers they run, so a worker that the interpreter ends while it waits
// for the interpreter lock at exit just goes away instead of taking the
// process down.
#pragma once
#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tavik::rt {

using Executor = asio::io_context::executor_type;

// The runtime, built on first call. A failure to start it throws
// std::runtime_error ("failed to build the async runtime: ..."), and every
// later call throws the same error again.
asio::io_context& runtime_get();
Executor runtime_executor();

// True once runtime_get() has succeeded (does not build it).
bool runtime_started();

// True on one of the runtime's worker threads.
bool on_runtime_thread();

// Counts the forks this process is the child of (since the runtime or the
// blocking pool was first used). After a fork the child builds a new runtime
// and pool on first use; what was made for the parent's runtime (executors,
// strands, timers) belongs to threads the child does not have, and is
// recognised by a different generation.
std::uint64_t fork_generation();

namespace detail {
struct Task {
    virtual ~Task() = default;
    virtual void run() = 0;
};
template <class F>
struct TaskImpl final : Task {
    explicit TaskImpl(F&& fn) : f(std::move(fn)) {}
    F f;
    void run() override { f(); }
};
void submit_task(std::unique_ptr<Task> t);
}  // namespace detail

// Runs `f` on a runtime worker (building the runtime if needed). Meant for
// threads outside the runtime: tasks submitted in a burst cost one wake-up of
// the runtime, not one each. `f` must be short (start a coroutine, take one
// step); tasks of one burst run one after another on one worker.
template <class F>
void submit(F&& f) {
    detail::submit_task(std::make_unique<detail::TaskImpl<std::decay_t<F>>>(std::forward<F>(f)));
}

// Number of workers the runtime starts with, from the environment value
// `env` (may be null) and the CPUs available to the process.
std::size_t worker_count_from(const char* env, std::size_t cpus);
// CPUs this process may run on (its affinity mask), at least 1.
std::size_t available_cpus();

// Name given to each worker thread ("tavik-rt-N") and to the blocking pool's
// threads ("tavik-blocking").
inline constexpr const char* kWorkerName = "tavik-rt";
inline constexpr const char* kBlockingName = "tavik-blocking";

namespace detail {
// Registers the fork handler (once). Called on first use of the runtime and
// of the blocking pool.
void watch_fork();
// Runs `fn` in the forking thread of a child, after the runtime was dropped
// (it must only reset plain state: no lock that another thread of the parent
// may have held, no Python).
void at_fork_child(void (*fn)());

// Starts a detached thread running `fn` with every signal blocked but the
// synchronous fault signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), and
// the given name. Throws
// std::system_error when the thread cannot be created.
void start_thread(const std::string& name, void (*fn)(void*), void* arg);
}  // namespace detail

}  // namespace tavik::rt

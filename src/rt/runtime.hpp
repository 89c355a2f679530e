// The process-wide async runtime: one asio::thread_pool with one worker per
// CPU the process may use (TAVIK_WORKER_THREADS, a positive integer, overrides
// the count). Built on first use, never shut down: its threads live until the
// process ends and nothing joins them at exit.
#pragma once
#include <asio.hpp>

#include <cstddef>
#include <string>

namespace tavik::rt {

using Executor = asio::thread_pool::executor_type;

// The runtime, built on first call. A failure to start it throws
// std::runtime_error ("failed to build the async runtime: ..."), and every
// later call throws the same error again.
asio::thread_pool& runtime_get();
Executor runtime_executor();

// True once runtime_get() has succeeded (does not build it).
bool runtime_started();

// True on one of the runtime's worker threads.
bool on_runtime_thread();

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
// Starts a detached thread running `fn` with every signal blocked (signals
// belong to the interpreter's main thread) and the given name. Throws
// std::system_error when the thread cannot be created.
void start_thread(const std::string& name, void (*fn)(void*), void* arg);
}  // namespace detail

}  // namespace tavik::rt

// The elastic blocking pool, for work that blocks a thread (file system calls;
// network transfers wait on the reactor instead, see http/async.hpp). Threads
// are started on demand, at most 512 of them; a thread that finds no work for
// a while exits.
//
// Ownership: a queued task is the pool's until a thread takes it. The
// completion of async_run_blocking is shared by the task and the operation's
// cancellation; whichever claims it first (an atomic flag, no lock) completes
// it, the other does nothing. A cancelled task still runs to its end.
#pragma once
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "rt/wait.hpp"

namespace tavik::rt {

inline constexpr std::size_t kBlockingMaxThreads = 512;

class BlockingPool {
public:
    using Task = std::function<void()>;

    // The process-wide pool (created on first use, never destroyed).
    static BlockingPool& global();

    BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout);

    // Queues `task`. Returns false when no thread exists and none could be
    // started, so the task would never run (it is then not queued).
    bool submit(Task task);

    std::size_t thread_count() const;
    std::size_t idle_count() const;

private:
    struct State;
    static void thread_main(void* p);
    State* st_;  // leaked with the pool
};

// The blocking task did not produce a value (it threw, or could not start).
class BlockingTaskFailed : public std::runtime_error {
public:
    BlockingTaskFailed() : std::runtime_error("background task failed") {}
};

namespace detail {

template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// One blocking task's completion, claimed once: by the task's end or by a
// cancellation, whichever comes first.
template <class R>
struct BlockingCall {
    std::atomic<bool> claimed{false};
    CompletionPtr<std::optional<BlockingValue<R>>> completion;

    void complete(std::error_code ec, std::optional<BlockingValue<R>> out) {
        if (!claimed.exchange(true)) std::move(*completion).complete(ec, std::move(out));
    }
};

}  // namespace detail

// Runs `f` on the blocking pool and completes, on the caller's executor, with
// its value (std::monostate for void); with nullopt when `f` threw or could
// not be started; or with operation_aborted when cancelled first (then `f`
// still runs to its end and its value is dropped).
template <class F, class Token>
auto async_run_blocking(F f, Token&& token) {
    using R = std::invoke_result_t<F&>;
    using V = detail::BlockingValue<R>;
    auto call = std::make_shared<detail::BlockingCall<R>>();
    return detail::async_start<std::optional<V>>(
        token, [call] { call->complete(asio::error::operation_aborted, std::nullopt); },
        [call, fn = std::move(f)](detail::CompletionPtr<std::optional<V>> completion) mutable {
            call->completion = std::move(completion);
            bool queued = BlockingPool::global().submit([call, fn = std::move(fn)]() mutable {
                std::optional<V> out;
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn();
                        out.emplace();
                    } else {
                        out.emplace(fn());
                    }
                } catch (...) {
                    out.reset();
                }
                call->complete({}, std::move(out));
            });
            if (!queued) call->complete({}, std::nullopt);
        });
}

// Awaitable form: the value of `f`, or BlockingTaskFailed.
template <class F>
asio::awaitable<detail::BlockingValue<std::invoke_result_t<F&>>> run_blocking(F f) {
    auto out = co_await async_run_blocking(std::move(f), asio::use_awaitable);
    if (!out) throw BlockingTaskFailed();
    co_return std::move(*out);
}

}  // namespace tavik::rt

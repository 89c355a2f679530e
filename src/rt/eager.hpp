// Eager start of a coroutine: it runs on the thread that starts it until it
// first has to wait, and on its strand from then on (as asyncio's eager
// tasks do).
//
// While a thread starts the work of `call` it is "launching" it (a
// LaunchScope). The coroutine's executor, an EagerExecutor, runs at once what
// would be dispatched to the strand during that time, and posts everything
// else to the strand. The strand must be new and the work's own: then
// nothing else can run on it meanwhile, and running at once is the same as
// running on it. After its first wait the coroutine resumes from a posted
// completion, so it never comes back to the launching thread.
#pragma once
#include <asio.hpp>

#include <type_traits>
#include <utility>

namespace tavik::rt::detail {

// The call whose work this thread is starting eagerly right now, or null.
const void* launching() noexcept;
class LaunchScope {
public:
    explicit LaunchScope(const void* call) noexcept;
    ~LaunchScope();
    LaunchScope(const LaunchScope&) = delete;
    LaunchScope& operator=(const LaunchScope&) = delete;

private:
    const void* prev_;
};

// The executor of an eagerly started coroutine: its strand, except that
// what would be dispatched to the strand (rather than posted) while the
// coroutine is being started on the calling thread runs there at once. The
// strand is the call's own and new, so nothing else can run on it meanwhile;
// everything posted, and everything after the first wait, goes to the strand.
// The work's completion handler has one of its own (`at_once`) that runs
// posted functions at once too: a coroutine that ends without having waited
// posts its completion rather than running it inside co_spawn.
template <class Inner>
class EagerExecutor {
public:
    EagerExecutor(Inner inner, const void* call, bool at_once = false) noexcept
        : inner_(std::move(inner)), call_(call), at_once_(at_once) {}

    template <class P>
    auto query(const P& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
        -> decltype(asio::query(std::declval<const Inner&>(), p)) {
        return asio::query(inner_, p);
    }
    template <class P>
    auto require(const P& p) const
        -> EagerExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
        return {asio::require(inner_, p), call_, at_once_};
    }
    template <class P>
    auto prefer(const P& p) const
        -> EagerExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
        return {asio::prefer(inner_, p), call_, at_once_};
    }
    template <class F>
    void execute(F&& f) const {
        if (call_ != nullptr && launching() == call_ &&
            (at_once_ || asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.never)) {
            std::decay_t<F> g(std::forward<F>(f));
            std::move(g)();
            return;
        }
        inner_.execute(std::forward<F>(f));
    }
    friend bool operator==(const EagerExecutor& a, const EagerExecutor& b) noexcept {
        return a.call_ == b.call_ && a.at_once_ == b.at_once_ && a.inner_ == b.inner_;
    }
    friend bool operator!=(const EagerExecutor& a, const EagerExecutor& b) noexcept { return !(a == b); }

private:
    template <class>
    friend class EagerExecutor;
    Inner inner_;
    const void* call_;
    bool at_once_;
};

}  // namespace tavik::rt::detail

#include "sched/run_flag.hpp"

#include <system_error>

namespace tavik::sched {

void RunFlag::clear() {
    running_.store(false);
    std::lock_guard lock(mutex_);
    for (Sleeper& s : sleepers_) {
        s.woken->store(true);
        // The timer belongs to the sleeper's strand: cancel it there. The
        // sleeper holds the strand from its registration until its wait has
        // begun, so the cancel cannot come before the wait.
        asio::post(s.executor, [timer = s.timer] {
            if (auto t = timer.lock()) t->cancel();
        });
    }
}

asio::awaitable<void> RunFlag::sleep(std::chrono::steady_clock::duration span) {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, span);
    auto woken = std::make_shared<std::atomic<bool>>(false);
    // Listed while it sleeps; leaves the list however the sleep ends, also
    // when the coroutine is destroyed without being resumed.
    struct Listed {
        RunFlag& flag;
        std::list<Sleeper>::iterator me;
        ~Listed() {
            std::lock_guard lock(flag.mutex_);
            flag.sleepers_.erase(me);
        }
    };
    std::error_code ec;
    {
        std::unique_lock lock(mutex_);
        Listed listed{*this, sleepers_.insert(sleepers_.end(), Sleeper{ex, timer, woken})};
        lock.unlock();
        // A clear that came before the listing is seen here; one that comes
        // after it cancels the wait.
        if (running_.load()) co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec && !woken->load()) throw std::system_error(ec);
}

}  // namespace tavik::sched

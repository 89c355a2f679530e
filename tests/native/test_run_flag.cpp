// sources: src/sched/run_flag.cpp
// libs: -pthread
// sanitize: thread address
// The scheduled services' running flag: clearing it ends the sleeps under way
// at once, from any thread; a cancelled sleeper still sees its cancellation.
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "check.hpp"
#include "sched/run_flag.hpp"

using namespace std::chrono_literals;
using tavik::sched::RunFlag;

namespace {

template <class Pred>
bool wait_for(Pred done, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct Pool {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    explicit Pool(int n) {
        for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Pool() {
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
};

enum class End { none, woke, aborted, other };

// Many sleepers on their own strands, cleared from another thread, some of
// them just as they reach their sleep: every one ends well before its timer.
void clear_ends_every_sleep(int sleepers, std::chrono::microseconds delay_before_clear) {
    Pool pool(3);
    auto flag = std::make_shared<RunFlag>();
    flag->set();
    std::vector<std::shared_ptr<std::atomic<End>>> ends;
    for (int i = 0; i < sleepers; ++i) {
        auto end = std::make_shared<std::atomic<End>>(End::none);
        ends.push_back(end);
        asio::co_spawn(asio::make_strand(pool.io), flag->sleep(3600s), [end](std::exception_ptr ep) {
            if (!ep) {
                end->store(End::woke);
                return;
            }
            try {
                std::rethrow_exception(ep);
            } catch (const std::system_error& e) {
                end->store(e.code() == asio::error::operation_aborted ? End::aborted : End::other);
            } catch (...) {
                end->store(End::other);
            }
        });
    }
    std::this_thread::sleep_for(delay_before_clear);
    const auto cleared = std::chrono::steady_clock::now();
    flag->clear();
    CHECK(!flag->load());
    CHECK(wait_for([&] {
        for (auto& e : ends)
            if (e->load() == End::none) return false;
        return true;
    }));
    CHECK(std::chrono::steady_clock::now() - cleared < 2s);
    for (auto& e : ends) CHECK(e->load() == End::woke);
}

// A sleep that starts on a cleared flag does not wait; a sleep whose
// coroutine is cancelled ends with operation_aborted, not as a wake; a set
// flag lets a short sleep run its full length.
void cleared_cancelled_and_full_sleeps() {
    Pool pool(2);
    auto flag = std::make_shared<RunFlag>();
    std::atomic<End> end{End::none};
    auto record = [&end](std::exception_ptr ep) {
        if (!ep) return end.store(End::woke);
        try {
            std::rethrow_exception(ep);
        } catch (const std::system_error& e) {
            end.store(e.code() == asio::error::operation_aborted ? End::aborted : End::other);
        }
    };
    asio::co_spawn(asio::make_strand(pool.io), flag->sleep(3600s), record);
    CHECK(wait_for([&] { return end.load() != End::none; }, 2000ms));
    CHECK(end.load() == End::woke);

    flag->set();
    end = End::none;
    asio::cancellation_signal sig;
    auto strand = asio::make_strand(pool.io);
    asio::dispatch(strand, [&] {
        asio::co_spawn(strand, flag->sleep(3600s), asio::bind_cancellation_slot(sig.slot(), record));
    });
    std::this_thread::sleep_for(20ms);
    asio::dispatch(strand, [&] { sig.emit(asio::cancellation_type::all); });
    CHECK(wait_for([&] { return end.load() != End::none; }, 2000ms));
    CHECK(end.load() == End::aborted);
    CHECK(flag->load());

    end = End::none;
    const auto began = std::chrono::steady_clock::now();
    asio::co_spawn(asio::make_strand(pool.io), flag->sleep(30ms), record);
    CHECK(wait_for([&] { return end.load() != End::none; }, 2000ms));
    CHECK(end.load() == End::woke);
    CHECK(std::chrono::steady_clock::now() - began >= 30ms);
}

// A sleeper whose executor goes away mid-sleep (its coroutine destroyed
// without being resumed) leaves the list: a later clear touches nothing.
void destroyed_sleeper_leaves_the_list() {
    auto flag = std::make_shared<RunFlag>();
    flag->set();
    {
        asio::io_context io;
        asio::co_spawn(asio::make_strand(io), flag->sleep(3600s), asio::detached);
        io.run_for(20ms);
    }
    flag->clear();
    flag->set();
    Pool pool(1);
    std::atomic<End> end{End::none};
    asio::co_spawn(asio::make_strand(pool.io), flag->sleep(3600s), [&end](std::exception_ptr ep) {
        end.store(ep ? End::other : End::woke);
    });
    std::this_thread::sleep_for(10ms);
    flag->clear();
    CHECK(wait_for([&] { return end.load() != End::none; }, 2000ms));
    CHECK(end.load() == End::woke);
}

}  // namespace

int main() {
    for (auto delay : {0us, 50us, 500us, 20000us}) clear_ends_every_sleep(64, delay);
    cleared_cancelled_and_full_sleeps();
    destroyed_sleeper_leaves_the_list();
    return check::finish();
}

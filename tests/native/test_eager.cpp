// sources: src/rt/runtime.cpp src/rt/eager.cpp src/platform/os.cpp
// libs: -pthread
// sanitize: thread address
// Eager start of coroutines: a work runs on the thread that starts it until
// it first waits, then on its strand; one that never waits has ended (and
// its completion has run) when the start returns; a cancellation reaches a
// work that waits; every work completes exactly once.
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "check.hpp"
#include "rt/eager.hpp"
#include "rt/mutex.hpp"
#include "rt/runtime.hpp"

using namespace tavik;
using rt::detail::EagerExecutor;
using rt::detail::LaunchScope;

namespace {

using Strand = asio::strand<rt::Executor>;

struct Run {
    explicit Run(Strand s) : strand(std::move(s)) {}
    Strand strand;
    asio::cancellation_signal signal;
    std::atomic<int> completions{0};
    std::atomic<bool> failed{false};
    bool ended_at_call = false;
    std::thread::id started_on, ended_on;
};

// Starts `work` eagerly on a new strand, as the bridge does.
template <class Work>
std::shared_ptr<Run> start(Work work) {
    auto run = std::make_shared<Run>(asio::make_strand(rt::runtime_get()));
    EagerExecutor<Strand> ex(run->strand, run.get());
    EagerExecutor<Strand> done_ex(run->strand, run.get(), true);
    LaunchScope scope(run.get());
    asio::co_spawn(ex, work(run),
                   asio::bind_cancellation_slot(
                       run->signal.slot(), asio::bind_executor(done_ex, [run](std::exception_ptr ep, int) {
                           if (ep) run->failed = true;
                           run->ended_on = std::this_thread::get_id();
                           if (rt::detail::launching() == run.get()) run->ended_at_call = true;
                           ++run->completions;
                       })));
    return run;
}

bool wait_done(const Run& run) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (run.completions.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return run.completions.load() == 1;
}

asio::awaitable<int> no_wait(std::shared_ptr<Run> run) {
    run->started_on = std::this_thread::get_id();
    rt::FairMutex m;
    auto guard = co_await m.lock();  // free: no wait
    co_return 1;
}

asio::awaitable<int> timer_wait(std::shared_ptr<Run> run, std::chrono::microseconds d) {
    run->started_on = std::this_thread::get_id();
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
    co_return 2;
}

void ends_on_the_calling_thread_without_waiting() {
    auto run = start([](std::shared_ptr<Run> r) { return no_wait(std::move(r)); });
    CHECK(run->ended_at_call);
    CHECK_EQ(run->completions.load(), 1);
    CHECK(run->started_on == std::this_thread::get_id());
    CHECK(run->ended_on == std::this_thread::get_id());
    CHECK(!run->failed.load());
}

void continues_on_the_runtime_after_its_first_wait() {
    auto run = start([](std::shared_ptr<Run> r) { return timer_wait(std::move(r), std::chrono::milliseconds(5)); });
    CHECK(!run->ended_at_call);
    CHECK(run->started_on == std::this_thread::get_id());
    CHECK(wait_done(*run));
    CHECK(run->ended_on != std::this_thread::get_id());
    CHECK(!run->failed.load());
}

void a_cancelled_wait_ends_the_work() {
    auto run = start([](std::shared_ptr<Run> r) { return timer_wait(std::move(r), std::chrono::seconds(30)); });
    asio::post(run->strand, [run] { run->signal.emit(asio::cancellation_type::terminal); });
    CHECK(wait_done(*run));
    CHECK(run->failed.load());  // operation_aborted
}

// Many starts from several plain threads at once, waiting or not, some
// cancelled at once: each work completes exactly once.
void many_starts_complete_once() {
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::shared_ptr<Run>> runs(kThreads * kEach);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (int i = 0; i < kEach; ++i) {
                const unsigned kind = rng() % 3;
                std::shared_ptr<Run> run;
                if (kind == 0)
                    run = start([](std::shared_ptr<Run> r) { return no_wait(std::move(r)); });
                else
                    run = start([us = rng() % 500](std::shared_ptr<Run> r) {
                        return timer_wait(std::move(r), std::chrono::microseconds(us));
                    });
                if (kind == 2) asio::post(run->strand, [run] { run->signal.emit(asio::cancellation_type::terminal); });
                runs[static_cast<std::size_t>(t * kEach + i)] = run;
            }
        });
    }
    for (auto& th : threads) th.join();
    int once = 0;
    for (auto& r : runs) once += wait_done(*r) ? 1 : 0;
    CHECK_EQ(once, kThreads * kEach);
}

}  // namespace

int main() {
    ends_on_the_calling_thread_without_waiting();
    continues_on_the_runtime_after_its_first_wait();
    a_cancelled_wait_ends_the_work();
    many_starts_complete_once();
    return check::finish();
}

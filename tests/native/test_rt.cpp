// sources: src/rt/runtime.cpp src/rt/blocking.cpp src/rt/crew.cpp src/platform/os.cpp
// libs: -pthread
// sanitize: thread address
// The runtime's async primitives: fairness, cancellation, queue ends, the
// blocking pool and the runtime itself.
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "rt/blocking.hpp"
#include "rt/crew.hpp"
#include "rt/fork_state.hpp"
#include "rt/mutex.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/rwlock.hpp"

using namespace tavik::rt;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Runs the io_context until `done` holds, bounded in time.
template <class Pred>
bool run_until(asio::io_context& io, Pred done, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        io.restart();
        io.run_for(5ms);
    }
    return true;
}

template <class Pred>
bool wait_for(Pred done, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A coroutine spawned with its own cancellation signal.
struct Spawned {
    std::shared_ptr<asio::cancellation_signal> sig = std::make_shared<asio::cancellation_signal>();
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    void cancel(asio::io_context& io) {
        asio::post(io, [s = sig, f = finished] {
            if (!*f) s->emit(asio::cancellation_type::terminal);
        });
    }
};

// `f` is a coroutine lambda; co_spawn keeps it (and its captures) alive for
// the coroutine's whole life.
template <class F>
Spawned spawn(asio::io_context& io, F f) {
    Spawned s;
    asio::co_spawn(io, std::move(f),
                   asio::bind_cancellation_slot(s.sig->slot(), [f = s.finished, keep = s.sig](std::exception_ptr) { *f = true; }));
    return s;
}

void fair_mutex_serves_in_order_and_cancelled_waiters_leave() {
    asio::io_context io;
    FairMutex m;
    std::vector<int> order;
    std::vector<std::string> outcome(5);
    CHECK(m.try_lock());  // held from the start, so everyone queues
    std::vector<Spawned> tasks;
    for (int i = 0; i < 5; ++i) {
        tasks.push_back(spawn(io, [&, i]() -> awaitable<void> {
            try {
                auto g = co_await m.lock();
                order.push_back(i);
                outcome[i] = "locked";
                asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
                co_await t.async_wait(use_awaitable);
            } catch (const std::system_error& e) {
                outcome[i] = e.code() == asio::error::operation_aborted ? "aborted" : "error";
            }
        }));
    }
    io.restart();
    io.poll();
    tasks[2].cancel(io);  // a waiter in the middle withdraws
    io.restart();
    io.poll();
    CHECK_EQ(outcome[2], std::string("aborted"));
    CHECK(order.empty());
    m.unlock();
    CHECK(run_until(io, [&] { return order.size() == 4; }));
    CHECK((order == std::vector<int>{0, 1, 3, 4}));
    CHECK_EQ(outcome[3], std::string("locked"));
    CHECK(run_until(io, [&] { return !m.is_locked(); }));
    CHECK(m.try_lock());
    m.unlock();
}

void fair_mutex_cancel_after_grant_keeps_lock_consistent() {
    // The cancellation arrives after the lock was handed over: the waiter owns
    // it and must release it; the next waiter then gets it.
    asio::io_context io;
    FairMutex m;
    CHECK(m.try_lock());
    bool first_locked = false, second_locked = false;
    auto t1 = spawn(io, [&]() -> awaitable<void> {
        co_await m.async_lock(use_awaitable);
        first_locked = true;
        m.unlock();
    });
    auto t2 = spawn(io, [&]() -> awaitable<void> {
        auto g = co_await m.lock();
        second_locked = true;
    });
    io.restart();
    io.poll();
    m.unlock();    // hands the lock to t1 (completion posted)
    t1.cancel(io);  // runs after the hand-over
    CHECK(run_until(io, [&] { return second_locked; }));
    CHECK(first_locked);
    CHECK(!m.is_locked());
}

void fair_mutex_blocking_from_threads() {
    FairMutex m;
    int counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 2000; ++k) {
                auto g = m.lock_blocking();
                ++counter;
            }
        });
    for (auto& t : ts) t.join();
    CHECK_EQ(counter, 16000);
    CHECK(!m.is_locked());
}

void rwlock_readers_share_writers_exclude_and_order_holds() {
    asio::io_context io;
    RwLock l;
    std::vector<std::string> log;
    CHECK(l.try_lock_shared());  // a reader holds it
    auto reader = [&](std::string name) -> awaitable<void> {
        auto g = co_await l.read();
        log.push_back(name + "+");
        asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
        co_await t.async_wait(use_awaitable);
        log.push_back(name + "-");
    };
    auto writer = [&](std::string name) -> awaitable<void> {
        try {
            auto g = co_await l.write();
            log.push_back(name + "+");
            asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
            co_await t.async_wait(use_awaitable);
            log.push_back(name + "-");
        } catch (const std::system_error&) {
            log.push_back(name + " aborted");
        }
    };
    auto w1 = spawn(io, [&] { return writer("w1"); });
    io.restart();
    io.poll();
    // A reader arriving while a writer waits queues behind the writer.
    CHECK(!l.try_lock_shared());
    auto r1 = spawn(io, [&] { return reader("r1"); });
    auto r2 = spawn(io, [&] { return reader("r2"); });
    io.restart();
    io.poll();
    CHECK(log.empty());
    l.unlock_shared();
    CHECK(run_until(io, [&] { return log.size() == 6; }));
    std::vector<std::string> want = {"w1+", "w1-", "r1+", "r2+"};
    CHECK((std::vector<std::string>(log.begin(), log.begin() + 4) == want));

    // A cancelled writer at the front lets the readers behind it in.
    log.clear();
    CHECK(l.try_lock_shared());
    auto w2 = spawn(io, [&] { return writer("w2"); });
    io.restart();
    io.poll();
    auto r3 = spawn(io, [&] { return reader("r3"); });
    io.restart();
    io.poll();
    CHECK(log.empty());
    w2.cancel(io);
    CHECK(run_until(io, [&] { return log.size() == 3; }));
    CHECK_EQ(log[0], std::string("w2 aborted"));
    CHECK_EQ(log[1], std::string("r3+"));
    l.unlock_shared();
    CHECK(l.try_lock());
    l.unlock();
}

void rwlock_blocking_stress() {
    RwLock l;
    long value = 0;
    std::atomic<bool> bad{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 2000; ++k) {
                auto g = l.write_blocking();
                long v = value;
                value = v + 1;
            }
        });
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 2000; ++k) {
                auto g = l.read_blocking();
                if (value < 0) bad = true;
            }
        });
    for (auto& t : ts) t.join();
    CHECK_EQ(value, 8000L);
    CHECK(!bad);
}

void queue_fifo_ends_and_handback() {
    asio::io_context io;
    auto [tx, rx] = make_queue<std::string>();
    CHECK(!tx.send("a"));
    CHECK(!tx.send("b"));
    auto tx2 = tx;  // a second sender
    CHECK_EQ(rx.sender_count(), std::size_t(2));
    std::vector<std::string> got;
    bool ended = false;
    auto task = spawn(io, [&, r = &rx]() -> awaitable<void> {
        for (;;) {
            auto v = co_await r->receive();
            if (!v) {
                ended = true;
                co_return;
            }
            got.push_back(*v);
        }
    });
    io.restart();
    io.poll();
    CHECK_EQ(got.size(), std::size_t(2));
    tx.reset();  // one sender left: no end yet
    io.restart();
    io.poll();
    CHECK(!ended);
    CHECK(!tx2.send("c"));
    tx2.reset();  // last sender gone, after "c" was sent
    CHECK(run_until(io, [&] { return ended; }));
    CHECK((got == std::vector<std::string>{"a", "b", "c"}));

    // Receiver gone: send hands the value back.
    auto [tx3, rx3] = make_queue<std::string>();
    { auto dropped = std::move(rx3); }
    auto back = tx3.send("x");
    CHECK(back.has_value() && *back == "x");
    CHECK(tx3.is_closed());
}

void queue_close_drains_and_put_back_goes_first() {
    auto [tx, rx] = make_queue<int>();
    tx.send(1);
    tx.send(2);
    rx.close();
    CHECK(tx.send(3).has_value());  // refused after close
    auto one = rx.try_take();
    CHECK(one && one->value == 1);
    rx.put_back(std::move(*one));
    CHECK_EQ(rx.size(), std::size_t(2));
    CHECK(*rx.try_receive() == 1);
    CHECK(*rx.try_receive() == 2);
    CHECK(rx.is_ended());
}

// Values put back go to their own places: in send order among each other,
// ahead of everything sent after them, whatever order they come back in.
void queue_put_back_keeps_send_order() {
    auto [tx, rx] = make_queue<int>();
    for (int i = 1; i <= 5; ++i) tx.send(i);
    std::vector<Queued<int>> taken;
    for (int i = 0; i < 3; ++i) taken.push_back(*rx.try_take());
    rx.put_back(std::move(taken[2]));
    rx.put_back(std::move(taken[0]));
    tx.send(6);
    rx.put_back(std::move(taken[1]));
    CHECK_EQ(rx.size(), std::size_t(6));
    std::vector<int> order;
    while (auto v = rx.try_receive()) order.push_back(*v);
    CHECK((order == std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// A waiter that cannot keep its value puts it back, which serves the next
// waiter on the same thread: a long line of them is served one after the
// other, not one stack level each, and the value reaches the first waiter
// that keeps it.
void queue_value_passed_along_a_long_line_of_waiters_is_served_in_a_loop() {
    using Q = Queued<std::string>;
    auto [tx, rx] = make_queue<std::string>();
    struct PassOn final : detail::Completion<std::optional<Q>> {
        Receiver<std::string>* rx;
        int* passed;
        PassOn(Receiver<std::string>* r, int* p) : rx(r), passed(p) {}
        void complete(std::error_code, std::optional<Q> q) && override {
            ++*passed;
            rx->put_back(std::move(*q));
        }
    };
    struct Keep final : detail::Completion<std::optional<Q>> {
        std::optional<std::string>* out;
        explicit Keep(std::optional<std::string>* o) : out(o) {}
        void complete(std::error_code, std::optional<Q> q) && override { *out = std::move(q->value); }
    };
    constexpr int kLine = 300000;
    int passed = 0;
    std::optional<std::string> kept;
    for (int i = 0; i < kLine; ++i) {
        auto node = std::make_shared<Receiver<std::string>::Waiter>();
        node->completion = std::make_unique<PassOn>(&rx, &passed);
        rx.wait(std::move(node));
    }
    auto last = std::make_shared<Receiver<std::string>::Waiter>();
    last->completion = std::make_unique<Keep>(&kept);
    rx.wait(last);
    CHECK(!tx.send("m"));
    CHECK_EQ(passed, kLine);
    CHECK(kept == std::string("m"));
    CHECK_EQ(rx.size(), std::size_t(0));
    // The thread serves as usual afterwards.
    CHECK(!tx.send("n"));
    CHECK(rx.try_receive() == std::string("n"));
}

// One waiter stays at the head of the line while many come and are taken
// back out behind it (a consumer that waits for work, and pollers that give
// up): the line lets go of the ones taken out, keeping at most about as many
// as still wait, and the head is served as before.
void queue_waiters_withdrawn_behind_one_that_stays_are_let_go() {
    using Q = Queued<int>;
    auto [tx, rx] = make_queue<int>();
    struct Keep final : detail::Completion<std::optional<Q>> {
        std::optional<int>* out;
        explicit Keep(std::optional<int>* o) : out(o) {}
        void complete(std::error_code, std::optional<Q> q) && override { *out = q ? q->value : -1; }
    };
    std::optional<int> head_got;
    auto head = std::make_shared<Receiver<int>::Waiter>();
    head->completion = std::make_unique<Keep>(&head_got);
    rx.wait(head);
    std::vector<std::weak_ptr<Receiver<int>::Waiter>> gone;
    std::optional<int> unused;
    std::vector<std::shared_ptr<Receiver<int>::Waiter>> staying;
    for (int i = 0; i < 10000; ++i) {
        auto node = std::make_shared<Receiver<int>::Waiter>();
        node->completion = std::make_unique<Keep>(&unused);
        rx.wait(node);
        if (i % 100 == 0) {
            staying.push_back(node);  // a few stay in line too
            continue;
        }
        CHECK(rx.withdraw(node));
        gone.push_back(node);
    }
    std::size_t kept = 0;
    for (auto& w : gone) kept += !w.expired();
    CHECK(kept <= staying.size() + 1 + 64);
    CHECK(!tx.send(7));
    CHECK(head_got == 7);
    for (std::size_t i = 0; i < staying.size(); ++i) CHECK(!tx.send(int(i)));
    CHECK(!unused.has_value() || *unused == int(staying.size()) - 1);
    CHECK_EQ(rx.size(), std::size_t(0));
}

void queue_cancelled_receive_leaves_value_for_next() {
    asio::io_context io;
    auto [tx, rx] = make_queue<int>();
    std::string first;
    auto t1 = spawn(io, [&, r = &rx]() -> awaitable<void> {
        try {
            auto v = co_await r->async_receive(use_awaitable);
            first = "got " + std::to_string(v.value_or(-1));
        } catch (const std::system_error& e) {
            first = e.code() == asio::error::operation_aborted ? "aborted" : "error";
        }
    });
    io.restart();
    io.poll();
    t1.cancel(io);
    io.restart();
    io.poll();
    CHECK_EQ(first, std::string("aborted"));
    tx.send(7);
    CHECK_EQ(rx.size(), std::size_t(1));
    std::optional<int> second;
    spawn(io, [&, r = &rx]() -> awaitable<void> { second = co_await r->receive(); });
    CHECK(run_until(io, [&] { return second.has_value(); }));
    CHECK(second == 7);
}

// A line of waiting receives ends (last sender gone, close, receiver dropped)
// while a cancellation of one of the waiters is already queued to run first:
// the cancellation finds the waiter served and does nothing, and the waiter
// sees the end exactly once.
enum class LineEnd { last_sender_gone, closed, receiver_dropped };

void queue_line_end_racing_a_posted_cancellation(LineEnd how) {
    asio::io_context io;
    auto [tx, rx] = make_queue<std::string>();
    auto receiver = std::make_unique<Receiver<std::string>>(std::move(rx));
    int outcomes = 0;
    std::string seen;
    auto waiter = spawn(io, [&, r = receiver.get()]() -> awaitable<void> {
        try {
            auto v = co_await r->async_receive(use_awaitable);
            seen = v ? "value" : "end";
        } catch (const std::system_error& e) {
            seen = e.code() == asio::error::operation_aborted ? "aborted" : "error";
        }
        ++outcomes;
    });
    // A second waiter behind it, not cancelled.
    std::string behind;
    auto keep = receiver.get();
    spawn(io, [&, r = keep]() -> awaitable<void> {
        auto v = co_await r->async_receive(use_awaitable);
        behind = v ? "value" : "end";
    });
    io.restart();
    io.poll();
    CHECK(seen.empty());
    waiter.cancel(io);  // queued before the end below
    switch (how) {
        case LineEnd::last_sender_gone: tx.reset(); break;
        case LineEnd::closed: receiver->close(); break;
        case LineEnd::receiver_dropped: {
            // The coroutines keep using the receiver's state; only the
            // handle goes.
            auto gone = std::move(*receiver);
            (void)gone;
            break;
        }
    }
    io.restart();
    io.run_for(200ms);
    CHECK_EQ(seen, std::string("end"));
    CHECK_EQ(outcomes, 1);
    CHECK_EQ(behind, std::string("end"));
}

void queue_many_producers_lose_and_duplicate_nothing() {
    asio::thread_pool pool(4);
    auto [tx, rx] = make_queue<int>();
    constexpr int kProducers = 8, kEach = 5000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([p, s = tx]() mutable {
            for (int k = 0; k < kEach; ++k) s.send(p * kEach + k);
        });
    tx.reset();
    std::vector<int> seen;
    std::atomic<bool> done{false};
    asio::co_spawn(
        asio::make_strand(pool),
        [&, r = &rx]() -> awaitable<void> {
            while (auto v = co_await r->receive()) seen.push_back(*v);
        },
        [&](std::exception_ptr) { done = true; });
    for (auto& t : producers) t.join();
    CHECK(wait_for([&] { return done.load(); }));
    CHECK_EQ(seen.size(), std::size_t(kProducers * kEach));
    std::set<int> uniq(seen.begin(), seen.end());
    CHECK_EQ(uniq.size(), std::size_t(kProducers * kEach));
    // Each producer's values arrive in the order it sent them.
    std::vector<int> last(kProducers, -1);
    bool ordered = true;
    for (int v : seen) {
        int p = v / kEach;
        if (v <= last[p]) ordered = false;
        last[p] = v;
    }
    CHECK(ordered);
    pool.join();
}

void oneshot_value_drop_and_cancel() {
    asio::io_context io;
    {
        auto [tx, rx] = make_oneshot<int>();
        std::optional<int> got;
        spawn(io, [&, r = &rx]() -> awaitable<void> { got = co_await r->wait(); });
        io.restart();
        io.poll();
        CHECK(tx.send(5));
        CHECK(run_until(io, [&] { return got.has_value(); }));
        CHECK(got == 5);
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        bool done = false;
        std::optional<int> got = 1;
        spawn(io, [&, r = &rx]() -> awaitable<void> {
            got = co_await r->wait();
            done = true;
        });
        io.restart();
        io.poll();
        { auto gone = std::move(tx); }  // dropped without sending
        CHECK(run_until(io, [&] { return done; }));
        CHECK(!got.has_value());
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        { auto gone = std::move(rx); }
        CHECK(tx.is_closed());
        CHECK(!tx.send(1));
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        std::string out;
        auto t = spawn(io, [&, r = &rx]() -> awaitable<void> {
            try {
                co_await r->wait();
                out = "value";
            } catch (const std::system_error&) {
                out = "aborted";
            }
        });
        io.restart();
        io.poll();
        t.cancel(io);
        CHECK(run_until(io, [&] { return !out.empty(); }));
        CHECK_EQ(out, std::string("aborted"));
        CHECK(tx.send(3));  // still accepted: the receiver object lives
        CHECK(rx.try_take() == 3);
    }
    {
        auto [tx, rx] = make_oneshot<std::string>();
        std::thread th([s = std::move(tx)]() mutable {
            std::this_thread::sleep_for(5ms);
            s.send("late");
        });
        auto v = rx.wait_blocking();
        th.join();
        CHECK(v && *v == "late");
    }
}

void blocking_pool_grows_runs_and_shrinks() {
    BlockingPool pool(64, 50ms);
    constexpr int kTasks = 20;
    std::atomic<int> arrived{0};
    std::atomic<bool> release{false};
    for (int i = 0; i < kTasks; ++i)
        CHECK(pool.submit([&] {
            ++arrived;
            while (!release) std::this_thread::sleep_for(1ms);
        }));
    // All of them block at once, so the pool must have grown to one thread each.
    CHECK(wait_for([&] { return arrived.load() == kTasks; }));
    CHECK_EQ(pool.thread_count(), std::size_t(kTasks));
    release = true;
    CHECK(wait_for([&] { return pool.thread_count() == 0; }));

    BlockingPool capped(2, 1000ms);
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) capped.submit([&] { ++ran; });
    CHECK(wait_for([&] { return ran.load() == 10; }));
    CHECK(capped.thread_count() <= 2);
}

void run_blocking_value_exception_and_cancel() {
    asio::io_context io;
    std::string log;
    spawn(io, [&]() -> awaitable<void> {
        auto tid = std::this_thread::get_id();
        int v = co_await run_blocking([] { return 41 + 1; });
        log += "value " + std::to_string(v);
        // Resumed on the caller's executor, not on the pool thread.
        if (std::this_thread::get_id() == tid) log += " home";
        try {
            co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
        } catch (const BlockingTaskFailed& e) {
            log += std::string("; ") + e.what();
        }
    });
    CHECK(run_until(io, [&] { return log.find(';') != std::string::npos; }));
    CHECK_EQ(log, std::string("value 42 home; background task failed"));

    std::atomic<bool> release{false}, finished{false};
    std::string out;
    auto t = spawn(io, [&]() -> awaitable<void> {
        try {
            co_await run_blocking([&] {
                while (!release) std::this_thread::sleep_for(1ms);
                finished = true;
            });
            out = "completed";
        } catch (const std::system_error& e) {
            out = e.code() == asio::error::operation_aborted ? "aborted" : "error";
        }
    });
    io.restart();
    io.poll();
    t.cancel(io);
    CHECK(run_until(io, [&] { return !out.empty(); }));
    CHECK_EQ(out, std::string("aborted"));
    release = true;  // the task itself still runs to its end
    CHECK(wait_for([&] { return finished.load(); }));
}

// Threads of this process whose name starts with `prefix`.
int count_threads_named(const std::string& prefix) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(e.path() / "comm");
        std::string name;
        std::getline(f, name);
        if (name.rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

void worker_count_setting() {
    CHECK_EQ(worker_count_from(nullptr, 8), std::size_t(8));
    CHECK_EQ(worker_count_from("", 8), std::size_t(8));
    CHECK_EQ(worker_count_from("3", 8), std::size_t(3));
    CHECK_EQ(worker_count_from("0", 8), std::size_t(8));
    CHECK_EQ(worker_count_from("-2", 8), std::size_t(8));
    CHECK_EQ(worker_count_from("4x", 8), std::size_t(8));
    CHECK_EQ(worker_count_from(nullptr, 0), std::size_t(1));
    CHECK(available_cpus() >= 1);
}

// Work shared with a crew: every piece is done exactly once, by the caller
// and at most `helpers` helpers, also when several callers share at once (one
// has the crew, the others work alone) and when pieces come back to back.
void crew_does_every_piece_once() {
    static Crew crew("tavik-test");
    struct Pieces {
        std::vector<std::atomic<int>> done;
        std::atomic<std::size_t> next{0};
        std::mutex mu;
        std::set<std::thread::id> threads;
        explicit Pieces(std::size_t n) : done(n) {}
    };
    auto run = [](void* p) {
        auto& w = *static_cast<Pieces*>(p);
        bool any = false;
        for (std::size_t i; (i = w.next.fetch_add(1)) < w.done.size();) {
            w.done[i].fetch_add(1);
            any = true;
        }
        if (any) {
            std::lock_guard lk(w.mu);
            w.threads.insert(std::this_thread::get_id());
        }
    };
    auto round = [&](std::size_t helpers) {
        Pieces w(20000);
        crew.share(SharedWork{run, &w}, helpers);
        for (auto& d : w.done) CHECK_EQ(d.load(), 1);
        CHECK(w.threads.size() <= helpers + 1);
    };
    for (int i = 0; i < 200; ++i) round(static_cast<std::size_t>(i % 4));
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) round(3);
        });
    for (auto& t : callers) t.join();
}

void runtime_is_built_once_and_runs_work() {
    CHECK(!runtime_started());
    CHECK(!on_runtime_thread());
    CHECK_EQ(count_threads_named(kWorkerName), 0);
    auto& a = runtime_get();
    auto& b = runtime_get();
    CHECK(&a == &b);
    CHECK(runtime_started());
    std::atomic<int> on_worker{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 100; ++i)
        asio::post(a, [&] {
            if (on_runtime_thread()) ++on_worker;
            ++done;
        });
    CHECK(wait_for([&] { return done.load() == 100; }));
    CHECK_EQ(on_worker.load(), 100);
    CHECK_EQ(std::size_t(count_threads_named(kWorkerName)),
             worker_count_from(std::getenv("TAVIK_WORKER_THREADS"), available_cpus()));
}

}  // namespace

// A forked child has only the thread that forked. These tests stand in for the
// fork by moving the process to a new fork generation, sometimes while another
// thread sits where a thread of the parent would have been: inside a lock.
void as_if_forked() { detail::g_fork_generation.fetch_add(1); }

// A value whose move waits at a gate, holding a sender inside the queue's lock.
struct Gate {
    std::atomic<bool> inside{false};
    std::atomic<bool> open{false};
};
struct Sticky {
    Gate* gate = nullptr;
    explicit Sticky(Gate* g) : gate(g) {}
    Sticky(Sticky&& o) noexcept : gate(std::exchange(o.gate, nullptr)) {
        if (gate && !gate->open) {
            gate->inside = true;
            while (!gate->open) std::this_thread::sleep_for(100us);
        }
    }
    Sticky(const Sticky&) {}  // copies never wait
    Sticky& operator=(const Sticky&) = delete;
};

void fork_mutex_adopts_once_or_abandons() {
    {
        // Free at the fork: of many threads arriving at once, one adopts; the
        // lock then excludes as before.
        detail::ForkMutex m;
        as_if_forked();
        std::atomic<int> adopted{0}, abandoned{0}, inside{0}, overlaps{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < 8; ++i)
            ts.emplace_back([&] {
                for (int k = 0; k < 200; ++k) {
                    auto took = m.lock();
                    if (took == detail::ForkMutex::Took::abandoned) {
                        ++abandoned;
                        continue;
                    }
                    if (took == detail::ForkMutex::Took::adopted) ++adopted;
                    if (inside.fetch_add(1) != 0) ++overlaps;
                    inside.fetch_sub(1);
                    m.unlock();
                }
            });
        for (auto& t : ts) t.join();
        CHECK_EQ(adopted.load(), 1);
        CHECK_EQ(abandoned.load(), 0);
        CHECK_EQ(overlaps.load(), 0);
    }
    {
        // Held by another thread at the fork: abandoned for good, even after
        // that thread lets go, and in later generations too.
        detail::ForkMutex m;
        std::atomic<bool> held{false}, release{false};
        std::thread holder([&] {
            m.lock();
            held = true;
            while (!release) std::this_thread::sleep_for(100us);
            m.unlock();
        });
        CHECK(wait_for([&] { return held.load(); }));
        as_if_forked();
        CHECK(m.lock() == detail::ForkMutex::Took::abandoned);
        CHECK(m.abandoned());
        release = true;
        holder.join();
        CHECK(m.lock() == detail::ForkMutex::Took::abandoned);
        as_if_forked();
        CHECK(m.lock() == detail::ForkMutex::Took::abandoned);
    }
}

void queue_after_fork_keeps_values_not_parent_waiters() {
    asio::io_context io;
    auto [tx, rx] = make_queue<int>();
    CHECK(!tx.send(1));
    std::optional<int> first, parents;
    bool parent_resumed = false;
    spawn(io, [&, r = &rx]() -> awaitable<void> {
        first = co_await r->receive();
        parents = co_await r->receive();  // waits: the parent's waiter
        parent_resumed = true;
    });
    CHECK(run_until(io, [&] { return first.has_value(); }));
    io.restart();
    io.poll();
    as_if_forked();
    CHECK(!tx.send(2));  // queued for the child, not handed to the parent's waiter
    io.restart();
    io.poll();
    CHECK(!parent_resumed);
    CHECK_EQ(rx.size(), std::size_t{1});
    CHECK(rx.try_receive() == 2);
    // A receive of the child is served as usual.
    std::optional<int> childs;
    spawn(io, [&, r = &rx]() -> awaitable<void> { childs = co_await r->receive(); });
    io.restart();
    io.poll();
    CHECK(!tx.send(3));
    CHECK(run_until(io, [&] { return childs.has_value(); }));
    CHECK(childs == 3);
    CHECK(!parent_resumed);
}

void queue_left_mid_send_by_a_parent_thread_acts_ended() {
    asio::io_context io;
    Gate gate;
    auto [tx, rx] = make_queue<Sticky>();
    auto tx2 = tx;
    std::thread parent_thread([&, s = std::move(tx)]() mutable { (void)s.send(Sticky(&gate)); });
    CHECK(wait_for([&] { return gate.inside.load(); }));
    as_if_forked();
    // Nothing below may wait for the lock that the sender holds.
    CHECK(tx2.is_closed());
    CHECK(tx2.send(Sticky(nullptr)).has_value());
    CHECK(!rx.try_receive().has_value());
    CHECK(rx.is_ended());
    CHECK_EQ(rx.size(), std::size_t{0});
    bool ended = false;
    spawn(io, [&, r = &rx]() -> awaitable<void> { ended = !(co_await r->receive()).has_value(); });
    CHECK(run_until(io, [&] { return ended; }));
    rx.close();
    { auto gone = std::move(tx2); }
    { auto gone = std::move(rx); }
    gate.open = true;
    parent_thread.join();
}

void locks_after_fork_start_free_and_old_guards_unlock_nothing() {
    asio::io_context io;
    {
        FairMutex m;
        MutexGuard parents = m.lock_blocking();
        bool waiter_served = false;
        spawn(io, [&]() -> awaitable<void> {
            auto g = co_await m.lock();  // the parent's waiter
            waiter_served = true;
        });
        io.restart();
        io.poll();
        as_if_forked();
        CHECK(!m.is_locked());
        MutexGuard childs = m.lock_blocking();
        CHECK(childs.owns_lock());
        parents.unlock();  // taken before the fork: releases nothing now
        CHECK(m.is_locked());
        CHECK(!m.try_lock());
        childs.unlock();
        CHECK(m.try_lock());
        m.unlock();
        io.restart();
        io.poll();
        CHECK(!waiter_served);
    }
    {
        RwLock l;
        WriteGuard parents = l.write_blocking();
        as_if_forked();
        ReadGuard r1 = l.read_blocking();
        CHECK(r1.owns_lock());
        CHECK(!l.try_lock());
        parents.unlock();
        CHECK(!l.try_lock());  // the child's reader still holds it
        r1.unlock();
        CHECK(l.try_lock());
        l.unlock();
    }
}

void oneshot_after_fork_leaves_the_parent_waiter() {
    asio::io_context io;
    auto [tx, rx] = make_oneshot<int>();
    bool parent_resumed = false;
    spawn(io, [&, r = &rx]() -> awaitable<void> {
        (void)co_await r->wait();
        parent_resumed = true;
    });
    io.restart();
    io.poll();
    as_if_forked();
    CHECK(tx.send(5));
    io.restart();
    io.poll();
    CHECK(!parent_resumed);
    CHECK(rx.try_take() == 5);
}

int main() {
    fair_mutex_serves_in_order_and_cancelled_waiters_leave();
    fair_mutex_cancel_after_grant_keeps_lock_consistent();
    fair_mutex_blocking_from_threads();
    rwlock_readers_share_writers_exclude_and_order_holds();
    rwlock_blocking_stress();
    queue_fifo_ends_and_handback();
    queue_close_drains_and_put_back_goes_first();
    queue_put_back_keeps_send_order();
    queue_value_passed_along_a_long_line_of_waiters_is_served_in_a_loop();
    queue_cancelled_receive_leaves_value_for_next();
    queue_waiters_withdrawn_behind_one_that_stays_are_let_go();
    for (auto how : {LineEnd::last_sender_gone, LineEnd::closed, LineEnd::receiver_dropped})
        queue_line_end_racing_a_posted_cancellation(how);
    queue_many_producers_lose_and_duplicate_nothing();
    oneshot_value_drop_and_cancel();
    blocking_pool_grows_runs_and_shrinks();
    run_blocking_value_exception_and_cancel();
    worker_count_setting();
    runtime_is_built_once_and_runs_work();
    crew_does_every_piece_once();
    // Last: these move the process to later fork generations.
    fork_mutex_adopts_once_or_abandons();
    queue_after_fork_keeps_values_not_parent_waiters();
    queue_left_mid_send_by_a_parent_thread_acts_ended();
    locks_after_fork_start_free_and_old_guards_unlock_nothing();
    oneshot_after_fork_leaves_the_parent_waiter();
    return check::finish();
}

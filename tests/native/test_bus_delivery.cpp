// sources: src/rt/runtime.cpp src/platform/os.cpp
// libs: -pthread
// sanitize: thread address
// A consume's message between its queue and its consumer: whichever way a
// hand-over races a cancellation, the message is delivered once or is back at
// the head of its queue, and the count says so.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus.hpp"
#include "check.hpp"

using namespace tavik;
using bus::Delivery;

// Allocations made by this thread, counted where no sanitizer brings its own
// operator new.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCounting = false;
long allocations() { return 0; }
#else
// This file's operator new and delete are the pair that malloc and free make.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
constexpr bool kCounting = true;
thread_local long t_allocations = 0;
long allocations() { return t_allocations; }
void* operator new(std::size_t n) {
    ++t_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

struct Lane {
    bus::Lane<std::string> lane;
    // A publish as the bus does it: counted, then queued.
    void publish(std::string m) { bus::publish(lane.tx, *lane.count, std::move(m)); }
    std::size_t count() const { return lane.count->load(); }
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        while (auto m = lane.rx->receiver.try_receive()) out.push_back(*m);
        return out;
    }
};

void delivered_message_stops_counting_and_a_given_back_one_goes_first() {
    Lane l;
    l.publish("a");
    l.publish("b");
    auto d = std::make_shared<Delivery<std::string>>(l.lane.rx, l.lane.count);
    d->hold(*l.lane.rx->receiver.try_take());
    CHECK_EQ(l.count(), std::size_t(2));  // held, not yet handed over
    auto got = d->claim();
    CHECK(got && *got == "a");
    CHECK_EQ(l.count(), std::size_t(1));
    CHECK(!d->claim());
    d->give_back(*got);  // its awaiter never received it
    CHECK_EQ(l.count(), std::size_t(2));
    CHECK((l.drain() == std::vector<std::string>{"a", "b"}));
}

void abandoned_delivery_returns_what_it_holds_and_what_comes_later() {
    for (bool hold_first : {true, false}) {
        Lane l;
        l.publish("a");
        l.publish("b");
        auto d = std::make_shared<Delivery<std::string>>(l.lane.rx, l.lane.count);
        auto m = l.lane.rx->receiver.try_take();
        if (hold_first) d->hold(std::move(*m));
        d->abandon();
        if (!hold_first) d->hold(std::move(*m));  // the receive completed after the cancellation
        CHECK(!d->claim());
        CHECK_EQ(l.count(), std::size_t(2));
        CHECK((l.drain() == std::vector<std::string>{"a", "b"}));
    }
}

// The work's hold on a runtime thread races the cancellation on the loop's.
void hold_racing_abandon_loses_and_duplicates_nothing() {
    Lane l;
    constexpr int kRounds = 2000;
    for (int i = 0; i < kRounds; ++i) {
        l.publish(std::to_string(i));
        auto d = std::make_shared<Delivery<std::string>>(l.lane.rx, l.lane.count);
        std::thread work([&] { d->hold(*l.lane.rx->receiver.try_take()); });
        std::thread cancel([&] { d->abandon(); });
        work.join();
        cancel.join();
        CHECK(!d->claim());
        auto back = l.lane.rx->receiver.try_take();
        CHECK(back && back->value == std::to_string(i));
        CHECK(l.drain().empty());
        CHECK_EQ(l.count(), std::size_t(1));
        // Consumed for good by a later consume.
        auto next = std::make_shared<Delivery<std::string>>(l.lane.rx, l.lane.count);
        next->hold(std::move(*back));
        CHECK(next->claim());
        CHECK_EQ(l.count(), std::size_t(0));
    }
}

// A waiting consume's place in line, served by a publish on one thread while
// the consume is cancelled on another (abandon, then withdraw, as cancel()
// does): the message ends up back at the head of the queue, once.
void waiter_served_racing_cancellation_loses_and_duplicates_nothing() {
    Lane l;
    constexpr int kRounds = 2000;
    for (int i = 0; i < kRounds; ++i) {
        auto d = std::make_shared<Delivery<std::string>>(l.lane.rx, l.lane.count);
        bus::ConsumeWaiter<std::string> w(d);
        std::atomic<int> served{0};
        w.start([&](bool taken) { served += taken ? 1 : 100; });
        std::thread publisher([&] { l.publish(std::to_string(i)); });
        std::thread cancel([&] {
            d->abandon();
            w.withdraw();
        });
        publisher.join();
        cancel.join();
        CHECK(served.load() <= 1);
        CHECK(!d->claim());
        auto back = l.drain();
        CHECK(back.size() == 1 && back[0] == std::to_string(i));
        CHECK_EQ(l.count(), std::size_t(1));
        l.lane.count->fetch_sub(1);  // consumed for good
    }
}

// Waiters that join the line while publishes come from other threads are
// served first come, first served, each message exactly once.
void waiters_joining_during_publishes_are_served_in_order() {
    Lane l;
    constexpr int kConsumes = 3000;
    std::vector<std::shared_ptr<Delivery<std::string>>> cells;
    std::vector<std::unique_ptr<bus::ConsumeWaiter<std::string>>> waiters;
    std::atomic<int> served{0};
    for (int i = 0; i < kConsumes; ++i) {
        cells.push_back(std::make_shared<Delivery<std::string>>(l.lane.rx, l.lane.count));
        waiters.push_back(std::make_unique<bus::ConsumeWaiter<std::string>>(cells.back()));
    }
    std::thread publisher([&] {
        for (int i = 0; i < kConsumes; ++i) l.publish(std::to_string(i));
    });
    for (auto& w : waiters) w->start([&](bool taken) { served += taken ? 1 : 100000; });
    publisher.join();
    CHECK_EQ(served.load(), kConsumes);
    for (int i = 0; i < kConsumes; ++i) {
        auto got = cells[static_cast<std::size_t>(i)]->claim();
        CHECK(got && *got == std::to_string(i));
    }
    CHECK_EQ(l.count(), std::size_t(0));
}

// A message going back from a consume's cell (abandoned while it holds it, a
// late hold, or given back after the claim) allocates nothing: into the
// queue, to a waiting consume, or to one served after the serve that runs on
// this thread now. Putting it back cannot fail for want of memory.
void messages_go_back_without_allocating() {
    enum class To { queue, waiter, later_serve };
    for (To to : {To::queue, To::waiter, To::later_serve}) {
        for (int way = 0; way < 3; ++way) {
            Lane l;
            l.publish("a");
            auto d = std::make_shared<Delivery<std::string>>(l.lane.rx, l.lane.count);
            auto m = l.lane.rx->receiver.try_take();
            std::optional<std::string> claimed;
            if (way != 1) d->hold(std::move(*m));
            if (way == 2) claimed = d->claim();
            auto next = std::make_shared<Delivery<std::string>>(l.lane.rx, l.lane.count);
            bus::ConsumeWaiter<std::string> waiter(next);
            bool served = false;
            if (to != To::queue) waiter.start([&](bool taken) { served = taken; });
            std::string back = claimed ? *claimed : std::string();
            long during = 0;
            auto go_back = [&] {
                const long before = allocations();
                if (way == 0)
                    d->abandon();
                else if (way == 1)
                    d->abandon(), d->hold(std::move(*m));
                else
                    d->give_back(std::move(back));
                during = allocations() - before;
            };
            if (to == To::later_serve) {
                // Inside a serve of this thread: a waiter of another queue
                // whose completion sends the message back.
                auto [tx2, rx2] = rt::make_queue<int>();
                struct Run final : rt::detail::Completion<std::optional<rt::Queued<int>>> {
                    std::function<void()> f;
                    void complete(std::error_code, std::optional<rt::Queued<int>>) && override { f(); }
                };
                auto node = std::make_shared<rt::Receiver<int>::Waiter>();
                auto run = std::make_unique<Run>();
                run->f = go_back;
                node->completion = std::move(run);
                rx2.wait(node);
                tx2.send(1);
            } else {
                go_back();
            }
            if (kCounting) CHECK_EQ(during, 0L);
            CHECK(!d->claim());
            if (to == To::queue) {
                CHECK((l.drain() == std::vector<std::string>{"a"}));
            } else {
                CHECK(served);
                auto got = next->claim();
                CHECK(got && *got == "a");
            }
        }
    }
}

}  // namespace

int main() {
    delivered_message_stops_counting_and_a_given_back_one_goes_first();
    abandoned_delivery_returns_what_it_holds_and_what_comes_later();
    hold_racing_abandon_loses_and_duplicates_nothing();
    waiter_served_racing_cancellation_loses_and_duplicates_nothing();
    waiters_joining_during_publishes_are_served_in_order();
    messages_go_back_without_allocating();
    return check::finish();
}

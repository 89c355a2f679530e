// sources: src/rt/runtime.cpp src/platform/os.cpp
// libs: -pthread
// sanitize: thread address
// A consume's message between its queue and its consumer: whichever way a
// hand-over races a cancellation, the message is delivered once or is back at
// the head of its queue, and the count says so.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus.hpp"
#include "check.hpp"

using namespace tavik;
using bus::Delivery;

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

}  // namespace

int main() {
    delivered_message_stops_counting_and_a_given_back_one_goes_first();
    abandoned_delivery_returns_what_it_holds_and_what_comes_later();
    hold_racing_abandon_loses_and_duplicates_nothing();
    waiter_served_racing_cancellation_loses_and_duplicates_nothing();
    waiters_joining_during_publishes_are_served_in_order();
    return check::finish();
}

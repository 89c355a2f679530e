// sources: src/rt/runtime.cpp src/platform/os.cpp
// libs: -pthread
// sanitize: thread address
// A consume's message between its queue and its consumer: whichever way a
// hand-over races a cancellation, the message is delivered once or is back at
// the head of its queue, and the count says so.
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
    d->hold(*l.lane.rx->receiver.try_receive());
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
        auto m = l.lane.rx->receiver.try_receive();
        if (hold_first) d->hold(*m);
        d->abandon();
        if (!hold_first) d->hold(*m);  // the receive completed after the cancellation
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
        std::thread work([&] { d->hold(*l.lane.rx->receiver.try_receive()); });
        std::thread cancel([&] { d->abandon(); });
        work.join();
        cancel.join();
        CHECK(!d->claim());
        auto back = l.drain();
        CHECK(back.size() == 1 && back[0] == std::to_string(i));
        CHECK_EQ(l.count(), std::size_t(1));
        // Consumed for good by a later consume.
        auto next = std::make_shared<Delivery<std::string>>(l.lane.rx, l.lane.count);
        next->hold(back[0]);
        CHECK(next->claim());
        CHECK_EQ(l.count(), std::size_t(0));
    }
}

}  // namespace

int main() {
    delivered_message_stops_counting_and_a_given_back_one_goes_first();
    abandoned_delivery_returns_what_it_holds_and_what_comes_later();
    hold_racing_abandon_loses_and_duplicates_nothing();
    return check::finish();
}

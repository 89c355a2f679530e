// MessageBus: two unbounded queues between chat channels and the agent.
//
// Each direction ("lane") is an unbounded multi-producer queue whose receiving
// end sits behind a fair async mutex, plus an atomic count of messages
// published and not yet consumed. The receiving end and the count are held by
// shared pointer, so a running publish or consume keeps what it needs alive
// without the bus object; when the bus goes, its own sender and its share of
// the receiving end go with it.
#pragma once
#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "bus/message.hpp"
#include "rt/mutex.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"

namespace tavik::bus {

template <class Msg>
struct Receiving {
    explicit Receiving(rt::Receiver<Msg> r) : receiver(std::move(r)) {}
    rt::FairMutex mutex;  // held for the whole wait of a consume
    rt::Receiver<Msg> receiver;
    // Consumes of one lane run on one strand: they are serialised by the
    // mutex anyway, and handing it over then stays on one thread.
    std::optional<asio::strand<rt::Executor>> strand;
};

using Count = std::atomic<std::uint64_t>;

template <class Msg>
struct Lane {
    rt::Sender<Msg> tx;
    std::shared_ptr<Receiving<Msg>> rx;
    std::shared_ptr<Count> count;

    Lane() {
        auto [s, r] = rt::make_queue<Msg>();
        tx = std::move(s);
        rx = std::make_shared<Receiving<Msg>>(std::move(r));
        count = std::make_shared<Count>(0);
    }
};

struct MessageBus {
    Lane<InboundMessage> inbound;
    Lane<OutboundMessage> outbound;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
};

// Queues `msg` (one step, never waits). The count is raised first so that a
// reader never sees it below zero; false when the receiving end is gone (the
// count is then restored and the message dropped).
template <class Msg>
bool publish(rt::Sender<Msg>& tx, Count& count, Msg msg) {
    count.fetch_add(1, std::memory_order_relaxed);
    if (std::optional<Msg> back = tx.send(std::move(msg))) {
        count.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

// Waits for the lane's mutex (first come, first served), then for the next
// message. nullopt when the queue has ended (empty, no sender left).
template <class Msg>
asio::awaitable<std::optional<Msg>> consume(std::shared_ptr<Receiving<Msg>> rx, std::shared_ptr<Count> count) {
    rt::MutexGuard guard = co_await rx->mutex.lock();
    std::optional<Msg> m = co_await rx->receiver.receive();
    if (m) count->fetch_sub(1, std::memory_order_relaxed);
    co_return std::move(m);
}

// Gives a consumed message back to the head of its queue (its consumer could
// not take delivery) and counts it as pending again.
template <class Msg>
void put_back(Receiving<Msg>& rx, Count& count, Msg msg) {
    count.fetch_add(1, std::memory_order_relaxed);
    rx.receiver.put_back(std::move(msg));
}

}  // namespace tavik::bus

// MessageBus: two unbounded queues between chat channels and the agent.
//
// Each direction ("lane") is an unbounded multi-producer queue whose receiving
// end sits behind a fair async mutex, plus an atomic count of messages
// published and not yet handed to a consumer (see Delivery). The receiving
// end and the count are held by
// shared pointer, so a running publish or consume keeps what it needs alive
// without the bus object; when the bus goes, its own sender and its share of
// the receiving end go with it.
#pragma once
#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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
    std::uint64_t strand_generation = 0;  // rt::fork_generation() of `strand`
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

// One consume's message on its way from the queue to the consumer. The
// message has exactly one owner at each moment, and it changes hands only
// under `mu_`:
//
//   queue --(hold: the consume's work, lane mutex still held)--> this cell
//   cell  --(claim: the event loop, delivering; count lowered)--> consumer
//   cell  --(abandon: the consume was cancelled, or its outcome could not be
//            delivered)--> head of the queue
//   consumer --(give_back: the awaiter did not receive it; count raised)-->
//            head of the queue
//
// After abandon, a message that the work still takes goes straight back (the
// consume was cancelled while its receive was completing). The work releases
// the lane mutex only after its hold, and a cancellation abandons the cell
// before cancel() returns, so a consume that starts after a cancellation
// finds the message given back at the head of the queue. The count still
// includes a held message: it is lowered when the message reaches its
// consumer.
template <class Msg>
class Delivery {
public:
    Delivery(std::shared_ptr<Receiving<Msg>> rx, std::shared_ptr<Count> count)
        : rx_(std::move(rx)), count_(std::move(count)) {}

    // The work took `m` from the queue (lane mutex held).
    void hold(Msg m) {
        std::lock_guard lk(mu_);
        if (abandoned_)
            rx_->receiver.put_back(std::move(m));
        else
            held_.emplace(std::move(m));
    }

    // Hands the held message to its consumer.
    std::optional<Msg> claim() {
        std::optional<Msg> out;
        std::lock_guard lk(mu_);
        if (held_) {
            out.emplace(std::move(*held_));
            held_.reset();
            count_->fetch_sub(1, std::memory_order_relaxed);
        }
        return out;
    }

    // Nobody will take delivery: a held message goes back, a later one too.
    void abandon() noexcept {
        std::lock_guard lk(mu_);
        abandoned_ = true;
        if (held_) {
            rx_->receiver.put_back(std::move(*held_));
            held_.reset();
        }
    }

    // A delivered message that its consumer did not receive goes back to the
    // head of the queue and counts as pending again.
    void give_back(Msg m) {
        std::lock_guard lk(mu_);
        count_->fetch_add(1, std::memory_order_relaxed);
        rx_->receiver.put_back(std::move(m));
    }

    Receiving<Msg>& receiving() const { return *rx_; }

private:
    std::mutex mu_;
    bool abandoned_ = false;
    std::optional<Msg> held_;
    std::shared_ptr<Receiving<Msg>> rx_;
    std::shared_ptr<Count> count_;
};

// Waits for the lane's mutex (first come, first served), then for the next
// message, which it leaves in `d` before it releases the mutex. False when
// the queue has ended (empty, no sender left).
template <class Msg>
asio::awaitable<bool> consume(std::shared_ptr<Delivery<Msg>> d) {
    Receiving<Msg>& rx = d->receiving();
    rt::MutexGuard guard = co_await rx.mutex.lock();
    std::optional<Msg> m = co_await rx.receiver.receive();
    if (!m) co_return false;
    d->hold(std::move(*m));
    co_return true;
}

}  // namespace tavik::bus

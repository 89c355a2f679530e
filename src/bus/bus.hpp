// MessageBus: two unbounded queues between chat channels and the agent.
//
// Each direction ("lane") is an unbounded multi-producer queue plus an atomic
// count of messages published and not yet handed to a consumer (see
// Delivery). The queue's own line of waiters serves consumers first come,
// first served. The receiving end and the count are held by shared pointer,
// so a running consume keeps what it needs alive without the bus object; when
// the bus goes, its own sender and its share of the receiving end go with it.
//
// A publish and a consume that finds a message do their work on the calling
// thread; a consume that has to wait leaves a waiter in the queue's line,
// which whatever serves it (a publish, a message going back, the end of the
// queue) completes on its own thread.
//
// After a fork, a bus of the parent serves the child as far as its parts can
// (rt/fork_state.hpp): what was in flight in the parent is not continued, a
// part that a parent thread was changing at the fork is left alone (a consume
// or publish through it fails as on a closed queue), and dropping it in the
// child never takes a lock that a parent thread may hold.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "bus/message.hpp"
#include "rt/queue.hpp"

namespace tavik::bus {

template <class Msg>
struct Receiving {
    explicit Receiving(rt::Receiver<Msg> r) : receiver(std::move(r)) {}
    Receiving(const Receiving&) = delete;
    Receiving& operator=(const Receiving&) = delete;
    rt::Receiver<Msg> receiver;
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

// Queues `msg` (one step, never waits): to the consumer that waits longest,
// if one does, whose waiter completes on this thread. The count is raised
// first so that a reader never sees it below zero; false when the receiving
// end is gone (the count is then restored and the message dropped). Out of
// memory (std::bad_alloc), nothing is queued and the count is restored.
template <class Msg>
bool publish(const rt::Sender<Msg>& tx, Count& count, Msg msg) {
    count.fetch_add(1, std::memory_order_relaxed);
    std::optional<Msg> back;
    try {
        back = tx.send(std::move(msg));
    } catch (...) {
        count.fetch_sub(1, std::memory_order_relaxed);
        throw;
    }
    if (back) {
        count.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

// One consume's message on its way from the queue to the consumer. The
// message has exactly one owner at each moment, and it changes hands only
// under `mu`:
//
//   queue --(hold: the consume's waiter, served)--> this cell
//   cell  --(claim: the event loop, delivering; count lowered)--> consumer
//   cell  --(abandon: the consume was cancelled, or its outcome could not be
//            delivered)--> head of the queue
//   consumer --(give_back: the awaiter did not receive it; count raised)-->
//            head of the queue
//
// A message going back takes its own place at the head, in publish order
// among the others that went back (the queue keeps each message's place, and
// the cell remembers it after the claim). At most one message ever goes back
// from a cell, and the room for it in the queue is made with the cell (the
// consume's start, where running out of memory can be reported): so
// abandoning, and giving back, allocate nothing and cannot fail.
//
// After abandon, a message that the waiter still takes goes straight back
// (the consume was cancelled while its waiter was being served). A
// cancellation abandons the cell before cancel() returns, so a consume that
// starts after it finds the message given back at the head of the queue. The
// count still includes a held message: it is lowered when the message reaches
// its consumer. A message going back is put back after `mu` has been
// released: putting it back may serve another consume's waiter.
template <class Msg>
class Delivery {
public:
    Delivery(std::shared_ptr<Receiving<Msg>> rx, std::shared_ptr<Count> count)
        : room_(rt::PutBackRoom<Msg>::make()), rx_(std::move(rx)), count_(std::move(count)) {
        new (&held_) std::optional<rt::Queued<Msg>>();
    }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // The waiter was served `m`. False when the cell was abandoned: `m` went
    // back to the head of the queue.
    bool hold(rt::Queued<Msg>&& m) {
        {
            rt::detail::StateLock lk(*this);
            if (lk && !abandoned_) {
                held_.emplace(std::move(m));
                return true;
            }
        }
        put_back(std::move(m));
        return false;
    }

    // Hands the held message to its consumer.
    std::optional<Msg> claim() {
        std::optional<Msg> out;
        rt::detail::StateLock lk(*this);
        if (lk && held_) {
            out.emplace(std::move(held_->value));
            seq_ = held_->seq;
            held_.reset();
            count_->fetch_sub(1, std::memory_order_relaxed);
        }
        return out;
    }

    // Nobody will take delivery: a held message goes back, a later one too.
    void abandon() noexcept {
        std::optional<rt::Queued<Msg>> back;
        {
            rt::detail::StateLock lk(*this);
            if (!lk) return;
            abandoned_ = true;
            back.swap(held_);
        }
        if (back) put_back(std::move(*back));
    }

    // A delivered message that its consumer did not receive goes back to the
    // head of the queue and counts as pending again.
    void give_back(Msg m) noexcept {
        std::uint64_t seq;
        {
            rt::detail::StateLock lk(*this);  // when not held: straight back all the same
            count_->fetch_add(1, std::memory_order_relaxed);
            seq = seq_;
        }
        put_back(rt::Queued<Msg>{seq, std::move(m)});
    }

    Receiving<Msg>& receiving() const { return *rx_; }

    ~Delivery() {
        // A message that a parent thread was moving at the fork is left as is.
        rt::detail::StateLock lk(*this);
        if (lk) held_.~optional();
    }

private:
    template <class>
    friend class rt::detail::StateLock;
    void forget_parent_locked() {}  // a held message stays: the child may claim it

    // The one message that goes back from this cell, into the room made for
    // it (only the thread that took the message out of the cell gets here).
    void put_back(rt::Queued<Msg>&& m) noexcept {
        if (room_) {
            rx_->receiver.put_back(std::move(m), std::move(room_));
            return;
        }
        try {
            rx_->receiver.put_back(std::move(m));  // never needed: one message per cell
        } catch (...) {
        }
    }

    rt::detail::ForkMutex mu;
    bool abandoned_ = false;
    std::uint64_t seq_ = 0;  // the place of the message claimed
    rt::PutBackRoom<Msg> room_;
    union {
        std::optional<rt::Queued<Msg>> held_;  // destroyed by hand (see the destructor)
    };
    std::shared_ptr<Receiving<Msg>> rx_;
    std::shared_ptr<Count> count_;
};

// A consume's place in the queue's line. `served` runs once, with true when
// the message is held in the consume's Delivery and false when the queue has
// ended, on the thread that serves the waiter (after the queue's lock has
// been released); it does not run for a waiter withdrawn in time (the
// consume was cancelled).
template <class Msg>
class ConsumeWaiter {
public:
    using Waiter = typename rt::Receiver<Msg>::Waiter;

    explicit ConsumeWaiter(std::shared_ptr<Delivery<Msg>> d) : d_(std::move(d)), node_(std::make_shared<Waiter>()) {}

    // Joins the line; served at once when a message is there or the queue has ended.
    template <class Served>
    void start(Served served) {
        node_->completion = std::make_unique<Completion<Served>>(d_, std::move(served));
        d_->receiving().receiver.wait(node_);
    }
    // Leaves the line, unless it has been served already.
    void withdraw() { d_->receiving().receiver.withdraw(node_); }

private:
    template <class Served>
    class Completion final : public rt::detail::Completion<std::optional<rt::Queued<Msg>>> {
    public:
        Completion(std::shared_ptr<Delivery<Msg>> d, Served served) : d_(std::move(d)), served_(std::move(served)) {}
        void complete(std::error_code, std::optional<rt::Queued<Msg>> m) && override {
            if (!m)
                served_(false);
            else if (d_->hold(std::move(*m)))
                served_(true);
        }

    private:
        std::shared_ptr<Delivery<Msg>> d_;
        Served served_;
    };

    std::shared_ptr<Delivery<Msg>> d_;
    std::shared_ptr<Waiter> node_;
};

}  // namespace tavik::bus

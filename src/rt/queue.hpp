// Unbounded multi-producer queue with sender counting.
//
//  - `send` never waits; it fails (handing the value back) only when the
//    receiving end is gone or closed. Each value sent gets its place in the
//    queue's order (Queued::seq), in the order the sends were accepted.
//  - Each copy of a Sender counts as one sender; when the last one goes, the
//    queue ends for the receiver once it has taken everything sent before.
//  - A receive waits for the next value and takes the oldest one; it reports
//    the end (nullopt) only when the queue is empty and no sender is left.
//  - A value taken and put back (its receiver could not keep it) goes back to
//    its own place: ahead of everything sent after it, and among other values
//    put back in the order they were sent.
//  - Dropping the Receiver closes the queue for senders and drops what is
//    still queued; `close()` only refuses new sends and lets the receiver
//    drain what is there.
//  - A waiter's completion runs on the thread that serves it. When it serves
//    another waiter in turn (a value it cannot keep goes back and on to the
//    next waiter), that one is served after it returns, by the same thread:
//    however many waiters hand a value on, serving them is a loop.
//  - A waiter taken back out of the line (a cancelled receive) costs the line
//    nothing for long: however many come and go behind one that stays, the
//    line holds at most about twice as many entries as waiting receives.
// Values are never destroyed while the queue's lock is held, so a value whose
// destructor runs arbitrary code cannot deadlock against the queue.
// In a forked child, a queue of the parent keeps what it holds unless a
// parent thread was changing it at the fork; then it has ended for both ends
// (see rt/fork_state.hpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/endpoint.hpp"
#include "rt/fork_state.hpp"
#include "rt/wait.hpp"

namespace tavik::rt {

template <class T>
class Sender;
template <class T>
class Receiver;

// A value of the queue with its place in the queue's order: the number of
// sends accepted before it.
template <class T>
struct Queued {
    std::uint64_t seq;
    T value;
};

namespace detail {

// Serving waiters one after the other on this thread (see the top of this
// file): a serve that starts while another one runs on this thread is queued
// here and run by the outermost one, in the order they came. Queuing one
// allocates nothing: the record is made before anything was taken off a line
// (a spare, see spare_serve), so that handing a value on cannot fail halfway.
class LaterServe {
public:
    virtual ~LaterServe() = default;
    virtual void run() = 0;

private:
    friend struct ServeLine;
    LaterServe* next_ = nullptr;
};

struct ServeLine {
    bool serving = false;
    LaterServe* head = nullptr;  // owned, each through the one before it
    LaterServe* tail = nullptr;

    void push(std::unique_ptr<LaterServe> s) noexcept {
        LaterServe* p = s.release();
        if (tail)
            tail->next_ = p;
        else
            head = p;
        tail = p;
    }
    std::unique_ptr<LaterServe> pop() noexcept {
        std::unique_ptr<LaterServe> p(head);
        if (head) {
            head = head->next_;
            if (!head) tail = nullptr;
            p->next_ = nullptr;
        }
        return p;
    }
};

inline ServeLine& this_thread_serve_line() {
    thread_local ServeLine line;
    return line;
}

// One serve, kept for later: a completion and the value it gets.
template <class V>
class LaterCompletion final : public LaterServe {
public:
    void set(CompletionPtr<V> c, V&& v) noexcept {
        c_ = std::move(c);
        v_.emplace(std::move(v));
    }
    void run() override { std::move(*c_).complete({}, std::move(*v_)); }

private:
    CompletionPtr<V> c_;
    std::optional<V> v_;
};

// The record a serve needs when it has to wait for the one running on this
// thread: made now (this may throw std::bad_alloc) when this thread is
// serving, else null (a serve that does not wait needs none).
template <class V>
std::unique_ptr<LaterCompletion<V>> spare_serve() {
    if (!this_thread_serve_line().serving) return nullptr;
    return std::make_unique<LaterCompletion<V>>();
}

// Completes a waiter taken off a line (no lock held): now, or, when this
// thread is serving already, once that serve has returned, in the record
// `spare` (see spare_serve; made here when there is none). A completion that
// throws does not stop the ones queued behind it; the first exception is
// rethrown at the end.
template <class V>
void serve(CompletionPtr<V> c, V&& v, std::unique_ptr<LaterCompletion<V>> spare = nullptr) {
    ServeLine& line = this_thread_serve_line();
    if (line.serving) {
        if (!spare) spare = std::make_unique<LaterCompletion<V>>();
        spare->set(std::move(c), std::move(v));
        line.push(std::move(spare));
        return;
    }
    spare.reset();
    struct Serving {
        ServeLine& line;
        explicit Serving(ServeLine& l) : line(l) { line.serving = true; }
        ~Serving() { line.serving = false; }
    } serving(line);
    std::exception_ptr first;
    try {
        std::move(*c).complete({}, std::move(v));
    } catch (...) {
        first = std::current_exception();
    }
    c.reset();
    while (std::unique_ptr<LaterServe> next = line.pop()) {
        try {
            next->run();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

template <class T>
struct QueueState {
    using Node = WaitNode<char, std::optional<Queued<T>>>;

    ForkMutex mu;
    std::deque<Queued<T>> items;      // never taken, in the order sent
    // Taken and put back, by place. A node's value is empty only while the
    // node is room made for a value to come (PutBackRoom).
    using Returned = std::multimap<std::uint64_t, std::optional<T>>;
    Returned returned;
    std::uint64_t next_seq = 0;
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool closed = false;  // no more sends accepted
    std::deque<std::shared_ptr<Node>> waiters;
    std::size_t withdrawn = 0;  // waiters still in `waiters` that were taken back out

    void forget_parent_locked() {
        leave_behind(std::move(waiters));
        waiters.clear();
        withdrawn = 0;
    }

    // A receive always takes the earliest sent value there is, so every value
    // taken, and so every value put back, was sent before each value that
    // still waits in `items`: the returned ones come first.
    bool empty_locked() const { return items.empty() && returned.empty(); }
    std::size_t size_locked() const { return items.size() + returned.size(); }
    // Moves the earliest sent value (not empty) into `out`, with its place or alone.
    void take_locked(std::optional<Queued<T>>& out) {
        if (!returned.empty()) {
            auto first = returned.begin();
            out.emplace(first->first, std::move(*first->second));
            returned.erase(first);
            return;
        }
        out.emplace(std::move(items.front()));
        items.pop_front();
    }
    void take_locked(std::optional<T>& out) {
        if (!returned.empty()) {
            auto first = returned.begin();
            out.emplace(std::move(*first->second));
            returned.erase(first);
            return;
        }
        out.emplace(std::move(items.front().value));
        items.pop_front();
    }
    // Puts `q` back to its place in the node `slot` (nothing is allocated).
    void return_locked(Queued<T>&& q, typename Returned::node_type&& slot) noexcept {
        slot.key() = q.seq;
        slot.mapped().emplace(std::move(q.value));
        returned.insert(std::move(slot));
    }

    void trim_locked() {
        while (!waiters.empty() && !waiters.front()->pending()) {
            waiters.pop_front();
            if (withdrawn) --withdrawn;
        }
    }
    // A waiter in line was withdrawn: it leaves the line now when it stands
    // first, else with the others withdrawn behind the first waiter once they
    // make up half the line (so a line with one waiter that stays, and any
    // number that come and go behind it, holds at most about twice as many
    // entries as waiters).
    void withdrawn_locked() {
        ++withdrawn;
        trim_locked();
        if (withdrawn >= 32 && withdrawn * 2 > waiters.size()) {
            std::erase_if(waiters, [](const std::shared_ptr<Node>& n) { return !n->pending(); });
            withdrawn = 0;
        }
    }

    // Takes the oldest waiter that still waits off the line; null when none does.
    CompletionPtr<std::optional<Queued<T>>> pop_waiter_locked() {
        trim_locked();
        if (waiters.empty()) return {};
        auto completion = std::move(waiters.front()->completion);
        waiters.pop_front();
        trim_locked();
        return completion;
    }
    // The receive side has reached its end: nothing queued, nothing can come.
    bool ended_locked() const { return empty_locked() && (senders == 0 || closed); }
    // Takes every waiter off the line, to be told of the end once the lock is released.
    void end_line_locked(EndedLine<std::optional<Queued<T>>>& ending) {
        ending.take_locked(waiters);
        withdrawn = 0;
    }
};

}  // namespace detail

// Room for one value to be put back into a queue (Receiver::put_back): made
// beforehand, so that putting a value back allocates nothing and cannot fail
// once the value has left its holder. Used once.
template <class T>
class PutBackRoom {
public:
    PutBackRoom() = default;
    // Allocates the room (throws std::bad_alloc).
    static PutBackRoom make() {
        PutBackRoom r;
        r.later_ = std::make_unique<detail::LaterCompletion<std::optional<Queued<T>>>>();
        typename detail::QueueState<T>::Returned scratch;
        r.slot_ = scratch.extract(scratch.emplace(std::uint64_t{0}, std::nullopt));
        return r;
    }
    // Not used yet.
    explicit operator bool() const noexcept { return later_ && !slot_.empty(); }

private:
    friend class Receiver<T>;
    std::unique_ptr<detail::LaterCompletion<std::optional<Queued<T>>>> later_;
    typename detail::QueueState<T>::Returned::node_type slot_;
};

template <class T>
class Sender : public detail::Endpoint<Sender<T>, detail::QueueState<T>> {
    using Base = detail::Endpoint<Sender<T>, detail::QueueState<T>>;
    using Base::st_;

public:
    Sender() = default;
    Sender(const Sender& o) : Base(o.st_) {
        if (st_) {
            detail::StateLock lk(*st_);
            if (lk) ++st_->senders;
        }
    }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(const Sender& o) {
        if (this != &o) {
            Sender copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& o) noexcept = default;

    // Queues `v`, or hands it to the receive that waits longest (its waiter
    // completes on this thread). On failure (receiver gone or queue closed)
    // the value comes back in the returned optional.
    std::optional<T> send(T v) const {
        if (!st_) return std::optional<T>(std::move(v));
        auto spare = detail::spare_serve<std::optional<Queued<T>>>();
        detail::CompletionPtr<std::optional<Queued<T>>> waiter;
        std::uint64_t seq;
        {
            detail::StateLock lk(*st_);
            if (!lk || !st_->receiver_alive || st_->closed) return std::optional<T>(std::move(v));
            seq = st_->next_seq++;
            waiter = st_->pop_waiter_locked();
            if (!waiter) {
                st_->items.emplace_back(seq, std::move(v));
                return std::nullopt;
            }
        }
        detail::serve(std::move(waiter), std::optional<Queued<T>>(std::in_place, seq, std::move(v)), std::move(spare));
        return std::nullopt;
    }

    bool is_closed() const {
        if (!st_) return true;
        detail::StateLock lk(*st_);
        return !lk || !st_->receiver_alive || st_->closed;
    }

    // Gives up this sender now (as the destructor does).
    void reset() { this->leave(); }

private:
    friend class Receiver<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue();
    friend Base;
    explicit Sender(std::shared_ptr<detail::QueueState<T>> st) : Base(std::move(st)) {}

    // The last sender gone from an empty queue ends it for the waiting receives.
    static auto leave_locked(detail::QueueState<T>& st) {
        detail::EndedLine<std::optional<Queued<T>>> ending;
        if (--st.senders == 0 && st.empty_locked()) st.end_line_locked(ending);
        return [ending = std::move(ending)]() mutable { ending.complete_all({}, std::optional<Queued<T>>()); };
    }
};

template <class T>
class Receiver : public detail::Endpoint<Receiver<T>, detail::QueueState<T>> {
    using Base = detail::Endpoint<Receiver<T>, detail::QueueState<T>>;
    using Base::st_;

public:
    Receiver() = default;

    // Takes the oldest value if there is one.
    std::optional<T> try_receive() {
        std::optional<T> out;
        detail::StateLock lk(*st_);
        if (lk && !st_->empty_locked()) st_->take_locked(out);
        return out;
    }
    // The same with its place in the queue's order, for a receiver that may put it back.
    std::optional<Queued<T>> try_take() {
        std::optional<Queued<T>> out;
        detail::StateLock lk(*st_);
        if (lk && !st_->empty_locked()) st_->take_locked(out);
        return out;
    }

    // True when the queue has ended: empty and no sender left (or closed).
    bool is_ended() const {
        detail::StateLock lk(*st_);
        return !lk || st_->ended_locked();
    }

    // A waiter of the line: its completion gets the oldest value with its
    // place, or nullopt once the queue has ended.
    using Waiter = typename detail::QueueState<T>::Node;

    // Puts `node` (its completion set) in the line, first come, first served.
    // When a value is already there for it, or the queue has ended, the
    // completion runs at once on this thread; otherwise on the thread that
    // serves it later (a send, a put_back, the end of the queue). Either way it
    // runs after the queue's lock has been released, and at most once.
    void wait(std::shared_ptr<Waiter> node) {
        auto spare = detail::spare_serve<std::optional<Queued<T>>>();
        std::optional<Queued<T>> now;
        detail::CompletionPtr<std::optional<Queued<T>>> served;
        {
            detail::StateLock lk(*st_);
            if (!lk) {
                served = std::move(node->completion);  // ended
            } else if (st_->trim_locked(), !st_->empty_locked() && st_->waiters.empty()) {
                st_->take_locked(now);
                served = std::move(node->completion);
            } else if (st_->ended_locked() && st_->waiters.empty()) {
                served = std::move(node->completion);
            } else {
                st_->waiters.push_back(std::move(node));
            }
        }
        if (served) detail::serve(std::move(served), std::move(now), std::move(spare));
    }

    // Takes a waiter that is still in line back out: its completion is
    // dropped without running. False when it has been served already.
    bool withdraw(const std::shared_ptr<Waiter>& node) { return withdraw_completion(st_, node) != nullptr; }

    // Completes with the oldest value, with nullopt when the queue has ended,
    // or with operation_aborted when cancelled before a value was handed over.
    template <class Token>
    auto async_receive(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
            [this](auto handler) {
                auto node = std::make_shared<Waiter>();
                detail::on_cancellation(handler, [st = st_, node](asio::cancellation_type_t) {
                    if (auto gone = withdraw_completion(st, node))
                        std::move(*gone).complete(asio::error::operation_aborted, std::nullopt);
                });
                node->completion = std::make_unique<ValueOnly>(
                    detail::make_completion<decltype(handler), std::optional<T>>(std::move(handler)));
                wait(std::move(node));
            },
            token);
    }

    // Awaitable form with a fast path when a value is already queued.
    asio::awaitable<std::optional<T>> receive() {
        if (auto v = try_receive()) co_return std::move(v);
        co_return co_await async_receive(asio::use_awaitable);
    }

    // Puts a value that this queue handed out back (its receiver could not
    // keep it): to the waiter that waits longest, or to its own place ahead of
    // everything sent after it. Accepted even after close. With `room` (made
    // beforehand and not used yet; used up here) it allocates nothing and
    // cannot fail; without, it makes the room first, and when that fails
    // (std::bad_alloc) `q` is left as it was.
    void put_back(Queued<T>&& q, PutBackRoom<T>&& room) noexcept {
        detail::CompletionPtr<std::optional<Queued<T>>> waiter;
        {
            detail::StateLock lk(*st_);
            if (!lk) return;  // nobody can receive it any more
            waiter = st_->pop_waiter_locked();
            if (!waiter) {
                st_->return_locked(std::move(q), std::move(room.slot_));
                return;
            }
        }
        // The room's record makes sure that the serve itself cannot fail. A
        // completion that throws has lost only what it was given; a put-back
        // does not fail for it.
        try {
            detail::serve(std::move(waiter), std::optional<Queued<T>>(std::in_place, std::move(q)),
                          std::move(room.later_));
        } catch (...) {
        }
    }
    void put_back(Queued<T>&& q) { put_back(std::move(q), PutBackRoom<T>::make()); }

    // Refuses further sends; what is queued can still be received.
    void close() {
        detail::EndedLine<std::optional<Queued<T>>> ending;
        {
            detail::StateLock lk(*st_);
            if (!lk) return;
            st_->closed = true;
            if (st_->empty_locked()) st_->end_line_locked(ending);
        }
        ending.complete_all({}, std::optional<Queued<T>>());
    }

    std::size_t size() const {
        detail::StateLock lk(*st_);
        return lk ? st_->size_locked() : 0;
    }

    std::size_t sender_count() const {
        detail::StateLock lk(*st_);
        return lk ? st_->senders : 0;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue();
    friend Base;
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> st) : Base(std::move(st)) {}

    // A receive's completion, which wants the value alone.
    class ValueOnly final : public detail::Completion<std::optional<Queued<T>>> {
    public:
        explicit ValueOnly(detail::CompletionPtr<std::optional<T>> c) : c_(std::move(c)) {}
        void complete(std::error_code ec, std::optional<Queued<T>> q) && override {
            std::optional<T> v;
            if (q) v.emplace(std::move(q->value));
            std::move(*c_).complete(ec, std::move(v));
        }

    private:
        detail::CompletionPtr<std::optional<T>> c_;
    };

    // The completion of a waiter still in line, taken out under the lock.
    static detail::CompletionPtr<std::optional<Queued<T>>> withdraw_completion(
        const std::shared_ptr<detail::QueueState<T>>& st, const std::shared_ptr<Waiter>& node) {
        detail::CompletionPtr<std::optional<Queued<T>>> gone;
        detail::StateLock lk(*st);
        if (!lk) return gone;
        gone = std::move(node->completion);
        if (gone) st->withdrawn_locked();
        return gone;
    }

    // Closes the queue for senders, ends the waiting receives and drops what
    // is still queued (after the lock).
    static auto leave_locked(detail::QueueState<T>& st) {
        std::deque<Queued<T>> dropped;
        typename detail::QueueState<T>::Returned dropped_returned;
        detail::EndedLine<std::optional<Queued<T>>> ending;
        st.receiver_alive = false;
        st.closed = true;
        dropped.swap(st.items);
        dropped_returned.swap(st.returned);
        st.end_line_locked(ending);
        return [dropped = std::move(dropped), dropped_returned = std::move(dropped_returned),
                ending = std::move(ending)]() mutable { ending.complete_all({}, std::optional<Queued<T>>()); };
    }
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
    auto st = std::make_shared<detail::QueueState<T>>();
    st->senders = 1;
    return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace tavik::rt

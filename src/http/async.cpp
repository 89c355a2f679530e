// The event-driven HTTP client: one libcurl multi handle per process (per fork
// generation: a forked child builds its own on first use and never touches
// its parent's), driven by the runtime's io_context through libcurl's socket
// and timer callbacks.
//
// Every call into libcurl for this multi handle and its easy handles, and
// every callback libcurl makes from them, happens on one strand: libcurl
// wants a multi handle used by one thread at a time, and the strand also
// makes it the single owner of each transfer's completion.
//
// Sockets: libcurl says which sockets it wants watched and for what
// (CURL_POLL_IN/OUT/INOUT), and when it no longer does (CURL_POLL_REMOVE).
// Each watched socket is an asio descriptor whose async_wait completions call
// curl_multi_socket_action. A descriptor is released from the reactor (which
// takes the socket out of the epoll set) when libcurl stops watching it and,
// for connections, before libcurl closes it (CURLOPT_CLOSESOCKETFUNCTION), so
// a descriptor number that libcurl reuses later is a new registration. The
// reactor's epoll registration is edge-triggered, but a non-speculative
// async_wait re-arms it (EPOLL_CTL_MOD) when it is queued, so a readiness
// that arrived before the wait is still reported.
//
// Time: libcurl's own timer is one asio timer; each transfer also has a timer
// of its own at its deadline (from the moment the caller asked), which ends
// the transfer with the client's time-out error whatever libcurl does.
#include "http/async.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "http/exchange.hpp"
#include "rt/runtime.hpp"

namespace tavik::http::detail {

namespace {

using Strand = asio::strand<rt::Executor>;

// One socket that libcurl asked to be watched.
struct Watch {
    Watch(const Strand& strand, curl_socket_t s) : descriptor(strand), fd(s) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int wanted = 0;        // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
    bool reading = false;  // a read wait is queued
    bool writing = false;  // a write wait is queued
    bool gone = false;     // released: its waits' completions do nothing
};

class Engine;

}  // namespace

class AsyncFetch : public std::enable_shared_from_this<AsyncFetch> {
public:
    // Set before the transfer is handed to the strand; never changes after.
    Engine* engine = nullptr;
    Options options;

    // Strand only from here on.
    rt::detail::CompletionPtr<Result> completion;  // null once completed
    std::unique_ptr<Exchange> exchange;
    std::optional<asio::steady_timer> deadline_timer;
    Clock::time_point armed_for = Clock::time_point::max();
    std::uint64_t deadline_seq = 0;
    bool in_multi = false;
};

namespace {

class Engine {
public:
    Engine(asio::io_context& io, std::uint64_t gen) : strand(asio::make_strand(io)), generation(gen), timer(strand) {}

    // False when libcurl cannot make the multi handle.
    bool init() {
        global_init();
        multi = curl_multi_init();
        if (!multi) return false;
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, static_cast<void*>(this));
        return true;
    }
    // Only for an engine that was never published.
    ~Engine() {
        if (multi) curl_multi_cleanup(multi);
    }

    const Strand strand;
    const std::uint64_t generation;

    void start(const std::shared_ptr<AsyncFetch>& call, const Request& request) {
        if (!call->completion) return;  // cancelled before it started
        call->exchange = std::make_unique<Exchange>(request, call->options);
        if (call->exchange->refused()) return finish(call, {}, Result(*call->exchange->refused()));
        call->deadline_timer.emplace(strand);
        calls_.emplace(call.get(), call);
        next_hop(call);
    }

    // Ends `call` with (ec, result) unless it has ended already.
    void finish(const std::shared_ptr<AsyncFetch>& call, std::error_code ec, Result result) {
        if (!call->completion) return;
        if (call->in_multi) {
            curl_multi_remove_handle(multi, call->exchange->easy());
            call->in_multi = false;
        }
        ++call->deadline_seq;
        if (call->deadline_timer) call->deadline_timer->cancel();
        call->exchange.reset();  // the easy handle goes here, on the strand
        calls_.erase(call.get());
        auto done = std::move(call->completion);
        std::move(*done).complete(ec, std::move(result));
    }

private:
    CURLM* multi = nullptr;
    asio::steady_timer timer;  // libcurl's timer
    std::uint64_t timer_seq = 0;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::unordered_map<AsyncFetch*, std::shared_ptr<AsyncFetch>> calls_;  // started, not yet ended

    void next_hop(const std::shared_ptr<AsyncFetch>& call) {
        Exchange& ex = *call->exchange;
        if (auto e = ex.start_hop()) return finish(call, {}, Result(std::move(*e)));
        CURL* h = ex.easy();
        bool setup = curl_easy_setopt(h, CURLOPT_PRIVATE, static_cast<void*>(call.get())) == CURLE_OK;
        setup = setup && curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close) == CURLE_OK;
        setup = setup && curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this)) == CURLE_OK;
        if (!setup || curl_multi_add_handle(multi, h) != CURLM_OK) return finish(call, {}, Result(ex.builder_error()));
        call->in_multi = true;
        ex.transfer().on_final_head = &Engine::on_final_head;
        ex.transfer().on_final_head_arg = call.get();
        arm_deadline(*call);
    }

    // Keeps the call's timer at its transfer's deadline.
    void arm_deadline(AsyncFetch& call) {
        const Clock::time_point at = call.exchange->transfer().deadline();
        if (at == call.armed_for) return;
        call.armed_for = at;
        const std::uint64_t seq = ++call.deadline_seq;
        if (at == Clock::time_point::max()) {
            call.deadline_timer->cancel();
            return;
        }
        call.deadline_timer->expires_at(at);
        call.deadline_timer->async_wait(
            asio::bind_executor(strand, [this, weak = call.weak_from_this(), seq](std::error_code) {
                if (auto c = weak.lock()) on_deadline(c, seq);
            }));
    }

    void on_deadline(const std::shared_ptr<AsyncFetch>& call, std::uint64_t seq) {
        if (!call->completion || !call->in_multi || seq != call->deadline_seq) return;
        Exchange& ex = *call->exchange;
        if (Clock::now() < ex.transfer().deadline()) {  // it moved on since (the final head came in)
            call->armed_for = Clock::time_point::min();
            return arm_deadline(*call);
        }
        ex.transfer().timed_out = true;
        curl_multi_remove_handle(multi, ex.easy());
        call->in_multi = false;
        finish(call, {}, std::move(*ex.end_hop(false, CURLE_OK)));
    }

    static void on_final_head(void* arg) {
        auto* call = static_cast<AsyncFetch*>(arg);
        call->engine->arm_deadline(*call);
    }

    // libcurl reported `h` finished with `code`.
    void on_done(CURL* h, CURLcode code) {
        void* raw = nullptr;
        curl_easy_getinfo(h, CURLINFO_PRIVATE, &raw);
        auto it = calls_.find(static_cast<AsyncFetch*>(raw));
        if (it == calls_.end()) return;
        std::shared_ptr<AsyncFetch> call = it->second;
        curl_multi_remove_handle(multi, h);
        call->in_multi = false;
        if (auto r = call->exchange->end_hop(true, code))
            finish(call, {}, std::move(*r));
        else
            next_hop(call);  // a redirect to follow
    }

    // Handles what libcurl has finished during the last call into it.
    void drain() {
        std::vector<std::pair<CURL*, CURLcode>> done;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
            if (msg->msg == CURLMSG_DONE) done.emplace_back(msg->easy_handle, msg->data.result);
        for (auto [h, code] : done) on_done(h, code);
    }

    // ---------------------------------------------------------------- sockets

    // Queues the waits that libcurl wants and that are not queued yet.
    void arm(const std::shared_ptr<Watch>& w) {
        using asio::posix::descriptor_base;
        if (w->wanted & CURL_POLL_IN) wait(w, &Watch::reading, descriptor_base::wait_read, CURL_POLL_IN, CURL_CSELECT_IN);
        if (w->wanted & CURL_POLL_OUT)
            wait(w, &Watch::writing, descriptor_base::wait_write, CURL_POLL_OUT, CURL_CSELECT_OUT);
    }

    void wait(const std::shared_ptr<Watch>& w, bool Watch::*queued, asio::posix::descriptor_base::wait_type type,
              int poll, int select) {
        if ((*w).*queued) return;
        (*w).*queued = true;
        w->descriptor.async_wait(type, asio::bind_executor(strand, [this, w, queued, poll, select](std::error_code ec) {
                                     (*w).*queued = false;
                                     ready(w, poll, select, ec);
                                 }));
    }

    void ready(const std::shared_ptr<Watch>& w, int poll, int select, std::error_code ec) {
        if (w->gone || ec == asio::error::operation_aborted) return;
        if (!(w->wanted & poll)) return;  // no longer asked for; arm() waits again when it is
        int running = 0;
        curl_multi_socket_action(multi, w->fd, ec ? CURL_CSELECT_ERR : select, &running);
        drain();
        if (!w->gone) arm(w);
    }

    void unwatch(std::unordered_map<curl_socket_t, std::shared_ptr<Watch>>::iterator it) {
        const std::shared_ptr<Watch> w = std::move(it->second);
        watches_.erase(it);
        w->gone = true;
        // Out of the reactor (its queued waits complete as aborted); the
        // socket itself stays libcurl's.
        (void)w->descriptor.release();
    }

    static int on_socket(CURL*, curl_socket_t s, int what, void* self, void*) {
        auto* e = static_cast<Engine*>(self);
        auto it = e->watches_.find(s);
        if (what == CURL_POLL_REMOVE) {
            if (it != e->watches_.end()) e->unwatch(it);
            return 0;
        }
        std::shared_ptr<Watch> w;
        if (it != e->watches_.end()) {
            w = it->second;
        } else {
            w = std::make_shared<Watch>(e->strand, s);
            std::error_code ec;
            w->descriptor.assign(s, ec);
            // A socket the reactor refuses is not watched: its transfer ends
            // at its deadline.
            if (ec) return 0;
            e->watches_.emplace(s, w);
        }
        w->wanted = what;
        e->arm(w);
        return 0;
    }

    static int on_close(void* self, curl_socket_t s) {
        auto* e = static_cast<Engine*>(self);
        if (auto it = e->watches_.find(s); it != e->watches_.end()) e->unwatch(it);
        return ::close(s);
    }

    static int on_timer(CURLM*, long timeout_ms, void* self) {
        auto* e = static_cast<Engine*>(self);
        const std::uint64_t seq = ++e->timer_seq;
        if (timeout_ms < 0) {
            e->timer.cancel();
            return 0;
        }
        e->timer.expires_after(std::chrono::milliseconds(timeout_ms));
        e->timer.async_wait(asio::bind_executor(e->strand, [e, seq](std::error_code ec) {
            if (ec || seq != e->timer_seq) return;
            int running = 0;
            curl_multi_socket_action(e->multi, CURL_SOCKET_TIMEOUT, 0, &running);
            e->drain();
        }));
        return 0;
    }
};

// The engine of this process's fork generation. Engines are never destroyed
// once published: a parent's stays behind, untouched, in a forked child.
std::atomic<Engine*> g_engine{nullptr};

Engine* engine() {
    const std::uint64_t gen = rt::fork_generation();
    Engine* e = g_engine.load(std::memory_order_acquire);
    while (!e || e->generation != gen) {
        auto fresh = std::make_unique<Engine>(rt::runtime_get(), gen);
        if (!fresh->init()) return nullptr;
        if (g_engine.compare_exchange_strong(e, fresh.get(), std::memory_order_acq_rel)) return fresh.release();
    }
    return e;
}

}  // namespace

std::shared_ptr<AsyncFetch> new_async_fetch() { return std::make_shared<AsyncFetch>(); }

void start_async_fetch(const std::shared_ptr<AsyncFetch>& call, Request request, Options options,
                       rt::detail::CompletionPtr<Result> completion) {
    call->options = std::move(options);
    Engine* e = engine();
    if (!e) {
        Exchange ex(request, call->options);
        std::move(*completion).complete({}, ex.refused() ? Result(*ex.refused()) : Result(ex.builder_error()));
        return;
    }
    call->completion = std::move(completion);
    call->engine = e;
    asio::post(e->strand, [call, request = std::move(request)] { call->engine->start(call, request); });
}

void cancel_async_fetch(const std::shared_ptr<AsyncFetch>& call) {
    Engine* e = call->engine;
    if (!e) return;  // it never started
    asio::post(e->strand, [call] { call->engine->finish(call, asio::error::operation_aborted, Result(Error{})); });
}

}  // namespace tavik::http::detail

// sources: src/http/async.cpp src/http/client.cpp src/http/url.cpp src/http/url_host.cpp src/rt/runtime.cpp src/platform/os.cpp src/base/utf8.cpp src/base/unicode.cpp src/base/unicode_tables.cpp
// libs: -lcurl -licuuc -pthread
// sanitize: thread address
// mark: serial
// async_fetch from runtime strands: results, redirects, limits and
// cancellation, one at a time and a thousand at once, against local servers
// that answer, stream for ever or never say a word.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "local_server.hpp"
#include "http/async.hpp"
#include "rt/runtime.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavik::http::Options;
using tavik::http::Request;
using tavik::http::Result;
using tavik::http::Stage;

namespace {

int g_port = 0;
std::atomic<int> g_streaming{0};  // connections of /endless still being written
std::atomic<int> g_closed{0};     // connections of /endless whose peer went away
std::mutex g_seen_mutex;
std::vector<std::string> g_seen;  // request heads received, in order

std::string base() { return "http://127.0.0.1:" + std::to_string(g_port); }

// Waits until the peer closes (or `limit` passes).
void wait_for_close(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    const auto stop = Clock::now() + limit;
    while (Clock::now() < stop) {
        if (::poll(&p, 1, 50) == 1 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
}

void serve(int fd) {
    const std::string head = read_request_head(fd);
    {
        std::lock_guard<std::mutex> lock(g_seen_mutex);
        g_seen.push_back(head);
    }
    const std::string path = request_path(head);
    if (path == "/endless") {
        send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        ++g_streaming;
        const std::string piece(1024, 'x');
        const auto stop = Clock::now() + 20s;
        while (Clock::now() < stop) {
            if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) {
                ++g_closed;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        --g_streaming;
    } else if (const std::string redirect = redirect_reply(path, g_port); !redirect.empty()) {
        send_all(fd, redirect);
    } else if (path == "/big") {
        send_all(fd, "HTTP/1.1 200 X\r\nConnection: close\r\n\r\n" + std::string(100000, 'b'));
    } else if (path == "/slow-body") {  // the head at once, then a stall
        send_all(fd, "HTTP/1.1 200 X\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc");
        wait_for_close(fd, 10s);
    } else if (path == "/denied-stall") {  // an error head, then a body that never comes
        send_all(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\n");
        wait_for_close(fd, 10s);
    } else if (path == "/denied-redirect-stall") {
        send_all(fd, "HTTP/1.1 302 Found\r\nLocation: /denied-stall\r\nContent-Length: 0\r\n\r\n");
    } else {
        send_all(fd, reply(200, "", "hello"));
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

// A listening socket that never accepts: every connection completes in the
// kernel and then waits for ever.
int start_deaf_server() {
    int port = 0;
    (void)listen_on_loopback(4096, port);
    return port;
}

// A server that accepts, reads and never answers, and counts the
// connections still open.
struct MuteServer {
    int port = 0;
    std::atomic<int> accepted{0};
    std::atomic<int> open{0};

    void start() {
        const int lfd = listen_on_loopback(4096, port);
        std::thread([this, lfd] {
            std::vector<pollfd> fds{{lfd, POLLIN, 0}};
            char buf[4096];
            for (;;) {
                if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
                for (std::size_t i = fds.size(); i-- > 1;) {
                    if (!fds[i].revents) continue;
                    if (::recv(fds[i].fd, buf, sizeof buf, 0) <= 0) {
                        ::close(fds[i].fd);
                        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                        --open;
                    }
                }
                if (fds[0].revents & POLLIN) {
                    const int fd = ::accept(lfd, nullptr, nullptr);
                    if (fd >= 0) {
                        fds.push_back({fd, POLLIN, 0});
                        ++accepted;
                        ++open;
                    }
                }
            }
        }).detach();
    }
};

Request get(const std::string& path, int port = g_port) {
    Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + path;
    return r;
}

// One async_fetch run from a strand of the runtime, the way a coroutine of the
// runtime runs it; a cancellation is emitted on that strand.
struct Call {
    asio::strand<tavik::rt::Executor> strand{asio::make_strand(tavik::rt::runtime_get())};
    asio::cancellation_signal signal;
    std::atomic<int> completions{0};
    std::promise<std::pair<std::error_code, std::optional<Result>>> done;
    Clock::time_point started;
    std::atomic<Clock::rep> ended{0};

    void start(Request req, Options opt = {}) {
        started = Clock::now();
        if (!opt.start) opt.start = started;
        asio::post(strand, [this, req = std::move(req), opt = std::move(opt)]() mutable {
            tavik::http::async_fetch(
                std::move(req), std::move(opt),
                asio::bind_cancellation_slot(signal.slot(),
                                             asio::bind_executor(strand, [this](std::error_code ec, Result r) {
                                                 ended = Clock::now().time_since_epoch().count();
                                                 if (++completions == 1)
                                                     done.set_value({ec, ec ? std::nullopt : std::optional(r)});
                                             })));
        });
    }
    void cancel() {
        asio::post(strand, [this] { signal.emit(asio::cancellation_type::terminal); });
    }
    Clock::duration took() const { return Clock::time_point(Clock::duration(ended.load())) - started; }
};

std::pair<std::error_code, std::optional<Result>> outcome(Call& c, std::chrono::seconds limit = 20s) {
    auto f = c.done.get_future();
    if (f.wait_for(limit) != std::future_status::ready) {
        CHECK(!"the call never completed");
        return {asio::error::timed_out, std::nullopt};
    }
    return f.get();
}

std::optional<Result> run(Request req, Options opt = {}) {
    Call c;
    c.start(std::move(req), std::move(opt));
    auto [ec, r] = outcome(c);
    CHECK(!ec);
    return r;
}

bool ok_with(std::optional<Result> r, long status, const std::string& body) {
    return r && r->ok() && r->value().status == status && r->value().body == body;
}

std::string error_text(std::optional<Result>& r) { return r && !r->ok() ? r->error().message : "(no error)"; }

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
    const auto stop = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > stop) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string last_seen() {
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    return g_seen.empty() ? std::string() : g_seen.back();
}

}  // namespace

int main() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(v);
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    g_port = start_local_server(&serve);
    const int deaf_port = start_deaf_server();
    MuteServer mute;
    mute.start();

    {  // a whole transfer
        auto r = run(get("/ok"));
        CHECK(ok_with(r, 200, "hello"));
        CHECK(r && r->ok() && r->value().url == base() + "/ok");
    }

    {  // redirects, followed by the same code as the blocking client's
        auto chain = run(get("/chain/3"));
        CHECK(ok_with(chain, 200, "end of chain"));
        CHECK(chain && chain->ok() && chain->value().url == base() + "/chain/0");
        Options few;
        few.max_redirects = 2;
        auto over = run(get("/chain/3"), few);
        CHECK_EQ(error_text(over), "error following redirect for url (" + base() + "/chain/1)");
        auto ftp = run(get("/to-ftp"));
        CHECK_EQ(error_text(ftp), "error following redirect for url (" + base() + "/to-ftp)");

        Request cross = get("/to-localhost");
        cross.headers = {{"Authorization", "Bearer secret"}, {"X-Other", "kept"}};
        CHECK(ok_with(run(cross), 200, "hello"));
        const std::string seen = last_seen();
        CHECK(seen.find("Host: localhost") != std::string::npos);
        CHECK(seen.find("Authorization") == std::string::npos);
        CHECK(seen.find("X-Other: kept") != std::string::npos);

        Request post = get("/see-other");
        post.method = "POST";
        post.body = "payload";
        CHECK(ok_with(run(post), 200, "hello"));
        CHECK(last_seen().rfind("GET /ok ", 0) == 0);
    }

    {  // limits: the body cap, the head's and the body's time
        Options small;
        small.max_body = 1000;
        auto big = run(get("/big"), small);
        CHECK_EQ(error_text(big), "request or response body error for url (" + base() + "/big)");

        Options body_time;
        body_time.head_timeout = 5s;
        body_time.body_timeout = 300ms;
        Call c;
        c.start(get("/slow-body"), body_time);
        auto [ec, r] = outcome(c);
        CHECK(!ec && r && !r->ok() && r->error().stage == Stage::Body && r->error().timed_out);
        CHECK(c.took() >= 290ms && c.took() < 2s);

        Options head_time;
        head_time.head_timeout = 300ms;
        Call h;
        h.start(get("/x", deaf_port), head_time);
        auto [hec, hr] = outcome(h);
        CHECK(!hec && hr && !hr->ok() && hr->error().stage == Stage::Send && hr->error().timed_out);
        CHECK(h.took() >= 290ms && h.took() < 2s);
    }

    {  // the limit counts from options.start (when the caller asked), not from when the transfer begins
        Options opt;
        opt.total_timeout = 1000ms;
        opt.start = Clock::now() - 700ms;
        Call c;
        c.start(get("/x", deaf_port), opt);
        auto [ec, r] = outcome(c);
        CHECK(!ec && r && !r->ok() && r->error().timed_out);
        CHECK_EQ(error_text(r), "error sending request for url (http://127.0.0.1:" + std::to_string(deaf_port) + "/x)");
        CHECK(c.took() >= 250ms && c.took() < 900ms);
    }

    {  // an error status with body_only_when_2xx: answered once the head is in
        Options opt;
        opt.body_only_when_2xx = true;
        opt.total_timeout = 5s;
        for (const char* path : {"/denied-stall", "/denied-redirect-stall"}) {
            Call c;
            c.start(get(path), opt);
            auto [ec, r] = outcome(c);
            CHECK(!ec && ok_with(r, 401, ""));
            CHECK(c.took() < 2s);
        }
    }

    {  // cancelled while the body streams: the wait ends at once, the connection soon after
        Call c;
        c.start(get("/endless"));
        CHECK(wait_until([] { return g_streaming.load() == 1; }, 10s));
        const auto t0 = Clock::now();
        c.cancel();
        auto [ec, r] = outcome(c);
        CHECK(Clock::now() - t0 < 1s);
        CHECK(ec == asio::error::operation_aborted);
        CHECK(wait_until([] { return g_closed.load() == 1; }, 5s));
    }

    {  // many at once, half of them cancelled
        constexpr int kCalls = 16;
        std::vector<std::unique_ptr<Call>> calls;
        for (int i = 0; i < kCalls; ++i) {
            calls.push_back(std::make_unique<Call>());
            calls.back()->start(get(i % 2 ? "/endless" : "/ok"));
        }
        CHECK(wait_until([] { return g_streaming.load() == kCalls / 2; }, 10s));
        for (int i = 1; i < kCalls; i += 2) calls[static_cast<std::size_t>(i)]->cancel();
        for (int i = 0; i < kCalls; ++i) {
            auto [ec, r] = outcome(*calls[static_cast<std::size_t>(i)]);
            CHECK(i % 2 ? ec == asio::error::operation_aborted : (!ec && ok_with(r, 200, "hello")));
        }
        CHECK(wait_until([] { return g_streaming.load() == 0; }, 5s));
    }

    {  // a thousand silent peers with a 1 s limit: each ends at its own limit, counted from its call
        constexpr int kCalls = 1000;
        Options opt;
        opt.total_timeout = 1s;
        std::vector<std::unique_ptr<Call>> calls;
        for (int i = 0; i < kCalls; ++i) {
            calls.push_back(std::make_unique<Call>());
            calls.back()->start(get("/x", deaf_port), opt);
            if (i % 100 == 99) std::this_thread::sleep_for(20ms);  // calls spread over time
        }
        Clock::duration shortest = Clock::duration::max(), longest{};
        int timed_out = 0;
        for (auto& c : calls) {
            auto [ec, r] = outcome(*c);
            if (!ec && r && !r->ok() && r->error().timed_out && r->error().stage == Stage::Send) ++timed_out;
            shortest = std::min(shortest, c->took());
            longest = std::max(longest, c->took());
        }
        CHECK_EQ(timed_out, kCalls);
        CHECK(shortest >= 1s);
        CHECK(longest < 2s);
        if (shortest < 1s || longest >= 2s)
            std::fprintf(stderr, "ends from %lld to %lld ms after the call\n",
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(shortest).count()),
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
    }

    {  // cancellation storms: cancelled before, while and after connecting; each completes once, no connection stays
        constexpr int kCalls = 400;
        for (int round = 0; round < 3; ++round) {
            std::vector<std::unique_ptr<Call>> calls;
            for (int i = 0; i < kCalls; ++i) {
                calls.push_back(std::make_unique<Call>());
                calls.back()->start(get("/x", mute.port));
                if (round == 0) calls.back()->cancel();  // at once
            }
            if (round == 1) std::this_thread::sleep_for(5ms);  // some connected, some not yet
            if (round == 2) CHECK(wait_until([&] { return mute.open.load() == kCalls; }, 20s));
            if (round != 0)
                for (auto& c : calls) c->cancel();
            for (auto& c : calls) {
                auto [ec, r] = outcome(*c);
                CHECK(ec == asio::error::operation_aborted);
            }
            CHECK(wait_until([&] { return mute.open.load() == 0; }, 10s));
            std::this_thread::sleep_for(50ms);
            for (auto& c : calls) CHECK_EQ(c->completions.load(), 1);
        }
    }

    {  // the sockets of the storms are gone from the reactor: plain transfers still work
        std::vector<std::unique_ptr<Call>> calls;
        for (int i = 0; i < 100; ++i) {
            calls.push_back(std::make_unique<Call>());
            calls.back()->start(get("/ok"));
        }
        for (auto& c : calls) {
            auto [ec, r] = outcome(*c);
            CHECK(!ec && ok_with(r, 200, "hello"));
        }
    }
    return check::finish();
}

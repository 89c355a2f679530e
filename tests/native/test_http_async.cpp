// sources: src/http/client.cpp src/http/url.cpp src/rt/runtime.cpp src/rt/blocking.cpp src/platform/os.cpp src/base/utf8.cpp src/base/unicode.cpp src/base/unicode_tables.cpp
// libs: -lcurl -licuuc -pthread
// sanitize: thread address
// async_fetch from runtime coroutines: a transfer's result, and a
// cancellation that completes the wait at once and stops the transfer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "check.hpp"
#include "local_server.hpp"
#include "http/async.hpp"
#include "rt/runtime.hpp"

using namespace std::chrono_literals;
using tavik::http::Request;
using tavik::http::Result;

namespace {

int g_port = 0;
std::atomic<int> g_streaming{0};  // connections of /endless still being written
std::atomic<int> g_closed{0};     // connections of /endless whose peer went away

void serve(int fd) {
    std::string req;
    char buf[2048];
    while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
    }
    std::string out;
    if (req.rfind("GET /endless ", 0) == 0) {
        out = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
        ++g_streaming;
        const std::string piece(1024, 'x');
        const auto stop = std::chrono::steady_clock::now() + 20s;
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        while (std::chrono::steady_clock::now() < stop) {
            if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) {
                ++g_closed;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        --g_streaming;
    } else {
        out = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
}

void start_server() { g_port = start_local_server(&serve); }

Request get(const char* path) {
    Request r;
    r.url = "http://127.0.0.1:" + std::to_string(g_port) + path;
    return r;
}

// Runs async_fetch on a strand of the runtime; the cancellation signal, when
// emitted, is emitted on that strand.
struct Call {
    asio::strand<tavik::rt::Executor> strand{asio::make_strand(tavik::rt::runtime_get())};
    asio::cancellation_signal signal;
    std::promise<std::pair<std::error_code, bool>> done;  // (error, got a successful response)

    void start(Request req) {
        asio::post(strand, [this, req = std::move(req)]() mutable {
            tavik::http::async_fetch(std::move(req), tavik::http::Options{},
                                     asio::bind_cancellation_slot(
                                         signal.slot(), asio::bind_executor(strand, [this](std::error_code ec,
                                                                                        std::optional<Result> r) {
                                             done.set_value({ec, r && r->ok() && r->response().body == "hello"});
                                         })));
        });
    }
    void cancel() {
        asio::post(strand, [this] { signal.emit(asio::cancellation_type::terminal); });
    }
};

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
    const auto stop = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > stop) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

int main() {
    start_server();

    {  // a whole transfer
        Call c;
        c.start(get("/ok"));
        auto f = c.done.get_future();
        CHECK(f.wait_for(10s) == std::future_status::ready);
        auto [ec, ok] = f.get();
        CHECK(!ec);
        CHECK(ok);
    }

    {  // cancelled while the body streams: the wait ends at once, the connection soon after
        Call c;
        c.start(get("/endless"));
        CHECK(wait_until([] { return g_streaming.load() == 1; }, 10s));
        const auto t0 = std::chrono::steady_clock::now();
        c.cancel();
        auto f = c.done.get_future();
        CHECK(f.wait_for(10s) == std::future_status::ready);
        CHECK(std::chrono::steady_clock::now() - t0 < 1s);
        CHECK(f.get().first == asio::error::operation_aborted);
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
            auto f = calls[static_cast<std::size_t>(i)]->done.get_future();
            CHECK(f.wait_for(10s) == std::future_status::ready);
            auto [ec, ok] = f.get();
            CHECK(i % 2 ? ec == asio::error::operation_aborted : (!ec && ok));
        }
        CHECK(wait_until([] { return g_streaming.load() == 0; }, 5s));
    }
    return check::finish();
}

// sources: src/http/client.cpp src/http/url.cpp src/http/url_host.cpp src/base/utf8.cpp src/base/unicode.cpp src/base/unicode_tables.cpp
// libs: -lcurl -licuuc
// mark: serial
// The blocking client against a small HTTP/1.1 server on 127.0.0.1 in a thread;
// it times its limits of 300 ms, so it runs with the machine to itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "local_server.hpp"
#include "http/client.hpp"

using namespace std::chrono_literals;
using tavik::http::fetch;
using tavik::http::Options;
using tavik::http::Request;
using tavik::http::Stage;

namespace {

// Set by start_server before any fetch. serve passes it to redirect_reply so that Location targets
// point back at this server, and base() builds every expected URL from it.
int g_port = 0;
std::mutex g_seen_mutex;
// Server threads append each request head under g_seen_mutex. last_seen reads only the newest, so
// after a redirect chain the checks see the head of the final hop.
std::vector<std::string> g_seen;  // request heads received, in order

std::string base() { return "http://127.0.0.1:" + std::to_string(g_port); }

// Sends `piece` again and again until the peer goes away (or ten seconds
// pass, so a broken client cannot keep the server busy).
void stream_until_closed(int fd, const std::string& piece, std::chrono::milliseconds pause = 0ms) {
    // The ten-second cap ends the loop even if the client keeps the socket open.
    const auto stop = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < stop) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // kill the test process; the first failed send ends the stream.
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) return;
        if (pause > 0ms) std::this_thread::sleep_for(pause);
    }
}

// Handles one accepted connection: it records the head, then picks a reply by path, so each test
// below selects a server behaviour just by its URL.
void serve(int fd) {
    const std::string head = read_request_head(fd);
    {
        std::lock_guard<std::mutex> lock(g_seen_mutex);
        g_seen.push_back(head);
    }
    const std::string path = request_path(head);
    // A tunnel request is checked before any path. Its 407 reply claims a body of about a terabyte
    // and keeps streaming, so the client is never short of data and only a deadline can end the
    // call.
    if (head.rfind("CONNECT ", 0) == 0) {  // a proxy that wants credentials and never stops saying so
        send_all(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
                     "Content-Length: 1000000000000\r\n\r\n");
        stream_until_closed(fd, std::string(16384, 'p'));
    } else if (path == "/http09") {
        // There is no status line at all; the client is expected to report a Send failure that is
        // not a timeout.
        send_all(fd, "hello, no status line here\r\n");
    } else if (path == "/endless-body") {
        send_all(fd, "HTTP/1.1 200 X\r\nConnection: close\r\n\r\n");
        stream_until_closed(fd, std::string(65536, 'b'));
    } else if (path == "/endless-head") {  // a head that trickles in and never ends
        // A header line arrives every 20 ms and the blank line never does. Each read gets data, so
        // the head limit must count from the start of the head rather than from the last byte
        // received.
        send_all(fd, "HTTP/1.1 200 X\r\n");
        stream_until_closed(fd, "X-Pad: h\r\n", 20ms);
    } else if (path == "/ok") {
        send_all(fd, reply(200, "X-Test: yes\r\n", "hello"));
    } else if (path == "/error") {
        send_all(fd, reply(500, "", "{\"data\":[]}"));
    } else if (const std::string redirect = redirect_reply(path, g_port); !redirect.empty()) {
        send_all(fd, redirect);
    } else if (path == "/big") {
        send_all(fd, reply(200, "", std::string(100000, 'b')));
    } else if (path == "/big-unsized") {
        // There is no Content-Length, so the body ends only when the connection closes, and the
        // size cap has to be enforced while counting bytes rather than by reading a header.
        send_all(fd, "HTTP/1.1 200 X\r\nConnection: close\r\n\r\n" + std::string(100000, 'b'));
    } else if (path == "/slow-head") {
        // The 1500 ms sleep is longer than the 300 ms head limit and the 1200 ms bound checked
        // below, so a passing client must give up before this reply is sent.
        std::this_thread::sleep_for(1500ms);
        send_all(fd, reply(200, "", "late"));
    } else if (path == "/slow-body") {
        // The head announces 10 bytes but only 3 are sent, then the server stalls, so the client
        // is left waiting in the body stage.
        send_all(fd, "HTTP/1.1 200 X\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc");
        std::this_thread::sleep_for(1500ms);
    } else if (path == "/denied-stall") {  // an error head, then a body that does not come
        // An error head promises a 10-byte body that never comes.
        send_all(fd, "HTTP/1.1 401 X\r\nContent-Length: 10\r\n\r\n");
        std::this_thread::sleep_for(1500ms);
    } else {
        send_all(fd, reply(404, "", "no"));
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

void start_server() { g_port = start_local_server(&serve); }

Request get(const std::string& path) {
    Request r;
    r.url = base() + path;
    return r;
}

std::string last_seen() {
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    return g_seen.empty() ? std::string() : g_seen.back();
}

}  // namespace

int main() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(v);
    start_server();
    const Options plain;

    {
        auto r = fetch(get("/ok"), plain);
        CHECK(r.ok());
        if (r.ok()) {
            CHECK_EQ(r.value().status, 200L);
            CHECK_EQ(r.value().body, std::string("hello"));
            CHECK_EQ(r.value().url, base() + "/ok");
            CHECK(r.value().header("x-test") && *r.value().header("X-TEST") == "yes");
        }
        // The request head is checked for a User-Agent header, which is sent only when asked for.
        CHECK(last_seen().find("User-Agent") == std::string::npos);  // none unless asked for
    }
    {
        auto r = fetch(get("/error"), plain);  // any status is a response
        CHECK(r.ok() && r.value().status == 500 && r.value().body == "{\"data\":[]}");
    }
    {
        Options https_only;
        // Only https is allowed, so the http URL is refused before any connection, at the Builder
        // stage.
        https_only.protocols = "https";
        auto r = fetch(get("/ok"), https_only);
        CHECK(!r.ok());
        if (!r.ok()) {
            CHECK(r.error().stage == Stage::Builder);
            CHECK_EQ(r.error().message, "builder error for url (" + base() + "/ok)");
        }
    }
    {
        // The chain runs /chain/3 to /chain/2 to /chain/1 to /chain/0, and the reported url is the
        // final one, not the one requested.
        auto r = fetch(get("/chain/3"), plain);
        CHECK(r.ok() && r.value().body == "end of chain" && r.value().url == base() + "/chain/0");
        Options few;
        few.max_redirects = 2;
        auto limited = fetch(get("/chain/2"), few);
        CHECK(limited.ok());
        // With max_redirects 2, /chain/3 needs a third hop. The error names /chain/1, the url
        // whose redirect went over the limit.
        auto over = fetch(get("/chain/3"), few);
        CHECK(!over.ok() && over.error().stage == Stage::Redirect);
        if (!over.ok()) CHECK_EQ(over.error().message, "error following redirect for url (" + base() + "/chain/1)");
    }
    {
        auto r = fetch(get("/to-ftp"), plain);
        CHECK(!r.ok() && r.error().stage == Stage::Redirect);
        Options https_redirects;
        // Only https redirects are allowed, so even a same-origin http redirect fails at the
        // Redirect stage.
        https_redirects.redirect_protocols = "https";
        auto h = fetch(get("/to-same"), https_redirects);
        CHECK(!h.ok() && h.error().stage == Stage::Redirect);
    }
    {
        // Credentials go only to the origin they were given for.
        Request r = get("/to-same");
        r.headers = {{"Authorization", "Bearer secret"}, {"X-Other", "kept"}};
        CHECK(fetch(r, plain).ok());
        CHECK(last_seen().find("Authorization: Bearer secret") != std::string::npos);
        // /to-localhost leads to the same address under a different host name. Authorization must
        // be dropped on that hop while other headers are kept.
        r.url = base() + "/to-localhost";
        CHECK(fetch(r, plain).ok());
        const std::string seen = last_seen();
        CHECK(seen.find("Host: localhost") != std::string::npos);
        CHECK(seen.find("Authorization") == std::string::npos);
        CHECK(seen.find("X-Other: kept") != std::string::npos);
    }
    {
        // After the see-other redirect, the POST is expected to arrive as GET /ok; rfind with
        // position 0 tests for a prefix.
        Request r = get("/see-other");
        r.method = "POST";
        r.body = "payload";
        auto res = fetch(r, plain);
        CHECK(res.ok() && res.value().body == "hello");
        CHECK(last_seen().rfind("GET /ok ", 0) == 0);
    }
    {
        Request r = get("/ok");
        // A CR LF inside a header value is rejected at the Builder stage, before anything is sent.
        r.headers = {{"X-Bad", "a\r\nInjected: 1"}};
        auto res = fetch(r, plain);
        CHECK(!res.ok() && res.error().stage == Stage::Builder);
    }
    {
        Options small;
        small.max_body = 1000;
        auto sized = fetch(get("/big"), small);
        CHECK(!sized.ok() && sized.error().stage == Stage::Body);
        auto unsized = fetch(get("/big-unsized"), small);
        CHECK(!unsized.ok() && unsized.error().stage == Stage::Body);
        // A cap equal to the body size, 100000 bytes, still succeeds, so the limit allows a body
        // of exactly max_body.
        small.max_body = 100000;
        CHECK(fetch(get("/big-unsized"), small).ok());
    }
    {
        Options quick;
        quick.head_timeout = 300ms;
        quick.body_timeout = 300ms;
        auto t0 = std::chrono::steady_clock::now();
        auto head = fetch(get("/slow-head"), quick);
        auto spent = std::chrono::steady_clock::now() - t0;
        CHECK(!head.ok() && head.error().stage == Stage::Send && head.error().timed_out);
        // The lower bound of 290 ms shows the limit was waited out; the upper bound of 1200 ms
        // shows the call did not wait for the server's 1500 ms sleep.
        CHECK(spent >= 290ms && spent < 1200ms);
        t0 = std::chrono::steady_clock::now();
        auto body = fetch(get("/slow-body"), quick);
        spent = std::chrono::steady_clock::now() - t0;
        CHECK(!body.ok() && body.error().stage == Stage::Body && body.error().timed_out);
        CHECK(spent >= 290ms && spent < 1200ms);
        if (!body.ok()) CHECK_EQ(body.error().message, "request or response body error for url (" + base() + "/slow-body)");
        Options total;
        // A total limit on its own also stops the stalled body.
        total.total_timeout = 300ms;
        auto whole = fetch(get("/slow-body"), total);
        CHECK(!whole.ok() && whole.error().timed_out);
    }
    {
        // A body that is not wanted is not waited for: the head is the answer.
        Options head_only;
        head_only.body_only_when_2xx = true;
        // The 1000 ms total limit against the 900 ms check shows the 401 head is returned as soon
        // as it arrives, with an empty body, rather than after a timeout.
        head_only.total_timeout = 1000ms;
        const auto t0 = std::chrono::steady_clock::now();
        auto r = fetch(get("/denied-stall"), head_only);
        CHECK(r.ok() && r.value().status == 401 && r.value().body.empty());
        CHECK(std::chrono::steady_clock::now() - t0 < 900ms);
    }
    {
        // A reply that is not HTTP at all is a failed send, not a bad request.
        auto r = fetch(get("/http09"), plain);
        CHECK(!r.ok() && r.error().stage == Stage::Send && !r.error().timed_out);
        if (!r.ok()) CHECK_EQ(r.error().message, "error sending request for url (" + base() + "/http09)");
    }
    {
        // Peers that never stop sending keep libcurl busy inside one call; the
        // deadlines hold all the same. The size cap is lifted so that only time
        // can end these transfers.
        Options quick;
        quick.head_timeout = 300ms;
        quick.body_timeout = 300ms;
        // A cap of 2^40 bytes is never reached at these rates.
        quick.max_body = std::size_t(1) << 40;
        const auto timed = [&](const Request& r, Stage stage) {
            const auto t0 = std::chrono::steady_clock::now();
            auto res = fetch(r, quick);
            const auto spent = std::chrono::steady_clock::now() - t0;
            CHECK(!res.ok() && res.error().stage == stage && res.error().timed_out);
            CHECK(spent >= 290ms && spent < 1500ms);
        };
        timed(get("/endless-body"), Stage::Body);
        timed(get("/endless-head"), Stage::Send);
        // The https URL now goes through a CONNECT to the local server, which answers with the
        // endless 407. The invalid host name is never looked up by the client itself, and the call
        // ends as a Send timeout.
        setenv("HTTPS_PROXY", base().c_str(), 1);
        Request tunnel;
        tunnel.url = "https://example.invalid/api";
        timed(tunnel, Stage::Send);
        // The proxy is removed so that the next block starts without it.
        unsetenv("HTTPS_PROXY");
    }
    {
        // Nothing listens on port 9; a proxy there fails at once as well.
        Request r;
        r.url = "http://127.0.0.1:9/";
        // The refused connection fails at once and is not reported as timed out.
        auto refused = fetch(r, plain);
        CHECK(!refused.ok() && refused.error().stage == Stage::Send && !refused.error().timed_out);
        if (!refused.ok()) CHECK_EQ(refused.error().message, std::string("error sending request for url (http://127.0.0.1:9/)"));
        // A refused proxy connection is expected to fail at the Send stage within 2 s as well.
        setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
        Request secure;
        secure.url = "https://example.invalid/api";
        auto t0 = std::chrono::steady_clock::now();
        auto proxied = fetch(secure, plain);
        CHECK(!proxied.ok() && proxied.error().stage == Stage::Send);
        CHECK(std::chrono::steady_clock::now() - t0 < 2s);
    }
    return check::finish();
}

// A blocking HTTP/1.1 client on libcurl: one request, redirects followed here
// (each Location resolved by the WHATWG URL parser, each target's scheme
// checked), proxies from the environment (http_proxy,
// https_proxy/HTTPS_PROXY, all_proxy, no_proxy), the system CA store, a cap on
// the body and time limits. Failure texts are one line: a phrase naming the
// stage that failed and, when the address is known, " for url (<address>)".
// http/async.hpp runs the same requests, with the same options and results,
// on the runtime's reactor.
#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tavik::http {

struct Header {
    std::string name;
    std::string value;
    // A credential: dropped when a redirect leaves the request's origin (as
    // Authorization and Cookie always are).
    bool credential = false;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::string body;  // sent when non-empty or when the method is not GET/HEAD
};

struct Options {
    // Schemes allowed for the first request and for redirect targets, in
    // libcurl's list form ("https", "http,https").
    std::string protocols = "http,https";
    std::string redirect_protocols = "http,https";
    std::size_t max_redirects = 10;  // one more redirect response fails the request
    // The moment the time limits count from (the caller's request, which may
    // have waited before it was sent); unset: when the transfer starts.
    std::optional<std::chrono::steady_clock::time_point> start;
    // Bounds from the start until the whole body has been read.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Bounds the wait for the final response head (redirects included), and
    // then, separately, the reading of its body.
    std::optional<std::chrono::milliseconds> head_timeout;
    std::optional<std::chrono::milliseconds> body_timeout;
    std::size_t max_body = std::size_t(64) << 20;  // a longer body fails the request
    std::string user_agent;                         // empty: no User-Agent header
    // The body of a final response whose status lies outside 200..299 is not
    // read: the response comes back with an empty body as soon as its head is
    // in.
    bool body_only_when_2xx = false;
};

struct Response {
    long status = 0;
    std::string url;  // the address of the response after redirects, as the URL parser writes it
    std::vector<Header> headers;
    std::string body;

    // The first header of that name (letter case ignored).
    const std::string* header(std::string_view name) const;
};

enum class Stage {
    Builder,   // the request could not be set up: "builder error"
    Send,      // no response head: "error sending request"
    Redirect,  // "error following redirect"
    Body,      // "request or response body error"
};

struct Error {
    Stage stage = Stage::Send;
    std::string message;  // the one-line text
    bool timed_out = false;
};

// A response, or the client's error (its stage and time-out as well as its
// text: the callers answer each stage differently).
using Result = base::Result<Response, Error>;

// Sends the request on the calling thread and reads the whole response. Any
// HTTP status is a response, not an error. The request's address is parsed
// by the URL parser first (a failure is a builder error) and sent in the
// parser's serialisation.
Result fetch(const Request& request, const Options& options);

}  // namespace tavik::http

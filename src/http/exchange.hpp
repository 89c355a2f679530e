// One request of the HTTP client across its redirects, apart from whatever
// drives libcurl: the blocking client (its own multi handle, polled on the
// calling thread) and the event-driven one (http/async.hpp: the process-wide
// multi handle on the runtime's reactor) both run an Exchange hop by hop.
//
//   Exchange ex(request, options);
//   if (ex.refused()) -> *ex.refused()
//   loop:
//     if (auto e = ex.start_hop()) -> *e          // an easy handle for this hop
//     drive ex.easy() in a multi handle until libcurl reports it done (with
//     its CURLcode), or until ex.transfer().deadline() passes (then set
//     ex.transfer().timed_out), or the caller gives up; take it out of the
//     multi handle
//     if (auto r = ex.end_hop(done, code)) -> *r   // else: follow the redirect
//
// Internal to src/http.
#pragma once
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "http/url.hpp"

namespace tavik::http::detail {

using Clock = std::chrono::steady_clock;

// curl_global_init, once per process.
void global_init();

// What one hop's response has brought so far; written by libcurl's callbacks.
struct Transfer {
    const Options* options = nullptr;
    Response response;
    bool head_done = false;
    bool too_large = false;
    bool body_skipped = false;
    bool timed_out = false;
    Clock::time_point head_deadline = Clock::time_point::max();
    Clock::time_point total_deadline = Clock::time_point::max();
    Clock::time_point body_deadline = Clock::time_point::max();
    // Called (when set) once the final head is in, as deadline() may move.
    void (*on_final_head)(void*) = nullptr;
    void* on_final_head_arg = nullptr;

    // The moment this hop has to end by.
    Clock::time_point deadline() const {
        return head_done ? std::min(total_deadline, body_deadline) : head_deadline;
    }

    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);

private:
    // The final response is not wanted beyond its head.
    bool skips_body() const;
};

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class Exchange {
public:
    // The time limits count from options.start, or from now when unset.
    Exchange(const Request& request, const Options& options);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Set when the request cannot be sent at all.
    const std::optional<Error>& refused() const { return refused_; }

    // Sets up the easy handle of the next hop (the previous one, if any, must
    // be out of its multi handle). An error ends the exchange.
    std::optional<Error> start_hop();
    CURL* easy() const { return easy_.get(); }
    Transfer& transfer() { return transfer_; }

    // The hop's easy handle is out of its multi handle: `done` when libcurl
    // reported it finished with `code`, false when it was stopped before (a
    // deadline: transfer().timed_out set first). The exchange's result, or
    // nullopt when a redirect is to be followed (start_hop again).
    std::optional<Result> end_hop(bool done, CURLcode code);

    // "builder error for url (...)" for the current address.
    Error builder_error() const;

private:
    const Options& options_;
    std::optional<Error> refused_;
    Clock::time_point head_deadline_ = Clock::time_point::max();
    Clock::time_point total_deadline_ = Clock::time_point::max();
    Url current_;
    std::string url_;  // current_.href()
    std::string method_;
    std::string body_;
    std::vector<Header> headers_;
    std::size_t hop_ = 0;  // redirects followed so far
    bool started_ = false;
    std::unique_ptr<curl_slist, ListDeleter> list_;  // declared before easy_: outlives it
    std::unique_ptr<CURL, EasyDeleter> easy_;
    Transfer transfer_;
};

}  // namespace tavik::http::detail

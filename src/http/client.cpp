#include "http/client.hpp"

#include "http/exchange.hpp"
#include "http/url.hpp"
#include "base/utf8.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

namespace tavik::http {

namespace {

using Clock = std::chrono::steady_clock;

std::string stage_text(Stage stage, const std::string& url) {
    std::string text;
    switch (stage) {
        case Stage::Builder: text = "builder error"; break;
        case Stage::Send: text = "error sending request"; break;
        case Stage::Redirect: text = "error following redirect"; break;
        case Stage::Body: text = "request or response body error"; break;
    }
    if (!url.empty()) {
        text += " for url (";
        // Keep the text on one line whatever the address holds.
        for (char c : url) text += (c == '\n' || c == '\r') ? ' ' : c;
        text += ')';
    }
    return text;
}

Error make_error(Stage stage, const std::string& url, bool timed_out = false) {
    return Error{stage, stage_text(stage, url), timed_out};
}

bool has_control(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// A header value may hold tabs but no other control character.
bool bad_header_value(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `scheme` (lower case) is in libcurl's comma-separated list `allowed`.
bool scheme_allowed(std::string_view scheme, const std::string& allowed) {
    std::string_view list(allowed);
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (iequals(list.substr(0, comma), scheme)) return true;
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

long ms_until(Clock::time_point deadline, Clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    return static_cast<long>(std::clamp<long long>(ms, 1, 1LL << 30));
}

// The latest moment the whole transfer can end: the head's deadline plus the
// body's time, or the total deadline, whichever comes first.
Clock::time_point transfer_limit(const Options& options, Clock::time_point head_deadline,
                                 Clock::time_point total_deadline) {
    Clock::time_point last = total_deadline;
    if (head_deadline != Clock::time_point::max() && options.body_timeout)
        last = std::min(last, head_deadline + *options.body_timeout + std::chrono::milliseconds(50));
    return last;
}

struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

}  // namespace

namespace detail {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl calls this at least once a second and between the reads of a
// stream that never pauses (a proxy's reply to CONNECT included), so a
// deadline holds even where the transfer would not return to our loop.
int Transfer::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    if (Clock::now() < t->deadline()) return 0;
    t->timed_out = true;
    return 1;  // aborts the transfer
}

bool Transfer::skips_body() const {
    return options->body_only_when_2xx && (response.status < 200 || response.status > 299) &&
           !(is_redirect(response.status) && response.header("location"));
}

// libcurl's callbacks are called from C: no exception may leave them. A
// failed allocation ends the transfer (a write error) like any other failure
// to take what came.
std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) try {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {  // a new response head starts
        t->response.headers.clear();
        t->response.status = 0;
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            long status = 0;
            for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                status = status * 10 + (line[i] - '0');
            t->response.status = status;
        }
    } else if (line.empty()) {
        if (t->response.status >= 200 && !t->head_done) {  // 1xx heads are not the response
            t->head_done = true;
            if (t->skips_body()) {
                // The head is the response: stop here rather than wait for a
                // body that is not wanted.
                t->body_skipped = true;
                return 0;  // ends the transfer
            }
            if (t->options->body_timeout) t->body_deadline = Clock::now() + *t->options->body_timeout;
            if (t->on_final_head) t->on_final_head(t->on_final_head_arg);
        }
    } else {
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            t->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
        }
    }
    return n;
} catch (const std::bad_alloc&) {
    return 0;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) try {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    if (n > t->options->max_body - std::min(t->options->max_body, t->response.body.size())) {
        t->too_large = true;
        return 0;  // aborts the transfer
    }
    t->response.body.append(data, n);
    return n;
} catch (const std::bad_alloc&) {
    return 0;
}

Exchange::Exchange(const Request& request, const Options& options) : options_(options) {
    global_init();
    const Clock::time_point start = options.start.value_or(Clock::now());
    total_deadline_ = options.total_timeout ? start + *options.total_timeout : Clock::time_point::max();
    head_deadline_ =
        std::min(total_deadline_, options.head_timeout ? start + *options.head_timeout : Clock::time_point::max());

    UrlResult parsed = parse_url(request.url);
    if (!parsed.ok()) {
        refused_ = make_error(Stage::Builder, request.url);
        return;
    }
    current_ = std::move(parsed.url());
    url_ = current_.href();

    for (const auto& h : request.headers)
        if (h.name.empty() || has_control(h.name) || bad_header_value(h.value) ||
            h.name.find(':') != std::string::npos) {
            refused_ = builder_error();
            return;
        }
    if (has_control(request.method) || bad_header_value(options.user_agent)) {
        refused_ = builder_error();
        return;
    }
    // A scheme outside the allowed list is refused before anything is sent
    // (a redirect's target when its Location is resolved), so that libcurl's
    // own "unsupported protocol" can only mean a reply it could not read (an
    // HTTP/0.9-like answer): a send failure.
    if (!scheme_allowed(current_.scheme, options.protocols)) {
        refused_ = builder_error();
        return;
    }
    method_ = request.method;
    body_ = request.body;
    headers_ = request.headers;
}

Error Exchange::builder_error() const { return make_error(Stage::Builder, url_); }

std::optional<Error> Exchange::start_hop() {
    easy_.reset();
    list_.reset();
    transfer_ = Transfer{};
    transfer_.options = &options_;
    transfer_.head_deadline = head_deadline_;
    transfer_.total_deadline = total_deadline_;

    easy_.reset(curl_easy_init());
    if (!easy_) return builder_error();
    CURL* h = easy_.get();
    for (const auto& hd : headers_) {
        const std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
        curl_slist* next = curl_slist_append(list_.get(), line.c_str());
        if (!next) return builder_error();
        (void)list_.release();
        list_.reset(next);
    }

    bool setup = true;
    const auto set = [&](CURLoption opt, auto value) { setup = setup && curl_easy_setopt(h, opt, value) == CURLE_OK; };
    // The fragment is not part of the request.
    const std::string target = url_.substr(0, url_.find('#'));
    set(CURLOPT_URL, target.c_str());
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_PROTOCOLS_STR, started_ ? options_.redirect_protocols.c_str() : options_.protocols.c_str());
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // Each hop has a connection and a name lookup of its own: nothing is kept
    // for a later request (the event-driven client shares one multi handle,
    // and with it a connection cache and a name cache, between all calls).
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    // A name lookup still running when the transfer is given up is left
    // to finish on its own thread instead of being waited for.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer_));
    // libcurl's own limits back ours up: the connection (name lookup,
    // proxy tunnel and TLS included) within the head's time, the whole
    // transfer within the head's and the body's.
    const Clock::time_point now = Clock::now();
    if (head_deadline_ != Clock::time_point::max()) set(CURLOPT_CONNECTTIMEOUT_MS, ms_until(head_deadline_, now));
    if (const Clock::time_point last = transfer_limit(options_, head_deadline_, total_deadline_);
        last != Clock::time_point::max())
        set(CURLOPT_TIMEOUT_MS, ms_until(last, now));
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer_));
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer_));
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body));
    if (list_) set(CURLOPT_HTTPHEADER, list_.get());
    if (!options_.user_agent.empty()) set(CURLOPT_USERAGENT, options_.user_agent.c_str());
    if (method_ == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (method_ != "GET" || !body_.empty()) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        set(CURLOPT_POSTFIELDS, body_.data());
        if (method_ != "POST") set(CURLOPT_CUSTOMREQUEST, method_.c_str());
    }
    started_ = true;
    if (!setup) return builder_error();
    return std::nullopt;
}

std::optional<Result> Exchange::end_hop(bool done, CURLcode code) {
    Transfer& t = transfer_;
    if (t.body_skipped && done) {
        t.response.url = url_;
        return Result(std::move(t.response));
    }
    if (t.timed_out || !done || code != CURLE_OK) {
        if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) return Result(make_error(Stage::Body, url_));
        return Result(make_error(t.head_done ? Stage::Body : Stage::Send, url_,
                                 t.timed_out || code == CURLE_OPERATION_TIMEDOUT));
    }

    const std::string* location = is_redirect(t.response.status) ? t.response.header("location") : nullptr;
    if (!location) {
        t.response.url = url_;
        return Result(std::move(t.response));
    }
    if (hop_ >= options_.max_redirects) return Result(make_error(Stage::Redirect, url_));
    UrlResult resolved = parse_url(base::utf8_lossy(*location), &current_);
    if (!resolved.ok()) return Result(make_error(Stage::Redirect, url_));
    Url next = std::move(resolved.url());
    if (!scheme_allowed(next.scheme, options_.redirect_protocols)) return Result(make_error(Stage::Redirect, url_));
    // A Location without a fragment keeps the request's fragment.
    if (!next.fragment) next.fragment = current_.fragment;
    if (t.response.status == 303 ? method_ != "HEAD" : (method_ == "POST" && t.response.status <= 302)) {
        method_ = "GET";
        body_.clear();
    }
    if (!next.same_origin(current_)) {
        // Credentials stay with the origin they were meant for.
        std::erase_if(headers_, [](const Header& hd) {
            return hd.credential || iequals(hd.name, "authorization") || iequals(hd.name, "proxy-authorization") ||
                   iequals(hd.name, "cookie") || iequals(hd.name, "www-authenticate");
        });
    }
    current_ = std::move(next);
    url_ = current_.href();
    ++hop_;
    return std::nullopt;
}

}  // namespace detail

const std::string* Response::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return &h.value;
    return nullptr;
}

Result fetch(const Request& request, const Options& options) {
    detail::Exchange ex(request, options);
    if (ex.refused()) return *ex.refused();
    for (;;) {
        if (auto e = ex.start_hop()) return *e;
        std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
        if (!multi || curl_multi_add_handle(multi.get(), ex.easy()) != CURLM_OK) return ex.builder_error();
        detail::Transfer& t = ex.transfer();

        int running = 1;
        while (true) {
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
            if (!running) break;
            const Clock::time_point deadline = t.deadline();
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                t.timed_out = true;
                break;
            }
            long long wait = 1000;
            if (deadline != Clock::time_point::max())
                wait = std::clamp<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1, 1, wait);
            if (curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait), nullptr) != CURLM_OK) break;
        }
        CURLcode code = CURLE_OK;
        bool finished = false;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                code = msg->data.result;
                finished = true;
            }
        }
        curl_multi_remove_handle(multi.get(), ex.easy());
        if (auto r = ex.end_hop(finished, code)) return std::move(*r);
    }
}

}  // namespace tavik::http

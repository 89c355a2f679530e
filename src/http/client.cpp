#include "http/client.hpp"

#include "http/url.hpp"
#include "base/utf8.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace tavik::http {

namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

    Clock::time_point deadline() const {
        return head_done ? std::min(total_deadline, body_deadline) : head_deadline;
    }

    // libcurl calls this at least once a second and between the reads of a
    // stream that never pauses (a proxy's reply to CONNECT included), so a
    // deadline holds even where the transfer would not return to our loop.
    // It also stops a cancelled transfer.
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* t = static_cast<Transfer*>(self);
        if (t->cancelled()) return 1;
        if (Clock::now() < t->deadline()) return 0;
        t->timed_out = true;
        return 1;  // aborts the transfer
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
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
                if (t->options->body_timeout) t->body_deadline = Clock::now() + *t->options->body_timeout;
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
    }

    bool cancelled() const { return options->cancel && options->cancel->load(std::memory_order_relaxed); }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const std::size_t n = size * count;
        if (t->options->body_only_when_2xx && (t->response.status < 200 || t->response.status > 299) &&
            !(is_redirect(t->response.status) && t->response.header("location"))) {
            t->body_skipped = true;
            return 0;  // ends the transfer; the head is the response
        }
        if (n > t->options->max_body - std::min(t->options->max_body, t->response.body.size())) {
            t->too_large = true;
            return 0;  // aborts the transfer
        }
        t->response.body.append(data, n);
        return n;
    }
};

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

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};


}  // namespace

const std::string* Response::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return &h.value;
    return nullptr;
}

Result fetch(const Request& request, const Options& options) {
    global_init();
    const Clock::time_point start = Clock::now();
    const Clock::time_point total_deadline =
        options.total_timeout ? start + *options.total_timeout : Clock::time_point::max();
    const Clock::time_point head_deadline =
        std::min(total_deadline, options.head_timeout ? start + *options.head_timeout : Clock::time_point::max());

    UrlResult parsed = parse_url(request.url);
    if (!parsed.ok()) return make_error(Stage::Builder, request.url);
    Url current = std::move(parsed.url());
    std::string url = current.href();

    for (const auto& h : request.headers)
        if (h.name.empty() || has_control(h.name) || bad_header_value(h.value) ||
            h.name.find(':') != std::string::npos)
            return make_error(Stage::Builder, url);
    if (has_control(request.method) || bad_header_value(options.user_agent))
        return make_error(Stage::Builder, url);

    std::string method = request.method;
    std::string body = request.body;
    std::vector<Header> headers = request.headers;

    for (std::size_t hop = 0;; ++hop) {
        std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
        if (!easy || !multi) return make_error(Stage::Builder, url);
        CURL* h = easy.get();

        // A scheme outside the allowed list is refused before anything is
        // sent (a redirect's target when its Location is resolved), so that
        // libcurl's own "unsupported protocol" can only mean a reply it could
        // not read (an HTTP/0.9-like answer): a send failure.
        if (hop == 0 && !scheme_allowed(current.scheme, options.protocols)) return make_error(Stage::Builder, url);

        Transfer t;
        t.options = &options;
        t.head_deadline = head_deadline;
        t.total_deadline = total_deadline;
        std::unique_ptr<curl_slist, ListDeleter> list;
        for (const auto& hd : headers) {
            const std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
            curl_slist* next = curl_slist_append(list.get(), line.c_str());
            if (!next) return make_error(Stage::Builder, url);
            (void)list.release();
            list.reset(next);
        }

        bool setup = true;
        const auto set = [&](CURLoption opt, auto value) { setup = setup && curl_easy_setopt(h, opt, value) == CURLE_OK; };
        // The fragment is not part of the request.
        const std::string target = url.substr(0, url.find('#'));
        set(CURLOPT_URL, target.c_str());
        set(CURLOPT_PATH_AS_IS, 1L);
        set(CURLOPT_PROTOCOLS_STR, hop == 0 ? options.protocols.c_str() : options.redirect_protocols.c_str());
        set(CURLOPT_FOLLOWLOCATION, 0L);
        set(CURLOPT_NOSIGNAL, 1L);
        // A name lookup still running when the transfer is given up is left
        // to finish on its own thread instead of being waited for.
        set(CURLOPT_QUICK_EXIT, 1L);
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
        set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
        // libcurl's own limits back ours up: the connection (name lookup,
        // proxy tunnel and TLS included) within the head's time, the whole
        // transfer within the head's and the body's.
        const Clock::time_point now = Clock::now();
        if (head_deadline != Clock::time_point::max())
            set(CURLOPT_CONNECTTIMEOUT_MS, ms_until(head_deadline, now));
        if (const Clock::time_point last = transfer_limit(options, head_deadline, total_deadline);
            last != Clock::time_point::max())
            set(CURLOPT_TIMEOUT_MS, ms_until(last, now));
        set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
        set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
        set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body));
        if (list) set(CURLOPT_HTTPHEADER, list.get());
        if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
        if (method == "HEAD") {
            set(CURLOPT_NOBODY, 1L);
        } else if (method != "GET" || !body.empty()) {
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            set(CURLOPT_POSTFIELDS, body.data());
            if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (!setup || curl_multi_add_handle(multi.get(), h) != CURLM_OK) return make_error(Stage::Builder, url);

        int running = 1;
        while (true) {
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
            if (!running) break;
            if (t.cancelled()) break;
            const Clock::time_point deadline = t.deadline();
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                t.timed_out = true;
                break;
            }
            // A cancellable transfer looks at its flag at least every 50 ms.
            long long wait = options.cancel ? 50 : 1000;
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
        curl_multi_remove_handle(multi.get(), h);

        if (t.body_skipped && finished) {
            t.response.url = url;
            return std::move(t.response);
        }
        if (t.timed_out || !finished || code != CURLE_OK) {
            if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) return make_error(Stage::Body, url);
            return make_error(t.head_done ? Stage::Body : Stage::Send, url,
                              t.timed_out || code == CURLE_OPERATION_TIMEDOUT);
        }

        const std::string* location = is_redirect(t.response.status) ? t.response.header("location") : nullptr;
        if (location) {
            if (hop >= options.max_redirects) return make_error(Stage::Redirect, url);
            UrlResult resolved = parse_url(base::utf8_lossy(*location), &current);
            if (!resolved.ok()) return make_error(Stage::Redirect, url);
            Url next = std::move(resolved.url());
            if (!scheme_allowed(next.scheme, options.redirect_protocols)) return make_error(Stage::Redirect, url);
            // A Location without a fragment keeps the request's fragment.
            if (!next.fragment) next.fragment = current.fragment;
            if (t.response.status == 303 ? method != "HEAD" : (method == "POST" && t.response.status <= 302)) {
                method = "GET";
                body.clear();
            }
            if (!next.same_origin(current)) {
                // Credentials stay with the origin they were meant for.
                std::erase_if(headers, [](const Header& hd) {
                    return hd.credential || iequals(hd.name, "authorization") ||
                           iequals(hd.name, "proxy-authorization") || iequals(hd.name, "cookie") ||
                           iequals(hd.name, "www-authenticate");
                });
            }
            current = std::move(next);
            url = current.href();
            continue;
        }
        t.response.url = url;
        return std::move(t.response);
    }
}

}  // namespace tavik::http

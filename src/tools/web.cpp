/*
 * Implements the web_fetch and web_search tools' schemas and bodies on an async HTTP client.
 * fetch_url checks the address and fetches with protocol and redirect limits. fetch_answer then
 * describes the body in JSON: pretty-printed JSON, HTML converted to markdown or text under its
 * title, or raw text, each cut at the limit on a UTF-8 boundary. search_web queries a configurable
 * base URL with a key header and lists the results, numbered. A failure while reading a body
 * becomes an error, and other transfer failures become answer text.
 */
#include "tools/web.hpp"

#include <cstdlib>
#include <new>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "http/async.hpp"
#include "tools/html.hpp"

namespace tavik::tools {

namespace {

// Runs one transfer; throws system_error(operation_aborted) when the
// coroutine is cancelled.
asio::awaitable<http::Result> transfer(http::Request request, http::Options options) {
    // Awaits the asio-style fetch with use_awaitable, so its result comes back as the coroutine's
    // value.
    co_return co_await http::async_fetch(std::move(request), std::move(options), asio::use_awaitable);
}

// Only ASCII capital letters are folded, so the prefix must already be lower case, as both callers
// pass it.
bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        // Adding 32 maps 'A'..'Z' onto 'a'..'z'.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != prefix[i]) return false;
    }
    return true;
}

// The first content-type value, when every byte of it is a tab or printable
// ASCII; otherwise the empty text.
std::string content_type(const http::Response& r) {
    const std::string* v = r.header("content-type");
    if (!v) return {};
    for (char c : *v) {
        const auto b = static_cast<unsigned char>(c);
        // Any control or non-ASCII byte makes the whole header count as absent; "text/html;
        // charset=utf-8" passes.
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return {};
    }
    return *v;
}

bool looks_like_html(std::string_view body) {
    // Leading white space is skipped, and only the first kHtmlSniffBytes bytes, cut on a character
    // boundary, are compared.
    std::string_view head = base::trim_white_space_start(body);
    head = base::utf8_truncate(head, kHtmlSniffBytes);
    // The match ignores case, so "<!DOCTYPE html>" and "<HTML>" both count as HTML.
    return ascii_istarts_with(head, "<!doctype") || ascii_istarts_with(head, "<html");
}

}  // namespace

// ------------------------------------------------------------------ schemas

ParametersSchema web_fetch_parameters() {
    // extractMode is limited to two values and defaults to markdown; maxChars has only a lower
    // bound of 100.
    JsonValue mode = JsonValue::object();
    mode["type"] = "string";
    mode["enum"] = JsonValue::array({"markdown", "text"});
    mode["default"] = "markdown";
    JsonValue max_chars = JsonValue::object();
    max_chars["type"] = "integer";
    max_chars["minimum"] = std::uint64_t(100);
    return object_schema({{"url", string_property_schema("URL to fetch")},
                          {"extractMode", std::move(mode)},
                          {"maxChars", std::move(max_chars)}},
                         {"url"});
}

// The 1-10 range declared here is also enforced by search_count.
ParametersSchema web_search_parameters() {
    JsonValue count = JsonValue::object();
    count["type"] = "integer";
    count["description"] = "Results (1-10)";
    count["minimum"] = std::uint64_t(1);
    count["maximum"] = std::uint64_t(10);
    return object_schema({{"query", string_property_schema("Search query")}, {"count", std::move(count)}},
                         {"query"});
}

const ToolSpec kWebFetchSpec{"web_fetch", "Fetch URL and extract readable content (HTML \xE2\x86\x92 markdown/text).",
                             &web_fetch_parameters};
const ToolSpec kWebSearchSpec{"web_search", "Search the web. Returns titles, URLs, and snippets.",
                              &web_search_parameters};

// ------------------------------------------------------------------ fetch

http::UrlResult validate_url(std::string_view address) {
    // A parse failure is returned unchanged, and its reason reaches the answer.
    http::UrlResult r = http::parse_url(address);
    if (!r.ok()) return r;
    const std::string& scheme = r.url().scheme;
    if (scheme != "http" && scheme != "https") return "Only http/https allowed, got '" + scheme + "'";
    if (!r.url().host || r.url().host->empty()) return "Missing domain";
    return r;
}

http::Request fetch_request(const http::Url& url) {
    http::Request req;
    // The parsed URL's serialized form is sent, not the caller's raw text.
    req.url = url.href();
    return req;
}

http::Options fetch_options(std::chrono::steady_clock::time_point start) {
    http::Options o;
    o.start = start;
    // Redirects are held to the same two schemes, so a redirect cannot move the fetch to another
    // protocol.
    o.protocols = "http,https";
    o.redirect_protocols = "http,https";
    o.max_redirects = kFetchMaxRedirects;
    o.total_timeout = kFetchTimeout;
    o.user_agent = kFetchUserAgent;
    return o;
}

// Errors are answered as a JSON object with "error" and "url" keys, not as plain text.
std::string fetch_error_answer(std::string_view error, std::string_view address) {
    std::string out;
    base::JsonTextWriter w(out);
    w.begin_object();
    w.plain_key("error").string(error);
    w.plain_key("url").string(address);
    w.end_object();
    return out;
}

std::string fetch_no_memory_answer(std::string_view address) { return fetch_error_answer("out of memory", address); }

std::string fetch_answer(std::string_view address, const http::Response& response, std::string_view mode,
                         std::uint64_t limit) {
    // The type is matched by substring, so parameters such as a charset do not affect the choice.
    const std::string type = content_type(response);
    const bool json = type.find("application/json") != std::string::npos;
    // Non-JSON bodies are decoded lossily once here; the JSON path reads the raw body instead.
    const std::string body = json ? std::string() : base::utf8_lossy(response.body);
    std::string text;
    const char* extractor = "raw";
    bool cut = false;  // the JSON text comes cut already
    if (json) {
        // Written from the body and cut while it is written: neither the value
        // nor its whole text is held. A body of valid UTF-8 is read in place.
        std::string lossy;
        std::string_view source = response.body;
        // A lossy copy is made only for invalid UTF-8, and source then views that copy, which
        // lives to the end of this block.
        if (!base::utf8_valid(source)) source = lossy = base::utf8_lossy(source);
        // When pretty-printing yields nothing, the source itself is cut at the limit and the
        // extractor stays "raw".
        if (auto pretty = base::json_pretty_cut(source, static_cast<std::size_t>(limit))) {
            text = std::move(pretty->text);
            cut = pretty->truncated;
            extractor = "json";
        } else {
            // The flag is set from the source's length before it is cut.
            cut = source.size() > limit;
            text = base::utf8_truncate(source, static_cast<std::size_t>(limit));
        }
    } else if (type.find("text/html") != std::string::npos || looks_like_html(body)) {
        std::string content = mode == "markdown" ? html_to_markdown(body) : html_to_text(body);
        std::optional<std::string> title = html_title(body);
        // The title heading is added in text mode as well as in markdown mode.
        if (title && !title->empty())
            text = "# " + *title + "\n\n" + content;
        else
            text = std::move(content);
        extractor = "readability";
    } else {
        text = body;
    }
    // Every mode is cut again here, and cut keeps the JSON path's truncation even when its text
    // already fits.
    const bool truncated = cut || text.size() > limit;
    // The limit counts bytes, and the cut steps back to a character boundary.
    if (truncated) text.resize(base::utf8_floor_boundary(text, static_cast<std::size_t>(limit)));

    std::string out;
    base::JsonTextWriter w(out);
    // Keys are written in alphabetical order, and length is the byte length of the final text.
    w.begin_object();
    w.plain_key("extractor").string(extractor);
    w.plain_key("finalUrl").string(response.url);
    w.plain_key("length").uint64(text.size());
    w.plain_key("status").int64(response.status);
    w.plain_key("text").string(text);
    w.plain_key("truncated").boolean(truncated);
    w.plain_key("url").string(address);
    w.end_object();
    return out;
}

asio::awaitable<base::Result<std::string>> fetch_url(std::string address, std::string mode, std::uint64_t limit,
                                                     std::chrono::steady_clock::time_point start) {
    http::UrlResult checked = validate_url(address);
    // The parser's reason follows a fixed prefix inside the JSON error.
    if (!checked.ok()) co_return fetch_error_answer("URL validation failed: " + checked.reason(), address);
    http::Result result = co_await transfer(fetch_request(checked.url()), fetch_options(start));
    if (!result.ok()) {
        const http::Error& e = result.error();
        // A failure while the body is read becomes an error result; any earlier failure is
        // answered as JSON with the URL.
        if (e.stage == http::Stage::Body) co_return base::Error::runtime(e.message);
        co_return fetch_error_answer(e.message, address);
    }
    std::string answer;
    // Running out of memory while building the answer gives a short JSON answer instead; other
    // exceptions pass through.
    try {
        answer = fetch_answer(address, result.value(), mode, limit);
    } catch (const std::bad_alloc&) {
        answer = fetch_no_memory_answer(address);
    }
    co_return std::move(answer);
}

// ------------------------------------------------------------------ search

SearchSettings search_settings_from_environment(std::optional<std::string> api_key, std::uint64_t max_results) {
    // An explicit key wins over the environment; the environment key is used only when it is valid
    // UTF-8, and the base URL only when it is non-empty.
    SearchSettings s;
    s.max_results = max_results;
    if (api_key) {
        s.api_key = std::move(*api_key);
    } else if (const char* env = std::getenv(kSearchKeyEnv); env && base::utf8_valid(env)) {
        s.api_key = env;
    }
    if (const char* base_env = std::getenv(kSearchBaseEnv); base_env && *base_env) s.base_url = base_env;
    return s;
}

std::uint64_t search_count(std::optional<std::uint64_t> count, std::uint64_t max_results) {
    const std::uint64_t n = count ? *count : max_results;
    // Example: count 0 gives 1, count 25 gives 10, and no count with max_results 5 gives 5.
    return n < 1 ? 1 : (n > 10 ? 10 : n);
}

std::string search_request_url(std::string_view base_url, std::string_view query, std::uint64_t count) {
    std::string url(base_url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/res/v1/web/search?q=";
    // The query is appended form-urlencoded.
    http::append_form_urlencoded(url, query);
    url += "&count=" + std::to_string(count);
    return url;
}

std::string status_text(long code) {
    const char* phrase = nullptr;
    switch (code) {
        case 100: phrase = "Continue"; break;
        case 101: phrase = "Switching Protocols"; break;
        case 102: phrase = "Processing"; break;
        case 103: phrase = "Early Hints"; break;
        case 200: phrase = "OK"; break;
        case 201: phrase = "Created"; break;
        case 202: phrase = "Accepted"; break;
        case 203: phrase = "Non-Authoritative Information"; break;
        case 204: phrase = "No Content"; break;
        case 205: phrase = "Reset Content"; break;
        case 206: phrase = "Partial Content"; break;
        case 207: phrase = "Multi-Status"; break;
        case 208: phrase = "Already Reported"; break;
        case 226: phrase = "IM Used"; break;
        case 300: phrase = "Multiple Choices"; break;
        case 301: phrase = "Moved Permanently"; break;
        case 302: phrase = "Found"; break;
        case 303: phrase = "See Other"; break;
        case 304: phrase = "Not Modified"; break;
        case 305: phrase = "Use Proxy"; break;
        case 307: phrase = "Temporary Redirect"; break;
        case 308: phrase = "Permanent Redirect"; break;
        case 400: phrase = "Bad Request"; break;
        case 401: phrase = "Unauthorized"; break;
        case 402: phrase = "Payment Required"; break;
        case 403: phrase = "Forbidden"; break;
        case 404: phrase = "Not Found"; break;
        case 405: phrase = "Method Not Allowed"; break;
        case 406: phrase = "Not Acceptable"; break;
        case 407: phrase = "Proxy Authentication Required"; break;
        case 408: phrase = "Request Timeout"; break;
        case 409: phrase = "Conflict"; break;
        case 410: phrase = "Gone"; break;
        case 411: phrase = "Length Required"; break;
        case 412: phrase = "Precondition Failed"; break;
        case 413: phrase = "Content Too Large"; break;
        case 414: phrase = "URI Too Long"; break;
        case 415: phrase = "Unsupported Media Type"; break;
        case 416: phrase = "Range Not Satisfiable"; break;
        case 417: phrase = "Expectation Failed"; break;
        case 418: phrase = "I'm a teapot"; break;
        case 421: phrase = "Misdirected Request"; break;
        case 422: phrase = "Unprocessable Content"; break;
        case 423: phrase = "Locked"; break;
        case 424: phrase = "Failed Dependency"; break;
        case 425: phrase = "Too Early"; break;
        case 426: phrase = "Upgrade Required"; break;
        case 428: phrase = "Precondition Required"; break;
        case 429: phrase = "Too Many Requests"; break;
        case 431: phrase = "Request Header Fields Too Large"; break;
        case 451: phrase = "Unavailable For Legal Reasons"; break;
        case 500: phrase = "Internal Server Error"; break;
        case 501: phrase = "Not Implemented"; break;
        case 502: phrase = "Bad Gateway"; break;
        case 503: phrase = "Service Unavailable"; break;
        case 504: phrase = "Gateway Timeout"; break;
        case 505: phrase = "HTTP Version Not Supported"; break;
        case 506: phrase = "Variant Also Negotiates"; break;
        case 507: phrase = "Insufficient Storage"; break;
        case 508: phrase = "Loop Detected"; break;
        case 510: phrase = "Not Extended"; break;
        case 511: phrase = "Network Authentication Required"; break;
        default: break;
    }
    // Example: 404 gives "404 Not Found" and 499 gives "499 <unknown status code>".
    return std::to_string(code) + ' ' + (phrase ? phrase : "<unknown status code>");
}

// Results are used only when body.web.results is a non-empty array; any other shape answers "No
// results for".
std::string search_listing(std::string_view query, std::uint64_t count, const JsonValue& body) {
    const JsonValue* results = nullptr;
    if (body.is_object()) {
        auto web = body.find("web");
        if (web != body.end() && web->is_object()) {
            auto r = web->find("results");
            if (r != web->end() && r->is_array() && !r->empty()) results = &*r;
        }
    }
    if (!results) return "No results for: " + std::string(query);
    // A missing or non-string field gives empty text, so the item is still listed.
    const auto text_of = [](const JsonValue& item, const char* key) -> std::string {
        if (!item.is_object()) return {};
        auto it = item.find(key);
        return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string out = "Results for: " + std::string(query) + "\n";
    std::uint64_t n = 0;
    for (const JsonValue& item : *results) {
        // Stops after count items; a shorter array lists fewer.
        if (n == count) break;
        ++n;
        // Items are numbered from 1, with the URL indented on the next line and then the
        // description when it is a string.
        out += '\n' + std::to_string(n) + ". " + text_of(item, "title") + "\n   " + text_of(item, "url");
        if (item.is_object()) {
            auto d = item.find("description");
            if (d != item.end() && d->is_string()) out += "\n   " + d->get<std::string>();
        }
    }
    return out;
}

// GCC 12 may take a coroutine frame's own operator delete for a mismatch
// with the allocation that it inlines from the frame's operator new (a false
// positive, depending on inlining): asio allocates and frees the frame.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<base::Result<std::string>> search_web(SearchSettings settings, std::string query,
                                                      std::optional<std::uint64_t> count,
                                                      std::chrono::steady_clock::time_point start) {
    // Without a key, the call is answered without sending any request.
    if (settings.api_key.empty()) co_return "Error: BRAVE_API_KEY not configured";
    const std::uint64_t n = search_count(count, settings.max_results);
    http::Request req;
    req.url = search_request_url(settings.base_url, query, n);
    req.headers.push_back({"Accept", "application/json"});
    // The key is moved into the header, so settings.api_key is empty after this point.
    req.headers.push_back({"X-Subscription-Token", std::move(settings.api_key), true});
    http::Options opt;
    opt.start = start;
    opt.total_timeout = kSearchTimeout;
    opt.body_only_when_2xx = true;
    http::Result result = co_await transfer(std::move(req), std::move(opt));
    if (!result.ok()) {
        const http::Error& e = result.error();
        if (e.stage == http::Stage::Body) co_return base::Error::runtime(e.message);
        co_return "Error: " + e.message;
    }
    const http::Response& r = result.value();
    // A status outside 200-299 is answered with its code and phrase.
    if (r.status < 200 || r.status > 299) co_return "Error: HTTP " + status_text(r.status);
    JsonValue body;
    // A body that does not parse as JSON becomes an error that names the final URL.
    if (!base::read_json(r.body, body))
        co_return base::Error::runtime("error decoding response body for url (" + r.url + ")");
    co_return search_listing(query, n, body);
}
#pragma GCC diagnostic pop

}  // namespace tavik::tools

// The two web tools without Python: fetching one page as readable text
// (answered as compact JSON) and searching the web through the Brave Search
// API (answered as a numbered listing).
//
// Each call builds its own transfer; nothing is shared between calls. A
// failure that is answered comes back as the answer text; the few failures
// that the caller raises (the body of a response that cannot be read, a
// search answer that is not JSON) come back as a runtime error.
#pragma once
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "tools/base.hpp"

namespace tavik::tools {

inline constexpr const char* kFetchUserAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_7_2) AppleWebKit/537.36";
inline constexpr std::size_t kFetchMaxRedirects = 5;
inline constexpr std::chrono::seconds kFetchTimeout{30};
inline constexpr std::size_t kHtmlSniffBytes = 256;
inline constexpr std::uint64_t kFetchDefaultMaxChars = 50000;

inline constexpr std::chrono::seconds kSearchTimeout{10};
inline constexpr std::uint64_t kSearchDefaultMaxResults = 5;
inline constexpr const char* kSearchDefaultBase = "https://api.search.brave.com";
inline constexpr const char* kSearchBaseEnv = "TAVIK_WEB_SEARCH_URL";
inline constexpr const char* kSearchKeyEnv = "BRAVE_API_KEY";

ParametersSchema web_fetch_parameters();
ParametersSchema web_search_parameters();
extern const ToolSpec kWebFetchSpec;
extern const ToolSpec kWebSearchSpec;

// ------------------------------------------------------------------ fetch

// The address parsed, or the reason it is refused: the URL parser's reason,
// "Only http/https allowed, got '<scheme>'" or "Missing domain".
http::UrlResult validate_url(std::string_view address);

// The request of one fetch of an already validated URL, and its options with
// the time limit counted from `start` (when the caller asked).
http::Request fetch_request(const http::Url& url);
http::Options fetch_options(std::chrono::steady_clock::time_point start);

// The answer for a received response (status, final address, headers and
// body) of a fetch of `address` with the given mode and byte limit.
std::string fetch_answer(std::string_view address, const http::Response& response, std::string_view mode,
                         std::uint64_t limit);

// {"error": error, "url": address}, compact.
std::string fetch_error_answer(std::string_view error, std::string_view address);
// The answer of a fetch whose answer does not fit in memory, made or as a
// str: the error object with "out of memory".
std::string fetch_no_memory_answer(std::string_view address);

// The whole fetch: validation, transfer (cancelled with the coroutine) and
// answer; the time limit counts from `start`.
asio::awaitable<base::Result<std::string>> fetch_url(std::string address, std::string mode, std::uint64_t limit,
                                                     std::chrono::steady_clock::time_point start);

// ------------------------------------------------------------------ search

struct SearchSettings {
    std::string api_key;
    std::uint64_t max_results = kSearchDefaultMaxResults;
    std::string base_url = kSearchDefaultBase;  // scheme and host of the service
};

// The settings a new tool takes: `api_key` when given, else BRAVE_API_KEY
// (empty when unset or not valid UTF-8); the base address from
// TAVIK_WEB_SEARCH_URL when set and not empty.
SearchSettings search_settings_from_environment(std::optional<std::string> api_key, std::uint64_t max_results);

// The call's count, else max_results, brought into 1..10.
std::uint64_t search_count(std::optional<std::uint64_t> count, std::uint64_t max_results);

// The request address: base + "/res/v1/web/search?q=<query>&count=<count>".
std::string search_request_url(std::string_view base_url, std::string_view query, std::uint64_t count);

// "<code> <reason phrase>", or "<code> <unknown status code>".
std::string status_text(long code);

// The answer for a 2xx response body (already parsed as JSON).
std::string search_listing(std::string_view query, std::uint64_t count, const base::JsonValue& body);

// The whole search; the time limit counts from `start`.
asio::awaitable<base::Result<std::string>> search_web(SearchSettings settings, std::string query,
                                                      std::optional<std::uint64_t> count,
                                                      std::chrono::steady_clock::time_point start);

}  // namespace tavik::tools

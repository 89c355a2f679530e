// Python classes WebSearchTool and WebFetchTool.
#include "py/binding.hpp"
#include "rt/bridge_py.hpp"
#include "tools/base_py.hpp"
#include "tools/web.hpp"

namespace tavik::tools {

struct WebFetchToolRecord {
    std::uint64_t max_chars = kFetchDefaultMaxChars;
};

struct WebSearchToolRecord {
    SearchSettings settings;
};

struct WebFetchToolClass : ToolClass<WebFetchToolClass, kWebFetchSpec, WebFetchToolRecord> {
    static constexpr const char* name = "WebFetchTool";
    static constexpr const char* signature = "(max_chars=50000)";
    static constexpr const char* description = "Fetch and extract content from a URL.";
    static WebFetchToolRecord create(std::uint64_t max_chars) { return {max_chars}; }
    static PyMethodDef methods[];
};

struct WebSearchToolClass : ToolClass<WebSearchToolClass, kWebSearchSpec, WebSearchToolRecord> {
    static constexpr const char* name = "WebSearchTool";
    static constexpr const char* signature = "(api_key=None, max_results=5)";
    static constexpr const char* description = "Search the web using Brave Search API.";
    static WebSearchToolRecord create(std::optional<std::string> api_key, std::uint64_t max_results) {
        return {search_settings_from_environment(std::move(api_key), max_results)};
    }
    static PyMethodDef methods[];
};

namespace {

// The awaitable of one web call: its answer as a str, or RuntimeError; an
// answer whose str does not fit in memory becomes `no_memory` (none when
// empty). Started on the calling thread: a refused address or a missing key
// is answered before the call returns, and a transfer is handed to the
// reactor's transfers from here.
template <class Work>
py::PyRef web_awaitable(Work work, std::string no_memory = {}) {
    return rt::future_to_awaitable(rt::eager, std::move(work), [no_memory = std::move(no_memory)](std::string&& text) {
        return py::answer_to_py(text, no_memory);
    });
}

// The time limit of a web call counts from here, before anything is queued.
using Clock = std::chrono::steady_clock;

py::PyRef fetch_execute(const WebFetchToolRecord& tool, std::string url, std::string mode,
                        std::optional<std::uint64_t> max_chars) {
    const Clock::time_point start = Clock::now();
    const std::uint64_t limit = max_chars ? *max_chars : tool.max_chars;
    std::string no_memory = fetch_no_memory_answer(url);
    return web_awaitable(
        [url = std::move(url), mode = std::move(mode), limit, start]() mutable {
            return fetch_url(std::move(url), std::move(mode), limit, start);
        },
        std::move(no_memory));
}

py::PyRef search_execute(const WebSearchToolRecord& tool, std::string query, std::optional<std::uint64_t> count) {
    const Clock::time_point start = Clock::now();
    return web_awaitable([settings = tool.settings, query = std::move(query), count, start]() mutable {
        return search_web(std::move(settings), std::move(query), count, start);
    });
}

}  // namespace

PyMethodDef WebFetchToolClass::methods[] = {
    WebFetchToolClass::to_schema_method(),
    py::method<WebFetchToolClass, "execute(url, extractMode=\"markdown\", maxChars=None)", &fetch_execute>(""),
    {},
};

PyMethodDef WebSearchToolClass::methods[] = {
    WebSearchToolClass::to_schema_method(),
    py::method<WebSearchToolClass, "execute(query, count=None)", &search_execute>(""),
    {},
};

}  // namespace tavik::tools

TAVIK_REGISTER_CLASS(WebSearchTool, tavik::tools::WebSearchToolClass)
TAVIK_REGISTER_CLASS(WebFetchTool, tavik::tools::WebFetchToolClass)

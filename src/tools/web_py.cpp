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

struct WebFetchToolClass {
    using Record = WebFetchToolRecord;
    static constexpr const char* name = "WebFetchTool";
    static constexpr const char* signature = "(max_chars=50000)";
    static constexpr const char* description = "Fetch and extract content from a URL.";
    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
    static PyGetSetDef getset[];
    static PyMethodDef methods[];
};

struct WebSearchToolClass {
    using Record = WebSearchToolRecord;
    static constexpr const char* name = "WebSearchTool";
    static constexpr const char* signature = "(api_key=None, max_results=5)";
    static constexpr const char* description = "Search the web using Brave Search API.";
    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
    static PyGetSetDef getset[];
    static PyMethodDef methods[];
};

using WebFetchToolType = py::PyClass<WebFetchToolClass>;
using WebSearchToolType = py::PyClass<WebSearchToolClass>;

namespace {

const py::Signature kFetchNew{"WebFetchTool.__new__()", {"max_chars"}, 0};
const py::Signature kFetchExecute{"WebFetchTool.execute()", {"url", "extractMode", "maxChars"}, 1};
const py::Signature kSearchNew{"WebSearchTool.__new__()", {"api_key", "max_results"}, 0};
const py::Signature kSearchExecute{"WebSearchTool.execute()", {"query", "count"}, 1};

// The awaitable of one web call: its answer as a str, or RuntimeError.
template <class Work>
py::PyRef web_awaitable(Work work) {
    return rt::future_to_awaitable(
        [work = std::move(work)]() mutable -> asio::awaitable<rt::Result<std::string>> {
            WebOutcome out = co_await work();
            if (out.raised) co_return rt::WorkError::runtime_error(std::move(out.text));
            co_return std::move(out.text);
        },
        [](std::string&& text) { return py::to_py(text); });
}

PyObject* fetch_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&] {
        PyObject* a[3];
        py::bind_fast(kFetchExecute, args, nargs, kwnames, a);
        auto tool = WebFetchToolType::borrow(self);
        std::string url = py::arg_text("url", a[0]);
        std::string mode = a[1] ? py::arg_text("extractMode", a[1]) : std::string("markdown");
        const std::uint64_t limit = py::absent(a[2]) ? tool->max_chars : py::arg_u64("maxChars", a[2]);
        return web_awaitable([url = std::move(url), mode = std::move(mode), limit] {
            return fetch_url(url, mode, limit);
        });
    });
}

PyObject* search_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&] {
        PyObject* a[2];
        py::bind_fast(kSearchExecute, args, nargs, kwnames, a);
        auto tool = WebSearchToolType::borrow(self);
        std::string query = py::arg_text("query", a[0]);
        std::optional<std::uint64_t> count;
        if (!py::absent(a[1])) count = py::arg_u64("count", a[1]);
        return web_awaitable([settings = tool->settings, query = std::move(query), count] {
            return search_web(settings, query, count);
        });
    });
}

}  // namespace

PyObject* WebFetchToolClass::tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guard([&] {
        PyObject* a[1];
        py::bind_tuple(kFetchNew, args, kwargs, a);
        WebFetchToolRecord rec;
        if (a[0]) rec.max_chars = py::arg_u64("max_chars", a[0]);
        return WebFetchToolType::wrap_in(type, std::move(rec));
    });
}

PyObject* WebSearchToolClass::tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guard([&] {
        PyObject* a[2];
        py::bind_tuple(kSearchNew, args, kwargs, a);
        std::optional<std::string> key = py::arg_opt_text("api_key", a[0]);
        const std::uint64_t max_results = a[1] ? py::arg_u64("max_results", a[1]) : kSearchDefaultMaxResults;
        return WebSearchToolType::wrap_in(type, {search_settings_from_environment(std::move(key), max_results)});
    });
}

PyGetSetDef WebFetchToolClass::getset[] = {
    tool_name_attribute<kWebFetchSpec>(),
    tool_description_attribute<kWebFetchSpec>(),
    tool_parameters_attribute<kWebFetchSpec>(),
    {},
};

PyMethodDef WebFetchToolClass::methods[] = {
    tool_to_schema_method<kWebFetchSpec>(),
    py::method_fast("execute", &fetch_execute,
                    "execute($self, url, extractMode=\"markdown\", maxChars=None)\n--\n\n"),
    {},
};

PyGetSetDef WebSearchToolClass::getset[] = {
    tool_name_attribute<kWebSearchSpec>(),
    tool_description_attribute<kWebSearchSpec>(),
    tool_parameters_attribute<kWebSearchSpec>(),
    {},
};

PyMethodDef WebSearchToolClass::methods[] = {
    tool_to_schema_method<kWebSearchSpec>(),
    py::method_fast("execute", &search_execute, "execute($self, query, count=None)\n--\n\n"),
    {},
};

}  // namespace tavik::tools

TAVIK_REGISTER_CLASS(WebSearchTool, tavik::tools::WebSearchToolClass)
TAVIK_REGISTER_CLASS(WebFetchTool, tavik::tools::WebFetchToolClass)

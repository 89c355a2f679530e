// The router's twelve module functions.
#include <algorithm>
#include <cstring>

#include "py/binding.hpp"
#include "router/catalog.hpp"
#include "router/config.hpp"
#include "router/metrics.hpp"
#include "router/router.hpp"

namespace tavik::router {
namespace {

using py::PyError;
using py::PyRef;

// The UTF-8 text of a str argument, borrowed from the object for the call.
std::string_view text_view(const char* name, PyObject* o) {
    if (!PyUnicode_Check(o)) {
        (void)py::arg_text(name, o);  // throws the conversion error
        throw PyError::type_error(std::string("argument '") + name + "': expected str");
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (!p) throw PyError::fetch();
    return std::string_view(p, static_cast<std::size_t>(n));
}

PyObject* route_text_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&] {
        static const py::Signature sig{"route_text()", {"prompt", "_max_tokens"}, 2};
        PyObject* a[2];
        py::bind_fast(sig, args, nargs, kwnames, a);
        const std::string_view prompt = text_view("prompt", a[0]);
        (void)py::arg_u64("_max_tokens", a[1]);  // required, checked, not used
        TextSink answer;
        route_text(prompt, answer);
        const std::string_view text = answer.view();
        if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            return py::to_py(text);
        // ASCII: copy it straight into a new compact str.
        PyRef out = py::check(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
        std::memcpy(PyUnicode_DATA(out.get()), text.data(), text.size());
        return out;
    });
}

PyObject* get_context_length_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&] {
        static const py::Signature sig{"get_context_length()", {"model"}, 1};
        PyObject* a[1];
        py::bind_fast(sig, args, nargs, kwnames, a);
        const std::string_view model = text_view("model", a[0]);
        return py::to_py(catalog_context_length(model));
    });
}

PyObject* get_fallback_model_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&] {
        static const py::Signature sig{"get_fallback_model()", {"current_tier"}, 1};
        PyObject* a[1];
        py::bind_fast(sig, args, nargs, kwnames, a);
        const std::string_view tier = text_view("current_tier", a[0]);
        return py::to_py(fallback_model_json(tier));
    });
}

PyObject* get_tier_default_model_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&] {
        static const py::Signature sig{"get_tier_default_model()", {"tier"}, 1};
        PyObject* a[1];
        py::bind_fast(sig, args, nargs, kwnames, a);
        const std::string_view tier = text_view("tier", a[0]);
        return py::to_py(default_model_of(tier));
    });
}

PyObject* get_model_cost_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&] {
        static const py::Signature sig{"get_model_cost()", {"model"}, 1};
        PyObject* a[1];
        py::bind_fast(sig, args, nargs, kwnames, a);
        const std::string_view model = text_view("model", a[0]);
        return py::to_py(catalog_cost(model));
    });
}

PyObject* get_tier_alternatives_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&] {
        static const py::Signature sig{"get_tier_alternatives()", {"tier"}, 1};
        PyObject* a[1];
        py::bind_fast(sig, args, nargs, kwnames, a);
        const std::string_view tier = text_view("tier", a[0]);
        return py::to_py(tier_alternatives_json(tier));
    });
}

PyObject* configure_providers_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&] {
        static const py::Signature sig{"configure_providers()", {"providers"}, 1};
        PyObject* a[1];
        py::bind_fast(sig, args, nargs, kwnames, a);
        const std::vector<std::string> names = py::arg_text_list("providers", a[0]);
        available_providers().configure(names);
        return py::none();
    });
}

PyObject* reset_providers_fn(PyObject*, PyObject*) {
    return py::guard([&] {
        available_providers().reset();
        return py::none();
    });
}

PyObject* get_router_metrics_fn(PyObject*, PyObject*) {
    return py::guard([&] {
        std::optional<std::string> text = router_metrics().summary_json();
        if (!text) throw PyError::runtime_error(std::string(kMetricsPoisoned));
        return py::to_py(*text);
    });
}

PyObject* reset_router_metrics_fn(PyObject*, PyObject*) {
    return py::guard([&] {
        if (!router_metrics().reset()) throw PyError::runtime_error(std::string(kMetricsPoisoned));
        return py::none();
    });
}

PyObject* get_router_metrics_count_fn(PyObject*, PyObject*) {
    return py::guard([&] {
        const std::optional<std::uint64_t> n = router_metrics().total_calls();
        if (!n) throw PyError::runtime_error(std::string(kMetricsPoisoned));
        return py::to_py(*n);
    });
}

PyObject* record_escalation_fn(PyObject*, PyObject*) {
    return py::guard([&] {
        router_metrics().record_escalation();
        return py::none();
    });
}

template <class F>
PyCFunction fastcall(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace

// Registration order of the module functions.
PyMethodDef kRouterFunctions[] = {
    {"route_text", fastcall(route_text_fn), METH_FASTCALL | METH_KEYWORDS, "route_text(prompt, _max_tokens)\n--\n\n"},
    {"get_context_length", fastcall(get_context_length_fn), METH_FASTCALL | METH_KEYWORDS,
     "get_context_length(model)\n--\n\nReturns the context window size (max tokens) for a model, or 0 if unknown."},
    {"get_fallback_model", fastcall(get_fallback_model_fn), METH_FASTCALL | METH_KEYWORDS,
     "get_fallback_model(current_tier)\n--\n\n"
     "Returns a JSON object with the next tier's model for escalation, or empty string if at top.\n"
     "JSON: {\"model\": \"...\", \"tier\": \"...\", \"cost\": ...}"},
    {"get_tier_default_model", fastcall(get_tier_default_model_fn), METH_FASTCALL | METH_KEYWORDS,
     "get_tier_default_model(tier)\n--\n\nReturns the default model for a tier without availability filtering."},
    {"get_model_cost", fastcall(get_model_cost_fn), METH_FASTCALL | METH_KEYWORDS,
     "get_model_cost(model)\n--\n\nReturns the default price per 1M tokens for a model, or 1.0 if unknown."},
    {"get_tier_alternatives", fastcall(get_tier_alternatives_fn), METH_FASTCALL | METH_KEYWORDS,
     "get_tier_alternatives(tier)\n--\n\n"
     "Returns a JSON array of alternative models for a tier, sorted by cost ascending.\n"
     "Each entry: {\"model\": \"...\", \"cost\": ...}\n"
     "Used for billing fallback: try same-tier alternatives before escalating."},
    {"configure_providers", fastcall(configure_providers_fn), METH_FASTCALL | METH_KEYWORDS,
     "configure_providers(providers)\n--\n\n"
     "Configure which providers are available (have API keys).\n"
     "Models from unavailable providers will be filtered out of routing decisions."},
    {"reset_providers", reset_providers_fn, METH_NOARGS,
     "reset_providers()\n--\n\nReset provider filtering (all models available). For testing."},
    {"get_router_metrics", get_router_metrics_fn, METH_NOARGS,
     "get_router_metrics()\n--\n\nReturn full metrics summary as JSON."},
    {"reset_router_metrics", reset_router_metrics_fn, METH_NOARGS,
     "reset_router_metrics()\n--\n\nReset all metrics (useful for tests or session boundaries)."},
    {"get_router_metrics_count", get_router_metrics_count_fn, METH_NOARGS,
     "get_router_metrics_count()\n--\n\nLightweight: return just the total call count."},
    {"record_escalation", record_escalation_fn, METH_NOARGS, "record_escalation()\n--\n\nRecord a tier escalation event."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tavik::router

TAVIK_REGISTER_FUNCTIONS(tavik::router::kRouterFunctions)

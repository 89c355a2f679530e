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

// _max_tokens is required and checked, not used.
PyRef route_text_fn(std::string_view prompt, std::uint64_t /*max_tokens*/) {
    // The answer is built in a stack-backed sink and turned into a str without an intermediate
    // std::string.
    TextSink answer;
    // A poisoned provider lock throws LockPoisoned out of here.
    route_text(prompt, answer);
    const std::string_view text = answer.view();
    // Any byte at or above 0x80 sends the text through the general conversion.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return py::to_py(text);
    // ASCII: copy it straight into a new compact str.
    PyRef out = py::check(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
    std::memcpy(PyUnicode_DATA(out.get()), text.data(), text.size());
    return out;
}

// It is declared noreturn, so the lambdas below can dereference their optional right after the
// check.
[[noreturn]] void metrics_poisoned() { throw PyError::runtime_error(std::string(kMetricsPoisoned)); }

}  // namespace

// Registration order of the module functions.
PyMethodDef kRouterFunctions[] = {
    py::function<"route_text(prompt, _max_tokens)", &route_text_fn>(""),
    py::function<"get_context_length(model)", &catalog_context_length>(
        "Returns the context window size (max tokens) for a model, or 0 if unknown."),
    py::function<"get_fallback_model(current_tier)", &fallback_model_json>(
        "Returns a JSON object with the next tier's model for escalation, or empty string if at top.\n"
        "JSON: {\"model\": \"...\", \"tier\": \"...\", \"cost\": ...}"),
    py::function<"get_tier_default_model(tier)", &default_model_of>(
        "Returns the default model for a tier without availability filtering."),
    py::function<"get_model_cost(model)", &catalog_cost>(
        "Returns the default price per 1M tokens for a model, or 1.0 if unknown."),
    py::function<"get_tier_alternatives(tier)", [](std::string_view tier) { return tier_alternatives_json(tier); }>(
        "Returns a JSON array of alternative models for a tier, sorted by cost ascending.\n"
        "Each entry: {\"model\": \"...\", \"cost\": ...}\n"
        "Used for billing fallback: try same-tier alternatives before escalating."),
    py::function<"configure_providers(providers)",
                 [](std::vector<std::string> names) { available_providers().configure(names); }>(
        "Configure which providers are available (have API keys).\n"
        "Models from unavailable providers will be filtered out of routing decisions."),
    py::function<"reset_providers()", [] { available_providers().reset(); }>(
        "Reset provider filtering (all models available). For testing."),
    py::function<"get_router_metrics()",
                 [] {
                     // A poisoned metrics lock becomes a Python RuntimeError carrying
                     // kMetricsPoisoned; record_escalation, by contrast, then does nothing.
                     std::optional<std::string> text = router_metrics().summary_json();
                     if (!text) metrics_poisoned();
                     return *text;
                 }>("Return full metrics summary as JSON."),
    py::function<"reset_router_metrics()",
                 [] {
                     // reset answers false only when the lock is poisoned.
                     if (!router_metrics().reset()) metrics_poisoned();
                 }>("Reset all metrics (useful for tests or session boundaries)."),
    py::function<"get_router_metrics_count()",
                 [] {
                     // Reads only the call count, without building the JSON summary.
                     const std::optional<std::uint64_t> n = router_metrics().total_calls();
                     if (!n) metrics_poisoned();
                     return *n;
                 }>("Lightweight: return just the total call count."),
    py::function<"record_escalation()", [] { router_metrics().record_escalation(); }>(
        "Record a tier escalation event."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tavik::router

// The all-null last row closes the table, as CPython expects of a PyMethodDef array.
TAVIK_REGISTER_FUNCTIONS(tavik::router::kRouterFunctions)

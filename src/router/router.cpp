#include "router/router.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "base/number_text.hpp"
#include "router/catalog.hpp"
#include "router/json_text.hpp"
#include "router/metrics.hpp"

namespace tavik::router {

namespace {

// The scorer's usual values, written once by hand (checked against the number
// writer by the tests).
void append_feature(std::string& out, float v) {
    if (v == 0.0f && !std::signbit(v))
        out += "0.0";
    else if (v == 1.0f)
        out += "1.0";
    else if (v == 0.2f)
        out += "0.20000000298023224";
    else if (v == 1.0f / 3.0f)
        out += "0.3333333432674408";
    else if (v == 2.0f / 3.0f)
        out += "0.6666666865348816";
    else
        base::append_json_float(out, v);
}

}  // namespace

float weighted_score(const PromptFeatures& f) {
    float numerator = 0.0f;
    float denominator = 0.0f;
    for (const FeatureWeight& w : kFeatureWeights) {
        denominator = denominator + w.weight;
        const float term = w.weight * f[w.feature];
        numerator = numerator + term;
    }
    return denominator > 0.0f ? numerator / denominator : 0.0f;
}

Tier tier_for_score(float score) {
    if (score > 0.36f) return Tier::Reasoning;
    if (score > 0.26f) return Tier::Complex;
    if (score > 0.12f) return Tier::Medium;
    return Tier::Simple;
}

void append_explain(std::string& out, float score) {
    out += "weighted_score=";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(score), std::chars_format::fixed, 3);
    out.append(buf, r.ptr);
}

void append_route_answer(std::string& out, const Decision& d) {
    out += "{\"confidence\":";
    base::append_json_float(out, d.score);
    out += ",\"cost_estimate\":";
    base::append_json_double(out, d.cost);
    out += ",\"explain\":\"";
    append_explain(out, d.score);
    out += "\",\"model\":";
    append_json_string(out, d.model);
    out += ",\"scores\":{";
    for (std::size_t i = 0; i < kFeatureCount; ++i) {
        if (i) out += ',';
        out += '"';
        out += kFeatureNames[i];
        out += "\":";
        append_feature(out, d.features.values[i]);
    }
    out += "},\"tier\":\"";
    out += tier_name(d.tier);
    out += "\"}";
}

std::string route_text(std::string_view prompt) {
    Decision d;
    d.features = score_prompt(prompt);
    d.score = weighted_score(d.features);
    d.tier = tier_for_score(d.score);
    d.model = available_tier_model(available_providers(), d.tier);
    d.cost = catalog_cost(d.model);
    router_metrics().record_decision(d.model, d.tier, d.cost, d.score);
    std::string out;
    out.reserve(320);
    append_route_answer(out, d);
    return out;
}

std::string_view default_model_of(std::string_view tier) {
    const auto t = parse_tier(tier);
    return t ? tier_default_model(*t) : std::string_view();
}

std::string fallback_model_json(std::string_view current_tier) {
    const auto t = parse_tier(current_tier);
    if (!t || *t == Tier::Reasoning) return {};
    const Tier next = static_cast<Tier>(static_cast<int>(*t) + 1);
    const std::string_view model = available_tier_model(available_providers(), next);
    const double cost = catalog_cost(model);
    std::string out = "{\"cost\":";
    base::append_json_double(out, cost);
    out += ",\"model\":";
    append_json_string(out, model);
    out += ",\"tier\":\"";
    out += tier_name(next);
    out += "\"}";
    return out;
}

std::string tier_alternatives_json(std::string_view tier) {
    const ModelCatalog& catalog = model_catalog();  // built even for an unknown tier
    const auto t = parse_tier(tier);
    if (!t) return "[]";
    struct Entry {
        std::string_view model;
        double cost;
        double key;
    };
    std::vector<Entry> entries;
    ProviderSet& providers = available_providers();
    for (std::string_view model : tier_alternative_models(*t)) {
        if (!providers.is_model_available(model)) continue;
        const double cost = catalog.cost(model);
        entries.push_back({model, cost, std::isfinite(cost) ? cost : std::numeric_limits<double>::max()});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ',';
        out += "{\"cost\":";
        base::append_json_double(out, entries[i].cost);
        out += ",\"model\":";
        append_json_string(out, entries[i].model);
        out += '}';
    }
    out += ']';
    return out;
}

}  // namespace tavik::router

// The routing decision and the tier queries behind the router's module
// functions: score a prompt, weigh it into a tier, pick the tier's available
// model, price it from the catalog, record it, answer JSON text.
#pragma once
#include <array>
#include <string>
#include <string_view>

#include "router/config.hpp"
#include "router/scorer.hpp"

namespace tavik::router {

struct FeatureWeight {
    Feature feature;
    float weight;
};
// Also the fixed order in which the weighted score adds its terms.
inline constexpr std::array<FeatureWeight, kFeatureCount> kFeatureWeights = {{
    {Feature::Reasoning, 0.22f},
    {Feature::Code, 0.18f},
    {Feature::Multistep, 0.15f},
    {Feature::Technical, 0.12f},
    {Feature::TokenCount, 0.10f},
    {Feature::Creative, 0.06f},
    {Feature::Question, 0.05f},
    {Feature::Imperative, 0.04f},
    {Feature::Format, 0.04f},
    {Feature::Negation, 0.04f},
}};

// Sum of weight * value over sum of weights, in single precision.
float weighted_score(const PromptFeatures& f);
// Thresholds compared strictly: > 0.36 REASONING, > 0.26 COMPLEX, > 0.12 MEDIUM.
Tier tier_for_score(float score);
// "weighted_score=" and the score with three decimals (exact, ties to even).
void append_explain(std::string& out, float score);

struct Decision {
    PromptFeatures features;
    float score = 0.0f;
    Tier tier = Tier::Simple;
    std::string_view model;
    double cost = 1.0;
};
void append_route_answer(std::string& out, const Decision& d);

// route_text: decides, records the decision in the router metrics (unless their
// lock is poisoned) and answers the JSON object. Throws LockPoisoned when the
// provider set's lock is poisoned.
std::string route_text(std::string_view prompt);

// The tier's default model, without availability filtering; "" for an unknown tier.
std::string_view default_model_of(std::string_view tier);
// {"cost","model","tier"} of the next tier up; "" at the top or for an unknown tier.
std::string fallback_model_json(std::string_view current_tier);
// The tier's available alternatives, cheapest first (stable); "[]" for an unknown tier.
std::string tier_alternatives_json(std::string_view tier);

}  // namespace tavik::router

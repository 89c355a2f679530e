// The routing decision and the tier queries behind the router's module
// functions: score a prompt, weigh it into a tier, pick the tier's available
// model, price it from the catalog, record it, answer JSON text.
#pragma once
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "router/catalog.hpp"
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

// Answer text: on the stack up to a size no answer reaches, on the heap beyond.
class TextSink {
public:
    void append(std::string_view s) {
        if (!heap_.empty() || len_ + s.size() > sizeof stack_) {
            if (heap_.empty()) heap_.assign(stack_, len_);
            heap_.append(s);
            return;
        }
        std::memcpy(stack_ + len_, s.data(), s.size());
        len_ += s.size();
    }
    TextSink& operator<<(std::string_view s) {
        append(s);
        return *this;
    }
    std::string_view view() const { return heap_.empty() ? std::string_view(stack_, len_) : std::string_view(heap_); }

private:
    char stack_[1024];
    std::size_t len_ = 0;
    std::string heap_;
};

// Sum of weight * value over sum of weights, in single precision.
float weighted_score(const PromptFeatures& f);
// Thresholds compared strictly: > 0.36 REASONING, > 0.26 COMPLEX, > 0.12 MEDIUM.
Tier tier_for_score(float score);
// "weighted_score=" and the score with three decimals (exact, ties to even).
void append_explain(TextSink& out, float score);

struct Decision {
    PromptFeatures features;
    float score = 0.0f;
    Tier tier = Tier::Simple;
    std::string_view model;
    double cost = 1.0;
};
void append_route_answer(TextSink& out, const Decision& d);

// route_text: decides, records the decision in the router metrics (unless their
// lock is poisoned) and answers the JSON object. Throws LockPoisoned when the
// provider set's lock is poisoned.
void route_text(std::string_view prompt, TextSink& out);
std::string route_text(std::string_view prompt);

// The tier's default model, without availability filtering; "" for an unknown tier.
std::string_view default_model_of(std::string_view tier);
// {"cost","model","tier"} of the next tier up; "" at the top or for an unknown tier.
std::string fallback_model_json(std::string_view current_tier);
// The tier's available alternatives, cheapest first (stable); "[]" for an unknown tier.
std::string tier_alternatives_json(std::string_view tier);
std::string tier_alternatives_json(std::string_view tier, const ModelCatalog& catalog, ProviderSet& providers);

}  // namespace tavik::router

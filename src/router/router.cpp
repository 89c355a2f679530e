/*
 * Turns a prompt's feature scores into a weighted score, a tier, an available model and its
 * catalog price, records the decision in the router metrics and writes the answer JSON into a
 * TextSink. Numbers in the answer come from a per-thread memo of their shortest text, and the
 * explain text is rounded to three decimals by hand. The tier queries reuse parse_tier, the
 * provider set and the catalog, and answer JSON through the writer.
 */
#include "router/router.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <limits>
#include <vector>

#include "base/json_writer.hpp"
#include "base/number_text.hpp"
#include "router/catalog.hpp"
#include "router/metrics.hpp"

namespace tavik::router {

namespace {

// Number texts are memoised per thread: the same few costs and scores come
// back call after call, and the shortest round-trip digits are not free.
class NumberTexts {
public:
    std::string_view get(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        // The multiplied 64-bit pattern's top six bits pick one of 64 slots, and a slot holding
        // another value is overwritten. Length 0 marks a slot as empty because bits 0 is also
        // +0.0.
        Slot& s = slots_[(bits * 0x9E3779B97F4A7C15ull) >> 58];
        if (s.len == 0 || s.bits != bits) {
            scratch_.clear();
            base::append_json_double(scratch_, v);
            // A text longer than a slot is not memoised; the view points into scratch_, which the
            // next call overwrites.
            if (scratch_.size() > sizeof s.text) return scratch_;
            s.bits = bits;
            s.len = static_cast<std::uint8_t>(scratch_.size());
            std::memcpy(s.text, scratch_.data(), scratch_.size());
        }
        // Every view stays valid only until the next get on this thread, so a caller must append
        // it before asking for another number.
        return std::string_view(s.text, s.len);
    }

private:
    struct Slot {
        std::uint64_t bits = 0;
        std::uint8_t len = 0;  // 0: empty
        char text[31];
    };
    Slot slots_[64];
    std::string scratch_;
};

std::string_view number_text(double v) {
    thread_local NumberTexts texts;
    return texts.get(v);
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
    // The weights sum to about 1, so the denominator is positive; a prompt scoring 1 on Reasoning
    // alone and 0 elsewhere gives about 0.22.
    return denominator > 0.0f ? numerator / denominator : 0.0f;
}

Tier tier_for_score(float score) {
    // A score exactly on a threshold falls to the lower tier, and NaN fails every test and lands
    // in SIMPLE; the 0.22 example above gives MEDIUM.
    if (score > 0.36f) return Tier::Reasoning;
    if (score > 0.26f) return Tier::Complex;
    if (score > 0.12f) return Tier::Medium;
    return Tier::Simple;
}

void append_explain(TextSink& out, float score) {
    out << "weighted_score=";
    // A float times 1000 is exact in double precision, so rounding it to a whole
    // number (ties to even) gives the correctly rounded three decimals.
    const double x = std::fabs(static_cast<double>(score)) * 1000.0;
    double whole = std::floor(x);
    const double rest = x - whole;
    // Ties round to even: 0.0625 gives x = 62.5, whole stays 62, and the text is 0.062.
    if (rest > 0.5 || (rest == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
    if (!std::isfinite(x) || whole > 1e15) {  // not reached by scores in [0, 1]
        char buf[400];
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(score), std::chars_format::fixed, 3);
        out << std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
        return;
    }
    const auto k = static_cast<std::uint64_t>(whole);
    char buf[32];
    char* p = buf;
    // The sign is taken from the float, so -0.0 prints as -0.000.
    if (std::signbit(score)) *p++ = '-';
    // The integer part is followed by exactly three fraction digits: k = 1234 gives 1.234, and k =
    // 5 gives 0.005.
    p = std::to_chars(p, buf + sizeof buf, k / 1000).ptr;
    const auto frac = static_cast<unsigned>(k % 1000);
    *p++ = '.';
    *p++ = static_cast<char>('0' + frac / 100);
    *p++ = static_cast<char>('0' + frac / 10 % 10);
    *p++ = static_cast<char>('0' + frac % 10);
    out << std::string_view(buf, static_cast<std::size_t>(p - buf));
}

// Joined from constant pieces, not through the JSON writer: every route_text
// call writes this answer, and a constant piece is copied inline where the
// writer's pieces are copied one call each (a quarter of the calls per
// second). Its keys are fixed, its numbers memoised above, its one free text
// (the model) escaped by append_json_string.
void append_route_answer(TextSink& out, const Decision& d) {
    // Each << is sequenced before its right operand, so every memoised number is appended before
    // the next number_text call can reuse its storage. Keys appear in byte order.
    out << "{\"confidence\":" << number_text(static_cast<double>(d.score)) << ",\"cost_estimate\":"
        << number_text(d.cost) << ",\"explain\":\"";
    append_explain(out, d.score);
    out << "\",\"model\":";
    // Only a model holding a quote, a backslash or a control character is copied through the
    // escaper; other models, bytes above 0x7F included, are quoted as they are.
    if (std::any_of(d.model.begin(), d.model.end(),
                    [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; })) {
        std::string model;
        base::append_json_string(model, d.model);
        out << model;
    } else {
        out << "\"" << d.model << "\"";
    }
    out << ",\"scores\":{";
    for (std::size_t i = 0; i < kFeatureCount; ++i) {
        out << (i ? ",\"" : "\"") << kFeatureNames[i] << "\":"
            << number_text(static_cast<double>(d.features.values[i]));
    }
    out << "},\"tier\":\"" << tier_name(d.tier) << "\"}";
}

void route_text(std::string_view prompt, TextSink& out) {
    Decision d;
    d.features = score_prompt(prompt);
    d.score = weighted_score(d.features);
    d.tier = tier_for_score(d.score);
    // The model is picked before anything is recorded, so a poisoned provider lock throws with the
    // metrics untouched; the first catalog_cost call also builds the catalog.
    d.model = available_tier_model(available_providers(), d.tier);
    d.cost = catalog_cost(d.model);
    router_metrics().record_decision(d.model, d.tier, d.cost, d.score);
    append_route_answer(out, d);
}

std::string route_text(std::string_view prompt) {
    TextSink out;
    route_text(prompt, out);
    // The sink is local, so its text is copied out before the sink goes away.
    return std::string(out.view());
}

std::string_view default_model_of(std::string_view tier) {
    const auto t = parse_tier(tier);
    // The view points into a static table and lives as long as the process.
    return t ? tier_default_model(*t) : std::string_view();
}

std::string fallback_model_json(std::string_view current_tier) {
    const auto t = parse_tier(current_tier);
    // REASONING has no tier above it, and this check also keeps the +1 below inside the enum.
    // Example: MEDIUM yields COMPLEX and COMPLEX's available model.
    if (!t || *t == Tier::Reasoning) return {};
    const Tier next = static_cast<Tier>(static_cast<int>(*t) + 1);
    const std::string_view model = available_tier_model(available_providers(), next);
    const double cost = catalog_cost(model);
    std::string out;
    base::JsonTextWriter w(out);
    w.begin_object();
    w.plain_key("cost").number(cost);
    w.plain_key("model").string(model);
    w.plain_key("tier").string(tier_name(next));
    w.end_object();
    return out;
}

std::string tier_alternatives_json(std::string_view tier) {
    const ModelCatalog& catalog = model_catalog();  // built even for an unknown tier
    return tier_alternatives_json(tier, catalog, available_providers());
}

std::string tier_alternatives_json(std::string_view tier, const ModelCatalog& catalog, ProviderSet& providers) {
    const auto t = parse_tier(tier);
    if (!t) return "[]";
    struct Entry {
        std::string_view model;
        double cost;
        double key;
    };
    std::vector<Entry> entries;
    for (std::string_view model : tier_alternative_models(*t)) {
        if (!providers.is_model_available(model)) continue;
        const double cost = catalog.cost(model);
        // Non-finite costs sort last through the largest finite key, so the comparator never meets
        // NaN; stable_sort keeps table order among equal keys.
        entries.push_back({model, cost, std::isfinite(cost) ? cost : std::numeric_limits<double>::max()});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    std::string out;
    base::JsonTextWriter w(out);
    w.begin_array();
    for (const Entry& e : entries) {
        w.begin_object();
        w.plain_key("cost").number(e.cost);
        w.plain_key("model").string(e.model);
        w.end_object();
    }
    w.end_array();
    return out;
}

}  // namespace tavik::router

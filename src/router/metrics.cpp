/*
 * Turns router metrics into compact JSON and keeps the process-wide MetricsStore. Every store
 * method goes through update, so readers never see a decision half recorded. On a poisoned lock,
 * writers give up silently while readers answer nullopt or false.
 */
#include "router/metrics.hpp"

#include <chrono>

#include "base/json_writer.hpp"

namespace tavik::router {

namespace {
// Tier indices in byte order of their names: COMPLEX, MEDIUM, REASONING, SIMPLE.
constexpr std::array<Tier, kTierCount> kTiersByName = {Tier::Complex, Tier::Medium, Tier::Reasoning, Tier::Simple};

}  // namespace

std::string metrics_json(const RouterMetrics& m) {
    std::string out;
    out.reserve(256);
    base::JsonTextWriter w(out);
    w.begin_object();
    w.plain_key("escalation_count").uint64(m.escalation_count);
    w.plain_key("last_decision");
    if (!m.last_decision) {
        w.null();
    } else {
        const RoutingDecision& d = *m.last_decision;
        w.begin_object();
        w.plain_key("confidence").number(d.confidence);
        w.plain_key("cost_estimate").number(d.cost_estimate);
        w.plain_key("model").string(d.model);
        w.plain_key("tier").string(tier_name(d.tier));
        w.plain_key("timestamp_ms").uint64(d.timestamp_ms);
        w.end_object();
    }
    w.plain_key("model_counts").begin_object();
    // std::map iterates in key byte order, so model names come out sorted like the fixed keys.
    for (const auto& [model, count] : m.model_counts) w.key(model).uint64(count);
    w.end_object();
    w.plain_key("tier_counts").begin_object();
    // Zero counts are left out, so a fresh store writes {}; one SIMPLE call and two COMPLEX calls
    // give {"COMPLEX":2,"SIMPLE":1}.
    for (Tier t : kTiersByName) {
        const std::uint64_t count = m.tier_counts[static_cast<std::size_t>(t)];
        if (count != 0) w.plain_key(tier_name(t)).uint64(count);
    }
    w.end_object();
    w.plain_key("total_calls").uint64(m.total_calls);
    w.plain_key("total_estimated_cost").number(m.total_estimated_cost);
    w.end_object();
    return out;
}

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void MetricsStore::record_decision(std::string_view model, Tier tier, double cost, float confidence) {
    update([&](RouterMetrics& m) {
        m.total_calls += 1;
        m.tier_counts[static_cast<std::size_t>(tier)] += 1;
        // The transparent std::less<> lets the string_view be looked up without a copy; a string
        // is built only the first time a model is seen.
        auto it = m.model_counts.find(model);
        if (it == m.model_counts.end()) it = m.model_counts.emplace(std::string(model), 0).first;
        it->second += 1;
        m.total_estimated_cost += cost;
        // The decision is created once and then overwritten field by field, reusing the model
        // string's storage.
        if (!m.last_decision) m.last_decision.emplace();
        RoutingDecision& d = *m.last_decision;
        d.model.assign(model);
        d.tier = tier;
        d.cost_estimate = cost;
        d.timestamp_ms = now_ms();
        d.confidence = confidence;
    });
}

void MetricsStore::record_escalation() {
    update([](RouterMetrics& m) { m.escalation_count += 1; });
}

std::optional<std::string> MetricsStore::summary_json() {
    std::string text;
    // Serialising inside the lock gives a snapshot that no concurrent record can split.
    if (!update([&](RouterMetrics& m) { text = metrics_json(m); })) return std::nullopt;
    return text;
}

std::optional<std::uint64_t> MetricsStore::total_calls() {
    std::uint64_t n = 0;
    if (!update([&](RouterMetrics& m) { n = m.total_calls; })) return std::nullopt;
    return n;
}

bool MetricsStore::reset() {
    // Clears everything, the escalation count and the last decision included.
    return update([](RouterMetrics& m) { m = RouterMetrics{}; });
}

MetricsStore& router_metrics() {
    static MetricsStore* store = new MetricsStore();  // lives until the process ends
    return *store;
}

}  // namespace tavik::router

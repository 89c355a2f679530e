// Router metrics: counts of routed prompts per tier and model, the sum of their
// cost estimates, escalations, and the most recent decision.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/poisonable.hpp"
#include "router/config.hpp"

namespace tavik::router {

struct RoutingDecision {
    std::string model;
    Tier tier = Tier::Simple;
    double cost_estimate = 0.0;
    std::uint64_t timestamp_ms = 0;
    float confidence = 0.0f;
};

// Only the last decision is ever reported, so only the last one is kept.
struct RouterMetrics {
    std::optional<RoutingDecision> last_decision;
    std::array<std::uint64_t, kTierCount> tier_counts{};  // 0: never chosen
    std::map<std::string, std::uint64_t, std::less<>> model_counts;
    std::uint64_t total_calls = 0;
    std::uint64_t escalation_count = 0;
    double total_estimated_cost = 0.0;
};

// The compact JSON summary, keys in byte order.
std::string metrics_json(const RouterMetrics& m);

// Milliseconds since the Unix epoch, 0 before 1970.
std::uint64_t now_ms();

// One lock guards the metrics; a crash while it is held poisons it for good.
class MetricsStore {
public:
    // Records one decision; silently does nothing when the lock is poisoned.
    void record_decision(std::string_view model, Tier tier, double cost, float confidence);
    // Counts one escalation; silently does nothing when the lock is poisoned.
    void record_escalation();
    // These three answer nullopt when the lock is poisoned.
    std::optional<std::string> summary_json();
    std::optional<std::uint64_t> total_calls();
    bool reset();

    // Runs `f` on the metrics under the lock and answers true, or answers false
    // at once when the lock is poisoned. An exception thrown by `f` poisons the
    // lock and is rethrown.
    template <class F>
    bool update(F&& f) {
        return metrics_.with(
            [&](RouterMetrics& m) {
                f(m);
                return true;
            },
            [] { return false; });
    }

private:
    base::Poisonable<RouterMetrics> metrics_;
};

// The process-wide store, created empty on first use.
MetricsStore& router_metrics();

inline constexpr std::string_view kMetricsPoisoned = "lock poisoned: poisoned lock: another task failed inside";

}  // namespace tavik::router

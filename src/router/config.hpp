// Tier names, per-tier model tables, provider prefixes and the configured
// provider set that filters which models the router may hand out.
#pragma once
#include <array>
#include <cstdint>
#include <type_traits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/poisonable.hpp"

namespace tavik::router {

// Raised (and turned into the panic exception at the Python boundary) when an
// operation needs a process-wide lock that an earlier crashed call left behind.
struct LockPoisoned : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Tier : std::uint8_t { Simple = 0, Medium = 1, Complex = 2, Reasoning = 3 };
inline constexpr std::size_t kTierCount = 4;
inline constexpr std::array<std::string_view, kTierCount> kTierNames = {"SIMPLE", "MEDIUM", "COMPLEX",
                                                                        "REASONING"};

inline std::string_view tier_name(Tier t) { return kTierNames[static_cast<std::size_t>(t)]; }
// Exact, case-sensitive match of one of the four names.
std::optional<Tier> parse_tier(std::string_view name);

std::string_view tier_default_model(Tier t);
const std::vector<std::string_view>& tier_alternative_models(Tier t);

struct ProviderRow {
    std::string_view name;
    std::vector<std::string_view> prefixes;
};
const std::vector<ProviderRow>& provider_prefixes();

// The configured provider set: absent (every model available) or a set of names.
// One lock guards it; a crash while it is held leaves it poisoned for good.
class ProviderSet {
public:
    bool is_model_available(std::string_view model);  // throws LockPoisoned
    void configure(const std::vector<std::string>& names);
    void reset();

    using Names = std::optional<std::unordered_set<std::string>>;

    // Runs `f` on the stored set under the lock; an exception thrown by `f`
    // poisons the lock and is rethrown.
    template <class F>
    auto with_lock(F&& f) {
        return set_.with(std::forward<F>(f), []() -> std::invoke_result_t<F&, Names&> {
            throw LockPoisoned("provider set lock poisoned: an earlier call failed while holding it");
        });
    }

private:
    base::Poisonable<Names> set_;
};

// The process-wide provider set, created (absent) on first use.
ProviderSet& available_providers();

// The model tier `t` uses under the provider set: its default when available,
// else its first available alternative, else its default anyway.
std::string_view available_tier_model(ProviderSet& providers, Tier t);
std::array<std::string_view, kTierCount> available_tier_models(ProviderSet& providers);

}  // namespace tavik::router

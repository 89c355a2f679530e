/*
 * Maps tier names to tiers, holds the per-tier default and alternative model tables and the
 * provider-to-prefix table, and guards the configured provider set with one poisonable lock. A
 * model counts as available when no set is configured, when the set names openrouter, or when the
 * model starts with a prefix of a configured provider. available_tier_model runs that test on the
 * tier's default and then on its alternatives in table order.
 */
#include "router/config.hpp"

namespace tavik::router {

// The index is cast straight to Tier, so kTierNames must stay in enum value order.
std::optional<Tier> parse_tier(std::string_view name) {
    for (std::size_t i = 0; i < kTierCount; ++i)
        if (kTierNames[i] == name) return static_cast<Tier>(i);
    return std::nullopt;
}

std::string_view tier_default_model(Tier t) {
    static constexpr std::array<std::string_view, kTierCount> defaults = {
        "openai/gpt-3.5-turbo", "openai/gpt-4o-mini", "anthropic/claude-opus-4-5", "openai/o3"};
    // t must be one of the four tiers, because the array is indexed by its value without a check.
    return defaults[static_cast<std::size_t>(t)];
}

const std::vector<std::string_view>& tier_alternative_models(Tier t) {
    static const std::array<std::vector<std::string_view>, kTierCount> alternatives = {{
        {"groq/llama-3.3-70b-versatile", "deepseek/deepseek-chat", "openai/gpt-4o-mini", "openai/gpt-3.5-turbo",
         "anthropic/claude-haiku-3-5"},
        {"groq/llama-3.3-70b-versatile", "deepseek/deepseek-chat", "openai/gpt-4o-mini", "minimax/minimax-m2",
         "anthropic/claude-haiku-3-5"},
        {"groq/llama-3.3-70b-versatile", "openai/gpt-4o", "anthropic/claude-sonnet-4-5", "anthropic/claude-opus-4-5"},
        {"groq/llama-3.3-70b-versatile", "deepseek/deepseek-reasoner", "openai/o3-mini", "openai/o3",
         "anthropic/claude-opus-4-5"},
    }};
    return alternatives[static_cast<std::size_t>(t)];
}

const std::vector<ProviderRow>& provider_prefixes() {
    static const std::vector<ProviderRow> rows = {
        {"anthropic", {"anthropic/"}},   {"openai", {"openai/"}},     {"groq", {"groq/"}},
        {"nvidia", {"moonshotai/"}},     {"moonshotai", {"moonshotai/"}}, {"deepseek", {"deepseek/"}},
        {"gemini", {"gemini/", "google/"}}, {"zhipu", {"zhipu/"}},   {"openrouter", {}},
        {"minimax", {"minimax/"}},
    };
    return rows;
}

bool ProviderSet::is_model_available(std::string_view model) {
    return with_lock([&](const std::optional<std::unordered_set<std::string>>& set) {
        if (!set) return true;
        for (const auto& name : *set)
            if (name == "openrouter") return true;
        // A configured name missing from the table adds no prefix. If the model is shorter than a
        // prefix, substr yields the whole model, which cannot equal it. An empty configured set
        // makes every model unavailable.
        for (const auto& name : *set) {
            for (const auto& row : provider_prefixes()) {
                if (row.name != name) continue;
                for (auto prefix : row.prefixes)
                    if (model.substr(0, prefix.size()) == prefix) return true;
            }
        }
        return false;
    });
}

void ProviderSet::configure(const std::vector<std::string>& names) {
    // The set is built before the lock is taken, so the lock covers only the move; duplicate names
    // collapse into one.
    std::unordered_set<std::string> fresh(names.begin(), names.end());
    with_lock([&](std::optional<std::unordered_set<std::string>>& set) { set = std::move(fresh); });
}

void ProviderSet::reset() {
    with_lock([](std::optional<std::unordered_set<std::string>>& set) { set.reset(); });
}

ProviderSet& available_providers() {
    static ProviderSet* set = new ProviderSet();  // lives until the process ends
    return *set;
}

std::string_view available_tier_model(ProviderSet& providers, Tier t) {
    std::string_view def = tier_default_model(t);
    // Each probe takes the lock on its own, so a configure call between probes can shift the
    // result. Example: with only groq configured, SIMPLE's default openai/gpt-3.5-turbo fails and
    // its first alternative, groq/llama-3.3-70b-versatile, is returned.
    if (providers.is_model_available(def)) return def;
    for (auto model : tier_alternative_models(t))
        if (providers.is_model_available(model)) return model;
    return def;
}

std::array<std::string_view, kTierCount> available_tier_models(ProviderSet& providers) {
    std::array<std::string_view, kTierCount> out;
    for (std::size_t i = 0; i < kTierCount; ++i) out[i] = available_tier_model(providers, static_cast<Tier>(i));
    return out;
}

}  // namespace tavik::router

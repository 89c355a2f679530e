// sources: src/router/router.cpp src/router/config.cpp src/router/scorer.cpp src/router/catalog.cpp src/router/metrics.cpp
// sources: src/http/client.cpp src/http/url.cpp src/http/url_host.cpp src/base/number_text.cpp src/base/utf8.cpp src/base/unicode.cpp src/base/unicode_tables.cpp src/base/json_reader.cpp src/base/json_writer.cpp src/base/json_cursor.cpp
// libs: -lcurl -licuuc
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/number_text.hpp"
#include "check.hpp"
#include "router/metrics.hpp"
#include "router/router.hpp"

using namespace tavik::router;

namespace {

// Renders one score through append_explain and copies the sink's view into an owned string, which
// stays valid after the sink is gone.
std::string explain(float score) {
    TextSink out;
    append_explain(out, score);
    return std::string(out.view());
}

// Configures a fresh ProviderSet with the given names and returns the model it picks for each
// tier, in tier order.
std::array<std::string_view, kTierCount> models_with(std::vector<std::string> names) {
    ProviderSet set;
    set.configure(names);
    return available_tier_models(set);
}

}  // namespace

int main() {
    // The catalog must never reach the real service: a closed local proxy makes
    // its one fetch fail at once.
    setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    // Both spellings are set so the HTTP client meets the closed proxy whichever of the two it
    // reads.
    setenv("https_proxy", "http://127.0.0.1:9", 1);

    // ---- weights, score, tier, explain
    {
        // Every feature at 1.0 gives exactly 1.0, so the weights add up to one and the top tier is
        // reached.
        PromptFeatures all;
        all.values.fill(1.0f);
        CHECK_EQ(weighted_score(all), 1.0f);
        CHECK_EQ(tier_for_score(weighted_score(all)), Tier::Reasoning);
        PromptFeatures none;
        CHECK_EQ(weighted_score(none), 0.0f);
        PromptFeatures empty;
        empty[Feature::TokenCount] = 0.2f;
        // Only token_count at 0.2 scores 0.02, which puts its weight at 0.1; the tolerance absorbs
        // float rounding of the product.
        CHECK(std::fabs(weighted_score(empty) - 0.02f) < 1e-7f);
        CHECK_EQ(explain(weighted_score(empty)), std::string("weighted_score=0.020"));
    }
    // A score exactly at a boundary stays in the lower tier and the next float above moves up:
    // 0.12f is Simple, nextafter(0.12f, 1.0f) is Medium, and likewise at 0.26f and 0.36f.
    CHECK_EQ(tier_for_score(0.12f), Tier::Simple);
    CHECK_EQ(tier_for_score(std::nextafter(0.12f, 1.0f)), Tier::Medium);
    CHECK_EQ(tier_for_score(0.26f), Tier::Medium);
    CHECK_EQ(tier_for_score(std::nextafter(0.26f, 1.0f)), Tier::Complex);
    CHECK_EQ(tier_for_score(0.36f), Tier::Complex);
    CHECK_EQ(tier_for_score(std::nextafter(0.36f, 1.0f)), Tier::Reasoning);
    // explain writes three decimals from the float's exact binary value: ties go to the even
    // digit, a carry reaches the integer digit (0.99951f gives 1.000) and a negative keeps its
    // minus.
    CHECK_EQ(explain(0.0f), std::string("weighted_score=0.000"));
    CHECK_EQ(explain(1.0f), std::string("weighted_score=1.000"));
    CHECK_EQ(explain(0.0625f), std::string("weighted_score=0.062"));  // exact tie: even digit
    CHECK_EQ(explain(0.1875f), std::string("weighted_score=0.188"));
    CHECK_EQ(explain(0.3125f), std::string("weighted_score=0.312"));
    CHECK_EQ(explain(0.0005f), std::string("weighted_score=0.001"));  // 0.0005f is above 0.0005
    CHECK_EQ(explain(0.2345f), std::string("weighted_score=0.235"));  // 0.2345f is above 0.2345
    CHECK_EQ(explain(0.4445f), std::string("weighted_score=0.444"));  // 0.4445f is below 0.4445
    CHECK_EQ(explain(0.99951f), std::string("weighted_score=1.000"));
    CHECK_EQ(explain(-0.25f), std::string("weighted_score=-0.250"));
    {
        // The hand-written feature texts are the number writer's.
        TextSink out;
        // Only features and model are set, so confidence 0.0, cost_estimate 1.0, explain 0.000 and
        // tier SIMPLE are what the Decision's defaults yield.
        Decision d;
        d.features.values = {0.0f, 1.0f, 0.2f, 1.0f / 3.0f, 2.0f / 3.0f, 0.5f, 1.0f / 900.0f, 0.0f, 0.0f, 0.0f};
        // The double quote in the model name must come out escaped inside the JSON string.
        d.model = "m\"x";
        append_route_answer(out, d);
        std::string want = "{\"confidence\":0.0,\"cost_estimate\":1.0,\"explain\":\"weighted_score=0.000\","
                           "\"model\":\"m\\\"x\",\"scores\":{";
        // Keys follow kFeatureNames index order, with commas only between entries, matching the
        // order the answer writes them in.
        for (std::size_t i = 0; i < kFeatureCount; ++i) {
            if (i) want += ',';
            want += "\"" + std::string(kFeatureNames[i]) + "\":";
            tavik::base::append_json_float(want, d.features.values[i]);
        }
        want += "},\"tier\":\"SIMPLE\"}";
        CHECK_EQ(std::string(out.view()), want);
    }
    {
        TextSink big;
        const std::string chunk(700, 'a');
        big << chunk << chunk << "b";
        CHECK_EQ(std::string(big.view()), chunk + chunk + "b");
    }

    // ---- tiers and providers
    {
        CHECK(parse_tier("COMPLEX") == Tier::Complex);
        // parse_tier matches only the exact upper-case name; lower case, empty text and a trailing
        // space all give an empty result.
        CHECK(!parse_tier("complex") && !parse_tier("") && !parse_tier("SIMPLE "));
        using M = std::array<std::string_view, kTierCount>;
        // The fallback table, in tier order, used when no provider list is set or none of the
        // names has models of its own.
        const M defaults = {"openai/gpt-3.5-turbo", "openai/gpt-4o-mini", "anthropic/claude-opus-4-5", "openai/o3"};
        ProviderSet absent;
        CHECK(available_tier_models(absent) == defaults);
        CHECK(models_with({}) == defaults);
        CHECK(models_with({"openrouter"}) == defaults);
        CHECK(models_with({"gemini"}) == defaults);
        CHECK(models_with({"nvidia"}) == defaults);
        CHECK(models_with({"OpenAI"}) == defaults);
        // A provider replaces only the tiers it has models for and the rest keep their default, as
        // deepseek's complex tier shows; names match case-sensitively ("OpenAI" changes nothing)
        // and a repeated name changes nothing.
        CHECK(models_with({"openai"}) ==
              (M{"openai/gpt-3.5-turbo", "openai/gpt-4o-mini", "openai/gpt-4o", "openai/o3"}));
        CHECK(models_with({"anthropic"}) == (M{"anthropic/claude-haiku-3-5", "anthropic/claude-haiku-3-5",
                                               "anthropic/claude-opus-4-5", "anthropic/claude-opus-4-5"}));
        CHECK(models_with({"deepseek", "deepseek"}) == (M{"deepseek/deepseek-chat", "deepseek/deepseek-chat",
                                                           "anthropic/claude-opus-4-5", "deepseek/deepseek-reasoner"}));
        const std::string_view groq = "groq/llama-3.3-70b-versatile";
        CHECK(models_with({"groq"}) == (M{groq, groq, groq, groq}));
        CHECK(models_with({"minimax"}) ==
              (M{"openai/gpt-3.5-turbo", "minimax/minimax-m2", "anthropic/claude-opus-4-5", "openai/o3"}));
        ProviderSet set;
        set.configure({"openai"});
        CHECK(set.is_model_available("openai/o3"));
        CHECK(!set.is_model_available("openai"));  // shorter than the prefix
        // configure replaces the earlier list: once anthropic is set, openai models are no longer
        // available.
        set.configure({"anthropic"});
        CHECK(!set.is_model_available("openai/o3"));
        set.configure({"nvidia"});
        // nvidia admits a model under another prefix, so availability is not just the configured
        // name followed by a slash.
        CHECK(set.is_model_available("moonshotai/kimi-k2.5"));
        set.reset();
        // After reset the set is unconfigured and any model name counts as available.
        CHECK(set.is_model_available("anyone/anything"));
        // A crash while the lock is held poisons it for good.
        bool threw = false;
        try {
            // with_lock rethrows the callback's exception; a later call that takes the lock, here
            // is_model_available, then throws LockPoisoned.
            set.with_lock([](auto&) -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
            threw = true;
        }
        CHECK(threw);
        threw = false;
        try {
            set.is_model_available("openai/o3");
        } catch (const LockPoisoned&) {
            threw = true;
        }
        CHECK(threw);
    }

    // ---- metrics
    {
        MetricsStore store;
        // summary_json yields an empty optional once the store is poisoned, hence value_or; an
        // empty store writes keys alphabetically, last_decision as null and the total cost as 0.0.
        CHECK_EQ(store.summary_json().value_or(""),
                 std::string("{\"escalation_count\":0,\"last_decision\":null,\"model_counts\":{},\"tier_counts\":{},"
                             "\"total_calls\":0,\"total_estimated_cost\":0.0}"));
        // Three medium calls at 0.6 plus one complex at 25.0 total 26.8; last_decision keeps only
        // the final record, whose 0.3f confidence widens to 0.30000001192092896.
        for (int i = 0; i < 3; ++i) store.record_decision("openai/gpt-4o-mini", Tier::Medium, 0.6, 0.2f);
        store.record_decision("anthropic/claude-opus-4-5", Tier::Complex, 25.0, 0.3f);
        store.record_escalation();
        CHECK_EQ(store.total_calls().value_or(999), 4u);
        const std::string text = *store.summary_json();
        const std::string head = "{\"escalation_count\":1,\"last_decision\":{\"confidence\":0.30000001192092896,"
                                 "\"cost_estimate\":25.0,\"model\":\"anthropic/claude-opus-4-5\",\"tier\":\"COMPLEX\","
                                 "\"timestamp_ms\":";
        // The timestamp between head and tail differs each run, so both ends are compared apart
        // and the digits after head are parsed by strtoull, which stops at the closing brace.
        CHECK_EQ(text.substr(0, head.size()), head);
        const std::string tail = "},\"model_counts\":{\"anthropic/claude-opus-4-5\":1,\"openai/gpt-4o-mini\":3},"
                                 "\"tier_counts\":{\"COMPLEX\":1,\"MEDIUM\":3},\"total_calls\":4,"
                                 "\"total_estimated_cost\":26.8}";
        CHECK(text.size() > tail.size() && text.substr(text.size() - tail.size()) == tail);
        const std::uint64_t stamp = std::strtoull(text.c_str() + head.size(), nullptr, 10);
        CHECK(stamp > 1600000000000ull && stamp <= now_ms());
        // reset returns true while the store is not poisoned and clears the counts and the last
        // decision.
        CHECK(store.reset());
        CHECK_EQ(store.total_calls().value_or(999), 0u);
        CHECK(store.summary_json()->find("\"escalation_count\":0,\"last_decision\":null") != std::string::npos);

        // A NaN cost turns the running total into NaN, written as null, while the last decision
        // keeps its own cost 1.0.
        store.record_decision("x/nan", Tier::Simple, std::nan(""), 0.1f);
        store.record_decision("x/one", Tier::Simple, 1.0, 0.1f);
        const std::string nan_text = *store.summary_json();
        CHECK(nan_text.find("\"total_estimated_cost\":null") != std::string::npos);
        CHECK(nan_text.find("\"cost_estimate\":1.0") != std::string::npos);
        CHECK(store.reset());
        for (int i = 0; i < 3; ++i) store.record_decision("m", Tier::Medium, 0.6, 0.5f);
        // 0.6 added three times in double is 1.7999999999999998, so the total is a double written
        // with round-trip digits.
        CHECK(store.summary_json()->find("\"total_estimated_cost\":1.7999999999999998") != std::string::npos);

        // Poisoned: readers report it, recorders do nothing.
        bool threw = false;
        try {
            // The throwing update poisons the store: later records are dropped without an
            // exception, and each reader then returns empty or false.
            store.update([](RouterMetrics&) { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
            threw = true;
        }
        CHECK(threw);
        store.record_decision("m", Tier::Medium, 0.6, 0.5f);
        store.record_escalation();
        CHECK(!store.summary_json() && !store.total_calls() && !store.reset());
    }

    // ---- alternatives
    {
        // With no fetched data build_catalog uses built-in prices; alternatives come sorted by
        // ascending cost, and the 1.0 ties keep a fixed order.
        ModelCatalog catalog = build_catalog(std::nullopt);
        ProviderSet absent;
        CHECK_EQ(tier_alternatives_json("SIMPLE", catalog, absent),
                 std::string("[{\"cost\":0.42,\"model\":\"deepseek/deepseek-chat\"},{\"cost\":0.6,\"model\":\"openai/"
                             "gpt-4o-mini\"},{\"cost\":1.0,\"model\":\"groq/llama-3.3-70b-versatile\"},{\"cost\":1.0,"
                             "\"model\":\"anthropic/claude-haiku-3-5\"},{\"cost\":1.5,\"model\":\"openai/"
                             "gpt-3.5-turbo\"}]"));
        CHECK_EQ(tier_alternatives_json("COMPLEX", catalog, absent),
                 std::string("[{\"cost\":1.0,\"model\":\"groq/llama-3.3-70b-versatile\"},{\"cost\":1.0,\"model\":"
                             "\"openai/gpt-4o\"},{\"cost\":1.0,\"model\":\"anthropic/claude-sonnet-4-5\"},{\"cost\":25.0,"
                             "\"model\":\"anthropic/claude-opus-4-5\"}]"));
        ProviderSet openai;
        openai.configure({"openai"});
        // A configured set keeps only its providers' models; a provider with none gives an empty
        // list, as do a lower-case or empty tier name.
        CHECK_EQ(tier_alternatives_json("SIMPLE", catalog, openai),
                 std::string("[{\"cost\":0.6,\"model\":\"openai/gpt-4o-mini\"},{\"cost\":1.5,\"model\":\"openai/"
                             "gpt-3.5-turbo\"}]"));
        ProviderSet nobody;
        nobody.configure({"zhipu"});
        CHECK_EQ(tier_alternatives_json("SIMPLE", catalog, nobody), std::string("[]"));
        CHECK_EQ(tier_alternatives_json("simple", catalog, absent), std::string("[]"));
        CHECK_EQ(tier_alternatives_json("", catalog, absent), std::string("[]"));
        // Prices that are not finite go last as null, in list order; negatives first.
        catalog.costs["groq/llama-3.3-70b-versatile"] = std::nan("");
        catalog.costs["openai/o3-mini"] = std::numeric_limits<double>::infinity();
        catalog.costs["deepseek/deepseek-reasoner"] = -1000000.0;
        catalog.costs["anthropic/claude-opus-4-5"] = std::numeric_limits<double>::max();
        // NaN and infinity are both written as null, and the largest double appears in exponent
        // form with seventeen significant digits.
        CHECK_EQ(tier_alternatives_json("REASONING", catalog, absent),
                 std::string("[{\"cost\":-1000000.0,\"model\":\"deepseek/deepseek-reasoner\"},{\"cost\":8.0,\"model\":"
                             "\"openai/o3\"},{\"cost\":null,\"model\":\"groq/llama-3.3-70b-versatile\"},{\"cost\":null,"
                             "\"model\":\"openai/o3-mini\"},{\"cost\":1.7976931348623157e308,\"model\":\"anthropic/"
                             "claude-opus-4-5\"}]"));
    }

    // ---- the process-wide road (the catalog fetch fails at the closed proxy)
    {
        // These use the process-wide catalog, whose prices here match the built-in ones since the
        // fetch fails; tier names must be exact upper case.
        CHECK_EQ(default_model_of("COMPLEX"), std::string_view("anthropic/claude-opus-4-5"));
        CHECK_EQ(default_model_of("complex"), std::string_view());
        // The fallback is the next tier up with its default model and price; REASONING has no tier
        // above it, so its answer is empty.
        CHECK_EQ(fallback_model_json("SIMPLE"),
                 std::string("{\"cost\":0.6,\"model\":\"openai/gpt-4o-mini\",\"tier\":\"MEDIUM\"}"));
        CHECK_EQ(fallback_model_json("COMPLEX"), std::string("{\"cost\":8.0,\"model\":\"openai/o3\",\"tier\":\"REASONING\"}"));
        CHECK_EQ(fallback_model_json("REASONING"), std::string());
        CHECK_EQ(fallback_model_json("simple"), std::string());
        // A question under 100 bytes: question 1.0 and token_count 0.2 give 0.07, tier SIMPLE and
        // its default model at 1.5; the 0.07f confidence widens to 0.06999999284744263.
        const std::string answer = route_text("What time is it?");
        CHECK_EQ(answer,
                 std::string("{\"confidence\":0.06999999284744263,\"cost_estimate\":1.5,\"explain\":\"weighted_score="
                             "0.070\",\"model\":\"openai/gpt-3.5-turbo\",\"scores\":{\"code\":0.0,\"creative\":0.0,"
                             "\"format\":0.0,\"imperative\":0.0,\"multistep\":0.0,\"negation\":0.0,\"question\":1.0,"
                             "\"reasoning\":0.0,\"technical\":0.0,\"token_count\":0.20000000298023224},\"tier\":\"SIMPLE\"}"));
        // route_text records its decision in the process-wide store, so exactly one call is
        // counted.
        CHECK_EQ(router_metrics().total_calls().value_or(999), 1u);
    }
    return check::finish();
}

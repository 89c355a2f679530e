// Model catalog: price per 1M tokens and context window of model ids, fetched
// once per process from the model-catalog service and completed by built-in rows.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavik::router {

// The catalog service's model list.
inline constexpr std::string_view kCatalogUrl = "https://openrouter.ai/api/v1/models";

struct ModelPricing {
    std::optional<std::string> prompt;
    std::optional<std::string> completion;
};

struct ModelEntry {
    std::string id;
    std::optional<ModelPricing> pricing;
    std::optional<std::uint64_t> context_length;
};

// Decodes the service's reply {"data": [ModelEntry...]}. Keys not listed are
// skipped; a listed key given twice, a missing required key, null for a required
// key or a value of another type is an error; every record may also be written
// as an array of all its fields in order. Answers nullopt on any error.
std::optional<std::vector<ModelEntry>> decode_models_response(std::string_view body);

// A price text: optional sign, digits with optional point and fraction, optional
// exponent; or inf, infinity, nan in any letter case. Nothing else.
std::optional<double> parse_price(std::string_view text);

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct ModelCatalog {
    std::unordered_map<std::string, double, StringHash, std::equal_to<>> costs;
    std::unordered_map<std::string, std::uint64_t, StringHash, std::equal_to<>> context_lengths;

    double cost(std::string_view model) const;                   // 1.0 when unknown
    std::uint64_t context_length(std::string_view model) const;  // 0 when unknown
};

// Builds a catalog from a fetched reply body (nullopt: the fetch failed), then
// applies the built-in rows. A body that does not decode counts as no body.
ModelCatalog build_catalog(const std::optional<std::string>& body);

// The process-wide catalog, built on first use: one blocking fetch of
// kCatalogUrl (its failures are silent and never retried), then the built-in rows.
const ModelCatalog& model_catalog();
inline double catalog_cost(std::string_view model) { return model_catalog().cost(model); }
inline std::uint64_t catalog_context_length(std::string_view model) {
    return model_catalog().context_length(model);
}

}  // namespace tavik::router

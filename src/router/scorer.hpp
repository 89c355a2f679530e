// Prompt scorer: ten single-precision features that describe how demanding a
// prompt looks (vocabulary, multi-step hints, length, question mark, flags).
#pragma once
#include <array>
#include <cstddef>
#include <string_view>

namespace tavik::router {

// In byte order of the feature names, the order in which answers print them.
enum class Feature : std::size_t {
    Code,
    Creative,
    Format,
    Imperative,
    Multistep,
    Negation,
    Question,
    Reasoning,
    Technical,
    TokenCount,
};
inline constexpr std::size_t kFeatureCount = 10;
inline constexpr std::array<std::string_view, kFeatureCount> kFeatureNames = {
    "code", "creative", "format", "imperative", "multistep", "negation", "question", "reasoning", "technical",
    "token_count"};

struct PromptFeatures {
    std::array<float, kFeatureCount> values{};
    float& operator[](Feature f) { return values[static_cast<std::size_t>(f)]; }
    float operator[](Feature f) const { return values[static_cast<std::size_t>(f)]; }
};

// Scores a valid UTF-8 prompt. The prompt is lower-cased with the full Unicode
// mapping first; keyword tests are substring tests on that text, and the
// multistep test is "first\b|then\b|step \d" with Unicode word boundaries and
// digits. No failure.
PromptFeatures score_prompt(std::string_view prompt);

namespace detail {
// The same on an already lower-cased text, with a chosen scan: the vectorised
// one where the processor has it, or the portable one. For tests and benchmarks.
PromptFeatures score_lowered(std::string_view lowered, bool vectorised);
bool vector_scan_available();
}  // namespace detail

}  // namespace tavik::router

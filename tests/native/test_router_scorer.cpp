// sources: src/router/scorer.cpp src/base/unicode.cpp src/base/unicode_tables.cpp src/base/utf8.cpp
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "router/scorer.hpp"

using tavik::router::Feature;
using tavik::router::PromptFeatures;
using tavik::router::score_prompt;

namespace {

// Writes each feature as name=value with %.9g, enough digits to tell any two floats apart, so a
// failure shows the exact mismatch.
std::string describe(const PromptFeatures& f) {
    std::string s;
    for (std::size_t i = 0; i < tavik::router::kFeatureCount; ++i) {
        char b[64];
        std::snprintf(b, sizeof b, "%s=%.9g ", std::string(tavik::router::kFeatureNames[i]).c_str(), f.values[i]);
        s += b;
    }
    return s;
}

// Expected values of the features a case names; every other feature is 0,
// token_count 0.2 unless given.
struct Case {
    const char* prompt;
    std::vector<std::pair<Feature, float>> set;
};

// Starts from all zeros with token_count 0.2, applies the case's values, and compares the whole
// arrays with exact float equality; the caller's line makes a failure point at the case, and the
// prompt is cut to 60 bytes.
void expect(const std::string& prompt, std::vector<std::pair<Feature, float>> set, int line) {
    PromptFeatures want;
    want[Feature::TokenCount] = 0.2f;
    for (auto [f, v] : set) want[f] = v;
    const PromptFeatures got = score_prompt(prompt);
    if (got.values != want.values)
        check::fail(__FILE__, line, "\"" + prompt.substr(0, 60) + "\": got " + describe(got) + " want " + describe(want));
}

}  // namespace

int main() {
    // Keyword features rise in thirds: one matching keyword of a group gives 1/3 and two give 2/3,
    // as in "prove it" and "a formal theorem".
    const float third = 1.0f / 3.0f, two_thirds = 2.0f / 3.0f;
    // Keyword features.
    expect("", {}, __LINE__);
    expect("Prove the theorem step by step, formally.", {{Feature::Reasoning, 1.0f}}, __LINE__);
    expect("prove it", {{Feature::Reasoning, third}}, __LINE__);
    expect("a formal theorem", {{Feature::Reasoning, two_thirds}}, __LINE__);
    expect("First, install it. Then run step 2?", {{Feature::Multistep, 1.0f}, {Feature::Question, 1.0f}}, __LINE__);
    // Keywords match as substrings of the lower-cased text: IMPORTANT contains import, classic
    // contains class, asynchronous contains async, rebuild contains build and jsonl contains json.
    expect("IMPORTANT", {{Feature::Code, third}}, __LINE__);
    expect("```x``` class function async import", {{Feature::Code, 1.0f}}, __LINE__);
    expect("classic rebuild asynchronous", {{Feature::Code, two_thirds}, {Feature::Imperative, 1.0f}}, __LINE__);
    expect("a story", {{Feature::Creative, 1.0f}}, __LINE__);
    expect("brainstorm", {{Feature::Creative, 1.0f}}, __LINE__);
    expect("please implement", {{Feature::Imperative, 1.0f}, {Feature::Code, 0.0f}}, __LINE__);
    expect("jsonl", {{Feature::Format, 1.0f}}, __LINE__);
    expect("YAML Schema", {{Feature::Format, 1.0f}}, __LINE__);
    expect("Kubernetes", {{Feature::Technical, 1.0f}}, __LINE__);
    expect("distributed algorithm", {{Feature::Technical, 1.0f}}, __LINE__);
    // Negation needs the ASCII apostrophe; unavoidable and withoutness match through avoid and
    // without.
    expect("don't", {{Feature::Negation, 1.0f}}, __LINE__);
    expect("don\u2019t", {}, __LINE__);  // typographic apostrophe
    expect("unavoidable withoutness", {{Feature::Negation, 1.0f}}, __LINE__);
    // Multistep: word boundary after first/then, a decimal digit after "step ".
    expect("firstly", {}, __LINE__);
    expect("first.", {{Feature::Multistep, 1.0f}}, __LINE__);
    expect("do it first", {{Feature::Multistep, 1.0f}}, __LINE__);
    expect("headfirst strengthen", {{Feature::Multistep, 1.0f}}, __LINE__);
    expect("strengthening", {}, __LINE__);
    expect("then_", {}, __LINE__);
    expect("then9", {}, __LINE__);
    // step must be followed by exactly one space and then a decimal digit.
    expect("step one", {}, __LINE__);
    expect("step by", {}, __LINE__);
    expect("step", {}, __LINE__);
    expect("step ", {}, __LINE__);
    expect("step  1", {}, __LINE__);
    expect("step 7", {{Feature::Multistep, 1.0f}}, __LINE__);
    expect("firsts first", {{Feature::Multistep, 1.0f}}, __LINE__);
    // Unicode: letters and marks after the word are word characters.
    expect("first\u00e9", {}, __LINE__);             // é
    expect("first\u0301", {}, __LINE__);             // combining acute accent
    expect("first\u4e00", {}, __LINE__);             // CJK ideograph
    expect("first\u200d", {}, __LINE__);             // zero width joiner
    expect("first\u00a0then", {{Feature::Multistep, 1.0f}}, __LINE__);  // no-break space
    expect("first\u2014x", {{Feature::Multistep, 1.0f}}, __LINE__);      // em dash
    expect("FIRST\u0130", {}, __LINE__);  // İ lower-cases to i + combining dot
    expect("step \u0663", {{Feature::Multistep, 1.0f}}, __LINE__);       // Arabic-Indic three
    expect("step \u0967", {{Feature::Multistep, 1.0f}}, __LINE__);       // Devanagari one
    expect("step \u00b2", {}, __LINE__);                                 // superscript two: not Nd
    expect("step \u2167", {}, __LINE__);                                 // Roman numeral: Nl
    // The Kelvin sign lower-cases to ASCII k, so it completes kubernetes.
    expect("\u212aubernetes", {{Feature::Technical, 1.0f}}, __LINE__);   // Kelvin sign
    expect("\u0130MPORT", {}, __LINE__);                                 // i + dot: no "import"
    expect("PR\u00d6VE", {}, __LINE__);

    // Length is measured after lower-casing.
    expect(std::string(99, 'x'), {}, __LINE__);
    // Below 100 bytes token_count keeps 0.2; from 100 it is (bytes - 100) / 900, capped at 1.0, so
    // 550 bytes give 450 / 900 = 0.5.
    expect(std::string(100, 'x'), {{Feature::TokenCount, 0.0f}}, __LINE__);
    expect(std::string(101, 'x'), {{Feature::TokenCount, 1.0f / 900.0f}}, __LINE__);
    expect(std::string(550, 'x'), {{Feature::TokenCount, 0.5f}}, __LINE__);
    expect(std::string(1000, 'x'), {{Feature::TokenCount, 1.0f}}, __LINE__);
    expect(std::string(1001, 'x'), {{Feature::TokenCount, 1.0f}}, __LINE__);
    expect(std::string(280, 'x'), {{Feature::TokenCount, (280.0f - 100.0f) / 900.0f}}, __LINE__);
    {
        std::string dotted;
        for (int i = 0; i < 40; ++i) dotted += "\u0130";  // 80 bytes, 120 once lower-cased
        CHECK_EQ(dotted.size(), 80u);
        expect(dotted, {{Feature::TokenCount, 20.0f / 900.0f}}, __LINE__);
        // Each Kelvin sign lowers to a single byte, leaving 40 bytes, under 100, so token_count
        // stays 0.2.
        std::string kelvin;
        for (int i = 0; i < 40; ++i) kelvin += "\u212a";  // 120 bytes, 40 once lower-cased
        expect(kelvin, {}, __LINE__);
    }
    {
        const PromptFeatures f = score_prompt(std::string(101, 'x'));
        // 1/900 as a float must equal this literal exactly.
        CHECK_EQ(f[Feature::TokenCount], 0.0011111111f);
    }

    // Keywords at the very end and across the boundaries of the 16-byte blocks.
    for (std::size_t pad = 0; pad < 40; ++pad) {
        expect(std::string(pad, ' ') + "kubernetes", {{Feature::Technical, 1.0f}}, __LINE__);
        expect(std::string(pad, '.') + "```", {{Feature::Code, third}}, __LINE__);
        expect(std::string(pad, '-') + "then", {{Feature::Multistep, 1.0f}}, __LINE__);
        expect(std::string(pad, '-') + "step 3", {{Feature::Multistep, 1.0f}}, __LINE__);
        expect(std::string(pad, '-') + "step 3" + std::string(pad, '-'), {{Feature::Multistep, 1.0f}}, __LINE__);
    }

    // The vectorised scan and the portable one agree on random texts made of
    // keyword pieces.
    if (tavik::router::detail::vector_scan_available()) {
        const char* pieces[] = {"prove", "theo", "theorem", "step", " ", "by", "step 4", "formal", "func", "function",
                                "import", "async", "``", "`", "class", "first", "then", "thenx", "story", "poem",
                                "brainstorm", "build", "create", "implement", "json", "yaml", "schema", "kubernetes",
                                "algorithm", "distributed", "don't", "avoid", "without", "x", "?", "_", "\xc3\xa9",
                                "\xd9\xa3", "the", "form", "with", "ste", "\n"};
        // The fixed seed repeats the same 20000 texts of up to 39 pieces, mixing whole and partial
        // keywords, spaces and multi-byte characters; the flag to score_lowered selects between
        // the two scans.
        std::mt19937 rng(12345);
        for (int round = 0; round < 20000; ++round) {
            std::string text;
            const int n = static_cast<int>(rng() % 40);
            for (int i = 0; i < n; ++i) text += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
            const auto a = tavik::router::detail::score_lowered(text, true);
            const auto b = tavik::router::detail::score_lowered(text, false);
            if (a.values != b.values) {
                check::fail(__FILE__, __LINE__, "scans differ on \"" + text + "\"");
                // Stops at the first mismatch so only one failure is reported.
                break;
            }
        }
    }
    return check::finish();
}

#include "router/catalog.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/json_cursor.hpp"
#include "http/client.hpp"

namespace tavik::router {

namespace {

// A strict reader of the catalog reply on the JSON cursor: it decodes the
// three reply records directly and skips everything else. Nothing is said
// about a fault; the first one refuses the whole reply.
class ReplyDecoder : base::JsonCursor {
public:
    explicit ReplyDecoder(std::string_view text) : JsonCursor(text, nullptr, decoder_options()) {}

    bool decode(std::vector<ModelEntry>& out) {
        skip_ws();
        if (!response(out)) return false;
        skip_ws();
        return at_end();
    }

private:
    // The records nest a few levels at most; what they skip may nest to any depth.
    static base::JsonCursorOptions decoder_options() {
        base::JsonCursorOptions o;
        o.max_depth = static_cast<std::size_t>(-1);
        return o;
    }

    // A value of a key the records do not use: checked by the grammar alone
    // (a number of any size, a \u escape of a lone surrogate).
    struct Unused : base::JsonSkipHooks {
        static constexpr bool kPairSurrogates = false;
        static constexpr bool kNumberValues = false;
    };
    bool skip_value() {
        Unused hooks;
        return skip(hooks);
    }

    // null, read; false (and nothing read) for anything else.
    bool null() {
        skip_ws();
        if (static_cast<std::size_t>(end_ - p_) < 4 || std::string_view(p_, 4) != "null") return false;
        p_ += 4;
        return true;
    }

    // A string into `out`: valid UTF-8, no raw control character, escapes
    // decoded (surrogates must pair).
    bool string(std::string& out) {
        skip_ws();
        if (!next_is('"')) return false;
        out.clear();
        return JsonCursor::string(out);
    }

    // Walks the members of an object, calling member(key) positioned at each
    // value; member answers false to fail. Keys it does not know it must skip.
    template <class F>
    bool object(F&& member) {
        skip_ws();
        if (!next_is('{')) return false;
        std::string key;
        return items([&] { return key_and_colon(key) && member(key); });
    }

    // Walks the elements of an array, calling element(index) at each one.
    template <class F>
    bool array(F&& element) {
        skip_ws();
        if (!next_is('[')) return false;
        std::size_t i = 0;
        return items([&] { return element(i++); });
    }

    // A record given as an array of its fields in their order: each is read
    // by field(index), which answers false past the last; `fields` of them
    // must be there.
    template <class F>
    bool positional(std::size_t fields, F&& field) {
        std::size_t count = 0;
        const bool ok = array([&](std::size_t i) {
            count = i + 1;
            return field(i);
        });
        return ok && count == fields;
    }

    // A known member: refused when it was seen already.
    template <class F>
    static bool once(bool& seen, F&& read) {
        if (seen) return false;
        seen = true;
        return read();
    }

    bool optional_string(std::optional<std::string>& out) {
        if (null()) {
            out.reset();
            return true;
        }
        out.emplace();
        return string(*out);
    }

    // A plain non-negative integer (no sign, fraction or exponent) that fits in 64 bits.
    bool optional_u64(std::optional<std::uint64_t>& out) {
        if (null()) {
            out.reset();
            return true;
        }
        skip_ws();
        base::JsonNumberText t;
        if (at_end() || !starts_number(*p_) || !number_text(t)) return false;
        if (t.negative || t.is_float || t.overflow) return false;
        out = t.digits;
        return true;
    }

    bool pricing(ModelPricing& out) {
        skip_ws();
        if (next_is('[')) {
            return positional(2, [&](std::size_t i) {
                return i == 0 ? optional_string(out.prompt) : i == 1 && optional_string(out.completion);
            });
        }
        bool seen_prompt = false, seen_completion = false;
        return object([&](const std::string& key) {
            if (key == "prompt") return once(seen_prompt, [&] { return optional_string(out.prompt); });
            if (key == "completion") return once(seen_completion, [&] { return optional_string(out.completion); });
            return skip_value();
        });
    }

    bool optional_pricing(std::optional<ModelPricing>& out) {
        if (null()) {
            out.reset();
            return true;
        }
        out.emplace();
        return pricing(*out);
    }

    bool entry(ModelEntry& out) {
        skip_ws();
        if (next_is('[')) {
            return positional(3, [&](std::size_t i) {
                if (i == 0) return string(out.id);
                if (i == 1) return optional_pricing(out.pricing);
                return i == 2 && optional_u64(out.context_length);
            });
        }
        bool seen_id = false, seen_pricing = false, seen_length = false;
        const bool ok = object([&](const std::string& key) {
            if (key == "id") return once(seen_id, [&] { return string(out.id); });
            if (key == "pricing") return once(seen_pricing, [&] { return optional_pricing(out.pricing); });
            if (key == "context_length") return once(seen_length, [&] { return optional_u64(out.context_length); });
            return skip_value();
        });
        return ok && seen_id;
    }

    bool entries(std::vector<ModelEntry>& out) {
        return array([&](std::size_t) {
            out.emplace_back();
            return entry(out.back());
        });
    }

    bool response(std::vector<ModelEntry>& out) {
        skip_ws();
        if (next_is('[')) return positional(1, [&](std::size_t i) { return i == 0 && entries(out); });
        bool seen_data = false;
        const bool ok = object([&](const std::string& key) {
            if (key == "data") return once(seen_data, [&] { return entries(out); });
            return skip_value();
        });
        return ok && seen_data;
    }
};

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != lower[i]) return false;
    }
    return true;
}

struct BuiltinRow {
    std::string_view id;
    double cost;
    std::uint64_t context_length;
};

constexpr BuiltinRow kBuiltinRows[] = {
    {"openai/gpt-3.5-turbo", 1.5, 16384},    {"openai/gpt-4o-mini", 0.6, 128000},
    {"openai/o3", 8.0, 200000},              {"anthropic/claude-opus-4-5", 25.0, 200000},
    {"deepseek/deepseek-chat", 0.42, 128000}, {"minimax/minimax-m2", 1.2, 1000000},
    {"moonshotai/kimi-k2.5", 1.4, 131072},
};
// Applied only where the catalog has no value of its own.
constexpr BuiltinRow kFallbackRow = {"meta-llama/Llama-3.1-8B-Instruct", 0.0, 131072};

constexpr auto kCatalogTimeout = std::chrono::seconds(6);
// The service's list is a few MB; anything far beyond that is not a model list.
constexpr std::size_t kCatalogMaxBody = 64u << 20;

std::optional<std::string> fetch_catalog_body() {
    http::Request request;
    request.url = std::string(kCatalogUrl);
    http::Options options;
    options.protocols = "https";
    options.redirect_protocols = "http,https";
    options.head_timeout = kCatalogTimeout;
    options.body_timeout = kCatalogTimeout;
    options.max_body = kCatalogMaxBody;
    auto result = http::fetch(request, options);
    if (!result.ok()) return std::nullopt;
    return std::move(result.value().body);
}

}  // namespace

std::optional<std::vector<ModelEntry>> decode_models_response(std::string_view body) {
    std::vector<ModelEntry> entries;
    ReplyDecoder decoder(body);
    if (!decoder.decode(entries)) return std::nullopt;
    return entries;
}

std::optional<double> parse_price(std::string_view text) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity"))
        return sign * std::numeric_limits<double>::infinity();
    if (equals_ignoring_case(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // digits [. digits] [(e|E) [sign] digits], at least one digit in the mantissa
    std::size_t i = 0, mantissa_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return std::nullopt;
    const std::size_t mantissa_end = i;
    long long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
        std::size_t exp_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (exponent < 100000000) exponent = exponent * 10 + (s[i] - '0');
            ++i, ++exp_digits;
        }
        if (exp_digits == 0) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (i != s.size()) return std::nullopt;

    double v = 0.0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: decide by the position of the
        // first significant digit.
        long long magnitude = exponent;
        std::size_t k = 0;
        bool before_point = true, significant = false;
        long long int_digits = 0, leading_frac_zeros = 0;
        for (; k < mantissa_end; ++k) {
            const char c = s[k];
            if (c == '.') {
                before_point = false;
                continue;
            }
            if (before_point) {
                if (c != '0' || significant) {
                    significant = true;
                    ++int_digits;
                }
            } else if (!significant) {
                if (c == '0')
                    ++leading_frac_zeros;
                else
                    significant = true;
            }
        }
        magnitude += int_digits > 0 ? int_digits : -leading_frac_zeros;
        v = (significant && magnitude > 0) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    return sign * v;
}

double ModelCatalog::cost(std::string_view model) const {
    const auto it = costs.find(model);
    return it == costs.end() ? 1.0 : it->second;
}

std::uint64_t ModelCatalog::context_length(std::string_view model) const {
    const auto it = context_lengths.find(model);
    return it == context_lengths.end() ? 0 : it->second;
}

ModelCatalog build_catalog(const std::optional<std::string>& body) {
    ModelCatalog catalog;
    if (body) {
        if (auto entries = decode_models_response(*body)) {
            for (const ModelEntry& e : *entries) {
                if (e.context_length) catalog.context_lengths[e.id] = *e.context_length;
                if (!e.pricing) continue;
                const std::optional<std::string>& text =
                    e.pricing->completion ? e.pricing->completion : e.pricing->prompt;
                if (!text) continue;
                if (auto price = parse_price(*text)) catalog.costs[e.id] = *price * 1000000.0;
            }
        }
    }
    for (const BuiltinRow& row : kBuiltinRows) catalog.costs[std::string(row.id)] = row.cost;
    for (const BuiltinRow& row : kBuiltinRows) catalog.context_lengths[std::string(row.id)] = row.context_length;
    catalog.costs.try_emplace(std::string(kFallbackRow.id), kFallbackRow.cost);
    catalog.context_lengths.try_emplace(std::string(kFallbackRow.id), kFallbackRow.context_length);
    return catalog;
}

const ModelCatalog& model_catalog() {
    static const ModelCatalog* catalog = new ModelCatalog(build_catalog(fetch_catalog_body()));
    return *catalog;
}

}  // namespace tavik::router

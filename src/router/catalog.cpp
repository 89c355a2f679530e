#include "router/catalog.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/utf8.hpp"
#include "http/client.hpp"

namespace tavik::router {

namespace {

// A strict JSON reader that decodes the three reply records directly and skips
// everything else. Every method answers false on the first error.
class ReplyDecoder {
public:
    explicit ReplyDecoder(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool decode(std::vector<ModelEntry>& out) {
        skip_ws();
        if (!response(out)) return false;
        skip_ws();
        return p_ == end_;
    }

private:
    static constexpr int kMaxDepth = 128;
    const char* p_;
    const char* end_;
    int depth_ = 0;

    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool peek(char c) {
        skip_ws();
        return p_ < end_ && *p_ == c;
    }
    bool eat(char c) {
        if (!peek(c)) return false;
        ++p_;
        return true;
    }
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }
    // null, consumed; false (and nothing consumed) for anything else.
    bool null() {
        skip_ws();
        return static_cast<std::size_t>(end_ - p_) >= 4 && std::string_view(p_, 4) == "null" && literal("null");
    }

    static int hex4(const char* q) {
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = q[i];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v |= c - 'A' + 10;
            else
                return -1;
        }
        return v;
    }

    // A string into `out`: valid UTF-8, no raw control character, escapes decoded
    // (surrogates must pair).
    bool string(std::string& out) {
        out.clear();
        return string_token(&out);
    }

    // A string whose text is not wanted: the same checks, except that a \u
    // escape may stand for any code unit, a lone surrogate included.
    bool skip_string() { return string_token(nullptr); }

    bool string_token(std::string* out) {
        if (!eat('"')) return false;
        while (true) {
            const char* run = p_;
            while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
            if (p_ > run) {
                const std::string_view chunk(run, static_cast<std::size_t>(p_ - run));
                if (!base::utf8_valid(chunk)) return false;
                if (out) out->append(chunk);
            }
            if (p_ == end_) return false;
            const char c = *p_++;
            if (c == '"') return true;
            if (c != '\\') return false;  // a raw control character
            if (p_ == end_) return false;
            const char e = *p_++;
            switch (e) {
                case '"': if (out) *out += '"'; break;
                case '\\': if (out) *out += '\\'; break;
                case '/': if (out) *out += '/'; break;
                case 'b': if (out) *out += '\b'; break;
                case 'f': if (out) *out += '\f'; break;
                case 'n': if (out) *out += '\n'; break;
                case 'r': if (out) *out += '\r'; break;
                case 't': if (out) *out += '\t'; break;
                case 'u': {
                    if (end_ - p_ < 4) return false;
                    int cp = hex4(p_);
                    if (cp < 0) return false;
                    p_ += 4;
                    if (!out) break;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
                        const int lo = hex4(p_ + 2);
                        if (lo < 0xDC00 || lo > 0xDFFF) return false;
                        p_ += 6;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    base::utf8_append(*out, static_cast<char32_t>(cp));
                    break;
                }
                default: return false;
            }
        }
    }

    // A number token by the JSON grammar; tells whether it is a plain
    // non-negative integer (no sign, fraction or exponent).
    bool number(std::string_view& token, bool& plain_unsigned) {
        skip_ws();
        const char* start = p_;
        plain_unsigned = true;
        if (p_ < end_ && *p_ == '-') {
            plain_unsigned = false;
            ++p_;
        }
        const auto digits = [&] {
            const char* d = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            return p_ - d;
        };
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            digits();
        } else {
            return false;
        }
        if (p_ < end_ && *p_ == '.') {
            plain_unsigned = false;
            ++p_;
            if (digits() == 0) return false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            plain_unsigned = false;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (digits() == 0) return false;
        }
        token = std::string_view(start, static_cast<std::size_t>(p_ - start));
        return true;
    }

    // A scalar value whose content is not wanted.
    bool skip_scalar() {
        skip_ws();
        if (p_ == end_) return false;
        switch (*p_) {
            case '"': return skip_string();
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: {
                std::string_view token;
                bool plain;
                return number(token, plain);
            }
        }
    }

    // Any value of a key the records do not use, however deeply nested: the
    // open brackets are kept on a stack of their own, not on the call stack.
    bool skip_value() {
        std::string open;
        while (true) {
            // At the start of a value.
            skip_ws();
            if (p_ == end_) return false;
            bool value_done = true;
            if (*p_ == '[' || *p_ == '{') {
                const char bracket = *p_++;
                const bool object = bracket == '{';
                if (!eat(object ? '}' : ']')) {
                    open += bracket;
                    if (object && (!skip_string() || !eat(':'))) return false;
                    value_done = false;
                }
            } else if (!skip_scalar()) {
                return false;
            }
            if (!value_done) continue;
            // After a value: close what ends here, then on to the next element.
            while (true) {
                if (open.empty()) return true;
                const bool object = open.back() == '{';
                if (eat(',')) {
                    if (object && (!skip_string() || !eat(':'))) return false;
                    break;
                }
                if (!eat(object ? '}' : ']')) return false;
                open.pop_back();
            }
        }
    }

    // Walks the members of an object, calling member(key) positioned at each
    // value; member answers false to fail. Keys it does not know it must skip.
    template <class F>
    bool object(F&& member) {
        if (!eat('{')) return false;
        if (++depth_ > kMaxDepth) return false;
        if (!eat('}')) {
            std::string key;
            do {
                if (!string(key) || !eat(':') || !member(key)) return false;
            } while (eat(','));
            if (!eat('}')) return false;
        }
        --depth_;
        return true;
    }

    // Walks the elements of an array, calling element(index) at each one.
    template <class F>
    bool array(F&& element) {
        if (!eat('[')) return false;
        if (++depth_ > kMaxDepth) return false;
        if (!eat(']')) {
            std::size_t i = 0;
            do {
                if (!element(i++)) return false;
            } while (eat(','));
            if (!eat(']')) return false;
        }
        --depth_;
        return true;
    }

    bool optional_string(std::optional<std::string>& out) {
        if (null()) {
            out.reset();
            return true;
        }
        out.emplace();
        return string(*out);
    }

    bool optional_u64(std::optional<std::uint64_t>& out) {
        if (null()) {
            out.reset();
            return true;
        }
        std::string_view token;
        bool plain;
        if (!number(token, plain) || !plain) return false;
        std::uint64_t v = 0;
        const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
        if (r.ec != std::errc() || r.ptr != token.data() + token.size()) return false;
        out = v;
        return true;
    }

    bool pricing(ModelPricing& out) {
        skip_ws();
        if (p_ < end_ && *p_ == '[') {
            std::size_t count = 0;
            const bool ok = array([&](std::size_t i) {
                count = i + 1;
                if (i == 0) return optional_string(out.prompt);
                if (i == 1) return optional_string(out.completion);
                return false;
            });
            return ok && count == 2;
        }
        bool seen_prompt = false, seen_completion = false;
        return object([&](const std::string& key) {
            if (key == "prompt") {
                if (seen_prompt) return false;
                seen_prompt = true;
                return optional_string(out.prompt);
            }
            if (key == "completion") {
                if (seen_completion) return false;
                seen_completion = true;
                return optional_string(out.completion);
            }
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
        if (p_ < end_ && *p_ == '[') {
            std::size_t count = 0;
            const bool ok = array([&](std::size_t i) {
                count = i + 1;
                if (i == 0) return string(out.id);
                if (i == 1) return optional_pricing(out.pricing);
                if (i == 2) return optional_u64(out.context_length);
                return false;
            });
            return ok && count == 3;
        }
        bool seen_id = false, seen_pricing = false, seen_length = false;
        const bool ok = object([&](const std::string& key) {
            if (key == "id") {
                if (seen_id) return false;
                seen_id = true;
                return string(out.id);
            }
            if (key == "pricing") {
                if (seen_pricing) return false;
                seen_pricing = true;
                return optional_pricing(out.pricing);
            }
            if (key == "context_length") {
                if (seen_length) return false;
                seen_length = true;
                return optional_u64(out.context_length);
            }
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
        if (p_ < end_ && *p_ == '[') {
            std::size_t count = 0;
            const bool ok = array([&](std::size_t i) {
                count = i + 1;
                return i == 0 && entries(out);
            });
            return ok && count == 1;
        }
        bool seen_data = false;
        const bool ok = object([&](const std::string& key) {
            if (key == "data") {
                if (seen_data) return false;
                seen_data = true;
                return entries(out);
            }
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

// Text embeddings for the memory index: an OpenAI-compatible embeddings
// service when a key is configured, else (and on any failure of the request)
// a deterministic local vector from the SHA-256 digest of the text.
#include <openssl/evp.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "http/client.hpp"
#include "memory/memory.hpp"

namespace tavik::memory {

namespace {

constexpr const char* kDefaultApiBase = "https://api.openai.com";
constexpr const char* kEmbeddingModel = "text-embedding-3-small";
constexpr std::chrono::seconds kRequestTimeout{30};

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    if (!base::utf8_valid(s)) return std::nullopt;
    return s;
}

// The service's vector, or nullopt when anything about the request or the
// reply is not as expected.
std::optional<std::vector<float>> service_embedding(std::string_view text, const std::string& key,
                                                    std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    http::Request request;
    request.method = "POST";
    request.url = base + "/v1/embeddings";
    request.headers.push_back({"authorization", "Bearer " + key, true});
    request.headers.push_back({"content-type", "application/json", false});
    base::JsonTextWriter body(request.body);
    body.begin_object();
    body.plain_key("input").string(text);
    body.plain_key("model").string(kEmbeddingModel);
    body.end_object();
    http::Options options;
    options.total_timeout = kRequestTimeout;
    options.body_only_when_2xx = true;

    auto result = http::fetch(request, options);
    if (!result.ok()) return std::nullopt;
    const auto& response = result.value();
    if (response.status < 200 || response.status > 299) return std::nullopt;
    base::JsonValue reply;
    if (!base::read_json(response.body, reply)) return std::nullopt;
    if (!reply.is_object()) return std::nullopt;
    const auto data = reply.find("data");
    if (data == reply.end() || !data->is_array() || data->empty()) return std::nullopt;
    const auto& first = (*data)[0];
    if (!first.is_object()) return std::nullopt;
    const auto embedding = first.find("embedding");
    if (embedding == first.end() || !embedding->is_array()) return std::nullopt;
    std::vector<float> out;
    out.reserve(embedding->size());
    for (const auto& item : *embedding) {
        if (!item.is_number()) continue;  // other items are skipped
        const float v = static_cast<float>(item.get<double>());
        // A value the index could not hold (beyond single precision, or
        // not a number at all) makes the whole reply unusable.
        if (!std::isfinite(v)) return std::nullopt;
        out.push_back(v);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

std::vector<float> local_embedding(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1 || digest_len != 32)
        throw std::runtime_error("SHA-256 digest failed");
    std::vector<float> v(kLocalDimensions);
    for (std::size_t i = 0; i < kLocalDimensions; ++i)
        v[i] = static_cast<float>(digest[i % 32]) / 127.5f - 1.0f;
    float sum = 0.0f;
    for (const float x : v) sum += x * x;
    const float norm = std::max(std::sqrt(sum), 1e-6f);
    for (float& x : v) x /= norm;
    return v;
}

std::vector<float> embed_text(std::string_view text) {
    // OPENAI_API_KEY first, then OPENROUTER_API_KEY. The latter goes only to
    // a base address the user configured: never to the built-in default.
    const auto base = env_text("OPENAI_API_BASE");
    auto key = env_text("OPENAI_API_KEY");
    if (!key && base) key = env_text("OPENROUTER_API_KEY");
    // A key that is no header value (a control character other than tab) is
    // refused by the client before anything is sent: the local vector.
    if (!key) return local_embedding(text);
    if (auto v = service_embedding(text, *key, base ? *base : std::string(kDefaultApiBase))) return std::move(*v);
    return local_embedding(text);
}

}  // namespace tavik::memory

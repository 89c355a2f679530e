// sources: src/router/catalog.cpp src/base/json_cursor.cpp src/http/client.cpp src/http/url.cpp src/http/url_host.cpp src/base/utf8.cpp src/base/unicode.cpp src/base/unicode_tables.cpp
// libs: -lcurl -licuuc
#include <cmath>
#include <limits>
#include <string>

#include "check.hpp"
#include "router/catalog.hpp"

using namespace tavik::router;

namespace {

// Only whether decoding succeeds matters here; the entries are dropped.
bool decodes(const std::string& body) { return decode_models_response(body).has_value(); }

ModelCatalog from(const std::string& body) { return build_catalog(body); }

// Two NaNs count as the same, since NaN never compares equal to itself.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

int main() {
    // ---- decoding rules
    {
        // Unknown keys such as extra, name, architecture and other are skipped whatever their
        // value. The second entry has only an id, so its pricing and context_length stay empty.
        auto e = decode_models_response(
            R"({"data":[{"id":"a/x","pricing":{"prompt":"0.000001","completion":"0.000002","extra":[1,{"k":2}]},)"
            R"("context_length":4096,"name":"X","architecture":{"modality":"text"}},{"id":"b/y"}],"other":null} )");
        CHECK(e.has_value());
        if (e) {
            CHECK_EQ(e->size(), 2u);
            CHECK_EQ((*e)[0].id, std::string("a/x"));
            CHECK((*e)[0].pricing && (*e)[0].pricing->completion == std::string("0.000002"));
            CHECK((*e)[0].context_length == std::uint64_t(4096));
            CHECK(!(*e)[1].pricing && !(*e)[1].context_length);
        }
    }
    // Positional records, nulls for optional fields, escapes in keys and values.
    {
        auto e = decode_models_response(R"([[["a\u002fx",[null,"1"],null],{"\u0069d":"b","pricing":null}]])");
        CHECK(e.has_value());
        if (e) {
            CHECK_EQ((*e)[0].id, std::string("a/x"));
            CHECK((*e)[0].pricing && !(*e)[0].pricing->prompt && (*e)[0].pricing->completion == std::string("1"));
            CHECK_EQ((*e)[1].id, std::string("b"));
        }
    }
    CHECK(decodes(R"({"data":[]})"));
    // Whitespace around the value is allowed, an escaped surrogate pair is accepted, and the
    // largest 64-bit unsigned value is a valid context_length.
    CHECK(decodes(" \r\n\t{\"data\":[{\"id\":\"\\ud83d\\ude00\",\"context_length\":18446744073709551615}]}\n"));
    // Duplicate keys are accepted only outside the fields that are read.
    CHECK(decodes(R"({"data":[],"data2":{"x":1,"x":2},"n":-1.5e-3,"t":true,"f":false})"));
    // Each of these must be refused: missing or null data, duplicates of read keys, wrong types,
    // context lengths that are not plain non-negative 64-bit integers, positional records of the
    // wrong length, trailing text or commas, stray bytes before the value, raw bytes and control
    // characters in strings, lone or reversed surrogates, bad escapes and literals, and single
    // quotes.
    const char* refused[] = {
        "",
        "null",
        R"({})",
        R"({"data":null})",
        R"({"data":[],"data":[]})",
        R"({"data":[{"id":"a","id":"b"}]})",
        R"({"data":[{"id":null}]})",
        R"({"data":[{"name":"no id"}]})",
        R"({"data":[{"id":"a","pricing":{"prompt":0.000001}}]})",
        R"({"data":[{"id":"a","pricing":{"prompt":"1","prompt":"2"}}]})",
        R"({"data":[{"id":"a","pricing":"cheap"}]})",
        R"({"data":[{"id":"a","context_length":1.5}]})",
        R"({"data":[{"id":"a","context_length":-1}]})",
        R"({"data":[{"id":"a","context_length":-0}]})",
        R"({"data":[{"id":"a","context_length":1e3}]})",
        R"({"data":[{"id":"a","context_length":18446744073709551616}]})",
        R"({"data":[{"id":"a","context_length":"4096"}]})",
        R"({"data":[{"id":"a","context_length":01}]})",
        R"({"data":[["a",null]]})",
        R"({"data":[["a",null,null,null]]})",
        R"({"data":[{"id":"a","pricing":["1"]}]})",
        R"([])",
        R"([[],[]])",
        R"({"data":[]} x)",
        R"({"data":[]}{"data":[]})",
        R"({"data":[],})",
        R"({"data":[{"id":"a"},]})",
        "\xef\xbb\xbf{\"data\":[]}",
        "{\"data\":[{\"id\":\"a\xff\"}]}",
        "{\"data\":[{\"id\":\"a\x01\"}]}",
        R"({"data":[{"id":"\ud800"}]})",
        R"({"data":[{"id":"\udc00\ud800"}]})",
        R"({"data":[{"id":"\x"}]})",
        R"({"data":[],"z":tru})",
        R"({"data":[],"z":.5})",
        R"({'data':[]})",
    };
    // A body that decodes is named in the failure, and the loop goes on through the rest.
    for (const char* body : refused)
        if (decodes(body)) check::fail(__FILE__, __LINE__, std::string("decoded: ") + body);
    {
        // Values of unused keys are skipped whatever they hold: any depth, and
        // \u escapes that stand for lone surrogates.
        std::string nested;
        // The 100000 levels alternate between arrays and objects, each holding a 1 or a key k
        // before the next level, with 0 at the bottom. The closing loop walks the indices
        // backwards so each closer matches its opener.
        for (int i = 0; i < 100000; ++i) nested += i % 2 ? "{\"k\":" : "[1,";
        nested += "0";
        for (int i = 100000; i-- > 0;) nested += i % 2 ? "}" : "]";
        // The deep value sits both inside an entry and at the top level, so both paths that skip
        // values meet depth 100000.
        CHECK(decodes("{\"data\":[{\"id\":\"a\",\"x\":" + nested + "}],\"y\":" + nested + "}"));
        // Lone and reversed surrogates, refused in an id, pass when they are in a skipped value or
        // key.
        CHECK(decodes(R"({"data":[{"id":"a","name":"\ud800 \udc00\ud800"}],"z":{"\udfff":[]}})"));
        // Dropping the outermost closer leaves the brackets unbalanced, and the reply is refused.
        CHECK(!decodes("{\"data\":[],\"x\":" + nested.substr(0, nested.size() - 1) + "}"));
        // Openers that are never closed, with nothing inside them, are refused too.
        CHECK(!decodes("{\"data\":[],\"x\":" + std::string(100000, '[') + "}"));
        CHECK(!decodes(R"({"data":[],"x":[1,{"k":2,}]})"));
        CHECK(!decodes(R"({"data":[],"x":[1,{"k"}]})"));
        CHECK(!decodes(R"({"data":[],"x":[1}]})"));
        CHECK(!decodes(R"({"data":[],"x":{1:2}})"));
        CHECK(!decodes(R"({"data":[],"x":"\u12"})"));
    }

    // ---- price texts
    struct Price { const char* text; double value; };
    const double inf = std::numeric_limits<double>::infinity();
    // A price string must be a full number: optional sign, digits with an optional point on either
    // side, an optional exponent, or inf or Infinity in any case. Values beyond double range
    // become infinity or zero instead of being refused.
    const Price prices[] = {
        {"0.000001", 0.000001}, {"+2", 2.0}, {"-1", -1.0}, {"1.", 1.0}, {".5", 0.5}, {"1e-6", 1e-6},
        {"2E+3", 2000.0}, {"0", 0.0}, {"inf", inf}, {"-Infinity", -inf}, {"INF", inf}, {"1e400", inf},
        {"-1e400", -inf}, {"1e-400", 0.0}, {"0.000e999999999999", 0.0}, {"123456789e-320", 123456789e-320},
    };
    for (const Price& p : prices) {
        auto v = parse_price(p.text);
        if (!v || !same(*v, p.value)) check::fail(__FILE__, __LINE__, std::string("price ") + p.text);
    }
    // nan is accepted in any case and gives NaN; -0 keeps its sign.
    CHECK(parse_price("nan") && std::isnan(*parse_price("NaN")));
    CHECK(std::signbit(*parse_price("-0")));
    // Refused: surrounding spaces, commas, hex, digit separators, incomplete numbers or exponents,
    // doubled signs, partial words, and bytes outside plain ASCII.
    for (const char* bad : {"", " 1", "1 ", "1,5", "0x10", "1e", "e5", ".", "+", "--1", "1.2.3", "infinit", "nanx",
                            "1_000", "\xd9\xa3"})
        if (parse_price(bad)) check::fail(__FILE__, __LINE__, std::string("parsed price ") + bad);

    // ---- building the catalog
    {
        // With no reply only the 8 built-in rows exist. Lookups match ids exactly, so an id
        // without a row, including a differently cased one, costs 1.0, and an unknown id has
        // context length 0.
        const ModelCatalog c = build_catalog(std::nullopt);  // fetch failed: built-in rows alone
        CHECK_EQ(c.costs.size(), 8u);
        CHECK_EQ(c.context_lengths.size(), 8u);
        CHECK_EQ(c.cost("openai/gpt-4o-mini"), 0.6);
        CHECK_EQ(c.cost("OpenAI/GPT-4o-mini"), 1.0);
        CHECK_EQ(c.cost("groq/llama-3.3-70b-versatile"), 1.0);
        CHECK_EQ(c.context_length("minimax/minimax-m2"), 1000000u);
        CHECK_EQ(c.context_length("nobody/nothing"), 0u);
        CHECK_EQ(c.cost("meta-llama/Llama-3.1-8B-Instruct"), 0.0);
        CHECK_EQ(c.context_length("meta-llama/Llama-3.1-8B-Instruct"), 131072u);
    }
    {
        // Cost is the completion price per token times a million (0.000002 gives 2.0), or the
        // prompt price when completion is absent.
        const ModelCatalog c = from(R"({"data":[
            {"id":"a/both","pricing":{"prompt":"0.000001","completion":"0.000002"}},
            {"id":"a/prompt","pricing":{"prompt":"0.000001"}},
            {"id":"a/badcompletion","pricing":{"prompt":"0.000001","completion":"free"}},
            {"id":"a/tiny","pricing":{"completion":"0.0000001"}},
            {"id":"a/negative","pricing":{"completion":"-1"}},
            {"id":"a/nan","pricing":{"completion":"nan"}},
            {"id":"a/ctx","context_length":32768},
            {"id":"a/empty","pricing":{}},
            {"id":"a/twice","pricing":{"completion":"0.000003"},"context_length":1000},
            {"id":"a/twice","context_length":2000},
            {"id":"openai/o3","pricing":{"completion":"0.5"},"context_length":5},
            {"id":"meta-llama/Llama-3.1-8B-Instruct","pricing":{"completion":"0.000002"}}
        ]})");
        CHECK_EQ(c.cost("a/both"), 2.0);
        CHECK_EQ(c.cost("a/prompt"), 1.0);
        // An unparsable completion leaves no cost row, even though the prompt price would parse.
        CHECK(!c.costs.count("a/badcompletion"));
        CHECK_EQ(c.cost("a/tiny"), 0.09999999999999999);
        // Negative and NaN prices are kept as they come.
        CHECK_EQ(c.cost("a/negative"), -1000000.0);
        CHECK(std::isnan(c.cost("a/nan")));
        CHECK(!c.costs.count("a/ctx"));
        CHECK_EQ(c.context_length("a/ctx"), 32768u);
        CHECK(!c.costs.count("a/empty"));
        // The later a/twice entry has no pricing, so it replaces only the context length and the
        // cost 3.0 from the first entry stays.
        CHECK_EQ(c.cost("a/twice"), 3.0);
        CHECK_EQ(c.context_length("a/twice"), 2000u);
        // openai/o3 keeps 8.0 and 200000 although the reply gives 0.5 and 5.
        CHECK_EQ(c.cost("openai/o3"), 8.0);
        CHECK_EQ(c.context_length("openai/o3"), 200000u);
        // Here the fetched completion price does take over the built-in 0.0, while the context
        // length stays 131072 because the reply gives none.
        CHECK_EQ(c.cost("meta-llama/Llama-3.1-8B-Instruct"), 2.0);
        CHECK_EQ(c.context_length("meta-llama/Llama-3.1-8B-Instruct"), 131072u);
    }
    {
        // One bad entry rejects the whole reply.
        const ModelCatalog c = from(R"({"data":[{"id":"a/x","pricing":{"completion":"0.000002"}},
                                               {"id":"a/y","context_length":1.5}]})");
        // The fractional context_length of a/y fails the whole decode, so a/x is absent too and
        // only the 8 built-in rows remain.
        CHECK(!c.costs.count("a/x"));
        CHECK_EQ(c.costs.size(), 8u);
    }
    {
        // A reply that is not JSON at all gives the same catalog as a failed fetch.
        const ModelCatalog c = from("<html>502 Bad Gateway</html>");
        CHECK_EQ(c.costs.size(), 8u);
    }
    return check::finish();
}

// sources: src/memory/index.cpp src/memory/index_reader.cpp src/memory/embed.cpp src/memory/memory.cpp src/base/json_reader.cpp src/base/json_writer.cpp src/base/json_cursor.cpp src/base/number_text.cpp src/base/time_text.cpp src/base/ids.cpp
// sources: src/base/utf8.cpp src/base/unicode.cpp src/base/unicode_tables.cpp src/platform/fs.cpp src/platform/files.cpp
// sources: src/platform/os.cpp src/rt/crew.cpp src/rt/runtime.cpp src/http/client.cpp src/http/url.cpp src/http/url_host.cpp
// libs: -lcurl -licuuc -lcrypto
// sanitize: thread address undefined
// The index reader on every prefix of valid index texts and on byte-flipped
// copies (it must refuse or accept each without reading outside the text),
// the windows of random UTF-8 text, and the writer read back by the reader.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "check.hpp"
#include "memory/memory.hpp"

using namespace tavik::memory;

namespace {

IndexEntry make_entry(std::mt19937& rng, std::size_t dims, std::string text) {
    IndexEntry e;
    e.id = "00000000-0000-4000-8000-000000000000";
    e.path = "memory/a.md";
    e.text = std::move(text);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (std::size_t i = 0; i < dims; ++i) e.vector.push_back(normal(rng) * std::pow(10.0f, float(int(rng() % 20) - 10)));
    return e;
}

// A text parsed from its own heap copy of exactly its size, so that a read
// past its end is caught.
bool parses(std::string_view text) {
    std::unique_ptr<char[]> copy(new char[text.size() ? text.size() : 1]);
    std::memcpy(copy.get(), text.data(), text.size());
    return parse_index(std::string_view(copy.get(), text.size())).ok();
}

void writer_read_back() {
    std::mt19937 rng(1);
    std::vector<IndexEntry> entries;
    const std::size_t dims[] = {64, 3, 64, 0, 17, 64, 64, 64, 64, 64, 64, 64, 64, 3};
    for (std::size_t i = 0; i < sizeof dims / sizeof dims[0]; ++i)
        entries.push_back(make_entry(rng, dims[i], "t\"\\\n\x01 é😀" + std::to_string(i)));
    const std::string text = format_index(entries);
    auto table = parse_index(text);
    CHECK(table.ok());
    if (!table.ok()) return;
    CHECK_EQ(table->entries.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) CHECK_EQ(table->entries[i].text, entries[i].text);
    // Every value comes back exactly: score each entry against unit vectors.
    for (std::size_t k = 0; k < 64; ++k) {
        std::vector<float> q(64, 0.0f);
        q[k] = 1.0f;
        const auto scores = score_entries(*table, q);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const float expected = entries[i].vector.size() == 64 ? entries[i].vector[k] : 0.0f;
            CHECK(scores[i] == expected || (scores[i] == 0.0f && expected == 0.0f));
        }
    }
    CHECK_EQ(format_index({}), std::string("[]"));
}

void prefixes_and_flips() {
    std::mt19937 rng(2);
    std::vector<IndexEntry> entries;
    entries.push_back(make_entry(rng, 5, "a\\b\"c\u00e9"));
    entries.push_back(make_entry(rng, 0, ""));
    std::string text = format_index(entries);
    CHECK(parses(text));
    for (std::size_t n = 0; n < text.size(); ++n) CHECK(!parses(std::string_view(text).substr(0, n)));
    const std::string arrays = "[[\"i\",\"p\",0,0,\"t\",[1,2e3,-0.5]],{\"x\":[{\"y\":[null,true,false,\"\\u00e9\\ud83d\\ude00\"]}],"
                               "\"id\":\"i\",\"path\":\"p\",\"start_line\":1,\"end_line\":2,\"text\":\"t\",\"vector\":[]}]";
    CHECK(parses(arrays));
    for (std::size_t n = 0; n < arrays.size(); ++n) CHECK(!parses(std::string_view(arrays).substr(0, n)));
    const std::string both = text + arrays;
    for (int round = 0; round < 4000; ++round) {
        std::string copy = round % 2 ? text : arrays;
        const std::size_t at = rng() % copy.size();
        copy[at] = static_cast<char>(rng() % 256);
        (void)parses(copy);  // either way, as long as nothing is read outside
    }
    // Deep nesting in an unknown key is bounded.
    std::string deep = "[{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}]";
    CHECK(!parses(deep));
}

// Small texts at the reader's edges: whether each is read, and into how many entries.
void edge_texts() {
    struct Case {
        const char* text;
        bool ok;
        std::size_t entries;
    };
    const Case cases[] = {
        {"[]", true, 0},
        {"[[\"\",\"\",0,0,\"\",[]]]", true, 1},
        // entries with empty vectors share a block that holds no values
        {"[[\"\",\"\",0,0,\"\",[]],[\"\",\"\",0,0,\"\",[]]]", true, 2},
        {"[[\"\",\"\",0,0,\"\",[]],[\"\",\"\",0,0,\"\",[1]],[\"\",\"\",0,0,\"\",[]],[\"\",\"\",0,0,\"\",[]]]", true, 4},
        // "-0" is an integer written without fraction or exponent: it reads as 0
        {"[[\"\",\"\",-0,-0,\"\",[-0]]]", true, 1},
        {"[{\"id\":\"\",\"path\":\"\",\"start_line\":-0,\"end_line\":0,\"text\":\"\",\"vector\":[]}]", true, 1},
        {"[[\"\",\"\",-0.0,0,\"\",[]]]", false, 0},
        {"[[\"\",\"\",0,-0e0,\"\",[]]]", false, 0},
        {"[[\"\",\"\",-1,0,\"\",[]]]", false, 0},
        {"[[\"\",\"\",-00,0,\"\",[]]]", false, 0},
    };
    for (const Case& c : cases) {
        auto table = parse_index(c.text);
        if (table.ok() != c.ok) check::fail(__FILE__, __LINE__, std::string(c.text) + (c.ok ? ": refused" : ": read"));
        if (table.ok()) {
            CHECK_EQ(table->entries.size(), c.entries);
            const auto scores = score_entries(*table, std::vector<float>(1, 1.0f));
            CHECK_EQ(scores.size(), c.entries);
        }
    }
}

void windows_of_random_text() {
    std::mt19937 rng(3);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const std::size_t chars = rng() % 3000;
        for (std::size_t i = 0; i < chars; ++i) {
            const char32_t pick[] = {U'a', U'\n', U'é', U'€', U'😀', U'z'};
            tavik::base::utf8_append(text, pick[rng() % 6]);
        }
        const auto windows = chunk_windows(text);
        CHECK_EQ(windows.empty(), text.empty());
        std::size_t covered = 0;
        for (std::size_t k = 0; k < windows.size(); ++k) {
            const auto [b, e] = windows[k];
            CHECK(b < e && e - b <= kWindowBytes && e <= text.size());
            CHECK(tavik::base::utf8_valid(std::string_view(text).substr(b, e - b)));
            CHECK(b <= covered);  // no gap
            if (k) CHECK(b > windows[k - 1].first);
            covered = e;
        }
        CHECK_EQ(covered, text.size());
    }
}

// An index large enough to be scored on several threads: every entry gets
// the sum of a plain loop.
void threaded_scores() {
    std::mt19937 rng(4);
    std::vector<IndexEntry> entries;
    for (int i = 0; i < 9000; ++i) entries.push_back(make_entry(rng, i % 97 == 0 ? 5 : 256, "t"));
    auto table = parse_index(format_index(entries));
    CHECK(table.ok());
    if (!table.ok()) return;
    std::vector<float> q(256);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (auto& x : q) x = normal(rng);
    const auto scores = score_entries(*table, q);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        float sum = 0.0f;
        if (entries[i].vector.size() == q.size())
            for (std::size_t k = 0; k < q.size(); ++k) sum += q[k] * entries[i].vector[k];
        CHECK(scores[i] == sum || (std::isnan(scores[i]) && std::isnan(sum)));
    }
}

}  // namespace

int main() {
    threaded_scores();
    writer_read_back();
    prefixes_and_flips();
    windows_of_random_text();
    edge_texts();
    return check::finish();
}

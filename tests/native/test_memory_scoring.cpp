// sources: src/memory/index.cpp src/memory/index_reader.cpp src/memory/embed.cpp src/memory/memory.cpp src/base/json_reader.cpp src/base/json_writer.cpp src/base/json_cursor.cpp src/base/number_text.cpp src/base/time_text.cpp src/base/ids.cpp
// sources: src/base/utf8.cpp src/base/unicode.cpp src/base/unicode_tables.cpp src/platform/fs.cpp src/platform/files.cpp
// sources: src/platform/os.cpp src/rt/crew.cpp src/rt/runtime.cpp src/http/client.cpp src/http/url.cpp src/http/url_host.cpp
// libs: -lcurl -licuuc -lcrypto
// sanitize: thread address undefined
// Scoring shared with the helper threads: every entry gets the sum of a plain
// loop whatever the shape of the index (lengths mixed, block counts that are
// no multiple of what is scored together), with several searches at once
// (one has the helpers, the others score alone) and the helpers reused
// search after search.
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "memory/memory.hpp"

using namespace tavik::memory;

namespace {

struct Shape {
    std::size_t entries;
    std::size_t dims;
    std::size_t other_every;  // every n-th entry has 5 values instead (0: none)
};

struct Case {
    std::vector<std::vector<float>> vectors;
    IndexTable table;
    std::vector<float> q;
    std::vector<float> expected;
};

Case make_case(const Shape& s, unsigned seed) {
    Case c;
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    constexpr std::size_t R = IndexTable::kBlockRows;
    std::size_t open[2] = {0, 0};  // the last block of each length, + 1
    for (std::size_t i = 0; i < s.entries; ++i) {
        const bool other = s.other_every && i % s.other_every == 0;
        std::vector<float> v(other ? 5 : s.dims);
        for (auto& x : v) x = normal(rng) * std::pow(10.0f, float(int(rng() % 12) - 6));
        std::size_t& o = open[other];
        if (o == 0 || c.table.blocks[o - 1].count == R) {
            c.table.blocks.push_back({v.size(), c.table.values.size(), 0, {}});
            c.table.values.resize(c.table.values.size() + v.size() * R, 0.0f);
            o = c.table.blocks.size();
        }
        IndexTable::Block& b = c.table.blocks[o - 1];
        for (std::size_t k = 0; k < v.size(); ++k) c.table.values[b.offset + k * R + b.count] = v[k];
        b.entry[b.count++] = i;
        c.table.entries.push_back({"memory/a.md", std::to_string(i)});
        c.vectors.push_back(std::move(v));
    }
    c.q.resize(s.dims);
    for (auto& x : c.q) x = normal(rng);
    for (const auto& v : c.vectors) {
        float sum = 0.0f;
        if (v.size() == c.q.size())
            for (std::size_t k = 0; k < v.size(); ++k) sum += c.q[k] * v[k];
        c.expected.push_back(sum);
    }
    return c;
}

bool same(const std::vector<float>& got, const std::vector<float>& expected) {
    if (got.size() != expected.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!(got[i] == expected[i] || (std::isnan(got[i]) && std::isnan(expected[i])))) return false;
    return true;
}

}  // namespace

int main() {
    const Shape shapes[] = {
        {9001, 256, 97},   // shared among helpers; a few short vectors between
        {20003, 33, 0},    // many small blocks, the last one part full
        {1030, 1536, 0},   // long vectors: chunks of few blocks, 129 blocks
        {300, 64, 7},      // too small to share
        {4099, 1, 0},
    };
    std::vector<Case> cases;
    for (std::size_t k = 0; k < sizeof shapes / sizeof shapes[0]; ++k) cases.push_back(make_case(shapes[k], 10 + k));
    for (const Case& c : cases) CHECK(same(score_entries(c.table, c.q), c.expected));

    // Searches at once, each over every shape several times.
    std::vector<int> bad(4, 0);
    std::vector<std::thread> searchers;
    for (std::size_t t = 0; t < bad.size(); ++t)
        searchers.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round)
                for (std::size_t k = 0; k < cases.size(); ++k) {
                    const Case& c = cases[(k + t) % cases.size()];
                    if (!same(score_entries(c.table, c.q), c.expected)) ++bad[t];
                }
        });
    for (auto& s : searchers) s.join();
    for (std::size_t t = 0; t < bad.size(); ++t) CHECK_EQ(bad[t], 0);
    return check::finish();
}

// Native driver of bench/html.py: converts each file named on the command
// line (after the mode "markdown" or "text") and prints one line of JSON
// with the bytes converted and the seconds of every round.
//   html_convert markdown ROUNDS FILE...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/html.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s markdown|text ROUNDS FILE...\n", argv[0]);
        return 2;
    }
    const bool markdown = std::string(argv[1]) == "markdown";
    const int rounds = std::atoi(argv[2]);
    std::vector<std::string> pages;
    std::size_t total = 0;
    for (int i = 3; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        pages.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        total += pages.back().size();
    }
    std::string seconds = "[";
    std::size_t out_bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        out_bytes = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& p : pages) {
            out_bytes += (markdown ? tavik::tools::html_to_markdown(p) : tavik::tools::html_to_text(p)).size();
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s%.9f", r ? ", " : "", s);
        seconds += buf;
    }
    std::printf("{\"bytes\": %zu, \"out_bytes\": %zu, \"seconds\": %s]}\n", total, out_bytes, seconds.c_str());
    return 0;
}

// sources: src/memory/index.cpp src/memory/index_reader.cpp src/memory/embed.cpp src/memory/memory.cpp src/base/json_reader.cpp src/base/json_writer.cpp src/base/json_cursor.cpp src/base/number_text.cpp src/base/time_text.cpp src/base/ids.cpp
// sources: src/base/utf8.cpp src/base/unicode.cpp src/base/unicode_tables.cpp src/platform/fs.cpp src/platform/files.cpp
// sources: src/platform/os.cpp src/rt/crew.cpp src/rt/runtime.cpp src/http/client.cpp src/http/url.cpp src/http/url_host.cpp
// libs: -lcurl -licuuc -lcrypto
// sanitize: thread address
// Day notes written by many writers at once: the first of them creates the
// day's file with its heading, and every note of every writer follows it.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "memory/memory.hpp"

using namespace tavik::memory;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) return out;
        start = nl + 1;
    }
}

// Entries of `dir` that are not the day's file: stray temporary files.
int strays(const std::string& dir, const std::string& day_name) {
    int n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name != day_name) ++n;
        }
        ::closedir(d);
    }
    return n;
}

void first_notes_of_the_day_race() {
    constexpr int kWriters = 12;
    for (int round = 0; round < 60; ++round) {
        char pattern[] = "/tmp/tavik-notes-XXXXXX";
        const std::string ws = ::mkdtemp(pattern);
        auto store = MemoryStore::open(ws);
        CHECK(store.ok());
        if (!store.ok()) return;
        std::atomic<int> ready{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                ++ready;
                while (ready.load() < kWriters) std::this_thread::yield();
                CHECK(store.value().append_today("note-" + std::to_string(w)).ok());
            });
        }
        for (auto& t : writers) t.join();
        const std::string path = store.value().today_file();
        const std::vector<std::string> lines = lines_of(store.value().read_today());
        CHECK(lines.size() == kWriters + 2);
        if (lines.size() < 2) return;
        CHECK(lines[0].rfind("# ", 0) == 0);
        CHECK(lines[1].empty());
        std::vector<std::string> notes(lines.begin() + 2, lines.end());
        std::sort(notes.begin(), notes.end());
        std::vector<std::string> want;
        for (int w = 0; w < kWriters; ++w) want.push_back("note-" + std::to_string(w));
        std::sort(want.begin(), want.end());
        CHECK(notes == want);
        const std::string dir = ws + "/memory";
        CHECK_EQ(strays(dir, path.substr(path.rfind('/') + 1)), 0);
        std::system(("rm -rf '" + ws + "'").c_str());
    }
}

}  // namespace

int main() {
    first_notes_of_the_day_race();
    return check::finish();
}

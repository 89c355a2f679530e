// What the native tests of the scheduled services' loops run on: a clock
// of the test's own (no real sleeping), threads for the loops, the lines the
// loops write to standard error, and a folder for their files.
#pragma once
#include <asio.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "sched/loop.hpp"
#include "sched/run_flag.hpp"

using Steady = std::chrono::steady_clock;

// 2030-03-17 17:46:40 UTC, a whole multiple of 5 seconds, and 250 us past it.
inline constexpr std::int64_t kT0 = 1'900'000'000'000;
inline constexpr std::int64_t kT0us = kT0 * 1000 + 250;

template <class Pred>
inline bool wait_for(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = Steady::now() + limit;
    while (!done()) {
        if (Steady::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The threads that run the loops, each loop on a strand of its own. Made
// once and never destroyed, as the runtime is: a save's completion may still
// be posting to it from a thread of the blocking pool when a loop has ended.
inline asio::io_context& loop_threads() {
    static asio::io_context* io = [] {
        auto* io = new asio::io_context;
        static auto work = asio::make_work_guard(*io);
        for (int i = 0; i < 2; ++i) std::thread([io] { io->run(); }).detach();
        return io;
    }();
    return *io;
}

// Starts `work` on a new strand; the future is ready when it ends.
inline std::future<void> spawn(asio::awaitable<void> work) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    asio::co_spawn(asio::make_strand(loop_threads()), std::move(work), [done](std::exception_ptr ep) {
        if (ep)
            done->set_exception(ep);
        else
            done->set_value();
    });
    return f;
}

// Runs `work` to its end (bounded).
inline void run(asio::awaitable<void> work) {
    std::future<void> f = spawn(std::move(work));
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        check::fail(__FILE__, __LINE__, "work did not end");
        std::abort();  // the work still refers to the caller's frame
    }
    f.get();
}

// The lines written to standard error while one lives (descriptor 2 goes to a file).
class Stderr {
public:
    Stderr() {
        char name[] = "/tmp/tavik-sched-XXXXXX";
        fd_ = ::mkstemp(name);
        ::unlink(name);
        saved_ = ::dup(2);
        ::dup2(fd_, 2);
    }
    ~Stderr() { restore(); }
    std::vector<std::string> lines() {
        restore();
        std::string text(static_cast<std::size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
        if (::pread(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) text.clear();
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    int fd_ = -1;
    int saved_ = -1;
};

inline std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

#define CHECK_LINES(got, ...)                                                                 \
    do {                                                                                      \
        const std::vector<std::string> got_ = (got), want_ = __VA_ARGS__;                     \
        if (got_ != want_) check::fail(__FILE__, __LINE__, joined(got_) + "want:\n" + joined(want_)); \
    } while (0)

// A running flag, set unless told otherwise.
inline std::shared_ptr<tavik::sched::RunFlag> running_flag(bool set = true) {
    auto flag = std::make_shared<tavik::sched::RunFlag>();
    if (set) flag->set();
    return flag;
}

// A clock of the test's own: time moves only by the sleeps the loop takes
// (and by what a runner says). Each sleep is counted and its span kept;
// `at_sleep(n)` runs at the n-th (from 1), then the sleep numbered
// `stop_at_sleep` stops the loop (clears its flag), before the time moves.
// A sleep longer than `park_over` waits for real, for a stop to end it, and
// moves no time.
class FakeClock final : public tavik::sched::Clock {
public:
    std::int64_t now_us() override { return now; }
    Steady::duration sleep_room() override { return room; }
    asio::awaitable<void> sleep(tavik::sched::RunFlag& running, Steady::duration span) override {
        spans.push_back(span);
        sleeps.fetch_add(1);
        if (at_sleep) at_sleep(spans.size());
        if (spans.size() == stop_at_sleep) running.clear();
        if (span > park_over)
            co_await running.sleep(span);
        else  // the whole span, also when stopped: a stop may come just as a job falls due
            now += std::chrono::duration_cast<std::chrono::microseconds>(span).count();
    }

    std::int64_t now = kT0us;
    Steady::duration room = Steady::duration::max();
    Steady::duration park_over = Steady::duration::max();
    std::function<void(std::size_t)> at_sleep;
    std::size_t stop_at_sleep = 0;  // 0: none
    std::vector<Steady::duration> spans;
    std::atomic<std::size_t> sleeps{0};
};

inline std::vector<std::int64_t> span_us(const FakeClock& c) {
    std::vector<std::int64_t> out;
    for (auto s : c.spans) out.push_back(std::chrono::duration_cast<std::chrono::microseconds>(s).count());
    return out;
}

// A folder of the test's own, removed with its files at the end.
struct Folder {
    std::string path;
    Folder() {
        char name[] = "/tmp/tavik-sched-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~Folder() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// Runs `loop` with `clock` whose sleeps longer than a second wait for real,
// and clears `running` from this thread once the loop sleeps: the stop must
// wake it, and the loop end.
inline void stop_in_first_sleep(FakeClock& clock, tavik::sched::RunFlag& running, asio::awaitable<void> loop) {
    clock.park_over = std::chrono::seconds(1);
    std::future<void> f = spawn(std::move(loop));
    CHECK(wait_for([&] { return clock.sleeps.load() == 1; }));
    CHECK(f.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout);  // it does sleep
    running.clear();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        check::fail(__FILE__, __LINE__, "a stop did not wake the loop");
        std::abort();  // the loop still refers to the caller's frame
    }
}

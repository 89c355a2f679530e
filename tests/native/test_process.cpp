// sources: src/platform/process.cpp src/platform/fs.cpp src/platform/os.cpp src/rt/runtime.cpp
// libs: -pthread
// sanitize: thread address
// Child processes driven by the runtime and let go of in every way a call can
// end (answer, time limit, cancellation at any moment, dropped unstarted):
// every child is reaped, none is left a zombie.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "platform/process.hpp"
#include "rt/runtime.hpp"

using namespace tavik;
using Clock = std::chrono::steady_clock;

namespace {

// The children of this process: how many, and how many of them are zombies.
struct Children {
    int all = 0;
    int zombies = 0;
};

Children children() {
    Children c;
    const pid_t me = ::getpid();
    DIR* d = ::opendir("/proc");
    if (!d) return c;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        // A process may end while it is looked at: a failed read skips it.
        const int fd = ::open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        if (n <= 0) continue;
        const std::string stat(buf, static_cast<std::size_t>(n));
        const auto paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream rest(stat.substr(paren + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid != me) continue;
        ++c.all;
        if (state == "Z") ++c.zombies;
    }
    ::closedir(d);
    return c;
}

// Waits (bounded) until no child of this process is left.
Children wait_for_no_children() {
    const auto until = Clock::now() + std::chrono::seconds(20);
    Children c = children();
    while (c.all > 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c = children();
    }
    return c;
}

std::optional<platform::SpawnedChild> spawn(const char* command,
                                            const Clock::time_point* deadline = nullptr) {
    platform::SpawnedChild child;
    if (platform::spawn_shell(command, ".", child, nullptr, deadline) != 0) return std::nullopt;
    return child;
}

// A run of `command` that is cancelled `after` its start (never, when zero).
struct Run {
    explicit Run(asio::io_context& io) : strand(asio::make_strand(io)) {}
    asio::strand<asio::io_context::executor_type> strand;  // where the run and its signal live
    asio::cancellation_signal signal;
    std::atomic<bool> done{false};
};

void start_run(std::shared_ptr<Run> run, const char* command, const Clock::time_point* deadline) {
    auto child = spawn(command, deadline);
    CHECK(child.has_value());
    if (!child) {
        run->done = true;
        return;
    }
    auto strand = run->strand;
    asio::co_spawn(
        strand,
        [c = *child]() -> asio::awaitable<void> {
            platform::AsyncChild ac(co_await asio::this_coro::executor, c);
            std::size_t bytes = 0;
            co_await ac.run([&](platform::AsyncChild::Stream, std::string_view s) { bytes += s.size(); });
        },
        asio::bind_cancellation_slot(run->signal.slot(),
                                     asio::bind_executor(strand, [run](std::exception_ptr) { run->done = true; })));
}

void cancel_later(asio::io_context& io, std::shared_ptr<Run> run, std::chrono::microseconds after) {
    auto timer = std::make_shared<asio::steady_timer>(io, after);
    timer->async_wait([timer, run](std::error_code) {
        // The signal is emitted where the run's handlers run.
        asio::post(run->strand, [run] { run->signal.emit(asio::cancellation_type::terminal); });
    });
}

void wait_done(const std::vector<std::shared_ptr<Run>>& runs) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    for (auto& r : runs)
        while (!r->done && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (auto& r : runs) CHECK(r->done.load());
}

// Flooding and quiet commands cancelled at every moment of their run.
void cancelled_runs() {
    auto& io = rt::runtime_get();
    std::mt19937 rng(7);
    std::vector<std::shared_ptr<Run>> runs;
    const char* commands[] = {"yes", "sleep 0.05", "true", "echo hi; exit 3", "yes >&2"};
    for (int i = 0; i < 400; ++i) {
        auto run = std::make_shared<Run>(io);
        runs.push_back(run);
        asio::post(run->strand, [&io, run, command = commands[i % 5], delay = rng() % 20000] {
            start_run(run, command, nullptr);
            cancel_later(io, run, std::chrono::microseconds(delay));
        });
    }
    wait_done(runs);
    const Children left = wait_for_no_children();
    CHECK_EQ(left.zombies, 0);
    CHECK_EQ(left.all, 0);
}

// Commands that outlive their time limit, and ones that end with it.
void timed_out_runs() {
    auto& io = rt::runtime_get();
    std::vector<std::shared_ptr<Run>> runs;
    const auto deadline = Clock::now() + std::chrono::milliseconds(100);
    for (int i = 0; i < 150; ++i) {
        auto run = std::make_shared<Run>(io);
        runs.push_back(run);
        const char* command = i % 3 == 0 ? "sleep 0.3" : (i % 3 == 1 ? "yes" : "sleep 0.1");
        asio::post(run->strand, [run, command, deadline] { start_run(run, command, &deadline); });
    }
    wait_done(runs);
    const Children left = wait_for_no_children();
    CHECK_EQ(left.zombies, 0);
    CHECK_EQ(left.all, 0);
}

// Children let go of before anything awaited them (a call dropped before it
// started), on runtime threads and on a thread of their own.
void dropped_unstarted() {
    auto& io = rt::runtime_get();
    std::atomic<int> dropped{0};
    for (int i = 0; i < 200; ++i) {
        asio::post(io, [&io, &dropped, i] {
            if (auto c = spawn(i % 2 ? "true" : "sleep 0.02")) platform::AsyncChild(io.get_executor(), *c);
            ++dropped;
        });
    }
    for (int i = 0; i < 50; ++i)
        if (auto c = spawn("exit 1")) platform::AsyncChild(io.get_executor(), *c);
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (dropped < 200 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    CHECK_EQ(dropped.load(), 200);
    const Children left = wait_for_no_children();
    CHECK_EQ(left.zombies, 0);
    CHECK_EQ(left.all, 0);
}

// Runs to the end: the answer's exit code is the child's, and it is reaped.
void finished_runs() {
    auto& io = rt::runtime_get();
    std::atomic<int> right{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < 200; ++i) {
        auto child = spawn("exit 7");
        CHECK(child.has_value());
        if (!child) continue;
        asio::co_spawn(
            asio::make_strand(io),
            [c = *child, &right]() -> asio::awaitable<void> {
                platform::AsyncChild ac(co_await asio::this_coro::executor, c);
                auto ended = co_await ac.run([](platform::AsyncChild::Stream, std::string_view) {});
                if (ended && ended->first == 0 && ended->second == 7) ++right;
            },
            [&finished](std::exception_ptr) { ++finished; });
    }
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (finished < 200 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    CHECK_EQ(right.load(), 200);
    const Children left = wait_for_no_children();
    CHECK_EQ(left.all, 0);
}

}  // namespace

int main() {
    finished_runs();
    cancelled_runs();
    timed_out_runs();
    dropped_unstarted();
    return check::finish();
}

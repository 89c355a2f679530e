// Child processes: "/bin/sh -c <command>" started with posix_spawn (never
// fork: the host is threaded), its standard output and standard error on
// pipes that the runtime reads, and its end awaited through a pidfd.
//
// Each child is reaped by its own pid (never waitpid(-1), no SIGCHLD
// handler: both would take children away from Python's subprocess). A
// child let go of before it ended keeps running and is reaped in the
// background once it ends, so it leaves no zombie. A pidfd's readiness is
// taken as a hint only: the kernel may report the end a moment before the
// child can be waited for, and the wait is then retried.
#pragma once
#include <sys/types.h>

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::platform {

// A started child: its pid, the read ends of its output pipes (not
// blocking), a pidfd (-1 where the kernel has none), a timer for its
// deadline (-1 without one) and an epoll set that watches them all. Every
// descriptor is close-on-exec.
struct SpawnedChild {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    int pid_fd = -1;
    int timer_fd = -1;
    int events_fd = -1;
};

// The process environment as "NAME=value" entries. Copy it where nothing
// changes it meanwhile: in the host, with the interpreter lock held (Python
// changes the environment only so), never on a runtime thread.
using Environment = std::vector<std::string>;
Environment environment_snapshot();

// Starts "/bin/sh -c command" in `working_dir` with standard output and
// standard error piped, standard input inherited, the environment `env` (the
// process's own when null), no other descriptor, SIGPIPE and SIGXFSZ at their
// default action and no signal blocked. With a `deadline`, the child's wait
// ends there.
// Returns 0, or the errno of the failure (EINVAL for a NUL in the command or
// the folder; a folder that cannot be entered fails the start).
int spawn_shell(const std::string& command, const std::string& working_dir, SpawnedChild& child,
                const Environment* env = nullptr,
                const std::chrono::steady_clock::time_point* deadline = nullptr);

// Reaps the child if it has ended, without waiting: 1 when it ended (`code`
// is its exit status, or 128+N when signal N ended it), 0 while it runs, -1
// on failure with errno set. A child reaped elsewhere (SIGCHLD ignored,
// another thread's waitpid(-1)) is a failure, ECHILD: its status is lost.
int try_reap(pid_t pid, int pid_fd, int& code);

// The exit code of a status from waitpid/waitid: the exit status, or 128+N
// for a child ended by signal N.
int exit_code_of_status(int status);

// A spawned child driven by an asio executor. One readiness wait covers both
// pipes and the child's end, so a short command costs a single wake-up.
class AsyncChild {
public:
    AsyncChild(const asio::any_io_executor& ex, const SpawnedChild& c);
    AsyncChild(const AsyncChild&) = delete;
    AsyncChild& operator=(const AsyncChild&) = delete;
    // Closes the pipes; a child that has not been reaped yet is reaped in
    // the background when it ends.
    ~AsyncChild();

    // Which pipe a piece of output came from.
    enum class Stream { out, err };
    using Sink = std::function<void(Stream, std::string_view)>;

    // Reads both pipes to their end, handing every piece read to `sink`, and
    // reaps the child. {0, exit code}, or the errno of the first failure:
    // of the wait, else of standard output, else of standard error. Nothing
    // when the deadline passed first.
    asio::awaitable<std::optional<std::pair<int, int>>> run(const Sink& sink);

private:
    // Takes what is ready on the pipes and the child; true when all ended.
    bool take_ready(const Sink& sink);
    void read_pipe(int& fd, int& failure, Stream which, const Sink& sink);
    // Reaps the child if it ended (its end or the wait's failure noted).
    bool reap_if_ended(int pid_fd);

    pid_t pid_;
    bool reaped_ = false;
    int out_fd_;
    int err_fd_;
    int pid_fd_;
    int timer_fd_;
    bool timed_out_ = false;
    bool exit_seen_ = false;  // the pidfd reported the end before the child was reapable
    int wait_failure_ = 0;
    int exit_code_ = 0;
    int out_failure_ = 0;
    int err_failure_ = 0;
    std::vector<char> buf_;
    asio::posix::stream_descriptor events_;
};

}  // namespace tavik::platform

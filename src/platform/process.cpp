#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/fs.hpp"

extern char** environ;

namespace tavik::platform {

namespace {

#ifndef P_PIDFD
constexpr idtype_t kPidfdIdType = static_cast<idtype_t>(3);
#else
constexpr idtype_t kPidfdIdType = P_PIDFD;
#endif

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A pipe whose ends are close-on-exec and numbered 3 or above, so that
// putting the write end on 1 or 2 in the child always makes a new descriptor.
int make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    for (int k = 0; k < 2; ++k) {
        if (fds[k] >= 3) continue;
        const int moved = ::fcntl(fds[k], F_DUPFD_CLOEXEC, 3);
        const int err = errno;
        ::close(fds[k]);
        fds[k] = moved;
        if (moved < 0) {
            close_fd(fds[0]);
            close_fd(fds[1]);
            return err;
        }
    }
    return 0;
}

// Which descriptor an event of a child's epoll set is about.
enum : std::uint32_t { kOutTag = 1, kErrTag = 2, kPidTag = 3, kTimerTag = 4 };

int watch_fd(int events_fd, int fd, std::uint32_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = tag;
    return ::epoll_ctl(events_fd, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

int set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    return 0;
}

// A timer that turns readable at `deadline` (a time already past included).
int open_deadline_timer(std::chrono::steady_clock::time_point deadline, int& fd) {
    // The steady clock is CLOCK_MONOTONIC.
    fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) return errno;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    // An all-zero value would disarm the timer instead.
    if (when.it_value.tv_sec <= 0 && when.it_value.tv_nsec <= 0) when.it_value.tv_nsec = 1;
    return ::timerfd_settime(fd, TFD_TIMER_ABSTIME, &when, nullptr) == 0 ? 0 : errno;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by default
    return fd >= 0 ? static_cast<int>(fd) : -1;
#else
    (void)pid;
    return -1;
#endif
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool have_actions = false;
    bool have_attr = false;
    ~SpawnSetup() {
        if (have_actions) posix_spawn_file_actions_destroy(&actions);
        if (have_attr) posix_spawnattr_destroy(&attr);
    }
};

// Reaps `pid` once it ends. A pidfd (owned from here on) tells when the
// child has ended; the kernel may report that a moment before the child can
// be waited for, so a readiness that finds the child not yet reapable, and a
// child without a pidfd, are polled for with a pause that grows (from 1 ms
// after a readiness, from 10 ms without one, to a second). Every step holds
// the state alive, so the child is reaped whatever happens to its call.
void reap_when_ended(const asio::any_io_executor& ex, pid_t pid, int pid_fd) {
    struct Reaper : std::enable_shared_from_this<Reaper> {
        Reaper(const asio::any_io_executor& e, pid_t p) : timer(e), watch(e), pid(p) {}
        asio::steady_timer timer;
        asio::posix::stream_descriptor watch;  // the pidfd, when the reactor can watch it
        int unwatched_fd = -1;                  // else the pidfd, if any
        pid_t pid;
        std::chrono::milliseconds pause{10};

        ~Reaper() { close_fd(unwatched_fd); }  // `watch` closes its own

        bool reaped() {
            int code = 0;
            return try_reap(pid, watch.is_open() ? watch.native_handle() : unwatched_fd, code) != 0;
        }
        void wait_for_exit() {
            watch.async_wait(asio::posix::stream_descriptor::wait_read,
                             [self = shared_from_this()](std::error_code) {
                                 // Readable: ended, or about to be reapable.
                                 self->pause = std::chrono::milliseconds(1);
                                 self->poll();
                             });
        }
        void poll() {
            if (reaped()) return;
            timer.expires_after(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(1000));
            timer.async_wait([self = shared_from_this()](std::error_code) { self->poll(); });
        }
    };
    auto r = std::make_shared<Reaper>(ex, pid);
    if (pid_fd >= 0) {
        std::error_code ec;
        r->watch.assign(pid_fd, ec);
        if (ec) r->unwatched_fd = pid_fd;
    }
    if (r->reaped()) return;
    if (r->watch.is_open())
        r->wait_for_exit();
    else
        r->poll();
}

}  // namespace

int exit_code_of_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

int try_reap(pid_t pid, int pid_fd, int& code) {
    if (pid_fd >= 0) {
        siginfo_t info{};
        int rc;
        do rc = ::waitid(kPidfdIdType, static_cast<id_t>(pid_fd), &info, WEXITED | WNOHANG);
        while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            if (info.si_pid == 0) return 0;
            code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
            return 1;
        }
        if (errno != EINVAL) return -1;
        // A kernel with pidfds but without waitid on them: by pid.
    }
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    if (r == 0) return 0;
    code = exit_code_of_status(status);
    return 1;
}

Environment environment_snapshot() {
    Environment env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

int spawn_shell(const std::string& command, const std::string& working_dir, SpawnedChild& child,
                const Environment* env, const std::chrono::steady_clock::time_point* deadline) {
    if (has_nul(command) || has_nul(working_dir)) return EINVAL;
    std::vector<char*> envp;
    if (env) {
        envp.reserve(env->size() + 1);
        for (const std::string& entry : *env) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int events = -1;
    int timer = -1;
    auto close_all = [&] {
        close_fd(timer);
        close_fd(out[0]);
        close_fd(out[1]);
        close_fd(err[0]);
        close_fd(err[1]);
        close_fd(events);
    };
    int setup = make_pipe(out);
    if (setup == 0) setup = make_pipe(err);
    // The read ends are ours alone: the child gets only the write ends.
    if (setup == 0) setup = set_nonblocking(out[0]);
    if (setup == 0) setup = set_nonblocking(err[0]);
    if (setup == 0) {
        events = ::epoll_create1(EPOLL_CLOEXEC);
        if (events < 0) setup = errno;
    }
    if (setup == 0) setup = watch_fd(events, out[0], kOutTag);
    if (setup == 0) setup = watch_fd(events, err[0], kErrTag);
    if (setup == 0 && deadline) setup = open_deadline_timer(*deadline, timer);
    if (setup == 0 && deadline) setup = watch_fd(events, timer, kTimerTag);
    if (setup != 0) {
        close_all();
        return setup;
    }
    int rc = 0;
    pid_t pid = -1;
    {
        SpawnSetup s;
        rc = posix_spawn_file_actions_init(&s.actions);
        s.have_actions = rc == 0;
        if (rc == 0) rc = posix_spawnattr_init(&s.attr);
        s.have_attr = s.have_actions && rc == 0;
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out[1], STDOUT_FILENO);
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, err[1], STDERR_FILENO);
        if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&s.actions, working_dir.c_str());
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
        // Only the three standard streams reach the command, as with
        // Python's subprocess: a descriptor that some library left
        // inheritable would otherwise keep its file or socket open.
        if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
#endif
        sigset_t defaults, mask;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXFSZ);
        sigemptyset(&mask);
        if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &defaults);
        if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &mask);
        if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        if (rc == 0) {
            char sh[] = "sh";
            char dash_c[] = "-c";
            char* argv[] = {sh, dash_c, const_cast<char*>(command.c_str()), nullptr};
            rc = posix_spawn(&pid, "/bin/sh", &s.actions, &s.attr, argv, env ? envp.data() : environ);
        }
    }
    close_fd(out[1]);
    close_fd(err[1]);
    if (rc != 0) {
        close_all();
        return rc;
    }
    child.pid = pid;
    child.out_fd = out[0];
    child.err_fd = err[0];
    child.pid_fd = open_pidfd(pid);
    // Without the pidfd in the set the child's end is polled for instead.
    if (child.pid_fd >= 0 && watch_fd(events, child.pid_fd, kPidTag) != 0) close_fd(child.pid_fd);
    child.timer_fd = timer;
    child.events_fd = events;
    return 0;
}

AsyncChild::AsyncChild(const asio::any_io_executor& ex, const SpawnedChild& c)
    : pid_(c.pid), out_fd_(c.out_fd), err_fd_(c.err_fd), pid_fd_(c.pid_fd), timer_fd_(c.timer_fd), events_(ex) {
    std::error_code ec;
    events_.assign(c.events_fd, ec);
    if (ec) {
        ::close(c.events_fd);
        wait_failure_ = ec.value();
    }
}

AsyncChild::~AsyncChild() {
    close_fd(timer_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    if (reaped_) {
        close_fd(pid_fd_);
        return;
    }
    // Still running, or ended and not reaped yet: reaped in the background.
    reap_when_ended(events_.get_executor(), pid_, std::exchange(pid_fd_, -1));
}

void AsyncChild::read_pipe(int& fd, int& failure, Stream which, const Sink& sink) {
    if (fd < 0) return;
    if (buf_.empty()) buf_.resize(65536);
    const ssize_t n = ::read(fd, buf_.data(), buf_.size());
    if (n > 0) {
        sink(which, std::string_view(buf_.data(), static_cast<std::size_t>(n)));
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n < 0) failure = errno;
    close_fd(fd);  // also leaves the epoll set
}

bool AsyncChild::reap_if_ended(int pid_fd) {
    int code = 0;
    const int r = try_reap(pid_, pid_fd, code);
    if (r == 0) return false;
    reaped_ = true;  // reaped, or no longer ours to reap
    if (r > 0)
        exit_code_ = code;
    else
        wait_failure_ = errno;
    return true;
}

bool AsyncChild::take_ready(const Sink& sink) {
    epoll_event evs[3];
    int n;
    do n = ::epoll_wait(events_.native_handle(), evs, 3, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        // The set cannot be read: stop here; the child is reaped in the
        // background once it ends.
        wait_failure_ = errno;
        return true;
    }
    for (int k = 0; k < n; ++k) {
        switch (evs[k].data.u32) {
        case kOutTag:
            read_pipe(out_fd_, out_failure_, Stream::out, sink);
            break;
        case kErrTag:
            read_pipe(err_fd_, err_failure_, Stream::err, sink);
            break;
        case kPidTag:
            if (!reaped_ && !reap_if_ended(pid_fd_)) {
                // Ended, but not reapable yet: the pidfd stays readable, so it
                // leaves the set and the child's end is polled for below.
                ::epoll_ctl(events_.native_handle(), EPOLL_CTL_DEL, pid_fd_, nullptr);
                exit_seen_ = true;
            }
            if (reaped_) close_fd(pid_fd_);
            break;
        case kTimerTag:
            timed_out_ = true;
            break;
        default:
            break;
        }
    }
    // A run that ended together with its deadline counts as ended.
    const bool ended = out_fd_ < 0 && err_fd_ < 0 && (reaped_ || pid_fd_ < 0 || exit_seen_);
    if (ended) timed_out_ = false;
    return ended || timed_out_;
}

asio::awaitable<std::optional<std::pair<int, int>>> AsyncChild::run(const Sink& sink) {
    if (!events_.is_open()) co_return std::pair{wait_failure_, 0};
    for (;;) {
        if (take_ready(sink)) break;
        co_await events_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    }
    if (timed_out_) co_return std::nullopt;
    // The pipes have ended and the child has not been reaped (no pidfd, or
    // one that turned readable a moment before the child could be waited
    // for): poll for its end, with a pause that grows, until the deadline.
    asio::steady_timer pause_timer(events_.get_executor());
    std::chrono::milliseconds pause(1);
    while (!reaped_ && wait_failure_ == 0) {
        if (reap_if_ended(pid_fd_)) break;
        std::uint64_t expirations = 0;
        if (timer_fd_ >= 0 && ::read(timer_fd_, &expirations, sizeof expirations) == sizeof expirations)
            co_return std::nullopt;
        pause_timer.expires_after(pause);
        co_await pause_timer.async_wait(asio::use_awaitable);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    if (wait_failure_ != 0) co_return std::pair{wait_failure_, 0};
    if (out_failure_ != 0) co_return std::pair{out_failure_, 0};
    if (err_failure_ != 0) co_return std::pair{err_failure_, 0};
    co_return std::pair{0, exit_code_};
}

}  // namespace tavik::platform

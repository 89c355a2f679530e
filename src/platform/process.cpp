#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// Waits, without a pidfd, by polling the pid with a growing pause.
asio::awaitable<std::pair<int, int>> poll_until_reaped(pid_t pid) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::chrono::milliseconds pause(1);
    for (;;) {
        int code = 0;
        const int r = try_reap(pid, -1, code);
        if (r > 0) co_return std::pair{0, code};
        if (r < 0) co_return std::pair{errno, 0};
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// Reaps `pid` once it ends, polling with a pause that grows to a second.
void reap_later_by_polling(const asio::any_io_executor& ex, pid_t pid) {
    struct Poll : std::enable_shared_from_this<Poll> {
        Poll(const asio::any_io_executor& e, pid_t p) : timer(e), pid(p) {}
        asio::steady_timer timer;
        pid_t pid;
        std::chrono::milliseconds pause{10};
        void step() {
            int code = 0;
            if (try_reap(pid, -1, code) != 0) return;  // reaped, or not ours any more
            timer.expires_after(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(1000));
            timer.async_wait([self = shared_from_this()](std::error_code) { self->step(); });
        }
    };
    std::make_shared<Poll>(ex, pid)->step();
}

// A wait that finds no child: with SIGCHLD ignored the system reaps
// children itself, so an ended child of ours is gone with its status. Taken
// as an exit with 0, as Python's subprocess does; other failures stay -1.
int ended_unseen(int& code) {
    if (errno != ECHILD) return -1;
    code = 0;
    return 1;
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
        if (errno == ECHILD) return ended_unseen(code);
        if (errno != EINVAL) return -1;
        // A kernel with pidfds but without waitid on them: by pid.
    }
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r < 0) return ended_unseen(code);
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
                const Environment* env) {
    if (has_nul(command) || has_nul(working_dir)) return EINVAL;
    std::vector<char*> envp;
    if (env) {
        envp.reserve(env->size() + 1);
        for (const std::string& entry : *env) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (int rc = make_pipe(out)) return rc;
    if (int rc = make_pipe(err)) {
        close_fd(out[0]);
        close_fd(out[1]);
        return rc;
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
        close_fd(out[0]);
        close_fd(err[0]);
        return rc;
    }
    child.pid = pid;
    child.out_fd = out[0];
    child.err_fd = err[0];
    child.pid_fd = open_pidfd(pid);
    return 0;
}

AsyncChild::AsyncChild(const asio::any_io_executor& ex, const SpawnedChild& c)
    : pid_(c.pid), out_(ex, c.out_fd), err_(ex, c.err_fd), pidfd_(ex) {
    if (c.pid_fd >= 0) pidfd_.assign(c.pid_fd);
}

AsyncChild::~AsyncChild() {
    if (reaped_) return;
    int code = 0;
    const int fd = pidfd_.is_open() ? pidfd_.native_handle() : -1;
    if (try_reap(pid_, fd, code) != 0) return;  // ended meanwhile (or not ours any more)
    if (fd < 0) {
        reap_later_by_polling(out_.get_executor(), pid_);
        return;
    }
    // The pidfd turns readable when the child ends; reap it then.
    auto watch = std::make_shared<asio::posix::stream_descriptor>(std::move(pidfd_));
    watch->async_wait(asio::posix::stream_descriptor::wait_read, [watch, pid = pid_](std::error_code) {
        int c = 0;
        try_reap(pid, watch->native_handle(), c);
    });
}

asio::awaitable<std::pair<int, int>> AsyncChild::wait() {
    if (!pidfd_.is_open()) {
        auto r = co_await poll_until_reaped(pid_);
        reaped_ = true;  // reaped, or no longer ours to reap
        co_return r;
    }
    for (;;) {
        int code = 0;
        const int r = try_reap(pid_, pidfd_.native_handle(), code);
        if (r > 0) {
            reaped_ = true;
            co_return std::pair{0, code};
        }
        if (r < 0) {
            reaped_ = true;
            co_return std::pair{errno, 0};
        }
        co_await pidfd_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    }
}

}  // namespace tavik::platform

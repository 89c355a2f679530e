#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

namespace tavik::platform {

namespace {

// Unnamed files can be given a name only through /proc/self/fd.
bool can_link_unnamed_files() {
    static const bool ok = ::access("/proc/self/fd", X_OK) == 0;
    return ok;
}

// Six letters and digits, new on every call in this process (the pid in a
// temporary name tells processes apart; a name left by an earlier process
// of the same pid is stepped over).
std::string next_tag() {
    static constexpr char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    static std::atomic<unsigned long long> counter{0};
    unsigned long long n = counter.fetch_add(1, std::memory_order_relaxed);
    std::string tag(6, '0');
    for (auto it = tag.rbegin(); it != tag.rend(); ++it, n /= 62) *it = kChars[n % 62];
    return tag;
}

// "." + prefix + "-" + pid + "-" + tag + ".tmp"
std::string temp_name(std::string_view prefix, std::string_view tag) {
    std::string name = ".";
    name.append(prefix);
    name += '-';
    name += std::to_string(::getpid());
    name += '-';
    name.append(tag);
    name += ".tmp";
    return name;
}

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The writer's pid of a temporary name of `prefix`; 0 for any other name.
pid_t temp_name_pid(std::string_view name, std::string_view prefix) {
    static constexpr std::string_view kTail = ".tmp";
    if (name.size() < 1 + prefix.size() + 1 || name[0] != '.' || name.substr(1, prefix.size()) != prefix) return 0;
    name.remove_prefix(1 + prefix.size());
    if (name.front() != '-') return 0;
    name.remove_prefix(1);
    long long pid = 0;
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') {
        pid = pid * 10 + (name[digits] - '0');
        if (++digits > 9) return 0;
    }
    if (digits == 0 || pid <= 0) return 0;
    name.remove_prefix(digits);
    if (name.size() != 1 + 6 + kTail.size() || name.front() != '-' || name.substr(7) != kTail) return 0;
    for (const char c : name.substr(1, 6)) {
        if (!is_alnum(c)) return 0;
    }
    return static_cast<pid_t>(pid);
}

}  // namespace

std::string join_path(std::string_view base, std::string_view name) {
    if (!name.empty() && name.front() == '/') return std::string(name);
    if (base.empty()) return std::string(name);
    std::string out(base);
    if (out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

void close_keep_errno(int fd) {
    const int err = errno;
    ::close(fd);
    errno = err;
}

bool write_all(int fd, std::string_view data, std::size_t* written) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (written) *written = done;
    return done == data.size();
}

bool path_exists(const std::string& path) {
    struct stat st;
    return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

namespace {

// Why a file of this mode is not opened: EISDIR for a folder, EINVAL for
// anything else that is not a regular file; 0 for a regular file.
int not_regular_error(mode_t mode) {
    if (S_ISREG(mode)) return 0;
    return S_ISDIR(mode) ? EISDIR : EINVAL;
}

// Why a save never renames over a file of this mode (a character device is
// written in place instead): EISDIR for a folder, EINVAL for the rest.
int not_replaceable_error(mode_t mode) { return S_ISDIR(mode) ? EISDIR : EINVAL; }

// Opens `path` with `flags` and keeps the descriptor only when it names a
// regular file. O_NONBLOCK: opening a FIFO never waits for its peer;
// O_NOCTTY: a terminal never becomes the controlling one.
int open_checked(const std::string& path, int flags, struct stat* st_out) {
    if (has_nul(path)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) {
        // A FIFO without a reader, a socket, or a device without its driver
        // fails the open itself (ENXIO): refused like what opens and is not
        // a regular file.
        struct stat st;
        if (errno == ENXIO && ::stat(path.c_str(), &st) == 0 && not_regular_error(st.st_mode) != 0)
            errno = not_regular_error(st.st_mode);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        close_keep_errno(fd);
        return -1;
    }
    if (const int refused = not_regular_error(st.st_mode)) {
        ::close(fd);
        errno = refused;
        return -1;
    }
    if (st_out) *st_out = st;
    return fd;
}

}  // namespace

int open_regular_file(const std::string& path, struct stat* st_out) {
    return open_checked(path, O_RDONLY, st_out);
}

int open_regular_file_for_writing(const std::string& path) {
    // Emptied only once it is known to be a regular file.
    const int fd = open_checked(path, O_WRONLY | O_CREAT, nullptr);
    if (fd < 0) return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 || ::ftruncate(fd, 0) != 0) {
        close_keep_errno(fd);
        return -1;
    }
    return fd;
}

int open_device_for_writing(const std::string& path) {
    if (has_nul(path)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (fd < 0) {
        // A FIFO without a reader or a socket fails the open itself (ENXIO).
        if (errno == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISCHR(st.st_mode))
            errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        close_keep_errno(fd);
        return -1;
    }
    if (!S_ISCHR(st.st_mode)) {
        ::close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        close_keep_errno(fd);
        return -1;
    }
    return fd;
}

int write_to_device(const std::string& path, std::string_view data, bool* wrote) {
    if (wrote) *wrote = false;
    const int fd = open_device_for_writing(path);
    if (fd < 0) return errno;
    if (wrote) *wrote = true;
    int err = write_all(fd, data) ? 0 : errno;
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    return err;
}

SaveTarget save_target(const std::string& path, bool follow_links) {
    using Kind = SaveTarget::Kind;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return {Kind::replace, path};
    if (S_ISLNK(st.st_mode)) {
        if (!follow_links) return {Kind::replace, path};
        // A link to nothing is replaced itself. A target that cannot be looked
        // at (a folder that may not be entered, a loop of links, an I/O error)
        // fails the save: replacing the link would cut it off from its file.
        if (::stat(path.c_str(), &st) != 0)
            return errno == ENOENT ? SaveTarget{Kind::replace, path} : SaveTarget{Kind::refuse, path, errno};
        if (S_ISREG(st.st_mode)) {
            char* real = ::realpath(path.c_str(), nullptr);
            if (!real) return errno == ENOENT ? SaveTarget{Kind::replace, path} : SaveTarget{Kind::refuse, path, errno};
            std::string target(real);
            std::free(real);
            return {Kind::replace, std::move(target)};
        }
    }
    if (S_ISREG(st.st_mode)) return {Kind::replace, path};
    if (S_ISCHR(st.st_mode)) return {Kind::write_in_place, path};
    return {Kind::refuse, path, not_replaceable_error(st.st_mode)};
}

FileStamp FileStamp::of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

bool FileStamp::settled_before(std::int64_t when_ns, std::int64_t margin_ns) const {
    return mtime_ns < when_ns - margin_ns && ctime_ns < when_ns - margin_ns;
}

std::int64_t file_clock_ns() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::size_t BoundedRead::limit_for(const struct stat& st) {
    return st.st_size > 0 ? static_cast<std::size_t>(-1) : kUnsizedFileLimit;
}

long BoundedRead::read(char* buf, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd_, buf, n);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (static_cast<std::size_t>(got) > left_) {
            errno = EFBIG;
            return -1;
        }
        left_ -= static_cast<std::size_t>(got);
        return got;
    }
}

std::optional<std::string> read_whole_file(const std::string& path) {
    struct stat st;
    const int fd = open_regular_file(path, &st);
    if (fd < 0) return std::nullopt;
    BoundedRead in(fd, BoundedRead::limit_for(st));
    std::string data;
    int err = 0;
    try {
        if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
        char buf[65536];
        for (;;) {
            const long n = in.read(buf, sizeof buf);
            if (n > 0) {
                data.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0) err = errno;
            break;
        }
    } catch (const std::bad_alloc&) {
        err = ENOMEM;
    }
    ::close(fd);
    if (err != 0) {
        errno = err;
        return std::nullopt;
    }
    return data;
}

// ---------------------------------------------------------------- names aside

std::optional<std::string> rename_aside(int dir_fd, const std::string& from, const std::string& stem) {
    // "<stem>-2026-01-02T03-04-05.000006": UTC, with no colon in the name.
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc;
    char stamp[40] = "";
    if (::gmtime_r(&now.tv_sec, &utc)) {
        const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &utc);
        std::snprintf(stamp + n, sizeof stamp - n, ".%06ld", now.tv_nsec / 1000);
    }
    std::string aside = stem + "-" + stamp;
    const std::size_t plain = aside.size();
    // Where the file system cannot refuse to replace: the name is looked at
    // first. True when `from` went to `aside`; false with errno kept.
    const auto look_then_rename = [&] {
        struct stat st;
        if (::fstatat(dir_fd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
            return false;
        }
        return ::renameat(dir_fd, from.c_str(), dir_fd, aside.c_str()) == 0;
    };
    for (int n = 1; n <= 1000; ++n) {
#ifdef RENAME_NOREPLACE
        bool moved = ::renameat2(dir_fd, from.c_str(), dir_fd, aside.c_str(), RENAME_NOREPLACE) == 0;
        if (!moved && (errno == EINVAL || errno == ENOSYS)) moved = look_then_rename();
#else
        const bool moved = look_then_rename();
#endif
        if (moved) return aside;
        if (errno != EEXIST) return std::nullopt;
        aside.resize(plain);
        aside += '-';
        aside += std::to_string(n);
    }
    return std::nullopt;
}

std::optional<std::string> set_aside(const std::string& path) { return rename_aside(AT_FDCWD, path, path + ".unreadable"); }

// ---------------------------------------------------------------- temporary files

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(other.fd_), dir_fd_(other.dir_fd_), prefix_(std::move(other.prefix_)), name_(std::move(other.name_)) {
    other.fd_ = -1;
    other.dir_fd_ = -1;
    other.name_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        discard();
        fd_ = other.fd_;
        dir_fd_ = other.dir_fd_;
        prefix_ = std::move(other.prefix_);
        name_ = std::move(other.name_);
        other.fd_ = -1;
        other.dir_fd_ = -1;
        other.name_.clear();
    }
    return *this;
}

namespace {

// How many taken temporary names a writer steps over before it gives up.
constexpr int kNameAttempts = 1000;

// Makes a new temporary name of `prefix` with `make(name)` (true, or false
// with errno), stepping over names that are taken (EEXIST): the name, or
// nullopt with errno kept.
template <class Make>
std::optional<std::string> take_temp_name(std::string_view prefix, Make make) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = temp_name(prefix, next_tag());
        if (make(name)) return name;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;  // errno is EEXIST
}

}  // namespace

std::optional<TempFile> TempFile::create(const std::string& dir, std::string_view prefix, bool allow_unnamed) {
    if (has_nul(dir) || has_nul(prefix)) {
        errno = EINVAL;
        return std::nullopt;
    }
    TempFile file;
    file.prefix_ = std::string(prefix);
    file.dir_fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (file.dir_fd_ < 0) return std::nullopt;
#ifdef O_TMPFILE
    if (allow_unnamed && can_link_unnamed_files()) {
        const int fd = ::openat(file.dir_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)::flock(fd, LOCK_EX | LOCK_NB);
            file.fd_ = fd;
            return file;
        }
        // Not supported by this file system: a named file below.
    }
#endif
    std::optional<std::string> name = take_temp_name(prefix, [&file](const std::string& n) {
        file.fd_ = ::openat(file.dir_fd_, n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return file.fd_ >= 0;
    });
    if (!name) return std::nullopt;  // the folder is closed with `file`, errno kept
    (void)::flock(file.fd_, LOCK_EX | LOCK_NB);
    file.name_ = std::move(*name);
    return file;
}

// The checks both ways of putting the file in place start with; false (the
// file discarded, errno set) when it cannot be put at `path`.
bool TempFile::ready_for(const std::string& path) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    if (has_nul(path)) {
        discard();
        errno = EINVAL;
        return false;
    }
    return true;
}

// Links the unnamed file (a file with a name: no) at `path` (relative to
// `dir_fd`) through /proc.
int TempFile::link_unnamed(int dir_fd, const char* path) const {
    char proc[48];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
    return ::linkat(AT_FDCWD, proc, dir_fd, path, AT_SYMLINK_FOLLOW);
}

bool TempFile::fail() {
    const int err = errno;
    discard();
    errno = err;
    return false;
}

namespace {

// What a save may rename over: a regular file, a link (a name, whatever it
// names) or nothing.
bool replaceable(mode_t mode) { return S_ISREG(mode) || S_ISLNK(mode); }

// Copies the whole of `from` (read from its start, its offset untouched) to
// the character device `path`. 0, or the errno of the failure.
int copy_to_device(int from, const std::string& path) {
    const int fd = open_device_for_writing(path);
    if (fd < 0) return errno;
    int err = 0;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(from, buf, sizeof buf, at);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (!write_all(fd, std::string_view(buf, static_cast<std::size_t>(n)))) {
            err = errno;
            break;
        }
        at += n;
    }
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    return err;
}

// How often a save starts over when a file appears at its target between two
// of its steps, before it gives up with EEXIST.
constexpr int kPlaceAttempts = 64;


}  // namespace

#ifdef RENAME_EXCHANGE
// After what was swapped out has been swapped back to `path`: the temporary
// name holds this file again, unless the swap back failed or another process
// put a file of its own at `path` in between (the swap back then brought that
// one out). What the name holds that is not this file goes back to `path`
// while nothing is there, else beside it (rename_aside); it never stays
// under the temporary name, where a sweep would remove it. 0, or the errno
// when it could be moved neither way. Either way the name is then no longer
// this file's.
int TempFile::release_foreign(const std::string& path) {
    struct stat mine, now;
    if (::fstatat(dir_fd_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        name_.clear();  // nothing there, or nothing that can be told apart: left alone
        return 0;
    }
    if (::fstat(fd_, &mine) == 0 && now.st_dev == mine.st_dev && now.st_ino == mine.st_ino) return 0;
    const std::string foreign = std::move(name_);
    name_.clear();
    if (::renameat2(dir_fd_, foreign.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const std::size_t slash = path.rfind('/');
    const std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
    return rename_aside(dir_fd_, foreign, base + ".displaced") ? 0 : errno;
}
#endif

bool TempFile::replace_with(const std::string& path) {
    if (!ready_for(path)) return false;
    if (name_.empty()) {
        // A target that exists cannot be linked over: link under a temporary
        // name, then rename. The file stays locked until it is closed.
        std::optional<std::string> name =
            take_temp_name(prefix_, [this](const std::string& n) { return link_unnamed(dir_fd_, n.c_str()) == 0; });
        if (!name) return fail();
        name_ = std::move(*name);
    }
    const std::string tmp = name_;
    const auto placed = [this] {
        name_.clear();
        discard();
        return true;
    };
    // A save never renames over what is at `path` unless it may replace it:
    // a character device takes the content in place, the rest is refused.
    const auto not_replaced = [this, &path](mode_t mode) {
        const int err = S_ISCHR(mode) ? copy_to_device(fd_, path) : not_replaceable_error(mode);
        discard();
        errno = err;
        return err == 0;
    };
#ifdef RENAME_EXCHANGE
    // What is at `path` may change at any moment (another process), so it is
    // looked at only once it has been moved out of the way: the two names are
    // swapped in one step, and what comes back under the temporary name is
    // removed when a save may replace it, else swapped back.
    bool swaps = true;
    for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
        if (::renameat2(dir_fd_, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
            struct stat old;
            if (::fstatat(dir_fd_, tmp.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 || replaceable(old.st_mode)) {
                ::unlinkat(dir_fd_, tmp.c_str(), 0);
                return placed();
            }
            const bool back = ::renameat2(dir_fd_, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0;
            int err = back ? 0 : errno;
            if (const int stuck = release_foreign(path); stuck != 0 && err == 0) err = stuck;
            if (err != 0) {
                discard();
                errno = err;
                return false;
            }
            return not_replaced(old.st_mode);
        }
        if (errno == ENOENT) {
            // Nothing at `path` (or no such folder): the file goes there only
            // while nothing is.
            if (::renameat2(dir_fd_, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return placed();
            if (errno == EEXIST) continue;  // something came meanwhile
        }
        if (errno != EINVAL && errno != ENOSYS) return fail();
        swaps = false;  // a file system that cannot swap names: look, then rename
        break;
    }
    if (swaps) {
        errno = EEXIST;  // files kept coming and going
        return fail();
    }
#endif
    struct stat old;
    if (::lstat(path.c_str(), &old) == 0 && !replaceable(old.st_mode)) return not_replaced(old.st_mode);
    if (::renameat(dir_fd_, tmp.c_str(), AT_FDCWD, path.c_str()) != 0) return fail();
    return placed();
}

bool TempFile::place_new(const std::string& path) {
    if (!ready_for(path)) return false;
    const int rc = name_.empty() ? link_unnamed(AT_FDCWD, path.c_str())
                                 : ::linkat(dir_fd_, name_.c_str(), AT_FDCWD, path.c_str(), 0);
    if (rc != 0) return fail();
    discard();  // the temporary name goes; the file stays at `path`
    return true;
}

void TempFile::discard() {
    const int err = errno;
    if (fd_ >= 0) {
        if (!name_.empty()) ::unlinkat(dir_fd_, name_.c_str(), 0);
        ::close(fd_);
    }
    if (dir_fd_ >= 0) ::close(dir_fd_);
    fd_ = -1;
    dir_fd_ = -1;
    name_.clear();
    errno = err;
}

bool remove_if_stale_temp_file(int dir_fd, std::string_view name, std::string_view prefix) {
    const pid_t pid = temp_name_pid(name, prefix);
    if (pid == 0 || pid == ::getpid()) return false;
    // A process that still exists (or that we may not signal) may be writing.
    if (::kill(pid, 0) == 0 || errno != ESRCH) return false;
    const std::string entry(name);
    const int fd = ::openat(dir_fd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    bool removed = false;
    struct stat st, now;
    // A writer holds the lock while the file is open, also one whose pid this
    // process cannot see; the name must still be the file that was checked.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dir_fd, entry.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino) {
        removed = ::unlinkat(dir_fd, entry.c_str(), 0) == 0;
    }
    ::close(fd);
    return removed;
}

void remove_stale_temp_files(const std::string& dir, std::string_view prefix) {
    if (has_nul(dir)) return;
    DIR* listing = nullptr;
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || !(listing = ::fdopendir(fd))) {
        if (fd >= 0) ::close(fd);
        return;
    }
    while (const dirent* e = ::readdir(listing)) {
        const std::string_view name(e->d_name);
        if (name.size() > prefix.size() + 1 && name[0] == '.') remove_if_stale_temp_file(::dirfd(listing), name, prefix);
    }
    ::closedir(listing);
}

}  // namespace tavik::platform

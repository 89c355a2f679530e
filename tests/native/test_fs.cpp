// sources: src/platform/fs.cpp
// sanitize: address
// Regular-file reads and writes that never wait on special files, and temporary files
// that a killed writer does not leave behind.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "check.hpp"
#include "platform/fs.hpp"

using namespace tavik::platform;

namespace {

// Makes a fresh directory under TMPDIR, or under /tmp when TMPDIR is unset or empty. mkdtemp fills
// in the six X characters in place, which is why the writable tmpl.data() is passed. Without the
// directory no test can run, so a failure exits with status 2 instead of recording a check.
std::string make_dir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tavik-fs-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        exit(2);
    }
    return tmpl;
}

// Returns the entries other than "." and "..", sorted, so a test can compare the whole directory
// with one expected vector whatever order readdir gives. A directory that cannot be opened yields
// an empty list.
std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Creates or truncates the file with mode 0600 and writes the text in a single call; a short write
// fails the check.
void put(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    CHECK(fd >= 0);
    CHECK_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

// Writes through the temporary file's own descriptor, while the file is still open and not yet
// renamed over any target.
void write_text(TempFile& f, const std::string& text) {
    CHECK_EQ(write(f.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void special_files(const std::string& dir) {
    const std::string fifo = dir + "/fifo", zero = dir + "/zero", sub = dir + "/sub", plain = dir + "/plain";
    CHECK_EQ(mkfifo(fifo.c_str(), 0600), 0);
    CHECK_EQ(symlink("/dev/zero", zero.c_str()), 0);
    CHECK_EQ(mkdir(sub.c_str(), 0700), 0);
    put(plain, "text");

    struct Case {
        std::string path;
        int err;
    };
    for (const Case& c : {Case{fifo, EINVAL}, Case{zero, EINVAL}, Case{"/dev/null", EINVAL}, Case{sub, EISDIR},
                          Case{dir + "/missing", ENOENT}, Case{std::string("plain\0x", 7), EINVAL}}) {
        // errno is cleared before each call so that the check sees only what that call set, not a
        // value left over from an earlier case.
        errno = 0;
        CHECK(!read_whole_file(c.path));
        CHECK_EQ(errno, c.err);
        errno = 0;
        CHECK_EQ(open_regular_file(c.path), -1);
        CHECK_EQ(errno, c.err);
        // A missing path is refused for reading, but the writing opener creates it, so the write
        // check does not apply to the ENOENT case.
        if (c.err == ENOENT) continue;  // created when written
        errno = 0;
        CHECK_EQ(open_regular_file_for_writing(c.path), -1);
        CHECK_EQ(errno, c.err);
    }
    // A FIFO with a reader that never reads is refused the same way.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // The reader is opened non-blocking so that this open does not itself wait for a writer. With
    // a reader present, a plain open for writing would succeed, so the refusal must come from the
    // opener checking the file type.
    CHECK(reader >= 0);
    errno = 0;
    CHECK_EQ(open_regular_file_for_writing(fifo), -1);
    CHECK_EQ(errno, EINVAL);
    // Zero bytes (end of file) shows that nothing was written into the FIFO and that no writer is
    // left open on it.
    char byte;
    CHECK_EQ(read(reader, &byte, 1), 0);
    close(reader);
    // A regular file is emptied, a missing one created (mode 0666 less the umask).
    const int w = open_regular_file_for_writing(plain);
    // The writing descriptor must be close-on-exec and must not be left in non-blocking mode.
    CHECK(w >= 0 && (fcntl(w, F_GETFD) & FD_CLOEXEC) != 0 && (fcntl(w, F_GETFL) & O_NONBLOCK) == 0);
    struct stat emptied;
    CHECK(fstat(w, &emptied) == 0 && emptied.st_size == 0);
    close(w);
    // A fixed umask of 022 makes the expected mode certain: 0666 & ~022 = 0644. The previous mask
    // is restored afterwards.
    const mode_t mask = umask(022);
    const int made = open_regular_file_for_writing(dir + "/missing");
    CHECK(made >= 0);
    struct stat created;
    CHECK(fstat(made, &created) == 0 && S_ISREG(created.st_mode) && (created.st_mode & 0777) == 0644);
    close(made);
    umask(mask);
    unlink((dir + "/missing").c_str());
    // The earlier open for writing truncated plain to zero bytes, so its text is written again
    // before the read checks.
    put(plain, "text");
    CHECK(read_whole_file(plain) == std::optional<std::string>("text"));
    struct stat st;
    // open_regular_file can also fill a stat; the size of 4 matches "text".
    const int fd = open_regular_file(plain, &st);
    CHECK(fd >= 0 && S_ISREG(st.st_mode) && st.st_size == 4);
    CHECK((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    close(fd);
    // Each name is passed to both unlink and rmdir, and the call that does not fit its type fails
    // and is ignored.
    for (const char* n : {"fifo", "zero", "sub", "plain"}) unlink((dir + "/" + n).c_str()), rmdir((dir + "/" + n).c_str());
}

// A temporary file replaces the target whole, mode 0600, and leaves no other name.
void replace(const std::string& dir, bool unnamed) {
    const std::string target = dir + "/conv.jsonl";
    put(target, "old\n");
    // With unnamed set, the file may have no directory entry at all; with it unset, the file gets
    // a dot-name carrying this process's pid.
    auto tmp = TempFile::create(dir, "session", unnamed);
    CHECK(tmp.has_value());
    if (!tmp) return;
    // An empty name is only valid when an unnamed file was asked for, and then the directory still
    // holds just the target.
    if (tmp->name().empty()) {
        CHECK(unnamed);
        CHECK(names(dir) == std::vector<std::string>{"conv.jsonl"});
    } else {
        CHECK_EQ(tmp->name().rfind(".session-" + std::to_string(getpid()) + "-", 0), std::size_t{0});
        // The expected order relies on sorting: '.' sorts before 'c', so the dot-name comes before
        // "conv.jsonl".
        CHECK(names(dir) == (std::vector<std::string>{tmp->name(), "conv.jsonl"}));
    }
    write_text(*tmp, "new\n");
    // After a successful replace, the object reports no descriptor, and the target holds the new
    // text, mode 0600, with no other name left.
    CHECK(tmp->replace_with(target));
    CHECK_EQ(tmp->fd(), -1);
    CHECK(read_whole_file(target) == std::optional<std::string>("new\n"));
    struct stat st;
    CHECK(stat(target.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600);
    CHECK(names(dir) == std::vector<std::string>{"conv.jsonl"});

    // Discarded, dropped or failed: nothing remains and the target is untouched.
    {
        auto dropped = TempFile::create(dir, "session", unnamed);
        CHECK(dropped.has_value());
        write_text(*dropped, "dropped\n");
        // Moving out leaves the source with fd -1. Both objects end at the closing brace, and the
        // names check below shows that neither left a file behind.
        auto moved = std::move(*dropped);
        CHECK_EQ(dropped->fd(), -1);
    }
    auto failed = TempFile::create(dir, "session", unnamed);
    CHECK(failed.has_value());
    errno = 0;
    // A replace into a missing folder fails with ENOENT, yet still closes the descriptor and
    // leaves no temporary name; the target keeps "new\n".
    CHECK(!failed->replace_with(dir + "/no-such-folder/conv.jsonl"));
    CHECK_EQ(errno, ENOENT);
    CHECK_EQ(failed->fd(), -1);
    CHECK(names(dir) == std::vector<std::string>{"conv.jsonl"});
    CHECK(read_whole_file(target) == std::optional<std::string>("new\n"));
    unlink(target.c_str());

    errno = 0;
    // Creating in a missing folder gives an empty result with errno ENOENT.
    CHECK(!TempFile::create(dir + "/no-such-folder", "session", unnamed));
    CHECK_EQ(errno, ENOENT);
}

// A named temporary file whose writer was killed part-way is removed by the
// next sweep; one whose writer lives, or that is not such a file, stays.
void killed_writer(const std::string& dir) {
    // The pipe lets the parent wait until the live child has created and written its file before
    // any sweep runs.
    int ready[2];
    CHECK_EQ(pipe(ready), 0);
    const pid_t live = fork();
    // The live child holds its temporary file open and sleeps in pause until it is killed.
    if (live == 0) {
        auto tmp = TempFile::create(dir, "session", false);
        if (!tmp) _exit(3);
        (void)!write(tmp->fd(), "x", 1);
        (void)!write(ready[1], "r", 1);
        pause();
        _exit(0);
    }
    const pid_t killed = fork();
    // The second child dies by SIGKILL part-way through, so no destructor gets to remove its file.
    // The _exit(4) is reached only if raise returns.
    if (killed == 0) {
        auto tmp = TempFile::create(dir, "session", false);
        if (!tmp) _exit(3);
        (void)!write(tmp->fd(), "partial", 7);
        raise(SIGKILL);
        _exit(4);
    }
    char c;
    // Blocks until the live child reports that its file exists.
    CHECK_EQ(read(ready[0], &c, 1), 1);
    int status = 0;
    // Reaping the killed child makes its pid dead, and since it created its file before dying,
    // that file is already on disk.
    CHECK_EQ(waitpid(killed, &status, 0), killed);
    CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Names of other shapes, and a dead writer's name on something that is not
    // a regular file, are not the sweep's business.
    const std::string dead = std::to_string(killed);
    // These are near misses that the sweep must keep: a suffix too short, a wrong extension, no
    // leading dot, another prefix, and pid 0.
    const std::vector<std::string> others = {".session-" + dead + "-abc.tmp", ".session-" + dead + "-abcdef.tmpx",
                                             "session-" + dead + "-abcdef.tmp", ".notes-" + dead + "-abcdef.tmp",
                                             ".session-0-abcdef.tmp"};
    for (const auto& n : others) put(dir + "/" + n, "keep");
    // The link uses the dead pid and a six-character middle, so it has the same shape and length
    // as a real temporary name, but it is not a regular file.
    const std::string link = ".session-" + dead + "-linkAB.tmp";
    CHECK_EQ(symlink("/dev/zero", (dir + "/" + link).c_str()), 0);
    const auto before = names(dir);
    // Three entries beyond the others: the link and the file of each child.
    CHECK_EQ(before.size(), others.size() + 3);
    auto written_by = [&](pid_t pid) {
        const std::string prefix = ".session-" + std::to_string(pid) + "-";
        for (const auto& n : before) {
            if (n.rfind(prefix, 0) == 0 && n.size() == link.size() && n != link) return n;
        }
        return std::string("<none>");
    };
    const std::string live_name = written_by(live);
    CHECK(written_by(killed) != "<none>" && live_name != "<none>");

    auto want = others;
    want.push_back(link);
    want.push_back(live_name);
    std::sort(want.begin(), want.end());
    // The first sweep may remove only the killed child's file, so everything else, the live
    // child's file included, must remain.
    remove_stale_temp_files(dir, "session");
    CHECK(names(dir) == want);

    // Once the live child is killed and reaped, its file is stale too, and the second sweep
    // removes it.
    kill(live, SIGKILL);
    CHECK_EQ(waitpid(live, &status, 0), live);
    remove_stale_temp_files(dir, "session");
    want.erase(std::find(want.begin(), want.end(), live_name));
    CHECK(names(dir) == want);
    for (const auto& n : want) unlink((dir + "/" + n).c_str());
    close(ready[0]);
    close(ready[1]);
}

// A file left under a dead pid's name while another process still holds it
// open (a writer this process cannot see, or a forked child) stays.
void lock_outlives_pid(const std::string& dir) {
    // A child that exits at once and is reaped leaves a pid that no longer runs, to be put into a
    // temporary-file name.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    int status = 0;
    CHECK_EQ(waitpid(gone, &status, 0), gone);
    const std::string path = dir + "/.session-" + std::to_string(gone) + "-lockED.tmp";
    put(path, "held");
    // The descriptor is opened before the fork so the holder inherits it. The parent then closes
    // its own copy, so only the child holds the flock.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    CHECK(fd >= 0);
    int ready[2];
    CHECK_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        if (flock(fd, LOCK_EX) != 0) _exit(3);
        (void)!write(ready[1], "r", 1);
        pause();
        _exit(0);
    }
    close(fd);
    char c;
    CHECK_EQ(read(ready[0], &c, 1), 1);
    // Although the pid in the name is dead, the exclusive lock held by the child must keep the
    // file through the sweep.
    remove_stale_temp_files(dir, "session");
    CHECK(names(dir).size() == 1);
    kill(holder, SIGKILL);
    CHECK_EQ(waitpid(holder, &status, 0), holder);
    // Killing the holder closes its descriptor and releases the lock, so this sweep removes the
    // file and the directory is empty.
    remove_stale_temp_files(dir, "session");
    CHECK(names(dir).empty());
    close(ready[0]);
    close(ready[1]);
}

}  // namespace

// Where a whole-file save goes: a rename only over a regular file or nothing.
void save_targets(const std::string& dir) {
    using Kind = SaveTarget::Kind;
    const std::string fifo = dir + "/t-fifo", sub = dir + "/t-sub", plain = dir + "/t-plain";
    const std::string to_plain = dir + "/t-to-plain", to_fifo = dir + "/t-to-fifo", dangling = dir + "/t-dangling";
    CHECK_EQ(mkfifo(fifo.c_str(), 0600), 0);
    CHECK_EQ(mkdir(sub.c_str(), 0700), 0);
    put(plain, "text");
    CHECK_EQ(symlink(plain.c_str(), to_plain.c_str()), 0);
    CHECK_EQ(symlink(fifo.c_str(), to_fifo.c_str()), 0);
    CHECK_EQ(symlink("nowhere", dangling.c_str()), 0);
    // realpath also resolves any link in dir itself (TMPDIR may be one), so following to_plain is
    // expected to give this resolved path rather than plain.
    char* real = realpath(plain.c_str(), nullptr);
    const std::string real_plain = real ? real : "";
    free(real);
    struct Case {
        std::string path;
        bool follow;
        Kind kind;
        std::string target;
        int err;
    };
    for (const Case& c : {Case{plain, true, Kind::replace, plain, 0}, Case{dir + "/none", true, Kind::replace, dir + "/none", 0},
                          Case{to_plain, true, Kind::replace, real_plain, 0}, Case{to_plain, false, Kind::replace, to_plain, 0},
                          Case{dangling, true, Kind::replace, dangling, 0}, Case{fifo, true, Kind::refuse, fifo, EINVAL},
                          Case{to_fifo, true, Kind::refuse, to_fifo, EINVAL}, Case{to_fifo, false, Kind::replace, to_fifo, 0},
                          Case{sub, true, Kind::refuse, sub, EISDIR}}) {
        // When following, a link to a regular file yields its real path, a dangling link keeps its
        // own name, and a link to a FIFO is refused. Without following, the link itself is the
        // target and is replaced.
        const SaveTarget t = save_target(c.path, c.follow);
        CHECK(t.kind == c.kind);
        CHECK_EQ(t.path, c.target);
        if (c.kind == Kind::refuse) CHECK_EQ(t.error, c.err);
    }
    // Only a character device is written in place.
    errno = 0;
    // The device opener refuses a FIFO with EINVAL and also refuses a regular file;
    // write_to_device returns the error number itself, here EISDIR.
    CHECK_EQ(open_device_for_writing(fifo), -1);
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(open_device_for_writing(plain), -1);
    CHECK_EQ(write_to_device(sub, "x"), EISDIR);
    for (const std::string& p : {to_plain, to_fifo, dangling, fifo, plain}) unlink(p.c_str());
    rmdir(sub.c_str());
}

// A file that reports no size is read up to a bound: a pseudo-file may never end.
void unsized_files() {
    // pagemap reports no size and runs on past the bound, so the read fails with EFBIG. status
    // also reports no size but ends soon, so it reads whole.
    errno = 0;
    CHECK(!read_whole_file("/proc/self/pagemap"));
    CHECK_EQ(errno, EFBIG);
    const auto status = read_whole_file("/proc/self/status");
    CHECK(status && status->starts_with("Name:"));
}

// Every test works in this one directory and removes what it made, so the counts in later tests
// hold and the final rmdir finds the directory empty.
int main() {
    const std::string dir = make_dir();
    special_files(dir);
    replace(dir, true);
    replace(dir, false);
    killed_writer(dir);
    lock_outlives_pid(dir);
    save_targets(dir);
    unsized_files();
    rmdir(dir.c_str());
    return check::finish();
}

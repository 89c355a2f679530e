// File-system helpers shared by the components that keep files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct stat;

namespace tavik::platform {

// `name` under `base`: an absolute `name` replaces `base`; an empty base gives `name`.
std::string join_path(std::string_view base, std::string_view name);

// A path holding a NUL byte would silently name a different file: such paths name nothing.
inline bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Closes `fd` keeping errno.
void close_keep_errno(int fd);

// Writes all of `data` to `fd`, again after a short write or EINTR. false on
// failure with errno kept; `written` (when given) receives how many bytes
// were written, on failure too.
bool write_all(int fd, std::string_view data, std::size_t* written = nullptr);

// True when `path` exists (links followed); false for a path holding a NUL.
bool path_exists(const std::string& path);

// Opens `path` (links followed) for reading when it is a regular file, never
// waiting on what is not one: a FIFO (with or without a peer), a socket or a
// device is refused with EINVAL, a folder with EISDIR. The descriptor
// (close-on-exec), or -1 with errno kept (EINVAL for a path holding a NUL).
// `st` receives the file's status when given.
int open_regular_file(const std::string& path, struct stat* st = nullptr);

// Opens `path` (links followed) for writing when it is a regular file, and
// empties it; creates it (mode 0666 less the umask) when nothing is there.
// What is not a regular file is refused exactly as open_regular_file refuses
// it, without waiting and without writing or emptying anything. The
// descriptor (close-on-exec, blocking writes), or -1 with errno kept.
int open_regular_file_for_writing(const std::string& path);

// Opens the character device `path` (links followed) for writing, without
// waiting and without truncating: anything else is refused, a folder with
// EISDIR, the rest with EINVAL. The descriptor (close-on-exec, blocking
// writes), or -1 with errno kept.
int open_device_for_writing(const std::string& path);

// Writes all of `data` to the character device `path` and closes it. 0, or
// the errno of the failure; `wrote` (when given) tells whether the failure
// came while writing rather than opening.
int write_to_device(const std::string& path, std::string_view data, bool* wrote = nullptr);

// How a whole-file save reaches `path`. A save writes a temporary file and
// renames it over the file it replaces only where that is a regular file or
// nothing at all: a rename would destroy anything else. A character device
// (/dev/null) is written in place instead (open_device_for_writing); a folder
// is refused with EISDIR, a FIFO, a socket or a block device with EINVAL.
struct SaveTarget {
    enum class Kind { replace, write_in_place, refuse };
    Kind kind;
    std::string path;  // the name to rename over, or the device to write
    int error = 0;     // for Kind::refuse
};
// With `follow_links`, a link counts as what it leads to, and a link to a
// regular file has that file replaced (the link stays a link); a link whose
// target does not exist is replaced itself, and one whose target cannot be
// looked at (EACCES, ELOOP, EIO, ...) is refused with that error. Without, a
// link is a name like any file's and is replaced itself.
SaveTarget save_target(const std::string& path, bool follow_links);

// What a file that reports no size (a pseudo-file under /proc or /sys) is read
// up to: such a file may produce data without end.
inline constexpr std::size_t kUnsizedFileLimit = std::size_t{64} << 20;

// What tells one state of a file from another without reading it: its
// device, inode, size, and the times of its last change of content and of
// status. No call can set the change time back, so a rewrite in place that
// puts the old modification time back (cp -p, rsync --inplace) is told too.
struct FileStamp {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = -1;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;

    static FileStamp of(const struct stat& st);
    // True when both times lie more than `margin_ns` before `when_ns` (a time
    // of file_clock_ns()). A file may be changed without changing its stamp
    // while a write is under way (the times are taken when it starts) and
    // within the times' granularity: only a file whose times are settled
    // this way is known to hold what was read from it after `when_ns`.
    bool settled_before(std::int64_t when_ns, std::int64_t margin_ns) const;
};

// Now on the clock that file times are taken from, in nanoseconds since the
// Unix epoch.
std::int64_t file_clock_ns();

// Reads an open file piece by piece, with a bound on how much it may produce
// in all: past `limit` bytes a read fails with EFBIG. Every reader of whole
// files reads through one, with limit_for() as its bound.
class BoundedRead {
public:
    BoundedRead(int fd, std::size_t limit) : fd_(fd), left_(limit) {}
    // The bound of a whole-file read of a file of status `st`: none for a
    // file that reports its size, kUnsizedFileLimit for one that reports 0.
    static std::size_t limit_for(const struct stat& st);
    // Reads up to `n` bytes into `buf` (again after EINTR): how many, 0 at
    // the end, or -1 with errno (the read's, or EFBIG past the bound).
    long read(char* buf, std::size_t n);

private:
    int fd_;
    std::size_t left_;
};

// Reads a whole regular file (see open_regular_file: nothing else is read).
// A file that reports a size of 0 is read up to kUnsizedFileLimit, and fails
// with EFBIG past it. nullopt on failure with errno kept; ENOMEM when the
// content does not fit in memory.
std::optional<std::string> read_whole_file(const std::string& path);

// A temporary file for replacing a file of `dir` as a whole. Closed and
// removed on destruction unless `replace_with` put it in place.
class TempFile {
public:
    TempFile() = default;
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { discard(); }

    // Creates the file (mode 0600) in `dir`. It has no name at all where the
    // system allows it (O_TMPFILE), so a writer killed at any moment leaves
    // nothing behind; elsewhere it is named "." + prefix + "-" + the writer's
    // pid + "-" + six letters or digits + ".tmp", and remove_stale_temp_files
    // removes it once its writer has gone. Either way the writer holds a lock
    // on it while it is open. The folder is held open too: the temporary name
    // is made, used and removed through it, so that it never stays behind in
    // a folder that another process renamed meanwhile (a sync tool, a
    // backup). nullopt on failure with errno kept. `allow_unnamed` false
    // always takes the named form.
    static std::optional<TempFile> create(const std::string& dir, std::string_view prefix, bool allow_unnamed = true);

    int fd() const { return fd_; }
    // The temporary name in the folder, empty while the file has none.
    const std::string& name() const { return name_; }

    // Puts the file at `path` (a name in the same folder) in one atomic
    // rename that replaces what was there, then closes it. The caller flushes
    // what it wrote first. Only a regular file, a link or nothing is ever
    // replaced, whatever appears at `path` while the file is being written: a
    // character device found there takes the file's content in place (the
    // device stays), a folder is refused with EISDIR and anything else with
    // EINVAL. No file is left under the temporary name: a file that another
    // process puts at `path` while what was there is being put back goes
    // back to `path` while nothing is there, else beside it, as
    // "<name>.displaced-<UTC stamp>". false on failure with errno kept; the
    // temporary file is then removed.
    bool replace_with(const std::string& path);
    // Puts the file at `path` only when nothing is there yet (a link, not a
    // rename), then closes it: whoever reads `path` sees it whole or not at
    // all. false on failure with errno kept (EEXIST when `path` exists); the
    // temporary file is then removed.
    bool place_new(const std::string& path);
    // Closes and removes the file.
    void discard();

private:
    bool ready_for(const std::string& path);
    int link_unnamed(int dir_fd, const char* path) const;
    int release_foreign(const std::string& path);
    bool fail();

    int fd_ = -1;
    int dir_fd_ = -1;  // the folder, open while the file is
    std::string prefix_;
    std::string name_;
};

// Renames `from` (relative to the folder `dir_fd`, or AT_FDCWD) to
// "<stem>-<UTC stamp>" in that folder (the stamp as 2026-01-02T03-04-05.000006),
// numbered ("-1", "-2", ...) when that name is taken, and never over anything.
// A name no reader of a store looks at and no sweep removes. The new name, or
// nullopt with errno kept.
std::optional<std::string> rename_aside(int dir_fd, const std::string& from, const std::string& stem);

// Stored files whose content is not what it should be are set aside, never
// overwritten: renames `path` to "<path>.unreadable-<UTC stamp>" (see
// rename_aside). Only for a file that was read and found not to be what it
// should be: one that could not be read may be whole. The new name, or
// nullopt when the rename failed.
std::optional<std::string> set_aside(const std::string& path);

// Removes the named temporary files of `prefix` in `dir` (see TempFile::create)
// whose writer has gone: its process no longer exists and the file's lock is
// free. Nothing else is touched; failures are ignored.
void remove_stale_temp_files(const std::string& dir, std::string_view prefix);
// The same for one entry of an open folder: true when it was such a file and
// was removed.
bool remove_if_stale_temp_file(int dir_fd, std::string_view name, std::string_view prefix);

}  // namespace tavik::platform

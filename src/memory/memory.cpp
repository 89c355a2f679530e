#include "memory/memory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <new>
#include <optional>
#include <utility>

#include "base/fit.hpp"
#include "base/time_text.hpp"
#include "base/utf8.hpp"
#include "platform/files.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"

namespace tavik::memory {

namespace {

constexpr std::string_view kDayHeading = "# ";
constexpr std::string_view kRecentSeparator = "\n\n---\n\n";
// Dates are written with four-digit years; the walk back over days stops at
// the first day of year 0.
constexpr std::int64_t kEarliestYear = 0;

// ---------------------------------------------------------------- dates

using Date = base::CivilDate;
using base::civil_from_days;
using base::days_from_civil;

// Today's local calendar date, from one reading of the clock.
Date local_today() {
    const std::time_t now = std::time(nullptr);
    struct tm tm {};
    if (!::localtime_r(&now, &tm)) ::gmtime_r(&now, &tm);
    return {static_cast<std::int64_t>(tm.tm_year) + 1900, static_cast<unsigned>(tm.tm_mon + 1),
            static_cast<unsigned>(tm.tm_mday)};
}

void append_digits(std::string& out, std::int64_t v, int width) {
    char buf[24];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (n < width) buf[n++] = '0';
    while (n > 0) out += buf[--n];
}

// "YYYY-MM-DD" for years 0 to 9999.
std::string date_text(Date d) {
    std::string s;
    s.reserve(10);
    append_digits(s, d.year, 4);
    s += '-';
    append_digits(s, d.month, 2);
    s += '-';
    append_digits(s, d.day, 2);
    return s;
}

// The day of a file named exactly as a day file is named ("YYYY-MM-DD.md").
std::optional<std::int64_t> day_of_file_name(std::string_view name) {
    if (name.size() != 13 || !name.ends_with(".md")) return std::nullopt;
    auto number = [&](std::size_t at, std::size_t len) -> std::optional<unsigned> {
        unsigned v = 0;
        for (std::size_t i = at; i < at + len; ++i) {
            if (name[i] < '0' || name[i] > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(name[i] - '0');
        }
        return v;
    };
    const auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
    if (!y || !m || !d || name[4] != '-' || name[7] != '-' || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
    const std::int64_t day = days_from_civil({*y, *m, *d});
    if (date_text(civil_from_days(day)) != name.substr(0, 10)) return std::nullopt;  // 2025-02-30
    return day;
}

// Past this many days, get_recent_memories looks at the folder's listing
// instead of one lookup per day.
constexpr std::int64_t kListFolderAfterDays = 4096;

// ---------------------------------------------------------------- files

// The whole UTF-8 text of a regular file; nullopt when it is missing,
// unreadable, not a regular file or not UTF-8.
std::optional<std::string> read_text(const std::string& path) {
    auto data = platform::read_whole_file(path);
    if (!data || !base::utf8_valid(*data)) return std::nullopt;
    return data;
}

std::string read_text_or_empty(const std::string& path) {
    auto text = read_text(path);
    return text ? std::move(*text) : std::string();
}

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// Reads the rest of an open file whose status is `st` (see
// platform::BoundedRead for its bound). false with errno kept; ENOMEM when it
// does not fit in memory.
bool read_rest(int fd, const struct stat& st, std::string& out) {
    platform::BoundedRead in(fd, platform::BoundedRead::limit_for(st));
    char buf[65536];
    try {
        for (;;) {
            const long n = in.read(buf, sizeof buf);
            if (n == 0) return true;
            if (n < 0) return false;
            out.append(buf, static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

// True when the name's characters at positions 4 and 7 (counting characters,
// from 0) are both '-'.
bool dashes_at_4_and_7(std::string_view name) {
    std::size_t i = 0;
    for (int pos = 0; pos <= 7 && i < name.size(); ++pos) {
        const char32_t c = base::utf8_next(name, i);
        if ((pos == 4 || pos == 7) && c != U'-') return false;
        if (pos == 7) return true;
    }
    return false;
}

}  // namespace

void sort_names_desc(std::vector<std::string>& names) {
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return std::string_view(b) < std::string_view(a);  // std::string compares bytes as unsigned char
    });
}

namespace {

constexpr std::string_view kTempPrefix = "memory";

// The mode a newly created file gets: 0666 less the process's umask, read
// without changing it (another thread may be creating files meanwhile).
mode_t new_file_mode() {
    if (auto status = platform::read_whole_file("/proc/self/status")) {
        const auto at = status->find("\nUmask:");
        if (at != std::string::npos) {
            unsigned mask = 0;
            std::size_t i = at + 7;
            while (i < status->size() && ((*status)[i] == ' ' || (*status)[i] == '\t')) ++i;
            while (i < status->size() && (*status)[i] >= '0' && (*status)[i] <= '7') mask = mask * 8 + ((*status)[i++] - '0');
            return static_cast<mode_t>(0666 & ~mask);
        }
    }
    return 0644;
}

}  // namespace

Result<void, ReplaceFailure> replace_file(const std::string& dir, const std::string& given, std::string_view data) {
    if (platform::has_nul(given) || platform::has_nul(dir)) return ReplaceFailure{EINVAL, false};
    // A link is kept: the file it leads to is the one replaced, in its own
    // folder. What is neither a file nor nothing is never renamed over: a
    // device takes the data in place.
    const platform::SaveTarget where = platform::save_target(given, true);
    if (where.kind == platform::SaveTarget::Kind::refuse) return ReplaceFailure{where.error, false};
    if (where.kind == platform::SaveTarget::Kind::write_in_place) {
        bool wrote = false;
        if (const int err = platform::write_to_device(where.path, data, &wrote)) return ReplaceFailure{err, wrote};
        return {};
    }
    const std::string& path = where.path;
    const std::string folder = path == given ? dir : platform::parent_path(path).value_or(dir);
    struct stat st;
    // The new file keeps the mode of the one it replaces.
    const mode_t mode = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : new_file_mode();
    platform::remove_stale_temp_files(folder, kTempPrefix);
    auto tmp = platform::TempFile::create(folder, kTempPrefix);
    if (!tmp) return ReplaceFailure{errno, false};
    if (::fchmod(tmp->fd(), mode) != 0 || !platform::write_all(tmp->fd(), data) || ::fsync(tmp->fd()) != 0) {
        const int err = errno;
        tmp->discard();
        return ReplaceFailure{err, true};
    }
    if (!tmp->replace_with(path)) return ReplaceFailure{errno, false};
    return {};
}

MemoryStore::MemoryStore(std::string workspace) : workspace_(std::move(workspace)) {
    memory_dir_ = platform::join_path(workspace_, "memory");
    memory_file_ = platform::join_path(memory_dir_, "MEMORY.md");
    index_path_ = platform::join_path(memory_dir_, ".index.json");
}

Result<MemoryStore> MemoryStore::open(std::string workspace) {
    MemoryStore store(std::move(workspace));
    if (platform::has_nul(store.memory_dir_))
        return Error::io("Failed to create memory directory: " + platform::os_error_text(EINVAL));
    if (!platform::create_dir_all(store.memory_dir_))
        return Error::io("Failed to create memory directory: " + platform::os_error_text(errno));
    return store;
}

std::string MemoryStore::read_long_term() const { return read_text_or_empty(memory_file_); }

Result<void> MemoryStore::write_long_term(std::string_view content) const {
    if (auto written = replace_file(memory_dir_, memory_file_, content); !written)
        return Error::io("Failed to write long-term memory: " + platform::os_error_text(written.error().err));
    return {};
}

std::string MemoryStore::read_today() const { return read_text_or_empty(today_file()); }

std::string MemoryStore::today_file() const {
    return platform::join_path(memory_dir_, date_text(local_today()) + ".md");
}

Result<void> MemoryStore::append_today(std::string_view content) const {
    const std::string date = date_text(local_today());
    const std::string path = platform::join_path(memory_dir_, date + ".md");
    if (platform::has_nul(path)) return Error::io("Failed to read today's file: " + platform::os_error_text(EINVAL));
    for (int attempt = 0;; ++attempt) {
        // An existing day file gets "\n" + content at its end, written in
        // one append so that concurrent writers never lose each other's notes.
        int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            struct stat st;
            std::string old;
            int err = 0;
            if (::fstat(fd, &st) != 0) err = errno;
            else if (S_ISDIR(st.st_mode)) err = EISDIR;
            else if (!S_ISREG(st.st_mode)) err = EINVAL;
            else if (!read_rest(fd, st, old)) err = errno;  // the writes below go to the end all the same
            if (err != 0) {
                ::close(fd);
                return Error::io("Failed to read today's file: " + platform::os_error_text(err));
            }
            if (!base::utf8_valid(old)) {
                ::close(fd);
                return Error::io(std::string("Failed to read today's file: ") + kNotUtf8);
            }
            std::string tail;
            tail.reserve(content.size() + 1);
            tail += '\n';
            tail += content;
            if (!platform::write_all(fd, tail)) err = errno;
            if (::close(fd) != 0 && err == 0) err = errno;
            if (err != 0) return Error::io("Failed to write today's file: " + platform::os_error_text(err));
            return {};
        }
        if (errno == EISDIR) return Error::io("Failed to read today's file: " + platform::os_error_text(errno));
        if (errno != ENOENT) {
            // Exists but cannot be opened for writing: tell a read failure
            // from a write failure the way a reader would see it.
            const int err = errno;
            if (!platform::path_exists(path))
                return Error::io("Failed to write today's file: " + platform::os_error_text(err));
            if (!platform::read_whole_file(path))
                return Error::io("Failed to read today's file: " + platform::os_error_text(errno));
            return Error::io("Failed to write today's file: " + platform::os_error_text(err));
        }
        // A new day file: its heading and the content, written to a
        // temporary file that is then linked in place only if nothing is
        // there yet, so that no other writer's note can come before the
        // heading; when another writer created the file meanwhile, append to
        // theirs instead. A link to a missing file also fails that way; the
        // second time round the file it names is created.
        std::string text;
        text.reserve(kDayHeading.size() + date.size() + 2 + content.size());
        text += kDayHeading;
        text += date;
        text += "\n\n";
        text += content;
        int err = 0;
        if (attempt == 0) {
            platform::remove_stale_temp_files(memory_dir_, kTempPrefix);
            auto tmp = platform::TempFile::create(memory_dir_, kTempPrefix);
            if (!tmp) return Error::io("Failed to write today's file: " + platform::os_error_text(errno));
            if (::fchmod(tmp->fd(), new_file_mode()) != 0 || !platform::write_all(tmp->fd(), text)) {
                err = errno;
                tmp->discard();
                return Error::io("Failed to write today's file: " + platform::os_error_text(err));
            }
            if (tmp->place_new(path)) return {};
            if (errno == EEXIST) continue;
            return Error::io("Failed to write today's file: " + platform::os_error_text(errno));
        }
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0666);
        if (fd < 0) return Error::io("Failed to write today's file: " + platform::os_error_text(errno));
        if (!platform::write_all(fd, text)) err = errno;
        if (::close(fd) != 0 && err == 0) err = errno;
        if (err != 0) return Error::io("Failed to write today's file: " + platform::os_error_text(err));
        return {};
    }
}

std::string MemoryStore::recent_memories(std::int64_t days) const {
    if (days <= 0) return {};
    const std::int64_t today = days_from_civil(local_today());
    const std::int64_t earliest = days_from_civil({kEarliestYear, 1, 1});
    // A day whose notes do not fit in memory is skipped like an unreadable one.
    std::string out;
    bool any = false;
    auto add_day = [&](std::int64_t day) {
        auto text = read_text(platform::join_path(memory_dir_, date_text(civil_from_days(day)) + ".md"));
        if (text && base::append_if_fits(out, {any ? kRecentSeparator : std::string_view(), *text})) any = true;
    };
    const std::int64_t span = std::min(days, today - earliest + 1);
    if (span <= kListFolderAfterDays) {
        for (std::int64_t i = 0; i < span; ++i) add_day(today - i);
    } else {
        // A long walk looks only at the dates that name a file of the folder,
        // newest first; that gives the same notes as one lookup per day.
        std::vector<platform::DirEntry> entries;
        std::vector<std::int64_t> found;
        if (platform::list_dir(memory_dir_, entries)) {
            for (const auto& e : entries) {
                const auto day = day_of_file_name(e.name);
                if (day && *day <= today && *day > today - span) found.push_back(*day);
            }
        }
        std::sort(found.begin(), found.end(), std::greater<>());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        for (const std::int64_t day : found) add_day(day);
    }
    return out;
}

std::string MemoryStore::memory_context() const {
    // Notes that do not fit in memory here are left out like unreadable ones.
    std::string out;
    if (const std::string long_term = read_long_term(); !long_term.empty())
        base::append_if_fits(out, {"## Long-term Memory\n", long_term});
    if (const std::string today = read_today(); !today.empty())
        base::append_if_fits(out, {out.empty() ? "" : "\n\n", "## Today's Notes\n", today});
    return out;
}

std::vector<std::string> MemoryStore::list_memory_files() const {
    std::vector<platform::DirEntry> entries;
    std::vector<std::string> names;
    if (!platform::list_dir(memory_dir_, entries)) return {};
    for (auto& e : entries) {
        const std::string& n = e.name;
        if (n.size() == 13 && n.ends_with(".md") && base::utf8_valid(n) && dashes_at_4_and_7(n))
            names.push_back(std::move(e.name));
    }
    sort_names_desc(names);
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& n : names) out.push_back(platform::join_path(memory_dir_, n));
    return out;
}

}  // namespace tavik::memory

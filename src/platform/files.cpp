#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"

namespace tavik::platform {

std::optional<std::string> current_dir() {
    std::vector<char> buf(4096);
    while (buf.size() <= (std::size_t{1} << 20)) {
        if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
        if (errno != ERANGE) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
    return std::nullopt;
}

bool write_whole_file(const std::string& path, std::string_view data) {
    const int fd = open_regular_file_for_writing(path);
    if (fd < 0) return false;
    if (!write_all(fd, data)) {
        close_keep_errno(fd);
        return false;
    }
    if (::close(fd) != 0 && errno != EINTR) return false;
    return true;
}

std::optional<std::string> parent_path(std::string_view path) {
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;  // trailing separators
    if (end == 0) return std::nullopt;              // "" or a bare root
    const std::size_t slash = path.rfind('/', end - 1);
    if (slash == std::string_view::npos) return std::string();
    std::size_t cut = slash;
    while (cut > 0 && path[cut - 1] == '/') --cut;
    if (cut == 0) return std::string("/");
    return std::string(path.substr(0, cut));
}

bool create_dir_all(const std::string& path) {
    if (path.empty()) return true;
    if (has_nul(path)) {
        errno = EINVAL;
        return false;
    }
    // Walk up to the deepest folder that exists or can be made, then down.
    // Each entry remembers whether its parent has been made sure of: a folder
    // whose mkdir answers "not found" once its parent exists (/proc, sysfs,
    // some network file systems, a parent removed meanwhile) takes that
    // answer instead of walking up again.
    struct Step {
        std::string path;
        bool parent_made = false;
    };
    std::vector<Step> todo;
    todo.push_back(Step{path});
    const auto done = [&todo] {
        todo.pop_back();
        if (!todo.empty()) todo.back().parent_made = true;
    };
    while (!todo.empty()) {
        const Step& step = todo.back();
        if (::mkdir(step.path.c_str(), 0777) == 0) {
            done();
            continue;
        }
        const int err = errno;
        if (err == ENOENT && !step.parent_made) {
            auto parent = parent_path(step.path);
            if (parent && !parent->empty() && todo.size() < 4096) {
                todo.push_back(Step{std::move(*parent)});
                continue;
            }
        }
        struct stat st;
        if (::stat(step.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            done();
            continue;
        }
        errno = err;
        return false;
    }
    return true;
}

bool list_dir(const std::string& path, std::vector<DirEntry>& out) {
    if (has_nul(path)) {
        errno = EINVAL;
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        close_keep_errno(fd);
        return false;
    }
    for (;;) {
        errno = 0;
        const struct dirent* e = ::readdir(dir);
        if (!e) break;  // the end, or an error: keep what was read
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        bool is_dir = false;
        if (e->d_type == DT_DIR) {
            is_dir = true;
        } else if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            is_dir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back(DirEntry{std::string(name), is_dir});
    }
    ::closedir(dir);
    return true;
}

}  // namespace tavik::platform

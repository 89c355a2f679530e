#include "tools/filesystem.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>

#include "base/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"
#include "rt/blocking.hpp"

namespace tavik::tools {

namespace {

// Failures of a file operation: an errno value, or one of these.
constexpr int kInvalidUtf8 = -1;
constexpr int kOutOfMemory = -2;
constexpr int kTaskFailed = -3;

bool is_not_found(int e) { return e == ENOENT || e == ENOTDIR; }
bool is_permission_denied(int e) { return e == EACCES || e == EPERM; }

std::string failure_text(int e) {
    switch (e) {
        case kInvalidUtf8: return "stream did not contain valid UTF-8";
        case kOutOfMemory: return "out of memory";
        case kTaskFailed: return "background task failed";
        default: return platform::os_error_text(e);
    }
}

// A text, or the failure that kept it from being had.
struct TextOutcome {
    std::string text;
    int failure = 0;
};

// Runs `f` (returning TextOutcome) on the blocking pool; a task that threw
// or never ran is kTaskFailed.
template <class F>
asio::awaitable<TextOutcome> on_pool(F f) {
    auto task = [f = std::move(f)]() mutable {
        try {
            return f();
        } catch (const std::bad_alloc&) {
            return TextOutcome{{}, kOutOfMemory};
        }
    };
    std::optional<TextOutcome> out = co_await rt::async_run_blocking(std::move(task), asio::use_awaitable);
    if (!out) co_return TextOutcome{{}, kTaskFailed};
    co_return std::move(*out);
}

// Reads a whole regular file as UTF-8 text.
asio::awaitable<TextOutcome> read_text(std::string path) {
    auto read = [path = std::move(path)] {
        auto data = platform::read_whole_file(path);
        if (!data) return TextOutcome{{}, errno};
        if (!base::utf8_valid(*data)) return TextOutcome{{}, kInvalidUtf8};
        return TextOutcome{std::move(*data), 0};
    };
    TextOutcome out = co_await on_pool(std::move(read));
    co_return out;
}

// Writes `data` to `path`: 0 or the failure.
asio::awaitable<int> write_text(std::string path, std::string data) {
    auto write = [path = std::move(path), data = std::move(data)] {
        return TextOutcome{{}, platform::write_whole_file(path, data) ? 0 : errno};
    };
    TextOutcome out = co_await on_pool(std::move(write));
    co_return out.failure;
}

const std::string* lookup(const ToolParams& params, const char* key) {
    auto it = params.find(key);
    return it == params.end() ? nullptr : &it->second;
}

}  // namespace

std::string missing_parameter(std::string_view name) {
    std::string s = "Error: Missing required parameter '";
    s.append(name);
    s += '\'';
    return s;
}

ParametersSchema read_file_parameters() {
    return object_schema({{"path", string_property_schema("The file path to read")}}, {"path"});
}
ParametersSchema write_file_parameters() {
    return object_schema({{"path", string_property_schema("The file path to write to")},
                          {"content", string_property_schema("The content to write")}},
                         {"path", "content"});
}
ParametersSchema edit_file_parameters() {
    return object_schema({{"path", string_property_schema("The file path to edit")},
                          {"old_text", string_property_schema("The exact text to find and replace")},
                          {"new_text", string_property_schema("The text to replace with")}},
                         {"path", "old_text", "new_text"});
}
ParametersSchema list_dir_parameters() {
    return object_schema({{"path", string_property_schema("The directory path to list")}}, {"path"});
}

const ToolSpec kReadFileSpec{"read_file", "Read the contents of a file at the given path.", &read_file_parameters};
const ToolSpec kWriteFileSpec{"write_file",
                              "Write content to a file at the given path. Creates parent directories if needed.",
                              &write_file_parameters};
const ToolSpec kEditFileSpec{
    "edit_file", "Edit a file by replacing old_text with new_text. The old_text must exist exactly in the file.",
    &edit_file_parameters};
const ToolSpec kListDirSpec{"list_dir", "List the contents of a directory.", &list_dir_parameters};

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    if (needle.empty()) {
        std::size_t chars = 0;
        for (unsigned char c : text) chars += (c & 0xc0) != 0x80;
        return chars + 1;
    }
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

asio::awaitable<std::string> execute_read_file(const ToolParams& params) {
    const std::string* path = lookup(params, "path");
    if (!path) co_return missing_parameter("path");
    std::string target = expand_home_path(*path);
    TextOutcome r = co_await read_text(std::move(target));
    if (r.failure == 0) co_return std::move(r.text);
    if (is_not_found(r.failure)) co_return "Error: File not found: " + *path;
    if (is_permission_denied(r.failure)) co_return "Error: Permission denied: " + *path;
    co_return "Error reading file: " + failure_text(r.failure);
}

asio::awaitable<std::string> execute_write_file(const ToolParams& params) {
    const std::string* path = lookup(params, "path");
    if (!path) co_return missing_parameter("path");
    const std::string* content = lookup(params, "content");
    if (!content) co_return missing_parameter("content");
    std::string target = expand_home_path(*path);
    std::optional<std::string> parent = platform::parent_path(target);
    if (parent && !parent->empty()) {
        auto make_dirs = [dir = std::move(*parent)] {
            return TextOutcome{{}, platform::create_dir_all(dir) ? 0 : errno};
        };
        TextOutcome made = co_await on_pool(std::move(make_dirs));
        if (made.failure != 0) co_return "Error creating directories: " + failure_text(made.failure);
    }
    std::string data = *content;
    const int failure = co_await write_text(std::move(target), std::move(data));
    if (failure == 0) co_return "Successfully wrote " + std::to_string(content->size()) + " bytes to " + *path;
    if (is_permission_denied(failure)) co_return "Error: Permission denied: " + *path;
    co_return "Error writing file: " + failure_text(failure);
}

asio::awaitable<std::string> execute_edit_file(const ToolParams& params) {
    const std::string* path = lookup(params, "path");
    if (!path) co_return missing_parameter("path");
    const std::string* old_text = lookup(params, "old_text");
    if (!old_text) co_return missing_parameter("old_text");
    const std::string* new_text = lookup(params, "new_text");
    if (!new_text) co_return missing_parameter("new_text");
    std::string target = expand_home_path(*path);
    TextOutcome r = co_await read_text(target);
    if (r.failure != 0) {
        if (is_not_found(r.failure)) co_return "Error: File not found: " + *path;
        co_return "Error reading file: " + failure_text(r.failure);
    }
    const std::size_t at = r.text.find(*old_text);
    if (at == std::string::npos) co_return "Error: old_text not found in file. Make sure it matches exactly.";
    const std::size_t count = count_occurrences(r.text, *old_text);
    if (count > 1)
        co_return "Warning: old_text appears " + std::to_string(count) +
            " times. Please provide more context to make it unique.";
    std::string updated;
    try {
        updated.reserve(r.text.size() - old_text->size() + new_text->size());
        updated.append(r.text, 0, at);
        updated.append(*new_text);
        updated.append(r.text, at + old_text->size());
    } catch (const std::bad_alloc&) {
        co_return "Error writing file: " + failure_text(kOutOfMemory);
    }
    r.text = std::string();
    const int failure = co_await write_text(std::move(target), std::move(updated));
    if (failure == 0) co_return "Successfully edited " + *path;
    if (is_permission_denied(failure)) co_return "Error: Permission denied: " + *path;
    co_return "Error writing file: " + failure_text(failure);
}

std::string list_dir_text(std::vector<platform::DirEntry> entries) {
    for (auto& e : entries) e.name = base::utf8_lossy(e.name);
    // std::string compares bytes as unsigned char.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
    std::string out;
    for (const auto& e : entries) {
        if (!out.empty()) out += '\n';
        out += e.is_dir ? "\xF0\x9F\x93\x81 " : "\xF0\x9F\x93\x84 ";
        out += e.name;
    }
    return out;
}

asio::awaitable<std::string> execute_list_dir(const ToolParams& params) {
    const std::string* path = lookup(params, "path");
    if (!path) co_return missing_parameter("path");
    const std::string& given = *path;
    // Status, opening and reading run as one task on the pool; what it
    // gives back is the answer.
    auto list = [target = expand_home_path(given), given] {
        struct stat st;
        if (platform::has_nul(target) ? (errno = EINVAL, true) : ::stat(target.c_str(), &st) != 0) {
            const int e = errno;
            if (is_not_found(e)) return TextOutcome{"Error: Directory not found: " + given};
            return TextOutcome{"Error: " + failure_text(e)};
        }
        if (!S_ISDIR(st.st_mode)) return TextOutcome{"Error: Not a directory: " + given};
        std::vector<platform::DirEntry> entries;
        if (!platform::list_dir(target, entries)) {
            const int e = errno;
            if (is_permission_denied(e)) return TextOutcome{"Error: Permission denied: " + given};
            return TextOutcome{"Error listing directory: " + failure_text(e)};
        }
        if (entries.empty()) return TextOutcome{"Directory " + given + " is empty"};
        return TextOutcome{list_dir_text(std::move(entries))};
    };
    TextOutcome answer = co_await on_pool(std::move(list));
    if (answer.failure != 0) co_return "Error listing directory: " + failure_text(answer.failure);
    co_return std::move(answer.text);
}

}  // namespace tavik::tools

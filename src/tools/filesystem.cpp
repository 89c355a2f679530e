/*
 * Implements the read_file, write_file, edit_file and list_dir tools. Each plan_* function checks
 * the parameters first. It then either answers at once or captures copies of them in a job whose
 * body does the blocking file work. run_file_job runs that body on the blocking pool through
 * rt::async_run_blocking, and returns the job's prepared not_run text when the body gives no
 * result. Failures travel as an int (an errno value or one of the negative codes) inside
 * TextOutcome and are turned into answer text, so every outcome reaches the caller as a string.
 */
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
// kTaskFailed never comes from a file call. It only builds the not_run answers that are used when
// the pooled body returns nothing.
constexpr int kTaskFailed = -3;

// ENOTDIR also counts as not found, as when a middle part of the path is a regular file.
bool is_not_found(int e) { return e == ENOENT || e == ENOTDIR; }
bool is_permission_denied(int e) { return e == EACCES || e == EPERM; }

// The negative codes get fixed texts; any other value is an errno passed to the platform's error
// text.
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
    // With failure 0 this is not always file content: the list_dir job puts its finished answer
    // here.
    std::string text;
    int failure = 0;
};

// Runs `f` (returning TextOutcome), turning a failed allocation into
// kOutOfMemory.
template <class F>
TextOutcome guarded(F&& f) {
    // Only std::bad_alloc is caught; any other exception propagates to the caller.
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return TextOutcome{{}, kOutOfMemory};
    }
}

// Reads a whole regular file as UTF-8 text.
TextOutcome read_text(const std::string& path) {
    return guarded([&] {
        auto data = platform::read_whole_file(path);
        // ENOMEM is mapped to kOutOfMemory so that it gives the same text as a thrown bad_alloc.
        if (!data) return TextOutcome{{}, errno == ENOMEM ? kOutOfMemory : errno};
        // A file that is not valid UTF-8 is refused whole, not repaired.
        if (!base::utf8_valid(*data)) return TextOutcome{{}, kInvalidUtf8};
        return TextOutcome{std::move(*data), 0};
    });
}

// Writes `data` to `path`: 0 or the failure.
int write_text(const std::string& path, const std::string& data) {
    // Reuses guarded by wrapping the write status in a TextOutcome and taking its failure back
    // out.
    return guarded([&] { return TextOutcome{{}, platform::write_whole_file(path, data) ? 0 : errno}; }).failure;
}

// The returned pointer points into params and stays usable only while params is unchanged.
const std::string* lookup(const ToolParams& params, const char* key) {
    auto it = params.find(key);
    return it == params.end() ? nullptr : &it->second;
}

}  // namespace

// Example: missing_parameter("path") gives Error: Missing required parameter 'path'.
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

// no_memory_answer tells specs apart by address, so only these exact objects match there, not
// copies of them.
const ToolSpec kReadFileSpec{"read_file", "Read the contents of a file at the given path.", &read_file_parameters};
const ToolSpec kWriteFileSpec{"write_file",
                              "Write content to a file at the given path. Creates parent directories if needed.",
                              &write_file_parameters};
const ToolSpec kEditFileSpec{
    "edit_file", "Edit a file by replacing old_text with new_text. The old_text must exist exactly in the file.",
    &edit_file_parameters};
const ToolSpec kListDirSpec{"list_dir", "List the contents of a directory.", &list_dir_parameters};

// A non-empty needle is counted without overlaps, because each search resumes after the previous
// match: "aaaa" with "aa" gives 2. An empty needle counts the UTF-8 characters (bytes that are not
// 10xxxxxx continuation bytes) plus one: "héllo" (6 bytes, 5 characters) gives 6.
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

namespace {

// A job with an answer and no body: run_file_job returns the answer without using the pool.
FileJob answered(std::string answer) { return FileJob{std::move(answer), {}, {}}; }

// given is the path as the caller wrote it, kept for messages; the expanded path is only used to
// open the file.
std::string read_answer(const std::string& given, TextOutcome r) {
    if (r.failure == 0) return std::move(r.text);
    if (is_not_found(r.failure)) return "Error: File not found: " + given;
    if (is_permission_denied(r.failure)) return "Error: Permission denied: " + given;
    return "Error reading file: " + failure_text(r.failure);
}

std::string written_answer(const std::string& given, int failure, std::string done) {
    if (failure == 0) return done;
    if (is_permission_denied(failure)) return "Error: Permission denied: " + given;
    return "Error writing file: " + failure_text(failure);
}

}  // namespace

FileJob plan_read_file(const ToolParams& params) {
    const std::string* path = lookup(params, "path");
    if (!path) return answered(missing_parameter("path"));
    // The body owns copies of both paths, so it does not depend on params after planning. The
    // third field is the answer used if the body gives no result.
    return FileJob{{},
                   [given = *path, target = expand_home_path(*path)] { return read_answer(given, read_text(target)); },
                   read_answer(*path, TextOutcome{{}, kTaskFailed})};
}

FileJob plan_write_file(const ToolParams& params) {
    const std::string* path = lookup(params, "path");
    if (!path) return answered(missing_parameter("path"));
    const std::string* content = lookup(params, "content");
    if (!content) return answered(missing_parameter("content"));
    std::string target = expand_home_path(*path);
    std::optional<std::string> parent = platform::parent_path(target);
    // An empty parent is treated like none, so no directory creation is attempted.
    if (parent && parent->empty()) parent.reset();
    // The not_run text names the first step the job would have taken: creating directories when
    // there is a parent, writing otherwise.
    std::string not_run = parent ? "Error creating directories: " + failure_text(kTaskFailed)
                                 : "Error writing file: " + failure_text(kTaskFailed);
    return FileJob{{},
                   [given = *path, target = std::move(target), parent = std::move(parent), data = *content] {
                       if (parent) {
                           const TextOutcome made = guarded(
                               [&] { return TextOutcome{{}, platform::create_dir_all(*parent) ? 0 : errno}; });
                           // A failure to create the directories ends the job before any write is
                           // attempted.
                           if (made.failure != 0) return "Error creating directories: " + failure_text(made.failure);
                       }
                       // The count is in bytes, not characters: content "é" reports 2 bytes.
                       return written_answer(given, write_text(target, data),
                                             "Successfully wrote " + std::to_string(data.size()) + " bytes to " + given);
                   },
                   std::move(not_run)};
}

FileJob plan_edit_file(const ToolParams& params) {
    const std::string* path = lookup(params, "path");
    if (!path) return answered(missing_parameter("path"));
    const std::string* old_text = lookup(params, "old_text");
    if (!old_text) return answered(missing_parameter("old_text"));
    const std::string* new_text = lookup(params, "new_text");
    if (!new_text) return answered(missing_parameter("new_text"));
    return FileJob{
        {},
        [given = *path, target = expand_home_path(*path), old_text = *old_text, new_text = *new_text] {
            TextOutcome r = read_text(target);
            // Unlike read_file, a permission error here falls through to the generic reading text.
            if (r.failure != 0) {
                if (is_not_found(r.failure)) return "Error: File not found: " + given;
                return "Error reading file: " + failure_text(r.failure);
            }
            const std::size_t at = r.text.find(old_text);
            if (at == std::string::npos) return std::string("Error: old_text not found in file. Make sure it matches exactly.");
            // The file is rewritten only when the count is exactly 1. With an empty old_text, an
            // empty file counts 1, and the new text is inserted at position 0.
            const std::size_t count = count_occurrences(r.text, old_text);
            if (count > 1)
                return "Warning: old_text appears " + std::to_string(count) +
                       " times. Please provide more context to make it unique.";
            std::string updated;
            try {
                // No underflow is possible, because old_text was found in text. Example: a
                // 100-byte file with a 10-byte old_text and a 25-byte new_text reserves 115 bytes.
                updated.reserve(r.text.size() - old_text.size() + new_text.size());
                updated.append(r.text, 0, at);
                updated.append(new_text);
                updated.append(r.text, at + old_text.size());
            } catch (const std::bad_alloc&) {
                return "Error writing file: " + failure_text(kOutOfMemory);
            }
            // Frees the original text before writing, so only the updated copy is held during
            // write_text.
            r.text = std::string();
            return written_answer(given, write_text(target, updated), "Successfully edited " + given);
        },
        "Error reading file: " + failure_text(kTaskFailed)};
}

// Only the read and list specs have a prepared text; any other spec gets an empty view.
std::string_view no_memory_answer(const ToolSpec& spec) {
    // Made once: a call pays nothing for an answer it almost never gives.
    static const std::string read = "Error reading file: " + failure_text(kOutOfMemory);
    static const std::string list = "Error listing directory: " + failure_text(kOutOfMemory);
    if (&spec == &kReadFileSpec) return read;
    if (&spec == &kListDirSpec) return list;
    return {};
}

asio::awaitable<std::string> run_file_job(FileJob job) {
    if (job.answer) co_return std::move(*job.answer);
    std::optional<std::string> out = co_await rt::async_run_blocking(std::move(job.run), asio::use_awaitable);
    // An empty optional means the body produced no result, so the prepared not_run text is
    // returned instead.
    if (!out) co_return std::move(job.not_run);
    co_return std::move(*out);
}

// These wrappers are not coroutines themselves. The plan is built, and params fully read, before
// the awaitable is returned, so params need not outlive the await.
asio::awaitable<std::string> execute_read_file(const ToolParams& params) { return run_file_job(plan_read_file(params)); }
asio::awaitable<std::string> execute_write_file(const ToolParams& params) {
    return run_file_job(plan_write_file(params));
}
asio::awaitable<std::string> execute_edit_file(const ToolParams& params) { return run_file_job(plan_edit_file(params)); }
asio::awaitable<std::string> execute_list_dir(const ToolParams& params) { return run_file_job(plan_list_dir(params)); }

std::string list_dir_text(std::vector<platform::DirEntry> entries) {
    // Names are made valid UTF-8 before sorting. The stable sort keeps entries whose repaired
    // names compare equal in their listing order.
    for (auto& e : entries) e.name = base::utf8_lossy(e.name);
    // std::string compares bytes as unsigned char.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
    std::string out;
    for (const auto& e : entries) {
        if (!out.empty()) out += '\n';
        // One line per entry with no trailing newline; the prefix differs for directories and
        // other entries.
        out += e.is_dir ? "\xF0\x9F\x93\x81 " : "\xF0\x9F\x93\x84 ";
        out += e.name;
    }
    return out;
}

FileJob plan_list_dir(const ToolParams& params) {
    const std::string* path = lookup(params, "path");
    if (!path) return answered(missing_parameter("path"));
    // Status, opening and reading run as one job on the pool; what it gives
    // back is the answer.
    return FileJob{{},
                   [target = expand_home_path(*path), given = *path] {
                       TextOutcome answer = guarded([&] {
                           struct stat st;
                           // A path with an embedded NUL cannot be passed to stat. Setting EINVAL
                           // sends it through the same error branch.
                           if (platform::has_nul(target) ? (errno = EINVAL, true) : ::stat(target.c_str(), &st) != 0) {
                               const int e = errno;
                               if (is_not_found(e)) return TextOutcome{"Error: Directory not found: " + given};
                               return TextOutcome{"Error: " + failure_text(e)};
                           }
                           // stat follows symbolic links, so a link to a directory is listed as
                           // that directory.
                           if (!S_ISDIR(st.st_mode)) return TextOutcome{"Error: Not a directory: " + given};
                           std::vector<platform::DirEntry> entries;
                           if (!platform::list_dir(target, entries)) {
                               const int e = errno;
                               if (is_permission_denied(e)) return TextOutcome{"Error: Permission denied: " + given};
                               return TextOutcome{"Error listing directory: " + failure_text(e)};
                           }
                           if (entries.empty()) return TextOutcome{"Directory " + given + " is empty"};
                           return TextOutcome{list_dir_text(std::move(entries))};
                       });
                       // Only guarded's bad_alloc sets failure here; every other outcome is
                       // already a finished answer with failure 0.
                       if (answer.failure != 0) return "Error listing directory: " + failure_text(answer.failure);
                       return std::move(answer.text);
                   },
                   "Error listing directory: " + failure_text(kTaskFailed)};
}

}  // namespace tavik::tools

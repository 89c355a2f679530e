#include "session/session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/time_text.hpp"
#include "base/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"

namespace tavik::session {

using platform::has_nul;
using platform::join_path;
using platform::path_exists;
using platform::read_whole_file;

using base::JsonValue;

// ---------------------------------------------------------------- records

Session fresh_session(std::string key) {
    Session s;
    s.key = std::move(key);
    s.created_at = base::utc_now_text();
    s.updated_at = s.created_at;
    return s;
}

std::optional<Message> decode_message_record(JsonValue&& value, std::string* error) {
    auto fail = [error](const char* what) -> std::optional<Message> {
        if (error) *error = what;
        return std::nullopt;
    };
    if (!value.is_object()) return fail("message line is not an object");
    auto& members = *value.get_ptr<JsonValue::object_t*>();
    Message m;
    bool has_role = false, has_content = false, has_timestamp = false;
    m.extra.reserve(members.size() > 3 ? members.size() - 3 : 0);
    for (auto& [key, field] : members) {
        std::string* target = nullptr;
        bool* seen = nullptr;
        if (key == "role") {
            target = &m.role;
            seen = &has_role;
        } else if (key == "content") {
            target = &m.content;
            seen = &has_content;
        } else if (key == "timestamp") {
            target = &m.timestamp;
            seen = &has_timestamp;
        }
        if (target == nullptr) {
            m.extra.append_new(key, std::move(field));
            continue;
        }
        if (!field.is_string()) return fail("message field is not a string");
        *target = std::move(*field.get_ptr<std::string*>());
        *seen = true;
    }
    if (!has_role) return fail("missing field `role`");
    if (!has_content) return fail("missing field `content`");
    if (!has_timestamp) return fail("missing field `timestamp`");
    return m;
}

// ---------------------------------------------------------------- paths

namespace {

// mkdir -p with 0700 for every folder it creates.
int create_private_dirs(const std::string& path) {
    struct stat st;
    if (::mkdir(path.c_str(), 0700) == 0) return 0;
    int err = errno;
    if (err == ENOENT) {
        const auto last = path.find_last_not_of('/');
        const auto slash = last == std::string::npos ? std::string::npos : path.find_last_of('/', last);
        if (slash != std::string::npos && slash > 0) {
            if (int parent_err = create_private_dirs(path.substr(0, slash))) return parent_err;
            if (::mkdir(path.c_str(), 0700) == 0) return 0;
            err = errno;
        }
    }
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return err;
}

// The first line of a file, without its line feed; nullopt for an empty or
// unreadable file and for anything that is not a regular file.
std::optional<std::string> read_first_line(const std::string& path) {
    const int fd = platform::open_regular_file(path);
    if (fd < 0) return std::nullopt;
    std::string line;
    char buf[4096];
    bool any = false;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        any = true;
        const void* nl = std::memchr(buf, '\n', static_cast<std::size_t>(n));
        if (nl != nullptr) {
            line.append(buf, static_cast<const char*>(nl) - buf);
            break;
        }
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!any) return std::nullopt;
    return line;
}

bool write_all(int fd, const char* data, std::size_t size, std::size_t& written) {
    written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

bool is_metadata_line(const JsonValue& v) {
    if (!v.is_object()) return false;
    const auto it = v.find("_type");
    return it != v.end() && it->is_string() && *it->get_ptr<const std::string*>() == "metadata";
}

constexpr const char* kTooDeep = "value nested deeper than 127 levels";

// Temporary files of saves are named ".session-<pid>-XXXXXX.tmp" when they
// need a name at all.
constexpr std::string_view kTempPrefix = "session";
// How often saves look for temporary files left by killed writers (listing
// always does).
constexpr long long kSweepEveryMs = 60 * 1000;

}  // namespace

std::string session_file_name(std::string_view key) {
    std::string name(key);
    for (char& c : name) {
        switch (c) {
        case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
            c = '_';
            break;
        default:
            break;
        }
    }
    std::string out(base::trim_white_space(name));
    out += ".jsonl";
    return out;
}

// ---------------------------------------------------------------- writer

Result<std::string> format_session_file(const Session& s, std::size_t* metadata_len) {
    std::string out;
    std::size_t estimate = 128 + s.created_at.size() + s.updated_at.size();
    for (const auto& m : s.messages) estimate += 48 + m.role.size() + m.content.size() + m.timestamp.size();
    out.reserve(estimate);

    out += "{\"_type\":\"metadata\",\"created_at\":";
    base::append_json_string(out, s.created_at);
    out += ",\"updated_at\":";
    base::append_json_string(out, s.updated_at);
    out += ",\"metadata\":{";
    bool first = true;
    for (const auto& [key, value] : s.metadata) {
        if (!first) out.push_back(',');
        first = false;
        base::append_json_string(out, key);
        out.push_back(':');
        if (!base::write_json_within(out, value, base::kJsonMaxDepth, 2)) {
            return Error::value(std::string("Failed to serialize metadata: ") + kTooDeep);
        }
    }
    out += "}}\n";
    if (metadata_len) *metadata_len = out.size();

    for (const auto& m : s.messages) {
        out += "{\"role\":";
        base::append_json_string(out, m.role);
        out += ",\"content\":";
        base::append_json_string(out, m.content);
        out += ",\"timestamp\":";
        base::append_json_string(out, m.timestamp);
        for (const auto& [key, value] : m.extra) {
            if (key == "_type" && value.is_string() && *value.get_ptr<const std::string*>() == "metadata") {
                return Error::value(
                    "Failed to serialize message: a message field \"_type\" equal to \"metadata\" "
                    "would read back as a metadata line");
            }
            out.push_back(',');
            base::append_json_string(out, key);
            out.push_back(':');
            if (!base::write_json_within(out, value, base::kJsonMaxDepth, 1)) {
                return Error::value(std::string("Failed to serialize message: ") + kTooDeep);
            }
        }
        out += "}\n";
    }
    return out;
}

// ---------------------------------------------------------------- reader

std::optional<Session> read_session_text(std::string_view text, std::string key) {
    Session s;
    s.key = std::move(key);
    std::optional<std::string> created_at;
    // Metadata entries by key, merged across metadata lines (later wins).
    std::vector<JsonMap::Entry> meta;
    std::unordered_map<std::string, std::size_t> meta_index;
    base::JsonMembers line_value;  // reused across lines

    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        std::string_view raw;
        if (nl == std::string_view::npos) {
            raw = text.substr(pos);
            pos = text.size();
        } else {
            raw = text.substr(pos, nl - pos);
            pos = nl + 1;
            if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        }
        // Trimming removes only well-formed white space, and a line that
        // parses holds only JSON syntax and checked strings; so a line is
        // tested for invalid UTF-8 (and then skipped) only when it fails.
        const std::string_view line = base::trim_white_space(raw);
        if (line.empty()) continue;
        if (!base::read_json_members(line, line_value)) {
            if (!base::utf8_valid(raw)) continue;
            return std::nullopt;
        }
        if (!line_value.is_object) return std::nullopt;  // a message line must be an object

        // The last occurrence of a key counts.
        auto last = [&](std::string_view k) -> base::JsonMember* {
            for (std::size_t i = line_value.count; i-- > 0;) {
                if (line_value.members[i].key == k) return &line_value.members[i];
            }
            return nullptr;
        };
        const base::JsonMember* type = last("_type");
        if (type && type->is_string && type->text == "metadata") {
            if (base::JsonMember* m = last("metadata"); m && !m->is_string && m->value.is_object()) {
                for (auto& [k, v] : *m->value.get_ptr<JsonValue::object_t*>()) {
                    auto [slot, inserted] = meta_index.try_emplace(k, meta.size());
                    if (inserted) meta.emplace_back(k, std::move(v));
                    else meta[slot->second].second = std::move(v);
                }
            }
            if (base::JsonMember* c = last("created_at"); c && c->is_string) {
                created_at = std::move(c->text);
            } else {
                created_at.reset();
            }
            continue;
        }

        // Fields take the last occurrence of their key; other keys go to
        // `extra`, a repeated one keeping its last value.
        base::JsonMember* fields[3] = {nullptr, nullptr, nullptr};
        Message message;
        for (std::size_t i = 0; i < line_value.count; ++i) {
            base::JsonMember& m = line_value.members[i];
            if (m.key == "role") fields[0] = &m;
            else if (m.key == "content") fields[1] = &m;
            else if (m.key == "timestamp") fields[2] = &m;
            else if (m.is_string) message.extra.set(m.key, JsonValue(std::move(m.text)));
            else message.extra.set(m.key, std::move(m.value));
        }
        for (const base::JsonMember* f : fields) {
            if (f == nullptr || !f->is_string) return std::nullopt;
        }
        message.role.swap(fields[0]->text);
        message.content.swap(fields[1]->text);
        message.timestamp.swap(fields[2]->text);
        s.messages.push_back(std::move(message));
    }
    s.metadata.reserve(meta.size());
    for (auto& [k, v] : meta) s.metadata.append_new(std::move(k), std::move(v));
    s.updated_at = base::utc_now_text();
    s.created_at = created_at ? std::move(*created_at) : s.updated_at;
    return s;
}

std::optional<Session> read_session_file(const std::string& path, std::string key) {
    if (has_nul(path)) return std::nullopt;
    auto text = read_whole_file(path);
    if (!text) return std::nullopt;
    return read_session_text(*text, std::move(key));
}

void sort_sessions_by_updated_desc(std::vector<SessionInfo>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const SessionInfo& a, const SessionInfo& b) { return a.updated_at > b.updated_at; });
}

// ---------------------------------------------------------------- manager

Result<SessionManager> SessionManager::open(std::string workspace) {
    auto home = platform::home_dir();
    if (!home) return Error::runtime("Cannot find home directory");
    SessionManager m;
    m.workspace_ = std::move(workspace);
    m.sessions_dir_ = join_path(join_path(*home, ".tavik"), "sessions");
    const int err = has_nul(m.sessions_dir_) ? EINVAL : create_private_dirs(m.sessions_dir_);
    if (err != 0) return Error::io("Failed to create sessions directory: " + platform::os_error_text(err));
    m.cache_ = std::make_shared<Cache>();
    return m;
}

std::string SessionManager::path_for(std::string_view key) const {
    return join_path(sessions_dir_, session_file_name(key));
}

Session SessionManager::get_or_create(const std::string& key) const {
    {
        std::lock_guard lock(cache_->mutex);
        if (auto it = cache_->sessions.find(key); it != cache_->sessions.end()) return it->second;
    }
    std::optional<Session> loaded;
    if (!has_nul(key)) {
        const std::string path = path_for(key);
        if (path_exists(path)) {
            loaded = read_session_file(path, key);
            if (!loaded) {
                // Keep the unreadable conversation: move it to a name that is
                // never listed, so that a later save cannot overwrite it.
                std::string stamp = base::utc_now_text();
                std::replace(stamp.begin(), stamp.end(), ':', '-');
                std::string aside = path + ".unreadable-" + stamp;
                for (int n = 1; path_exists(aside) && n < 1000; ++n) {
                    aside = path + ".unreadable-" + stamp + "-" + std::to_string(n);
                }
                (void)::rename(path.c_str(), aside.c_str());
            }
        }
    }
    Session result = loaded ? std::move(*loaded) : fresh_session(key);
    {
        std::lock_guard lock(cache_->mutex);
        cache_->sessions.insert_or_assign(key, result);
    }
    return result;
}

void SessionManager::sweep_stale_temp_files() const {
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch()).count();
    {
        std::lock_guard lock(cache_->mutex);
        if (cache_->swept_ms >= 0 && now - cache_->swept_ms < kSweepEveryMs) return;
        cache_->swept_ms = now;
    }
    platform::remove_stale_temp_files(sessions_dir_, kTempPrefix);
}

Result<void> SessionManager::save(const Session& session) const {
    if (has_nul(session.key)) return Error::io("Failed to create session file: file name contains a NUL byte");
    std::size_t metadata_len = 0;
    auto text = format_session_file(session, &metadata_len);
    if (!text) return text.error();

    const std::string path = path_for(session.key);
    sweep_stale_temp_files();
    // The temporary file has no name where the system allows it, so a save
    // killed part-way leaves nothing behind (see platform::TempFile).
    auto tmp = platform::TempFile::create(sessions_dir_, kTempPrefix);
    if (!tmp) return Error::io("Failed to create session file: " + platform::os_error_text(errno));

    auto write_failure = [&](std::size_t at, int err) {
        tmp->discard();
        const char* what = at < metadata_len ? "Failed to write metadata: " : "Failed to write message: ";
        return Error::io(what + platform::os_error_text(err));
    };
    std::size_t written = 0;
    if (!write_all(tmp->fd(), text->data(), text->size(), written)) return write_failure(written, errno);
    // Flushing can still fail to store the last bytes.
    const std::size_t last = text->empty() ? 0 : text->size() - 1;
    if (::fsync(tmp->fd()) != 0) return write_failure(last, errno);
    if (!tmp->replace_with(path)) return Error::io("Failed to create session file: " + platform::os_error_text(errno));
    // Make the new name itself durable; the file is in place either way.
    if (const int dir = ::open(sessions_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    {
        // Assigning over a cached copy reuses its storage.
        std::lock_guard lock(cache_->mutex);
        auto [it, inserted] = cache_->sessions.try_emplace(session.key, session);
        if (!inserted) it->second = session;
    }
    return {};
}

Result<bool> SessionManager::remove(const std::string& key) const {
    {
        std::lock_guard lock(cache_->mutex);
        cache_->sessions.erase(key);
    }
    if (has_nul(key)) return false;
    const std::string path = path_for(key);
    if (!path_exists(path)) return false;
    if (::unlink(path.c_str()) != 0) return Error::io("Failed to delete session: " + platform::os_error_text(errno));
    return true;
}

Result<std::vector<SessionInfo>> SessionManager::list() const {
    DIR* dir = ::opendir(sessions_dir_.c_str());
    if (dir == nullptr) return Error::io("Failed to read sessions directory: " + platform::os_error_text(errno));
    std::vector<SessionInfo> entries;
    static constexpr std::string_view kExt = ".jsonl";
    while (const dirent* ent = ::readdir(dir)) {
        const std::string_view name(ent->d_name);
        if (name.front() == '.' && platform::remove_if_stale_temp_file(::dirfd(dir), name, kTempPrefix)) continue;
        if (name.size() <= kExt.size() || name.substr(name.size() - kExt.size()) != kExt) continue;
        std::string path = join_path(sessions_dir_, name);
        auto line = read_first_line(path);
        if (!line || !base::utf8_valid(*line)) continue;
        JsonValue value;
        if (!base::read_json(*line, value) || !is_metadata_line(value)) continue;
        SessionInfo info;
        if (base::utf8_valid(name)) {
            info.key = std::string(name.substr(0, name.size() - kExt.size()));
            std::replace(info.key.begin(), info.key.end(), '_', ':');
        }
        if (auto it = value.find("created_at"); it != value.end() && it->is_string()) info.created_at = it->get<std::string>();
        if (auto it = value.find("updated_at"); it != value.end() && it->is_string()) info.updated_at = it->get<std::string>();
        info.path = base::utf8_valid(path) ? std::move(path) : base::utf8_lossy(path);
        entries.push_back(std::move(info));
    }
    ::closedir(dir);
    sort_sessions_by_updated_desc(entries);
    return entries;
}

}  // namespace tavik::session

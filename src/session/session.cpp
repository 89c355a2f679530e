#include "session/session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>

#include "base/time_text.hpp"
#include "base/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"

namespace tavik::session {

using platform::has_nul;
using platform::join_path;
using platform::path_exists;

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

namespace {

// The value of a "_type" field that marks a metadata line.
bool is_metadata_mark(const JsonValue& value) {
    return value.is_string() && *value.get_ptr<const std::string*>() == "metadata";
}

}  // namespace

const char* const kReadsAsMetadataText =
    "Failed to serialize message: a message field \"_type\" equal to \"metadata\" "
    "would read back as a metadata line";

bool reads_as_metadata(const JsonMap& extra) {
    const JsonValue* type = extra.find("_type");
    return type != nullptr && is_metadata_mark(*type);
}

std::string extra_fields_text(const JsonMap& extra, MessageFault* fault) {
    std::string out;
    auto w = base::JsonTextWriter::inside(out);
    MessageFault first = MessageFault::none;
    for (const auto& [key, value] : extra) {
        if (first == MessageFault::none && key == "_type" && is_metadata_mark(value))
            first = MessageFault::reads_as_metadata;
        w.key(key);
        const std::size_t at = out.size();
        if (!base::write_json_value(w, value, base::kJsonMaxDepth)) {
            // Kept whole for the getters; a save refuses it.
            if (first == MessageFault::none) first = MessageFault::too_deep;
            out.resize(at);
            base::write_json(out, value);
        }
    }
    if (fault) *fault = first;
    return out;
}

JsonMap MessageRef::extra() const {
    JsonMap map;
    const std::string_view text = extra_text();
    if (text.empty()) return map;
    std::string object;
    object.reserve(text.size() + 2);
    object.push_back('{');
    object.append(text);
    object.push_back('}');
    base::JsonMembers members;
    base::JsonReadOptions options;
    options.max_depth = static_cast<std::size_t>(-1);
    if (!base::read_json_members(object, members, nullptr, options)) return map;  // never: the text is the writer's
    map.reserve(members.count);
    for (std::size_t i = 0; i < members.count; ++i) {
        base::JsonMember& m = members.members[i];
        map.append_new(std::move(m.key), m.is_string ? JsonValue(std::move(m.text)) : std::move(m.value));
    }
    return map;
}

// ---------------------------------------------------------------- message list

char* MessageList::Chunk::take(std::size_t n) {
    if (n <= room) {
        char* p = free;
        free += n;
        room -= n;
        return p;
    }
    if (n > next_block) {
        // A large text gets a block of its own; the current one stays in use.
        blocks.push_back(std::make_unique_for_overwrite<char[]>(n));
        return blocks.back().get();
    }
    blocks.push_back(std::make_unique_for_overwrite<char[]>(next_block));
    free = blocks.back().get() + n;
    room = next_block - n;
    next_block = std::min(next_block * 2, kLargestBlock);
    return blocks.back().get();
}

void MessageList::Chunk::fill(std::size_t at, std::string_view role, std::string_view content,
                              std::string_view timestamp, std::string_view extra_text, MessageFault fault) {
    char* p = take(role.size() + content.size() + timestamp.size() + extra_text.size());
    MessageRef::Slot& slot = slots[at];
    slot.data = p;
    slot.role = role.size();
    slot.content = content.size();
    slot.timestamp = timestamp.size();
    slot.extra = extra_text.size();
    slot.fault = fault;
    for (const std::string_view part : {role, content, timestamp, extra_text}) {
        if (!part.empty()) std::memcpy(p, part.data(), part.size());
        p += part.size();
    }
}

MessageList::Chunk& MessageList::chunk_for_append(std::size_t at) {
    Chunk& last = *chunks_.back();
    std::size_t expected = at;
    if (last.filled.compare_exchange_strong(expected, at + 1, std::memory_order_acq_rel)) return last;
    // Another copy has added to this chunk: take a chunk of our own.
    auto own = std::make_shared<Chunk>();
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < at; ++i) {
        const MessageRef::Slot& s = last.slots[i];
        bytes += s.role + s.content + s.timestamp + s.extra;
    }
    own->next_block = std::max(bytes, own->next_block);
    for (std::size_t i = 0; i < at; ++i) {
        const MessageRef m(&last.slots[i]);
        own->fill(i, m.role(), m.content(), m.timestamp(), m.extra_text(), m.fault());
    }
    own->filled.store(at + 1, std::memory_order_relaxed);
    chunks_.back() = std::move(own);
    return *chunks_.back();
}

void MessageList::append(std::string_view role, std::string_view content, std::string_view timestamp,
                         std::string_view extra_text, MessageFault fault) {
    const std::size_t at = size_ % kChunk;
    if (at == 0) {
        auto fresh = std::make_shared<Chunk>();
        fresh->filled.store(1, std::memory_order_relaxed);
        fresh->fill(0, role, content, timestamp, extra_text, fault);
        chunks_.push_back(std::move(fresh));
    } else {
        chunk_for_append(at).fill(at, role, content, timestamp, extra_text, fault);
    }
    ++size_;
}

void MessageList::push_back(const Message& m) {
    MessageFault fault = MessageFault::none;
    const std::string extra = extra_fields_text(m.extra, &fault);
    append(m.role, m.content, m.timestamp, extra, fault);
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

// Closes a descriptor when it goes.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// The first line of a file, without its line feed; nullopt for an empty or
// unreadable file and for anything that is not a regular file. A first line
// longer than platform::kUnsizedFileLimit, or one that does not fit in
// memory, counts as unreadable: no more than that is ever read.
std::optional<std::string> read_first_line(const std::string& path) {
    const int fd = platform::open_regular_file(path);
    if (fd < 0) return std::nullopt;
    const FdCloser closer{fd};
    char buf[4096];
    platform::BoundedRead in(fd, platform::kUnsizedFileLimit + sizeof buf);
    std::string line;
    bool any = false;
    try {
        for (;;) {
            const long n = in.read(buf, sizeof buf);
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            any = true;
            const void* nl = std::memchr(buf, '\n', static_cast<std::size_t>(n));
            const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf)
                                        : static_cast<std::size_t>(n);
            if (line.size() + take > platform::kUnsizedFileLimit) return std::nullopt;
            line.append(buf, take);
            if (nl) break;
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    if (!any) return std::nullopt;
    return line;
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

Result<SessionFileWriter> SessionFileWriter::start(const Session& s) {
    SessionFileWriter w;
    base::JsonTextWriter line(w.metadata_line_);
    line.begin_object();
    line.plain_key("_type").string("metadata");
    line.plain_key("created_at").string(s.created_at);
    line.plain_key("updated_at").string(s.updated_at);
    line.plain_key("metadata").begin_object();
    for (const auto& [key, value] : s.metadata) {
        if (!base::write_json_value(line.key(key), value, base::kJsonMaxDepth)) {
            return Error::value(std::string("Failed to serialize metadata: ") + kTooDeep);
        }
    }
    line.end_object();
    line.end_object();
    w.metadata_line_ += '\n';

    for (const MessageRef m : s.messages) {
        switch (m.fault()) {
        case MessageFault::none:
            break;
        case MessageFault::too_deep:
            return Error::value(std::string("Failed to serialize message: ") + kTooDeep);
        case MessageFault::reads_as_metadata:
            return Error::value(kReadsAsMetadataText);
        }
        w.bound_ += line_bound(m);
    }
    w.messages_ = &s.messages;
    return w;
}

std::size_t SessionFileWriter::line_bound(MessageRef m) {
    // The fixed text of a line is 41 bytes; each byte of a text field takes
    // at most six, and the extra fields are written as they are.
    return 48 + 6 * (m.role().size() + m.content().size() + m.timestamp().size()) + m.extra_text().size();
}

std::string_view SessionFileWriter::next_piece() {
    if (messages_ == nullptr || next_ == messages_->size()) return {};
    if (!buffer_) {
        capacity_ = std::min(bound_, kPiece);
        buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
    }
    char* const begin = buffer_.get();
    char* out = begin;
    for (; next_ < messages_->size(); ++next_) {
        const MessageRef m = (*messages_)[next_];
        const std::size_t need = line_bound(m);
        if (need > capacity_ - static_cast<std::size_t>(out - begin)) {
            if (out != begin) break;
            // One line larger than a piece: it gets a piece of its own size.
            buffer_ = std::make_unique_for_overwrite<char[]>(need);
            capacity_ = need;
            return next_piece();
        }
        base::JsonWriter<base::JsonBufferOut> line(out);
        line.begin_object();
        line.plain_key("role").string(m.role());
        line.plain_key("content").string(m.content());
        line.plain_key("timestamp").string(m.timestamp());
        line.raw_members(m.extra_text());
        line.end_object();
        *out++ = '\n';
    }
    return {begin, static_cast<std::size_t>(out - begin)};
}

Result<std::string> format_session_file(const Session& s, std::size_t* metadata_len) {
    auto writer = SessionFileWriter::start(s);
    if (!writer) return writer.error();
    std::string out(writer->metadata_line());
    if (metadata_len) *metadata_len = out.size();
    for (std::string_view piece = writer->next_piece(); !piece.empty(); piece = writer->next_piece()) out += piece;
    return out;
}

// ---------------------------------------------------------------- reader

namespace {

// The extra fields of a message line (its members other than the three
// named ones) in the form of extra_fields_text, into `out`. A repeated key
// keeps the place of its first occurrence and the value of its last.
void append_extra_member(base::JsonTextWriter& w, const base::JsonRawMember& key, const base::JsonRawMember& value) {
    if (key.key_canonical) w.key_literal(key.key_text);
    else w.key(key.key);
    if (value.canonical) {
        w.raw(value.raw);
    } else if (value.is_string) {
        w.string(value.text);
    } else {
        // Written again as the writer does: the reader took this text already.
        JsonValue v;
        if (base::read_json(value.raw, v)) (void)base::write_json_value(w, v);
    }
}

bool is_named_field(std::string_view key) { return key == "role" || key == "content" || key == "timestamp"; }

void collect_extra_text(const base::JsonRawMembers& line, std::string& out) {
    out.clear();
    auto w = base::JsonTextWriter::inside(out);
    const auto& members = line.members;
    bool repeated = false;
    std::size_t extras = 0;
    for (std::size_t i = 0; i < line.count && !repeated; ++i) {
        if (is_named_field(members[i].key)) continue;
        ++extras;
        if (extras > 16) break;
        for (std::size_t j = 0; j < i; ++j) {
            if (members[j].key == members[i].key) {
                repeated = true;
                break;
            }
        }
    }
    if (extras > 16) {
        std::unordered_set<std::string_view> seen;
        for (std::size_t i = 0; i < line.count && !repeated; ++i) {
            if (!is_named_field(members[i].key) && !seen.insert(members[i].key).second) repeated = true;
        }
    }
    if (!repeated) {
        for (std::size_t i = 0; i < line.count; ++i) {
            if (!is_named_field(members[i].key)) append_extra_member(w, members[i], members[i]);
        }
        return;
    }
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < line.count; ++i) last[members[i].key] = i;
    for (std::size_t i = 0; i < line.count; ++i) {
        const std::string_view key = members[i].key;
        if (is_named_field(key)) continue;
        auto it = last.find(key);
        if (it == last.end()) continue;  // written at its first occurrence already
        append_extra_member(w, members[i], members[it->second]);
        last.erase(it);
    }
}

}  // namespace

namespace {

// Reads a conversation line by line (see read_session_file).
class SessionReader {
public:
    explicit SessionReader(std::string key) { s_.key = std::move(key); }

    // Splits `text` at line feeds and reads each line, the last one also
    // without a line feed when `complete`; returns the length of the lines
    // read (a cut last line is left), or npos when a line fails the load.
    std::size_t read_lines(std::string_view text, bool complete) {
        std::size_t pos = 0;
        while (pos < text.size()) {
            const void* found = std::memchr(text.data() + pos, '\n', text.size() - pos);
            if (found == nullptr) {
                if (!complete) return pos;
                if (!line(text.substr(pos))) return std::string_view::npos;
                return text.size();
            }
            const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
            std::string_view raw = text.substr(pos, nl - pos);
            if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
            if (!line(raw)) return std::string_view::npos;
            pos = nl + 1;
        }
        return pos;
    }

    Session finish() {
        JsonMap metadata;
        metadata.reserve(meta_.size());
        for (auto& [k, v] : meta_) metadata.append_new(std::move(k), std::move(v));
        s_.metadata = std::move(metadata);
        s_.updated_at = base::utc_now_text();
        s_.created_at = created_at_ ? std::move(*created_at_) : s_.updated_at;
        return std::move(s_);
    }

private:
    // One line without its line feed; false when it fails the load.
    bool line(std::string_view raw) {
        // Trimming removes only well-formed white space, and a line that
        // parses holds only JSON syntax and checked strings; so a line is
        // tested for invalid UTF-8 (and then skipped) only when it fails.
        // Lines as written begin with "{" and end with "}": nothing to trim.
        const bool bare = !raw.empty() && raw.front() == '{' && raw.back() == '}';
        const std::string_view line = bare ? raw : base::trim_white_space(raw);
        if (line.empty()) return true;
        if (!base::read_json_raw_members(line, line_value_)) return !base::utf8_valid(raw);
        if (!line_value_.is_object) return false;  // a message line must be an object

        // The last occurrence of a key counts.
        const base::JsonRawMember* type = nullptr;
        const base::JsonRawMember* fields[3] = {nullptr, nullptr, nullptr};
        for (std::size_t i = 0; i < line_value_.count; ++i) {
            const base::JsonRawMember& m = line_value_.members[i];
            if (m.key == "role") fields[0] = &m;
            else if (m.key == "content") fields[1] = &m;
            else if (m.key == "timestamp") fields[2] = &m;
            else if (m.key == "_type") type = &m;
        }
        if (type && type->is_string && type->text == "metadata") return metadata_line(line);
        for (const base::JsonRawMember* f : fields) {
            if (f == nullptr || !f->is_string) return false;
        }
        collect_extra_text(line_value_, extra_);
        s_.messages.append(fields[0]->text, fields[1]->text, fields[2]->text, extra_);
        return true;
    }

    // Metadata lines are few: read again with their values built.
    bool metadata_line(std::string_view line) {
        if (!base::read_json_members(line, meta_value_)) return false;
        auto last = [&](std::string_view k) -> base::JsonMember* {
            for (std::size_t i = meta_value_.count; i-- > 0;) {
                if (meta_value_.members[i].key == k) return &meta_value_.members[i];
            }
            return nullptr;
        };
        if (base::JsonMember* m = last("metadata"); m && !m->is_string && m->value.is_object()) {
            for (auto& [k, v] : *m->value.get_ptr<JsonValue::object_t*>()) {
                auto [slot, inserted] = meta_index_.try_emplace(k, meta_.size());
                if (inserted) meta_.emplace_back(k, std::move(v));
                else meta_[slot->second].second = std::move(v);
            }
        }
        if (base::JsonMember* c = last("created_at"); c && c->is_string) {
            created_at_ = std::move(c->text);
        } else {
            created_at_.reset();
        }
        return true;
    }

    Session s_;
    std::optional<std::string> created_at_;
    // Metadata entries by key, merged across metadata lines (later wins).
    std::vector<JsonMap::Entry> meta_;
    std::unordered_map<std::string, std::size_t> meta_index_;
    base::JsonRawMembers line_value_;  // reused across lines
    base::JsonMembers meta_value_;
    std::string extra_;
};

}  // namespace

std::optional<Session> read_session_text(std::string_view text, std::string key) {
    SessionReader reader(std::move(key));
    if (reader.read_lines(text, true) == std::string_view::npos) return std::nullopt;
    return reader.finish();
}

namespace {

// The conversation of the open file `fd`, read within `in`'s bound; nullopt
// when a line fails or a read fails, and then `read_error` receives the
// read's errno (EFBIG past the bound).
std::optional<Session> read_session_from(platform::BoundedRead& in, std::string key, int* read_error) {
    // Read in blocks that stay in the processor's cache; a line longer than a
    // block grows the block.
    std::size_t capacity = 256 * 1024;
    auto block = std::make_unique_for_overwrite<char[]>(capacity);
    std::size_t filled = 0;
    SessionReader reader(std::move(key));
    for (;;) {
        if (filled == capacity) {
            auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
            std::memcpy(larger.get(), block.get(), filled);
            block = std::move(larger);
            capacity *= 2;
        }
        const long n = in.read(block.get() + filled, capacity - filled);
        if (n < 0) {
            *read_error = errno;
            return std::nullopt;
        }
        const bool end = n == 0;
        filled += static_cast<std::size_t>(n);
        const std::size_t used = reader.read_lines(std::string_view(block.get(), filled), end);
        if (used == std::string_view::npos) return std::nullopt;
        if (end) break;
        std::memmove(block.get(), block.get() + used, filled - used);
        filled -= used;
    }
    return reader.finish();
}

}  // namespace

Result<std::optional<Session>> read_session_file(const std::string& path, std::string key, bool* gone) {
    const auto unreadable = [](int err) {
        return Error::io("Failed to read session file: " + platform::os_error_text(err));
    };
    if (has_nul(path)) return std::optional<Session>();
    struct stat st;
    const int fd = platform::open_regular_file(path, &st);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT && gone) *gone = true;
        // What open_regular_file refuses (EISDIR, EINVAL) is not a regular file.
        if (err == ENOENT || err == EISDIR || err == EINVAL) return std::optional<Session>();
        return unreadable(err);
    }
    const FdCloser closer{fd};
    // A file that reports no size (a pseudo-file) may never end: it is read
    // up to platform::kUnsizedFileLimit.
    platform::BoundedRead in(fd, platform::BoundedRead::limit_for(st));
    try {
        int err = 0;
        std::optional<Session> session = read_session_from(in, std::move(key), &err);
        if (err != 0 && err != EFBIG) return unreadable(err);
        return session;
    } catch (const std::bad_alloc&) {
        return Error::out_of_memory();
    }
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

Result<Session> SessionManager::get_or_create(const std::string& key) const {
    {
        std::lock_guard lock(cache_->mutex);
        if (auto it = cache_->sessions.find(key); it != cache_->sessions.end()) return it->second;
    }
    std::optional<Session> loaded;
    if (!has_nul(key)) {
        const std::string path = path_for(key);
        if (path_exists(path)) {
            // A file that cannot be read now (no descriptor, no memory) may
            // well hold the conversation: it stays, and the caller is told.
            bool gone = false;
            auto read = read_session_file(path, key, &gone);
            if (!read) return std::move(read).error();
            loaded = std::move(*read);
            // Keep a file that holds no conversation: move it to a name that
            // is never listed, so that a later save cannot overwrite it.
            if (!loaded && !gone) (void)platform::set_aside(path);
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
    auto file = SessionFileWriter::start(session);
    if (!file) return file.error();
    const std::size_t metadata_len = file->metadata_line().size();

    const std::string path = path_for(session.key);
    // A regular file, a link or nothing is replaced by a rename; a device
    // takes the conversation in place, and anything else is refused: a
    // rename would destroy it (see platform::save_target).
    const platform::SaveTarget where = platform::save_target(path, false);
    if (where.kind == platform::SaveTarget::Kind::refuse)
        return Error::io("Failed to create session file: " + platform::os_error_text(where.error));
    std::optional<platform::TempFile> tmp;
    int fd = -1;
    if (where.kind == platform::SaveTarget::Kind::write_in_place) {
        fd = platform::open_device_for_writing(path);
        if (fd < 0) return Error::io("Failed to create session file: " + platform::os_error_text(errno));
    } else {
        sweep_stale_temp_files();
        // The temporary file has no name where the system allows it, so a
        // save killed part-way leaves nothing behind (see platform::TempFile).
        tmp = platform::TempFile::create(sessions_dir_, kTempPrefix);
        if (!tmp) return Error::io("Failed to create session file: " + platform::os_error_text(errno));
        fd = tmp->fd();
    }

    auto failure = [&](std::size_t at, int err) {
        const char* what = at < metadata_len ? "Failed to write metadata: " : "Failed to write message: ";
        return Error::io(what + platform::os_error_text(err));
    };
    auto write_failure = [&](std::size_t at, int err) {
        if (tmp)
            tmp->discard();
        else
            ::close(fd);
        return failure(at, err);
    };
    std::size_t total = 0;
    for (std::string_view piece = file->metadata_line(); !piece.empty(); piece = file->next_piece()) {
        std::size_t written = 0;
        if (!platform::write_all(fd, piece, &written)) return write_failure(total + written, errno);
        total += piece.size();
    }
    const std::size_t last = total - 1;
    if (!tmp) {
        if (::close(fd) != 0 && errno != EINTR) return failure(last, errno);
    } else {
        // Flushing can still fail to store the last bytes.
        if (::fsync(fd) != 0) return write_failure(last, errno);
        if (!tmp->replace_with(path))
            return Error::io("Failed to create session file: " + platform::os_error_text(errno));
        // Make the new name itself durable; the file is in place either way.
        if (const int dir = ::open(sessions_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
            (void)::fsync(dir);
            ::close(dir);
        }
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
    base::JsonRawMembers value;  // reused across files
    while (const dirent* ent = ::readdir(dir)) {
        const std::string_view name(ent->d_name);
        if (name.front() == '.' && platform::remove_if_stale_temp_file(::dirfd(dir), name, kTempPrefix)) continue;
        if (name.size() <= kExt.size() || name.substr(name.size() - kExt.size()) != kExt) continue;
        std::string path = join_path(sessions_dir_, name);
        auto line = read_first_line(path);
        // A line that parses is valid UTF-8: the reader checks every string.
        if (!line || !base::read_json_raw_members(*line, value) || !value.is_object) continue;
        // The last occurrence of a key counts.
        const base::JsonRawMember *type = nullptr, *created = nullptr, *updated = nullptr;
        for (std::size_t i = 0; i < value.count; ++i) {
            const base::JsonRawMember& m = value.members[i];
            if (m.key == "_type") type = &m;
            else if (m.key == "created_at") created = &m;
            else if (m.key == "updated_at") updated = &m;
        }
        if (type == nullptr || !type->is_string || type->text != "metadata") continue;
        SessionInfo info;
        if (base::utf8_valid(name)) {
            info.key = std::string(name.substr(0, name.size() - kExt.size()));
            std::replace(info.key.begin(), info.key.end(), '_', ':');
        }
        if (created && created->is_string) info.created_at = created->text;
        if (updated && updated->is_string) info.updated_at = updated->text;
        info.path = base::utf8_valid(path) ? std::move(path) : base::utf8_lossy(path);
        entries.push_back(std::move(info));
    }
    ::closedir(dir);
    sort_sessions_by_updated_desc(entries);
    return entries;
}

}  // namespace tavik::session

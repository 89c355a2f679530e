// Conversation sessions: the in-memory record and its conversation file.
//
// A conversation file is UTF-8 JSONL under HOME/.tavik/sessions: a metadata
// line {"_type":"metadata","created_at":..,"updated_at":..,"metadata":{..}}
// followed by one line per message {"role":..,"content":..,"timestamp":..,
// extra fields..}. Files are replaced whole through a temporary file, so a
// crash leaves either the old or the new conversation.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/ordered_map.hpp"
#include "base/result.hpp"

namespace tavik::session {

using base::JsonValue;

// A map of JSON values by key that lists its entries in insertion order.
// Keys are unique; `set` replaces the value of an existing key in place.
// Small maps are searched in order; from kIndexFrom entries on, a hash index
// of the positions keeps building a map of n entries linear in n.
using JsonMap = base::OrderedMap<JsonValue>;

struct Message {
    std::string role;
    std::string content;
    std::string timestamp;
    JsonMap extra;  // never holds "role", "content" or "timestamp"
};

struct Session {
    std::string key;
    std::vector<Message> messages;
    std::string created_at;
    std::string updated_at;
    JsonMap metadata;
};

// A session with no messages and both stamps set to one clock reading.
Session fresh_session(std::string key);

// One message line's value to a Message: an object with the string members
// "role", "content" and "timestamp"; every other member goes to `extra`.
std::optional<Message> decode_message_record(JsonValue&& value, std::string* error = nullptr);

// ---------------------------------------------------------------- files

using base::Error;
using base::Result;

// The file name of a key: each of < > : " / \ | ? * becomes "_", white space
// is trimmed from both ends and ".jsonl" is appended.
std::string session_file_name(std::string_view key);

// The whole conversation file of a session, or a ValueError for a value
// nested deeper than the reader accepts or a message that would read back as
// a metadata line.
// `metadata_len` receives the length of the metadata line with its line feed.
Result<std::string> format_session_file(const Session& session, std::size_t* metadata_len = nullptr);

// Loads a conversation file leniently (see read_session_text); nullopt when
// the file cannot be read or a line fails.
std::optional<Session> read_session_file(const std::string& path, std::string key);
// The same for text already in memory.
std::optional<Session> read_session_text(std::string_view text, std::string key);

struct SessionInfo {
    std::string key;
    std::string created_at;
    std::string updated_at;
    std::string path;
};

// Stable sort by updated_at bytes, largest first.
void sort_sessions_by_updated_desc(std::vector<SessionInfo>& entries);

class SessionManager {
public:
    // Locates HOME/.tavik/sessions and creates it (0700) with its parents.
    static Result<SessionManager> open(std::string workspace);

    // A copy of the cached session, else the loaded file, else a fresh one.
    // A file that exists but does not load is first renamed aside.
    Session get_or_create(const std::string& key) const;
    // Writes the file through a temporary file, then caches a copy.
    Result<void> save(const Session& session) const;
    // Forgets the key and removes its file; false when there is none.
    Result<bool> remove(const std::string& key) const;
    Result<std::vector<SessionInfo>> list() const;

    const std::string& workspace() const { return workspace_; }
    const std::string& sessions_dir() const { return sessions_dir_; }
    std::string path_for(std::string_view key) const;

private:
    struct Cache {
        std::mutex mutex;
        std::unordered_map<std::string, Session> sessions;
        long long swept_ms = -1;  // steady clock of the last look for stray temporary files
    };

    // Removes temporary files of saves whose writer was killed; at most once a
    // minute.
    void sweep_stale_temp_files() const;

    std::string workspace_;
    std::string sessions_dir_;
    std::shared_ptr<Cache> cache_;
};

}  // namespace tavik::session

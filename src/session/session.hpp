// Conversation sessions: the in-memory record and its conversation file.
//
// A conversation file is UTF-8 JSONL under HOME/.tavik/sessions: a metadata
// line {"_type":"metadata","created_at":..,"updated_at":..,"metadata":{..}}
// followed by one line per message {"role":..,"content":..,"timestamp":..,
// extra fields..}. Files are replaced whole through a temporary file, so a
// crash leaves either the old or the new conversation.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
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

// A message being built, with its extra fields as values.
struct Message {
    std::string role;
    std::string content;
    std::string timestamp;
    JsonMap extra;  // never holds "role", "content" or "timestamp"
};

// Why a stored message cannot be written to a conversation file.
enum class MessageFault : std::uint8_t {
    none,
    too_deep,           // an extra field nested deeper than the reader takes back
    reads_as_metadata,  // an extra field "_type" equal to "metadata"
};

// The extra fields of a message as the conversation file holds them: the
// members `"key":value` joined by commas, in the map's order, objects nested
// in the values with their keys sorted. `fault` receives the first fault of
// the fields in that order.
std::string extra_fields_text(const JsonMap& extra, MessageFault* fault);

// Whether the extra fields hold "_type" equal to "metadata": the message's
// line would read back as a metadata line. Such a message is refused when it
// is made (Session's constructor and add_message), so that it never stops
// the saves of its session.
bool reads_as_metadata(const JsonMap& extra);
// The ValueError text that refuses such a message, there and at a save.
extern const char* const kReadsAsMetadataText;

class MessageList;

// One message of a MessageList, read in place; valid while a list holding it lives.
class MessageRef {
public:
    std::string_view role() const { return {slot_->data, slot_->role}; }
    std::string_view content() const { return {slot_->data + slot_->role, slot_->content}; }
    std::string_view timestamp() const { return {slot_->data + slot_->role + slot_->content, slot_->timestamp}; }
    // The extra fields, in the form of extra_fields_text; empty when there are none.
    std::string_view extra_text() const {
        return {slot_->data + slot_->role + slot_->content + slot_->timestamp, slot_->extra};
    }
    MessageFault fault() const { return slot_->fault; }
    // The extra fields as values (for callers outside the hot paths).
    JsonMap extra() const;

    struct Slot {
        const char* data;  // role, content, timestamp and extra text, back to back
        std::size_t role, content, timestamp, extra;
        MessageFault fault;
    };
    explicit MessageRef(const Slot* slot) : slot_(slot) {}

private:
    const Slot* slot_;
};

// The messages of a session: a list that only grows at its end or is cleared
// as a whole. Copies share their storage, in chunks of kChunk messages with
// all of their texts in a few blocks per chunk: copying a list copies one
// pointer per chunk, and no copy ever sees another's changes. A copy may add
// to a shared last chunk in place as long as no other copy has added to it
// since they parted; otherwise it first copies that chunk's messages. Two
// copies may be changed on two threads at once; one list is used by one
// thread at a time.
class MessageList {
public:
    static constexpr std::size_t kChunk = 64;

    MessageList() = default;
    MessageList(std::initializer_list<Message> messages) {
        for (const Message& m : messages) push_back(m);
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    MessageRef operator[](std::size_t i) const { return MessageRef(&chunks_[i / kChunk]->slots[i % kChunk]); }

    void push_back(const Message& m);
    // Appends a message whose extra fields are already in the form of extra_fields_text.
    void append(std::string_view role, std::string_view content, std::string_view timestamp,
                std::string_view extra_text, MessageFault fault = MessageFault::none);
    void clear() {
        chunks_.clear();
        size_ = 0;
    }

    class iterator {
    public:
        using value_type = MessageRef;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const MessageList* list, std::size_t i) : list_(list), i_(i) {}
        MessageRef operator*() const { return (*list_)[i_]; }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++i_;
            return old;
        }
        bool operator==(const iterator& o) const { return i_ == o.i_; }

    private:
        const MessageList* list_ = nullptr;
        std::size_t i_ = 0;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size_}; }

private:
    struct Chunk {
        // Slots [0, filled) are taken; a list reads only the slots below its own size.
        std::atomic<std::size_t> filled{0};
        MessageRef::Slot slots[kChunk];
        // The texts of the slots, bump-allocated from blocks that never move.
        std::vector<std::unique_ptr<char[]>> blocks;
        char* free = nullptr;
        std::size_t room = 0;
        std::size_t next_block = 2048;
        static constexpr std::size_t kLargestBlock = 64 * 1024;

        char* take(std::size_t n);
        void fill(std::size_t at, std::string_view role, std::string_view content, std::string_view timestamp,
                  std::string_view extra_text, MessageFault fault);
    };
    // A chunk of which this list may fill slot `at`: the last one, copied
    // first when another list has filled that slot already.
    Chunk& chunk_for_append(std::size_t at);

    std::vector<std::shared_ptr<Chunk>> chunks_;
    std::size_t size_ = 0;
};

// A map that every copy of a record shares; it is only ever replaced whole.
class SharedJsonMap {
public:
    SharedJsonMap() = default;
    SharedJsonMap(JsonMap map)  // NOLINT: implicit, as the map it stands for
        : map_(map.empty() ? nullptr : std::make_shared<const JsonMap>(std::move(map))) {}
    const JsonMap& get() const { return map_ ? *map_ : empty_map(); }
    bool empty() const { return get().empty(); }
    std::size_t size() const { return get().size(); }
    auto begin() const { return get().begin(); }
    auto end() const { return get().end(); }

private:
    static const JsonMap& empty_map() {
        static const JsonMap empty;
        return empty;
    }
    std::shared_ptr<const JsonMap> map_;
};

// Copies of a record share their messages and metadata map, and are still
// independent: a change to one is never seen in another.
struct Session {
    std::string key;
    MessageList messages;
    std::string created_at;
    std::string updated_at;
    SharedJsonMap metadata;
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

// The conversation file of a session in pieces, for writing it without
// building it whole: the metadata line, then the message lines in pieces of
// about kPiece bytes. Everything that refuses a session is checked by
// `start`. The session must outlive the writer and stay unchanged.
class SessionFileWriter {
public:
    static constexpr std::size_t kPiece = 1 << 20;

    static Result<SessionFileWriter> start(const Session& session);
    // The metadata line with its line feed.
    std::string_view metadata_line() const { return metadata_line_; }
    // The next piece of message lines; empty after the last one.
    std::string_view next_piece();

private:
    SessionFileWriter() = default;
    static std::size_t line_bound(MessageRef m);

    std::string metadata_line_;
    const MessageList* messages_ = nullptr;
    std::size_t next_ = 0;
    std::size_t bound_ = 0;  // of all message lines
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
};

// Loads a conversation file leniently (see read_session_text). nullopt when
// the file holds no conversation: a line fails, it is not a regular file (a
// folder, a FIFO, a device), or it produces more than its bound (see
// platform::BoundedRead); also when it is gone, and then `gone` (when given)
// is set. An error when it cannot be opened or read for any other reason: an
// OSError with the system's error text (no descriptor, an I/O error, no
// access), or MemoryError when what it holds does not fit in memory.
Result<std::optional<Session>> read_session_file(const std::string& path, std::string key, bool* gone = nullptr);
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
    // A file that holds no conversation is first renamed aside. A file that
    // cannot be opened or read stays where it is: the error of
    // read_session_file, and nothing is cached, so a later call reads again.
    Result<Session> get_or_create(const std::string& key) const;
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

// sources: src/session/session.cpp src/base/json_reader.cpp src/base/json_writer.cpp src/base/json_cursor.cpp src/base/number_text.cpp src/base/time_text.cpp src/platform/fs.cpp
// sources: src/base/utf8.cpp src/base/unicode.cpp src/base/unicode_tables.cpp src/platform/os.cpp
// libs: -pthread
// sanitize: thread address
#include <string>
#include <thread>
#include <vector>

#include "base/time_text.hpp"
#include "check.hpp"
#include "session/session.hpp"

using namespace tavik::session;
using tavik::base::JsonValue;

namespace {

// Formats a session, or on failure returns the error text in angle brackets, so a failed CHECK_EQ
// prints the reason in place of the file text.
std::string fmt(const Session& s) {
    auto text = format_session_file(s);
    return text ? *text : "<" + text.error().text + ">";
}

// Accepts only the 26-character layout of a UTC stamp such as "1970-01-01T00:00:00.000000": each
// 'd' slot must be an ASCII digit and every other slot must equal the template character.
bool is_stamp(const std::string& s) {
    if (s.size() != 26) return false;
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddddd";
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
    }
    return true;
}

void stamps() {
    // Second zero is the epoch at midnight; microseconds are always padded to six digits.
    CHECK_EQ(tavik::base::utc_stamp_text(0, 0), std::string("1970-01-01T00:00:00.000000"));
    // Adding 86399 seconds to the day's start gives its last second, here on the leap day of 2000,
    // with the largest microsecond value.
    CHECK_EQ(tavik::base::utc_stamp_text(951782400 + 86399, 999999), std::string("2000-02-29T23:59:59.999999"));
    // A microsecond count of 6 comes out zero-padded as 000006.
    CHECK_EQ(tavik::base::utc_stamp_text(4102444800, 6), std::string("2100-01-01T00:00:00.000006"));
    CHECK(is_stamp(tavik::base::utc_now_text()));
}

void file_names() {
    // The colon is mapped to an underscore and ".jsonl" is appended.
    CHECK_EQ(session_file_name("telegram:42"), std::string("telegram_42.jsonl"));
    // Each of the nine characters becomes one underscore, so the name length is kept.
    CHECK_EQ(session_file_name("<>:\"/\\|?*"), std::string("_________.jsonl"));
    // Slashes are replaced but dots are kept, so "../../x" cannot leave the directory.
    CHECK_EQ(session_file_name("../../x"), std::string(".._.._x.jsonl"));
    // Leading and trailing white space, including a multibyte character, tab and newline, is
    // trimmed; the inner spaces stay.
    CHECK_EQ(session_file_name(" \xe3\x80\x80 a b\t\n"), std::string("a b.jsonl"));  // Unicode white space
    // An empty key still yields a name, made of the extension alone.
    CHECK_EQ(session_file_name(""), std::string(".jsonl"));
    // Non-ASCII letters pass through byte for byte.
    CHECK_EQ(session_file_name("\xc3\xa9t\xc3\xa9"), std::string("\xc3\xa9t\xc3\xa9.jsonl"));
}

// Builds the session used by format_and_read: metadata set as "topic" then "nested", a nested
// object whose keys are inserted "z" before "a", a content string with quotes, and a second
// message with two extra fields.
Session sample() {
    Session s;
    s.key = "k";
    s.created_at = "2026-01-02T03:04:05.000006";
    s.updated_at = "2026-01-02T03:04:06.000000";
    JsonValue nested = JsonValue::object();
    nested["z"] = 1;
    nested["a"] = JsonValue::array({true, nullptr, 0.5, "\xc3\xa9\n"});
    JsonMap metadata;
    metadata.set("topic", "x");
    metadata.set("nested", nested);
    s.metadata = std::move(metadata);
    Message m1{"user", "hi \"there\"", "t1", {}};
    Message m2{"assistant", "\xe2\x82\xac", "t2", {}};
    m2.extra.set("tool_call_id", "c1");
    m2.extra.set("n", -3);
    s.messages = {m1, m2};
    return s;
}

// Maps keep first-insertion order and replace in place, below and above the
// size from which they keep a hash index; copies are independent.
void json_maps() {
    // Sizes on both sides of kIndexFrom run the map with and without its hash index; 1000 lies
    // well above it.
    for (const std::size_t n : {std::size_t{3}, JsonMap::kIndexFrom - 1, JsonMap::kIndexFrom, std::size_t{1000}}) {
        JsonMap map;
        // Keys go in from k(n-1) down to k0, so insertion order differs from key order; each value
        // is its index.
        for (std::size_t i = n; i-- > 0;) map.set("k" + std::to_string(i), static_cast<std::uint64_t>(i));
        // Replacing the last-inserted and first-inserted keys must leave both in their places.
        map.set("k0", "replaced");
        map.set("k" + std::to_string(n - 1), "first");
        // Adds a key not yet present, so the size becomes n+1.
        map.append_new("new", nullptr);
        CHECK_EQ(map.size(), n + 1);
        std::size_t at = 0;
        bool in_order = true;
        for (const auto& [key, value] : map) {
            // The first n entries must come out as k(n-1) down to k0; the appended "new" sits at
            // position n and is not checked by name.
            if (at < n && key != "k" + std::to_string(n - 1 - at)) in_order = false;
            ++at;
        }
        CHECK(in_order);
        CHECK(map.find("k0") && *map.find("k0") == "replaced");
        CHECK(map.find("k" + std::to_string(n - 1)) && *map.find("k" + std::to_string(n - 1)) == "first");
        CHECK(map.find("new") && map.find("new")->is_null());
        // "k" is a prefix of every key and k(n) is one past the range; neither may be found.
        CHECK(map.find("k") == nullptr && map.find("k" + std::to_string(n)) == nullptr);
        // Changes to the copy, both a replacement and an addition, must not reach the original.
        JsonMap copy = map;
        copy.set("k0", 7);
        copy.set("only-in-copy", 1);
        CHECK(*map.find("k0") == "replaced" && map.find("only-in-copy") == nullptr);
        CHECK(*copy.find("k0") == 7 && copy.find("only-in-copy") && copy.size() == n + 2);
    }
}

void format_and_read() {
    std::size_t meta_len = 0;
    // meta_len receives the length of the metadata line, newline included, as the check after the
    // expected text shows.
    auto text = format_session_file(sample(), &meta_len);
    CHECK(text.ok());
    // The metadata line keeps insertion order for metadata keys but writes the nested object's
    // keys sorted, "a" before "z"; message lines write role, content and timestamp, then extra
    // fields in set order, and an empty extra adds nothing.
    const std::string expected =
        "{\"_type\":\"metadata\",\"created_at\":\"2026-01-02T03:04:05.000006\","
        "\"updated_at\":\"2026-01-02T03:04:06.000000\",\"metadata\":{\"topic\":\"x\","
        "\"nested\":{\"a\":[true,null,0.5,\"\xc3\xa9\\n\"],\"z\":1}}}\n"
        "{\"role\":\"user\",\"content\":\"hi \\\"there\\\"\",\"timestamp\":\"t1\"}\n"
        "{\"role\":\"assistant\",\"content\":\"\xe2\x82\xac\",\"timestamp\":\"t2\",\"tool_call_id\":\"c1\",\"n\":-3}\n";
    CHECK_EQ(*text, expected);
    CHECK_EQ(meta_len, expected.find('\n') + 1);

    auto back = read_session_text(*text, "k");
    CHECK(back.has_value());
    CHECK_EQ(back->created_at, std::string("2026-01-02T03:04:05.000006"));
    // Reading stamps updated_at with the load time instead of keeping the stored value.
    CHECK(is_stamp(back->updated_at) && back->updated_at != "2026-01-02T03:04:06.000000");
    CHECK_EQ(back->messages.size(), std::size_t{2});
    CHECK(back->messages[1].content() == "\xe2\x82\xac");
    // Both extra fields, tool_call_id and n, survive the round trip.
    CHECK_EQ(back->messages[1].extra().size(), std::size_t{2});
    CHECK(back->metadata.get().find("nested") &&
          *back->metadata.get().find("nested") == *sample().metadata.get().find("nested"));
    // Restores the stored updated_at so the reformatted text can be compared verbatim.
    back->updated_at = "2026-01-02T03:04:06.000000";
    // Read back, metadata entries come in the stored object's key order and
    // extra fields in line order.
    const std::string again =
        "{\"_type\":\"metadata\",\"created_at\":\"2026-01-02T03:04:05.000006\","
        "\"updated_at\":\"2026-01-02T03:04:06.000000\",\"metadata\":{"
        "\"nested\":{\"a\":[true,null,0.5,\"\xc3\xa9\\n\"],\"z\":1},\"topic\":\"x\"}}\n"
        "{\"role\":\"user\",\"content\":\"hi \\\"there\\\"\",\"timestamp\":\"t1\"}\n"
        "{\"role\":\"assistant\",\"content\":\"\xe2\x82\xac\",\"timestamp\":\"t2\",\"tool_call_id\":\"c1\",\"n\":-3}\n";
    CHECK_EQ(fmt(*back), again);

    // An empty session is one line.
    Session empty;
    // With no messages and no metadata entries, the output is the metadata line alone, with an
    // empty object.
    empty.created_at = empty.updated_at = "s";
    CHECK_EQ(fmt(empty),
             std::string("{\"_type\":\"metadata\",\"created_at\":\"s\",\"updated_at\":\"s\",\"metadata\":{}}\n"));
}

void refused_values() {
    // The line, its metadata object and the value all count toward 127 levels.
    auto deep = [](std::size_t levels) {
        // deep(n) wraps the integer 1 in n arrays; deep(0) is the bare 1.
        JsonValue v = 1;
        for (std::size_t i = 0; i < levels; ++i) v = JsonValue::array({v});
        return v;
    };
    Session s;
    JsonMap metadata;
    // 125 arrays inside the metadata object inside the line object make 127 levels, which is
    // accepted.
    metadata.set("d", deep(125));
    s.metadata = metadata;
    auto text = format_session_file(s);
    CHECK(text.ok() && read_session_text(*text, "k").has_value());
    // One more array makes 128 levels, which is refused with ErrorKind::value.
    metadata.set("d", deep(126));
    s.metadata = metadata;
    auto refused = format_session_file(s);
    CHECK(!refused && refused.error().kind == tavik::base::ErrorKind::value);
    CHECK_EQ(refused.error().text, std::string("Failed to serialize metadata: value nested deeper than 127 levels"));

    Session m;
    Message message{"r", "c", "t", {}};
    // An extra field sits directly in the line object, so 126 arrays plus the line are 127 levels
    // and are accepted.
    message.extra.set("d", deep(126));
    m.messages.push_back(message);
    auto within = format_session_file(m);
    CHECK(within.ok() && read_session_text(*within, "k").has_value());
    message.extra.set("d", deep(127));
    // The second message is too deep, so the whole format fails even though the first one is
    // within the limit.
    m.messages.push_back(message);
    refused = format_session_file(m);
    CHECK(!refused && refused.error().text == "Failed to serialize message: value nested deeper than 127 levels");
    // The refused message keeps its whole value.
    CHECK(*m.messages[1].extra().find("d") == deep(127));

    // The first refused field of a message decides the error.
    const std::string metadata_error =
        "Failed to serialize message: a message field \"_type\" equal to \"metadata\" would read back as a "
        "metadata line";
    Session t;
    Message typed{"r", "c", "t", {}};
    typed.extra.set("_type", "note");
    t.messages.push_back(typed);
    CHECK(format_session_file(t).ok());
    // Here "_type" is set before "d" in the second message, so the "_type" refusal is reported
    // rather than the depth refusal.
    typed.extra.set("_type", "metadata");
    typed.extra.set("d", deep(127));
    t.messages.push_back(typed);
    refused = format_session_file(t);
    CHECK(!refused && refused.error().kind == tavik::base::ErrorKind::value && refused.error().text == metadata_error);
    // The reverse order, with "d" set first, makes the depth error the one reported.
    Message deep_first{"r", "c", "t", {}};
    deep_first.extra.set("d", deep(127));
    deep_first.extra.set("_type", "metadata");
    Session u;
    u.messages.push_back(deep_first);
    refused = format_session_file(u);
    CHECK(!refused && refused.error().text == "Failed to serialize message: value nested deeper than 127 levels");
}

void lenient_reader() {
    // CR only before LF, blank and invalid UTF-8 lines skipped, white space trimmed.
    const std::string text =
        "\r\n  {\"_type\":\"metadata\",\"created_at\":\"c1\",\"metadata\":{\"a\":1,\"b\":2}}\r\n"
        "\xff\xfe garbage\n"
        "\n   \t\n"
        "\xc2\xa0{\"role\":\"u\",\"content\":\"x\\r\",\"timestamp\":\"t\",\"role\":\"v\"}\xe2\x80\x83\n"
        "{\"_type\":\"metadata\",\"created_at\":\"c2\",\"metadata\":{\"b\":3,\"c\":4},\"updated_at\":\"ignored\"}\n"
        "{\"_type\":\"note\",\"role\":\"a\",\"content\":\"\",\"timestamp\":\"t\"}";
    // The text holds two metadata lines, a duplicated "role", a line of invalid UTF-8, and a last
    // line with no trailing newline.
    auto s = read_session_text(text, "k");
    CHECK(s.has_value());
    if (!s) return;
    // A later metadata line's created_at replaces the earlier one.
    CHECK_EQ(s->created_at, std::string("c2"));
    CHECK_EQ(s->messages.size(), std::size_t{2});
    // With "role" given twice on one line, the later value wins.
    CHECK(s->messages[0].role() == "v");
    // An escaped \r inside a string is content, not line ending, so it is kept.
    CHECK(s->messages[0].content() == "x\r");
    // A "_type" other than "metadata" makes the line a message and stays among its extra fields.
    CHECK(s->messages[1].extra().find("_type") && *s->messages[1].extra().find("_type") == "note");
    const JsonMap& meta = s->metadata.get();
    // Metadata lines merge: "a" comes from the first line, "b" from the later one, and "c" is
    // added.
    CHECK_EQ(meta.size(), std::size_t{3});
    CHECK(*meta.find("a") == 1 && *meta.find("b") == 3 && *meta.find("c") == 4);

    // A later metadata line without created_at makes it the load time.
    auto later = read_session_text("{\"_type\":\"metadata\",\"created_at\":\"c1\"}\n{\"_type\":\"metadata\"}\n", "k");
    // created_at then equals updated_at, both being the load stamp.
    CHECK(later && later->created_at == later->updated_at && is_stamp(later->created_at));
    // No metadata line at all.
    auto none = read_session_text("{\"role\":\"u\",\"content\":\"x\",\"timestamp\":\"t\"}", "k");
    // A file with no metadata line still loads its messages, with empty metadata.
    CHECK(none && none->messages.size() == 1 && none->metadata.empty());

    // Each entry has one flaw: not JSON, a missing timestamp, null content, a non-object, or a
    // second value after the object; the last entry is expected to load.
    const char* failing[] = {
        "not json\n",
        "{\"role\":\"u\",\"content\":\"x\"}\n",
        "{\"role\":\"u\",\"content\":null,\"timestamp\":\"t\"}\n",
        "[1]\n",
        "{\"role\":\"u\",\"content\":\"x\",\"timestamp\":\"t\"} {}\n",
        "{\"role\":\"u\",\"content\":\"x\",\"timestamp\":\"t\"}\r\r\n",  // only one CR is dropped... then trimmed
    };
    // Unlike blank or invalid UTF-8 lines, any of these lines fails the whole read; the loop stops
    // one short of the last entry.
    for (std::size_t i = 0; i + 1 < std::size(failing); ++i) {
        if (read_session_text(failing[i], "k")) check::fail(__FILE__, __LINE__, std::string("loaded ") + failing[i]);
    }
    CHECK(read_session_text(failing[std::size(failing) - 1], "k").has_value());
    // Empty text loads as an empty session.
    CHECK(read_session_text("", "k").has_value());
}

void decode() {
    JsonValue v = JsonValue::parse(R"({"role":"r","content":"c","timestamp":"t","meta":{"b":1,"a":[2]},"tool_call_id":"x"})");
    // role, content and timestamp are taken out, and the other members become extras; the nested
    // object dumps with its keys sorted.
    auto m = decode_message_record(std::move(v));
    CHECK(m && m->extra.size() == 2 && m->extra.find("meta")->dump() == "{\"a\":[2],\"b\":1}");
    // Member names are case-sensitive, so "Role" leaves the record without a role and it is
    // rejected.
    CHECK(!decode_message_record(JsonValue::parse(R"({"Role":"r","content":"c","timestamp":"t"})")));
    // A role that is not a string is rejected, as is a record that is not an object.
    CHECK(!decode_message_record(JsonValue::parse(R"({"role":1,"content":"c","timestamp":"t"})")));
    CHECK(!decode_message_record(JsonValue::parse(R"("x")")));
}

// "tag:i" tells which list and index a message came from.
std::string nth(std::size_t i, std::string_view tag) { return std::string(tag) + ":" + std::to_string(i); }

Message numbered(std::size_t i, std::string_view tag) {
    // Content is 0 to 240 filler characters followed by the role text, so sizes vary; every third
    // message also gets an "n" extra.
    Message m{nth(i, tag), std::string(i % 7 * 40, 'c') + nth(i, tag), "t", {}};
    if (i % 3 == 0) m.extra.set("n", static_cast<std::uint64_t>(i));
    return m;
}

// Message i of `list` is numbered(i, tag) for the first `base` messages
// (tag "base") and numbered(i, own) from there on.
bool holds(const MessageList& list, std::size_t base, std::size_t size, std::string_view own) {
    // Compares each entry through MessageRef against a rebuilt message, with extras compared as
    // the text extra_fields_text writes for them.
    if (list.size() != size) return false;
    for (std::size_t i = 0; i < size; ++i) {
        const Message want = numbered(i, i < base ? "base" : own);
        const MessageRef m = list[i];
        if (m.role() != want.role || m.content() != want.content || m.timestamp() != want.timestamp ||
            m.extra_text() != extra_fields_text(want.extra, nullptr))
            return false;
    }
    return true;
}

// Copies share storage yet never see each other's changes, wherever the copy
// was taken: inside a chunk, at its end, in an empty list.
void message_lists() {
    // Base sizes cover an empty list, one message, one short of a chunk, exactly a chunk, and
    // several chunks plus five.
    for (const std::size_t base : {std::size_t{0}, std::size_t{1}, MessageList::kChunk - 1, MessageList::kChunk,
                                   3 * MessageList::kChunk + 5}) {
        MessageList a;
        for (std::size_t i = 0; i < base; ++i) a.push_back(numbered(i, "base"));
        // b and c are copies of a taken before any of them diverge.
        MessageList b = a;
        MessageList c = a;
        // a, b and c then grow from the same base in different ways, and each must hold only its
        // own additions.
        for (std::size_t i = base; i < base + 70; ++i) b.push_back(numbered(i, "b"));
        for (std::size_t i = base; i < base + 3; ++i) a.push_back(numbered(i, "a"));
        CHECK(holds(a, base, base + 3, "a"));
        CHECK(holds(b, base, base + 70, "b"));
        // c is unchanged, so its tag is never used: size equals base.
        CHECK(holds(c, base, base, "c"));
        MessageList d = b;
        // Clearing b must leave d, which was copied from it, intact.
        b.clear();
        CHECK(b.empty() && holds(d, base, base + 70, "b"));
        // After the clear, b starts over with only this one message.
        b.push_back(numbered(0, "base"));
        CHECK(holds(b, 1, 1, "b") && holds(d, base, base + 70, "b"));
        // Appending to c after a and b have grown must not show up in a.
        c.push_back(numbered(base, "c"));
        CHECK(holds(c, base, base + 1, "c") && holds(a, base, base + 3, "a"));
    }
    // A text larger than a block, between small ones.
    MessageList big;
    const std::string large(300000, 'x');
    big.push_back(Message{"r", "small", "t", {}});
    big.push_back(Message{"r", large, "t", {}});
    big.push_back(Message{"r", "after", "t", {}});
    // The large text must not disturb the small entries before or after it.
    CHECK(big[0].content() == "small" && big[1].content() == large && big[2].content() == "after");
}

// Threads that each add to their own copy of one list, all at once.
void message_lists_across_threads() {
    // kBase is ten past kChunk, so the copies are taken inside a chunk rather than at its end.
    constexpr std::size_t kBase = MessageList::kChunk + 10, kAdded = 200, kThreads = 6;
    MessageList shared;
    for (std::size_t i = 0; i < kBase; ++i) shared.push_back(numbered(i, "base"));
    // All copies are made on the main thread before any thread starts.
    std::vector<MessageList> copies(kThreads, shared);
    std::vector<int> ok(kThreads, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        // Each thread touches only copies[t] and ok[t]; ok holds int, not bool, so each element is
        // a separate object and the writes do not share storage.
        threads.emplace_back([&, t] {
            const std::string tag = "t" + std::to_string(t);
            for (std::size_t i = kBase; i < kBase + kAdded; ++i) copies[t].push_back(numbered(i, tag));
            ok[t] = holds(copies[t], kBase, kBase + kAdded, tag);
        });
    }
    for (auto& th : threads) th.join();
    for (std::size_t t = 0; t < kThreads; ++t) CHECK(ok[t]);
    // The source list must still hold only the base messages; its tag is unused because size
    // equals base.
    CHECK(holds(shared, kBase, kBase, "none"));
}

// Extra fields read from a file are kept as the writer writes them, whatever
// form the line gave them in.
void stored_extra_text() {
    struct Case {
        const char* members;  // the extra members of a message line
        const char* stored;   // what the file holds after a save
    };
    const Case cases[] = {
        {R"("a":1,"b":"x","c":[true,null,{"k":-2}])", R"("a":1,"b":"x","c":[true,null,{"k":-2}])"},
        {R"("a" : [ 1 , 2 ] , "b":{ "y":1,"x":2 })", R"("a":[1,2],"b":{"x":2,"y":1})"},
        {R"("a":{"x":1,"x":2})", R"("a":{"x":2})"},
        {R"("a":"\/\u00e9\u001F\u0041")", "\"a\":\"/\xc3\xa9\\u001fA\""},
        {R"("a":"\n\t\\\"\u0001\u001f\b\f\r")", R"("a":"\n\t\\\"\u0001\u001f\b\f\r")"},
        {R"("a":["\/"],"b":"\u000a")", R"("a":["/"],"b":"\n")"},
        {R"("a":1E2,"b":1.50,"c":-0,"d":1e16,"e":0.5,"f":100.0)", R"("a":100.0,"b":1.5,"c":-0.0,"d":1e16,"e":0.5,"f":100.0)"},
        {R"("a":18446744073709551615,"b":18446744073709551616,"c":-9223372036854775808)",
         R"("a":18446744073709551615,"b":1.8446744073709552e19,"c":-9223372036854775808)"},
        {R"("\u0061":1,"b\n":2)", R"("a":1,"b\n":2)"},
        {R"("x":1,"y":2,"x":3,"role":"ignored")", R"("x":3,"y":2)"},
        {R"("_type":"note")", R"("_type":"note")"},
    };
    for (const Case& c : cases) {
        // Each case's members follow the three required fields of a message line.
        const std::string line = std::string(R"({"role":"r","content":"c","timestamp":"t",)") + c.members + "}";
        auto s = read_session_text(line, "k");
        if (!s || s->messages.size() != 1) {
            check::fail(__FILE__, __LINE__, std::string("not loaded: ") + c.members);
            continue;
        }
        if (s->messages[0].extra_text() != c.stored) {
            check::fail(__FILE__, __LINE__,
                        std::string(c.members) + " stored as " + std::string(s->messages[0].extra_text()));
        }
    }
    // Many extra keys, one of them repeated far apart.
    std::string line = R"({"role":"r","content":"c","timestamp":"t")";
    std::string stored;
    for (int i = 0; i < 40; ++i) {
        line += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
        // No leading comma for i=0, and k3 is expected with the value 99.
        stored += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i == 3 ? 99 : i);
    }
    line += ",\"k3\":99}";
    auto wide = read_session_text(line, "k");
    CHECK(wide && wide->messages[0].extra_text() == stored);
}

void ordering() {
    std::vector<SessionInfo> v = {{"a", "", "2026-01-02T00:00:00.000000", ""},
                                  {"b", "", "", ""},
                                  {"c", "", "2026-01-03T00:00:00.000000", ""},
                                  {"d", "", "2026-01-02T00:00:00.000000", ""},
                                  {"e", "", "2026-01-02T00:00:00.0000001", ""},
                                  {"f", "", "\xc3\xa9", ""}};
    // The expected order "fcead" + "b" matches byte-wise descending comparison: the non-ASCII byte
    // sorts first, the longer "e" stamp beats its prefix, equal stamps a and d stay in input order
    // here, and the empty stamp comes last.
    sort_sessions_by_updated_desc(v);
    std::string keys;
    for (const auto& e : v) keys += e.key;
    CHECK_EQ(keys, std::string("fcead" "b"));
}

}  // namespace

int main() {
    stamps();
    file_names();
    json_maps();
    format_and_read();
    refused_values();
    lenient_reader();
    decode();
    message_lists();
    message_lists_across_threads();
    stored_extra_text();
    ordering();
    // The result of check::finish is the process exit code.
    return check::finish();
}


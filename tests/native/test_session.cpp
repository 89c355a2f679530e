// sources: src/session/session.cpp src/base/json.cpp src/base/number_text.cpp src/base/time_text.cpp src/platform/fs.cpp
// sources: src/base/utf8.cpp src/base/unicode.cpp src/base/unicode_tables.cpp src/platform/os.cpp
#include <string>

#include "base/time_text.hpp"
#include "check.hpp"
#include "session/session.hpp"

using namespace tavik::session;
using tavik::base::JsonValue;

namespace {

std::string fmt(const Session& s) {
    auto text = format_session_file(s);
    return text ? *text : "<" + text.error().text + ">";
}

bool is_stamp(const std::string& s) {
    if (s.size() != 26) return false;
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddddd";
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
    }
    return true;
}

void stamps() {
    CHECK_EQ(tavik::base::utc_stamp_text(0, 0), std::string("1970-01-01T00:00:00.000000"));
    CHECK_EQ(tavik::base::utc_stamp_text(951782400 + 86399, 999999), std::string("2000-02-29T23:59:59.999999"));
    CHECK_EQ(tavik::base::utc_stamp_text(4102444800, 6), std::string("2100-01-01T00:00:00.000006"));
    CHECK(is_stamp(tavik::base::utc_now_text()));
}

void file_names() {
    CHECK_EQ(session_file_name("telegram:42"), std::string("telegram_42.jsonl"));
    CHECK_EQ(session_file_name("<>:\"/\\|?*"), std::string("_________.jsonl"));
    CHECK_EQ(session_file_name("../../x"), std::string(".._.._x.jsonl"));
    CHECK_EQ(session_file_name(" \xe3\x80\x80 a b\t\n"), std::string("a b.jsonl"));  // Unicode white space
    CHECK_EQ(session_file_name(""), std::string(".jsonl"));
    CHECK_EQ(session_file_name("\xc3\xa9t\xc3\xa9"), std::string("\xc3\xa9t\xc3\xa9.jsonl"));
}

Session sample() {
    Session s;
    s.key = "k";
    s.created_at = "2026-01-02T03:04:05.000006";
    s.updated_at = "2026-01-02T03:04:06.000000";
    JsonValue nested = JsonValue::object();
    nested["z"] = 1;
    nested["a"] = JsonValue::array({true, nullptr, 0.5, "\xc3\xa9\n"});
    s.metadata.set("topic", "x");
    s.metadata.set("nested", nested);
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
    for (const std::size_t n : {std::size_t{3}, JsonMap::kIndexFrom - 1, JsonMap::kIndexFrom, std::size_t{1000}}) {
        JsonMap map;
        for (std::size_t i = n; i-- > 0;) map.set("k" + std::to_string(i), static_cast<std::uint64_t>(i));
        map.set("k0", "replaced");
        map.set("k" + std::to_string(n - 1), "first");
        map.append_new("new", nullptr);
        CHECK_EQ(map.size(), n + 1);
        std::size_t at = 0;
        bool in_order = true;
        for (const auto& [key, value] : map) {
            if (at < n && key != "k" + std::to_string(n - 1 - at)) in_order = false;
            ++at;
        }
        CHECK(in_order);
        CHECK(map.find("k0") && *map.find("k0") == "replaced");
        CHECK(map.find("k" + std::to_string(n - 1)) && *map.find("k" + std::to_string(n - 1)) == "first");
        CHECK(map.find("new") && map.find("new")->is_null());
        CHECK(map.find("k") == nullptr && map.find("k" + std::to_string(n)) == nullptr);
        JsonMap copy = map;
        copy.set("k0", 7);
        copy.set("only-in-copy", 1);
        CHECK(*map.find("k0") == "replaced" && map.find("only-in-copy") == nullptr);
        CHECK(*copy.find("k0") == 7 && copy.find("only-in-copy") && copy.size() == n + 2);
    }
}

void format_and_read() {
    std::size_t meta_len = 0;
    auto text = format_session_file(sample(), &meta_len);
    CHECK(text.ok());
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
    CHECK(is_stamp(back->updated_at) && back->updated_at != "2026-01-02T03:04:06.000000");
    CHECK_EQ(back->messages.size(), std::size_t{2});
    CHECK_EQ(back->messages[1].content, std::string("\xe2\x82\xac"));
    CHECK_EQ(back->messages[1].extra.size(), std::size_t{2});
    CHECK(back->metadata.find("nested") && *back->metadata.find("nested") == *sample().metadata.find("nested"));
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
    empty.created_at = empty.updated_at = "s";
    CHECK_EQ(fmt(empty),
             std::string("{\"_type\":\"metadata\",\"created_at\":\"s\",\"updated_at\":\"s\",\"metadata\":{}}\n"));
}

void refused_values() {
    // The line, its metadata object and the value all count toward 127 levels.
    auto deep = [](std::size_t levels) {
        JsonValue v = 1;
        for (std::size_t i = 0; i < levels; ++i) v = JsonValue::array({v});
        return v;
    };
    Session s;
    s.metadata.set("d", deep(125));
    auto text = format_session_file(s);
    CHECK(text.ok() && read_session_text(*text, "k").has_value());
    s.metadata.set("d", deep(126));
    auto refused = format_session_file(s);
    CHECK(!refused && refused.error().kind == tavik::base::ErrorKind::value);
    CHECK_EQ(refused.error().text, std::string("Failed to serialize metadata: value nested deeper than 127 levels"));

    Session m;
    m.messages.push_back(Message{"r", "c", "t", {}});
    m.messages[0].extra.set("d", deep(126));
    auto within = format_session_file(m);
    CHECK(within.ok() && read_session_text(*within, "k").has_value());
    m.messages[0].extra.set("d", deep(127));
    refused = format_session_file(m);
    CHECK(!refused && refused.error().text == "Failed to serialize message: value nested deeper than 127 levels");

    Session t;
    t.messages.push_back(Message{"r", "c", "t", {}});
    t.messages[0].extra.set("_type", "note");
    CHECK(format_session_file(t).ok());
    t.messages[0].extra.set("_type", "metadata");
    refused = format_session_file(t);
    CHECK(!refused && refused.error().kind == tavik::base::ErrorKind::value);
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
    auto s = read_session_text(text, "k");
    CHECK(s.has_value());
    if (!s) return;
    CHECK_EQ(s->created_at, std::string("c2"));
    CHECK_EQ(s->messages.size(), std::size_t{2});
    CHECK_EQ(s->messages[0].role, std::string("v"));
    CHECK_EQ(s->messages[0].content, std::string("x\r"));
    CHECK(s->messages[1].extra.find("_type") && *s->messages[1].extra.find("_type") == "note");
    CHECK_EQ(s->metadata.size(), std::size_t{3});
    CHECK(*s->metadata.find("a") == 1 && *s->metadata.find("b") == 3 && *s->metadata.find("c") == 4);

    // A later metadata line without created_at makes it the load time.
    auto later = read_session_text("{\"_type\":\"metadata\",\"created_at\":\"c1\"}\n{\"_type\":\"metadata\"}\n", "k");
    CHECK(later && later->created_at == later->updated_at && is_stamp(later->created_at));
    // No metadata line at all.
    auto none = read_session_text("{\"role\":\"u\",\"content\":\"x\",\"timestamp\":\"t\"}", "k");
    CHECK(none && none->messages.size() == 1 && none->metadata.empty());

    const char* failing[] = {
        "not json\n",
        "{\"role\":\"u\",\"content\":\"x\"}\n",
        "{\"role\":\"u\",\"content\":null,\"timestamp\":\"t\"}\n",
        "[1]\n",
        "{\"role\":\"u\",\"content\":\"x\",\"timestamp\":\"t\"} {}\n",
        "{\"role\":\"u\",\"content\":\"x\",\"timestamp\":\"t\"}\r\r\n",  // only one CR is dropped... then trimmed
    };
    for (std::size_t i = 0; i + 1 < std::size(failing); ++i) {
        if (read_session_text(failing[i], "k")) check::fail(__FILE__, __LINE__, std::string("loaded ") + failing[i]);
    }
    CHECK(read_session_text(failing[std::size(failing) - 1], "k").has_value());
    CHECK(read_session_text("", "k").has_value());
}

void decode() {
    JsonValue v = JsonValue::parse(R"({"role":"r","content":"c","timestamp":"t","meta":{"b":1,"a":[2]},"tool_call_id":"x"})");
    auto m = decode_message_record(std::move(v));
    CHECK(m && m->extra.size() == 2 && m->extra.find("meta")->dump() == "{\"a\":[2],\"b\":1}");
    CHECK(!decode_message_record(JsonValue::parse(R"({"Role":"r","content":"c","timestamp":"t"})")));
    CHECK(!decode_message_record(JsonValue::parse(R"({"role":1,"content":"c","timestamp":"t"})")));
    CHECK(!decode_message_record(JsonValue::parse(R"("x")")));
}

void ordering() {
    std::vector<SessionInfo> v = {{"a", "", "2026-01-02T00:00:00.000000", ""},
                                  {"b", "", "", ""},
                                  {"c", "", "2026-01-03T00:00:00.000000", ""},
                                  {"d", "", "2026-01-02T00:00:00.000000", ""},
                                  {"e", "", "2026-01-02T00:00:00.0000001", ""},
                                  {"f", "", "\xc3\xa9", ""}};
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
    ordering();
    return check::finish();
}

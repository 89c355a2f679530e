#include "heartbeat/heartbeat.hpp"

#include "base/utf8.hpp"
#include "platform/fs.hpp"

namespace tavik::heartbeat {

std::string heartbeat_file_path(std::string_view workspace) {
    return platform::join_path(workspace, kHeartbeatFileName);
}

std::optional<std::string> read_heartbeat_file(const std::string& path) {
    std::optional<std::string> text = platform::read_whole_file(path);
    if (text && !base::utf8_valid(*text)) return std::nullopt;
    return text;
}

namespace {

// Whether one trimmed line is something to act on.
bool line_is_actionable(std::string_view line) {
    if (line.empty()) return false;
    if (line.front() == '#') return false;
    if (line.size() < 4) return true;
    if (line.substr(0, 4) == "<!--") return false;
    if (line.size() != 5) return true;
    return !(line == "- [ ]" || line == "* [ ]" || line == "- [x]" || line == "* [x]");
}

}  // namespace

bool is_heartbeat_empty(const std::optional<std::string>& content) {
    if (!content || content->empty()) return true;
    std::string_view rest = *content;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // A carriage return before the line feed is white space, so trimming
        // takes it off with the rest.
        if (line_is_actionable(base::trim_white_space(line))) return false;
    }
    return true;
}

bool answer_is_ok(std::string_view answer) {
    // Upper-casing by the full Unicode mapping can only make these ASCII
    // letters from ASCII letters: the few characters whose upper case is
    // ASCII (dotless i, long s, the ligatures ff, fi, fl, ffi, ffl, st) give
    // I, S, F, L and T only after S, and those whose upper case starts with
    // H, T or A are followed by a combining mark that no token holds. So an
    // ASCII fold decides the same.
    static constexpr std::string_view kToken = "HEARTBEATOK";
    std::string folded;
    folded.reserve(answer.size());
    for (char c : answer) {
        if (c == '_') continue;
        folded.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return folded.find(kToken) != std::string::npos;
}

}  // namespace tavik::heartbeat

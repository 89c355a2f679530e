// The heartbeat's file, prompt and answer rules (no Python here).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::heartbeat {

inline constexpr std::string_view kHeartbeatFileName = "HEARTBEAT.md";

// The one argument the heartbeat callback is called with.
inline constexpr std::string_view kHeartbeatPrompt =
    "Read HEARTBEAT.md in your workspace (if it exists).\n"
    "Follow any instructions or tasks listed there.\n"
    "If nothing needs attention, reply with just: HEARTBEAT_OK";

// Seconds between beats when none is given.
inline constexpr std::uint64_t kDefaultIntervalS = 1800;

// The longest sleep between beats (30 years): an interval that cannot be
// added to the clock sleeps this long instead.
inline constexpr std::uint64_t kLongestSleepS = 946080000;

// The workspace joined with "HEARTBEAT.md" (path bytes).
std::string heartbeat_file_path(std::string_view workspace);

// The heartbeat file's text, read whole; nullopt when there is none: missing,
// unreadable, not a regular file (a FIFO or a device is not waited on), or
// not valid UTF-8.
std::optional<std::string> read_heartbeat_file(const std::string& path);

// True when the file holds nothing to act on: no file, an empty one, or only
// lines that are blank, start with "#", start with "<!--", or are one of the
// bare checkboxes "- [ ]", "* [ ]", "- [x]", "* [x]" (after trimming Unicode
// white space; lengths are UTF-8 bytes).
bool is_heartbeat_empty(const std::optional<std::string>& content);

// True when the answer, upper-cased and stripped of "_", holds "HEARTBEATOK".
bool answer_is_ok(std::string_view answer);

}  // namespace tavik::heartbeat

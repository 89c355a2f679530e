// File-system helpers shared by the components that keep files.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tavik::platform {

// `name` under `base`: an absolute `name` replaces `base`; an empty base gives `name`.
std::string join_path(std::string_view base, std::string_view name);

// A path holding a NUL byte would silently name a different file: such paths name nothing.
inline bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// True when `path` exists (links followed); false for a path holding a NUL.
bool path_exists(const std::string& path);

// Reads a whole file; nullopt on failure with errno kept (EINVAL for a path holding a NUL).
std::optional<std::string> read_whole_file(const std::string& path);

}  // namespace tavik::platform

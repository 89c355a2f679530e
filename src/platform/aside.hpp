// Stored files whose content is not what it should be are set aside, never
// overwritten.
#pragma once
#include <optional>
#include <string>

namespace tavik::platform {

// Renames `path` to "<path>.unreadable-<UTC stamp>", numbered when that name
// is taken: a name no reader of the store looks at, so that no later save
// overwrites what the file held. Only for a file that was read and found not
// to be what it should be: one that could not be read may be whole. The new
// name, or nullopt when the rename failed.
std::optional<std::string> set_aside(const std::string& path);

}  // namespace tavik::platform

// The context builder: the system prompt (identity, bootstrap files of the
// workspace, memory, skills) and the pieces of the message lists sent to a
// model. Plain C++; the Python class and the message dicts live in
// context_py.cpp.
//
// Nothing is cached: every prompt reads the clock, the workspace files, the
// memory and the skills again.
#pragma once
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "memory/memory.hpp"
#include "skills/skills.hpp"

namespace tavik::context {

struct ContextBuilder {
    std::string workspace;  // as given, not made absolute
    memory::MemoryStore memory;
    skills::SkillsLoader skills;
};

// Builds the memory store (creating the workspace's "memory" folder) and a
// skills loader without a built-in folder; the store's error when the
// folder cannot be made.
base::Result<ContextBuilder> new_context_builder(std::string workspace);

// The files read into the prompt, in this order.
inline constexpr std::string_view kBootstrapFiles[] = {"AGENTS.md", "SOUL.md", "USER.md", "TOOLS.md", "IDENTITY.md"};

// "%Y-%m-%d %H:%M (%A)" in the local time zone (TZ as it is now), with the
// English weekday name whatever the locale.
std::string local_time_text(std::time_t when);

// The canonical absolute form of `workspace` (links resolved) as text, or
// the workspace text as given when that fails; U+FFFD for bytes that are not
// UTF-8.
std::string workspace_text(const std::string& workspace);

// The fixed identity text around the time and the workspace path.
std::string identity_prompt(std::string_view time_text, std::string_view workspace_path);

std::string build_system_prompt(const ContextBuilder& builder);

// The lower-cased text after the last "." of a path (the whole path when it
// holds none), and its MIME type ("application/octet-stream" when unknown).
std::string media_extension(std::string_view path);
std::string_view mime_for_extension(std::string_view extension);

// "data:<mime>;base64,<bytes>" for each media path that is a regular file with
// an image extension and can be read, in the given order; others are left out.
std::vector<std::string> image_data_urls(const std::vector<std::string>& media);

}  // namespace tavik::context

// Skills: folders holding a SKILL.md, found in the workspace's "skills" folder
// and in an optional built-in folder, with front matter, settings and
// requirements (programs on PATH, environment variables).
//
// Nothing here raises or caches: every call looks at the folders, the files
// and the environment as they are.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ordered_map.hpp"

namespace tavik::skills {

// Text-to-text map that lists entries in first-insertion order; a repeated
// key replaces the value. From kIndexFrom entries on, a hash index of the
// positions keeps reading a long front matter linear in its length.
using TextMap = base::OrderedMap<std::string>;

struct SkillEntry {
    std::string name;
    std::string path;    // of its SKILL.md, as text
    std::string source;  // "workspace" or "builtin"
};

struct SkillsLoader {
    std::string workspace;
    std::string workspace_skills;  // workspace joined with "skills"
    std::string builtin_skills;    // empty: no built-in folder
};

SkillsLoader new_skills_loader(std::string workspace, std::optional<std::string> builtin_dir);

// The SKILL.md text of a skill (workspace first, then built-in), if it
// exists, reads and is UTF-8.
std::optional<std::string> read_skill_file(const SkillsLoader& loader, std::string_view name);
// The front matter map, if the text has a front matter block.
std::optional<TextMap> read_frontmatter(const SkillsLoader& loader, std::string_view name);
// The "tavik" settings of the front matter's "metadata" JSON (empty when none).
TextMap get_skill_meta(const SkillsLoader& loader, std::string_view name);
TextMap parse_skill_metadata(std::string_view json_text);
bool check_requirements(const TextMap& settings);
// The requirements not met: "CLI: x" for programs, then "ENV: Y" for variables.
std::vector<std::string> missing_requirements(const TextMap& settings);
bool find_in_path(std::string_view program);

std::vector<SkillEntry> list_skill_entries(const SkillsLoader& loader, bool filter_unavailable);

// One skill as one look at the folders and its SKILL.md found it.
struct SkillScan {
    SkillEntry entry;
    std::optional<std::string> text;  // the SKILL.md read_skill_file finds for its name
    std::optional<TextMap> front;     // its front matter
    TextMap settings;                 // the "tavik" settings of the front matter's "metadata"
    bool available = true;            // its requirements are met
};
// Every skill in the order of list_skill_entries(loader, false), each SKILL.md
// read once. A prompt builds all its skill texts from one scan.
std::vector<SkillScan> scan_skills(const SkillsLoader& loader);

// The available skills whose settings or front matter say always: "true".
std::vector<std::string> always_skills_of(const std::vector<SkillScan>& skills);
std::vector<std::string> always_skill_names(const SkillsLoader& loader);
// "### Skill: <name>\n\n<body without front matter>" for each named skill
// that can be read, joined with "\n\n---\n\n".
std::string load_skills_for_context(const SkillsLoader& loader, const std::vector<std::string>& names);
// The same text for the always skills of a scan.
std::string always_skills_context_of(const std::vector<SkillScan>& skills);
// The <skills> summary (name, description, location, availability); "" when there is no skill.
std::string skills_summary_of(const std::vector<SkillScan>& skills);
std::string build_skills_summary(const SkillsLoader& loader);
std::string xml_escape(std::string_view text);

}  // namespace tavik::skills

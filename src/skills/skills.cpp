/*
 * Finds skills, which are folders holding a SKILL.md, first under the workspace's skills folder
 * and then under an optional builtin folder, with the workspace copy winning by name. It parses a
 * SKILL.md's front matter (a block of key: value lines between --- lines) and reads the JSON in
 * its "metadata" entry, keeping the "tavik" object as text settings. requires.bins is checked
 * against PATH and requires.env against the environment. scan_skills reads each skill once into a
 * SkillScan, and the summary, the always-on names and their context text are built from those
 * records. The loader-taking variants scan or read again on every call.
 */
#include "skills/skills.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include <re2/re2.h>

#include "base/fit.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "platform/fs.hpp"

namespace tavik::skills {

using platform::has_nul;
using platform::join_path;

namespace {

// stat() following links; a path holding a NUL names nothing.
bool stat_path(const std::string& path, struct stat& st) {
    // stat follows links, so a linked skill folder counts. A NUL would cut the C string short, so
    // such a path names nothing.
    return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat_path(path, st);
}

std::optional<std::string> read_utf8_file(const std::string& path) {
    // Unreadable text and text that is not valid UTF-8 both give nullopt, never partial text.
    auto data = platform::read_whole_file(path);
    if (!data || !base::utf8_valid(*data)) return std::nullopt;
    return data;
}

const RE2& frontmatter_re() {
    // Captures the shortest block between a leading "---\n" and the next "\n---". (?s) lets "."
    // cross lines, and ^ anchors the match at the start of the text.
    static const RE2 re("(?s)^---\n(.*?)\n---");
    return re;
}

const RE2& frontmatter_strip_re() {
    // Also consumes the newline after the closing ---. A text ending right at "---" without a
    // newline therefore does not match and keeps its front matter.
    static const RE2 re("(?s)^---\n.*?\n---\n");
    return re;
}

// Strips every repeat of c from both ends. For example, trim_char(`""x"`, '"') gives `x`.
std::string_view trim_char(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

// Comma-separated items, trimmed, empty ones left out.
std::vector<std::string_view> split_items(std::string_view list) {
    std::vector<std::string_view> items;
    // For example, "a, ,b," gives {"a", "b"}: blank and whitespace-only items are dropped.
    std::size_t pos = 0;
    for (;;) {
        const std::size_t comma = list.find(',', pos);
        std::string_view item = list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        item = base::trim_white_space(item);
        if (!item.empty()) items.push_back(item);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return items;
}

bool env_is_set(std::string_view name) {
    if (has_nul(name)) return false;
    const char* value = std::getenv(std::string(name).c_str());
    // A variable whose value is not valid UTF-8 counts as unset.
    return value != nullptr && base::utf8_valid(value);
}

bool is_skill_dir(const std::string& dir) {
    struct stat st;
    // A directory, after following links, that holds an entry named SKILL.md of any kind.
    return stat_path(dir, st) && S_ISDIR(st.st_mode) && exists(join_path(dir, "SKILL.md"));
}

// Calls `visit(name, skill_md_path)` for every skill in `folder`, in the
// order of the folder listing.
template <class F>
void for_each_skill(const std::string& folder, F&& visit) {
    // An empty folder stands for an absent source, such as no builtin folder. A folder that cannot
    // be opened yields no skills.
    if (folder.empty() || has_nul(folder)) return;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* ent = ::readdir(dir)) {
        const std::string_view name(ent->d_name);
        if (name == "." || name == "..") continue;
        // Names that are not valid UTF-8 are skipped. The path handed to visit goes through
        // utf8_lossy.
        if (!base::utf8_valid(name)) continue;
        const std::string skill_dir = join_path(folder, name);
        if (!is_skill_dir(skill_dir)) continue;
        visit(std::string(name), base::utf8_lossy(join_path(skill_dir, "SKILL.md")));
    }
    ::closedir(dir);
}

}  // namespace

SkillsLoader new_skills_loader(std::string workspace, std::optional<std::string> builtin_dir) {
    SkillsLoader loader;
    // Built before workspace is moved from, which is why these two lines come in this order.
    loader.workspace_skills = join_path(workspace, "skills");
    loader.workspace = std::move(workspace);
    if (builtin_dir) loader.builtin_skills = std::move(*builtin_dir);
    return loader;
}

std::optional<std::string> read_skill_file(const SkillsLoader& loader, std::string_view name) {
    if (has_nul(name)) return std::nullopt;
    const std::string own = join_path(join_path(loader.workspace_skills, name), "SKILL.md");
    // Once the workspace SKILL.md exists, its result is final: if it is unreadable or not UTF-8
    // the answer is nullopt, and the builtin copy is never tried.
    if (exists(own)) return read_utf8_file(own);
    if (!loader.builtin_skills.empty()) {
        const std::string builtin = join_path(join_path(loader.builtin_skills, name), "SKILL.md");
        if (exists(builtin)) return read_utf8_file(builtin);
    }
    return std::nullopt;
}

namespace {

// The front matter map, if the text has a front matter block.
std::optional<TextMap> parse_frontmatter(std::string_view text) {
    // A cheap prefix test comes before the regex.
    if (text.size() < 3 || text.compare(0, 3, "---") != 0) return std::nullopt;
    re2::StringPiece group;
    if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), frontmatter_re(), &group)) return std::nullopt;
    const std::string_view block(group.data(), group.size());
    TextMap map;
    std::size_t pos = 0;
    while (pos < block.size()) {
        const std::size_t nl = block.find('\n', pos);
        std::string_view line = block.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? block.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = base::trim_white_space(line.substr(0, colon));
        std::string_view value = base::trim_white_space(line.substr(colon + 1));
        // Double quotes are stripped first, then single ones. For example, `"'x'"` becomes `'x'`
        // and then `x`.
        value = trim_char(trim_char(value, '"'), '\'');
        map.set(std::string(key), std::string(value));
    }
    return map;
}

}  // namespace

std::optional<TextMap> read_frontmatter(const SkillsLoader& loader, std::string_view name) {
    const auto text = read_skill_file(loader, name);
    if (!text) return std::nullopt;
    return parse_frontmatter(*text);
}

TextMap parse_skill_metadata(std::string_view json_text) {
    TextMap settings;
    base::JsonValue value;
    // Invalid JSON, a non-object, or a missing "tavik" object all give empty settings.
    if (!base::read_json(json_text, value) || !value.is_object()) return settings;
    const auto it = value.find("tavik");
    if (it == value.end() || !it->is_object()) return settings;
    for (const auto& [key, member] : it->items()) {
        // Booleans become "true" or "false" and strings are kept as they are. Numbers, arrays and
        // objects are dropped.
        if (member.is_boolean()) settings.set(key, member.get<bool>() ? "true" : "false");
        else if (member.is_string()) settings.set(key, member.get<std::string>());
    }
    return settings;
}

namespace {

// The "tavik" settings of a front matter's "metadata" (empty when none).
TextMap settings_of(const std::optional<TextMap>& front) {
    // No front matter or no "metadata" entry means no settings.
    const std::string* metadata = front ? front->find("metadata") : nullptr;
    if (!metadata) return {};
    return parse_skill_metadata(*metadata);
}

}  // namespace

TextMap get_skill_meta(const SkillsLoader& loader, std::string_view name) {
    return settings_of(read_frontmatter(loader, name));
}

// Walks PATH's colon-separated entries looking for a regular file named `program`; execute
// permission is not checked. An unset PATH, or one that is not valid UTF-8, finds nothing.
bool find_in_path(std::string_view program) {
    if (has_nul(program)) return false;
    const char* path = std::getenv("PATH");
    if (path == nullptr || !base::utf8_valid(path)) return false;
    const std::string_view dirs(path);
    std::size_t pos = 0;
    for (;;) {
        const std::size_t sep = dirs.find(':', pos);
        const std::string_view dir = dirs.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
        struct stat st;
        if (stat_path(join_path(dir, program), st) && S_ISREG(st.st_mode)) return true;
        if (sep == std::string_view::npos) return false;
        pos = sep + 1;
    }
}

bool check_requirements(const TextMap& settings) {
    // No settings means no requirements, so the skill is available. The checks below stop at the
    // first missing item.
    if (settings.empty()) return true;
    if (const std::string* bins = settings.find("requires.bins")) {
        for (const auto item : split_items(*bins)) {
            if (!find_in_path(item)) return false;
        }
    }
    if (const std::string* env = settings.find("requires.env")) {
        for (const auto item : split_items(*env)) {
            if (!env_is_set(item)) return false;
        }
    }
    return true;
}

std::vector<std::string> missing_requirements(const TextMap& settings) {
    // Unlike check_requirements, lists every missing item, programs first, as "CLI: name" and
    // "ENV: name".
    std::vector<std::string> missing;
    if (const std::string* bins = settings.find("requires.bins")) {
        for (const auto item : split_items(*bins)) {
            if (!find_in_path(item)) missing.push_back("CLI: " + std::string(item));
        }
    }
    if (const std::string* env = settings.find("requires.env")) {
        for (const auto item : split_items(*env)) {
            if (!env_is_set(item)) missing.push_back("ENV: " + std::string(item));
        }
    }
    return missing;
}

std::vector<SkillEntry> list_skill_entries(const SkillsLoader& loader, bool filter_unavailable) {
    std::vector<SkillEntry> entries;
    std::vector<std::string> listed;
    for_each_skill(loader.workspace_skills, [&](std::string name, std::string path) {
        // Requirements are read by name through read_skill_file. A builtin skill shadowed by a
        // workspace folder is therefore judged by the workspace's SKILL.md.
        if (filter_unavailable && !check_requirements(get_skill_meta(loader, name))) return;
        listed.push_back(name);
        entries.push_back({std::move(name), std::move(path), "workspace"});
    });
    for_each_skill(loader.builtin_skills, [&](std::string name, std::string path) {
        // Only workspace skills that passed the filter are in `listed`, so a filtered-out name can
        // still be met again here.
        for (const auto& seen : listed) {
            if (seen == name) return;
        }
        if (filter_unavailable && !check_requirements(get_skill_meta(loader, name))) return;
        entries.push_back({std::move(name), std::move(path), "builtin"});
    });
    return entries;
}

// Escapes only &, < and >, which is enough for element text; quotes pass through unchanged.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::vector<SkillScan> scan_skills(const SkillsLoader& loader) {
    std::vector<SkillScan> skills;
    // One record per skill, unfiltered, in listing order: workspace skills first, then the builtin
    // ones not shadowed.
    for (auto& entry : list_skill_entries(loader, false)) {
        SkillScan& s = skills.emplace_back();
        // Found by name, as read_skill_file finds it (the workspace's first).
        // A text whose front matter does not fit in memory is unreadable.
        try {
            s.text = read_skill_file(loader, entry.name);
            if (s.text) s.front = parse_frontmatter(*s.text);
        } catch (const std::bad_alloc&) {
            s.text.reset();
            s.front.reset();
        }
        s.settings = settings_of(s.front);
        s.available = check_requirements(s.settings);
        s.entry = std::move(entry);
    }
    return skills;
}

namespace {

// Available, and "always" is "true" in its settings or its front matter.
bool is_always(const SkillScan& skill) {
    // Needs front matter. "always" may come from the tavik settings or from the front matter
    // itself.
    if (!skill.available || !skill.front) return false;
    const std::string* own = skill.settings.find("always");
    const std::string* fm = skill.front->find("always");
    return (own && *own == "true") || (fm && *fm == "true");
}

}  // namespace

std::vector<std::string> always_skills_of(const std::vector<SkillScan>& skills) {
    std::vector<std::string> names;
    for (const auto& skill : skills)
        if (is_always(skill)) names.push_back(skill.entry.name);
    return names;
}

std::vector<std::string> always_skill_names(const SkillsLoader& loader) {
    return always_skills_of(scan_skills(loader));
}

namespace {

// One skill's entry of the summary.
std::string summary_entry(const SkillScan& skill, std::string_view description) {
    const SkillEntry& entry = skill.entry;
    std::string out = "\n  <skill available=\"";
    out += skill.available ? "true" : "false";
    out += "\">\n    <name>" + xml_escape(entry.name) + "</name>";
    out += "\n    <description>" + xml_escape(description) + "</description>";
    out += "\n    <location>" + entry.path + "</location>";
    if (!skill.available) {
        // The requires element appears only for an unavailable skill that has at least one missing
        // item.
        const auto missing = missing_requirements(skill.settings);
        if (!missing.empty()) {
            std::string joined;
            for (const auto& m : missing) {
                if (!joined.empty()) joined += ", ";
                joined += m;
            }
            out += "\n    <requires>" + xml_escape(joined) + "</requires>";
        }
    }
    out += "\n  </skill>";
    return out;
}

}  // namespace

std::string skills_summary_of(const std::vector<SkillScan>& skills) {
    // No skills gives an empty string, not an empty skills element.
    if (skills.empty()) return {};
    std::string out = "<skills>";
    for (const auto& skill : skills) {
        const std::string* description = skill.front ? skill.front->find("description") : nullptr;
        // A description too large for memory counts as an unreadable file's:
        // the name stands in for it.
        std::string entry;
        try {
            entry = summary_entry(skill, description ? *description : skill.entry.name);
        } catch (const std::bad_alloc&) {
            // Only an entry with a description gets a second try; a failure with the name alone
            // propagates.
            if (!description) throw;
        }
        // An entry stays empty only after a failed attempt with a description. In that case, or
        // when it cannot be appended within memory, the entry is rebuilt with the skill's name as
        // its description.
        if (entry.empty() || !base::append_if_fits(out, {entry})) {
            entry = summary_entry(skill, skill.entry.name);
            out += entry;
        }
    }
    out += "\n</skills>";
    return out;
}

std::string build_skills_summary(const SkillsLoader& loader) { return skills_summary_of(scan_skills(loader)); }

namespace {

// Appends "### Skill: <name>\n\n<body>" (the text without its front matter,
// trimmed), after "\n\n---\n\n" when `out` already holds a skill.
void append_skill_for_context(std::string& out, std::string_view name, const std::string& text) {
    // The whole text is the body unless the strip regex matches at its start.
    std::string_view body = text;
    if (text.size() >= 3 && text.compare(0, 3, "---") == 0) {
        const re2::StringPiece input(text.data(), text.size());
        re2::StringPiece match;
        // The match runs from the start through the newline after the closing ---, so the rest,
        // trimmed, is the body.
        if (frontmatter_strip_re().Match(input, 0, input.size(), RE2::ANCHOR_START, &match, 1)) {
            body = base::trim_white_space(std::string_view(text).substr(match.size()));
        }
    }
    // A skill whose text does not fit in memory here is skipped like an
    // unreadable one.
    base::append_if_fits(out, {out.empty() ? "" : "\n\n---\n\n", "### Skill: ", name, "\n\n", body});
}

}  // namespace

std::string load_skills_for_context(const SkillsLoader& loader, const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        // Names are taken in the order given, with no availability check; names with no readable
        // file are skipped.
        if (const auto text = read_skill_file(loader, name)) append_skill_for_context(out, name, *text);
    }
    return out;
}

std::string always_skills_context_of(const std::vector<SkillScan>& skills) {
    std::string out;
    for (const auto& skill : skills)
        if (is_always(skill)) append_skill_for_context(out, skill.entry.name, *skill.text);
    return out;
}

}  // namespace tavik::skills

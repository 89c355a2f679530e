#include "context/context.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "base/base64.hpp"
#include "base/fit.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "platform/fs.hpp"

namespace tavik::context {

namespace {

constexpr std::string_view kPartSeparator = "\n\n---\n\n";

constexpr const char* kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

constexpr std::string_view kSkillsIntro =
    "# Skills\n\nThe following skills extend your capabilities. To use a skill, read its SKILL.md file using the "
    "read_file tool.\nSkills with available=\"false\" need dependencies installed first - you can try installing "
    "them with apt/brew.\n\n";

// The whole content of a regular file that is valid UTF-8. Anything else (a
// folder, a FIFO, a device, unreadable or not UTF-8) gives nothing, without
// ever waiting on a special file.
std::optional<std::string> read_utf8_regular_file(const std::string& path) {
    auto data = platform::read_whole_file(path);
    if (!data || !base::utf8_valid(*data)) return std::nullopt;
    return data;
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return !platform::has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

base::Result<ContextBuilder> new_context_builder(std::string workspace) {
    auto store = memory::MemoryStore::open(workspace);
    if (!store) return store.error();
    skills::SkillsLoader loader = skills::new_skills_loader(workspace, std::nullopt);
    return ContextBuilder{std::move(workspace), std::move(store).value(), std::move(loader)};
}

std::string local_time_text(std::time_t when) {
    // TZ may have changed since the last call (os.environ + time.tzset()).
    ::tzset();
    std::tm tm{};
    if (!::localtime_r(&when, &tm)) ::gmtime_r(&when, &tm);
    char buf[64];
    const int wday = tm.tm_wday >= 0 && tm.tm_wday < 7 ? tm.tm_wday : 0;
    const int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d (%s)",
                                static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min, kWeekdays[wday]);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string workspace_text(const std::string& workspace) {
    if (!platform::has_nul(workspace)) {
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(workspace.c_str(), nullptr), &std::free);
        if (real) return base::utf8_lossy(real.get());
    }
    return base::utf8_lossy(workspace);
}

std::string identity_prompt(std::string_view time_text, std::string_view path) {
    std::string out;
    out.reserve(1200 + 5 * path.size());
    out += "# tavik \xF0\x9F\x90\x88\n\nYou are tavik, a helpful AI assistant. You have access to tools that allow you to:\n"
           "- Read, write, and edit files\n- Execute shell commands\n- Search the web and fetch web pages\n"
           "- Send messages to users on chat channels\n- Spawn subagents for complex background tasks\n\n"
           "## Current Time\n";
    out += time_text;
    out += "\n\n## Workspace\nYour workspace is at: ";
    out += path;
    out += "\n- Memory files: ";
    out += path;
    out += "/memory/MEMORY.md\n- Daily notes: ";
    out += path;
    out += "/memory/YYYY-MM-DD.md\n- Custom skills: ";
    out += path;
    out += "/skills/{skill-name}/SKILL.md\n\nIMPORTANT: When responding to direct questions or conversations, reply "
           "directly with your text response.\nOnly use the 'message' tool when you need to send a message to a "
           "specific chat channel (like WhatsApp).\nFor normal conversation, just respond with text - do not call the "
           "message tool.\n\nAlways be helpful, accurate, and concise. When using tools, explain what you're doing.\n"
           "When remembering something, write to ";
    out += path;
    out += "/memory/MEMORY.md";
    return out;
}

namespace {

// Appends "## <name>\n\n<content>" for each bootstrap file of `workspace`
// that is a readable UTF-8 regular file to `out`, joined with "\n\n", the
// first after `lead`. A file whose text does not fit in memory here is
// skipped like an unreadable one. False when no file was used.
bool append_bootstrap(std::string& out, const std::string& workspace, std::string_view lead) {
    bool any = false;
    for (std::string_view name : kBootstrapFiles) {
        std::optional<std::string> content = read_utf8_regular_file(platform::join_path(workspace, name));
        if (content && base::append_if_fits(out, {any ? "\n\n" : lead, "## ", name, "\n\n", *content})) any = true;
    }
    return any;
}

}  // namespace

std::string build_system_prompt(const ContextBuilder& b) {
    const std::time_t now = std::time(nullptr);
    std::string out = identity_prompt(local_time_text(now), workspace_text(b.workspace));
    // A part that does not fit in memory is left out, like the unreadable
    // files it is made of.
    auto add_part = [&](std::string_view head, std::string_view text) {
        base::append_if_fits(out, {kPartSeparator, head, text});
    };
    append_bootstrap(out, b.workspace, kPartSeparator);
    if (const std::string mem = b.memory.memory_context(); !mem.empty()) add_part("# Memory\n\n", mem);
    // One look at the skills serves both parts.
    const std::vector<skills::SkillScan> found = skills::scan_skills(b.skills);
    if (const std::string text = skills::always_skills_context_of(found); !text.empty())
        add_part("# Active Skills\n\n", text);
    if (const std::string summary = skills::skills_summary_of(found); !summary.empty())
        add_part(kSkillsIntro, summary);
    return out;
}

std::string media_extension(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    return base::to_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

std::string_view mime_for_extension(std::string_view ext) {
    struct Row {
        std::string_view ext, mime;
    };
    static constexpr Row kRows[] = {
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},   {"png", "image/png"}, {"gif", "image/gif"},
        {"webp", "image/webp"}, {"svg", "image/svg+xml"}, {"bmp", "image/bmp"}, {"ico", "image/x-icon"},
    };
    for (const Row& r : kRows)
        if (r.ext == ext) return r.mime;
    return "application/octet-stream";
}

std::vector<std::string> image_data_urls(const std::vector<std::string>& media) {
    std::vector<std::string> urls;
    for (const std::string& path : media) {
        if (!is_regular_file(path)) continue;
        const std::string_view mime = mime_for_extension(media_extension(path));
        if (!mime.starts_with("image/")) continue;
        const auto bytes = platform::read_whole_file(path);
        if (!bytes) continue;
        // An image whose text does not fit in memory is left out like an
        // unreadable one.
        try {
            std::string url;
            url.reserve(mime.size() + 13 + (bytes->size() + 2) / 3 * 4);
            url += "data:";
            url += mime;
            url += ";base64,";
            base::append_base64(url, *bytes);
            urls.push_back(std::move(url));
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }
    return urls;
}

}  // namespace tavik::context

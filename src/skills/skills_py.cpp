// Python class SkillsLoader.
#include "py/binding.hpp"
#include "skills/skills.hpp"

namespace tavik::skills {

using py::PyRef;

// Describes the Python class SkillsLoader. Record names the C++ value that create returns from the
// constructor arguments listed in signature, and methods is its method table.
struct SkillsLoaderClass {
    using Record = SkillsLoader;
    static constexpr const char* name = "SkillsLoader";
    static constexpr const char* signature = "(workspace, builtin_skills_dir=None)";
    static constexpr const char* description =
        "Loader for agent skills.\n\nSkills are markdown files (SKILL.md) that teach the agent how to use\n"
        "specific tools or perform certain tasks.";
    // Only the bytes of each py::Path are passed on. When no built-in folder is given, builtin
    // stays empty, so new_skills_loader receives nullopt rather than an empty string.
    static SkillsLoader create(py::Path workspace, std::optional<py::Path> builtin_skills_dir) {
        std::optional<std::string> builtin;
        if (builtin_skills_dir) builtin = std::move(builtin_skills_dir->bytes);
        return new_skills_loader(std::move(workspace.bytes), std::move(builtin));
    }
    static PyMethodDef methods[];
};

namespace {

// Each SkillEntry becomes a dict with the keys name, path and source, in the order
// list_skill_entries gives. filter_unavailable is passed through unchanged.
PyRef list_skills(const SkillsLoader& loader, bool filter_unavailable) {
    return py::list_from(list_skill_entries(loader, filter_unavailable), [](const SkillEntry& e) {
        return py::dict_from({{"name", py::to_py(e.name)}, {"path", py::to_py(e.path)}, {"source", py::to_py(e.source)}});
    });
}

// None for a skill that cannot be found or read, a SKILL.md whose text does
// not fit in memory as a str included.
PyRef load_skill(const SkillsLoader& loader, std::string_view name) {
    const auto text = read_skill_file(loader, name);
    return text ? py::file_text_to_py(*text, Py_None) : py::none();
}

// None when the SKILL.md cannot be read or has no front matter block; otherwise the TextMap is
// handed to dict_from.
PyRef skill_metadata(const SkillsLoader& loader, std::string_view name) {
    const auto front = read_frontmatter(loader, name);
    return front ? py::dict_from(*front) : py::none();
}

}  // namespace

// Each bound function takes the loader as its first parameter. The quoted string sets the Python
// name, its parameters and any default (filter_unavailable=True). get_always_skills is served by
// always_skill_names. The empty entry ends the table.
PyMethodDef SkillsLoaderClass::methods[] = {
    py::method<SkillsLoaderClass, "list_skills(filter_unavailable=True)", &list_skills>("List all available skills."),
    py::method<SkillsLoaderClass, "load_skill(name)", &load_skill>("Load a skill by name."),
    py::method<SkillsLoaderClass, "load_skills_for_context(skill_names)", &load_skills_for_context>(
        "Load specific skills for inclusion in agent context."),
    py::method<SkillsLoaderClass, "build_skills_summary()", &build_skills_summary>(
        "Build a summary of all skills (name, description, path, availability)."),
    py::method<SkillsLoaderClass, "get_always_skills()", &always_skill_names>(
        "Get skills marked as always=true that meet requirements."),
    py::method<SkillsLoaderClass, "get_skill_metadata(name)", &skill_metadata>(
        "Get metadata from a skill's frontmatter."),
    {},
};

}  // namespace tavik::skills

// Registers SkillsLoaderClass under the Python name SkillsLoader.
TAVIK_REGISTER_CLASS(SkillsLoader, tavik::skills::SkillsLoaderClass)

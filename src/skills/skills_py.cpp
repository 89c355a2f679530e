// Python class SkillsLoader.
#include "py/binding.hpp"
#include "skills/skills.hpp"

namespace tavik::skills {

using py::PyRef;

struct SkillsLoaderClass {
    using Record = SkillsLoader;
    static constexpr const char* name = "SkillsLoader";
    static constexpr const char* signature = "(workspace, builtin_skills_dir=None)";
    static constexpr const char* description =
        "Loader for agent skills.\n\nSkills are markdown files (SKILL.md) that teach the agent how to use\n"
        "specific tools or perform certain tasks.";
    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
    static PyMethodDef methods[];
};

using SkillsLoaderType = py::PyClass<SkillsLoaderClass>;

namespace {

const py::Signature kNew{"SkillsLoader.__new__()", {"workspace", "builtin_skills_dir"}, 1};
const py::Signature kListSkills{"SkillsLoader.list_skills()", {"filter_unavailable"}, 0};
const py::Signature kLoadSkill{"SkillsLoader.load_skill()", {"name"}, 1};
const py::Signature kLoadForContext{"SkillsLoader.load_skills_for_context()", {"skill_names"}, 1};
const py::Signature kGetMetadata{"SkillsLoader.get_skill_metadata()", {"name"}, 1};

void set_item(PyObject* dict, const char* key, const std::string& value) {
    PyRef v = py::to_py(value);
    py::check_status(PyDict_SetItemString(dict, key, v.get()));
}

PyObject* list_skills(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&] {
        PyObject* a[1];
        py::bind_fast(kListSkills, args, nargs, kwnames, a);
        auto loader = SkillsLoaderType::borrow(self);
        const bool filter = a[0] ? py::arg_bool("filter_unavailable", a[0]) : true;
        const auto entries = list_skill_entries(*loader, filter);
        PyRef list = py::check(PyList_New(0));
        for (const auto& e : entries) {
            PyRef d = py::check(PyDict_New());
            set_item(d.get(), "name", e.name);
            set_item(d.get(), "path", e.path);
            set_item(d.get(), "source", e.source);
            py::check_status(PyList_Append(list.get(), d.get()));
        }
        return list;
    });
}

PyObject* load_skill(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&] {
        PyObject* a[1];
        py::bind_fast(kLoadSkill, args, nargs, kwnames, a);
        auto loader = SkillsLoaderType::borrow(self);
        const std::string name = py::arg_text("name", a[0]);
        return py::to_py(read_skill_file(*loader, name));
    });
}

PyObject* load_for_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&] {
        PyObject* a[1];
        py::bind_fast(kLoadForContext, args, nargs, kwnames, a);
        auto loader = SkillsLoaderType::borrow(self);
        const auto names = py::arg_text_list("skill_names", a[0]);
        return py::to_py(load_skills_for_context(*loader, names));
    });
}

PyObject* build_summary(PyObject* self, PyObject*) {
    return py::guard([&] {
        auto loader = SkillsLoaderType::borrow(self);
        return py::to_py(build_skills_summary(*loader));
    });
}

PyObject* get_always(PyObject* self, PyObject*) {
    return py::guard([&] {
        auto loader = SkillsLoaderType::borrow(self);
        return py::to_py(always_skill_names(*loader));
    });
}

PyObject* get_metadata(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard([&] {
        PyObject* a[1];
        py::bind_fast(kGetMetadata, args, nargs, kwnames, a);
        auto loader = SkillsLoaderType::borrow(self);
        const std::string name = py::arg_text("name", a[0]);
        const auto front = read_frontmatter(*loader, name);
        if (!front) return py::none();
        PyRef d = py::check(PyDict_New());
        for (const auto& [key, value] : *front) {
            PyRef k = py::to_py(key);
            PyRef v = py::to_py(value);
            py::check_status(PyDict_SetItem(d.get(), k.get(), v.get()));
        }
        return d;
    });
}

}  // namespace

PyObject* SkillsLoaderClass::tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guard([&] {
        PyObject* a[2];
        py::bind_tuple(kNew, args, kwargs, a);
        std::string workspace = py::arg_path("workspace", a[0]);
        std::optional<std::string> builtin;
        if (!py::absent(a[1])) builtin = py::arg_path("builtin_skills_dir", a[1]);
        return SkillsLoaderType::wrap_in(type, new_skills_loader(std::move(workspace), std::move(builtin)));
    });
}

PyMethodDef SkillsLoaderClass::methods[] = {
    py::method_fast("list_skills", &list_skills,
                    "list_skills($self, filter_unavailable=True)\n--\n\nList all available skills."),
    py::method_fast("load_skill", &load_skill, "load_skill($self, name)\n--\n\nLoad a skill by name."),
    py::method_fast("load_skills_for_context", &load_for_context,
                    "load_skills_for_context($self, skill_names)\n--\n\nLoad specific skills for inclusion in "
                    "agent context."),
    py::method_noargs("build_skills_summary", &build_summary,
                      "build_skills_summary($self)\n--\n\nBuild a summary of all skills (name, description, path, "
                      "availability)."),
    py::method_noargs("get_always_skills", &get_always,
                      "get_always_skills($self)\n--\n\nGet skills marked as always=true that meet requirements."),
    py::method_fast("get_skill_metadata", &get_metadata,
                    "get_skill_metadata($self, name)\n--\n\nGet metadata from a skill's frontmatter."),
    {},
};

}  // namespace tavik::skills

TAVIK_REGISTER_CLASS(SkillsLoader, tavik::skills::SkillsLoaderClass)

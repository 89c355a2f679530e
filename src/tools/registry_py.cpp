// Python class ToolRegistry.
#include <memory>
#include <vector>

#include "base/utf8.hpp"
#include "tools/base_py.hpp"
#include "tools/registry.hpp"
#include "tools/tools_py.hpp"

namespace tavik::tools {

namespace {

using Registry = std::shared_ptr<ToolMap>;

// The key comes from the kind, so registering a second tool of one kind replaces the first; the
// writer blocks this thread until readers leave.
void put(const Registry& r, ToolKind kind) {
    const char* key = tool_kind_key(kind.tag);
    rt::WriteGuard guard = r->lock.write_blocking();
    r->entries.insert_or_assign(key, std::move(kind));
}

// The kind of a registrable tool object, tested in the registry's order.
std::optional<ToolKind> kind_of(PyObject* tool) {
    if (py::PyClass<ReadFileToolClass>::is_instance(tool)) return ToolKind{ToolKindTag::ReadFile, {}};
    if (py::PyClass<WriteFileToolClass>::is_instance(tool)) return ToolKind{ToolKindTag::WriteFile, {}};
    if (py::PyClass<EditFileToolClass>::is_instance(tool)) return ToolKind{ToolKindTag::EditFile, {}};
    if (py::PyClass<ListDirToolClass>::is_instance(tool)) return ToolKind{ToolKindTag::ListDir, {}};
    // The exec kind stores the tool object's settings in the ToolKind itself, so the registered
    // entry holds its own timeout and folder.
    if (py::PyClass<ExecToolClass>::is_instance(tool))
        return ToolKind{ToolKindTag::Exec, py::PyClass<ExecToolClass>::extract(tool)};
    return std::nullopt;
}

// An object of no registrable class is ignored: nothing is stored and no error is raised.
void register_any(const Registry& r, PyObject* tool) {
    if (auto kind = kind_of(tool)) put(r, std::move(*kind));
}
void register_read_file(const Registry& r, py::Ref<ReadFileToolClass>) { put(r, {ToolKindTag::ReadFile, {}}); }
void register_write_file(const Registry& r, py::Ref<WriteFileToolClass>) { put(r, {ToolKindTag::WriteFile, {}}); }
void register_edit_file(const Registry& r, py::Ref<EditFileToolClass>) { put(r, {ToolKindTag::EditFile, {}}); }
void register_list_dir(const Registry& r, py::Ref<ListDirToolClass>) { put(r, {ToolKindTag::ListDir, {}}); }
void register_exec(const Registry& r, py::Copy<ExecToolClass> tool) {
    put(r, {ToolKindTag::Exec, std::move(tool.value)});
}

// Erasing a name that is not registered does nothing.
void unregister(const Registry& r, std::string name) {
    rt::WriteGuard guard = r->lock.write_blocking();
    r->entries.erase(name);
}

bool has(const Registry& r, std::string name) {
    rt::ReadGuard guard = r->lock.read_blocking();
    return r->entries.count(name) != 0;
}

std::size_t entry_count(const Registry& r) {
    rt::ReadGuard guard = r->lock.read_blocking();
    return r->entries.size();
}

// Names come in the map's unordered iteration order; the reserve happens under the lock, so it
// matches the size being copied.
std::vector<std::string> tool_names(const Registry& r) {
    std::vector<std::string> names;
    rt::ReadGuard guard = r->lock.read_blocking();
    names.reserve(r->entries.size());
    for (const auto& entry : r->entries) names.push_back(entry.first);
    return names;
}

// Tags are copied under the lock and the Python dicts are built only after it is released; the
// list follows the map's iteration order at that moment.
py::PyRef get_definitions(const Registry& r) {
    std::vector<ToolKindTag> kinds;
    {
        rt::ReadGuard guard = r->lock.read_blocking();
        for (const auto& entry : r->entries) kinds.push_back(entry.second.tag);
    }
    py::PyRef list = py::check(PyList_New(0));
    for (ToolKindTag tag : kinds) {
        py::PyRef def = definition_to_openai_dict(build_definition(tool_kind_spec(tag)));
        py::check_status(PyList_Append(list.get(), def.get()));
    }
    return list;
}

// The UTF-8 text of a str, each character that UTF-8 cannot hold (a lone
// surrogate) replaced by U+FFFD.
std::string lossy_text(PyObject* s) {
    // The fast path fails only when the str holds a lone surrogate; the error is then cleared and
    // the text is rebuilt one code point at a time.
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(s, &n)) return std::string(p, static_cast<std::size_t>(n));
    PyErr_Clear();
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
    std::string out;
    // At least one byte per code point, so this is a lower bound.
    out.reserve(static_cast<std::size_t>(len));
    for (Py_ssize_t i = 0; i < len; ++i) base::utf8_append(out, PyUnicode_READ(kind, data, i));
    return out;
}

// A parameter value as text: str as it is; bool (numpy's too) as "true" or
// "false"; an integer within 64 bits in decimal; anything else as its str().
std::string value_text(PyObject* v) {
    if (PyUnicode_Check(v)) return lossy_text(v);
    // Bools are tested before PyIndex_Check because True and False are ints and would otherwise
    // come out as "1" and "0".
    if (v == Py_True || v == Py_False || py::is_numpy_bool(v)) {
        const int t = PyObject_IsTrue(v);
        if (t < 0) throw py::PyError::fetch();
        return t ? "true" : "false";
    }
    if (PyIndex_Check(v)) {
        // A failed PyNumber_Index, or a value outside 64 bits such as 2**70, clears the error and
        // falls through to str().
        if (py::PyRef index = py::PyRef::steal(PyNumber_Index(v))) {
            int overflow = 0;
            const long long x = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
            // A result of -1 is a real value only when no error is set.
            if (overflow == 0 && !(x == -1 && PyErr_Occurred())) return std::to_string(x);
        }
        PyErr_Clear();
    }
    py::PyRef text = py::check(PyObject_Str(v));
    return lossy_text(text.get());
}

// Each key goes through from_py<std::string>, and each value through value_text.
ToolParams params_of(PyObject* dict) {
    // A snapshot of the items: str() of a value may change the dict.
    py::PyRef items = py::check(PyDict_Items(dict));
    ToolParams params;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        std::string key = py::from_py<std::string>(PyTuple_GET_ITEM(item, 0));
        std::string value = value_text(PyTuple_GET_ITEM(item, 1));
        params.insert_or_assign(std::move(key), std::move(value));
    }
    return params;
}

// The dict is turned into text parameters first, while the interpreter lock is held, and then one
// of three paths is chosen: an immediate not-found answer, a file job, or a coroutine on the
// runtime.
py::PyRef execute(const Registry& r, std::string name, py::Dict params) {
    ToolParams map = params_of(params.obj);
    // The look-up at once, when the registry's lock is free: a file tool's
    // job then goes to the blocking pool from here, and an unknown name is
    // answered before the call returns.
    bool looked = false;
    std::optional<ToolKind> kind = find_kind_now(*r, name, looked);
    // A FileJob holding only an answer becomes an awaitable with that answer already set.
    if (looked && !kind) return file_job_awaitable(FileJob{not_found_answer(name), {}, {}});
    // A file kind found now is planned here; the exec kind, or a look-up skipped because the lock
    // was busy, goes on to the coroutine.
    if (kind)
        if (std::optional<FileJob> job = plan_file_kind(*kind, map))
            return file_job_awaitable(std::move(*job), no_memory_answer(tool_kind_spec(kind->tag)));
    // A command's environment is taken now, with the interpreter lock held
    // (see ExecTool.execute); only the exec tool is registered under "exec".
    std::shared_ptr<const platform::Environment> env;
    // The environment is chosen by name, so an exec call still gets its snapshot when the lock was
    // busy and the kind is not yet known.
    if (name == tool_kind_key(ToolKindTag::Exec))
        env = std::make_shared<const platform::Environment>(platform::environment_snapshot());
    // Started on the calling thread (see tool_awaitable); the look-up waits
    // for the registry's lock only when it was busy above.
    std::string_view no_memory = no_memory_answer_of(name);
    return rt::future_to_awaitable(
        rt::eager,
        [tools = r, kind = std::move(kind), name = std::move(name), map = std::move(map),
         env = std::move(env)]() -> asio::awaitable<base::Result<std::string>> {
            std::string answer;
            // A kind present here is the exec kind found at once; without one, the look-up is
            // redone under the awaited lock, which may still answer not found.
            if (kind)
                answer = co_await execute_kind(*kind, map, env);
            else
                answer = co_await execute_registered(tools, name, map, env);
            co_return base::Result<std::string>(std::move(answer));
        },
        [no_memory](std::string&& answer) { return py::answer_to_py(answer, no_memory); });
}

}  // namespace

// The record is the shared map, so a Python ToolRegistry and its running calls share one ToolMap.
struct ToolRegistryClass {
    using Record = Registry;
    static constexpr const char* name = "ToolRegistry";
    static constexpr const char* signature = "()";
    static constexpr const char* description =
        "Registry for agent tools.\n\nAllows dynamic registration and execution of tools.";
    static Registry create() { return std::make_shared<ToolMap>(); }
    // The count is read under the read lock, like len().
    static std::string repr(const Registry& r) { return "ToolRegistry(tools=" + std::to_string(entry_count(r)) + ")"; }
    using Length = py::Length<&entry_count>;
    using Contains = py::Contains<"name", &has>;
    // The table ends with an empty entry, which the Python C API uses as its end marker.
    static inline PyMethodDef methods[] = {
        py::method<ToolRegistryClass, "register(tool)", &register_any>(
            "Register any tool (generic method for Python compatibility)."),
        py::method<ToolRegistryClass, "register_read_file(tool)", &register_read_file>("Register a ReadFileTool."),
        py::method<ToolRegistryClass, "register_write_file(tool)", &register_write_file>("Register a WriteFileTool."),
        py::method<ToolRegistryClass, "register_edit_file(tool)", &register_edit_file>("Register an EditFileTool."),
        py::method<ToolRegistryClass, "register_list_dir(tool)", &register_list_dir>("Register a ListDirTool."),
        py::method<ToolRegistryClass, "register_exec(tool)", &register_exec>("Register an ExecTool."),
        py::method<ToolRegistryClass, "unregister(name)", &unregister>("Unregister a tool by name."),
        py::method<ToolRegistryClass, "has(name)", &has>("Check if a tool is registered."),
        py::method<ToolRegistryClass, "tool_names()", &tool_names>("Get list of registered tool names."),
        py::method<ToolRegistryClass, "get_definitions()", &get_definitions>(
            "Get all tool definitions in OpenAI format."),
        py::method<ToolRegistryClass, "execute(name, params)", &execute>(
            "Execute a tool by name with given parameters."),
        {},
    };
};

}  // namespace tavik::tools

TAVIK_REGISTER_CLASS(ToolRegistry, tavik::tools::ToolRegistryClass)

// Python class ContextBuilder: the system prompt and the message lists, built
// directly as Python dicts and lists.
#include "base/utf8.hpp"
#include "context/context.hpp"
#include "py/binding.hpp"

namespace tavik::context {

using py::PyRef;

// Binds ContextBuilder to Python. create keeps the workspace path's bytes as given, so when the
// memory folder cannot be made, construction fails with the memory store's error.
struct ContextBuilderClass {
    using Record = ContextBuilder;
    static constexpr const char* name = "ContextBuilder";
    static constexpr const char* signature = "(workspace)";
    static constexpr const char* description =
        "Builds the context (system prompt + messages) for the agent.\n\nAssembles bootstrap files, memory, skills, "
        "and conversation history\ninto a coherent prompt for the LLM.";
    static base::Result<ContextBuilder> create(py::Path workspace) {
        return new_context_builder(std::move(workspace.bytes));
    }
    static PyGetSetDef getset[];
    static PyMethodDef methods[];
};

namespace {

using Names = std::optional<std::vector<std::string>>;

// Bytes that are not UTF-8 appear as U+FFFD in the returned text; the stored path itself is
// unchanged.
std::string workspace_of(const ContextBuilder& b) { return base::utf8_lossy(b.workspace); }

// The names are accepted and checked, but the prompt is the same for any list.
std::string system_prompt(const ContextBuilder& b, Names) { return build_system_prompt(b); }

// The text alone, or the image parts in media order followed by the text part.
PyRef user_content(const std::string& text, const Names& media) {
    // With no media, or none that yields an image data URL, the content is a plain string instead
    // of a list of parts.
    if (!media || media->empty()) return py::to_py(text);
    const std::vector<std::string> urls = image_data_urls(*media);
    if (urls.empty()) return py::to_py(text);
    // For example, two readable images give [image part, image part, text part]. A path that is
    // not a readable regular file with an image extension has already been dropped by
    // image_data_urls.
    PyRef parts = py::list_from(urls, [](const std::string& url) {
        return py::dict_from({{"type", py::to_py("image_url")}, {"image_url", py::dict_from({{"url", py::to_py(url)}})}});
    });
    PyRef text_part = py::dict_from({{"type", py::to_py("text")}, {"text", py::to_py(text)}});
    py::check_status(PyList_Append(parts.get(), text_part.get()));
    return parts;
}

// A new list: the system message, the very items of `history`, the user message.
PyRef build_messages(const ContextBuilder& b, py::List history, std::string current_message, Names,
                     Names media) {
    // Both dicts are built before the list exists, so a failure while building them leaves no
    // half-filled list behind.
    PyRef system = py::dict_from({{"role", py::to_py("system")}, {"content", py::to_py(build_system_prompt(b))}});
    PyRef user = py::dict_from({{"role", py::to_py("user")}, {"content", user_content(current_message, media)}});
    // history is checked to be a list, so its size is read without error checks. Its items are
    // shared, not copied, so the caller's own dicts appear in the new list.
    const Py_ssize_t n = PyList_GET_SIZE(history.obj);
    // PyList_New leaves every slot NULL, and each slot is filled exactly once by PyList_SET_ITEM,
    // which steals a reference. That is why history items get Py_INCREF while system and user are
    // released. For n = 3: index 0 is system, 1 to 3 are history, 4 is user.
    PyRef out = py::check(PyList_New(n + 2));
    PyList_SET_ITEM(out.get(), 0, system.release());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(history.obj, i);
        Py_INCREF(item);
        PyList_SET_ITEM(out.get(), i + 1, item);
    }
    PyList_SET_ITEM(out.get(), n + 1, user.release());
    return out;
}

PyRef append_to(py::List messages, const PyRef& message) {
    py::check_status(PyList_Append(messages.obj, message.get()));
    // Returns the caller's list itself, changed in place, not a copy.
    return PyRef::borrow(messages.obj);
}

PyRef add_tool_result(const ContextBuilder&, py::List messages, std::string tool_call_id, std::string tool_name,
                      std::string result) {
    return append_to(messages, py::dict_from({{"role", py::to_py("tool")},
                                              {"tool_call_id", py::to_py(tool_call_id)},
                                              {"name", py::to_py(tool_name)},
                                              {"content", py::to_py(result)}}));
}

PyRef add_assistant_message(const ContextBuilder&, py::List messages, std::optional<std::string> content,
                            std::optional<py::List> tool_calls) {
    // A content of None becomes an empty string. tool_calls is stored as the given list object,
    // and the key is absent when it is not passed.
    PyRef message = py::dict_from({{"role", py::to_py("assistant")}, {"content", py::to_py(content.value_or(""))}});
    if (tool_calls) py::check_status(PyDict_SetItemString(message.get(), "tool_calls", tool_calls->obj));
    return append_to(messages, message);
}

}  // namespace

PyGetSetDef ContextBuilderClass::getset[] = {
    py::getter<ContextBuilderClass, &workspace_of>("workspace", "Get the workspace path."),
    {},
};

PyMethodDef ContextBuilderClass::methods[] = {
    py::method<ContextBuilderClass, "build_system_prompt(skill_names=None)", &system_prompt>(
        "Build the system prompt from bootstrap files, memory, and skills."),
    py::method<ContextBuilderClass, "build_messages(history, current_message, skill_names=None, media=None)",
               &build_messages>("Build the complete message list for an LLM call."),
    py::method<ContextBuilderClass, "add_tool_result(messages, tool_call_id, tool_name, result)", &add_tool_result>(
        "Add a tool result to the message list."),
    py::method<ContextBuilderClass, "add_assistant_message(messages, content, tool_calls=None)",
               &add_assistant_message>("Add an assistant message to the message list."),
    {},
};

}  // namespace tavik::context

TAVIK_REGISTER_CLASS(ContextBuilder, tavik::context::ContextBuilderClass)

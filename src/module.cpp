// Module initialisation: the registration table of classes and functions.
//
// Each class's binding file defines its hook with TAVIK_REGISTER_CLASS and the
// router defines its function table with TAVIK_REGISTER_FUNCTIONS. The hooks are
// declared weak here, so a class whose component is not part of this build is
// not registered; a hook whose name is not in the table (module_table.hpp)
// fails to compile, and tests/test_module.py names the classes not yet built.
#include <atomic>

#include "module_table.hpp"
#include "py/binding.hpp"

#define TAVIK_DECLARE_HOOK(NAME) extern "C" __attribute__((weak)) PyTypeObject* tavik_class_##NAME();
TAVIK_CLASSES(TAVIK_DECLARE_HOOK)
#undef TAVIK_DECLARE_HOOK
extern "C" __attribute__((weak)) PyMethodDef* tavik_router_functions();

namespace tavik::rt {
void install_exit_hook();  // rt/gil_gate.hpp
}

namespace tavik {
namespace {

using py::PyError;
using py::PyRef;

struct ClassEntry {
    const char* name;
    PyTypeObject* (*hook)();
};

const ClassEntry kClasses[] = {
#define TAVIK_ENTRY(NAME) {#NAME, tavik_class_##NAME},
    TAVIK_CLASSES(TAVIK_ENTRY)
#undef TAVIK_ENTRY
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "tavik_core",
    "Native implementation of the tavik agent framework's core modules: message bus, agent tools,\n"
    "sessions, memory, skills, prompt context, scheduled services and the model router.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

std::atomic<std::int64_t> g_interpreter_id{-1};
PyObject* g_module = nullptr;

// Appends `name` to __all__ (created when missing), then sets the attribute.
void add_object(PyObject* module, PyObject* name, PyObject* obj) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError::fetch();
        PyErr_Clear();
        all = py::check(PyList_New(0));
        py::check_status(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    if (!PyList_Check(all.get()) || PyList_Append(all.get(), name) < 0) {
        PyErr_Clear();
        throw py::Crash("could not append __name__ to __all__");
    }
    py::check_status(PyObject_SetAttr(module, name, obj));
}

void register_router_functions(PyObject* module) {
    if (!tavik_router_functions) return;
    PyRef modname = py::check(PyUnicode_FromString("tavik_core"));
    for (PyMethodDef* def = tavik_router_functions(); def && def->ml_name; ++def) {
        PyRef fn = py::check(PyCFunction_NewEx(def, module, modname.get()));
        PyRef name = py::check(PyObject_GetAttrString(fn.get(), "__name__"));
        if (!PyUnicode_Check(name.get())) throw py::conversion_error(name.get(), py::kTextName);
        add_object(module, name.get(), fn.get());
    }
}

void init_module(PyObject* module) {
    for (const ClassEntry& c : kClasses) {
        if (!c.hook) continue;
        PyTypeObject* type = c.hook();
        if (!type) {
            PyError cause = PyError::fetch();
            PyRef exc = PyError::runtime_error(std::string("An error occurred while initializing class ") + c.name)
                            .exception();
            PyException_SetCause(exc.get(), cause.exception().release());
            throw PyError::from_exception(std::move(exc));
        }
        PyRef name = py::check(PyUnicode_FromString(c.name));
        add_object(module, name.get(), reinterpret_cast<PyObject*>(type));
    }
    register_router_functions(module);
}

}  // namespace
}  // namespace tavik

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tavik_core() {
    using namespace tavik;
    return py::guard([]() -> PyObject* {
        PyInterpreterState* interp = PyInterpreterState_Get();
        std::int64_t id = interp ? PyInterpreterState_GetID(interp) : -1;
        if (id == -1) throw PyError::fetch();
        std::int64_t expected = -1;
        if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
            throw PyError(PyExc_ImportError,
                          "tavik_core does not support sub-interpreters yet: it can only be imported "
                          "by the interpreter that imported it first");
        }
        if (g_module) return PyRef::borrow(g_module).release();
        PyRef module = py::check(PyModule_Create2(&g_module_def, 1013));
        init_module(module.get());
        // The runtime's exit hook goes first in atexit order, so that handlers
        // registered after the import run while awaitable methods still work.
        rt::install_exit_hook();
        g_module = PyRef(module).release();
        return module.release();
    });
}

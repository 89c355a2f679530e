// A test-only extension module ("binding_probe") over the binding layer, built
// by tests/test_binding.py. It reaches the paths that the module's classes hit
// only when native code fails: a crash while the object is borrowed, a crash
// text that is not UTF-8, and a class whose type object cannot be created.
#include <string>

#include "py/binding.hpp"

using namespace tavik;

namespace {

struct Probe {
    std::string text;
};

struct ProbeClass {
    using Record = Probe;
    static constexpr const char* name = "Probe";
    static constexpr const char* signature = "()";
    static constexpr const char* description = "A probe.";
    static Probe create() { return {}; }
    static inline PyGetSetDef getset[] = {py::field_rw<ProbeClass, &Probe::text>("text"), {}};
    static PyMethodDef methods[];
};
using ProbeType = py::PyClass<ProbeClass>;

// crash(data, exclusive): borrows the object, then crashes with the bytes `data` as text.
void probe_crash(PyObject* self, PyObject* data, bool exclusive) {
    char* bytes = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(data, &bytes, &n) < 0) throw py::PyError::fetch();
    std::string text(bytes, static_cast<std::size_t>(n));
    if (exclusive) {
        auto b = ProbeType::borrow_mut(self);
        throw py::Crash(text);
    }
    auto b = ProbeType::borrow(self);
    throw py::Crash(text);
}

PyMethodDef ProbeClass::methods[] = {py::method<ProbeClass, "crash(data, exclusive)", &probe_crash>(""), {}};

// A class whose type object cannot be created (its attribute name is not UTF-8).
struct Broken {};
struct BrokenClass {
    using Record = Broken;
    static constexpr const char* name = "Broken";
    static constexpr const char* signature = "()";
    static constexpr const char* description = "";
    static PyObject* tp_new(PyTypeObject*, PyObject*, PyObject*) { return nullptr; }
    static inline PyGetSetDef getset[] = {{"\xff", nullptr, nullptr, nullptr, nullptr}, {}};
};

PyObject* broken_type(PyObject*, PyObject*) {
    return py::guard([]() -> PyObject* { return py::PyRef::borrow(reinterpret_cast<PyObject*>(py::PyClass<BrokenClass>::type())).release(); });
}

PyObject* class_doc(PyObject*, PyObject* arg) {
    return py::guard([&] {
        char* data = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(arg, &data, &n) < 0) throw py::PyError::fetch();
        return py::to_py(py::class_doc("C", std::string_view(data, static_cast<std::size_t>(n)), ""));
    });
}

PyMethodDef kMethods[] = {
    {"broken_type", broken_type, METH_NOARGS, nullptr},
    {"class_doc", class_doc, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "binding_probe", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_binding_probe() {
    return py::guard([]() -> PyObject* {
        py::PyRef m = py::check(PyModule_Create(&kModule));
        PyTypeObject* t = ProbeType::try_type();
        if (!t) throw py::PyError::fetch();
        py::check_status(PyModule_AddObjectRef(m.get(), "Probe", reinterpret_cast<PyObject*>(t)));
        return m.release();
    });
}

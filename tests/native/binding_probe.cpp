// sources: src/py/core.cpp src/py/args.cpp src/py/class.cpp src/py/method.cpp src/py/json.cpp
// sources: src/base/json_reader.cpp src/base/json_writer.cpp src/base/json_cursor.cpp src/base/number_text.cpp src/base/utf8.cpp src/base/unicode.cpp src/base/unicode_tables.cpp
// A test-only extension module ("binding_probe") over the binding layer, built
// with the test programs and used by tests/test_binding.py. It reaches the paths that the module's classes hit
// only when native code fails: a crash while the object is borrowed, a crash
// text that is not UTF-8, and a class whose type object cannot be created;
// and a declared class ("Declared") and functions that use the kinds of
// parameters, defaults and results the module's own classes do not.
#include <string>

#include "base/json.hpp"
#include "py/binding.hpp"
#include "py/json.hpp"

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

// ---------------------------------------------------------------- declared forms

struct Declared {
    std::int32_t count = 0;
    std::string label;
};

struct DeclaredClass {
    using Record = Declared;
    static constexpr const char* name = "Declared";
    static constexpr const char* signature = "(count=-2, label='x, y')";
    static constexpr const char* description = "Declared forms.";
    static tavik::base::Result<Declared> create(std::int32_t count, std::string label) {
        if (label == "refuse") return tavik::base::Error::value("refused: " + label);
        return Declared{count, std::move(label)};
    }
    static std::string repr(const Declared& d) { return "Declared(" + std::to_string(d.count) + ")"; }
    using Length = py::Length<[](const Declared& d) { return d.label.size(); }>;
    using Contains = py::Contains<"part", [](const Declared& d, std::string_view part) {
        return d.label.find(part) != d.label.npos;
    }>;
    static PyGetSetDef getset[];
    static PyMethodDef methods[];
};

std::string label_of(const Declared& d) { return d.label; }
void set_label(Declared& d, std::string_view text) { d.label = std::string(text) + "!"; }

// Every default kind, echoed back as a tuple.
py::PyRef defaults(const Declared&, std::int64_t i, double f, bool b, std::string_view s,
                   std::optional<std::uint8_t> small, PyObject* any) {
    return py::check(Py_BuildValue("(LdNs#NO)", static_cast<long long>(i), f, py::to_py(b).release(), s.data(),
                                   static_cast<Py_ssize_t>(s.size()),
                                   small ? PyLong_FromLong(*small) : py::none().release(), any));
}

// The extra keywords as [(name, value)], in call order.
py::PyRef keywords(Declared& d, std::int32_t add, py::Kwargs kwargs) {
    d.count += add;
    return py::list_from(kwargs, [](const py::Kwargs::Item& k) {
        return py::check(Py_BuildValue("(s#O)", k.name.data(), static_cast<Py_ssize_t>(k.name.size()), k.value));
    });
}

tavik::base::Result<std::uint64_t> fail_as(const Declared&, std::string kind) {
    using tavik::base::Error;
    if (kind == "value") return Error::value("v");
    if (kind == "type") return Error::type("t");
    if (kind == "key") return Error::key("k");
    if (kind == "io") return Error::io("i");
    if (kind == "timeout") return Error::timeout("o");
    if (kind == "runtime") return Error::runtime("r");
    return 7;
}

// The object itself, unborrowed: it may be borrowed exclusively inside.
std::int32_t bump(PyObject* self) {
    auto b = py::PyClass<DeclaredClass>::borrow_mut(self);
    return ++b->count;
}

PyGetSetDef DeclaredClass::getset[] = {
    py::field_rw<DeclaredClass, &Declared::count>("count"),
    py::property<DeclaredClass, &label_of, &set_label>("label", "The label.", "text"),
    {},
};

PyMethodDef DeclaredClass::methods[] = {
    py::method<DeclaredClass, "defaults(i=-5, f=2.5, b=True, s='a, b', small=None, any=None)", &defaults>(
        "Every default kind."),
    py::method<DeclaredClass, "keywords(add=0, **kwargs)", &keywords>("Extra keywords."),
    py::method<DeclaredClass, "fail_as(kind)", &fail_as>("Errors of each kind."),
    py::method<DeclaredClass, "bump()", &bump>(""),
    {},
};

// len() of any count a record may hold.
struct SizedClass {
    using Record = std::uint64_t;
    static constexpr const char* name = "Sized";
    static constexpr const char* signature = "(n)";
    static constexpr const char* description = "Has the length it is given.";
    static std::uint64_t create(std::uint64_t n) { return n; }
    using Length = py::Length<[](const std::uint64_t& n) { return n; }>;
};

PyMethodDef kMethods[] = {
    {"broken_type", broken_type, METH_NOARGS, nullptr},
    {"class_doc", class_doc, METH_O, nullptr},
    py::function<"scale(x, by=2.0)", [](double x, double by) { return x * by; }>("Scales x."),
    py::function<"nothing()", [] {}>(""),
    py::function<"json_round(value)", [](tavik::base::JsonValue v) { return v; }>(""),
    py::function<"total(values, scale=1.5)",
                 [](std::vector<std::int64_t> values, float scale) {
                     double sum = 0;
                     for (auto v : values) sum += static_cast<double>(v);
                     return sum * scale;
                 }>(""),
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
        PyTypeObject* d = py::PyClass<DeclaredClass>::try_type();
        if (!d) throw py::PyError::fetch();
        py::check_status(PyModule_AddObjectRef(m.get(), "Declared", reinterpret_cast<PyObject*>(d)));
        PyTypeObject* sized = py::PyClass<SizedClass>::try_type();
        if (!sized) throw py::PyError::fetch();
        py::check_status(PyModule_AddObjectRef(m.get(), "Sized", reinterpret_cast<PyObject*>(sized)));
        return m.release();
    });
}

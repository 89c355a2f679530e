#include "py/str_path.hpp"

namespace tavik::py {

StrPath Converter<StrPath>::from(PyObject* o) {
    auto refuse = [&] {
        return PyError::type_error("expected str or os.PathLike object, not " + type_qualname(o));
    };
    PyRef fs = PyRef::steal(PyOS_FSPath(o));
    if (!fs) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyError::fetch();
        PyErr_Clear();
        throw refuse();
    }
    if (!PyUnicode_Check(fs.get())) throw refuse();
    PyRef bytes = check(PyUnicode_EncodeFSDefault(fs.get()));
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &n) != 0) throw PyError::fetch();
    return StrPath{std::string(data, static_cast<std::size_t>(n))};
}

}  // namespace tavik::py

/*
 * Builds WorkError values from a raised exception, a binding-layer PyError or a dropped awaitable,
 * and turns them back into exception objects. A kept exception object decides type(); without one,
 * type_ plus message_ or no_args_ builds a new exception on each exception() call.
 */
#include "rt/work_error.hpp"

#include "rt/py_names.hpp"

namespace tavik::rt {

using py::PyError;
using py::PyObjectHandle;
using py::PyRef;

WorkError WorkError::from_exception(PyObject* exc) {
    WorkError w;
    w.type_ = reinterpret_cast<PyObject*>(Py_TYPE(exc));
    w.message_ = py::str_of(exc, "");
    w.exc_ = PyObjectHandle::from_borrowed(exc);
    return w;
}

WorkError WorkError::fetch() {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return from_py_error(PyError::fetch());
    WorkError w = from_exception(exc);
    // from_exception borrowed exc, so the new reference from PyErr_GetRaisedException is released
    // here.
    Py_DECREF(exc);
    return w;
}

WorkError WorkError::from_py_error(const PyError& e) {
    try {
        PyRef exc = e.exception();
        return from_exception(exc.get());
    } catch (const PyError&) {
        PyErr_Clear();
        WorkError w;
        w.type_ = e.type();
        w.message_ = e.message();
        return w;
    }
}

WorkError WorkError::cancelled() {
    WorkError w;
    PyObject* cancelled_error = detail::cancelled_error_if_loaded();
    // RuntimeError stands in when cancelled_error_if_loaded() gives null.
    w.type_ = cancelled_error ? cancelled_error : PyExc_RuntimeError;
    w.no_args_ = true;
    return w;
}

PyObject* WorkError::type() const noexcept {
    return exc_ ? reinterpret_cast<PyObject*>(Py_TYPE(exc_.get())) : type_;
}

PyRef WorkError::exception() const {
    if (exc_) return exc_.ref();
    if (no_args_) return py::check(PyObject_CallNoArgs(type_));
    PyRef msg = py::to_py_str(message_);
    return py::check(PyObject_CallOneArg(type_, msg.get()));
}

PyError WorkError::to_py_error() const { return PyError::from_exception(exception()); }

PyError to_py_error(const PyFailure& f) {
    if (const auto* e = std::get_if<base::Error>(&f)) return py::to_py_error(*e);
    return std::get<WorkError>(f).to_py_error();
}

}  // namespace tavik::rt

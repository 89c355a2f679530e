#include "rt/bridge_py.hpp"

namespace tavik::rt {

using py::PyRef;

PyRef done_future(PyObject* loop, PyObject* value) {
    const detail::Names& n = detail::names();
    PyRef fut = py::check(PyObject_CallMethodNoArgs(loop, n.create_future));
    PyRef r = py::check(PyObject_CallMethodOneArg(fut.get(), n.set_result, value));
    return fut;
}

PyRef failed_future(PyObject* loop, const WorkError& error) {
    const detail::Names& n = detail::names();
    PyRef fut = py::check(PyObject_CallMethodNoArgs(loop, n.create_future));
    PyRef exc = error.exception();
    PyRef r = py::check(PyObject_CallMethodOneArg(fut.get(), n.set_exception, exc.get()));
    return fut;
}

}  // namespace tavik::rt

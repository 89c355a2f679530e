/*
 * Makes asyncio futures that are already done: each function asks the loop to create a future,
 * then sets on it either the given value or the Python exception made from a base::Error.
 */
#include "rt/bridge_py.hpp"

namespace tavik::rt {

using py::PyRef;

PyRef done_future(PyObject* loop, PyObject* value) {
    const detail::Names& n = detail::names();
    PyRef fut = py::check(PyObject_CallMethodNoArgs(loop, n.create_future));
    PyRef r = py::check(PyObject_CallMethodOneArg(fut.get(), n.set_result, value));
    return fut;
}

PyRef failed_future(PyObject* loop, const base::Error& error) {
    const detail::Names& n = detail::names();
    PyRef fut = py::check(PyObject_CallMethodNoArgs(loop, n.create_future));
    // The error becomes the Python exception of its kind, and that exception object is what
    // set_exception stores.
    PyRef exc = py::to_py_error(error).exception();
    PyRef r = py::check(PyObject_CallMethodOneArg(fut.get(), n.set_exception, exc.get()));
    return fut;
}

}  // namespace tavik::rt

/*
 * Builds a class's docstring and its heap type object, and keeps the crash and borrow-conflict
 * errors out of line for the header's templates. The type is made from a copy of the caller's
 * null-terminated slot table, with a doc slot appended.
 */
#include "py/class.hpp"

#include <cstring>

namespace tavik::py {

std::string class_doc(std::string_view name, std::string_view signature, std::string_view description) {
    std::string doc(name);
    doc += signature;
    // "Name(sig)\n--\n\n" is the layout from which CPython reads a type's text signature, e.g.
    // "Message(text, count=0)\n--\n\nA message.".
    doc += "\n--\n\n";
    doc += description;
    // The doc is handed to CPython as a C string, so a nul inside it would cut the text short.
    if (doc.find('\0') != std::string::npos)
        throw PyError::value_error("class doc cannot contain nul bytes");
    return doc;
}

PyTypeObject* create_class_type(const char* name, const std::string& doc, int basicsize, PyType_Slot* slots,
                                bool collected) {
    // The type name must outlive the type: these strings live for the process.
    auto* full_name = new std::string(std::string("builtins.") + name);
    std::vector<PyType_Slot> all;
    // Copies the caller's slots up to its zero terminator; the doc slot and a fresh terminator
    // follow.
    for (PyType_Slot* s = slots; s->slot != 0; ++s) all.push_back(*s);
    all.push_back({Py_tp_doc, const_cast<char*>(doc.c_str())});
    all.push_back({0, nullptr});
    const unsigned int flags = Py_TPFLAGS_DEFAULT | (collected ? Py_TPFLAGS_HAVE_GC : 0);
    // An itemsize of 0 gives the type a fixed instance size.
    PyType_Spec spec{full_name->c_str(), basicsize, 0, flags, all.data()};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

void type_creation_crash(const char* name) {
    if (PyErr_Occurred()) PyErr_PrintEx(0);
    throw Crash(std::string("failed to create type object for ") + name);
}

void throw_already_borrowed() { throw PyError::runtime_error("Already borrowed"); }
void throw_already_mutably_borrowed() { throw PyError::runtime_error("Already mutably borrowed"); }

}  // namespace tavik::py

/*
 * Turns a Python str or os.PathLike into the file-system-encoded bytes of its path, and turns such
 * bytes back into a quoted form for display. PyOS_FSPath resolves the object first, and
 * PyUnicode_EncodeFSDefault then produces the bytes.
 */
#include "py/str_path.hpp"

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace tavik::py {

StrPath Converter<StrPath>::from(PyObject* o) {
    auto refuse = [&] {
        return PyError::type_error("expected str or os.PathLike object, not " + type_qualname(o));
    };
    PyRef fs = PyRef::steal(PyOS_FSPath(o));
    if (!fs) {
        // Only a TypeError is replaced by the uniform refusal; any other pending exception is
        // rethrown as fetched.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyError::fetch();
        PyErr_Clear();
        throw refuse();
    }
    // A path that resolves to bytes rather than str is refused here.
    if (!PyUnicode_Check(fs.get())) throw refuse();
    PyRef bytes = check(PyUnicode_EncodeFSDefault(fs.get()));
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &n) != 0) throw PyError::fetch();
    return StrPath{std::string(data, static_cast<std::size_t>(n))};
}

std::string quoted_path(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    std::size_t i = 0;
    while (i < bytes.size()) {
        // The longest run of whole characters from here, quoted as text.
        std::size_t end = i;
        while (end < bytes.size()) {
            std::size_t next = end;
            char32_t cp;
            if (!base::utf8_decode(bytes, next, cp)) break;
            end = next;
        }
        if (end > i) {
            const std::string part = base::quoted(bytes.substr(i, end - i));
            // Drops the first and last characters of the run's quoted form, so each run joins
            // inside the single pair of quotes built here.
            out.append(part, 1, part.size() - 2);
            i = end;
            continue;
        }
        const unsigned char b = static_cast<unsigned char>(bytes[i++]);
        out += "\\u{dc";
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xf]);
        out.push_back('}');
    }
    out.push_back('"');
    return out;
}

}  // namespace tavik::py

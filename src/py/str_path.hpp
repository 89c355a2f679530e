// A file-system path given as a str or an os.PathLike whose path is a str
// (bytes refused): the bytes the OS sees, a lone surrogate of the str
// standing for the byte it escapes.
#pragma once
#include <string>

#include "py/args.hpp"

namespace tavik::py {

struct StrPath {
    std::string bytes;
};

template <>
struct Converter<StrPath> {
    static StrPath from(PyObject* o);
};

}  // namespace tavik::py

// A file-system path given as a str or an os.PathLike whose path is a str
// (bytes refused): the bytes the OS sees, a lone surrogate of the str
// standing for the byte it escapes.
#pragma once
#include <string>
#include <string_view>

#include "py/args.hpp"

namespace tavik::py {

struct StrPath {
    std::string bytes;
};

template <>
struct Converter<StrPath> {
    static StrPath from(PyObject* o);
};

// The quoted form of path bytes as reprs show them: a byte that is not part
// of valid UTF-8 stands for the lone surrogate U+DC80..U+DCFF that the str
// held for it, and is written as that surrogate's escape ("\u{dcff}").
std::string quoted_path(std::string_view bytes);

}  // namespace tavik::py

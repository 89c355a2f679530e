// The HTML standard's named character references that end in ";", stored
// without the ";" and sorted by their bytes. Generated into html_entities.cpp
// by tools/gen_html_entities.py.
#pragma once
#include <cstddef>
#include <string_view>

namespace tavik::tools::detail {

struct HtmlEntity {
    std::string_view name;   // without "&" and ";"
    std::string_view value;  // UTF-8, one or two characters
};

inline constexpr std::size_t kHtmlEntityCount = 2125;
inline constexpr std::size_t kHtmlEntityLongestName = 31;

extern const HtmlEntity kHtmlEntities[kHtmlEntityCount];

}  // namespace tavik::tools::detail

// Stub bodies; the RE2 conversions follow.
#include "tools/html.hpp"

namespace tavik::tools {

std::string html_to_text(std::string_view html) { return std::string(html); }
std::string html_to_markdown(std::string_view html) { return std::string(html); }
std::optional<std::string> html_title(std::string_view) { return std::nullopt; }
std::string decode_html_entities(std::string_view text) { return std::string(text); }

}  // namespace tavik::tools

// HTML to plain text and to Markdown for the web fetch tool.
//
// Neither conversion parses HTML: each is a fixed sequence of regular
// expression replacements over the whole text (RE2, leftmost-first, linear
// time, patterns compiled once per process). Both take valid UTF-8 (the web
// fetch tool decodes bodies lossily first) and give UTF-8; bytes that are not
// UTF-8 do no harm, though they may keep a pattern from matching. They never
// fail, touch no Python and may run on any number of threads at once.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tavik::tools {

// Removes script and style elements and every tag, then decodes HTML
// character references (named ones of the HTML5 table, decimal and
// hexadecimal ones). White space is left as it is.
std::string html_to_text(std::string_view html);

// Rewrites links, headings, list items, block ends and line breaks as
// Markdown, applies html_to_text, folds runs of spaces and tabs into one
// space and three or more line feeds into two, and trims Unicode white space
// from both ends.
std::string html_to_markdown(std::string_view html);

// The page title: html_to_text of the first <title ...>...</title> element of
// `html` (any letter case), not trimmed. No title element gives nullopt; an
// empty one gives an empty text.
std::optional<std::string> html_title(std::string_view html);

// Decodes HTML character references in one left-to-right pass (the last
// step of html_to_text): "&" up to the next ";" is a reference; known names,
// "#" with decimal digits and "#x"/"#X" with hexadecimal digits naming a
// Unicode scalar value are replaced, anything else is copied as written.
std::string decode_html_entities(std::string_view text);

}  // namespace tavik::tools

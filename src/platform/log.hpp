// Diagnostic lines on standard error.
#pragma once
#include <string>
#include <string_view>

namespace tavik::platform {

// `text` with its control characters shown escaped, so that it stays on one
// line: a line feed as \n, a carriage return as \r, a tab as \t, any other
// (U+0000 to U+001F, U+007F, U+0080 to U+009F) as \x and two hex digits.
// A byte that is not part of UTF-8 is shown the same way when it is one of
// 0x80 to 0x9F (a terminal may take it for the C1 control of that number: a
// path's undecodable 0x9B for CSI). Everything else, the other bytes that
// are not UTF-8 included, is kept as it is.
std::string one_line(std::string_view text);

// Writes `text` as one line (see one_line: a name or a message in it cannot
// start a line of its own) and a line feed to standard error in one write
// (retried for what a short or interrupted write left). A line that cannot be
// written (standard error closed, a full disk) is dropped: a diagnostic never
// fails the work that writes it.
void write_stderr_line(std::string_view text) noexcept;

}  // namespace tavik::platform

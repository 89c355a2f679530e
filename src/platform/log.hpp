// Diagnostic lines on standard error.
#pragma once
#include <string>

namespace tavik::platform {

// Writes `line` and a line feed to standard error in one write (retried for
// what a short or interrupted write left). A line that cannot be written
// (standard error closed, a full disk) is dropped: a diagnostic never fails
// the work that writes it.
void write_stderr_line(std::string line) noexcept;

}  // namespace tavik::platform

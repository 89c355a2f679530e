// The only place that knows the operating system.
#pragma once
#include <optional>
#include <string>

namespace tavik::platform {

// "<message> (os error N)" with the C-locale message of errno value `code`,
// trailing white space removed.
std::string os_error_text(int code);

// The user's home folder: $HOME when set and non-empty, else the password
// database entry of the current user; nullopt when neither gives one.
std::optional<std::string> home_dir();

// Seconds since the Unix epoch with fraction (0.0 for a clock before 1970).
double unix_time_seconds();

}  // namespace tavik::platform

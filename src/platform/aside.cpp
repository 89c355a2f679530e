/*
 * Moves a file whose content was found wrong to a new name beside it, stamped with the current UTC
 * time, so that later saves leave those bytes alone.
 */
#include "platform/aside.hpp"

#include <algorithm>
#include <cstdio>

#include "base/time_text.hpp"
#include "platform/fs.hpp"

namespace tavik::platform {

std::optional<std::string> set_aside(const std::string& path) {
    std::string stamp = base::utc_now_text();
    // Colons become dashes, so the stamp puts no colon into the file name.
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    std::string aside = path + ".unreadable-" + stamp;
    for (int n = 1; path_exists(aside) && n < 1000; ++n) {
        aside = path + ".unreadable-" + stamp + "-" + std::to_string(n);
    }
    if (::rename(path.c_str(), aside.c_str()) != 0) return std::nullopt;
    return aside;
}

}  // namespace tavik::platform

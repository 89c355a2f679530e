// Texts built from files that may be larger than the memory left: a file
// whose text does not fit counts as unreadable, so each piece made of it is
// appended whole or not at all.
#pragma once
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavik::base {

// Appends all of `pieces` to `out`, or nothing when they do not fit in
// memory: false then, with `out` unchanged.
inline bool append_if_fits(std::string& out, std::initializer_list<std::string_view> pieces) noexcept {
    std::size_t size = out.size();
    for (const std::string_view p : pieces) size += p.size();
    try {
        out.reserve(size);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    for (const std::string_view p : pieces) out.append(p);
    return true;
}

}  // namespace tavik::base

/*
 * Records per thread which call is being started eagerly; each LaunchScope sets it and restores
 * the previous one, so launches nest.
 */
#include "rt/eager.hpp"

namespace tavik::rt::detail {

namespace {
thread_local const void* t_launching = nullptr;
}  // namespace

const void* launching() noexcept { return t_launching; }
LaunchScope::LaunchScope(const void* call) noexcept : prev_(t_launching) { t_launching = call; }
// Restoring rather than clearing hands an outer launch back its call once an inner one ends.
LaunchScope::~LaunchScope() { t_launching = prev_; }

}  // namespace tavik::rt::detail

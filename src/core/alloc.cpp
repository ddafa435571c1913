#include "core/alloc.hpp"

namespace {
// Countdown to the failing allocation; negative means disarmed. The library starts no
// threads, and tests arm it around a single call.
long g_fail_countdown = -1;
}  // namespace

namespace qmx::core {

bool allocation_should_fail() noexcept {
  if (g_fail_countdown < 0) return false;
  if (g_fail_countdown == 0) {
    g_fail_countdown = -1;
    return true;
  }
  --g_fail_countdown;
  return false;
}

void* xmalloc(size_t bytes) noexcept {
  if (allocation_should_fail()) return nullptr;
  return std::malloc(bytes);
}

void* xcalloc(size_t count, size_t size) noexcept {
  if (allocation_should_fail()) return nullptr;
  return std::calloc(count, size);
}

}  // namespace qmx::core

namespace qmx::testing {

void fail_allocation_after(long n) noexcept { g_fail_countdown = n < 0 ? -1 : n; }
void clear_allocation_failure() noexcept { g_fail_countdown = -1; }

}  // namespace qmx::testing

#include "core/alloc.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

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

void advise_huge_pages(void* data, size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // A buffer below 2 MiB holds no whole huge page.
  constexpr size_t kMinBytes = size_t{1} << 21;
  constexpr uintptr_t kHugePage = uintptr_t{1} << 21;
  if (data == nullptr || bytes < kMinBytes) return;
  const uintptr_t first = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (first + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (first + bytes) & ~(kHugePage - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace qmx::core

namespace qmx::testing {

void fail_allocation_after(long n) noexcept { g_fail_countdown = n < 0 ? -1 : n; }
void clear_allocation_failure() noexcept { g_fail_countdown = -1; }

}  // namespace qmx::testing

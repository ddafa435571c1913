// Replaces the global allocation functions of the test programs so that a test can make
// the n-th allocation fail (qmx::testing::fail_allocation_after) and observe status 9.
#include <cstdlib>
#include <new>

#include "core/alloc.hpp"

namespace {
// The failure hook is asked once per request and before malloc, so an injected failure takes no
// memory and reaches the caller as the same std::bad_alloc that real exhaustion raises.
void* allocate(std::size_t size) {
  if (qmx::core::allocation_should_fail()) throw std::bad_alloc();
  // malloc(0) may return null, which the next line would take for exhaustion; asking for 1 byte
  // keeps a zero-size new succeeding.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// Null reports both injected and real failure here; a throw would end the program through
// noexcept.
void* allocate_nothrow(std::size_t size) noexcept {
  if (qmx::core::allocation_should_fail()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void* allocate_aligned(std::size_t size, std::align_val_t align) {
  if (qmx::core::allocation_should_fail()) throw std::bad_alloc();
  std::size_t a = static_cast<std::size_t>(align);
  // Rounds up to a multiple of the alignment, as aligned_alloc may require: size 100 at 64 gives
  // 163 / 64 * 64 = 128. Size 0 stays 0, so the call below asks for one full alignment unit.
  std::size_t rounded = (size + a - 1) / a * a;
  void* p = std::aligned_alloc(a, rounded == 0 ? a : rounded);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
// malloc and aligned_alloc blocks are both released by free, so every delete form can ignore its
// size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

// Allocation helpers: checked size arithmetic, the C allocator for caller-owned
// memory, and the test-only hook that makes the n-th allocation fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace qmx::core {

// a * b for non-negative sizes; false on a negative operand or 64-bit overflow.
inline bool checked_mul(int64_t a, int64_t b, int64_t* out) noexcept {
  if (a < 0 || b < 0) return false;
  return !__builtin_mul_overflow(a, b, out);
}
inline bool checked_add(int64_t a, int64_t b, int64_t* out) noexcept {
  if (a < 0 || b < 0) return false;
  return !__builtin_add_overflow(a, b, out);
}
// Element count of an n-element array of `elem` bytes, in bytes; false when it cannot exist.
inline bool checked_bytes(int64_t n, size_t elem, size_t* out) noexcept {
  if (n < 0) return false;
  return !__builtin_mul_overflow(static_cast<uint64_t>(n), elem, out);
}

// True when the test hook says this allocation must fail (never in normal use).
bool allocation_should_fail() noexcept;

// malloc/calloc through the hook; null on failure. Memory handed to callers uses these.
void* xmalloc(size_t bytes) noexcept;
void* xcalloc(size_t count, size_t size) noexcept;
template <class T>
T* xmalloc_array(int64_t n) noexcept {
  size_t bytes = 0;
  if (!checked_bytes(n, sizeof(T), &bytes)) return nullptr;
  return static_cast<T*>(xmalloc(bytes == 0 ? 1 : bytes));
}

// Asks the kernel to back the whole 2 MiB pages inside a large buffer that is about to be
// written with huge pages, so that filling it takes a few page faults instead of one per
// 4 KiB. A hint only: memory contents and sizes are unchanged, and failure is ignored.
void advise_huge_pages(void* data, size_t bytes) noexcept;

// Room for n doubles in v before it is filled (its contents are not kept where it grows), the
// new buffer advised for huge pages: a large array written once per call, such as a loop's
// factors, then takes a few page faults rather than one per 4 KiB.
inline void room_with_huge_pages(std::vector<double>& v, size_t n) {
  if (v.capacity() >= n) return;
  v.clear();
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(double));
}

// Throwing forms for code whose boundary maps std::bad_alloc to a status.
inline void* malloc_or_throw(size_t bytes) {
  void* p = xmalloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Leaves the elements that a vector adds on resize uninitialized. The large working arrays of
// a fit are written in full before they are read, so zeroing them first would only cost a pass
// over memory.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace qmx::core

namespace qmx::testing {

// Makes the allocation after `n` successful ones fail (n = 0: the next one), counting
// operator new in the test programs and the library's C allocations. Negative disarms.
void fail_allocation_after(long n) noexcept;
void clear_allocation_failure() noexcept;

}  // namespace qmx::testing

// FNV-1a 64-bit, the checksum that closes every serialized buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmx::core {

inline constexpr uint64_t kFnv1aOffset = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnv1aPrime = 0x100000001b3ull;

inline uint64_t fnv1a64(const void* data, size_t size, uint64_t hash = kFnv1aOffset) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    hash ^= p[i];
    hash *= kFnv1aPrime;
  }
  return hash;
}

// Two running hashes carried over the same bytes in one pass: a buffer nested in another
// whose checksum covers it too gets its own checksum at no extra cost, since the two
// multiply chains are independent and the second runs in the first's latency.
inline void fnv1a64_pair(const void* data, size_t size, uint64_t& first, uint64_t& second) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t a = first;
  uint64_t b = second;
  for (size_t i = 0; i < size; ++i) {
    a ^= p[i];
    a *= kFnv1aPrime;
    b ^= p[i];
    b *= kFnv1aPrime;
  }
  first = a;
  second = b;
}

}  // namespace qmx::core

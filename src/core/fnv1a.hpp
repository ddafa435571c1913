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

}  // namespace qmx::core

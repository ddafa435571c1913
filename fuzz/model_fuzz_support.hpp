// The comparison of a model buffer with its re-export: import accepts any writer ABI words
// (major, minor and patch at bytes 8 to 19) and export writes the current ones, so the
// round trip must give back every other byte but the trailer, which covers those words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace model_fuzz {

inline constexpr size_t kWriterAbiBegin = 8;
inline constexpr size_t kWriterAbiEnd = 20;
inline constexpr size_t kTrailerBytes = 8;

// Both `size` bytes long.
inline bool same_but_writer_abi(const uint8_t* a, const uint8_t* b, size_t size) {
  if (size < kWriterAbiEnd + kTrailerBytes) return std::memcmp(a, b, size) == 0;
  return std::memcmp(a, b, kWriterAbiBegin) == 0 &&
         std::memcmp(a + kWriterAbiEnd, b + kWriterAbiEnd, size - kWriterAbiEnd - kTrailerBytes) == 0;
}

}  // namespace model_fuzz

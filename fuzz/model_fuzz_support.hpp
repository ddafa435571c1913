// The comparison of a model buffer with its re-export: import accepts any writer ABI words
// (major, minor and patch at bytes 8 to 19) and export writes the current ones, so the
// round trip must give back every other byte but the trailer, which covers those words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/byte_cursor.hpp"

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

// A word-aligned state block that may carry model buffers as counted word arrays (the
// classifier heads' "CLS1": byte length, word count, then the words): the same as its
// re-export but for each embedded model's writer ABI words and trailer, which the model
// import accepts from any writer and the export writes anew. Both `size` bytes long.
inline bool same_but_embedded_writer_abi(const uint8_t* a, const uint8_t* b, size_t size) {
  static constexpr uint8_t kModelMagic[4] = {'Q', 'M', 'X', 'M'};
  size_t from = 0;
  for (size_t at = 16; at + kWriterAbiEnd + kTrailerBytes <= size; at += 8) {
    if (std::memcmp(a + at, kModelMagic, 4) != 0 || std::memcmp(b + at, kModelMagic, 4) != 0) continue;
    const uint64_t length = qmx::core::load_le64(a + at - 16);
    if (length != qmx::core::load_le64(b + at - 16) || length < kWriterAbiEnd + kTrailerBytes || length > size - at) {
      continue;
    }
    if (std::memcmp(a + from, b + from, at - from) != 0 || !same_but_writer_abi(a + at, b + at, length)) return false;
    from = at + static_cast<size_t>(length);
    at = (from + 7) / 8 * 8 - 8;  // the next word after this model
  }
  return std::memcmp(a + from, b + from, size - from) == 0;
}

}  // namespace model_fuzz

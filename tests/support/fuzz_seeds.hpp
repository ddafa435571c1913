// The stored fuzz seeds, read from the source tree: real fitted states of every kind, which
// the decoders must keep taking, and the places of single values inside them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/byte_cursor.hpp"
#include "core/fnv1a.hpp"

namespace fuzz_seeds {

using Bytes = std::vector<uint8_t>;

struct Seed {
  std::string name;
  Bytes bytes;
};

inline std::filesystem::path corpus_dir(const std::string& corpus) {
  return std::filesystem::path(VIRAZO_FUZZ_CORPUS) / corpus;
}

inline Bytes read(const std::string& corpus, const std::string& name) {
  std::ifstream in(corpus_dir(corpus) / name, std::ios::binary);
  if (!in) throw std::runtime_error("no seed " + corpus + "/" + name);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every seed of a corpus, by name.
inline std::vector<Seed> all(const std::string& corpus) {
  std::vector<Seed> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(corpus_dir(corpus))) {
    const std::string name = entry.path().filename().string();
    seeds.push_back({name, read(corpus, name)});
  }
  std::sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) { return a.name < b.name; });
  return seeds;
}

// Where a value of saved state fields (8-byte words; arrays as a count word and their
// elements) lies: `path` is walked from `start`, 'w' passing one word and 'a' one array; then
// '*' names the word reached, '[' the first element of the array reached and ']' its last.
inline size_t offset(const Bytes& b, size_t start, const char* path) {
  size_t at = start;
  const auto count = [&] {
    if (at + 8 > b.size()) throw std::out_of_range(path);
    return static_cast<size_t>(qmx::core::load_le64(b.data() + at));
  };
  for (const char* p = path; *p != '\0'; ++p) {
    switch (*p) {
      case 'w':
        at += 8;
        break;
      case 'a':
        at += 8 + 8 * count();
        break;
      case '*':
        return at;
      case '[':
      case ']': {
        const size_t n = count();
        if (n == 0) throw std::out_of_range(path);
        return at + 8 + (*p == '[' ? 0 : 8 * (n - 1));
      }
      default:
        throw std::invalid_argument(path);
    }
  }
  throw std::invalid_argument(path);
}

inline Bytes with_value(Bytes b, size_t at, double value) {
  if (at + 8 > b.size()) throw std::out_of_range("value beyond the bytes");
  qmx::core::store_le64(b.data() + at, qmx::core::double_bits(value));
  return b;
}

// The FNV-1a 64 trailer of the `size` bytes at `start` recomputed over the bytes before it.
inline void reseal(Bytes& b, size_t start, size_t size) {
  qmx::core::store_le64(b.data() + start + size - 8, qmx::core::fnv1a64(b.data() + start, size - 8));
}

}  // namespace fuzz_seeds

// A reading of the "QMXE" layout written apart from the library's own codec: tests parse an
// exported buffer into an Image, edit fields (counts may disagree with what follows) and
// write it back with the trailer recomputed, so that each edit reaches the decoder's own
// tests instead of stopping at the checksum.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/byte_cursor.hpp"

namespace qmxe_image {

using Bytes = std::vector<uint8_t>;

// FNV-1a 64 with the published offset basis and prime.
inline uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

struct Entry {
  std::string name;
  uint32_t type = 0;
  uint64_t count = 0;           // as written; may disagree with `words`
  std::vector<uint64_t> words;  // the values' 8-byte words
};

struct Block {
  uint32_t tag = 0;
  Bytes bytes;
  std::optional<uint64_t> length;  // written instead of the true length
};

struct Image {
  uint32_t format = 0, abi_major = 0, abi_minor = 0, abi_patch = 0;
  std::string id;
  uint32_t n_params = 0;
  std::vector<Entry> params;
  uint64_t capabilities = 0, n_features_in = 0, n_outputs = 0;
  uint32_t n_blocks = 0;
  std::vector<Block> blocks;
  Bytes trailing;  // between the last block and the checksum

  Entry& param(const std::string& name) {
    for (Entry& e : params) {
      if (e.name == name) return e;
    }
    throw std::out_of_range(name);
  }
};

inline void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Appends the checksum of everything before it.
inline Bytes seal(Bytes body) {
  put64(body, fnv1a(body.data(), body.size()));
  return body;
}

// Replaces the last eight bytes with the checksum of the rest.
inline Bytes reseal(Bytes bytes) {
  bytes.erase(bytes.end() - 8, bytes.end());
  return seal(std::move(bytes));
}

inline Bytes write(const Image& m) {
  Bytes b = {'Q', 'M', 'X', 'E'};
  put32(b, m.format);
  put32(b, m.abi_major);
  put32(b, m.abi_minor);
  put32(b, m.abi_patch);
  put32(b, static_cast<uint32_t>(m.id.size()));
  b.insert(b.end(), m.id.begin(), m.id.end());
  put32(b, m.n_params);
  for (const Entry& e : m.params) {
    put32(b, static_cast<uint32_t>(e.name.size()));
    b.insert(b.end(), e.name.begin(), e.name.end());
    put32(b, e.type);
    put64(b, e.count);
    for (uint64_t w : e.words) put64(b, w);
  }
  put64(b, m.capabilities);
  put64(b, m.n_features_in);
  put64(b, m.n_outputs);
  put32(b, m.n_blocks);
  for (const Block& k : m.blocks) {
    put32(b, k.tag);
    put64(b, k.length.value_or(k.bytes.size()));
    b.insert(b.end(), k.bytes.begin(), k.bytes.end());
  }
  b.insert(b.end(), m.trailing.begin(), m.trailing.end());
  return seal(std::move(b));
}

// Parses a well-formed buffer (an export); throws on anything else.
inline Image read(const Bytes& b) {
  if (b.size() < 36 || fnv1a(b.data(), b.size() - 8) != qmx::core::load_le64(b.data() + b.size() - 8)) {
    throw std::runtime_error("not a sealed QMXE buffer");
  }
  qmx::core::ByteCursor in(b.data(), b.size() - 8, 4);
  auto u32 = [&] {
    uint32_t v = 0;
    if (!in.u32(&v)) throw std::runtime_error("short");
    return v;
  };
  auto u64 = [&] {
    uint64_t v = 0;
    if (!in.u64(&v)) throw std::runtime_error("short");
    return v;
  };
  auto text = [&](uint32_t n) {
    if (in.remaining() < n) throw std::runtime_error("short");
    std::string s(reinterpret_cast<const char*>(in.here()), n);
    in.skip(n);
    return s;
  };
  Image m;
  m.format = u32();
  m.abi_major = u32();
  m.abi_minor = u32();
  m.abi_patch = u32();
  m.id = text(u32());
  m.n_params = u32();
  for (uint32_t k = 0; k < m.n_params; ++k) {
    Entry e;
    e.name = text(u32());
    e.type = u32();
    e.count = u64();
    for (uint64_t j = 0; j < e.count; ++j) e.words.push_back(u64());
    m.params.push_back(std::move(e));
  }
  m.capabilities = u64();
  m.n_features_in = u64();
  m.n_outputs = u64();
  m.n_blocks = u32();
  for (uint32_t k = 0; k < m.n_blocks; ++k) {
    Block blk;
    blk.tag = u32();
    const uint64_t n = u64();
    if (in.remaining() < n) throw std::runtime_error("short");
    blk.bytes.assign(in.here(), in.here() + n);
    in.skip(n);
    m.blocks.push_back(std::move(blk));
  }
  m.trailing.assign(in.here(), in.here() + in.remaining());
  return m;
}

// Spans of a block that end in the FNV-1a 64 of their other bytes: the block itself when it
// is sealed, and each model buffer nested in it ("QMXM" after its int64 length, which may be
// followed by a word count).
inline std::vector<std::pair<size_t, size_t>> sealed_spans(const Bytes& b) {
  const auto sealed = [&](size_t at, size_t n) {
    return n >= 8 && at + n <= b.size() && fnv1a(b.data() + at, n - 8) == qmx::core::load_le64(b.data() + at + n - 8);
  };
  std::vector<std::pair<size_t, size_t>> spans;
  if (sealed(0, b.size())) spans.emplace_back(0, b.size());
  for (size_t m = 8; m + 4 <= b.size(); ++m) {
    if (std::memcmp(b.data() + m, "QMXM", 4) != 0) continue;
    for (size_t back = 8; back <= 16 && back <= m; back += 8) {
      const uint64_t n = qmx::core::load_le64(b.data() + m - back);
      if (n <= b.size() - m && sealed(m, static_cast<size_t>(n))) spans.emplace_back(m, static_cast<size_t>(n));
    }
  }
  return spans;
}

// A fitted state with one value changed, sealed again as a writer would seal it: the first
// eight bytes of a block that read as `from` become `to`; every sealed span around them (the
// block, a nested model buffer) gets its seal recomputed, and the container its checksum.
// Throws when no block holds `from`.
inline Bytes replace_double(const Bytes& buffer, double from, double to) {
  Image m = read(buffer);
  uint64_t from_bits = 0, to_bits = 0;
  std::memcpy(&from_bits, &from, 8);
  std::memcpy(&to_bits, &to, 8);
  for (Block& k : m.blocks) {
    Bytes& b = k.bytes;
    for (size_t i = 0; i + 8 <= b.size(); ++i) {
      if (qmx::core::load_le64(b.data() + i) != from_bits) continue;
      const auto spans = sealed_spans(b);
      qmx::core::store_le64(b.data() + i, to_bits);
      // Inner spans first: an outer seal covers the inner one's new seal.
      for (auto s = spans.rbegin(); s != spans.rend(); ++s) {
        const auto [at, n] = *s;
        if (i >= at && i + 8 <= at + n - 8) qmx::core::store_le64(b.data() + at + n - 8, fnv1a(b.data() + at, n - 8));
      }
      return write(m);
    }
  }
  throw std::runtime_error("no block holds the value");
}

}  // namespace qmxe_image

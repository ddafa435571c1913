// The field codec of the optimizer checkpoint: little-endian integers, doubles as their bit
// patterns, one-byte flags, length-prefixed UTF-8 texts, counted vectors and matrices.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_cursor.hpp"
#include "core/utf8.hpp"
#include "optimizer/checkpoint.hpp"

namespace qmx::core::opt {

// A text the format can hold: strict UTF-8 without zero bytes, at most 1 MiB.
inline bool writable_text(std::string_view s) noexcept {
  return s.size() <= kCheckpointMaxString && std::memchr(s.data(), 0, s.size()) == nullptr && valid_utf8(s);
}

// Appends fields to a byte vector of at most 64 MiB (not counting `header` bytes reserved at
// its start). The first put that would break a limit clears the ok flag; every later put is
// skipped, so one test at the end tells whether the whole encoding fitted.
class Writer {
 public:
  Writer() = default;
  explicit Writer(size_t header) : bytes_(header, 0), size_(header), start_(header) {}

  bool ok() const noexcept { return ok_; }
  void fail() noexcept { ok_ = false; }
  // Bytes written after the reserved header.
  size_t size() const noexcept { return size_ - start_; }
  // The bytes written, header included; the writer is done with them.
  std::vector<unsigned char>& buffer() {
    bytes_.resize(size_);
    return bytes_;
  }
  void reserve(size_t n) { grow(std::min<size_t>(n, kCheckpointMaxBytes)); }

  void u32(uint32_t v) {
    unsigned char b[4];
    store_le32(b, v);
    bytes(b, 4);
  }
  void u64(uint64_t v) {
    unsigned char b[8];
    store_le64(b, v);
    bytes(b, 8);
  }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
  void f64(double v) { u64(double_bits(v)); }
  void flag(bool v) {
    const unsigned char b = v ? 1 : 0;
    bytes(&b, 1);
  }
  void bytes(const void* data, size_t n) {
    if (!ok_ || n > kCheckpointMaxBytes - size()) {
      ok_ = false;
      return;
    }
    if (bytes_.size() - size_ < n) grow(n);
    if (n != 0) std::memcpy(bytes_.data() + size_, data, n);
    size_ += n;
  }
  void string(std::string_view s) {
    if (!writable_text(s)) {
      ok_ = false;
      return;
    }
    u32(static_cast<uint32_t>(s.size()));
    bytes(s.data(), s.size());
  }
  // A u32 count that must not exceed the format's element limit.
  void count(size_t n) {
    if (n > kCheckpointMaxCount) {
      ok_ = false;
      return;
    }
    u32(static_cast<uint32_t>(n));
  }

 private:
  // The vector is kept at its full capacity and filled up to size_, so that a put is one copy.
  void grow(size_t n) {
    if (bytes_.size() - size_ >= n) return;
    bytes_.resize(std::max({2 * bytes_.size(), size_ + n, size_t{4096}}));
  }

  std::vector<unsigned char> bytes_;
  size_t size_ = 0;
  size_t start_ = 0;
  bool ok_ = true;
};

inline void write_double_vector(Writer& w, const std::vector<double>& v) {
  w.count(v.size());
  for (double x : v) w.f64(x);
}

inline void write_matrix(Writer& w, const std::vector<std::vector<double>>& m) {
  w.count(m.size());
  for (const auto& row : m) write_double_vector(w, row);
}

// Reads fields from a bounded span of checkpoint bytes; every read fails rather than pass the
// end, and counts are held against what is left before anything is sized from them.
class Reader {
 public:
  Reader(const unsigned char* data, uint64_t size) noexcept : cur_(data, size) {}

  uint64_t remaining() const noexcept { return cur_.remaining(); }
  bool at_end() const noexcept { return cur_.remaining() == 0; }

  bool u32(uint32_t& v) noexcept { return cur_.u32(&v); }
  bool u64(uint64_t& v) noexcept { return cur_.u64(&v); }
  bool i32(int32_t& v) noexcept { return cur_.i32(&v); }
  bool i64(int64_t& v) noexcept { return cur_.i64(&v); }
  bool f64(double& v) noexcept { return cur_.f64(&v); }
  // The next n bytes, consumed; null when fewer are left.
  const unsigned char* take(uint64_t n) noexcept {
    const unsigned char* p = cur_.here();
    return cur_.skip(n) ? p : nullptr;
  }
  // A byte holding 0 or 1.
  bool flag(bool& v) noexcept {
    unsigned char b = 0;
    if (!cur_.bytes(&b, 1) || b > 1) return false;
    v = b == 1;
    return true;
  }
  bool string(std::string& out) {
    uint32_t n = 0;
    if (!u32(n) || n > kCheckpointMaxString || n > remaining()) return false;
    const std::string_view text(reinterpret_cast<const char*>(cur_.here()), n);
    if (!writable_text(text)) return false;
    out.assign(text);
    return cur_.skip(n);
  }
  // A u32 count of at most the format's element limit whose elements, `min_bytes` each at
  // the least, fit in what is left.
  bool count(uint32_t& n, uint64_t min_bytes) noexcept {
    return u32(n) && n <= kCheckpointMaxCount && cur_.fits(n, min_bytes);
  }

 private:
  ByteCursor cur_;
};

// Elements are taken as raw bit patterns; their values are judged by the caller.
inline bool read_double_vector(Reader& r, std::vector<double>& v) {
  uint32_t n = 0;
  if (!r.count(n, 8)) return false;
  v.resize(n);
  for (double& x : v) {
    if (!r.f64(x)) return false;
  }
  return true;
}

inline bool read_matrix(Reader& r, std::vector<std::vector<double>>& m) {
  uint32_t rows = 0;
  if (!r.count(rows, 4)) return false;
  m.assign(rows, {});
  for (auto& row : m) {
    if (!read_double_vector(r, row)) return false;
  }
  return true;
}

}  // namespace qmx::core::opt

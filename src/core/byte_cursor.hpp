// The bounded little-endian cursor under every decoder of caller bytes. Reads never
// pass the end; counts are checked against the bytes remaining before any allocation.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qmx::core {

// On a little-endian host the stored bytes are the machine words themselves, so fields
// and whole arrays move as plain copies; elsewhere they are assembled byte by byte.
inline constexpr bool kLittleEndianHost = std::endian::native == std::endian::little;

inline uint64_t load_le64(const unsigned char* p) noexcept {
  uint64_t v = 0;
  if constexpr (kLittleEndianHost) {
    std::memcpy(&v, p, 8);
  } else {
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}
inline uint32_t load_le32(const unsigned char* p) noexcept {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void store_le64(unsigned char* p, uint64_t v) noexcept {
  if constexpr (kLittleEndianHost) {
    std::memcpy(p, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
  }
}
inline void store_le32(unsigned char* p, uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint64_t double_bits(double d) noexcept {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}
inline double bits_double(uint64_t u) noexcept {
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

// `n` eight-byte values (doubles or 64-bit integers) to and from their little-endian words.
template <class T>
void store_le64_array(unsigned char* p, const T* values, size_t n) noexcept {
  static_assert(sizeof(T) == 8);
  if constexpr (kLittleEndianHost) {
    if (n != 0) std::memcpy(p, values, n * 8);
  } else {
    for (size_t i = 0; i < n; ++i) store_le64(p + 8 * i, std::bit_cast<uint64_t>(values[i]));
  }
}
template <class T>
void load_le64_array(T* values, const unsigned char* p, size_t n) noexcept {
  static_assert(sizeof(T) == 8);
  if constexpr (kLittleEndianHost) {
    if (n != 0) std::memcpy(values, p, n * 8);
  } else {
    for (size_t i = 0; i < n; ++i) values[i] = std::bit_cast<T>(load_le64(p + 8 * i));
  }
}

class ByteCursor {
 public:
  ByteCursor(const void* data, uint64_t size, uint64_t position = 0) noexcept
      : data_(static_cast<const unsigned char*>(data)), size_(size), pos_(position <= size ? position : size) {}

  uint64_t size() const noexcept { return size_; }
  uint64_t position() const noexcept { return pos_; }
  uint64_t remaining() const noexcept { return size_ - pos_; }
  const unsigned char* here() const noexcept { return data_ + pos_; }
  void seek(uint64_t pos) noexcept { pos_ = pos <= size_ ? pos : size_; }

  bool skip(uint64_t n) noexcept {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }
  // `n` bytes of padding, which every writer fills with zeros: any other byte is damage, as
  // it would not survive a save. Nothing is consumed on failure.
  bool skip_padding(uint64_t n) noexcept {
    if (remaining() < n) return false;
    for (uint64_t i = 0; i < n; ++i) {
      if (data_[pos_ + i] != 0) return false;
    }
    pos_ += n;
    return true;
  }
  bool u32(uint32_t* out) noexcept {
    if (remaining() < 4) return false;
    *out = load_le32(here());
    pos_ += 4;
    return true;
  }
  bool u64(uint64_t* out) noexcept {
    if (remaining() < 8) return false;
    *out = load_le64(here());
    pos_ += 8;
    return true;
  }
  bool i32(int32_t* out) noexcept {
    uint32_t u;
    if (!u32(&u)) return false;
    *out = static_cast<int32_t>(u);
    return true;
  }
  bool i64(int64_t* out) noexcept {
    uint64_t u;
    if (!u64(&u)) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  bool f64(double* out) noexcept {
    uint64_t u;
    if (!u64(&u)) return false;
    *out = bits_double(u);
    return true;
  }
  // `n` eight-byte values, all or nothing.
  template <class T>
  bool words(T* out, uint64_t n) noexcept {
    if (!fits(n, 8)) return false;
    load_le64_array(out, here(), static_cast<size_t>(n));
    pos_ += n * 8;
    return true;
  }
  bool bytes(void* out, uint64_t n) noexcept {
    if (remaining() < n) return false;
    if (n != 0) std::memcpy(out, here(), n);
    pos_ += n;
    return true;
  }
  // Looks at the next 64-bit word without consuming it.
  bool peek_u64(uint64_t* out) const noexcept {
    if (remaining() < 8) return false;
    *out = load_le64(here());
    return true;
  }
  // True when `count` elements of `elem_size` bytes fit in what is left (overflow-safe).
  bool fits(uint64_t count, uint64_t elem_size) const noexcept {
    return elem_size == 0 || count <= remaining() / elem_size;
  }

 private:
  const unsigned char* data_;
  uint64_t size_;
  uint64_t pos_;
};

}  // namespace qmx::core

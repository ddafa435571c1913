// Scratch memory from the C allocator, for kernels that report allocation failure as a
// status rather than an exception.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "core/alloc.hpp"

namespace qmx::core {

// A C-allocated array released on scope exit (every return path frees its scratch);
// get() is null after a failed allocation or a count that cannot exist.
template <class T>
class CArray {
 public:
  CArray() noexcept = default;
  CArray(int64_t count, bool zero_filled) noexcept { allocate(count, zero_filled); }
  // rows x cols elements; null when the product overflows.
  CArray(int64_t rows, int64_t cols, bool zero_filled) noexcept {
    int64_t count = 0;
    if (core::checked_mul(rows, cols, &count)) allocate(count, zero_filled);
  }
  ~CArray() { std::free(data_); }
  CArray(const CArray&) = delete;
  CArray& operator=(const CArray&) = delete;
  CArray(CArray&& other) noexcept : data_(other.release()) {}
  CArray& operator=(CArray&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = other.release();
    }
    return *this;
  }

  T* get() const noexcept { return data_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }
  // Hands the array over; the new owner frees it with std::free.
  T* release() noexcept {
    T* p = data_;
    data_ = nullptr;
    return p;
  }

 private:
  void allocate(int64_t count, bool zero_filled) noexcept {
    size_t bytes = 0;
    if (!core::checked_bytes(count, sizeof(T), &bytes)) return;
    if (bytes == 0) bytes = sizeof(T);
    data_ = static_cast<T*>(zero_filled ? core::xcalloc(1, bytes) : core::xmalloc(bytes));
  }
  T* data_ = nullptr;
};
using Scratch = CArray<double>;

}  // namespace qmx::core

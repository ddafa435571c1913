// Thin singular value decomposition by one-sided Jacobi rotations, the sign rule every
// SVD route applies to its singular vectors, and the modified Gram-Schmidt column
// orthonormaliser. Plain kernels: row-major doubles, status codes, no messages.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "core/alloc.hpp"
#include "virazo/common.h"

namespace qmx::numerics {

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

// Index of the first entry of largest magnitude among x[0], x[stride], ...; 0 when all
// entries are zero (or NaN), so such a vector is never flipped.
int64_t first_abs_max_index(const double* x, int64_t count, int64_t stride) noexcept;

// Makes the first largest-magnitude entry of every U column (m x k, row-major) non-negative,
// negating the matching row of Vt (k x n) along.
void canonicalize_u_signs(double* U, int64_t m, int64_t k, double* Vt, int64_t n) noexcept;

// The Jacobi core for m >= n >= 1: U m x n, S n, Vt n x n; A is overwritten with A*V
// (columns unsorted). 0, 8 (no convergence in 60 sweeps) or 9.
qmx_status_t svd_compact_tall(double* A, int64_t m, int64_t n, double* U, double* S, double* Vt) noexcept;

// Modified Gram-Schmidt on the cols columns of a row-major rows x cols array, in place;
// a column left without a usable norm becomes zero.
void orthonormalize_columns(double* Q, int64_t rows, int64_t cols) noexcept;

}  // namespace qmx::numerics

// Thin SVD of a row-major m x n matrix: U m x k, S k (decreasing, stable), Vt k x n with
// k = min(m, n). A tall or square A is overwritten; a wide A is left unchanged.
// 1 bad size (tested first), 2 null pointer, 8 no convergence, 9 out of memory.
qmx_status_t qmx_svd_compact(double* A, int64_t m, int64_t n, double* U, double* S, double* Vt) noexcept;

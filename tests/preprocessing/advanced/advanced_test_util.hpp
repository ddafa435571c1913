// Small helpers shared by the advanced-transform tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/state_io.hpp"
#include "virazo/common.h"

namespace advanced_test {

using Matrix = std::vector<double>;

inline qmx_matrix_view_t view(const double* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}
inline qmx_matrix_view_t view(const Matrix& m, int64_t rows, int64_t cols) { return view(m.data(), rows, cols); }

// A view with every field chosen by the test.
inline qmx_matrix_view_t raw_view(void* data, int64_t rows, int64_t cols, int64_t row_stride, int64_t col_stride,
                                  int dtype) {
  return qmx_matrix_view_t{data, rows, cols, row_stride, col_stride, static_cast<qmx_dtype_t>(dtype), 0};
}

inline Matrix from(const double* begin, size_t count) { return Matrix(begin, begin + count); }

inline void expect_near_all(const Matrix& got, const double* expected, size_t count, double tol, const char* what) {
  ASSERT_EQ(got.size(), count) << what;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_NEAR(got[i], expected[i], tol) << what << " at " << i;
  }
}

inline qmx_state_reader_s reader_of(const qmx_state_writer_s& w) {
  return qmx_state_reader_s{w.bytes.data(), w.bytes.size(), 0};
}

// Bytes of a hand-made saved state: double arrays given by their values.
inline qmx_state_writer_s saved_arrays(const std::vector<Matrix>& arrays) {
  qmx_state_writer_s w;
  for (const Matrix& a : arrays) qmx_state_write_f64_array(&w, a.data(), static_cast<int64_t>(a.size()));
  return w;
}

// The least-squares map of T (rows x cols) on [X, 1], applied to the new rows [X_new, 1]:
// Householder QR of the design in long double, a route independent of the normal equations and
// of the double QR the fits solve.
inline Matrix least_squares_map(const Matrix& X, const Matrix& T, int64_t rows, int64_t cols, const Matrix& X_new,
                                int64_t n_new) {
  const int64_t m = rows, p = cols + 1, q = cols;
  std::vector<long double> A(static_cast<size_t>(m * p)), B(T.begin(), T.end());
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < cols; ++j) A[static_cast<size_t>(i * p + j)] = X[static_cast<size_t>(i * cols + j)];
    A[static_cast<size_t>(i * p + cols)] = 1.0L;
  }
  std::vector<long double> v(static_cast<size_t>(m));
  for (int64_t k = 0; k < p; ++k) {
    long double norm = 0.0L;
    for (int64_t i = k; i < m; ++i) norm += A[static_cast<size_t>(i * p + k)] * A[static_cast<size_t>(i * p + k)];
    norm = std::sqrt(norm);
    const long double alpha = A[static_cast<size_t>(k * p + k)] > 0 ? -norm : norm;
    std::fill(v.begin(), v.end(), 0.0L);
    for (int64_t i = k; i < m; ++i) v[static_cast<size_t>(i)] = A[static_cast<size_t>(i * p + k)];
    v[static_cast<size_t>(k)] -= alpha;
    long double vv = 0.0L;
    for (int64_t i = k; i < m; ++i) vv += v[static_cast<size_t>(i)] * v[static_cast<size_t>(i)];
    auto reflect = [&](std::vector<long double>& M, int64_t width, int64_t from) {
      for (int64_t j = from; j < width; ++j) {
        long double d = 0.0L;
        for (int64_t i = k; i < m; ++i) d += v[static_cast<size_t>(i)] * M[static_cast<size_t>(i * width + j)];
        d = 2.0L * d / vv;
        for (int64_t i = k; i < m; ++i) M[static_cast<size_t>(i * width + j)] -= d * v[static_cast<size_t>(i)];
      }
    };
    reflect(A, p, k);
    reflect(B, q, 0);
  }
  std::vector<long double> coef(static_cast<size_t>(p * q));
  for (int64_t t = 0; t < q; ++t) {
    for (int64_t i = p - 1; i >= 0; --i) {
      long double r = B[static_cast<size_t>(i * q + t)];
      for (int64_t j = i + 1; j < p; ++j) r -= A[static_cast<size_t>(i * p + j)] * coef[static_cast<size_t>(j * q + t)];
      coef[static_cast<size_t>(i * q + t)] = r / A[static_cast<size_t>(i * p + i)];
    }
  }
  Matrix out(static_cast<size_t>(n_new * q));
  for (int64_t i = 0; i < n_new; ++i) {
    for (int64_t t = 0; t < q; ++t) {
      long double r = coef[static_cast<size_t>(cols * q + t)];
      for (int64_t j = 0; j < cols; ++j) {
        r += X_new[static_cast<size_t>(i * cols + j)] * coef[static_cast<size_t>(j * q + t)];
      }
      out[static_cast<size_t>(i * q + t)] = static_cast<double>(r);
    }
  }
  return out;
}

}  // namespace advanced_test

// Small helpers shared by the advanced-transform tests.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace advanced_test

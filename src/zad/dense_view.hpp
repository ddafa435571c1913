// Dense row-major copies of F64 views of any strides, and writes back through them, for
// the encoding, calibration and linear-stack entries (which report bare statuses).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/view.hpp"
#include "virazo/common.h"

namespace qmx::core {

// rows x cols doubles of a valid F64 view; empty when either extent is not positive.
inline std::vector<double> dense_copy(const qmx_matrix_view_t& v) {
  if (v.rows <= 0 || v.cols <= 0) return {};
  std::vector<double> out(static_cast<size_t>(v.rows * v.cols));
  const auto* data = static_cast<const double*>(v.data);
  for (int64_t i = 0; i < v.rows; ++i) {
    double* row = out.data() + i * v.cols;
    if (v.col_stride == 1) {
      std::copy_n(data + i * v.row_stride, v.cols, row);
    } else {
      for (int64_t j = 0; j < v.cols; ++j) row[j] = data[i * v.row_stride + j * v.col_stride];
    }
  }
  return out;
}

// Writes a row-major rows x cols matrix into a valid F64 view of that shape.
inline void write_dense(const std::vector<double>& src, const qmx_matrix_view_t& v) noexcept {
  auto* data = static_cast<double*>(v.data);
  for (int64_t i = 0; i < v.rows; ++i) {
    const double* row = src.data() + i * v.cols;
    if (v.col_stride == 1) {
      std::copy_n(row, v.cols, data + i * v.row_stride);
    } else {
      for (int64_t j = 0; j < v.cols; ++j) data[i * v.row_stride + j * v.col_stride] = row[j];
    }
  }
}

// Every element of a valid F64 view is finite.
inline bool view_all_finite(const qmx_matrix_view_t& v) noexcept {
  for (int64_t i = 0; i < v.rows; ++i) {
    for (int64_t j = 0; j < v.cols; ++j) {
      if (!std::isfinite(at(v, i, j))) return false;
    }
  }
  return true;
}

}  // namespace qmx::core

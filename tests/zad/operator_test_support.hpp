// Small helpers shared by the ZAD operator tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "sweep/operator_bank.hpp"
#include "zad/strict_operator.hpp"

namespace zad_test {

inline qmx_matrix_view_t view(const double* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

inline qmx::core::OperatorEntry entry(int32_t kind, std::vector<double> params = {}) {
  return qmx::core::OperatorEntry{kind, std::move(params)};
}

// Smooth rows with a little structure and no exact zeros.
inline std::vector<double> spectra(int64_t rows, int64_t cols) {
  std::vector<double> x(static_cast<size_t>(rows * cols));
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) {
      const double t = static_cast<double>(j) / static_cast<double>(cols);
      x[i * cols + j] = 1.0 + std::sin(3.0 * t + 0.7 * i) + 0.25 * std::cos(17.0 * t * (i + 1)) + 0.01 * j;
    }
  }
  return x;
}

struct Outcome {
  qmx_status_t status;
  std::string message;
  std::vector<double> out;
};

// One dense transform on a fresh context whose error text starts non-empty, and an output
// list that starts non-empty: success must clear the first, failure must empty the second.
inline Outcome transform(const qmx::core::OperatorEntry& op, const qmx_matrix_view_t& X) {
  qmx::core::Context ctx;
  ctx.set_error("stale");
  Outcome o{QMX_STATUS_OK, {}, std::vector<double>(3, -1.0)};
  o.status = qmx::core::transform_zad_strict_operator(&ctx, op, X, o.out);
  o.message = ctx.error;
  return o;
}

inline double max_abs(const double* v, size_t n) {
  double m = 0.0;
  for (size_t i = 0; i < n; ++i) m = std::fmax(m, std::fabs(v[i]));
  return m;
}

}  // namespace zad_test

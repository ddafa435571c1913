// The regression figures of merit of observed against predicted values, pooled over
// every value of the matrices, and the catch rule the scoring services share.
#pragma once

#include <cstdint>
#include <new>
#include <vector>

#include "core/boundary.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct RegressionMetrics {
  int64_t n_rows = 0;
  int64_t n_cols = 0;
  int64_t n_values = 0;
  // The nine statistics, in the order of a metric row.
  double rmse = 0.0;
  double mae = 0.0;
  double bias = 0.0;  // mean of predicted - observed
  double r2 = 0.0;
  double q2 = 0.0;      // the same value as r2
  double slope = 0.0;   // of observed regressed on predicted
  double offset = 0.0;  // intercept of that regression
  double rpd = 0.0;     // observed standard deviation / rmse
  double rpiq = 0.0;    // observed interquartile range / rmse
};

inline constexpr int kMetricRowWidth = 9;

// The nine statistics of `m` into row[0 .. 8] (rmse, mae, bias, r2, q2, slope, offset,
// rpd, rpiq).
void metric_row(const RegressionMetrics& m, double* row) noexcept;

// Scores `predicted` against `observed` (f64 or f32 views of one shape, any strides,
// finite). `out` is zeroed first and filled only on success; the context is touched only
// by a failure.
qmx_status_t compute_regression_metrics(Context& ctx, const qmx_matrix_view_t& observed,
                                        const qmx_matrix_view_t& predicted, RegressionMetrics& out) noexcept;

// Linear interpolation between closest ranks of a sorted copy of `values` (q in [0, 1]);
// 0 for an empty list.
double percentile_linear(std::vector<double> values, double q);

// Element (i, j) of a valid f64 or f32 view, as a double.
inline double element_as_double(const qmx_matrix_view_t& v, int64_t i, int64_t j) noexcept {
  const int64_t offset = i * v.row_stride + j * v.col_stride;
  if (v.dtype == QMX_DTYPE_F32) return static_cast<double>(static_cast<const float*>(v.data)[offset]);
  return static_cast<const double*>(v.data)[offset];
}

}  // namespace qmx::core

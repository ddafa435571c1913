// Shared pieces of the moment-statistics tests: views over test arrays, a seeded data
// generator and the field-wise comparison the reference fixtures use.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/view.hpp"
#include "sweep/moment_stats.hpp"
#include "sweep/ridge_moments.hpp"

namespace moments_test {

inline qmx_matrix_view_t view(const double* data, int64_t rows, int64_t cols) {
  return qmx::core::rowmajor_f64_view(const_cast<double*>(data), rows, cols);
}
inline qmx_matrix_view_t view(const std::vector<double>& v, int64_t rows, int64_t cols) {
  return view(v.data(), rows, cols);
}

// Uniform values in [-1, 1) from a fixed linear congruential stream.
inline std::vector<double> uniform(size_t count, uint64_t seed) {
  std::vector<double> out(count);
  uint64_t state = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  for (double& v : out) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    v = static_cast<double>(state >> 11) * 0x1.0p-52 - 1.0;
  }
  return out;
}

// Columns shifted to a near-zero mean (the centred one-pass forms then keep their digits).
inline std::vector<double> centred(std::vector<double> m, int64_t rows, int64_t cols) {
  for (int64_t j = 0; j < cols; ++j) {
    double mean = 0.0;
    for (int64_t i = 0; i < rows; ++i) mean += m[i * cols + j];
    mean /= static_cast<double>(rows);
    for (int64_t i = 0; i < rows; ++i) m[i * cols + j] -= mean;
  }
  return m;
}

// Rows `rows` of row-major M (cols wide), in the given order.
inline std::vector<double> take_rows(const std::vector<double>& M, int64_t cols, const std::vector<int64_t>& rows) {
  std::vector<double> out;
  for (const int64_t r : rows) out.insert(out.end(), M.begin() + r * cols, M.begin() + (r + 1) * cols);
  return out;
}

// |got - want| <= tol * max|want| over the field, element by element.
inline void expect_field_near(const std::vector<double>& got, const double* want, size_t count, double tol,
                              const std::string& what) {
  ASSERT_EQ(got.size(), count) << what;
  double scale = 0.0;
  for (size_t i = 0; i < count; ++i) scale = std::max(scale, std::fabs(want[i]));
  for (size_t i = 0; i < count; ++i) {
    EXPECT_LE(std::fabs(got[i] - want[i]), tol * scale) << what << " [" << i << "] " << got[i] << " vs " << want[i];
  }
}
inline void expect_field_near(const std::vector<double>& got, const std::vector<double>& want, double tol,
                              const std::string& what) {
  expect_field_near(got, want.data(), want.size(), tol, what);
}

// Every count and field bit for bit.
inline void expect_same_record(const qmx::core::MomentStats& a, const qmx::core::MomentStats& b,
                               const std::string& what) {
  EXPECT_EQ(a.n, b.n) << what;
  EXPECT_EQ(a.p, b.p) << what;
  EXPECT_EQ(a.q, b.q) << what;
  EXPECT_EQ(a.x_shift, b.x_shift) << what;
  EXPECT_EQ(a.y_shift, b.y_shift) << what;
  EXPECT_EQ(a.x_sum, b.x_sum) << what;
  EXPECT_EQ(a.y_sum, b.y_sum) << what;
  EXPECT_EQ(a.xtx, b.xtx) << what;
  EXPECT_EQ(a.xty, b.xty) << what;
  EXPECT_EQ(a.yty, b.yty) << what;
  EXPECT_EQ(a.x_mean, b.x_mean) << what;
  EXPECT_EQ(a.y_mean, b.y_mean) << what;
  EXPECT_EQ(a.cxx, b.cxx) << what;
  EXPECT_EQ(a.cxy, b.cxy) << what;
  EXPECT_EQ(a.cyy, b.cyy) << what;
}

// Predictions intercept + x . coefficients of `rows` row-major rows.
inline std::vector<double> predict(const qmx::core::RidgeMomentFit& fit, const double* X, int64_t rows) {
  const int64_t p = fit.n_features;
  const int64_t q = fit.n_targets;
  std::vector<double> out(static_cast<size_t>(rows * q));
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < q; ++j) {
      double s = fit.intercept[j];
      for (int64_t k = 0; k < p; ++k) s += X[i * p + k] * fit.coefficients[k * q + j];
      out[i * q + j] = s;
    }
  }
  return out;
}

// The record's sums about the origin (its raw sums), formed from its sums and shifts.
inline qmx::core::MomentStats raw_sums(const qmx::core::MomentStats& s) { return qmx::core::moments_about(s, {}, {}); }

// Moments of row-major X (n x p) and Y (n x q); the test fails on a non-zero status.
inline qmx::core::MomentStats moments_of(const std::vector<double>& X, const std::vector<double>& Y, int64_t n,
                                         int64_t p, int64_t q) {
  qmx::core::MomentStats stats;
  qmx_context_s ctx;
  EXPECT_EQ(qmx::core::compute_moments(&ctx, view(X, n, p), view(Y, n, q), stats), QMX_STATUS_OK) << ctx.error;
  return stats;
}

}  // namespace moments_test

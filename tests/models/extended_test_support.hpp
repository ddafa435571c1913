// Shared pieces of the extended PLS tests: views over test arrays, centred column
// subsets, the kernel on centred data and comparisons relative to a reference's scale.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "models/extended/extended_pls.hpp"
#include "models/extended/frame.hpp"

namespace ext_test {

using qmx::core::Config;
using qmx::core::Context;
using qmx::core::WeightedPlsResult;

// A configuration asking for n_components with the given solver.
inline Config config_with(int32_t n_components, qmx_solver_t solver = QMX_SOLVER_NIPALS) {
  Config c;
  c.solver = solver;
  c.n_components = n_components;
  return c;
}

inline qmx_matrix_view_t rowmajor(const double* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols > 0 ? cols : 1, 1, QMX_DTYPE_F64, 0};
}

inline qmx_matrix_view_t rowmajor(const std::vector<double>& v, int64_t rows, int64_t cols) {
  return rowmajor(v.data(), rows, cols);
}

// The first q of the `stride` columns of the row-major n-row matrix M.
inline std::vector<double> first_columns(const double* M, int64_t n, int64_t stride, int64_t q) {
  std::vector<double> out(static_cast<size_t>(n * q));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < q; ++j) out[i * q + j] = M[i * stride + j];
  }
  return out;
}

// M with its column means subtracted.
inline std::vector<double> centred(std::vector<double> M, int64_t n, int64_t cols) {
  std::vector<double> mean;
  qmx::core::column_means(M, n, cols, mean);
  qmx::core::subtract_from_rows(M, n, cols, mean);
  return M;
}

// The kernel on X and Y as given, where it must answer (a refusal fails the test).
inline void run_kernel(const std::vector<double>& X, const std::vector<double>& Y, uint64_t n, uint64_t p, uint64_t q,
                       uint64_t A, std::vector<double>& B, std::vector<double>* R = nullptr) {
  Context ctx;
  EXPECT_EQ(qmx::core::simple_simpls(ctx, X, Y, n, p, q, A, B, R), QMX_STATUS_OK) << ctx.error;
}

// The kernel's coefficients for A components on the centred copies of X and Y.
inline std::vector<double> kernel_on_centred(const std::vector<double>& X, const std::vector<double>& Y, int64_t n,
                                             int64_t p, int64_t q, uint64_t A) {
  std::vector<double> B;
  run_kernel(centred(X, n, p), centred(Y, n, q), n, p, q, A, B);
  return B;
}

// |got - want| <= tol * max |want| element by element.
inline void expect_near_rel(const std::vector<double>& got, const double* want, size_t count, double tol,
                            const char* what) {
  ASSERT_EQ(got.size(), count) << what;
  double scale = 0.0;
  for (size_t e = 0; e < count; ++e) scale = std::max(scale, std::fabs(want[e]));
  for (size_t e = 0; e < count; ++e) {
    EXPECT_NEAR(got[e], want[e], tol * scale) << what << " entry " << e;
  }
}

inline void expect_near_rel(const std::vector<double>& got, const std::vector<double>& want, double tol,
                            const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  expect_near_rel(got, want.data(), want.size(), tol, what);
}

// Affine predictions y_mean + (x - x_mean) B of the rows of the n x p matrix X.
inline std::vector<double> predict_affine(const std::vector<double>& x_mean, const std::vector<double>& y_mean,
                                          const std::vector<double>& B, const std::vector<double>& X, int64_t n) {
  const int64_t p = static_cast<int64_t>(x_mean.size());
  const int64_t q = static_cast<int64_t>(y_mean.size());
  std::vector<double> out(static_cast<size_t>(n * q));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t k = 0; k < q; ++k) {
      double s = 0.0;
      for (int64_t j = 0; j < p; ++j) s += (X[i * p + j] - x_mean[j]) * B[j * q + k];
      out[i * q + k] = y_mean[k] + s;
    }
  }
  return out;
}

}  // namespace ext_test

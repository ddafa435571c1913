// Shared pieces of the model tests: views over test arrays, synthetic calibration data,
// configurations and relative comparisons.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "models/fits.hpp"
#include "models/model.hpp"
#include "rng/splitmix64.hpp"

namespace pls_test {

using qmx::core::Config;
using qmx::core::Context;
using qmx::core::Model;
using qmx::core::ModelHolder;

inline qmx_matrix_view_t rowmajor(const double* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols > 0 ? cols : 1, 1, QMX_DTYPE_F64, 0};
}

// Spectra-like data: a few latent factors, smooth-ish loadings, noise; Y depends on the
// same factors.
struct Data {
  int64_t n = 0, p = 0, q = 0;
  std::vector<double> X, Y;
  qmx_matrix_view_t x_view() const { return rowmajor(X.data(), n, p); }
  qmx_matrix_view_t y_view() const { return rowmajor(Y.data(), n, q); }
};

inline Data make_data(int64_t n, int64_t p, int64_t q, uint64_t seed = 1) {
  qmx::rng::SplitMix64 rng(seed);
  const auto uniform = [&] { return 2.0 * rng.next_double() - 1.0; };
  constexpr int64_t kFactors = 4;
  std::vector<double> latent(static_cast<size_t>(n * kFactors)), load(static_cast<size_t>(kFactors * p)),
      yload(static_cast<size_t>(kFactors * q));
  for (double& v : latent) v = uniform();
  for (double& v : load) v = uniform();
  for (double& v : yload) v = uniform();
  Data d;
  d.n = n;
  d.p = p;
  d.q = q;
  d.X.assign(static_cast<size_t>(n * p), 0.0);
  d.Y.assign(static_cast<size_t>(n * q), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < p; ++j) {
      double s = 1.0 + 0.01 * static_cast<double>(j);
      for (int64_t f = 0; f < kFactors; ++f) s += latent[i * kFactors + f] * load[f * p + j];
      d.X[i * p + j] = s + 0.05 * uniform();
    }
    for (int64_t m = 0; m < q; ++m) {
      double s = static_cast<double>(m);
      for (int64_t f = 0; f < kFactors; ++f) s += latent[i * kFactors + f] * yload[f * q + m];
      d.Y[i * q + m] = s + 0.05 * uniform();
    }
  }
  return d;
}

inline Config make_config(int32_t solver, int32_t n_components, int32_t store_scores = 1) {
  Config c;
  c.solver = static_cast<qmx_solver_t>(solver);
  c.n_components = n_components;
  c.store_scores = store_scores;
  return c;
}

// |got - want| <= tol * max(1, |want|) element by element.
inline void expect_close(const double* got, const double* want, size_t count, double tol, const char* what) {
  for (size_t e = 0; e < count; ++e) {
    const double scale = std::max(1.0, std::fabs(want[e]));
    EXPECT_LE(std::fabs(got[e] - want[e]), tol * scale)
        << what << " entry " << e << ": " << got[e] << " vs " << want[e];
  }
}

inline void expect_close(const std::vector<double>& got, const double* want, size_t count, double tol,
                         const char* what) {
  ASSERT_EQ(got.size(), count) << what;
  expect_close(got.data(), want, count, tol, what);
}

// Relative to the largest magnitude of the reference: for comparing two fits of the
// same quantity whose small entries carry only absolute rounding.
inline void expect_close_rel_max(const std::vector<double>& got, const std::vector<double>& want, double tol,
                                 const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double largest = 0.0;
  for (double v : want) largest = std::max(largest, std::fabs(v));
  for (size_t e = 0; e < got.size(); ++e) {
    EXPECT_LE(std::fabs(got[e] - want[e]), tol * largest) << what << " entry " << e;
  }
}

// The same doubles bit for bit (NaNs and signed zeros included).
inline void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  if (want.empty()) return;
  EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0) << what;
}

// Every vector of two models bit for bit.
inline void expect_same_model(const Model& got, const Model& want) {
  EXPECT_EQ(got.n_components, want.n_components);
  expect_same_bits(got.x_mean, want.x_mean, "x_mean");
  expect_same_bits(got.x_scale, want.x_scale, "x_scale");
  expect_same_bits(got.y_mean, want.y_mean, "y_mean");
  expect_same_bits(got.y_scale, want.y_scale, "y_scale");
  expect_same_bits(got.coefficients, want.coefficients, "coefficients");
  expect_same_bits(got.x_weights, want.x_weights, "x_weights");
  expect_same_bits(got.x_loadings, want.x_loadings, "x_loadings");
  expect_same_bits(got.y_loadings, want.y_loadings, "y_loadings");
  expect_same_bits(got.x_rotations, want.x_rotations, "x_rotations");
  expect_same_bits(got.x_scores, want.x_scores, "x_scores");
  expect_same_bits(got.y_scores, want.y_scores, "y_scores");
}

// ((X - x_mean) / x_scale) of the training data.
inline std::vector<double> centred_scaled(const Data& d, const Model& m) {
  std::vector<double> out(d.X.size());
  for (int64_t i = 0; i < d.n; ++i) {
    for (int64_t j = 0; j < d.p; ++j) out[i * d.p + j] = (d.X[i * d.p + j] - m.x_mean[j]) / m.x_scale[j];
  }
  return out;
}

// A (r x k) = B (r x c) C (c x k), row-major.
inline std::vector<double> matmul(const std::vector<double>& B, const std::vector<double>& C, int64_t r, int64_t c,
                                  int64_t k) {
  std::vector<double> A(static_cast<size_t>(r * k), 0.0);
  for (int64_t i = 0; i < r; ++i) {
    for (int64_t l = 0; l < c; ++l) {
      for (int64_t j = 0; j < k; ++j) A[i * k + j] += B[i * c + l] * C[l * k + j];
    }
  }
  return A;
}

}  // namespace pls_test

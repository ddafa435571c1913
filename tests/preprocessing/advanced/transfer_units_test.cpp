// Calibration transfer and slope/bias on the same data in other units: X and T times 2^k
// (and a ridge times 4^k) give exactly the map of the original data, its output times 2^k.
// Wide data (more columns than rows) leave the normal equations singular, where the choice
// between the plain and the shifted solve, and the pivots, used to follow the data's scale.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "preprocessing/advanced/advanced_test_util.hpp"
#include "virazo.h"

namespace {

using advanced_test::Matrix;
using advanced_test::view;

// Spectra-like rows: an offset, two bands of varying height and a small wobble.
Matrix spectra(int64_t rows, int64_t cols, double seed) {
  Matrix m(static_cast<size_t>(rows * cols));
  for (int64_t i = 0; i < rows; ++i) {
    const double a = 0.6 + 0.3 * std::sin(seed + 1.7 * static_cast<double>(i));
    const double b = 0.4 + 0.2 * std::cos(seed + 0.9 * static_cast<double>(i));
    for (int64_t j = 0; j < cols; ++j) {
      const double t = static_cast<double>(j) / static_cast<double>(cols - 1);
      m[static_cast<size_t>(i * cols + j)] = 0.3 + a * std::exp(-30.0 * (t - 0.3) * (t - 0.3)) +
                                             b * std::exp(-40.0 * (t - 0.7) * (t - 0.7)) +
                                             0.01 * std::sin(seed + 3.1 * static_cast<double>(i * cols + j));
    }
  }
  return m;
}

Matrix scaled(const Matrix& m, int k) {
  Matrix s = m;
  for (double& v : s) v = std::ldexp(v, k);
  return s;
}

// Fits on (X, T) of rows x cols and transforms Xnew (new_rows x cols) into out.
using Route = std::function<qmx_status_t(const Matrix& X, const Matrix& T, const Matrix& Xnew, int64_t rows,
                                         int64_t cols, int64_t new_rows, double ridge, Matrix& out)>;

template <class H, class Create, class Fit, class Transform, class Destroy>
Route route(Create create, Fit fit, Transform transform, Destroy destroy) {
  return [=](const Matrix& X, const Matrix& T, const Matrix& Xnew, int64_t rows, int64_t cols, int64_t new_rows,
             double ridge, Matrix& out) {
    H* h = nullptr;
    qmx_status_t s = create(&h, ridge);
    if (s == QMX_STATUS_OK) s = fit(h, view(X, rows, cols), view(T, rows, cols));
    out.assign(static_cast<size_t>(new_rows * cols), -1.0);
    if (s == QMX_STATUS_OK) s = transform(h, view(Xnew, new_rows, cols), view(out, new_rows, cols));
    destroy(h);
    return s;
  };
}

TEST(TransferUnits, MapsScaleExactlyWithTheData) {
  struct Method {
    const char* name;
    Route run;
  };
  const Method methods[] = {
      {"DS with intercept",
       route<qmx_pp_direct_standardization_handle_t>(
           [](auto** h, double r) { return qmx_domain_adaptation_direct_standardization_create(h, 1, r); },
           qmx_domain_adaptation_direct_standardization_fit, qmx_domain_adaptation_direct_standardization_transform,
           qmx_domain_adaptation_direct_standardization_destroy)},
      {"DS without intercept",
       route<qmx_pp_direct_standardization_handle_t>(
           [](auto** h, double r) { return qmx_domain_adaptation_direct_standardization_create(h, 0, r); },
           qmx_domain_adaptation_direct_standardization_fit, qmx_domain_adaptation_direct_standardization_transform,
           qmx_domain_adaptation_direct_standardization_destroy)},
      {"robust DS",
       route<qmx_pp_robust_direct_standardization_handle_t>(
           [](auto** h, double r) {
             return qmx_domain_adaptation_robust_direct_standardization_create(h, 1, r, 0.7, 3);
           },
           qmx_domain_adaptation_robust_direct_standardization_fit,
           qmx_domain_adaptation_robust_direct_standardization_transform,
           qmx_domain_adaptation_robust_direct_standardization_destroy)},
      {"piecewise DS",
       route<qmx_pp_piecewise_direct_standardization_handle_t>(
           [](auto** h, double r) { return qmx_domain_adaptation_piecewise_direct_standardization_create(h, 5, 1, r); },
           qmx_domain_adaptation_piecewise_direct_standardization_fit,
           qmx_domain_adaptation_piecewise_direct_standardization_transform,
           qmx_domain_adaptation_piecewise_direct_standardization_destroy)},
      {"SAPS",
       route<qmx_pp_saps_handle_t>([](auto** h, double r) { return qmx_transform_saps_create(h, 3, 1.0, 1, r); },
                                   qmx_transform_saps_fit, qmx_transform_saps_transform, qmx_transform_saps_destroy)},
  };
  struct Shape {
    const char* name;
    int64_t rows, cols;
  };
  // 6 x 14 is singular for every full map; 20 x 6 is not.
  const Shape shapes[] = {{"wide", 6, 14}, {"tall", 20, 6}};
  const int64_t new_rows = 4;
  for (const Shape& sh : shapes) {
    const Matrix X = spectra(sh.rows, sh.cols, 0.3);
    Matrix T = X;
    for (size_t e = 0; e < T.size(); ++e) T[e] = 1.05 * X[e] + 0.02 + 0.003 * std::sin(static_cast<double>(e));
    const Matrix Xnew = spectra(new_rows, sh.cols, 2.1);
    for (const Method& m : methods) {
      // Without a ridge, and with one in X's units squared (scaled by 4^k alongside): the
      // latter without an intercept, whose own penalty is in T's units squared.
      for (const double ridge : {0.0, 0.25}) {
        if (ridge > 0.0 && std::string(m.name) != "DS without intercept") continue;
        SCOPED_TRACE(std::string(m.name) + ", " + sh.name + ", ridge " + std::to_string(ridge));
        Matrix base;
        ASSERT_EQ(m.run(X, T, Xnew, sh.rows, sh.cols, new_rows, ridge, base), QMX_STATUS_OK);
        for (const int k : {-300, -40, -27, -1, 1, 17, 30, 300}) {
          Matrix out;
          ASSERT_EQ(m.run(scaled(X, k), scaled(T, k), scaled(Xnew, k), sh.rows, sh.cols, new_rows,
                          std::ldexp(ridge, 2 * k), out),
                    QMX_STATUS_OK)
              << "2^" << k;
          EXPECT_EQ(out, scaled(base, k)) << "2^" << k;
        }
      }
    }
  }
}

// x in any units: the same line (slope divided, bias kept) or the same refusal. Readings of
// 2^-40 used to fail as x without spread.
TEST(TransferUnits, SlopeBiasFitsReadingsInAnyUnits) {
  const std::vector<double> x = {1.0, 2.0, 3.5, 4.0, 6.25};
  const std::vector<double> y = {2.9, 5.2, 8.1, 8.8, 13.9};
  const std::vector<double> flat = {3.0, 3.0, 3.0, 3.0, 3.0};
  for (const int k : {-60, -40, -1, 0, 1, 30}) {
    SCOPED_TRACE("2^" + std::to_string(k));
    qmx_pp_slope_bias_handle_t* base = nullptr;
    qmx_pp_slope_bias_handle_t* h = nullptr;
    ASSERT_EQ(qmx_domain_adaptation_slope_bias_create(&base), QMX_STATUS_OK);
    ASSERT_EQ(qmx_domain_adaptation_slope_bias_create(&h), QMX_STATUS_OK);
    ASSERT_EQ(qmx_domain_adaptation_slope_bias_fit(base, x.data(), y.data(), 5), QMX_STATUS_OK);
    const std::vector<double> xs = scaled(x, k);
    ASSERT_EQ(qmx_domain_adaptation_slope_bias_fit(h, xs.data(), y.data(), 5), QMX_STATUS_OK);
    std::vector<double> a(5), b(5);
    ASSERT_EQ(qmx_domain_adaptation_slope_bias_transform(base, x.data(), 5, a.data()), QMX_STATUS_OK);
    ASSERT_EQ(qmx_domain_adaptation_slope_bias_transform(h, xs.data(), 5, b.data()), QMX_STATUS_OK);
    EXPECT_EQ(b, a);
    const std::vector<double> fs = scaled(flat, k);
    EXPECT_EQ(qmx_domain_adaptation_slope_bias_fit(h, fs.data(), y.data(), 5), QMX_STATUS_NUMERICAL_FAILURE);
    qmx_domain_adaptation_slope_bias_destroy(base);
    qmx_domain_adaptation_slope_bias_destroy(h);
  }
}

}  // namespace

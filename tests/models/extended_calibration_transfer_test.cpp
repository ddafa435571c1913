// Direct and piecewise direct standardization: fits against NumPy, their checks and window
// shapes, and the apply functions' width rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/extended_variants_sklearn.hpp"
#include "models/extended/calibration_transfer.hpp"
#include "numerics/data_unit.hpp"
#include "pls_test_support.hpp"

namespace {

using ext_test::Context;
using ext_test::rowmajor;
using qmx::core::apply_ds;
using qmx::core::apply_pds;
using qmx::core::DsResult;
using qmx::core::fit_ds;
using qmx::core::fit_pds;
using qmx::core::PdsResult;

// Reference: numpy.linalg.solve(Xsc^T Xsc + 1e-6 m^2 I, Xsc^T Xtc) and mt - ms F, m the
// largest magnitude of the centred source (tests/fixtures/gen_extended_variants_sklearn.py).
TEST(DirectStandardization, MatchesTheRidgeStabilisedNormalEquations) {
  using namespace extended_variants_sklearn;
  const std::vector<double> Xs(kDsSource, kDsSource + kDsN * kDsPs), Xt(kDsTarget, kDsTarget + kDsN * kDsPt);
  Context ctx;
  DsResult out;
  ASSERT_EQ(fit_ds(ctx, rowmajor(Xs, kDsN, kDsPs), rowmajor(Xt, kDsN, kDsPt), out), QMX_STATUS_OK);
  ext_test::expect_near_rel(out.transform, kDsTransform, kDsPs * kDsPt, 1e-8, "transform");
  ext_test::expect_near_rel(out.bias, kDsBias, kDsPt, 1e-8, "bias");
  EXPECT_STREQ(ctx.error, "");

  // Applied to the source it gives the in-sample map x F + bias.
  std::vector<double> mapped;
  ASSERT_EQ(apply_ds(out, rowmajor(Xs, kDsN, kDsPs), mapped), QMX_STATUS_OK);
  ASSERT_EQ(mapped.size(), static_cast<size_t>(kDsN * kDsPt));
  for (int i = 0; i < kDsN; ++i) {
    for (int m = 0; m < kDsPt; ++m) {
      double want = kDsBias[m];
      for (int j = 0; j < kDsPs; ++j) want += kDsSource[i * kDsPs + j] * kDsTransform[j * kDsPt + m];
      EXPECT_NEAR(mapped[i * kDsPt + m], want, 1e-8 * std::max(1.0, std::fabs(want)));
    }
  }
}

TEST(DirectStandardization, EdgeCases) {
  const pls_test::Data d = pls_test::make_data(20, 5, 1, 3);
  Context ctx;
  DsResult out;
  // Identical instruments: F near the identity, the bias near zero; both are shrunk by the
  // ridge, 1e-6 times the square of the largest centred magnitude (near 2 here), against a
  // smallest eigenvalue of the Gram matrix near 0.013 (four latent factors in five columns).
  ASSERT_EQ(fit_ds(ctx, d.x_view(), d.x_view(), out), QMX_STATUS_OK);
  for (int j = 0; j < 5; ++j) {
    for (int m = 0; m < 5; ++m) EXPECT_NEAR(out.transform[j * 5 + m], j == m ? 1.0 : 0.0, 1e-3);
  }
  for (const double b : out.bias) EXPECT_NEAR(b, 0.0, 1e-3);

  // A constant offset d lands in the bias.
  std::vector<double> shifted = d.X;
  const double offset[5] = {0.5, -1.0, 2.0, 0.0, 3.5};
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 5; ++j) shifted[i * 5 + j] += offset[j];
  }
  ASSERT_EQ(fit_ds(ctx, d.x_view(), rowmajor(shifted, 20, 5), out), QMX_STATUS_OK);
  for (int m = 0; m < 5; ++m) EXPECT_NEAR(out.bias[m], offset[m], 1e-3);

  // A constant source column: the ridge keeps its pivot, the solve goes through.
  std::vector<double> constant = d.X;
  for (int i = 0; i < 20; ++i) constant[i * 5 + 2] = 7.0;
  ASSERT_EQ(fit_ds(ctx, rowmajor(constant, 20, 5), d.x_view(), out), QMX_STATUS_OK);
  for (int m = 0; m < 5; ++m) EXPECT_EQ(out.transform[2 * 5 + m], 0.0);

  // No source column: the bias is the target mean; no row: every value zero.
  ASSERT_EQ(fit_ds(ctx, rowmajor(d.X, 20, 0), d.x_view(), out), QMX_STATUS_OK);
  EXPECT_TRUE(out.transform.empty());
  std::vector<double> mean;
  qmx::core::column_means(d.X, 20, 5, mean);
  EXPECT_EQ(out.bias, mean);
  ASSERT_EQ(fit_ds(ctx, rowmajor(d.X, 0, 5), rowmajor(d.X, 0, 3), out), QMX_STATUS_OK);
  EXPECT_EQ(out.transform, std::vector<double>(15, 0.0));
  EXPECT_EQ(out.bias, std::vector<double>(3, 0.0));
}

TEST(CalibrationTransfer, FitChecksInOrder) {
  const pls_test::Data d = pls_test::make_data(10, 4, 1, 5);
  std::vector<double> source_nan = d.X, target_inf = d.X;
  source_nan[7] = std::nan("");
  target_inf[12] = std::numeric_limits<double>::infinity();
  qmx_matrix_view_t f32 = d.x_view();
  f32.dtype = QMX_DTYPE_F32;
  struct Case {
    const char* name;
    qmx_matrix_view_t source, target;
    int32_t h;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"rows differ, before an invalid view", f32, rowmajor(d.X, 9, 4), 1, QMX_STATUS_SHAPE_MISMATCH,
       "source and target rows must match"},
      {"F32 source", f32, d.x_view(), 1, QMX_STATUS_INVALID_ARGUMENT, "X_source must be a finite F64 row-major matrix"},
      {"NaN in the source", rowmajor(source_nan, 10, 4), d.x_view(), 1, QMX_STATUS_INVALID_ARGUMENT,
       "X_source must be a finite F64 row-major matrix"},
      {"inf in the target", d.x_view(), rowmajor(target_inf, 10, 4), 1, QMX_STATUS_INVALID_ARGUMENT,
       "X_target must be a finite F64 row-major matrix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    DsResult ds;
    ASSERT_EQ(fit_ds(ctx, d.x_view(), d.x_view(), ds), QMX_STATUS_OK);
    EXPECT_EQ(fit_ds(ctx, c.source, c.target, ds), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_TRUE(ds.transform.empty());
    EXPECT_TRUE(ds.bias.empty());
    PdsResult pds;
    ASSERT_EQ(fit_pds(ctx, d.x_view(), d.x_view(), 2, pds), QMX_STATUS_OK);
    EXPECT_EQ(fit_pds(ctx, c.source, c.target, c.h, pds), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(pds.window_half_width, 0);
    EXPECT_TRUE(pds.transform.empty());
  }
  // The half-width is tested after the rows, before the views.
  Context ctx;
  PdsResult pds;
  EXPECT_EQ(fit_pds(ctx, f32, d.x_view(), -1, pds), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "window_half_width must be >= 0");
  EXPECT_EQ(fit_pds(ctx, f32, rowmajor(d.X, 9, 4), -1, pds), QMX_STATUS_SHAPE_MISMATCH);
}

// Which columns of row m of T can be non-zero: lo(m) .. hi(m).
void expect_band(const PdsResult& out, int64_t pt, int64_t ps, int32_t h) {
  ASSERT_EQ(out.transform.size(), static_cast<size_t>(pt * ps));
  EXPECT_EQ(out.window_half_width, h);
  for (int64_t m = 0; m < pt; ++m) {
    const int64_t lo = std::max<int64_t>(m - h, 0), hi = std::min<int64_t>(m + h, ps - 1);
    for (int64_t k = 0; k < ps; ++k) {
      const double t = out.transform[m * ps + k];
      if (k >= lo && k <= hi) {
        EXPECT_NE(t, 0.0) << "row " << m << " column " << k;
      } else {
        EXPECT_EQ(t, 0.0) << "row " << m << " column " << k;
      }
    }
  }
}

TEST(PiecewiseDirectStandardization, Windows) {
  const pls_test::Data source = pls_test::make_data(12, 5, 1, 6), target = pls_test::make_data(12, 7, 1, 8);
  struct Case {
    const char* name;
    int64_t pt, ps;
    int32_t h;
  };
  const Case cases[] = {
      {"p 5, h 1", 5, 5, 1},
      {"h 0", 5, 5, 0},
      {"h covers every channel", 5, 5, 4},
      {"h beyond every channel", 5, 5, 9},
      {"more target channels, within reach", 6, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    PdsResult out;
    ASSERT_EQ(fit_pds(ctx, rowmajor(source.X, 12, c.ps),
                      {const_cast<double*>(target.X.data()), 12, c.pt, 7, 1, QMX_DTYPE_F64, 0}, c.h, out),
              QMX_STATUS_OK);
    expect_band(out, c.pt, c.ps, c.h);
    EXPECT_STREQ(ctx.error, "");
  }

  // h = 0: each channel regresses on its own source channel, uncentred, without intercept,
  // with the ridge 1e-6 times the square of the largest raw source magnitude.
  const double m_s = qmx::numerics::max_abs_of(source.X.data(), 12 * 5);
  const double ridge = 1e-6 * (m_s * m_s);
  Context ctx;
  PdsResult out;
  ASSERT_EQ(fit_pds(ctx, rowmajor(source.X, 12, 5),
                    {const_cast<double*>(target.X.data()), 12, 5, 7, 1, QMX_DTYPE_F64, 0}, 0, out),
            QMX_STATUS_OK);
  for (int m = 0; m < 5; ++m) {
    double sy = 0.0, ss = 0.0;
    for (int i = 0; i < 12; ++i) {
      sy += source.X[i * 5 + m] * target.X[i * 7 + m];
      ss += source.X[i * 5 + m] * source.X[i * 5 + m];
    }
    EXPECT_NEAR(out.transform[m * 5 + m], sy / (ss + ridge), 1e-14 * std::fabs(sy / ss)) << m;
  }
}

TEST(PiecewiseDirectStandardization, ChannelsBeyondTheSourceKeepZeroRows) {
  const pls_test::Data d = pls_test::make_data(10, 7, 1, 9);
  Context ctx;
  PdsResult out;
  // Target channels 4 to 6 lie more than h = 1 beyond the last of three source channels.
  ASSERT_EQ(fit_pds(ctx, rowmajor(d.X.data(), 10, 3), {const_cast<double*>(d.X.data()), 10, 7, 7, 1, QMX_DTYPE_F64, 0},
                    1, out),
            QMX_STATUS_OK);
  ASSERT_EQ(out.transform.size(), 21u);
  EXPECT_NE(out.transform[3 * 3 + 2], 0.0);
  for (int m = 4; m < 7; ++m) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(out.transform[m * 3 + k], 0.0);
  }
  // No source channel at all.
  ASSERT_EQ(fit_pds(ctx, rowmajor(d.X, 10, 0), d.x_view(), 2, out), QMX_STATUS_OK);
  EXPECT_TRUE(out.transform.empty());
}

TEST(CalibrationTransfer, ApplyWidthRules) {
  DsResult ds;
  ds.transform = {1, 2, 3, 4, 5, 6};  // 3 x 2
  ds.bias = {10, 20};
  const std::vector<double> x3 = {1, 0, -1, 2, 1, 0}, x4(8, 1.0);
  std::vector<double> out = {99};
  EXPECT_EQ(apply_ds(ds, rowmajor(x4, 2, 4), out), QMX_STATUS_SHAPE_MISMATCH);
  ASSERT_EQ(apply_ds(ds, rowmajor(x3, 2, 3), out), QMX_STATUS_OK);
  EXPECT_EQ(out, (std::vector<double>{10 + 1 - 5, 20 + 2 - 6, 10 + 2 + 3, 20 + 4 + 4}));
  ASSERT_EQ(apply_ds(ds, rowmajor(x3, 0, 3), out), QMX_STATUS_OK);
  EXPECT_TRUE(out.empty());

  PdsResult pds;
  pds.transform = {1, 2, 3, 4, 5, 6};  // fitted as 2 x 3
  // Read against two columns it is three rows of two: width 3.
  const std::vector<double> x2 = {1, 1, 2, -1};
  ASSERT_EQ(apply_pds(pds, rowmajor(x2, 2, 2), out), QMX_STATUS_OK);
  EXPECT_EQ(out, (std::vector<double>{3, 7, 11, 0, 2, 4}));
  EXPECT_EQ(apply_pds(pds, rowmajor(x4, 2, 4), out), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(apply_pds(pds, rowmajor(x4, 2, 0), out), QMX_STATUS_SHAPE_MISMATCH);
  ASSERT_EQ(apply_pds(pds, rowmajor(x3, 2, 3), out), QMX_STATUS_OK);
  EXPECT_EQ(out, (std::vector<double>{1 - 3, 4 - 6, 2 + 2, 8 + 5}));
  // Strided views are read through their strides.
  const double colmajor[6] = {1, 2, 0, 1, -1, 0};  // rows (1, 0, -1) and (2, 1, 0)
  ASSERT_EQ(apply_pds(pds, {const_cast<double*>(colmajor), 2, 3, 1, 2, QMX_DTYPE_F64, 0}, out), QMX_STATUS_OK);
  EXPECT_EQ(out, (std::vector<double>{1 - 3, 4 - 6, 2 + 2, 8 + 5}));
}

}  // namespace

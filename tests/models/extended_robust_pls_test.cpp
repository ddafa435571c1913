// Robust PLS: partial robust M-regression and the Huber-reweighted legacy path, their
// checks, iteration counts and order statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/robust_pls_deep.hpp"
#include "fixtures/robust_pls_long_double.hpp"
#include "models/extended/robust_pls.hpp"
#include "pls_test_support.hpp"
#include "rng/splitmix64.hpp"

namespace {

using ext_test::Config;
using ext_test::Context;
using ext_test::rowmajor;
using ext_test::WeightedPlsResult;

Config robust_config(int32_t legacy, int32_t n_components = 2) {
  Config c;
  c.robust_pls_legacy = legacy;
  c.n_components = n_components;
  return c;
}

// Data with two gross outliers in y.
pls_test::Data contaminated(int64_t n, int64_t p, uint64_t seed) {
  pls_test::Data d = pls_test::make_data(n, p, 1, seed);
  d.Y[1] += 40.0;
  d.Y[n - 2] -= 25.0;
  return d;
}

WeightedPlsResult fit(const Config& config, const pls_test::Data& d, double k, int32_t max_iter) {
  Context ctx;
  WeightedPlsResult out;
  EXPECT_EQ(qmx::core::fit_robust_pls(ctx, config, d.x_view(), d.y_view(), k, max_iter, out), QMX_STATUS_OK)
      << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  return out;
}

void expect_same(const WeightedPlsResult& a, const WeightedPlsResult& b) {
  EXPECT_EQ(a.coefficients, b.coefficients);
  EXPECT_EQ(a.x_mean, b.x_mean);
  EXPECT_EQ(a.y_mean, b.y_mean);
  EXPECT_EQ(a.n_components, b.n_components);
}

TEST(RobustPls, OrderStatistics) {
  // Huber takes position floor(n/2), partial robust M-regression the mean of the middle two.
  const qmx::core::robust::HuberScale h = qmx::core::robust::huber_scale({4, 1, 3, 2});
  EXPECT_EQ(h.m, 3.0);
  EXPECT_DOUBLE_EQ(h.s, 4.4478);
  EXPECT_EQ(qmx::core::robust::huber_scale({1e-13, 0, 5e-13}).s, 1.4826);
  struct Case {
    std::vector<double> v;
    double median;
  };
  const Case cases[] = {{{}, 0.0}, {{7}, 7.0}, {{4, 1, 3, 2}, 2.5}, {{5, -1, 2}, 2.0}, {{2, 2, 9, 2}, 2.0}};
  for (const Case& c : cases) EXPECT_EQ(qmx::core::robust::r_median(c.v), c.median) << c.v.size();
}

TEST(RobustPls, ScoreCentresAreRecycledInColumnMajorOrder) {
  // n = 3, A = 2: elements (0,0), (1,0), (2,0), (0,1), (1,1), (2,1) meet tau_0, tau_1,
  // tau_0, tau_1, tau_0, tau_1.
  const std::vector<double> Tu = {1, 10, 2, 20, 3, 30};  // rows (1, 10), (2, 20), (3, 30)
  const std::vector<double> tau = {0.5, 4.0};
  std::vector<double> e;
  qmx::core::robust::score_distances(Tu, 3, 2, tau, e);
  const double want[3] = {std::sqrt((1 - 0.5) * (1 - 0.5) + (10 - 4.0) * (10 - 4.0)),
                          std::sqrt((2 - 4.0) * (2 - 4.0) + (20 - 0.5) * (20 - 0.5)),
                          std::sqrt((3 - 0.5) * (3 - 0.5) + (30 - 4.0) * (30 - 4.0))};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(e[i], want[i]) << i;
}

TEST(RobustPls, TuningConstantChecks) {
  const pls_test::Data d = pls_test::make_data(8, 3, 1);
  for (const int32_t legacy : {0, 1}) {
    for (const double k : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
      SCOPED_TRACE(testing::Message() << "legacy " << legacy << ", k " << k);
      Context ctx;
      WeightedPlsResult out;
      EXPECT_EQ(qmx::core::fit_robust_pls(ctx, robust_config(legacy), d.x_view(), d.y_view(), k, 10, out),
                QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_STREQ(ctx.error, legacy ? "huber_k must be > 0" : "fairct must be > 0");
    }
  }
}

TEST(RobustPls, PartialRobustMShapeChecks) {
  const pls_test::Data two = pls_test::make_data(8, 3, 2);
  const pls_test::Data one = pls_test::make_data(8, 3, 1);
  struct Case {
    const char* name;
    qmx_matrix_view_t X, Y;
    const char* message;
  };
  const Case cases[] = {
      {"two responses", two.x_view(), two.y_view(), "partial robust M-regression requires a single y column"},
      {"one row", rowmajor(one.X, 1, 3), rowmajor(one.Y, 1, 1),
       "n_components must yield at least one latent direction"},
      {"no feature", rowmajor(one.X, 8, 0), one.y_view(), "X must be non-empty"},
      {"no row", rowmajor(one.X, 0, 3), rowmajor(one.Y, 0, 1), "X must be non-empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    WeightedPlsResult out;
    EXPECT_EQ(qmx::core::fit_robust_pls(ctx, robust_config(0), c.X, c.Y, 4.0, 10, out), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(out.n_features, 0);
  }
}

// Both methods once clamped a count past min(n, p) and reported success with fewer
// components than asked; they refuse it now as PLS regression does. The bound itself fits.
TEST(RobustPls, RefusesComponentCountsPastTheBound) {
  struct Case {
    int32_t legacy;
    int64_t n, p;
    int32_t components;
    const char* message;  // null: fits
  };
  const Case cases[] = {
      {0, 20, 70, 20, "n_components upper bound is 19; got 20"},
      {0, 20, 70, 22, "n_components upper bound is 19; got 22"},
      {0, 30, 6, 7, "n_components upper bound is 6; got 7"},
      {1, 20, 70, 20, "n_components upper bound is 19; got 20"},
      {1, 30, 6, 7, "n_components upper bound is 6; got 7"},
      {0, 20, 70, 19, nullptr},
      {0, 30, 6, 6, nullptr},
      {1, 20, 70, 19, nullptr},
      {1, 30, 6, 6, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "legacy " << c.legacy << ", " << c.components << " components on " << c.n
                                    << " x " << c.p);
    const pls_test::Data d = pls_test::make_data(c.n, c.p, 1, 61);
    Context ctx;
    WeightedPlsResult out;
    const qmx_status_t s =
        qmx::core::fit_robust_pls(ctx, robust_config(c.legacy, c.components), d.x_view(), d.y_view(), 1.345, 3, out);
    if (c.message == nullptr) {
      EXPECT_EQ(s, QMX_STATUS_OK) << ctx.error;
      EXPECT_EQ(out.n_features, c.p);
      continue;
    }
    EXPECT_EQ(s, QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(out.n_features, 0);
    EXPECT_TRUE(out.coefficients.empty());
  }
}

TEST(RobustPls, PartialRobustMIterationCounts) {
  const pls_test::Data d = contaminated(30, 6, 51);
  // No pass: zero coefficients, the intercept the median of y.
  const WeightedPlsResult none = fit(robust_config(0), d, 4.0, 1);
  EXPECT_EQ(none.coefficients, std::vector<double>(6, 0.0));
  EXPECT_EQ(none.x_mean, std::vector<double>(6, 0.0));
  EXPECT_EQ(none.y_mean, std::vector<double>{qmx::core::robust::r_median(d.Y)});
  EXPECT_EQ(none.n_targets, 1);
  EXPECT_EQ(none.n_components, 2);

  // max_iter 2 runs exactly one pass, 3 a second; 0 and -3 take the default cap of 30.
  const WeightedPlsResult one_pass = fit(robust_config(0), d, 4.0, 2);
  const WeightedPlsResult two_passes = fit(robust_config(0), d, 4.0, 3);
  EXPECT_NE(one_pass.coefficients, two_passes.coefficients);
  expect_same(fit(robust_config(0), d, 4.0, 0), fit(robust_config(0), d, 4.0, 30));
  expect_same(fit(robust_config(0), d, 4.0, -3), fit(robust_config(0), d, 4.0, 30));
}

// The outliers barely move the robust fit: its predictions of the clean rows stay close to
// those of a fit on the clean data, much closer than plain SIMPLS manages.
TEST(RobustPls, PartialRobustMResistsOutliers) {
  const pls_test::Data clean = pls_test::make_data(40, 5, 1, 52);
  pls_test::Data dirty = clean;
  dirty.Y[3] += 60.0;
  dirty.Y[17] -= 45.0;
  dirty.Y[30] += 50.0;
  const WeightedPlsResult robust = fit(robust_config(0, 3), dirty, 4.0, 0);
  std::vector<double> plain;
  const uint64_t A = 3;
  plain = ext_test::kernel_on_centred(dirty.X, dirty.Y, 40, 5, 1, A);
  const std::vector<double> reference = ext_test::kernel_on_centred(clean.X, clean.Y, 40, 5, 1, A);
  double robust_gap = 0.0, plain_gap = 0.0;
  for (int j = 0; j < 5; ++j) {
    robust_gap += std::fabs(robust.coefficients[j] - reference[j]);
    plain_gap += std::fabs(plain[j] - reference[j]);
  }
  EXPECT_LT(robust_gap, 0.25 * plain_gap);
}

TEST(RobustPls, HuberIterationCounts) {
  const pls_test::Data d = contaminated(20, 5, 53);
  // One fit is the unweighted sample-weighted fit.
  Context ctx;
  WeightedPlsResult unweighted;
  ASSERT_EQ(qmx::core::fit_weighted_pls(ctx, robust_config(1), d.x_view(), d.y_view(), std::vector<double>(20, 1.0),
                                        unweighted),
            QMX_STATUS_OK);
  expect_same(fit(robust_config(1), d, 1.345, 1), unweighted);
  // Reweighting changes the model; 0 and -3 run five fits.
  EXPECT_NE(fit(robust_config(1), d, 1.345, 2).coefficients, unweighted.coefficients);
  expect_same(fit(robust_config(1), d, 1.345, 0), fit(robust_config(1), d, 1.345, 5));
  expect_same(fit(robust_config(1), d, 1.345, -3), fit(robust_config(1), d, 1.345, 5));

  // A perfect fit keeps every weight at 1.
  std::vector<double> x(10), y(10);
  for (int i = 0; i < 10; ++i) {
    x[i] = 0.25 * i;
    y[i] = 2.0 * x[i] + 1.0;
  }
  pls_test::Data line;
  line.n = 10;
  line.p = 1;
  line.q = 1;
  line.X = x;
  line.Y = y;
  expect_same(fit(robust_config(1, 1), line, 1.345, 4), fit(robust_config(1, 1), line, 1.345, 1));
}

// Residual sizes 1, 2, 3, 4 around the first fit (y = 10 + 0.5 x plus residuals 1, -2, -3, 4,
// which are orthogonal to 1 and x): the scale is 1.4826 * 3, and with huber_k 0.5 the two
// largest residuals are down-weighted. The second fit's one component on one column is the
// least-squares slope of the weighted rows: centred on the weighted means, scaled by the roots
// of the weights, centred again by their plain means.
TEST(RobustPls, HuberWeightsFromTheUpperMiddleResidual) {
  const std::vector<double> x = {3, 0, 1, 0}, y = {12.5, 8, 7.5, 14};
  Context ctx;
  WeightedPlsResult out;
  ASSERT_EQ(qmx::core::fit_robust_pls(ctx, robust_config(1, 1), rowmajor(x, 4, 1), rowmajor(y, 4, 1), 0.5, 2, out),
            QMX_STATUS_OK)
      << ctx.error;
  const double sk = 1.4826 * 3.0 * 0.5;
  const double w[4] = {1.0, 1.0, sk / 3.0, sk / 4.0};
  double sw = 0.0, mx = 0.0, my = 0.0;
  for (int i = 0; i < 4; ++i) {
    sw += w[i];
    mx += w[i] * x[i];
    my += w[i] * y[i];
  }
  mx /= sw;
  my /= sw;
  double xs[4], ys[4], cx = 0.0, cy = 0.0;
  for (int i = 0; i < 4; ++i) {
    xs[i] = (x[i] - mx) * std::sqrt(w[i]);
    ys[i] = (y[i] - my) * std::sqrt(w[i]);
    cx += xs[i] / 4;
    cy += ys[i] / 4;
  }
  double sxy = 0.0, sxx = 0.0;
  for (int i = 0; i < 4; ++i) {
    sxy += (xs[i] - cx) * (ys[i] - cy);
    sxx += (xs[i] - cx) * (xs[i] - cx);
  }
  EXPECT_NEAR(out.y_mean[0], my, 1e-13);
  EXPECT_NEAR(out.x_mean[0], mx, 1e-14);
  ASSERT_EQ(out.coefficients.size(), 1u);
  EXPECT_NEAR(out.coefficients[0], sxy / sxx, 1e-13);
}

// Spectra of three overlapping bands on a baseline, n training rows and 6 more to predict,
// with a response linear in the band concentrations plus a little noise.
struct Spectra {
  int64_t n = 0, p = 0;
  std::vector<double> X, y, X_new;
};

Spectra band_spectra(int64_t n, int64_t p, uint64_t seed) {
  qmx::rng::SplitMix64 rng(seed);
  const auto uniform = [&] { return rng.next_double(); };
  const auto row = [&](std::vector<double>& out, double* conc) {
    const double tilt = 0.04 * (uniform() - 0.5);
    for (int k = 0; k < 3; ++k) conc[k] = 0.1 + 0.9 * uniform();
    for (int64_t j = 0; j < p; ++j) {
      const double wl = static_cast<double>(j) / static_cast<double>(p - 1);
      double v = 0.3 + tilt * wl + 0.01 * (uniform() - 0.5);
      for (int k = 0; k < 3; ++k) {
        const double d = (wl - (0.15 + 0.35 * k)) / 0.06;
        v += conc[k] * std::exp(-0.5 * d * d);
      }
      out.push_back(v);
    }
  };
  Spectra s;
  s.n = n;
  s.p = p;
  double conc[3];
  for (int64_t i = 0; i < n; ++i) {
    row(s.X, conc);
    s.y.push_back(0.8 * conc[0] - 0.5 * conc[1] + 0.3 * conc[2] + 0.02 * (uniform() - 0.5));
  }
  for (int i = 0; i < 6; ++i) row(s.X_new, conc);
  return s;
}

// b0 + x . b for every row of X (n x p).
std::vector<double> predictions(const WeightedPlsResult& r, const std::vector<double>& X, int64_t p) {
  std::vector<double> out;
  for (size_t i = 0; i * static_cast<size_t>(p) < X.size(); ++i) {
    double s = r.y_mean[0];
    for (int64_t j = 0; j < p; ++j) s += X[i * p + j] * r.coefficients[j];
    out.push_back(s);
  }
  return out;
}

std::vector<double> times(std::vector<double> v, double c) {
  for (double& x : v) x *= c;
  return v;
}

// Up to the row count: components beyond what the weighted data hold were rounding noise of
// X^T y, and a one-ulp change of X moved the predictions by up to 1e13 times the spread of y.
// Every count here is held by the weighted rows (the last two only where the residuals are
// deflated, which once refused them): served, the predictions do not move, and X in other
// binary units gives exactly the scaled coefficients.
TEST(RobustPls, PartialRobustMUpToTheRowCount) {
  struct Case {
    int64_t n, p;
    int32_t components;
    uint64_t seed;
  };
  const Case cases[] = {{20, 70, 17, 31}, {20, 70, 18, 31}, {20, 70, 19, 31}, {22, 70, 20, 5},
                        {22, 70, 21, 5},  {28, 134, 23, 8}, {28, 134, 27, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.components << " components on " << c.n << " rows");
    const Spectra d = band_spectra(c.n, c.p, c.seed);
    const auto fit_scaled = [&](double factor) {
      const std::vector<double> X = times(d.X, factor);
      return fit(robust_config(0, c.components), pls_test::Data{c.n, c.p, 1, X, d.y}, 1.345, 5);
    };
    const WeightedPlsResult base = fit_scaled(1.0);
    EXPECT_EQ(base.n_components, c.components);
    const std::vector<double> want = predictions(base, d.X_new, c.p);
    const double spread = *std::max_element(d.y.begin(), d.y.end()) - *std::min_element(d.y.begin(), d.y.end());
    const double nudge = 1.0 + 0x1p-52;
    const std::vector<double> moved = predictions(fit_scaled(nudge), times(d.X_new, nudge), c.p);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(moved[i], want[i], 1e-6 * spread) << "row " << i;
    for (const int k : {-40, -7, 9, 60}) {
      const WeightedPlsResult scaled = fit_scaled(std::ldexp(1.0, k));
      EXPECT_EQ(scaled.coefficients, times(base.coefficients, std::ldexp(1.0, -k))) << "X 2^" << k;
      EXPECT_EQ(scaled.y_mean, base.y_mean) << "X 2^" << k;
    }
  }
}

// The fit runs in the units of X and y: X and y at either end of the doubles (times 2^960 or
// 2^-1000, where products of the passes left the normal range and the fit refused component 0
// or served answers half of y's spread off) give exactly the scaled coefficients and
// intercept, on the SIMPLS step and on the deflating one. Coefficients beyond the doubles in
// the data's units are refused.
TEST(RobustPls, PartialRobustMInTheUnitsOfTheData) {
  struct Case {
    int64_t n, p;
    int32_t components;
    uint64_t seed;
  };
  for (const Case& c : {Case{12, 30, 4, 11}, Case{22, 70, 21, 5}}) {
    SCOPED_TRACE(testing::Message() << c.components << " components on " << c.n << " rows");
    const Spectra d = band_spectra(c.n, c.p, c.seed);
    const auto fit_scaled = [&](int kx, int ky) {
      const std::vector<double> X = times(d.X, std::ldexp(1.0, kx)), y = times(d.y, std::ldexp(1.0, ky));
      return fit(robust_config(0, c.components), pls_test::Data{c.n, c.p, 1, X, y}, 1.345, 5);
    };
    const WeightedPlsResult base = fit_scaled(0, 0);
    for (const auto& [kx, ky] : {std::pair{960, 0}, {-1000, 0}, {0, 960}, {0, -1000}, {-20, 20}, {500, 400}}) {
      SCOPED_TRACE(testing::Message() << "X 2^" << kx << ", y 2^" << ky);
      const WeightedPlsResult scaled = fit_scaled(kx, ky);
      EXPECT_EQ(scaled.coefficients, times(base.coefficients, std::ldexp(1.0, ky - kx)));
      EXPECT_EQ(scaled.y_mean, times(base.y_mean, std::ldexp(1.0, ky)));
    }
  }
  const Spectra d = band_spectra(12, 30, 11);
  const std::vector<double> X = times(d.X, 0x1p-1000), y = times(d.y, 0x1p+1000);
  const pls_test::Data data{12, 30, 1, X, y};
  Context ctx;
  WeightedPlsResult out;
  EXPECT_EQ(qmx::core::fit_robust_pls(ctx, robust_config(0, 4), data.x_view(), data.y_view(), 1.345, 5, out),
            QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "robust PLS coefficients leave the range of normal doubles in the units of X and y");
  EXPECT_TRUE(out.coefficients.empty());
}

// X of rank 2 (integer rows a_i u + b_i v on an offset, centred by medians) and y exactly
// a_i - 2 b_i: every positive weighting fits y exactly by the components the weighted data
// hold. Asked for more, the fit refuses, naming the component where they ended: what would
// follow is rounding noise, which took a direction outside the span of the rows.
TEST(RobustPls, PartialRobustMRefusesPastWhereTheDataEnd) {
  const int64_t n = 12, p = 8;
  const double u[p] = {1, 2, 0, -1, 3, 1, 0, 2}, v[p] = {0, 1, 1, 2, -1, 3, 1, -2};
  std::vector<double> X, y;
  for (int64_t i = 0; i < n; ++i) {
    const double a = static_cast<double>(i % 5) - 2.0, b = static_cast<double>((3 * i) % 7) - 3.0;
    for (int64_t j = 0; j < p; ++j) X.push_back(10.0 + a * u[j] + b * v[j]);
    y.push_back(a - 2.0 * b);
  }
  const pls_test::Data d{n, p, 1, X, y};
  const WeightedPlsResult at_rank = fit(robust_config(0, 3), d, 1.345, 5);
  // A row outside the rows' span: coefficients with a part outside it show.
  const std::vector<double> off_span = {1.0, -3.0, 2.0, 0.5, 4.0, -1.0, 2.5, 0.0};
  const double want = predictions(at_rank, off_span, p)[0];
  const std::vector<double> fitted = predictions(at_rank, X, p);
  for (int64_t i = 0; i < n; ++i) EXPECT_NEAR(fitted[i], y[i], 1e-12) << "row " << i;
  EXPECT_TRUE(std::isfinite(want));
  for (const int32_t components : {4, 7}) {
    SCOPED_TRACE(components);
    Context ctx;
    WeightedPlsResult r;
    EXPECT_EQ(qmx::core::fit_robust_pls(ctx, robust_config(0, components), d.x_view(), d.y_view(), 1.345, 5, r),
              QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, "PRM covariance vanished at component 3");
    EXPECT_TRUE(r.coefficients.empty());
  }
  // Constant y: no weight vector at all, zero coefficients and the median as intercept.
  const WeightedPlsResult flat = fit(robust_config(0, 3), pls_test::Data{n, p, 1, X, std::vector<double>(n, 2.5)},
                                     1.345, 5);
  EXPECT_EQ(flat.coefficients, std::vector<double>(p, 0.0));
  EXPECT_EQ(flat.y_mean, std::vector<double>{2.5});
}

// Small wide spectra near the row count (tests/fixtures/gen_robust_pls_deep.py, 256-bit
// mpmath): the later passes weight a few rows by 1e-4 down to 1e-9, and the components those
// rows carry enter X^T y with the square of that, below what the SIMPLS step's deflated s keeps
// of X^T y's rounding; it refused them (naming a component below counts it served). With the
// rows' components taken in double-double arithmetic they are within 1e-12 of y's spread of the
// exact answer (6e-14 at most on the small sets). Where the rows of the last pass are scaled by
// 1e-17 and less, the components those rows carry are below the rounding of the doubles they
// came from: refused, naming the component.
TEST(RobustPls, PartialRobustMDeepComponentsAgainstExact) {
  namespace ref = robust_pls_deep;
  struct Set {
    int64_t n, p;
    const double *X, *y;
    int32_t components;
    const double* want;  // null: refused with a message starting with `refused`
    double tolerance;    // of y's spread
    const char* refused;
  };
  const Set sets[] = {
      {12, 24, ref::kX0_12, ref::kY0_12, 10, ref::kPredictions0_12_10, 1e-12, nullptr},
      {12, 24, ref::kX0_12, ref::kY0_12, 11, ref::kPredictions0_12_11, 1e-12, nullptr},
      {14, 30, ref::kX10_14, ref::kY10_14, 12, ref::kPredictions10_14_12, 1e-12, nullptr},
      {14, 30, ref::kX10_14, ref::kY10_14, 13, ref::kPredictions10_14_13, 1e-12, nullptr},
      {12, 24, ref::kX84_12, ref::kY84_12, 9, ref::kPredictions84_12_9, 1e-12, nullptr},
      {12, 24, ref::kX84_12, ref::kY84_12, 10, nullptr, 0.0, "PRM covariance vanished at component 9"},
      {12, 24, ref::kX84_12, ref::kY84_12, 11, nullptr, 0.0, "PRM covariance vanished at component 9"},
      // Residuals of 1e-11 of y weigh the later passes: the double-double residuals keep
      // their digits at 48 and 49 components (long double residuals left 48 components 3e-6
      // of y's spread off).
      {50, 110, ref::kX0_50, ref::kY0_50, 48, ref::kPredictions0_50_48, 1e-9, nullptr},
      {50, 110, ref::kX0_50, ref::kY0_50, 49, ref::kPredictions0_50_49, 1e-9, nullptr},
  };
  for (const Set& set : sets) {
    SCOPED_TRACE(testing::Message() << set.components << " components on " << set.n << " x " << set.p);
    const std::vector<double> X(set.X, set.X + set.n * set.p), y(set.y, set.y + set.n);
    const pls_test::Data d{set.n, set.p, 1, X, y};
    if (set.want == nullptr) {
      Context ctx;
      WeightedPlsResult out;
      EXPECT_EQ(qmx::core::fit_robust_pls(ctx, robust_config(0, set.components), d.x_view(), d.y_view(), 1.345, 5,
                                          out),
                QMX_STATUS_NUMERICAL_FAILURE);
      EXPECT_EQ(std::string(ctx.error).rfind(set.refused, 0), 0u) << ctx.error;
      EXPECT_TRUE(out.coefficients.empty());
      continue;
    }
    const double spread = *std::max_element(y.begin(), y.end()) - *std::min_element(y.begin(), y.end());
    const std::vector<double> got = predictions(fit(robust_config(0, set.components), d, 1.345, 5), X, set.p);
    for (int64_t i = 0; i < set.n; ++i) {
      EXPECT_NEAR(got[static_cast<size_t>(i)], set.want[i], set.tolerance * spread) << "row " << i;
    }
  }
}

// Breast-cancer rows (tests/fixtures/gen_robust_pls_long_double.py, scikit-learn's data), their
// columns in mixed units and never scaled: X shrinks the later components' directions by many
// orders, so what a deflation of s leaves along the earlier directions, far below half the
// digits of s, comes back amplified in the next score. Against the definition evaluated in
// long double with s kept orthogonal to the earlier directions (as exact arithmetic leaves
// it): within 1e-9 of y's spread at 9, 12 and 15 components, where deflating s again only
// past a rounding estimate left 5.9e-9, 1.4e-8 and 9e-6.
TEST(RobustPls, PartialRobustMAgainstLongDouble) {
  namespace ref = robust_pls_long_double;
  const std::vector<double> X(ref::kX, ref::kX + ref::kN * ref::kP), y(ref::kY, ref::kY + ref::kN);
  const pls_test::Data d{ref::kN, ref::kP, 1, X, y};
  const double* want[] = {ref::kPredictions9, ref::kPredictions12, ref::kPredictions15};
  const double spread = *std::max_element(y.begin(), y.end()) - *std::min_element(y.begin(), y.end());
  for (size_t c = 0; c < std::size(ref::kCounts); ++c) {
    SCOPED_TRACE(testing::Message() << ref::kCounts[c] << " components");
    const std::vector<double> got = predictions(fit(robust_config(0, ref::kCounts[c]), d, 1.345, 5), X, ref::kP);
    for (int i = 0; i < ref::kN; ++i) EXPECT_NEAR(got[static_cast<size_t>(i)], want[c][i], 1e-9 * spread) << "row " << i;
  }
}

}  // namespace

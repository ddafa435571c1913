// Continuum regression: its tau check, the column-scaling form against the kernel, the
// spectral form against an initial matrix from NumPy, degenerate data. Its tau = 1 form
// against R: extended_variants_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "core/simd.hpp"
#include "extended_test_support.hpp"
#include "fixtures/continuum_collinear.hpp"
#include "fixtures/continuum_deep_counts.hpp"
#include "fixtures/continuum_every_count.hpp"
#include "fixtures/continuum_graded.hpp"
#include "fixtures/continuum_last_counts.hpp"
#include "fixtures/continuum_last_units.hpp"
#include "fixtures/continuum_own_units.hpp"
#include "fixtures/continuum_units.hpp"
#include "fixtures/extended_variants_sklearn.hpp"
#include "models/extended/continuum_regression.hpp"
#include "pls_test_support.hpp"

namespace {

using ext_test::config_with;
using ext_test::Context;
using ext_test::rowmajor;
using ext_test::WeightedPlsResult;
using qmx::core::fit_continuum_regression;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A spectral fit's status, its message, and how far its predictions lie from a reference over the
// reference's spread (infinite where the fit is refused).
struct SpectralFit {
  qmx_status_t status;
  std::string error;
  double off;
};

// The spectral form fitted with `components` at tau on X (n x p) and Y (n x q), its predictions for
// the `rows` rows of Xnew against `want` (rows x q; the larger distance over the targets, each over
// its own spread).
SpectralFit spectral_fit(const double* X, const double* Y, int64_t n, int64_t p, double tau, int32_t components,
                         const double* Xnew, int64_t rows, const double* want, int64_t q = 1) {
  Context ctx;
  WeightedPlsResult out;
  const std::vector<double> Xv(X, X + n * p), Yv(Y, Y + n * q);
  const qmx_status_t status = fit_continuum_regression(ctx, config_with(components, QMX_SOLVER_SIMPLS),
                                                       rowmajor(Xv, n, p), rowmajor(Yv, n, q), tau, out);
  if (status != QMX_STATUS_OK) return {status, ctx.error, INFINITY};
  double off = 0.0;
  for (int64_t m = 0; m < q; ++m) {
    double lo = INFINITY, hi = -INFINITY, worst = 0.0;
    for (int64_t i = 0; i < rows; ++i) {
      double prediction = out.y_mean[static_cast<size_t>(m)];
      for (int64_t j = 0; j < p; ++j) {
        prediction += (Xnew[i * p + j] - out.x_mean[static_cast<size_t>(j)]) *
                      out.coefficients[static_cast<size_t>(j * q + m)];
      }
      const double w = want[i * q + m];
      lo = std::min(lo, w);
      hi = std::max(hi, w);
      worst = std::max(worst, std::fabs(prediction - w));
    }
    off = std::max(off, worst / (hi - lo));
  }
  return {status, "", off};
}

// spectral_fit's distance from `want` (infinite, with the failure noted, where the fit is refused).
double spectral_fit_off(const double* X, const double* y, int64_t n, int64_t p, double tau, int32_t components,
                        const double* Xnew, int64_t rows, const double* want) {
  const SpectralFit fit = spectral_fit(X, y, n, p, tau, components, Xnew, rows, want);
  if (fit.status != QMX_STATUS_OK) ADD_FAILURE() << "status " << fit.status << ": " << fit.error;
  return fit.off;
}

// A count held to its reference: served within max(1e-6, 20 x `moves`, what a one-ulp nudge of X
// moves the reference), or refused (7, or 8 for a tie within S's rounding) only where some component
// up to it stands within 1e3 eps of |S0| (`smallest`, |S_a| / |S0|). Returns the fit.
SpectralFit expect_count_held(const double* X, const double* Y, int64_t n, int64_t p, double tau, int32_t components,
                              const double* Xnew, int64_t rows, const double* want, double moves, double smallest,
                              int64_t q = 1) {
  constexpr double kEps = 2.220446049250313e-16;
  const SpectralFit got = spectral_fit(X, Y, n, p, tau, components, Xnew, rows, want, q);
  if (got.status == QMX_STATUS_OK) {
    EXPECT_LE(got.off, std::max(1e-6, 20.0 * moves));
  } else {
    EXPECT_TRUE(got.status == QMX_STATUS_NUMERICAL_FAILURE || got.status == QMX_STATUS_CONVERGENCE_FAILED)
        << got.status << ": " << got.error;
    EXPECT_LT(smallest, 1e3 * kEps) << got.error;
  }
  return got;
}

// A set of spectral fits against references: X (n x p), Y (n x q), the new rows and the fits (each
// with its tau, count and predictions).
template <class Fit>
struct ReferenceSet {
  const char* name;
  const double *X, *y, *Xnew;
  int64_t n, p;
  const Fit* fits;
  size_t count;
  int64_t q = 1;
};

// Every fit of every set within `bound(fit)` of its reference over its spread.
template <class Fit, class Bound>
void expect_fits_within(std::initializer_list<ReferenceSet<Fit>> sets, int64_t rows, Bound bound) {
  for (const ReferenceSet<Fit>& set : sets) {
    for (size_t f = 0; f < set.count; ++f) {
      const Fit& fit = set.fits[f];
      SCOPED_TRACE(std::string(set.name) + ", tau " + std::to_string(fit.tau) + ", " +
                   std::to_string(fit.components) + " components");
      EXPECT_LE(spectral_fit_off(set.X, set.y, set.n, set.p, fit.tau, fit.components, set.Xnew, rows, fit.predictions),
                bound(fit));
    }
  }
}

TEST(ContinuumRegression, RefusedTauLeavesTheRecordAsItWas) {
  const pls_test::Data d = pls_test::make_data(12, 5, 2);
  Context ctx;
  WeightedPlsResult out;
  ASSERT_EQ(fit_continuum_regression(ctx, config_with(2), d.x_view(), d.y_view(), 0.5, out), QMX_STATUS_OK);
  const WeightedPlsResult before = out;
  for (const double tau : {-0.1, 1.5, kNaN}) {
    SCOPED_TRACE(tau);
    for (const qmx_solver_t solver : {QMX_SOLVER_NIPALS, QMX_SOLVER_SIMPLS}) {
      EXPECT_EQ(fit_continuum_regression(ctx, config_with(2, solver), d.x_view(), d.y_view(), tau, out),
                QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_STREQ(ctx.error, "tau must be in [0, 1]");
      EXPECT_EQ(out.n_components, before.n_components);
      EXPECT_EQ(out.coefficients, before.coefficients);
      EXPECT_EQ(out.x_mean, before.x_mean);
    }
  }
  // Checks after tau empty the record first.
  std::vector<double> X_nan = d.X;
  X_nan[3] = kNaN;
  EXPECT_EQ(fit_continuum_regression(ctx, config_with(2), rowmajor(X_nan, 12, 5), d.y_view(), 1.0, out),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "X must be a finite F64 row-major matrix");
  EXPECT_EQ(out.n_components, 0);
  EXPECT_TRUE(out.coefficients.empty());
  EXPECT_EQ(fit_continuum_regression(ctx, config_with(2), d.x_view(), rowmajor(d.Y.data(), 11, 2), 1.0, out),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "X and Y must have the same number of rows");
}

TEST(ContinuumRegression, ColumnFormWithTauZeroIsTheKernelOnCentredData) {
  const pls_test::Data d = pls_test::make_data(15, 7, 2, 4);
  Context ctx;
  WeightedPlsResult out;
  ASSERT_EQ(fit_continuum_regression(ctx, config_with(3), d.x_view(), d.y_view(), 0.0, out), QMX_STATUS_OK);
  EXPECT_EQ(out.coefficients, ext_test::kernel_on_centred(d.X, d.Y, 15, 7, 2, 3));
  EXPECT_EQ(out.n_features, 7);
  EXPECT_EQ(out.n_targets, 2);
  EXPECT_EQ(out.n_components, 3);
  EXPECT_STREQ(ctx.error, "");
}

// Reference: S0 from numpy.linalg.eigh of the smaller Gram matrix with the same eigenvalue
// cut (tests/fixtures/gen_extended_variants_sklearn.py), handed to the SIMPLS variant.
TEST(ContinuumRegression, SpectralFormExtractsFromTheInitialMatrix) {
  using namespace extended_variants_sklearn;
  struct Case {
    const char* name;
    const double *X, *Y, *S0;
    int n, p, q;
    double tau;
  };
  const Case cases[] = {
      {"wide, tau 0.5", kWideX, kWideY, kWideS0_tau05, kWideN, kWideP, kWideQ, 0.5},
      {"wide, tau 1", kWideX, kWideY, kWideS0_tau10, kWideN, kWideP, kWideQ, 1.0},
      {"tall, tau 0.5", kTallX, kTallY, kTallS0_tau05, kTallN, kTallP, kTallQ, 0.5},
  };
  const uint64_t A = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> X(c.X, c.X + c.n * c.p), Y(c.Y, c.Y + c.n * c.q);
    Context ctx;
    WeightedPlsResult out;
    ASSERT_EQ(fit_continuum_regression(ctx, config_with(static_cast<int32_t>(A), QMX_SOLVER_SIMPLS),
                                       rowmajor(X, c.n, c.p), rowmajor(Y, c.n, c.q), c.tau, out),
              QMX_STATUS_OK)
        << ctx.error;
    std::vector<double> want;
    ASSERT_EQ(qmx::core::continuum_helpers::simpls_from_initial_S(
                  ctx, ext_test::centred(X, c.n, c.p), ext_test::centred(Y, c.n, c.q),
                  std::vector<double>(c.S0, c.S0 + c.p * c.q), c.n, c.p, c.q, A, want),
              QMX_STATUS_OK)
        << ctx.error;
    ext_test::expect_near_rel(out.coefficients, want, 1e-9, "coefficients");
  }
}

TEST(ContinuumRegression, SpectralFormWithTauZeroStartsFromTheCrossProduct) {
  // Full-rank tall data: no eigenvalue is cut, so S0 = X^T Y up to rounding.
  const pls_test::Data d = pls_test::make_data(30, 6, 2, 9);
  Context ctx;
  WeightedPlsResult out;
  ASSERT_EQ(fit_continuum_regression(ctx, config_with(3, QMX_SOLVER_SIMPLS), d.x_view(), d.y_view(), 0.0, out),
            QMX_STATUS_OK);
  ext_test::expect_near_rel(out.coefficients, ext_test::kernel_on_centred(d.X, d.Y, 30, 6, 2, 3), 1e-9, "coefficients");
}

TEST(ContinuumRegression, DegenerateData) {
  const pls_test::Data d = pls_test::make_data(10, 4, 2, 5);
  for (const qmx_solver_t solver : {QMX_SOLVER_NIPALS, QMX_SOLVER_SIMPLS}) {
    SCOPED_TRACE(solver);
    Context ctx;
    WeightedPlsResult out;
    // One row holds no component: a count is refused.
    EXPECT_EQ(fit_continuum_regression(ctx, config_with(3, solver), rowmajor(d.X, 1, 4), rowmajor(d.Y, 1, 2), 0.5, out),
              QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, "n_components upper bound is 0; got 3");
    EXPECT_EQ(out.n_components, 0);

    // Y constant: nothing to extract.
    ASSERT_EQ(fit_continuum_regression(ctx, config_with(3, solver), d.x_view(),
                                       rowmajor(std::vector<double>(20, 2.5), 10, 2), 0.7, out),
              QMX_STATUS_OK);
    EXPECT_EQ(out.coefficients, std::vector<double>(8, 0.0));
    EXPECT_EQ(out.n_components, 3);

    // A request past min(p, n - 1) is refused, never cut.
    ASSERT_EQ(fit_continuum_regression(ctx, config_with(4, solver), d.x_view(), d.y_view(), 0.5, out), QMX_STATUS_OK);
    EXPECT_EQ(out.n_components, 4);
    EXPECT_EQ(fit_continuum_regression(ctx, config_with(50, solver), d.x_view(), d.y_view(), 0.5, out),
              QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, "n_components upper bound is 4; got 50");

    // A constant column is left unscaled and keeps a zero coefficient row.
    std::vector<double> X = d.X;
    for (int i = 0; i < 10; ++i) X[i * 4 + 1] = 3.0;
    ASSERT_EQ(fit_continuum_regression(ctx, config_with(2, solver), rowmajor(X, 10, 4), d.y_view(), 1.0, out),
              QMX_STATUS_OK);
    EXPECT_EQ(out.coefficients[2], 0.0);
    EXPECT_EQ(out.coefficients[3], 0.0);
    EXPECT_TRUE(std::isfinite(out.coefficients[0]));
  }
}

TEST(ContinuumRegression, SpectralFormWithOneFeatureIsLeastSquares) {
  // A 1 x 1 Gram matrix needs no rotation; one component of one feature is the OLS slope.
  const std::vector<double> x = {1, 2, 4, 7, 11}, y = {0.5, 1.1, 2.4, 3.2, 6.0};
  Context ctx;
  WeightedPlsResult out;
  ASSERT_EQ(
      fit_continuum_regression(ctx, config_with(1, QMX_SOLVER_SIMPLS), rowmajor(x, 5, 1), rowmajor(y, 5, 1), 0.8, out),
      QMX_STATUS_OK);
  double sxy = 0.0, sxx = 0.0;
  for (int i = 0; i < 5; ++i) {
    sxy += (x[i] - 5.0) * (y[i] - 2.64);
    sxx += (x[i] - 5.0) * (x[i] - 5.0);
  }
  ASSERT_EQ(out.coefficients.size(), 1u);
  EXPECT_NEAR(out.coefficients[0], sxy / sxx, 1e-14);
  EXPECT_EQ(out.n_components, 1);
}

// One column in units of its own (x 1e9) beside spectra. The spectral form cut every direction
// at or below 1e-14 of the largest eigenvalue and stopped rotating at 1e-14 of it, so that the
// directions the other columns make (1e-18 of the largest, which X^T X carries to 1e-16 of
// themselves) were dropped: S0 had rank one, every count above one was refused with 7
// ("SIMPLS covariance vanished at component 1"), and one component lay 3e-9 (tall) and 1.4e-8
// (wide) of the predictions' spread off. Reference: the fit in mpmath at 200 bits on the same
// doubles, a direction cut only where it lies within 1e-14 of both the largest eigenvalue and
// n times its own size (gen_continuum_units.py); a one-ulp nudge of X moves it by at most
// 3.5e-15, and the fits are held to 1e-9 of the spread (the largest off is 3.5e-11, tau 1).
TEST(ContinuumRegression, SpectralFormWithAColumnInOtherUnitsIsTheFitIn200Bits) {
  namespace fx = fixtures::continuum_units;
  expect_fits_within<fx::Fit>(
      {{"tall", fx::kTallX, fx::kTallY, fx::kTallXnew, fx::kTallRows, fx::kTallCols, fx::kTallFits,
        std::size(fx::kTallFits)},
       {"wide", fx::kWideX, fx::kWideY, fx::kWideXnew, fx::kWideRows, fx::kWideCols, fx::kWideFits,
        std::size(fx::kWideFits)}},
      fx::kNew, [](const fx::Fit&) { return 1e-9; });
}

// Columns with copies 1e-11 apart, two targets, one on the differences: the difference
// directions have singular values some 1e-11 of the largest, which X's doubles determine and
// X^T X does not carry (1e-22 of its largest eigenvalue). Taken from X^T X they were cut or
// left to its rounding, and the fits lay 2e-6 .. 4e-4 of the spread off the definition from one
// component. Reference: the definition in mpmath at 256 bits with every direction of positive
// eigenvalue (gen_continuum_collinear.py); each fit within max(1e-6, 20 x the move a one-ulp
// nudge of X makes of it).
TEST(ContinuumRegression, SpectralFormOnNearlyCollinearColumnsIsItsDefinition) {
  namespace fx = fixtures::continuum_collinear;
  struct Set {
    const char* name;
    const double *X, *Y, *Xnew;
    int64_t n, p;
    const fx::Fit* fits;
    size_t count;
  };
  const Set sets[] = {
      {"tall", fx::kTallX, fx::kTallY, fx::kTallXnew, fx::kTallRows, fx::kTallCols, fx::kTallFits,
       std::size(fx::kTallFits)},
      {"wide", fx::kWideX, fx::kWideY, fx::kWideXnew, fx::kWideRows, fx::kWideCols, fx::kWideFits,
       std::size(fx::kWideFits)},
  };
  constexpr int64_t q = fx::kTargets;
  for (const Set& set : sets) {
    const std::vector<double> X(set.X, set.X + set.n * set.p), Y(set.Y, set.Y + set.n * q);
    for (size_t f = 0; f < set.count; ++f) {
      const fx::Fit& fit = set.fits[f];
      SCOPED_TRACE(std::string(set.name) + ", " + std::to_string(fit.components) + " components");
      Context ctx;
      WeightedPlsResult out;
      ASSERT_EQ(fit_continuum_regression(ctx, config_with(fit.components, QMX_SOLVER_SIMPLS), rowmajor(X, set.n, set.p),
                                         rowmajor(Y, set.n, q), fx::kTau, out),
                QMX_STATUS_OK)
          << ctx.error;
      for (int64_t m = 0; m < q; ++m) {
        double lo = INFINITY, hi = -INFINITY, off = 0.0;
        for (int64_t i = 0; i < fx::kNew; ++i) {
          double prediction = out.y_mean[static_cast<size_t>(m)];
          for (int64_t j = 0; j < set.p; ++j) {
            prediction += (set.Xnew[i * set.p + j] - out.x_mean[static_cast<size_t>(j)]) *
                          out.coefficients[static_cast<size_t>(j * q + m)];
          }
          const double want = fit.predictions[i * q + m];
          lo = std::min(lo, want);
          hi = std::max(hi, want);
          off = std::max(off, std::fabs(prediction - want));
        }
        EXPECT_LE(off / (hi - lo), std::max(1e-6, 20.0 * fit.moves)) << "target " << m;
      }
    }
  }
}

// Directions over many decades. Units: columns each in a unit of its own from 1e-8 to 1e8, where
// H's rotations left the small directions bent (S0 some 1e-4 off, fits 1e-6 .. 3e-5 of the spread
// off at tau 0.75) and the later weight vectors, among the small columns, were judged against
// the largest column and refused as vanished scores. Copies: columns 1e-10 and 1e-12 apart with
// the target on the differences, where S0 was judged against the whole of Yc through the small
// directions' factors and refused as vanished from the first component. Reference: the definition
// in mpmath at 256 bits (gen_continuum_graded.py); each fit within max(1e-6, 20 x the move a
// one-ulp nudge of X makes of it).
TEST(ContinuumRegression, SpectralFormOverManyDecadesIsItsDefinition) {
  namespace fx = fixtures::continuum_graded;
  expect_fits_within<fx::Fit>(
      {{"units", fx::kUnitsX, fx::kUnitsY, fx::kUnitsXnew, fx::kUnitsRows, fx::kUnitsCols, fx::kUnitsFits,
        std::size(fx::kUnitsFits)},
       {"copies", fx::kCopiesX, fx::kCopiesY, fx::kCopiesXnew, fx::kCopiesRows, fx::kCopiesCols, fx::kCopiesFits,
        std::size(fx::kCopiesFits)}},
      fx::kNew, [](const fx::Fit& fit) { return std::max(1e-6, 20.0 * fit.moves); });
}

// Tau 1 on columns in units 1e-8 .. 1e8 (a direction 1e-7 of the largest, offset 0 and 3): one
// component is the least-squares fit, which the units do not move; taken from the singular
// directions of the whole matrix, which hold the small columns' parts to the large columns'
// rounding, the fits lay 1.3e-3 .. 3.4e-3 of the spread off. Wide: the last direction the
// centred rows hold (k = n - 1), some 1e4 eps of |S0|, was refused as vanished against the whole
// of S0's rounding, which cannot turn it. Mixed (another draw of the graded columns, tau 0.75 and
// 0.5): the same holding of the small columns made tau 0.75, k 1 some 3e-6 of the spread off.
// Reference: the definition in mpmath at 256 bits
// (gen_continuum_last_units.py); each fit within max(1e-6, 20 x the move a one-ulp nudge of X
// makes of it).
TEST(ContinuumRegression, SpectralFormAtTauOneAndAtTheLastDirectionIsItsDefinition) {
  namespace fx = fixtures::continuum_last_units;
  expect_fits_within<fx::Fit>(
      {{"units", fx::kUnitsX, fx::kUnitsY, fx::kUnitsXnew, fx::kUnitsRows, fx::kUnitsCols, fx::kUnitsFits,
        std::size(fx::kUnitsFits)},
       {"offset", fx::kOffsetX, fx::kOffsetY, fx::kOffsetXnew, fx::kOffsetRows, fx::kOffsetCols, fx::kOffsetFits,
        std::size(fx::kOffsetFits)},
       {"wide", fx::kWideX, fx::kWideY, fx::kWideXnew, fx::kWideRows, fx::kWideCols, fx::kWideFits,
        std::size(fx::kWideFits)},
       {"mixed", fx::kMixedX, fx::kMixedY, fx::kMixedXnew, fx::kMixedRows, fx::kMixedCols, fx::kMixedFits,
        std::size(fx::kMixedFits)},
       {"mixed offset", fx::kMixedOffsetX, fx::kMixedOffsetY, fx::kMixedOffsetXnew, fx::kMixedOffsetRows,
        fx::kMixedOffsetCols, fx::kMixedOffsetFits, std::size(fx::kMixedOffsetFits)}},
      fx::kNew, [](const fx::Fit& fit) { return std::max(1e-6, 20.0 * fit.moves); });
}

// The last counts of columns in units 1e-8 .. 1e8. Bands (26 x 18, tau 0.25 and 0.3, k = p - 1
// and p): the last loadings lie among the small channels, and Gram-Schmidt against the earlier
// basis rounds the large channels by as much, so the last component was refused with 7 as a
// vanished loading basis; one deflation of S by each basis vector left the rounding of its
// large entries beside what the small channels hold, and k = p - 1 (and k = p at tau 0.3) were
// served 2.9e-6 .. 6.5e-6 of the spread off with status 0. Wide (20 x 30, five columns in 1e8 beside 25 in 1e-8, tau 1, k = n - 1): refused
// the same way once the five large columns' directions were taken. Reference: the definition in
// mpmath at 256 bits (gen_continuum_last_counts.py); each fit within max(1e-6, 20 x the move a
// one-ulp nudge of X makes of it).
TEST(ContinuumRegression, SpectralFormServesTheLastCountsOfColumnsInTheirOwnUnits) {
  namespace fx = fixtures::continuum_last_counts;
  expect_fits_within<fx::Fit>(
      {{"bands", fx::kBandsX, fx::kBandsY, fx::kBandsXnew, fx::kBandsRows, fx::kBandsCols, fx::kBandsFits,
        std::size(fx::kBandsFits)},
       {"wide", fx::kWideX, fx::kWideY, fx::kWideXnew, fx::kWideRows, fx::kWideCols, fx::kWideFits,
        std::size(fx::kWideFits)}},
      fx::kNew, [](const fx::Fit& fit) { return std::max(1e-6, 20.0 * fit.moves); });
}

// Wide band spectra (40 x 150, twelve narrow bands, noise 1e-4: 27 close directions of noise
// about 1e-3 of the largest) at tau 0.5 and 0.75, counts 32 .. 34, components a few thousand eps
// of |S0|. S0's level bounds what X may carry along every pair of close directions through S0's
// factors, 100 .. 2800 times |S0|, so these were refused with 7 as a vanished covariance; they are
// judged again against what S0 carries as measured (centring's rounding and the rows' own
// decomposition residuals). Reference: the definition in mpmath at 256 bits through the rows'
// Gram matrix (gen_continuum_last_counts.py); each fit within max(1e-6, 20 x the move a one-ulp
// nudge of X makes of it). Rows of exact rank 5 still refuse a sixth component: what the
// measure leaves is rounding there.
TEST(ContinuumRegression, SpectralFormServesDeepCountsOfWideSpectra) {
  namespace fx = fixtures::continuum_last_counts;
  expect_fits_within<fx::Fit>({{"spectra", fx::kSpectraX, fx::kSpectraY, fx::kSpectraXnew, fx::kSpectraRows,
                                fx::kSpectraCols, fx::kSpectraFits, std::size(fx::kSpectraFits)}},
                              fx::kNew, [](const fx::Fit& fit) { return std::max(1e-6, 20.0 * fit.moves); });

  constexpr int64_t n = 20, p = 60, rank = 5;
  std::vector<double> X(n * p, 0.0), y(n);
  for (int64_t i = 0; i < n; ++i) {
    // Powers modulo small primes: five independent rows and columns of small integers, whose
    // product (of rank 5, centred too) is exact in doubles.
    int64_t c = 1;
    for (int64_t k = 0; k < rank; ++k) {
      c = c * (i + 2) % 13;
      for (int64_t j = 0; j < p; ++j) {
        int64_t v = 1;
        for (int64_t e = 0; e <= k; ++e) v = v * (j + 3) % 17;
        X[i * p + j] += static_cast<double>(c - 6) * static_cast<double>(v - 8);
      }
    }
    y[static_cast<size_t>(i)] = X[i * p] + 0.5 * X[i * p + 3] + 0.01 * static_cast<double>(i % 3);
  }
  for (const double tau : {0.5, 0.75}) {
    SCOPED_TRACE(tau);
    Context ctx;
    WeightedPlsResult out;
    EXPECT_EQ(fit_continuum_regression(ctx, config_with(rank, QMX_SOLVER_SIMPLS), rowmajor(X, n, p),
                                       rowmajor(y, n, 1), tau, out),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_EQ(fit_continuum_regression(ctx, config_with(rank + 1, QMX_SOLVER_SIMPLS), rowmajor(X, n, p),
                                       rowmajor(y, n, 1), tau, out),
              QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, "SIMPLS covariance vanished at component 5");
  }
}

// Columns each in a unit of its own. Tall: over 1e12 / 1e14, singular values down to 1e-5 of
// the largest, at tau 0.75 .. 0.97, where S0 is drawn mostly from the small directions. Wide:
// five columns in 1e8 beside 25 in 1e-8 at tau 1, where S0 is the least-norm least-squares map.
// Taken from the rows' Gram matrix of the whole X, which holds every direction only to the
// largest columns' rounding, the tall fits lay 2.5e-6 .. 0.01 and the wide ones up to 0.87 of
// the spread off with status 0. Reference: the definition in mpmath at 256 bits
// (gen_continuum_own_units.py); each fit within max(1e-6, 20 x the move a one-ulp nudge of X
// makes of it).
TEST(ContinuumRegression, SpectralFormOnColumnsInTheirOwnUnitsIsItsDefinition) {
  namespace fx = fixtures::continuum_own_units;
  expect_fits_within<fx::Fit>(
      {{"spread 1e12", fx::kSpread12X, fx::kSpread12Y, fx::kSpread12Xnew, fx::kSpread12Rows, fx::kSpread12Cols,
        fx::kSpread12Fits, std::size(fx::kSpread12Fits)},
       {"spread 1e14", fx::kSpread14X, fx::kSpread14Y, fx::kSpread14Xnew, fx::kSpread14Rows, fx::kSpread14Cols,
        fx::kSpread14Fits, std::size(fx::kSpread14Fits)},
       {"wide", fx::kWideX, fx::kWideY, fx::kWideXnew, fx::kWideRows, fx::kWideCols, fx::kWideFits,
        std::size(fx::kWideFits)}},
      fx::kNew, [](const fx::Fit& fit) { return std::max(1e-6, 20.0 * fit.moves); });
}

// Band spectra whose channels come in four runs of units 1e-8 .. 1e8 (tall 18 x 7, wide 9 x 14, and
// tall 18 x 7 with two targets) at tau 0 .. 1 and every count to the rank. In X's coordinates, where
// the loop and the rows' Gram matrix hold every direction only to the largest columns' rounding,
// counts at tau 0.1 .. 0.25 were served up to 1e-4 of the spread off with status 0 and counts of
// components far above rounding were refused. Reference: the definition in mpmath at 256 bits
// (gen_continuum_every_count.py). Every count is served within max(1e-6, 20 x the move a one-ulp
// nudge of X makes of it), or refused naming the component only where some component up to it
// stands within 1e3 eps of |S0|; one past the rank is refused before anything is sized by it.
TEST(ContinuumRegression, SpectralFormHoldsEveryCountOfColumnsInUnitRuns) {
  namespace fx = fixtures::continuum_every_count;
  const ReferenceSet<fx::Fit> sets[] = {
      {"tall", fx::kTallX, fx::kTallY, fx::kTallXnew, fx::kTallRows, fx::kTallCols, fx::kTallFits,
       std::size(fx::kTallFits)},
      {"wide", fx::kWideX, fx::kWideY, fx::kWideXnew, fx::kWideRows, fx::kWideCols, fx::kWideFits,
       std::size(fx::kWideFits)},
      {"two targets", fx::kTargetsX, fx::kTargetsY, fx::kTargetsXnew, fx::kTargetsRows, fx::kTargetsCols,
       fx::kTargetsFits, std::size(fx::kTargetsFits), fx::kTargetsTargets},
  };
  for (const ReferenceSet<fx::Fit>& set : sets) {
    for (size_t f = 0; f < set.count; ++f) {
      const fx::Fit& fit = set.fits[f];
      SCOPED_TRACE(std::string(set.name) + ", tau " + std::to_string(fit.tau) + ", " +
                   std::to_string(fit.components) + " components");
      const SpectralFit got = expect_count_held(set.X, set.y, set.n, set.p, fit.tau, fit.components, set.Xnew,
                                                fx::kNew, fit.predictions, fit.moves, fit.smallest, set.q);
      if (got.status != QMX_STATUS_OK) {
        EXPECT_NE(got.error.find("at component"), std::string::npos) << got.error;
      }
    }
    // The sets hold every count to their rank.
    const int32_t rank = set.fits[set.count - 1].components;
    for (const double tau : {0.0, 0.1, 0.25, 0.5, 0.75, 1.0}) {
      SCOPED_TRACE(std::string(set.name) + ", tau " + std::to_string(tau) + ", one past the rank");
      const SpectralFit past = spectral_fit(set.X, set.y, set.n, set.p, tau, rank + 1, set.Xnew, fx::kNew,
                                            set.fits[0].predictions, set.q);
      EXPECT_EQ(past.status, QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_EQ(past.error,
                "n_components upper bound is " + std::to_string(rank) + "; got " + std::to_string(rank + 1));
    }
  }
}

// Band spectra on curved baselines (columns in one unit) at tau 1 and deep counts: tall 80 x 40 at
// 36 .. 40, wide 40 x 90 at 30 .. 39. S0's level, a bound on what X carries through S0's factors,
// stood some 1e4 times |S0| on the tall rows, and counts whose components stand 2e5 .. 2e6 eps of
// |S0| were refused; on the wide rows a count refused against what S0 carries as measured named the
// component where the first judgement had stopped (36) while 37 and 38 were served. Reference: the
// definition in mpmath at 256 bits (gen_continuum_deep_counts.py). Every count is served within
// max(1e-6, 20 x the move a one-ulp nudge of X makes of it), or refused only where some component
// up to it stands within 1e3 eps of |S0|, naming the component where the loop stopped: the count
// past it is refused as well.
TEST(ContinuumRegression, SpectralFormServesDeepCountsAtTauOne) {
  namespace fx = fixtures::continuum_deep_counts;
  const ReferenceSet<fx::Fit> sets[] = {
      {"tall", fx::kTallX, fx::kTallY, fx::kTallXnew, fx::kTallRows, fx::kTallCols, fx::kTallFits,
       std::size(fx::kTallFits)},
      {"wide", fx::kWideX, fx::kWideY, fx::kWideXnew, fx::kWideRows, fx::kWideCols, fx::kWideFits,
       std::size(fx::kWideFits)},
  };
  for (const ReferenceSet<fx::Fit>& set : sets) {
    for (size_t f = 0; f < set.count; ++f) {
      const fx::Fit& fit = set.fits[f];
      SCOPED_TRACE(std::string(set.name) + ", " + std::to_string(fit.components) + " components");
      const SpectralFit got = expect_count_held(set.X, set.y, set.n, set.p, fx::kTau, fit.components, set.Xnew,
                                                fx::kNew, fit.predictions, fit.moves, fit.smallest);
      if (got.status == QMX_STATUS_OK) continue;
      unsigned long long stopped = 0;
      ASSERT_EQ(std::sscanf(got.error.c_str(), "SIMPLS covariance vanished at component %llu", &stopped), 1)
          << got.error;
      ASSERT_LT(stopped, static_cast<unsigned long long>(fit.components));
      const int32_t past = static_cast<int32_t>(stopped) + 1;
      const SpectralFit at_stop =
          spectral_fit(set.X, set.y, set.n, set.p, fx::kTau, past, set.Xnew, fx::kNew, fit.predictions);
      EXPECT_EQ(at_stop.status, QMX_STATUS_NUMERICAL_FAILURE) << "the count past component " << stopped;
      EXPECT_EQ(at_stop.error, got.error);
    }
  }
}

// Rank-2 rows (three iris columns beside three constant columns, so only six columns): the
// spectral rows' final orthogonality check was stricter than the rotations' own limit on rows
// this short, so a pair the sweep left as separated was rotated again without end, and some row
// orders were refused with 8. Every order within the folds i % 5 is served, with the answer of
// the rows in order.
TEST(ContinuumRegression, SpectralFormServesEveryRowOrderOfShortRankDeficientRows) {
  constexpr int64_t n = 25, p = 6;
  constexpr double kIris[n][4] = {
      {4.9, 3, 1.4, 0.2}, {5, 3.4, 1.5, 0.2}, {4.3, 3, 1.1, 0.1},   {5.1, 3.8, 1.5, 0.3}, {5, 3, 1.6, 0.2},
      {5.4, 3.4, 1.5, 0.4}, {4.9, 3.6, 1.4, 0.1}, {5, 3.5, 1.6, 0.6}, {5, 3.3, 1.4, 0.2}, {5.7, 2.8, 4.5, 1.3},
      {5.9, 3, 4.2, 1.5}, {5.8, 2.7, 4.1, 1}, {6.1, 2.8, 4.7, 1.2}, {5.7, 2.6, 3.5, 1},   {6, 3.4, 4.5, 1.6},
      {6.1, 3, 4.6, 1.4}, {6.2, 2.9, 4.3, 1.3}, {6.3, 2.9, 5.6, 1.8}, {7.2, 3.6, 6.1, 2.5}, {6.4, 3.2, 5.3, 2.3},
      {5.6, 2.8, 4.9, 2}, {6.1, 3, 4.9, 1.8}, {6.3, 2.8, 5.1, 1.5}, {6.9, 3.1, 5.4, 2.1}, {6.7, 3, 5.2, 2.3}};
  // Row i of the permuted data is row order(i) of the data in order: each fold i % 5 rotated by
  // `shift`, or reversed.
  struct Order {
    const char* name;
    int64_t shift;
    bool reversed;
  };
  constexpr Order kOrders[] = {{"in order", 0, false},        {"rotated by 1", 1, false}, {"rotated by 2", 2, false},
                               {"rotated by 3", 3, false},    {"rotated by 4", 4, false}, {"reversed", 0, true}};
  const auto fit = [&](const Order& order, std::vector<double>& coefficients) {
    std::vector<double> X(n * p), y(n);
    for (int64_t i = 0; i < n; ++i) {
      const int64_t fold = i % 5, place = i / 5, members = n / 5;
      const int64_t from = order.reversed ? (members - 1 - place) : (place + order.shift) % members;
      const double* row = kIris[from * 5 + fold];
      const double x[p] = {273.15, 1.0, 0.0, row[0], row[1], row[2]};
      std::copy(x, x + p, X.begin() + i * p);
      y[static_cast<size_t>(i)] = row[3];
    }
    Context ctx;
    WeightedPlsResult out;
    const qmx_status_t status = fit_continuum_regression(ctx, config_with(2, QMX_SOLVER_SIMPLS), rowmajor(X, n, p),
                                                         rowmajor(y, n, 1), 0.5, out);
    EXPECT_EQ(status, QMX_STATUS_OK) << ctx.error;
    coefficients = out.coefficients;
  };
  std::vector<double> in_order;
  fit(kOrders[0], in_order);
  ASSERT_EQ(in_order.size(), static_cast<size_t>(p));
  for (const Order& order : kOrders) {
    SCOPED_TRACE(order.name);
    std::vector<double> coefficients;
    fit(order, coefficients);
    ASSERT_EQ(coefficients.size(), in_order.size());
    for (int64_t j = 0; j < p; ++j) {
      EXPECT_NEAR(coefficients[static_cast<size_t>(j)], in_order[static_cast<size_t>(j)], 1e-12) << "column " << j;
    }
  }
}

// Counts judged again by the measure of the rows' route on wide spectra (the band spectra of
// SpectralFormServesDeepCountsOfWideSpectra, one target and two): the measure runs in lanes of
// eight where the processor has AVX-512 and of four where it has AVX2, each lane's sums as the
// plain loop forms them, so every count gets the same status, message and coefficients in both.
TEST(ContinuumRegression, RowsMeasureIsTheSameInEveryBuild) {
  namespace fx = fixtures::continuum_last_counts;
  constexpr int64_t n = fx::kSpectraRows, p = fx::kSpectraCols;
  const std::vector<double> X(fx::kSpectraX, fx::kSpectraX + n * p);
  std::vector<double> Y2(n * 2);
  for (int64_t i = 0; i < n; ++i) {
    Y2[i * 2] = fx::kSpectraY[i];
    Y2[i * 2 + 1] = fx::kSpectraY[i] * fx::kSpectraY[i] + 0.1 * X[i * p + 7];
  }
  struct Outcome {
    qmx_status_t status;
    std::string error;
    std::vector<double> coefficients;
  };
  const auto fit = [&](int64_t q, double tau, int32_t k) {
    Context ctx;
    WeightedPlsResult out;
    const std::vector<double> y = q == 1 ? std::vector<double>(fx::kSpectraY, fx::kSpectraY + n) : Y2;
    const qmx_status_t status =
        fit_continuum_regression(ctx, config_with(k, QMX_SOLVER_SIMPLS), rowmajor(X, n, p), rowmajor(y, n, q), tau, out);
    return Outcome{status, status == QMX_STATUS_OK ? std::string() : std::string(ctx.error), out.coefficients};
  };
  int refused = 0, served_deep = 0;
  for (const int64_t q : {1, 2}) {
    for (const double tau : {0.5, 0.75, 1.0}) {
      for (int32_t k = 30; k <= 39; ++k) {
        SCOPED_TRACE(::testing::Message() << q << " targets, tau " << tau << ", " << k << " components");
        qmx::testing::avx512_builds_enabled() = true;
        const Outcome wide = fit(q, tau, k);
        qmx::testing::avx512_builds_enabled() = false;
        const Outcome narrow = fit(q, tau, k);
        qmx::testing::avx512_builds_enabled() = true;
        EXPECT_EQ(wide.status, narrow.status);
        EXPECT_EQ(wide.error, narrow.error);
        EXPECT_EQ(wide.coefficients, narrow.coefficients);
        refused += wide.status == QMX_STATUS_NUMERICAL_FAILURE;
        served_deep += wide.status == QMX_STATUS_OK && k >= 32;
      }
    }
  }
  // Both sides of the measure's judgement are reached.
  EXPECT_GT(refused, 0);
  EXPECT_GT(served_deep, 0);
}

}  // namespace

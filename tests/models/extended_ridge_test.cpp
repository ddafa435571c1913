// Ridge regression: the primal, dual and zero-penalty forms against scikit-learn and
// NumPy, the centring and scaling switches, the checks and the degenerate designs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/fnv1a.hpp"
#include "extended_test_support.hpp"
#include "fixtures/extended_pls_sklearn.hpp"
#include "fixtures/ridge_fit_units_ref.hpp"
#include "fixtures/superblock_ridge_units_ref.hpp"
#include "models/extended/ridge.hpp"
#include "numerics/qr.hpp"
#include "pls_test_support.hpp"
#include "rng/splitmix64.hpp"
#include "virazo.h"

namespace {

using ext_test::Config;
using ext_test::Context;
using ext_test::rowmajor;
using qmx::core::RidgeResult;
using qmx::core::RidgeSolver;

Config switches(int32_t center, int32_t scale_x) {
  Config c;
  c.center_x = center;
  c.center_y = center;
  c.scale_x = scale_x;
  return c;
}

// The bytes of a fit: coefficients, intercepts, in-sample predictions and RMSE.
uint64_t fit_hash(const RidgeResult& out) {
  uint64_t hash = qmx::core::fnv1a64(out.coefficients.data(), out.coefficients.size() * sizeof(double));
  hash = qmx::core::fnv1a64(out.intercept.data(), out.intercept.size() * sizeof(double), hash);
  hash = qmx::core::fnv1a64(out.predictions.data(), out.predictions.size() * sizeof(double), hash);
  return qmx::core::fnv1a64(&out.rmse, sizeof out.rmse, hash);
}

struct Shape {
  const char* name;
  int n, p, q;
  const double *X, *Y;
  const double *centred_coef, *centred_intercept, *scaled_coef, *scaled_intercept, *raw_scaled_coef, *lstsq_coef,
      *lstsq_intercept;
};

std::vector<Shape> shapes() {
  using namespace extended_pls_sklearn;
  return {{"tall", kTallN, kTallP, kTallQ, kTallX, kTallY, kTall_centred_coef, kTall_centred_intercept,
           kTall_scaled_coef, kTall_scaled_intercept, kTall_raw_scaled_coef, kTall_lstsq_coef, kTall_lstsq_intercept},
          {"wide", kWideN, kWideP, kWideQ, kWideX, kWideY, kWide_centred_coef, kWide_centred_intercept,
           kWide_scaled_coef, kWide_scaled_intercept, kWide_raw_scaled_coef, kWide_lstsq_coef, kWide_lstsq_intercept}};
}

// Reference: scikit-learn 1.2.1 Ridge(alpha=lambda) (after StandardScaler under scale_x;
// fit_intercept=False on X over its raw-column RMS), and numpy.linalg.lstsq on the centred
// data with rcond = max(n, p) eps for lambda = 0 (tests/fixtures/gen_extended_pls_sklearn.py).
TEST(Ridge, MatchesScikitLearnAndLstsq) {
  const double lambda = extended_pls_sklearn::kRidgeLambda;
  struct Setting {
    const char* name;
    Config config;
    bool intercept;
    double lambda;
    RidgeSolver solver;
  };
  const Setting settings[] = {
      {"centred, primal", switches(1, 0), true, lambda, RidgeSolver::Primal},
      {"centred, dual", switches(1, 0), true, lambda, RidgeSolver::Dual},
      {"centred, auto", switches(1, 0), true, lambda, RidgeSolver::Auto},
      {"scaled, primal", switches(1, 1), true, lambda, RidgeSolver::Primal},
      {"scaled, dual", switches(1, 1), true, lambda, RidgeSolver::Dual},
      {"no intercept, scaled, primal", switches(1, 1), false, lambda, RidgeSolver::Primal},
      {"no intercept, scaled, dual", switches(1, 1), false, lambda, RidgeSolver::Dual},
      {"zero penalty", switches(1, 0), true, 0.0, RidgeSolver::Auto},
  };
  for (const Shape& s : shapes()) {
    for (const Setting& st : settings) {
      SCOPED_TRACE(std::string(s.name) + ", " + st.name);
      const double* coef = st.lambda == 0.0         ? s.lstsq_coef
                           : !st.intercept          ? s.raw_scaled_coef
                           : st.config.scale_x != 0 ? s.scaled_coef
                                                    : s.centred_coef;
      const double* intercept = st.lambda == 0.0         ? s.lstsq_intercept
                                : st.config.scale_x != 0 ? s.scaled_intercept
                                                         : s.centred_intercept;
      Context ctx;
      RidgeResult out;
      ASSERT_EQ(qmx::core::fit_ridge(ctx, st.config, rowmajor(s.X, s.n, s.p), rowmajor(s.Y, s.n, s.q), st.lambda,
                                     st.solver, st.intercept, out),
                QMX_STATUS_OK)
          << ctx.error;
      ext_test::expect_near_rel(out.coefficients, coef, static_cast<size_t>(s.p * s.q), 1e-10, "coefficients");
      if (st.intercept) {
        ext_test::expect_near_rel(out.intercept, intercept, static_cast<size_t>(s.q), 1e-10, "intercept");
      } else {
        EXPECT_EQ(out.intercept, std::vector<double>(s.q, 0.0));
        EXPECT_EQ(out.x_mean, std::vector<double>(s.p, 0.0));
        EXPECT_EQ(out.y_mean, std::vector<double>(s.q, 0.0));
      }
      EXPECT_EQ(out.n_samples, s.n);
      EXPECT_EQ(out.n_features, s.p);
      EXPECT_EQ(out.n_targets, s.q);
      EXPECT_EQ(out.lambda, st.lambda);
      const RidgeSolver resolved =
          st.solver != RidgeSolver::Auto ? st.solver : (s.n < s.p ? RidgeSolver::Dual : RidgeSolver::Primal);
      EXPECT_EQ(out.solver, resolved);
      // Predictions and RMSE from the caller's values.
      double sse = 0.0;
      for (int i = 0; i < s.n; ++i) {
        for (int k = 0; k < s.q; ++k) {
          double pred = out.intercept[k];
          for (int j = 0; j < s.p; ++j) pred += s.X[i * s.p + j] * out.coefficients[j * s.q + k];
          EXPECT_NEAR(out.predictions[i * s.q + k], pred, 1e-12 * (1.0 + std::fabs(pred)));
          sse += (s.Y[i * s.q + k] - pred) * (s.Y[i * s.q + k] - pred);
        }
      }
      EXPECT_NEAR(out.rmse, std::sqrt(sse / (s.n * s.q)), 1e-12);
    }
  }
}

TEST(Ridge, PenaltyIsCheckedBeforeTheViews) {
  const qmx_matrix_view_t invalid{nullptr, 3, 2, 2, 1, QMX_DTYPE_I32, 0};
  struct Case {
    double lambda;
    const char* message;
  };
  const Case cases[] = {{std::nan(""), "ridge lambda must be finite and >= 0 (got nan)"},
                        {std::numeric_limits<double>::infinity(), "ridge lambda must be finite and >= 0 (got inf)"},
                        {-1e-300, "ridge lambda must be finite and >= 0 (got -1e-300)"},
                        {-1.0, "ridge lambda must be finite and >= 0 (got -1)"}};
  for (const Case& c : cases) {
    Context ctx;
    RidgeResult out;
    EXPECT_EQ(qmx::core::fit_ridge(ctx, Config{}, invalid, invalid, c.lambda, RidgeSolver::Auto, true, out),
              QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, c.message);
  }
}

TEST(Ridge, DataChecks) {
  const std::vector<double> X(10, 1.0), Y(5, 1.0), with_nan = {1, 2, std::nan(""), 4, 5};
  const float floats[10] = {};
  struct Case {
    const char* name;
    qmx_matrix_view_t X, Y;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"X data type",
       {const_cast<double*>(X.data()), 5, 2, 2, 1, QMX_DTYPE_I64, 0},
       rowmajor(Y, 5, 1),
       QMX_STATUS_INVALID_ARGUMENT,
       "X must be a finite row-major F64/F32 matrix"},
      {"Y stride",
       rowmajor(X, 5, 2),
       {const_cast<double*>(Y.data()), 5, 1, -1, 1, QMX_DTYPE_F64, 0},
       QMX_STATUS_INVALID_ARGUMENT,
       "Y must be a finite row-major F64/F32 matrix"},
      {"NaN in Y", rowmajor(X, 5, 2), rowmajor(with_nan, 5, 1), QMX_STATUS_INVALID_ARGUMENT, "Y contains NaN or Inf"},
      {"Y without rows", rowmajor(X, 5, 2), rowmajor(Y, 0, 2), QMX_STATUS_SHAPE_MISMATCH,
       "ridge: X and Y must have the same number of rows"},
      {"Y without columns", rowmajor(X, 5, 2), rowmajor(Y, 5, 0), QMX_STATUS_INVALID_ARGUMENT,
       "ridge requires non-empty X and Y"},
      {"X without rows",
       {const_cast<float*>(floats), 0, 2, 2, 1, QMX_DTYPE_F32, 0},
       rowmajor(Y, 5, 1),
       QMX_STATUS_INVALID_ARGUMENT,
       "ridge requires non-empty X and Y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    RidgeResult out;
    EXPECT_EQ(qmx::core::fit_ridge(ctx, Config{}, c.X, c.Y, 1.0, RidgeSolver::Auto, true, out), c.status);
    EXPECT_STREQ(ctx.error, c.message);
  }
}

TEST(Ridge, DegenerateDesigns) {
  const pls_test::Data d = pls_test::make_data(12, 4, 2, 61);
  // Column 2 duplicates column 0 and column 3 is zero.
  std::vector<double> X = d.X;
  for (int i = 0; i < 12; ++i) {
    X[i * 4 + 2] = X[i * 4];
    X[i * 4 + 3] = 0.0;
  }
  struct Case {
    const char* name;
    double lambda;
    RidgeSolver solver;
  };
  const Case cases[] = {
      {"zero penalty", 0.0, RidgeSolver::Auto}, {"primal", 0.5, RidgeSolver::Primal}, {"dual", 0.5, RidgeSolver::Dual}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    RidgeResult out;
    ASSERT_EQ(qmx::core::fit_ridge(ctx, switches(1, 1), rowmajor(X, 12, 4), d.y_view(), c.lambda, c.solver, true, out),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_EQ(out.x_scale[3], 1.0);
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(out.coefficients[3 * 2 + k], 0.0);
      // Both the penalty and the minimum norm split a duplicated column's weight evenly.
      EXPECT_NEAR(out.coefficients[k], out.coefficients[2 * 2 + k], 1e-12 * std::fabs(out.coefficients[k]));
    }
  }

  // An all-zero X: zero coefficients and predictions equal to the intercept, the mean of Y.
  const std::vector<double> zeros(12 * 4, 0.0);
  Context ctx;
  RidgeResult out;
  ASSERT_EQ(
      qmx::core::fit_ridge(ctx, switches(1, 0), rowmajor(zeros, 12, 4), d.y_view(), 0.0, RidgeSolver::Auto, true, out),
      QMX_STATUS_OK);
  EXPECT_EQ(out.coefficients, std::vector<double>(8, 0.0));
  EXPECT_EQ(out.intercept, out.y_mean);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(out.predictions[i * 2 + 1], out.y_mean[1]);

  // One row, more columns than rows: the automatic choice is the dual form.
  ASSERT_EQ(qmx::core::fit_ridge(ctx, switches(1, 0), rowmajor(d.X, 1, 4), rowmajor(d.Y, 1, 2), 1.0, RidgeSolver::Auto,
                                 true, out),
            QMX_STATUS_OK);
  EXPECT_EQ(out.solver, RidgeSolver::Dual);
}

TEST(Ridge, SingularSystemsFailWithTheirForm) {
  // A vanishing penalty leaves the triangle singular: a zero column of X for the primal
  // form; for the dual one two rows a few ulps apart with targets 0.5 apart, whose difference
  // no form of the rows determines beside so small a penalty (an ulp more or less moves it).
  pls_test::Data d = pls_test::make_data(6, 8, 1, 62);
  for (int j = 0; j < 8; ++j) d.X[2 * 8 + j] = 0.0;
  for (int i = 0; i < 6; ++i) d.X[i * 8 + 5] = 0.0;
  pls_test::Data copied = pls_test::make_data(6, 8, 1, 62);
  for (int j = 0; j < 8; ++j) copied.X[4 * 8 + j] = copied.X[1 * 8 + j] * (1.0 + 0x1p-50);
  copied.Y[4] = copied.Y[1] + 0.5;
  struct Case {
    RidgeSolver solver;
    const pls_test::Data& data;
    const char* message;
  };
  const Case cases[] = {
      {RidgeSolver::Primal, d,
       "ridge primal back-substitution failed (singular system: lambda=1e-300 does not lift X's deficient directions "
       "above rounding)"},
      {RidgeSolver::Dual, copied,
       "ridge dual solve failed (rows or columns nearly copying others leave a direction to rounding that "
       "lambda=1e-300 does not outweigh)"},
  };
  for (const Case& c : cases) {
    Context ctx;
    RidgeResult out;
    // Earlier content of the fitted fields survives a failed solve.
    out.coefficients = {42.0};
    EXPECT_EQ(qmx::core::fit_ridge(ctx, switches(0, 0), c.data.x_view(), c.data.y_view(), 1e-300, c.solver, true, out),
              QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(out.coefficients, std::vector<double>{42.0});
    EXPECT_EQ(out.x_mean.size(), 8u);
  }

  // A zero row is no such direction: the rows leave it out exactly, and the penalty 1e-300 fits
  // the others as the least-squares solution of least norm does.
  Context ctx;
  RidgeResult dual, svd;
  ASSERT_EQ(qmx::core::fit_ridge(ctx, switches(0, 0), d.x_view(), d.y_view(), 1e-300, RidgeSolver::Dual, true, dual),
            QMX_STATUS_OK)
      << ctx.error;
  ASSERT_EQ(qmx::core::fit_ridge(ctx, switches(0, 0), d.x_view(), d.y_view(), 0.0, RidgeSolver::Dual, true, svd),
            QMX_STATUS_OK)
      << ctx.error;
  ext_test::expect_near_rel(dual.coefficients, svd.coefficients, 1e-12, "coefficients");
  EXPECT_EQ(dual.coefficients[5], 0.0);
}

TEST(Ridge, ViewLayoutsAndTypes) {
  const pls_test::Data d = pls_test::make_data(9, 3, 2, 63);
  Context ctx;
  RidgeResult ref;
  ASSERT_EQ(qmx::core::fit_ridge(ctx, switches(1, 1), d.x_view(), d.y_view(), 0.8, RidgeSolver::Auto, true, ref),
            QMX_STATUS_OK);

  // Column-major copies of both matrices give the same fit, bit for bit.
  std::vector<double> Xc(27), Yc(18);
  for (int i = 0; i < 9; ++i) {
    for (int j = 0; j < 3; ++j) Xc[j * 9 + i] = d.X[i * 3 + j];
    for (int k = 0; k < 2; ++k) Yc[k * 9 + i] = d.Y[i * 2 + k];
  }
  RidgeResult out;
  ASSERT_EQ(qmx::core::fit_ridge(ctx, switches(1, 1), {Xc.data(), 9, 3, 1, 9, QMX_DTYPE_F64, 0},
                                 {Yc.data(), 9, 2, 1, 9, QMX_DTYPE_F64, 0}, 0.8, RidgeSolver::Auto, true, out),
            QMX_STATUS_OK);
  EXPECT_EQ(out.coefficients, ref.coefficients);
  EXPECT_EQ(out.predictions, ref.predictions);
  EXPECT_EQ(out.rmse, ref.rmse);

  // F32 X beside F64 Y: the fit of the widened values, residuals from the caller's values.
  std::vector<float> X32(27);
  std::vector<double> widened(27);
  for (int e = 0; e < 27; ++e) {
    X32[e] = static_cast<float>(d.X[e]);
    widened[e] = static_cast<double>(X32[e]);
  }
  RidgeResult want;
  ASSERT_EQ(qmx::core::fit_ridge(ctx, switches(1, 1), rowmajor(widened, 9, 3), d.y_view(), 0.8, RidgeSolver::Auto, true,
                                 want),
            QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::fit_ridge(ctx, switches(1, 1), {X32.data(), 9, 3, 3, 1, QMX_DTYPE_F32, 0}, d.y_view(), 0.8,
                                 RidgeSolver::Auto, true, out),
            QMX_STATUS_OK);
  EXPECT_EQ(out.coefficients, want.coefficients);
  EXPECT_EQ(out.predictions, want.predictions);
  EXPECT_EQ(out.rmse, want.rmse);
}

// The primal fit's bytes on fixed designs, recorded before its QR was reorganised into column
// blocks: the blocks must reproduce every bit. The shapes span one block, several blocks with a
// short last one, more columns than rows, and a design with zero columns and -0.0 entries
// (whose zero signs the skipped penalty rows must not change). The dual fit's bytes on designs
// whose X X' carries the penalty, recorded before the rows took over where it does not (wide
// designs by the automatic choice, a tall one asked for in the dual form): such fits keep them.
TEST(Ridge, PrimalAndDualFitsKeepTheirBits) {
  struct Case {
    const char* name;
    int64_t n, p, q;
    uint64_t seed;
    double lambda;
    int32_t center, scale_x;
    bool intercept, signed_zeros;
    RidgeSolver solver;
    uint64_t hash;
  };
  constexpr RidgeSolver kPrimal = RidgeSolver::Primal, kDual = RidgeSolver::Dual, kAuto = RidgeSolver::Auto;
  const Case cases[] = {
      {"one block", 40, 16, 1, 71, 1e-3, 1, 1, false, false, kPrimal, 0x999367ba7b32530cull},
      {"blocks and a tail", 80, 37, 2, 72, 0.5, 1, 1, true, false, kPrimal, 0xb2a700d28e51a2d6ull},
      {"square", 33, 33, 1, 73, 2.0, 1, 0, true, false, kPrimal, 0x5facdca719028217ull},
      {"more columns than rows", 12, 50, 3, 74, 0.1, 0, 0, true, false, kPrimal, 0x850db3ee00c52a1ull},
      {"zero columns and -0.0", 30, 20, 2, 75, 1e-4, 0, 0, false, true, kPrimal, 0x1b98a14846653e2bull},
      {"many blocks", 150, 131, 1, 76, 3.0, 1, 1, true, false, kPrimal, 0x19321cda5e4bc657ull},
      {"dual: wide, centred", 20, 60, 1, 81, 0.1, 1, 0, true, false, kAuto, 0x1735adca685dce8dull},
      {"dual: wide, scaled, two targets", 15, 80, 2, 82, 1e-3, 1, 1, true, false, kAuto, 0xff0976ac15df089bull},
      {"dual: wide, raw, three targets", 12, 50, 3, 83, 2.0, 0, 0, false, false, kAuto, 0xbf591dd140b17afcull},
      {"dual: wide, raw columns scaled", 10, 40, 1, 84, 1e-6, 1, 1, false, false, kAuto, 0x355b800dbec8603ull},
      {"dual: tall, asked for", 40, 16, 2, 85, 0.5, 1, 0, true, false, kDual, 0xca7a859952eda8d2ull},
      {"dual: one row", 1, 5, 1, 86, 1.0, 1, 0, true, false, kAuto, 0x6405d30db27fc9a9ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pls_test::Data d = pls_test::make_data(c.n, c.p, c.q, c.seed);
    if (c.signed_zeros) {
      for (int64_t i = 0; i < c.n; ++i) {
        d.X[i * c.p + 3] = -0.0;
        d.X[i * c.p + 11] = 0.0;
        if (i % 3 == 0) d.X[i * c.p + 7] = -0.0;
      }
    }
    Context ctx;
    RidgeResult out;
    ASSERT_EQ(qmx::core::fit_ridge(ctx, switches(c.center, c.scale_x), rowmajor(d.X, c.n, c.p),
                                   rowmajor(d.Y, c.n, c.q), c.lambda, c.solver, c.intercept, out),
              QMX_STATUS_OK)
        << ctx.error;
    const uint64_t hash = fit_hash(out);
    EXPECT_EQ(hash, c.hash) << std::hex << "0x" << hash;
  }
}

// Designs whose first columns have norms of about 1e154, where a Householder step gets tau = 0
// although it still applies, fitted through the C interface: the coefficients (and the status)
// are those of the plain factorisation of [X; sqrt(lambda) I] followed by the usual solve, bit
// for bit. Later columns hold -0 entries, whose signs such a step changes, or entries whose
// products with its reflector overflow.
TEST(Ridge, HugeColumnsFitAsThePlainFactorisationDoes) {
  struct Case {
    const char* name;
    int64_t n, p;
    bool overflow;
  };
  // A penalty of 1e300 keeps every diagonal element of R within the rank test's reach of the
  // huge ones (root 1e150 for a zero column).
  const Case cases[] = {
      {"signed zeros after huge columns", 40, 40, false},
      {"overflowing products after a huge column", 40, 33, true},
  };
  constexpr int64_t q = 2;
  constexpr double lambda = 1e300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (double norm = 1e153; norm < 1.01e155; norm *= 1.05) {
      SCOPED_TRACE(norm);
      qmx::rng::SplitMix64 rng(static_cast<uint64_t>(c.p));
      std::vector<double> X(static_cast<size_t>(c.n * c.p)), Y(static_cast<size_t>(c.n * q));
      for (double& v : X) v = 2.0 * rng.next_double() - 1.0;
      for (double& v : Y) v = 2.0 * rng.next_double() - 1.0;
      const auto at = [&](int64_t r, int64_t j) -> double& { return X[static_cast<size_t>(r * c.p + j)]; };
      const auto scale_column = [&](int64_t j, double to) {
        double ss = 0.0;
        for (int64_t r = 0; r < c.n; ++r) ss += at(r, j) * at(r, j);
        for (int64_t r = 0; r < c.n; ++r) at(r, j) *= to / std::sqrt(ss);
      };
      if (c.overflow) {
        // Steps 0 .. 30 (zero columns) move rows 0 .. 30 into the penalty rows; step 31 is huge.
        for (int64_t r = 0; r < c.n; ++r) {
          std::fill(&at(r, 0), &at(r, 31), 0.0);
          at(r, 31) = std::fabs(at(r, 31));
          at(r, 32) = 1e308;
        }
        scale_column(31, norm);
      } else {
        for (int64_t j = 0; j < 4; ++j) scale_column(j, norm * (1.0 + 0.1 * static_cast<double>(j)));
        for (int64_t r = 0; r < c.n; ++r) {
          at(r, 33) = -0.0;
          at(r, 36) = -0.0;
          if (r < 3) at(r, 34) = -0.0;
        }
      }

      // The plain routines on the system the fit solves (no centring, no scaling).
      const int64_t m = c.n + c.p;
      std::vector<double> A(static_cast<size_t>(m * c.p), 0.0), tau(static_cast<size_t>(c.p));
      std::copy(X.begin(), X.end(), A.begin());
      for (int64_t j = 0; j < c.p; ++j) A[static_cast<size_t>((c.n + j) * c.p + j)] = std::sqrt(lambda);
      ASSERT_EQ(qmx_householder_qr(A.data(), m, c.p, tau.data()), QMX_STATUS_OK);
      std::vector<double> want(static_cast<size_t>(c.p * q)), b(static_cast<size_t>(m)), x(static_cast<size_t>(c.p));
      qmx_status_t want_status = QMX_STATUS_OK;
      for (int64_t k = 0; k < q && want_status == QMX_STATUS_OK; ++k) {
        std::fill(b.begin(), b.end(), 0.0);
        for (int64_t i = 0; i < c.n; ++i) b[static_cast<size_t>(i)] = Y[static_cast<size_t>(i * q + k)];
        ASSERT_EQ(qmx_apply_qt(A.data(), m, c.p, tau.data(), b.data()), QMX_STATUS_OK);
        want_status = qmx_back_solve_R(A.data(), m, c.p, b.data(), x.data());
        for (int64_t j = 0; j < c.p; ++j) want[static_cast<size_t>(j * q + k)] = x[static_cast<size_t>(j)];
      }

      Config config;
      config.center_x = 0;
      config.scale_x = 0;
      config.center_y = 0;
      config.ridge_fit_intercept = 0;
      config.ridge_lambda = lambda;
      Context ctx;
      const qmx_matrix_view_t Xv = rowmajor(X, c.n, c.p), Yv = rowmajor(Y, c.n, q);
      qmx_method_result_s* out = nullptr;
      const qmx_status_t status = qmx_estimators_ridge_fit(&ctx, &config, &Xv, &Yv, nullptr, 0, &out);
      const std::unique_ptr<qmx_method_result_s, void (*)(qmx_method_result_s*)> owned(out, qmx_method_result_destroy);
      ASSERT_EQ(status, want_status) << ctx.error;
      if (want_status != QMX_STATUS_OK) continue;
      const double* coef = nullptr;
      int64_t rows = 0, cols = 0;
      ASSERT_EQ(qmx_method_result_get_double_matrix(out, "coefficients", &coef, &rows, &cols), QMX_STATUS_OK);
      ASSERT_EQ(rows * cols, c.p * q);
      for (int64_t e = 0; e < c.p * q; ++e) {
        if (std::memcmp(&coef[e], &want[static_cast<size_t>(e)], sizeof(double)) != 0) {
          ADD_FAILURE() << "coefficient " << e / q << ", " << e % q << ": " << coef[e] << " vs " << want[e];
          break;
        }
      }
    }
  }
}

// Wide data with columns in units 1e-6 .. 1e6 (values 1e-7 .. 1e6), fitted in the dual form's
// place: X X' + lambda I rounds within the largest columns' squares and kept no digit of the
// small-unit ones, so that penalty 1e-8 was refused (7) and 1e-4 .. 10 served 1.9e-4 .. 7.9e-8
// of the predictions' spread off. Every penalty is now the exact Ridge: the predictions of new
// rows, the intercepts and each coefficient in its column's units (times the column's root mean
// square, beside the target's spread), with both targets together and each alone. Scaled, the
// columns are alike and the dual form serves them as before. References: the exact Ridge in
// 200-bit arithmetic (fixtures/gen_ridge_fit_units.py).
TEST(Ridge, WideFitsInMixedUnitsAreTheExactRidge) {
  namespace ref = ridge_fit_units_ref;
  constexpr int64_t n = ref::kN, p = ref::kP, q = ref::kQ, m = ref::kM;
  constexpr int64_t n_lambdas = sizeof(ref::kLambdas) / sizeof(ref::kLambdas[0]);
  const std::vector<double> X(ref::kX, ref::kX + n * p), Y(ref::kY, ref::kY + n * q);
  std::vector<double> rms(p, 0.0), spread(q, 0.0);
  for (int64_t j = 0; j < p; ++j) {
    double mean = 0.0, ss = 0.0;
    for (int64_t i = 0; i < n; ++i) mean += X[i * p + j] / n;
    for (int64_t i = 0; i < n; ++i) ss += (X[i * p + j] - mean) * (X[i * p + j] - mean);
    rms[j] = std::sqrt(ss / n);
  }
  for (int64_t k = 0; k < q; ++k) {
    double lo = Y[k], hi = Y[k];
    for (int64_t i = 0; i < n; ++i) lo = std::min(lo, Y[i * q + k]), hi = std::max(hi, Y[i * q + k]);
    spread[k] = hi - lo;
  }
  constexpr double kTol = 1e-9;
  for (const bool scaled : {false, true}) {
    const double* coefficients = scaled ? ref::kScaledCoefficients : ref::kUnscaledCoefficients;
    const double* intercepts = scaled ? ref::kScaledIntercepts : ref::kUnscaledIntercepts;
    const double* predictions = scaled ? ref::kScaledPredictions : ref::kUnscaledPredictions;
    for (int64_t l = 0; l < n_lambdas; ++l) {
      // Both targets, then each alone (-1: both).
      for (int64_t alone = -1; alone < q; ++alone) {
        SCOPED_TRACE(std::string(scaled ? "scaled" : "unscaled") + ", lambda " + std::to_string(ref::kLambdas[l]) +
                     (alone < 0 ? ", both targets" : ", target " + std::to_string(alone)));
        const int64_t width = alone < 0 ? q : 1;
        std::vector<double> y(static_cast<size_t>(n * width));
        for (int64_t i = 0; i < n; ++i) {
          for (int64_t t = 0; t < width; ++t) y[i * width + t] = Y[i * q + (alone < 0 ? t : alone)];
        }
        Context ctx;
        RidgeResult out;
        ASSERT_EQ(qmx::core::fit_ridge(ctx, switches(1, scaled ? 1 : 0), rowmajor(X, n, p), rowmajor(y, n, width),
                                       ref::kLambdas[l], RidgeSolver::Auto, true, out),
                  QMX_STATUS_OK)
            << ctx.error;
        EXPECT_EQ(out.solver, RidgeSolver::Dual);
        for (int64_t t = 0; t < width; ++t) {
          const int64_t k = alone < 0 ? t : alone;
          const double tol = kTol * spread[k];
          for (int64_t j = 0; j < p; ++j) {
            EXPECT_NEAR(out.coefficients[j * width + t] * rms[j], coefficients[(l * p + j) * q + k] * rms[j], tol)
                << "coefficient " << j << ", target " << k;
          }
          EXPECT_NEAR(out.intercept[t], intercepts[l * q + k], tol) << "intercept " << k;
          for (int64_t r = 0; r < m; ++r) {
            double prediction = out.intercept[t];
            for (int64_t j = 0; j < p; ++j) prediction += ref::kXNew[r * p + j] * out.coefficients[j * width + t];
            EXPECT_NEAR(prediction, predictions[(l * m + r) * q + k], tol) << "new row " << r << ", target " << k;
          }
        }
      }
    }
  }
}

// Centred wide rows span one direction fewer than their count, which X X' holds as rounding:
// beside a penalty below that rounding the dual form refused (7). The rows' QR takes the
// direction as the exact zero it is and serves the exact Ridge (fixtures/gen_ridge_fit_units.py).
TEST(Ridge, CentredWideRowsBesidePenaltiesBelowTheirRounding) {
  namespace ref = ridge_fit_units_ref;
  constexpr int64_t n = ref::kOrdinaryN, p = ref::kOrdinaryP, m = ref::kM;
  const std::vector<double> X(ref::kOrdinaryX, ref::kOrdinaryX + n * p), y(ref::kOrdinaryY, ref::kOrdinaryY + n);
  double lo = y[0], hi = y[0];
  for (const double v : y) lo = std::min(lo, v), hi = std::max(hi, v);
  for (size_t l = 0; l < sizeof(ref::kOrdinaryLambdas) / sizeof(ref::kOrdinaryLambdas[0]); ++l) {
    SCOPED_TRACE(ref::kOrdinaryLambdas[l]);
    Context ctx;
    RidgeResult out;
    ASSERT_EQ(qmx::core::fit_ridge(ctx, switches(1, 0), rowmajor(X, n, p), rowmajor(y, n, 1),
                                   ref::kOrdinaryLambdas[l], RidgeSolver::Auto, true, out),
              QMX_STATUS_OK)
        << ctx.error;
    for (int64_t r = 0; r < m; ++r) {
      double prediction = out.intercept[0];
      for (int64_t j = 0; j < p; ++j) prediction += ref::kOrdinaryXNew[r * p + j] * out.coefficients[j];
      EXPECT_NEAR(prediction, ref::kOrdinaryPredictions[l * m + r], 1e-12 * (hi - lo)) << "new row " << r;
    }
  }
}

// Features of rank 3 in 24 columns of falling units, rows 0 and 1 the same row far from the rest,
// centred by the fit (as the operator PLS stack's Ridge meets its view scores): X X' cannot
// carry penalty 1e-4, and the rows' QR leaves every direction past the rank, and the copy of the
// far row, within its rounding. The targets hardly reach those directions, so the penalty keeps
// them out: it was refused (7), and is now served as the exact Ridge on the rows and on new rows
// drawn alike, beside 1e-2, which X X' carries (fixtures/gen_superblock_ridge_units.py). Rows
// that nearly copy one another with targets apart stay refused beside a penalty too small to keep
// their difference out (SingularSystemsFailWithTheirForm).
TEST(Ridge, LowRankRowsBesideAFarPairAreTheExactRidge) {
  namespace ref = superblock_ridge_units_ref;
  constexpr int64_t n = ref::kLowN, p = ref::kLowP, m = ref::kLowM;
  const std::vector<double> X(ref::kLowX, ref::kLowX + n * p), y(ref::kLowY, ref::kLowY + n);
  double lo = y[0], hi = y[0];
  for (const double v : y) lo = std::min(lo, v), hi = std::max(hi, v);
  for (size_t l = 0; l < sizeof(ref::kLowLambdas) / sizeof(ref::kLowLambdas[0]); ++l) {
    SCOPED_TRACE(ref::kLowLambdas[l]);
    Context ctx;
    RidgeResult out;
    ASSERT_EQ(qmx::core::fit_ridge(ctx, switches(1, 0), rowmajor(X, n, p), rowmajor(y, n, 1), ref::kLowLambdas[l],
                                   RidgeSolver::Auto, true, out),
              QMX_STATUS_OK)
        << ctx.error;
    const double* expected = ref::kLowPredictions + l * (n + m);
    for (int64_t r = 0; r < n + m; ++r) {
      const double* row = r < n ? ref::kLowX + r * p : ref::kLowXNew + (r - n) * p;
      double prediction = out.intercept[0];
      for (int64_t j = 0; j < p; ++j) prediction += row[j] * out.coefficients[j];
      EXPECT_NEAR(prediction, expected[r], 1e-10 * (hi - lo)) << (r < n ? "row " : "new row ") << (r < n ? r : r - n);
    }
  }
}

}  // namespace

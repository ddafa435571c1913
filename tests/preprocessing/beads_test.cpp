// BEADS baseline: kernel and typed interface.
#include "preprocessing/beads.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <limits>
#include <vector>

#include "core/view.hpp"
#include "fixtures/baselines.hpp"
#include "fixtures/beads_exact.hpp"
#include "fixtures/penalised_kept.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

namespace fx = fixtures::baselines;
using qmx::core::rowmajor_f64_view;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

qmx_status_t run_beads(double lam_0, double lam_1, double lam_2, int32_t max_iter, double tol, const double* X,
                       int64_t rows, int64_t cols, double* out) {
  qmx_pp_beads_state_t* st = qmx_pp_beads_state_new(lam_0, lam_1, lam_2, max_iter, tol);
  EXPECT_NE(st, nullptr);
  const qmx_status_t s = qmx_pp_beads_state_apply(st, X, rows, cols, out);
  qmx_pp_beads_state_free(st);
  return s;
}

TEST(Beads, CreateTestsParameters) {
  struct Case {
    const char* name;
    double lam_0, lam_1, lam_2;
    int32_t max_iter;
    double tol;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"defaults", 100.0, 0.5, 0.5, 50, 1e-3, QMX_STATUS_OK},
      {"max_iter 0, tol 0", 100.0, 0.5, 0.5, 0, 0.0, QMX_STATUS_OK},
      {"lam_0 0", 0.0, 0.5, 0.5, 50, 1e-3, QMX_STATUS_INVALID_ARGUMENT},
      {"lam_1 -1", 100.0, -1.0, 0.5, 50, 1e-3, QMX_STATUS_INVALID_ARGUMENT},
      {"lam_2 0", 100.0, 0.5, 0.0, 50, 1e-3, QMX_STATUS_INVALID_ARGUMENT},
      {"lam_2 NaN", 100.0, 0.5, kNaN, 50, 1e-3, QMX_STATUS_INVALID_ARGUMENT},
      {"max_iter -1", 100.0, 0.5, 0.5, -1, 1e-3, QMX_STATUS_INVALID_ARGUMENT},
      {"tol -1", 100.0, 0.5, 0.5, 50, -1.0, QMX_STATUS_INVALID_ARGUMENT},
      {"tol NaN", 100.0, 0.5, 0.5, 50, kNaN, QMX_STATUS_INVALID_ARGUMENT},
      // The majoriser's weights reach 1e6 and A's rows sum to 4: a lam whose system can
      // overflow for some row is refused, the largest that cannot is accepted.
      {"lam_0 1e308", 1e308, 0.5, 0.5, 50, 1e-3, QMX_STATUS_INVALID_ARGUMENT},
      {"lam_1 1e308", 100.0, 1e308, 0.5, 50, 1e-3, QMX_STATUS_INVALID_ARGUMENT},
      {"lam_2 3e307", 100.0, 0.5, 3e307, 50, 1e-3, QMX_STATUS_INVALID_ARGUMENT},
      {"lam_2 7e299", 100.0, 0.5, 7e299, 50, 1e-3, QMX_STATUS_INVALID_ARGUMENT},
      {"lam_2 6e299", 100.0, 0.5, 6e299, 50, 1e-3, QMX_STATUS_OK},
      {"lam_1 2.6e300", 100.0, 2.6e300, 0.5, 50, 1e-3, QMX_STATUS_OK},
      {"lam_0 3e300", 3e300, 0.5, 0.5, 50, 1e-3, QMX_STATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_pp_beads_handle_t* h = nullptr;
    EXPECT_EQ(qmx_transform_beads_create(&h, c.lam_0, c.lam_1, c.lam_2, c.max_iter, c.tol), c.expected);
    EXPECT_EQ(h != nullptr, c.expected == QMX_STATUS_OK);
    qmx_pp_beads_state_t* st = qmx_pp_beads_state_new(c.lam_0, c.lam_1, c.lam_2, c.max_iter, c.tol);
    EXPECT_EQ(st != nullptr, c.expected == QMX_STATUS_OK);
    qmx_pp_beads_state_free(st);
    if (h != nullptr) {
      // Accepted values never give non-finite output with 0.
      std::vector<double> x(fx::kX, fx::kX + fx::kRows * fx::kCols), out(x.size());
      const qmx_status_t t = qmx_transform_beads_transform(h, rowmajor_f64_view(x.data(), fx::kRows, fx::kCols),
                                                           rowmajor_f64_view(out.data(), fx::kRows, fx::kCols));
      EXPECT_TRUE(t == QMX_STATUS_OK || t == QMX_STATUS_NUMERICAL_FAILURE) << t;
      for (double v : out) ASSERT_TRUE(t != QMX_STATUS_OK || std::isfinite(v));
    }
    qmx_transform_beads_destroy(h);
  }
  EXPECT_EQ(qmx_transform_beads_create(nullptr, 100.0, 0.5, 0.5, 50, 1e-3), QMX_STATUS_NULL_POINTER);
  for (long after : {0L, 1L}) {  // the state, then the box
    qmx_pp_beads_handle_t* h = nullptr;
    qmx::testing::FailAllocation fail(after);
    EXPECT_EQ(qmx_transform_beads_create(&h, 100.0, 0.5, 0.5, 50, 1e-3), QMX_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(h, nullptr);
  }
}

// Reference (tests/fixtures/gen_baselines.py): the same majorise-minimise steps with dense
// NumPy matrices, every system solved by numpy.linalg.solve. With tol 0 the cost test
// never stops early, so max_iter 0 is exactly one step and max_iter 3 exactly four.
TEST(Beads, MatchesDenseNumPyReference) {
  struct Case {
    const char* name;
    int32_t max_iter;
    double tol;
    const double* expected;
  };
  const Case cases[] = {
      {"one step (max_iter 0)", 0, 0.0, fx::kBeads0},
      {"four steps (max_iter 3, tol 0)", 3, 0.0, fx::kBeads3},
      {"until the cost settles", 50, 1e-3, fx::kBeadsTol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> out(fx::kRows * fx::kCols);
    ASSERT_EQ(run_beads(0.5, 0.05, 0.05, c.max_iter, c.tol, fx::kX, fx::kRows, fx::kCols, out.data()), QMX_STATUS_OK);
    // The majoriser weights reach 1/1e-6, so the system's conditioning allows the dense and
    // the banded elimination to part at about 1e-9.
    double worst = 0.0;
    for (size_t i = 0; i < out.size(); ++i) worst = std::fmax(worst, std::fabs(out[i] - c.expected[i]));
    EXPECT_LT(worst, 1e-8);
  }
}

// One majorise-minimise step against its system solved exactly
// (tests/fixtures/gen_beads_exact.py): the majoriser's weights reach 1e6, so the formed
// system loses digits as lam_1 or lam_2 grows (errors of 1e-5 and more from lam 1e6, the
// lines the difference penalties leave free lost from about 1e12). Each answer is 0 within
// 1e-6 max|y| of the exact one, corrected where the plain elimination fell short, or 7 where
// lam_1 or lam_2 is so large that the residual cannot be taken closely enough in double to
// show any answer (lam 1e20 and beyond here); up to lam_1 and lam_2 1e10 every answer is 0,
// however large lam_0 (a build before answered 7 from lam_0 1e152), and so is lam_1 100 with
// lam_2 5e7 on this row, where the two-level corrections gain nothing on the smooth shapes
// the elimination lost and the conjugate ones take them out (once 7).
TEST(Beads, OneStepMatchesExactSolve) {
  namespace bx = fixtures::beads_exact;
  double scale = 0.0;
  for (double v : bx::kY) scale = std::fmax(scale, std::fabs(v));
  for (const bx::Case& c : bx::kCases) {
    SCOPED_TRACE(std::to_string(c.lam_0) + " " + std::to_string(c.lam_1) + " " + std::to_string(c.lam_2));
    std::vector<double> out(bx::kN);
    const qmx_status_t s = run_beads(c.lam_0, c.lam_1, c.lam_2, 0, 0.0, bx::kY, 1, bx::kN, out.data());
    const bool moderate = std::fmax(c.lam_1, c.lam_2) <= 1e10;
    if (moderate) {
      ASSERT_EQ(s, QMX_STATUS_OK);
    }
    if (s == QMX_STATUS_OK) {
      for (int i = 0; i < bx::kN; ++i) ASSERT_NEAR(out[i], c.out[i], 1e-6 * scale) << i;
    } else {
      EXPECT_EQ(s, QMX_STATUS_NUMERICAL_FAILURE);
    }
  }
}

// A row in other units, with the penalties in the same units, gives the same baseline in those
// units: the smoothing of |x| and of its differences, the logarithm in the cost and the cost's
// floor follow each row's own unit. Rows at derivative scale (1e-5) and at detector counts
// (1e6), a matrix whose rows have units 1 and 2, and weights at which the last step needs the
// conjugate corrections; each at 2^k with the penalties times 2^k gives its output times 2^k,
// bit for bit.
TEST(Beads, RowsInOtherUnitsGiveTheScaledOutput) {
  namespace kx = fixtures::penalised_kept;
  struct Case {
    const char* name;
    const double* x;
    int64_t rows, cols;
    double scale;  // of the row and of the penalties
    double lam_0, lam_1, lam_2;
  };
  const Case cases[] = {
      {"derivative scale", fx::kX, 1, fx::kCols, 1e-5, 100.0, 0.5, 0.5},
      {"detector counts", kx::kX + kx::kCols, 1, kx::kCols, 1e6, 100.0, 0.5, 0.5},
      {"rows of units 1 and 2", fx::kX, fx::kRows, fx::kCols, 1.0, 0.5, 0.05, 0.05},
      {"conjugate corrections", kx::kX + 3 * kx::kCols, 1, kx::kCols, 1.0, 100.0, 0.5, 1e9},
  };
  for (const Case& c : cases) {
    const size_t size = static_cast<size_t>(c.rows * c.cols);
    std::vector<double> x(size), out(size);
    for (size_t i = 0; i < size; ++i) x[i] = c.x[i] * c.scale;
    ASSERT_EQ(run_beads(c.lam_0 * c.scale, c.lam_1 * c.scale, c.lam_2 * c.scale, 50, 1e-3, x.data(), c.rows, c.cols,
                        out.data()),
              QMX_STATUS_OK)
        << c.name;
    for (int k : {-40, -17, -1, 1, 3, 20, 40}) {
      SCOPED_TRACE(std::string(c.name) + ", 2^" + std::to_string(k));
      std::vector<double> xk(size), outk(size);
      for (size_t i = 0; i < size; ++i) xk[i] = std::ldexp(x[i], k);
      ASSERT_EQ(run_beads(std::ldexp(c.lam_0 * c.scale, k), std::ldexp(c.lam_1 * c.scale, k),
                          std::ldexp(c.lam_2 * c.scale, k), 50, 1e-3, xk.data(), c.rows, c.cols, outk.data()),
                QMX_STATUS_OK);
      for (size_t i = 0; i < size; ++i) ASSERT_EQ(outk[i], std::ldexp(out[i], k)) << i;
    }
  }
  // Penalties that overflow the system in a tiny row's unit are refused there, as create
  // refuses them in unit 1; the same penalties on the row at its own scale are taken.
  std::vector<double> x(fx::kX, fx::kX + fx::kCols), out(x.size());
  EXPECT_EQ(run_beads(3e300, 0.5, 0.5, 5, 1e-3, x.data(), 1, fx::kCols, out.data()), QMX_STATUS_OK);
  for (double& v : x) v = std::ldexp(v, -600);
  EXPECT_EQ(run_beads(3e300, 0.5, 0.5, 5, 1e-3, x.data(), 1, fx::kCols, out.data()), QMX_STATUS_INVALID_ARGUMENT);
}

// Rows without a baseline of their own still pass the step check: zeros, a constant.
TEST(Beads, FlatRowsAreCorrected) {
  for (double level : {0.0, 2.5}) {
    SCOPED_TRACE(level);
    std::vector<double> x(3 * 50, level), out(x.size());
    EXPECT_EQ(run_beads(100.0, 0.5, 0.5, 50, 1e-3, x.data(), 3, 50, out.data()), QMX_STATUS_OK);
    for (double v : out) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST(Beads, WidthsAndArguments) {
  struct Case {
    const char* name;
    int64_t rows, cols;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"4 x 3, one second difference", 4, 3, QMX_STATUS_OK},  {"4 x 2", 4, 2, QMX_STATUS_INVALID_ARGUMENT},
      {"no rows before the width test", 0, 2, QMX_STATUS_OK}, {"no columns", 4, 0, QMX_STATUS_OK},
      {"negative rows", -1, 3, QMX_STATUS_INVALID_ARGUMENT},  {"negative cols", 4, -3, QMX_STATUS_INVALID_ARGUMENT},
  };
  std::vector<double> x = {1.0, 3.0, 2.0, 0.5, 0.4, 0.45, 2.0, 2.0, 2.0, -1.0, 5.0, 0.0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> out(12, 7.0);
    EXPECT_EQ(run_beads(100.0, 0.5, 0.5, 50, 1e-3, x.data(), c.rows, c.cols, out.data()), c.expected);
    if (c.expected == QMX_STATUS_OK && c.rows * c.cols > 0) {
      for (double v : out) EXPECT_TRUE(std::isfinite(v));
    } else {
      for (double v : out) EXPECT_EQ(v, 7.0);
    }
  }
  double one = 1.0;
  EXPECT_EQ(run_beads(1.0, 1.0, 1.0, 1, 0.0, nullptr, 0, 3, &one), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(run_beads(1.0, 1.0, 1.0, 1, 0.0, &one, 0, 3, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_pp_beads_state_apply(nullptr, &one, 1, 3, &one), QMX_STATUS_NULL_POINTER);
}

TEST(Beads, InPlaceEqualsSeparateOutput) {
  std::vector<double> x(fx::kX, fx::kX + fx::kRows * fx::kCols);
  std::vector<double> separate(x.size());
  ASSERT_EQ(run_beads(0.5, 0.05, 0.05, 20, 1e-4, x.data(), fx::kRows, fx::kCols, separate.data()), QMX_STATUS_OK);
  ASSERT_EQ(run_beads(0.5, 0.05, 0.05, 20, 1e-4, x.data(), fx::kRows, fx::kCols, x.data()), QMX_STATUS_OK);
  EXPECT_EQ(x, separate);
}

TEST(Beads, AllocationFailureIsNine) {
  std::vector<double> out(fx::kRows * fx::kCols, 4.0);
  qmx_pp_beads_state_t* st = qmx_pp_beads_state_new(0.5, 0.05, 0.05, 5, 1e-3);
  ASSERT_NE(st, nullptr);
  {
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_pp_beads_state_apply(st, fx::kX, fx::kRows, fx::kCols, out.data()), QMX_STATUS_OUT_OF_MEMORY);
  }
  for (double v : out) EXPECT_EQ(v, 4.0);
  qmx_pp_beads_state_free(st);
}

TEST(Beads, TransformChecksViewsThenRunsTheKernel) {
  std::vector<double> a(fx::kX, fx::kX + fx::kRows * fx::kCols);
  std::vector<double> b(a.size()), expected(a.size());
  qmx_pp_beads_handle_t* h = nullptr;
  ASSERT_EQ(qmx_transform_beads_create(&h, 0.5, 0.05, 0.05, 3, 0.0), QMX_STATUS_OK);
  qmx_matrix_view_t f32 = rowmajor_f64_view(a.data(), fx::kRows, fx::kCols);
  f32.dtype = QMX_DTYPE_F32;
  EXPECT_EQ(qmx_transform_beads_transform(h, f32, rowmajor_f64_view(b.data(), fx::kRows, fx::kCols)),
            QMX_STATUS_DTYPE_MISMATCH);
  EXPECT_EQ(qmx_transform_beads_transform(h, rowmajor_f64_view(a.data(), fx::kRows, fx::kCols),
                                          rowmajor_f64_view(b.data(), fx::kRows, fx::kCols - 1)),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_transform_beads_transform(nullptr, rowmajor_f64_view(a.data(), fx::kRows, fx::kCols),
                                          rowmajor_f64_view(b.data(), fx::kRows, fx::kCols)),
            QMX_STATUS_NULL_POINTER);
  ASSERT_EQ(qmx_transform_beads_transform(h, rowmajor_f64_view(a.data(), fx::kRows, fx::kCols),
                                          rowmajor_f64_view(b.data(), fx::kRows, fx::kCols)),
            QMX_STATUS_OK);
  qmx_transform_beads_destroy(h);
  ASSERT_EQ(run_beads(0.5, 0.05, 0.05, 3, 0.0, a.data(), fx::kRows, fx::kCols, expected.data()), QMX_STATUS_OK);
  EXPECT_EQ(b, expected);
}

}  // namespace

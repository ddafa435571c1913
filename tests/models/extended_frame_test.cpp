// The extended-PLS frame: its view checks and copies, column means, least squares, and
// the SIMPLS kernel against R's simpls.fit, scikit-learn and exact PLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/extended_kernel_pairs.hpp"
#include "fixtures/extended_kernel_span.hpp"
#include "fixtures/extended_pls_r.hpp"
#include "fixtures/extended_pls_sklearn.hpp"
#include "pls_test_support.hpp"

namespace {

using ext_test::Context;
using ext_test::rowmajor;
using qmx::core::FrameData;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ExtendedFrame, RefusedViewsNameTheMatrixWithStatusOne) {
  const std::vector<double> good(6, 1.0);
  const float floats[6] = {1, 2, 3, 4, 5, 6};
  struct Case {
    const char* name;
    qmx_matrix_view_t view;
  };
  const Case cases[] = {
      {"F32", {const_cast<float*>(floats), 3, 2, 2, 1, QMX_DTYPE_F32, 0}},
      {"negative stride", {const_cast<double*>(good.data()), 3, 2, -2, 1, QMX_DTYPE_F64, 0}},
      {"data type 3", {const_cast<double*>(good.data()), 3, 2, 2, 1, QMX_DTYPE_I32, 0}},
      {"null data", {nullptr, 3, 2, 2, 1, QMX_DTYPE_F64, 0}},
      {"negative rows", {const_cast<double*>(good.data()), -1, 2, 2, 1, QMX_DTYPE_F64, 0}},
  };
  for (const Case& c : cases) {
    for (const bool bad_x : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (bad_x ? " X" : " Y"));
      Context ctx;
      FrameData d;
      const qmx_matrix_view_t ok = rowmajor(good, 3, 2);
      EXPECT_EQ(qmx::core::load_frame_data(ctx, bad_x ? c.view : ok, bad_x ? ok : c.view, d),
                QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_STREQ(ctx.error,
                   bad_x ? "X must be a finite F64 row-major matrix" : "Y must be a finite F64 row-major matrix");
    }
  }
}

TEST(ExtendedFrame, StridedViewsCopyAsTheirRowMajorValues) {
  // A 3 x 2 matrix stored column-major, and every other row of a 6 x 2 buffer.
  const double colmajor[6] = {1, 2, 3, 4, 5, 6};
  const double padded[12] = {1, 4, 9, 9, 2, 5, 9, 9, 3, 6, 9, 9};
  const std::vector<double> want = {1, 4, 2, 5, 3, 6};
  const qmx_matrix_view_t views[] = {
      {const_cast<double*>(colmajor), 3, 2, 1, 3, QMX_DTYPE_F64, 0},
      {const_cast<double*>(padded), 3, 2, 4, 1, QMX_DTYPE_F64, 0},
  };
  for (const qmx_matrix_view_t& v : views) {
    Context ctx;
    FrameData d;
    ASSERT_EQ(qmx::core::load_frame_data(ctx, v, v, d), QMX_STATUS_OK) << ctx.error;
    EXPECT_EQ(d.X, want);
    EXPECT_EQ(d.Y, want);
    EXPECT_EQ(d.n, 3u);
    EXPECT_EQ(d.p, 2u);
  }
}

TEST(ExtendedFrame, CopyAndRowChecks) {
  const std::vector<double> X(6, 1.0), Y(4, 1.0);
  Context ctx;
  FrameData d;
  EXPECT_EQ(qmx::core::load_frame_data(ctx, rowmajor(X, 3, 2), rowmajor(Y, 2, 2), d), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "X and Y must have the same number of rows");

  // The copy on its own meets null data; a null pointer with an empty extent is fine.
  std::vector<double> out;
  EXPECT_EQ(qmx::core::copy_matrix(ctx, {nullptr, 2, 2, 2, 1, QMX_DTYPE_F64, 0}, "X_source", out),
            QMX_STATUS_NULL_POINTER);
  EXPECT_STREQ(ctx.error, "X_source has null data");
  EXPECT_EQ(qmx::core::copy_matrix(ctx, {nullptr, 0, 2, 2, 1, QMX_DTYPE_F64, 0}, "X", out), QMX_STATUS_OK);
  EXPECT_TRUE(out.empty());

  // Non-finite cells: refused by default, copied when the fit treats them as missing.
  const std::vector<double> with_inf = {1, 2, INFINITY, 4};
  EXPECT_EQ(qmx::core::copy_matrix(ctx, rowmajor(with_inf, 2, 2), "Y", out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "Y must be a finite F64 row-major matrix");
  EXPECT_EQ(qmx::core::copy_matrix(ctx, rowmajor(with_inf, 2, 2), "Y", out, qmx::core::NonFinite::kAllow),
            QMX_STATUS_OK);
  EXPECT_TRUE(std::isinf(out[2]));
}

// Non-finite cells in any row (within a block of four rows or after the blocks) add
// nothing, every row counts (the sums are multiplied by 1/rows); a finite column whose sum
// overflows keeps its infinite sum.
TEST(ExtendedFrame, ColumnMeansSkipNonFiniteCellsButCountEveryRow) {
  constexpr double kInf = std::numeric_limits<double>::infinity(), kBig = 0x1p1023;
  struct Case {
    const char* name;
    std::vector<double> M;
    uint64_t rows, cols;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"NaN in a block", {1, 10, kNaN, 10, 3, 10, 5, 10}, 4, 2, {9.0 / 4.0, 10.0}},
      {"infinities after the block",
       {1, 2, 3, 4, 5, 6, 7, 8, kInf, 1, 1, -kInf},
       6,
       2,
       {17.0 * (1.0 / 6.0), 21.0 * (1.0 / 6.0)}},
      {"NaN and an infinity in one column", {kNaN, 1, 2, 3, -kInf}, 5, 1, {6.0 * (1.0 / 5.0)}},
      {"finite sum overflows", {kBig, 1, kBig, 1, kBig, 1}, 3, 2, {kInf, 1.0}},
      {"no row", {}, 0, 3, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> means = {7.0};
    qmx::core::column_means(c.M, c.rows, c.cols, means);
    EXPECT_EQ(means, c.want);
  }
}

// Column norms over the finite cells, whether every cell was finite, and the largest
// finite magnitude. Finite values whose squares overflow are finite, and their column's
// norm is summed in its own unit (exactly 5 2^600 here).
TEST(ExtendedFrame, ColumnNormsTellFiniteCellsAndTheLargest) {
  constexpr double kInf = std::numeric_limits<double>::infinity(), kHuge = 0x1p600;
  struct Case {
    const char* name;
    std::vector<double> M;
    uint64_t rows, cols;
    std::vector<double> norms;
    bool finite;
    double largest;
  };
  const Case cases[] = {
      {"finite", {3, 1, 0, 1, 0, 1, -4, 1, 0, 1}, 5, 2, {5.0, std::sqrt(5.0)}, true, 4.0},
      {"NaN after the block, an infinity in it",
       {3, 1, 0, -kInf, 0, 2, 0, 2, kNaN, 0, 4, 0},
       6,
       2,
       {5.0, 3.0},
       false,
       4.0},
      {"squares overflow", {3 * kHuge, 1, 4 * kHuge, 0}, 2, 2, {5 * kHuge, 1.0}, true, 4 * kHuge},
      {"no row", {}, 0, 2, {0.0, 0.0}, true, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> norms;
    double largest = -1.0;
    EXPECT_EQ(qmx::core::column_norms(c.M.data(), c.rows, c.cols, norms, &largest), c.finite);
    EXPECT_EQ(norms, c.norms);
    EXPECT_EQ(largest, c.largest);
  }
}

TEST(ExtendedFrame, LeastSquares) {
  struct Case {
    const char* name;
    std::vector<double> A;
    uint64_t m, k;
    std::vector<double> b;
    bool solved;
    std::vector<double> x;  // expected when solved
  };
  // y = 1 + 2 t on t = 0, 1, 2, 3 exactly.
  const Case cases[] = {
      {"line fit", {1, 0, 1, 1, 1, 2, 1, 3}, 4, 2, {1, 3, 5, 7}, true, {1, 2}},
      {"more unknowns than rows", {1, 2, 3, 4, 5, 6}, 2, 3, {1, 2}, false, {0, 0, 0}},
      {"no unknown", {}, 3, 0, {1, 2, 3}, false, {}},
      {"zero column", {1, 0, 2, 0, 3, 0}, 3, 2, {1, 2, 3}, false, {}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> x;
    EXPECT_EQ(qmx::core::least_squares(c.A, c.m, c.k, c.b, x), c.solved);
    EXPECT_EQ(x.size(), c.k);
    if (c.solved || !c.x.empty()) ext_test::expect_near_rel(x, c.x, 1e-14, "x");
  }
}

// Reference: R pls 2.8.1 simpls.fit(Xc, Yc, A, center = FALSE) (tests/fixtures/gen_extended_pls_r.R).
// One target agrees to rounding; with several the power iteration's stopping rule leaves
// about 1e-7 in the directions.
TEST(ExtendedFrame, KernelMatchesRSimplsFitOnCentredData) {
  using namespace extended_pls_r;
  struct Case {
    int q, A;
    const double* coef;
    double tol;
  };
  const Case cases[] = {
      {1, 4, kKernelCoef_q1_a4, 1e-10}, {2, 3, kKernelCoef_q2_a3, 1e-7}, {3, 5, kKernelCoef_q3_a5, 1e-7}};
  const std::vector<double> X(kX, kX + kN * kP);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    const std::vector<double> Y = ext_test::first_columns(kY, kN, kQ, c.q);
    ext_test::expect_near_rel(ext_test::kernel_on_centred(X, Y, kN, kP, c.q, c.A), c.coef,
                              static_cast<size_t>(kP * c.q), c.tol, "coefficients");
  }
}

// Reference: scikit-learn 1.2.1 PLSRegression(A, scale=False).coef_ on centred data, one
// target (tests/fixtures/gen_extended_pls_sklearn.py).
TEST(ExtendedFrame, KernelMatchesScikitLearnForOneTarget) {
  using namespace extended_pls_sklearn;
  const std::vector<double> Xc(kKernelXc, kKernelXc + kKernelN * kKernelP), yc(kKernelYc, kKernelYc + kKernelN);
  std::vector<double> B;
  ext_test::run_kernel(Xc, yc, kKernelN, kKernelP, 1, kKernelA, B);
  ext_test::expect_near_rel(B, kKernelCoef, kKernelP, 1e-10, "coefficients");
}

TEST(ExtendedFrame, KernelOnDegenerateData) {
  const int64_t n = 6, p = 4;
  // Rank one: every row a multiple of (1, 2, 0, -1).
  std::vector<double> X(n * p), Y(n);
  const double pattern[4] = {1, 2, 0, -1};
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < p; ++j) X[i * p + j] = (i - 2.5) * pattern[j];
    Y[i] = 0.3 * (i - 2.5) + ((i % 2) ? 0.1 : -0.1);
  }
  std::vector<double> B1, B3, R3;
  ext_test::run_kernel(X, Y, n, p, 1, 1, B1);
  EXPECT_NE(B1, std::vector<double>(p, 0.0));
  // A second component is not in the data: what is left of S is rounding, and the count asked
  // for is refused, naming the component, never cut short without a word (it used to stop at
  // one component with status 0).
  Context ctx;
  EXPECT_EQ(qmx::core::simple_simpls(ctx, X, Y, n, p, 1, 3, B3, &R3), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "SIMPLS covariance vanished at component 1");

  std::vector<double> B;
  ext_test::run_kernel(X, std::vector<double>(n, 0.0), n, p, 1, 3, B);  // Y = 0
  EXPECT_EQ(B, std::vector<double>(p, 0.0));
  ext_test::run_kernel(X, Y, n, p, 1, 0, B);  // A = 0
  EXPECT_EQ(B, std::vector<double>(p, 0.0));
  ext_test::run_kernel({}, {}, 0, p, 2, 2, B);  // no rows
  EXPECT_EQ(B, std::vector<double>(p * 2, 0.0));
}

// Data of rank three complete three components, and a fourth asked for is refused naming it
// (it used to end the loop at three with status 0), with one column far larger than the rest
// as without: the deflated cross-product is then rounding only.
TEST(ExtendedFrame, KernelRefusesPastTheRankWithAColumnInOtherUnits) {
  const int64_t n = 12, p = 6, rank = 3;
  struct Case {
    const char* name;
    bool duplicates;  // columns 3..5 repeat 0..2; else X = T L^T of rank three
    double factor;    // column 0 times this
    int64_t q;
  };
  const Case cases[] = {
      {"duplicate columns", true, 1.0, 1},
      {"rank-three product", false, 1.0, 1},
      {"rank-three product, column 0 x 1e9", false, 1e9, 1},
      {"rank-three product, column 0 x 1e9, two targets", false, 1e9, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> X(n * p), Y(n * c.q);
    for (int64_t i = 0; i < n; ++i) {
      const double t[3] = {std::sin(1.0 + 0.7 * i), std::cos(0.3 * i * i), 0.1 * i - 0.55};
      for (int64_t j = 0; j < p; ++j) {
        X[i * p + j] = c.duplicates ? t[j % 3] : t[0] * (1.0 + j) + t[1] * (2.0 - 0.5 * j) + t[2] * (0.25 * j * j - 1.0);
      }
      X[i * p] *= c.factor;
      if (c.duplicates) X[i * p + 3] = X[i * p];
      for (int64_t k = 0; k < c.q; ++k) Y[i * c.q + k] = t[0] - (2.0 + k) * t[1] + 0.5 * t[2] + 0.01 * std::sin(5.0 * i + k);
    }
    X = ext_test::centred(X, n, p);
    Y = ext_test::centred(Y, n, c.q);
    std::vector<double> B3, B5, R3;
    ext_test::run_kernel(X, Y, n, p, c.q, rank, B3, &R3);
    for (int64_t a = 0; a < rank; ++a) {
      double ss = 0.0;
      for (int64_t j = 0; j < p; ++j) ss += R3[j * rank + a] * R3[j * rank + a];
      EXPECT_GT(ss, 0.0) << "component " << a;
    }
    Context ctx;
    EXPECT_EQ(qmx::core::simple_simpls(ctx, X, Y, n, p, c.q, 5, B5), QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, "SIMPLS covariance vanished at component 3");
  }
}

TEST(ExtendedFrame, KernelPrefixesEqualShorterRuns) {
  using namespace extended_pls_r;
  const std::vector<double> X = ext_test::centred(std::vector<double>(kX, kX + kN * kP), kN, kP);
  const std::vector<double> Y = ext_test::centred(std::vector<double>(kY, kY + kN * kQ), kN, kQ);
  qmx::core::SimplsFactors f;
  Context ctx;
  ASSERT_EQ(qmx::core::simpls_components(ctx, X, Y, kN, kP, kQ, 6, f), QMX_STATUS_OK) << ctx.error;
  for (uint64_t a = 0; a <= 6; ++a) {
    std::vector<double> prefix, direct;
    qmx::core::simpls_coefficients(f, a, prefix);
    ext_test::run_kernel(X, Y, kN, kP, kQ, a, direct);
    EXPECT_EQ(prefix, direct) << a << " components";
  }
}

// S given in place of X^T Y (as continuum regression gives it), beyond its rounding along a
// column X does not have once its first component is taken: the second score is zero, which in
// exact arithmetic a direction of an S that X^T Y gave never has. The kernel refuses, naming the
// component, instead of ending the loop with one component where three were asked.
TEST(ExtendedFrame, KernelRefusesAComponentItsArithmeticCannotCarry) {
  const uint64_t n = 6, p = 3;
  // Columns 0 and 1 centred and orthogonal, column 2 zero.
  const std::vector<double> X = {1, 1, 0, -1, 1, 0, 1, -1, 0, -1, -1, 0, 1, 0, 0, -1, 0, 0};
  const std::vector<double> Y = {0.5, -0.25, 1.0, -0.75, 0.25, -0.75};
  const std::vector<double> S = {2.0, 0.0, 1.0};
  Context ctx;
  qmx::core::SimplsFactors f;
  EXPECT_EQ(qmx::core::simpls_components_from(ctx, X, Y, S, n, p, 1, 3, f, nullptr, 2.0),
            QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "SIMPLS kernel X score vanished at component 1");
}

// The loop run again on its workspace with only the size of S's sources changed gives, bit for
// bit, what a fresh run at that size gives: status, message, the completed count and every
// factor. With one target a smaller size goes on from where the last run stopped, a larger one
// may refuse an earlier component and runs from the start; with two targets it always does.
TEST(ExtendedFrame, KernelRunAgainAtAnotherSizeEqualsAFreshRun) {
  const uint64_t n = 9, p = 24;
  std::vector<double> X(n * p), Y2(n * 2);
  uint64_t state = 12345;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
  };
  // Columns of a few smooth bands and noise, so that S's deflations shrink over many components.
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j = 0; j < p; ++j) X[i * p + j] = std::sin(0.3 * (i + 1) * (j + 1)) + 1e-3 * next();
    Y2[i * 2] = next();
    Y2[i * 2 + 1] = next();
  }
  X = ext_test::centred(X, n, p);
  Y2 = ext_test::centred(Y2, n, 2);
  const std::vector<double> Y1 = ext_test::first_columns(Y2.data(), n, 2, 1);
  const uint64_t A = n - 2;
  const double sizes[] = {1e14, 1e12, 1e10, 1e8, 1e4, 0.0};
  bool went_on = false;
  for (const uint64_t q : {uint64_t{1}, uint64_t{2}}) {
    const std::vector<double>& Y = q == 1 ? Y1 : Y2;
    std::vector<double> S(p * q);
    for (uint64_t j = 0; j < p; ++j) {
      for (uint64_t t = 0; t < q; ++t) {
        for (uint64_t i = 0; i < n; ++i) S[j * q + t] += X[i * p + j] * Y[i * q + t];
      }
    }
    for (const double first : sizes) {
      for (const double second : sizes) {
        SCOPED_TRACE(std::to_string(q) + " targets, sizes " + std::to_string(first) + " then " +
                     std::to_string(second));
        Context ctx, fresh_ctx;
        qmx::core::SimplsWorkspace work;
        qmx::core::SimplsFactors fresh;
        const qmx_status_t s1 =
            qmx::core::simpls_components_from(ctx, X, Y, S, n, p, q, A, work.f, nullptr, first, work);
        const uint64_t first_completed = work.completed;
        const qmx_status_t s2 =
            qmx::core::simpls_components_from(ctx, X, Y, S, n, p, q, A, work.f, nullptr, second, work, true);
        const qmx_status_t want = qmx::core::simpls_components_from(fresh_ctx, X, Y, S, n, p, q, A, fresh, nullptr,
                                                                    second);
        ASSERT_EQ(s2, want);
        if (want != QMX_STATUS_OK) {
          EXPECT_STREQ(ctx.error, fresh_ctx.error);
        }
        EXPECT_EQ(work.f.R, fresh.R);
        EXPECT_EQ(work.f.P, fresh.P);
        EXPECT_EQ(work.f.Q, fresh.Q);
        EXPECT_EQ(work.f.c, fresh.c);
        went_on = went_on || (q == 1 && s1 == QMX_STATUS_NUMERICAL_FAILURE && first_completed > 0 &&
                              work.completed > first_completed);
      }
    }
  }
  // The table holds a refusal that a smaller size takes further.
  EXPECT_TRUE(went_on);
}

// Data with an exact PLS reference: n training rows of p columns, the new rows, and for each
// component count the exact predictions of the new rows with the move a one-ulp nudge of X
// makes of them (relative to their spread).
struct ExactSet {
  const char* name;
  int n, p, fresh_rows;
  const double *X, *y, *fresh;
  int count_count;
  const int* counts;
  const double *predictions, *moves;
};

// Each fit whose solve is the kernel (missing-aware NIPALS on complete data, ridge PLS at ridge
// 0, fused and group sparse PLS at zero penalties) gives the exact answer within max(1e-6, 20
// times the nudge's move) of the spread, or refuses with 7 naming the component.
void expect_exact_or_named_refusal(const ExactSet& set) {
  using qmx::core::GroupSparsePlsResult;
  using qmx::core::WeightedPlsResult;
  using Fit = std::function<qmx_status_t(Context&, const ext_test::Config&, const qmx_matrix_view_t&,
                                         const qmx_matrix_view_t&, GroupSparsePlsResult&)>;
  const auto affine = [](auto fit) {
    return [fit](Context& c, const ext_test::Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                 GroupSparsePlsResult& out) {
      WeightedPlsResult r;
      const qmx_status_t s = fit(c, cfg, X, Y, r);
      out.coefficients = r.coefficients;
      out.x_mean = r.x_mean;
      out.y_mean = r.y_mean;
      return s;
    };
  };
  std::vector<int32_t> groups(static_cast<size_t>(set.p));
  for (int j = 0; j < set.p; ++j) groups[j] = j / 4;
  const struct {
    const char* name;
    Fit fit;
  } rows[] = {
      {"missing-aware NIPALS, complete data", affine([](Context& c, const ext_test::Config& cfg,
                                                        const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                                        WeightedPlsResult& r) {
         return qmx::core::fit_missing_aware_nipals(c, cfg, X, Y, r);
       })},
      {"ridge PLS at ridge 0", affine([](Context& c, const ext_test::Config& cfg, const qmx_matrix_view_t& X,
                                         const qmx_matrix_view_t& Y, WeightedPlsResult& r) {
         return qmx::core::fit_ridge_pls(c, cfg, X, Y, 0.0, r);
       })},
      {"fused sparse PLS at zero penalties",
       [](Context& c, const ext_test::Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
          GroupSparsePlsResult& r) { return qmx::core::fit_fused_sparse_pls(c, cfg, X, Y, 0.0, 0.0, r); }},
      {"group sparse PLS at zero penalty",
       [&groups](Context& c, const ext_test::Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                 GroupSparsePlsResult& r) { return qmx::core::fit_group_sparse_pls(c, cfg, X, Y, groups, 0.0, r); }},
  };
  for (int c = 0; c < set.count_count; ++c) {
    const double* want = set.predictions + c * set.fresh_rows;
    const auto [low, high] = std::minmax_element(want, want + set.fresh_rows);
    const double tol = std::max(1e-6, 20.0 * set.moves[c]) * (*high - *low);
    for (const auto& row : rows) {
      char label[160];
      std::snprintf(label, sizeof label, "%s, %s, %d components", row.name, set.name, set.counts[c]);
      SCOPED_TRACE(label);
      Context ctx;
      GroupSparsePlsResult out;
      const qmx_status_t s = row.fit(ctx, ext_test::config_with(set.counts[c]), rowmajor(set.X, set.n, set.p),
                                     rowmajor(set.y, set.n, 1), out);
      if (s != QMX_STATUS_OK) {
        EXPECT_EQ(s, QMX_STATUS_NUMERICAL_FAILURE);
        EXPECT_NE(std::strstr(ctx.error, "at component"), nullptr) << ctx.error;
        continue;
      }
      for (int i = 0; i < set.fresh_rows; ++i) {
        double got = out.y_mean[0];
        for (int j = 0; j < set.p; ++j) got += (set.fresh[i * set.p + j] - out.x_mean[j]) * out.coefficients[j];
        EXPECT_NEAR(got, want[i], tol) << "new row " << i;
      }
    }
  }
}

// Pairs of columns 1e-9 and 1e-10 apart (tests/fixtures/gen_extended_kernel_pairs.py). From the
// ninth component on the kernel's scores, of the pairs' differences, are many orders smaller
// than X and carried the rounding of X w along the large earlier scores: the kernel ended its
// loop there and every fit answered 0 with eight components, 0.15 to 0.23 of the spread off.
TEST(ExtendedFrame, KernelFitsOnNearlyEqualColumnPairs) {
  namespace ekp = extended_kernel_pairs;
  for (int g = 0; g < ekp::kSetCount; ++g) {
    char name[64];
    std::snprintf(name, sizeof name, "pairs %g apart", ekp::kGaps[g]);
    expect_exact_or_named_refusal({name, ekp::kN, ekp::kP, ekp::kNew, ekp::kX + g * ekp::kN * ekp::kP,
                                   ekp::kY + g * ekp::kN, ekp::kXNew + g * ekp::kNew * ekp::kP, ekp::kCountCount,
                                   ekp::kCounts, ekp::kPredictions + g * ekp::kCountCount * ekp::kNew,
                                   ekp::kMoves + g * ekp::kCountCount});
  }
}

// Columns in units 1e-8 .. 1e8 side by side (tests/fixtures/gen_extended_kernel_span.py): the
// last components carry a few eps |X| |y| or less, and the data determine them. S's rounding
// bounds, which add a worst case at every deflation, took S for rounding from the fourteenth
// component on: the fits answered 0 with thirteen, up to 0.17 of the spread off. The score's
// own covariance with Y now shows what S has left.
TEST(ExtendedFrame, KernelFitsOnColumnsInUnitsFarApart) {
  namespace eks = extended_kernel_span;
  for (int set = 0; set < eks::kSetCount; ++set) {
    char name[32];
    std::snprintf(name, sizeof name, "set %d", set);
    expect_exact_or_named_refusal({name, eks::kN, eks::kP, eks::kNew, eks::kX + set * eks::kN * eks::kP,
                                   eks::kY + set * eks::kN, eks::kXNew + set * eks::kNew * eks::kP, eks::kCountCount,
                                   eks::kCounts, eks::kPredictions + set * eks::kCountCount * eks::kNew,
                                   eks::kMoves + set * eks::kCountCount});
  }
}

// Every frame fit but the missing-aware one refuses a non-finite cell with the frame's
// message: one NaN would otherwise make every score of the kernel NaN, and the robust
// medians would order NaN.
TEST(ExtendedFrame, NonFiniteCellsAreRefusedByEveryFit) {
  using qmx::core::Config;
  using qmx::core::WeightedPlsResult;
  using Fit = std::function<qmx_status_t(Context&, const qmx_matrix_view_t&, const qmx_matrix_view_t&)>;
  const auto with = [](int32_t solver, int32_t legacy) {
    Config c;
    c.solver = static_cast<qmx_solver_t>(solver);
    c.robust_pls_legacy = legacy;
    c.approximate_press_legacy = legacy;
    return c;
  };
  struct Case {
    const char* name;
    Fit fit;
  };
  const Case cases[] = {
      {"weighted SIMPLS",
       [&](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
         WeightedPlsResult out;
         return qmx::core::fit_weighted_pls(ctx, with(QMX_SOLVER_SIMPLS, 0), X, Y, std::vector<double>(8, 1.0), out);
       }},
      {"weighted NIPALS",
       [&](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
         WeightedPlsResult out;
         return qmx::core::fit_weighted_pls(ctx, with(QMX_SOLVER_NIPALS, 0), X, Y, std::vector<double>(8, 1.0), out);
       }},
      {"ridge PLS, no penalty",
       [&](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
         WeightedPlsResult out;
         return qmx::core::fit_ridge_pls(ctx, with(QMX_SOLVER_NIPALS, 0), X, Y, 0.0, out);
       }},
      {"ridge PLS, SIMPLS",
       [&](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
         WeightedPlsResult out;
         return qmx::core::fit_ridge_pls(ctx, with(QMX_SOLVER_SIMPLS, 0), X, Y, 1.0, out);
       }},
      {"ridge PLS, NIPALS",
       [&](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
         WeightedPlsResult out;
         return qmx::core::fit_ridge_pls(ctx, with(QMX_SOLVER_NIPALS, 0), X, Y, 1.0, out);
       }},
      {"group sparse",
       [&](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
         qmx::core::GroupSparsePlsResult out;
         return qmx::core::fit_group_sparse_pls(ctx, with(0, 0), X, Y, {0, 0, 1, 1}, 0.1, out);
       }},
      {"fused sparse",
       [&](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
         qmx::core::GroupSparsePlsResult out;
         return qmx::core::fit_fused_sparse_pls(ctx, with(0, 0), X, Y, 0.1, 1.0, out);
       }},
      {"MIR",
       [&](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
         qmx::core::MirPlsResult out;
         return qmx::core::fit_mir_pls(ctx, with(0, 0), X, Y, out);
       }},
      {"PRESS, leave-one-out",
       [&](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
         qmx::core::ApproximatePressResult out;
         return qmx::core::approximate_press(ctx, with(0, 0), X, Y, 3, out);
       }},
      {"PRESS, inflated",
       [&](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
         qmx::core::ApproximatePressResult out;
         return qmx::core::approximate_press(ctx, with(0, 1), X, Y, 3, out);
       }},
      {"robust, partial robust M",
       [&](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
         WeightedPlsResult out;
         return qmx::core::fit_robust_pls(ctx, with(0, 0), X, Y, 4.0, 5, out);
       }},
      {"robust, Huber",
       [&](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
         WeightedPlsResult out;
         return qmx::core::fit_robust_pls(ctx, with(0, 1), X, Y, 1.345, 5, out);
       }},
  };
  const pls_test::Data d = pls_test::make_data(8, 4, 1, 12);
  std::vector<double> X_nan = d.X, Y_inf = d.Y;
  X_nan[1 * 4 + 2] = kNaN;
  Y_inf[5] = INFINITY;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    EXPECT_EQ(c.fit(ctx, d.x_view(), d.y_view()), QMX_STATUS_OK) << ctx.error;
    EXPECT_EQ(c.fit(ctx, rowmajor(X_nan, 8, 4), d.y_view()), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, "X must be a finite F64 row-major matrix");
    EXPECT_EQ(c.fit(ctx, d.x_view(), rowmajor(Y_inf, 8, 1)), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, "Y must be a finite F64 row-major matrix");
  }
  // The missing-aware fit takes both.
  Context ctx;
  WeightedPlsResult out;
  EXPECT_EQ(qmx::core::fit_missing_aware_nipals(ctx, with(0, 0), rowmajor(X_nan, 8, 4), rowmajor(Y_inf, 8, 1), out),
            QMX_STATUS_OK);
}

}  // namespace

// Kernel PLS regression against R's kernelpls, the two kernel solvers, and its rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fixtures/kernel_rounding.hpp"
#include "fixtures/kernel_components.hpp"
#include "fixtures/pls_r.hpp"
#include "models/fits.hpp"
#include "models/predict.hpp"
#include "pls_test_support.hpp"

namespace {

using pls_test::Config;
using pls_test::Context;
using pls_test::ModelHolder;

std::vector<double> first_targets(const double* Y, int n, int q_all, int q) {
  std::vector<double> out(static_cast<size_t>(n * q));
  for (int i = 0; i < n; ++i) {
    for (int m = 0; m < q; ++m) out[i * q + m] = Y[i * q_all + m];
  }
  return out;
}

// Reference: R pls 2.8.1 kernelpls (tests/fixtures/gen_pls_r.R), X centred and, for the
// scaled cases, divided by its sd; Y centred only. kernelpls is a different kernel
// algorithm (exact eigenvectors), so only coefficients and predictions are compared;
// PLS2 runs here with a tolerance of 1e-14 so the power iteration gets to within 1e-9.
TEST(KernelPls, MatchesRKernelpls) {
  using namespace pls_r;
  for (const Case& c : kCases) {
    if (c.kernel == 0) continue;
    SCOPED_TRACE(c.name);
    const std::vector<double> Y = first_targets(kY, kN, kQ, c.q);
    Config config = pls_test::make_config(QMX_SOLVER_KERNEL_ALGORITHM, c.k);
    config.scale_x = c.scale;
    config.scale_y = 0;
    config.tol = 1e-14;
    config.max_iter = 100000;
    Context ctx;
    ModelHolder model;
    ASSERT_EQ(qmx::core::fit_pls_regression_kernel(&ctx, config, pls_test::rowmajor(kX, kN, kP),
                                                   pls_test::rowmajor(Y.data(), kN, c.q), model),
              QMX_STATUS_OK)
        << ctx.error;
    const double tol = c.q == 1 ? 1e-10 : 1e-9;
    pls_test::expect_close(model->coefficients, c.coef, static_cast<size_t>(kP * c.q), tol, "coefficients");
    std::vector<double> pred(kNTest * c.q, 0.0);
    ASSERT_EQ(qmx::core::predict_into(&ctx, *model, pls_test::rowmajor(kXTest, kNTest, kP),
                                      pls_test::rowmajor(pred.data(), kNTest, c.q)),
              QMX_STATUS_OK);
    pls_test::expect_close(pred, c.pred, pred.size(), tol, "predictions");
  }
}

TEST(KernelPls, BothKernelSolversGiveOneModel) {
  const pls_test::Data d = pls_test::make_data(18, 11, 3, 9);
  ModelHolder a, b;
  ASSERT_EQ(
      qmx::core::fit_model(nullptr, pls_test::make_config(QMX_SOLVER_KERNEL_ALGORITHM, 4), d.x_view(), d.y_view(), a),
      QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::fit_model(nullptr, pls_test::make_config(QMX_SOLVER_WIDE_KERNEL, 4), d.x_view(), d.y_view(), b),
            QMX_STATUS_OK);
  EXPECT_EQ(a->solver, QMX_SOLVER_KERNEL_ALGORITHM);
  EXPECT_EQ(b->solver, QMX_SOLVER_WIDE_KERNEL);
  EXPECT_EQ(a->coefficients, b->coefficients);
  EXPECT_EQ(a->x_weights, b->x_weights);
  EXPECT_EQ(a->x_loadings, b->x_loadings);
  EXPECT_EQ(a->y_loadings, b->y_loadings);
  EXPECT_EQ(a->x_rotations, b->x_rotations);
  EXPECT_EQ(a->x_scores, b->x_scores);
  EXPECT_EQ(a->y_scores, b->y_scores);
}

TEST(KernelPls, UnitScoresAndRotations) {
  const pls_test::Data d = pls_test::make_data(22, 7, 2, 4);
  ModelHolder model;
  ASSERT_EQ(qmx::core::fit_pls_regression_kernel(nullptr, pls_test::make_config(QMX_SOLVER_KERNEL_ALGORITHM, 3),
                                                 d.x_view(), d.y_view(), model),
            QMX_STATUS_OK);
  const int64_t K = 3;
  for (int64_t k = 0; k < K; ++k) {
    double norm2 = 0.0;
    for (int64_t i = 0; i < d.n; ++i) norm2 += model->x_scores[i * K + k] * model->x_scores[i * K + k];
    EXPECT_NEAR(norm2, 1.0, 1e-12) << k;
    int64_t j_star = 0;
    for (int64_t j = 1; j < d.p; ++j) {
      if (std::fabs(model->x_weights[j * K + k]) > std::fabs(model->x_weights[j_star * K + k])) j_star = j;
    }
    EXPECT_GT(model->x_weights[j_star * K + k], 0.0) << k;
  }
  const std::vector<double> T = pls_test::matmul(pls_test::centred_scaled(d, *model), model->x_rotations, d.n, d.p, K);
  pls_test::expect_close(model->x_scores, T.data(), T.size(), 1e-10, "x_scores");
}

TEST(KernelPls, IterationLimit) {
  const pls_test::Data one = pls_test::make_data(15, 6, 1, 6);
  const pls_test::Data two = pls_test::make_data(15, 6, 2, 6);
  struct Case {
    const char* name;
    const pls_test::Data* data;
    qmx_status_t status;
  };
  // One pass: always enough for one target; with two the passes only bound the work, and what
  // the one pass leaves is judged (the Gram pair serves; it used to be 8).
  const Case cases[] = {{"one target", &one, QMX_STATUS_OK}, {"two targets", &two, QMX_STATUS_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = pls_test::make_config(QMX_SOLVER_KERNEL_ALGORITHM, 2);
    config.max_iter = 1;
    config.tol = 1e300;
    Context ctx;
    ModelHolder model;
    EXPECT_EQ(qmx::core::fit_pls_regression_kernel(&ctx, config, c.data->x_view(), c.data->y_view(), model), c.status);
    if (c.status != QMX_STATUS_OK) {
      EXPECT_STREQ(ctx.error, "kernel PLS iteration failed to converge at component 0");
    }
  }
}

TEST(KernelPls, ConstantResidual) {
  // A Y column that centring makes exactly zero.
  std::vector<double> X = {1, 2, 3, 4, 0, 1, 5, 2, 7}, Y = {3, 3, 3};
  Context ctx;
  ModelHolder model;
  EXPECT_EQ(qmx::core::fit_pls_regression_kernel(&ctx, pls_test::make_config(QMX_SOLVER_KERNEL_ALGORITHM, 1),
                                                 pls_test::rowmajor(X.data(), 3, 3), pls_test::rowmajor(Y.data(), 3, 1),
                                                 model),
            QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "kernel PLS Y residual became constant at component 0");
}

// Pairs of columns 1e-10 apart: the components past the eighth have covariances whose square
// is below the rounding of X X^T, so the kernel cannot see them. Each answer is the exact PLS
// (200-bit, tests/fixtures/gen_kernel_rounding.py) within the data's own sensitivity (twenty
// times a one-ulp nudge's move, at least 2e-5 of the spread), or a refusal naming the first
// component the kernel cannot carry; eight components are well determined and must fit.
TEST(KernelPls, NearDuplicateColumnsGiveTheExactPlsOrRefuse) {
  using namespace kernel_rounding;
  for (const int32_t solver : {QMX_SOLVER_KERNEL_ALGORITHM, QMX_SOLVER_WIDE_KERNEL}) {
    for (size_t c = 0; c < std::size(kDupCounts); ++c) {
      const int k = kDupCounts[c];
      SCOPED_TRACE(std::to_string(k) + " components, solver " + std::to_string(solver));
      Config config = pls_test::make_config(solver, k);
      config.scale_x = 0;
      Context ctx;
      ModelHolder model;
      const qmx_status_t status = qmx::core::fit_pls_regression_kernel(
          &ctx, config, pls_test::rowmajor(kDupX, kDupN, kDupP), pls_test::rowmajor(kDupY, kDupN, 1), model);
      if (k > 8 && status == QMX_STATUS_NUMERICAL_FAILURE) {
        EXPECT_STREQ(ctx.error, "kernel PLS X score vanished at component 8");
        continue;
      }
      ASSERT_EQ(status, QMX_STATUS_OK) << ctx.error;
      std::vector<double> pred(kDupNew, 0.0);
      ASSERT_EQ(qmx::core::predict_into(&ctx, *model, pls_test::rowmajor(kDupXNew, kDupNew, kDupP),
                                        pls_test::rowmajor(pred.data(), kDupNew, 1)),
                QMX_STATUS_OK);
      const double* ref = kDupPredictions + c * kDupNew;
      const auto [lo, hi] = std::minmax_element(ref, ref + kDupNew);
      const double tol = std::max(2e-5, 20.0 * kDupNudgeMove[c]) * (*hi - *lo);
      for (int i = 0; i < kDupNew; ++i) EXPECT_NEAR(pred[i], ref[i], tol) << "new row " << i;
    }
  }
}

// Data whose later components sit where X X^T loses most (tests/fixtures/gen_kernel_components.py):
// tall data (80 x 20) whose covariances fall by about ten per component, and pairs of columns 1e-9
// apart whose components past the eighth live in the differences. A score drawn from the kernel
// carries its rounding over the covariance, much of it off the span of the residual, and a
// deflation by it leaves that in every later residual. Every count is the exact PLS (200-bit, on
// the same doubles) within the data's own sensitivity (twenty times a one-ulp nudge's move, at
// least `floor` of the spread); the scores stay orthonormal and equal to the centred data times
// the rotations (up to `scores_tol`: the rotations of the components in the differences are
// about 1e9 times those of the rest, and X R rounds at 1e9 eps there).
TEST(KernelPls, KeepEveryComponentTheDataCarry) {
  using namespace kernel_components;
  struct Set {
    const char* name;
    const double *X, *Y, *XNew;
    int n, p, n_new;
    const int* counts;
    size_t n_counts;
    const double *predictions, *nudge_move;
    double floor, scores_tol;
  };
  const Set sets[] = {
      {"tall", kTallX, kTallY, kTallXNew, kTallN, kTallP, kTallNew, kTallCounts, std::size(kTallCounts),
       kTallPredictions, kTallNudgeMove, 1e-12, 1e-10},
      {"pairs 1e-9 apart", kPairsX, kPairsY, kPairsXNew, kPairsN, kPairsP, kPairsNew, kPairsCounts,
       std::size(kPairsCounts), kPairsPredictions, kPairsNudgeMove, 1e-6, 1e-6},
  };
  for (const Set& set : sets) {
    pls_test::Data d;
    d.n = set.n;
    d.p = set.p;
    d.q = 1;
    d.X.assign(set.X, set.X + set.n * set.p);
    for (const int32_t solver : {QMX_SOLVER_KERNEL_ALGORITHM, QMX_SOLVER_WIDE_KERNEL}) {
      for (size_t c = 0; c < set.n_counts; ++c) {
        const int k = set.counts[c];
        SCOPED_TRACE(std::string(set.name) + ", " + std::to_string(k) + " components, solver " +
                     std::to_string(solver));
        Config config = pls_test::make_config(solver, k);
        config.scale_x = 0;
        Context ctx;
        ModelHolder model;
        ASSERT_EQ(qmx::core::fit_pls_regression_kernel(&ctx, config, d.x_view(),
                                                       pls_test::rowmajor(set.Y, set.n, 1), model),
                  QMX_STATUS_OK)
            << ctx.error;
        std::vector<double> pred(set.n_new, 0.0);
        ASSERT_EQ(qmx::core::predict_into(&ctx, *model, pls_test::rowmajor(set.XNew, set.n_new, set.p),
                                          pls_test::rowmajor(pred.data(), set.n_new, 1)),
                  QMX_STATUS_OK);
        const double* ref = set.predictions + c * set.n_new;
        const auto [lo, hi] = std::minmax_element(ref, ref + set.n_new);
        const double tol = std::max(set.floor, 20.0 * set.nudge_move[c]) * (*hi - *lo);
        for (int i = 0; i < set.n_new; ++i) EXPECT_NEAR(pred[i], ref[i], tol) << "new row " << i;

        for (int a = 0; a < k; ++a) {
          for (int b = 0; b <= a; ++b) {
            double dot = 0.0;
            for (int i = 0; i < set.n; ++i) dot += model->x_scores[i * k + a] * model->x_scores[i * k + b];
            EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-12) << "scores " << a << ", " << b;
          }
        }
        const std::vector<double> T =
            pls_test::matmul(pls_test::centred_scaled(d, *model), model->x_rotations, set.n, set.p, k);
        pls_test::expect_close(model->x_scores, T.data(), T.size(), set.scores_tol, "x_scores");
      }
    }
  }
}

// Where a component is not in the data (columns repeated exactly: rank 10), the kernel routes
// refuse it, scaled or not, as NIPALS does.
TEST(KernelPls, ComponentBeyondTheRankIsRefused) {
  using namespace kernel_components;
  constexpr int kHalf = 10;
  std::vector<double> X(static_cast<size_t>(kTallN * 2 * kHalf));
  for (int i = 0; i < kTallN; ++i) {
    for (int j = 0; j < 2 * kHalf; ++j) X[i * 2 * kHalf + j] = kTallX[i * kTallP + j % kHalf];
  }
  for (const int32_t solver : {QMX_SOLVER_KERNEL_ALGORITHM, QMX_SOLVER_WIDE_KERNEL}) {
    for (const int32_t scale : {0, 1}) {
      for (const int k : {kHalf, kHalf + 1, 2 * kHalf}) {
        SCOPED_TRACE(std::to_string(k) + " components, solver " + std::to_string(solver) + ", scale " +
                     std::to_string(scale));
        Config config = pls_test::make_config(solver, k);
        config.scale_x = scale;
        Context ctx;
        ModelHolder model;
        const qmx_status_t status =
            qmx::core::fit_pls_regression_kernel(&ctx, config, pls_test::rowmajor(X.data(), kTallN, 2 * kHalf),
                                                 pls_test::rowmajor(kTallY, kTallN, 1), model);
        if (k == kHalf) {
          EXPECT_EQ(status, QMX_STATUS_OK) << ctx.error;
        } else {
          EXPECT_EQ(status, QMX_STATUS_NUMERICAL_FAILURE);
          EXPECT_STREQ(ctx.error, "kernel PLS X score vanished at component 10");
        }
      }
    }
  }
}

}  // namespace

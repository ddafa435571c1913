// Orthogonal-scores PLS regression against R's oscorespls and NIPALS, and its rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "fixtures/multi_tie.hpp"
#include "fixtures/pls_r.hpp"
#include "models/fits.hpp"
#include "models/predict.hpp"
#include "pls_test_support.hpp"

namespace {

using pls_test::Config;
using pls_test::Context;
using pls_test::ModelHolder;

// Reference: R pls 2.8.1 oscorespls (tests/fixtures/gen_pls_r.R) with its default
// tol = sqrt(.Machine$double.eps) and maxit = 100; X centred and optionally divided by
// its sd, Y centred only. The script applies the library's sign rule to R's columns.
// Each case also runs with eight all-zero targets appended: they change no sum, and with
// more than eight targets the fit forms X^T u directly instead of from X^T Y.
TEST(OrthogonalScoresPls, MatchesROscorespls) {
  using namespace pls_r;
  for (const Case& c : kCases) {
    if (c.kernel == 1) continue;
    for (const int padding : {0, 8}) {
      SCOPED_TRACE(::testing::Message() << c.name << " + " << padding << " zero targets");
      const int q = c.q + padding;
      std::vector<double> Y(static_cast<size_t>(kN * q), 0.0);
      for (int i = 0; i < kN; ++i) {
        for (int m = 0; m < c.q; ++m) Y[i * q + m] = kY[i * kQ + m];
      }
      Config config = pls_test::make_config(QMX_SOLVER_ORTHOGONAL_SCORES, c.k);
      config.scale_x = c.scale;
      config.scale_y = 0;
      config.tol = std::sqrt(2.220446049250313e-16);
      config.max_iter = 100;
      Context ctx;
      ModelHolder model;
      ASSERT_EQ(qmx::core::fit_pls_regression_orthogonal_scores(&ctx, config, pls_test::rowmajor(kX, kN, kP),
                                                                pls_test::rowmajor(Y.data(), kN, q), model),
                QMX_STATUS_OK)
          << ctx.error;
      const double tol = c.q == 1 ? 1e-10 : 1e-8;
      const size_t pK = static_cast<size_t>(kP * c.k), nK = static_cast<size_t>(kN * c.k);
      // The real targets' columns of B and rows of Q.
      std::vector<double> coef, y_loadings(model->y_loadings.begin(), model->y_loadings.begin() + c.q * c.k);
      for (int j = 0; j < kP; ++j) {
        for (int m = 0; m < c.q; ++m) coef.push_back(model->coefficients[j * q + m]);
      }
      pls_test::expect_close(coef, c.coef, static_cast<size_t>(kP * c.q), tol, "coefficients");
      pls_test::expect_close(model->x_weights, c.x_weights, pK, tol, "x_weights");
      pls_test::expect_close(model->x_loadings, c.x_loadings, pK, tol, "x_loadings");
      pls_test::expect_close(y_loadings, c.y_loadings, static_cast<size_t>(c.q * c.k), tol, "y_loadings");
      pls_test::expect_close(model->x_scores, c.x_scores, nK, tol, "x_scores");
      // A single real target among zero ones iterates, and its y score is then Y c / c'c.
      if (padding == 0 || c.q > 1) pls_test::expect_close(model->y_scores, c.y_scores, nK, tol, "y_scores");
      std::vector<double> pred(static_cast<size_t>(kNTest * q), 0.0);
      ASSERT_EQ(qmx::core::predict_into(&ctx, *model, pls_test::rowmajor(kXTest, kNTest, kP),
                                        pls_test::rowmajor(pred.data(), kNTest, q)),
                QMX_STATUS_OK);
      for (int i = 0; i < kNTest; ++i) {
        for (int m = 0; m < c.q; ++m) {
          EXPECT_NEAR(pred[i * q + m], c.pred[i * c.q + m], tol * std::max(1.0, std::fabs(c.pred[i * c.q + m])));
        }
      }
    }
  }
}

// With one target both fits take one pass per component and differ only by the eps in
// NIPALS's weight normalisation; their y scores differ by design.
TEST(OrthogonalScoresPls, SingleTargetEqualsNipals) {
  const pls_test::Data d = pls_test::make_data(40, 25, 1, 11);
  const pls_test::Data test = pls_test::make_data(9, 25, 1, 12);
  ModelHolder os, nipals;
  ASSERT_EQ(qmx::core::fit_pls_regression_orthogonal_scores(
                nullptr, pls_test::make_config(QMX_SOLVER_ORTHOGONAL_SCORES, 5), d.x_view(), d.y_view(), os),
            QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::fit_pls_regression_nipals(nullptr, pls_test::make_config(QMX_SOLVER_NIPALS, 5), d.x_view(),
                                                 d.y_view(), nipals),
            QMX_STATUS_OK);
  pls_test::expect_close_rel_max(os->coefficients, nipals->coefficients, 1e-12, "coefficients");
  pls_test::expect_close_rel_max(os->x_weights, nipals->x_weights, 1e-12, "x_weights");
  pls_test::expect_close_rel_max(os->x_loadings, nipals->x_loadings, 1e-12, "x_loadings");
  pls_test::expect_close_rel_max(os->x_scores, nipals->x_scores, 1e-12, "x_scores");
  std::vector<double> a(9), b(9);
  ASSERT_EQ(qmx::core::predict_into(nullptr, *os, test.x_view(), pls_test::rowmajor(a.data(), 9, 1)), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::predict_into(nullptr, *nipals, test.x_view(), pls_test::rowmajor(b.data(), 9, 1)),
            QMX_STATUS_OK);
  pls_test::expect_close_rel_max(a, b, 1e-12, "predictions");
}

TEST(OrthogonalScoresPls, StartsFromTheLargestYColumn) {
  // Two copies of the centred column (-3, -2, 0, 5) have equal sums of squares (38); doubling
  // the second makes it the larger one. X^T Y then has rank one, so the first pass's weights,
  // X^T of the start column, are the fixed point, and a tolerance above the row count stops
  // there: the stored y score is the start column itself.
  struct Case {
    const char* name;
    double second_factor;
    int start;
  };
  const Case cases[] = {{"tie keeps the first", 1.0, 0}, {"largest wins", 2.0, 1}};
  const std::vector<double> X = {1, 0, 2, 3, 1, 1, 0, 2, 5, 4, 1, 0, 2, 2, 2, 7, 3, 1, 0, 1};  // 4 x 5
  const double col0[] = {0, 1, 3, 8};
  const double col1[] = {0, 1, 3, 8};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> Y;
    for (int i = 0; i < 4; ++i) {
      Y.push_back(col0[i]);
      Y.push_back(c.second_factor * col1[i]);
    }
    Config config = pls_test::make_config(QMX_SOLVER_ORTHOGONAL_SCORES, 1);
    config.scale_y = 0;
    config.tol = 1e6;
    config.max_iter = 1;
    ModelHolder model;
    ASSERT_EQ(qmx::core::fit_pls_regression_orthogonal_scores(nullptr, config, pls_test::rowmajor(X.data(), 4, 5),
                                                              pls_test::rowmajor(Y.data(), 4, 2), model),
              QMX_STATUS_OK);
    const double mean = 3.0 * (c.start == 0 ? 1.0 : c.second_factor);
    const double* col = c.start == 0 ? col0 : col1;
    const double factor = c.start == 0 ? 1.0 : c.second_factor;
    const double sign = model->y_scores[0] * (factor * col[0] - mean) >= 0.0 ? 1.0 : -1.0;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(model->y_scores[i], sign * (factor * col[i] - mean)) << i;
  }
}

TEST(OrthogonalScoresPls, Failures) {
  const pls_test::Data two = pls_test::make_data(12, 5, 2, 8);
  std::vector<double> X = {1, 2, 3, 4, 0, 1, 5, 2, 7};
  std::vector<double> flat1 = {2, 2, 2}, flat2 = {2, 1, 2, 1, 2, 1};
  struct Case {
    const char* name;
    qmx_matrix_view_t x, y;
    int32_t max_iter;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"no passes", two.x_view(), two.y_view(), 0, QMX_STATUS_CONVERGENCE_FAILED,
       "orthogonal-scores iteration failed to converge at component 0"},
      {"constant single target", pls_test::rowmajor(X.data(), 3, 3), pls_test::rowmajor(flat1.data(), 3, 1), 500,
       QMX_STATUS_NUMERICAL_FAILURE, "orthogonal-scores X weights vanished at component 0"},
      {"constant targets", pls_test::rowmajor(X.data(), 3, 3), pls_test::rowmajor(flat2.data(), 3, 2), 500,
       QMX_STATUS_NUMERICAL_FAILURE, "orthogonal-scores Y residual became constant at component 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = pls_test::make_config(QMX_SOLVER_ORTHOGONAL_SCORES, 1);
    config.max_iter = c.max_iter;
    Context ctx;
    ModelHolder model = std::make_unique<qmx::core::Model>();
    EXPECT_EQ(qmx::core::fit_pls_regression_orthogonal_scores(&ctx, config, c.x, c.y, model), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(model, nullptr);
  }
}

TEST(OrthogonalScoresPls, SingleTargetStoresTheResidualY) {
  const pls_test::Data d = pls_test::make_data(10, 4, 1, 13);
  Config config = pls_test::make_config(QMX_SOLVER_ORTHOGONAL_SCORES, 1);
  config.scale_y = 0;
  config.max_iter = 1;
  ModelHolder model;
  ASSERT_EQ(qmx::core::fit_pls_regression_orthogonal_scores(nullptr, config, d.x_view(), d.y_view(), model),
            QMX_STATUS_OK);
  const double sign = model->y_scores[0] * (d.Y[0] - model->y_mean[0]) >= 0.0 ? 1.0 : -1.0;
  for (int64_t i = 0; i < d.n; ++i) EXPECT_EQ(model->y_scores[i], sign * (d.Y[i] - model->y_mean[0])) << i;
}

}  // namespace

namespace {

// Three targets whose X'Y has singular values 1, r and 0.3 (r = 0.985, 0.997): the
// iteration's passes run out on the first component, whose weights then come from the
// 3 x 3 Gram matrix of X'Y, the iteration's fixed point; the second component converges
// within its passes and keeps the iteration's answer (to its tolerance). Against NIPALS PLS2
// in 200-bit arithmetic on the same doubles (tests/fixtures/gen_multi_tie.py). Status 8
// before.
TEST(OrthogonalScoresPls, CloseLeadingSingularValuesGiveTheDominantPair) {
  using namespace multi_tie;
  for (int s = 0; s < kSets; ++s) {
    for (int k = 1; k <= kComponents; ++k) {
      SCOPED_TRACE(::testing::Message() << "s2/s1 " << kRatios[s] << ", " << k << " components");
      Config config = pls_test::make_config(QMX_SOLVER_ORTHOGONAL_SCORES, k);
      config.scale_x = 0;
      config.scale_y = 0;
      Context ctx;
      ModelHolder model;
      ASSERT_EQ(qmx::core::fit_pls_regression_orthogonal_scores(&ctx, config,
                                                                pls_test::rowmajor(kX + s * kN * kP, kN, kP),
                                                                pls_test::rowmajor(kY + s * kN * kQ, kN, kQ), model),
                QMX_STATUS_OK)
          << ctx.error;
      for (int j = 0; j < kP; ++j) EXPECT_NEAR(model->x_weights[j * k], kFirstWeight[s * kP + j], 1e-12) << j;
      std::vector<double> got(static_cast<size_t>(kNew * kQ));
      ASSERT_EQ(qmx::core::predict_into(&ctx, *model, pls_test::rowmajor(kXNew + s * kNew * kP, kNew, kP),
                                        pls_test::rowmajor(got.data(), kNew, kQ)),
                QMX_STATUS_OK);
      pls_test::expect_close(got, kNipals + (s * kComponents + k - 1) * kNew * kQ, static_cast<size_t>(kNew * kQ),
                             k == 1 ? 1e-11 : 1e-8, "predictions");
    }
  }
}

// One pass cannot meet the change test with several targets; the component's weights are
// then the fixed point of the iteration, the dominant left singular vector of X'Y, which
// SIMPLS's first direction is too. With the two leading singular values tied exactly that
// vector does not exist, and the fit answers as before.
TEST(OrthogonalScoresPls, OnePassTakesTheFixedPointUnlessTied) {
  const pls_test::Data d = pls_test::make_data(12, 5, 2, 8);
  Config config = pls_test::make_config(QMX_SOLVER_ORTHOGONAL_SCORES, 1);
  config.max_iter = 1;
  ModelHolder one_pass;
  ASSERT_EQ(qmx::core::fit_pls_regression_orthogonal_scores(nullptr, config, d.x_view(), d.y_view(), one_pass),
            QMX_STATUS_OK);
  Config simpls = pls_test::make_config(QMX_SOLVER_SIMPLS, 1);
  ModelHolder reference;
  ASSERT_EQ(qmx::core::fit_pls_regression_simpls(nullptr, simpls, d.x_view(), d.y_view(), reference), QMX_STATUS_OK);
  double norm = 0.0;
  for (int64_t j = 0; j < d.p; ++j) norm += reference->x_weights[j] * reference->x_weights[j];
  for (int64_t j = 0; j < d.p; ++j) {
    EXPECT_NEAR(one_pass->x_weights[j], reference->x_weights[j] / std::sqrt(norm), 1e-10) << j;
  }

  // X'Y = [[4, 4, 2], [-4, 2, 4], [1, -2, 2]] = diag(6, 6, 3) V^T: rows of X the unit
  // vectors and their negatives, rows of Y half of X'Y's rows and their negatives (both
  // centred already).
  const std::vector<double> X = {1, 0, 0, 0, 1, 0, 0, 0, 1, -1, 0, 0, 0, -1, 0, 0, 0, -1};
  const std::vector<double> Y = {2, 2, 1, -2, 1, 2, 0.5, -1, 1, -2, -2, -1, 2, -1, -2, -0.5, 1, -1};
  config.scale_x = 0;
  config.scale_y = 0;
  Context ctx;
  ModelHolder tied = std::make_unique<qmx::core::Model>();
  EXPECT_EQ(qmx::core::fit_pls_regression_orthogonal_scores(&ctx, config, pls_test::rowmajor(X.data(), 6, 3),
                                                            pls_test::rowmajor(Y.data(), 6, 3), tied),
            QMX_STATUS_CONVERGENCE_FAILED);
  EXPECT_STREQ(ctx.error, "orthogonal-scores iteration failed to converge at component 0");
  EXPECT_EQ(tied, nullptr);
}

}  // namespace

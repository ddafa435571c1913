// NIPALS PLS regression against scikit-learn, and its iteration and failure rules.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixtures/pls_sklearn.hpp"
#include "models/fits.hpp"
#include "models/predict.hpp"
#include "pls_test_support.hpp"

namespace {

using pls_test::Config;
using pls_test::Context;
using pls_test::ModelHolder;

// Reference: scikit-learn 1.2.1 PLSRegression (tests/fixtures/gen_pls_sklearn.py), its power
// iteration run to the fixed point, scale=True (X and Y scaled) or scale=False. Its y scores
// are not compared: they omit the eps terms of the library's y-score update.
TEST(Nipals, MatchesScikitLearnPLSRegression) {
  using namespace pls_sklearn;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<double> Y(kN * c.q);
    for (int i = 0; i < kN; ++i) {
      for (int m = 0; m < c.q; ++m) Y[i * c.q + m] = kY[i * kQ + m];
    }
    Config config = pls_test::make_config(QMX_SOLVER_NIPALS, c.k);
    config.scale_x = c.scale;
    config.scale_y = c.scale;
    Context ctx;
    ModelHolder model;
    ASSERT_EQ(qmx::core::fit_pls_regression_nipals(&ctx, config, pls_test::rowmajor(kX, kN, kP),
                                                   pls_test::rowmajor(Y.data(), kN, c.q), model),
              QMX_STATUS_OK)
        << ctx.error;
    const double tol = c.q == 1 ? 1e-10 : 1e-8;
    const size_t pK = static_cast<size_t>(kP * c.k);
    pls_test::expect_close(model->coefficients, c.coef, static_cast<size_t>(kP * c.q), tol, "coefficients");
    pls_test::expect_close(model->x_weights, c.x_weights, pK, tol, "x_weights");
    pls_test::expect_close(model->x_loadings, c.x_loadings, pK, tol, "x_loadings");
    pls_test::expect_close(model->x_scores, c.x_scores, static_cast<size_t>(kN * c.k), tol, "x_scores");

    std::vector<double> pred(kNTest * c.q, 0.0);
    ASSERT_EQ(qmx::core::predict_into(&ctx, *model, pls_test::rowmajor(kXTest, kNTest, kP),
                                      pls_test::rowmajor(pred.data(), kNTest, c.q)),
              QMX_STATUS_OK);
    pls_test::expect_close(pred, c.pred, pred.size(), tol, "predictions");
  }
}

TEST(Nipals, ModelConventions) {
  const pls_test::Data d = pls_test::make_data(30, 12, 2, 5);
  const Config config = pls_test::make_config(QMX_SOLVER_NIPALS, 4);
  ModelHolder model;
  ASSERT_EQ(qmx::core::fit_pls_regression_nipals(nullptr, config, d.x_view(), d.y_view(), model), QMX_STATUS_OK);
  const int64_t K = 4;
  for (int64_t k = 0; k < K; ++k) {
    SCOPED_TRACE(k);
    double norm2 = 0.0;
    int64_t j_star = 0;
    for (int64_t j = 0; j < d.p; ++j) {
      const double w = model->x_weights[j * K + k];
      norm2 += w * w;
      if (std::fabs(w) > std::fabs(model->x_weights[j_star * K + k])) j_star = j;
    }
    EXPECT_GT(model->x_weights[j_star * K + k], 0.0);
    EXPECT_NEAR(std::sqrt(norm2), 1.0, 1e-14);
  }
  // Stored scores are the centred and scaled X times the rotations.
  const std::vector<double> T = pls_test::matmul(pls_test::centred_scaled(d, *model), model->x_rotations, d.n, d.p, K);
  pls_test::expect_close(model->x_scores, T.data(), T.size(), 1e-10, "x_scores");
}

TEST(Nipals, SingleTargetTakesOnePassPerComponent) {
  const pls_test::Data d = pls_test::make_data(25, 9, 1, 2);
  Config many = pls_test::make_config(QMX_SOLVER_NIPALS, 3);
  Config one = many;
  one.max_iter = 1;
  one.tol = 1e-300;
  ModelHolder a, b;
  ASSERT_EQ(qmx::core::fit_pls_regression_nipals(nullptr, many, d.x_view(), d.y_view(), a), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::fit_pls_regression_nipals(nullptr, one, d.x_view(), d.y_view(), b), QMX_STATUS_OK);
  EXPECT_EQ(a->coefficients, b->coefficients);
  EXPECT_EQ(a->x_weights, b->x_weights);
  EXPECT_EQ(a->y_scores, b->y_scores);
}

// With several targets the passes only bound the work: what they leave is judged by its residual,
// and the fixed point served. One pass, or the default step test, gives the fit that passes run
// to the fixed point give (it used to answer 8 after one pass, and stop 1e-4 short at tol 1e-6).
TEST(Nipals, PassesBoundTheWorkNotTheAnswer) {
  const pls_test::Data d = pls_test::make_data(20, 8, 2, 3);
  Config settled = pls_test::make_config(QMX_SOLVER_NIPALS, 3);
  settled.tol = 1e-300;
  settled.max_iter = 100000;
  ModelHolder want;
  ASSERT_EQ(qmx::core::fit_pls_regression_nipals(nullptr, settled, d.x_view(), d.y_view(), want), QMX_STATUS_OK);
  for (const auto& [max_iter, tol] : {std::pair{1, 1e-6}, std::pair{500, 1e-6}, std::pair{2, 1e-300}}) {
    SCOPED_TRACE(::testing::Message() << "max_iter " << max_iter << ", tol " << tol);
    Config config = settled;
    config.max_iter = max_iter;
    config.tol = tol;
    Context ctx;
    ModelHolder got;
    ASSERT_EQ(qmx::core::fit_pls_regression_nipals(&ctx, config, d.x_view(), d.y_view(), got), QMX_STATUS_OK)
        << ctx.error;
    pls_test::expect_close(got->coefficients, want->coefficients.data(), want->coefficients.size(), 1e-12,
                           "coefficients");
  }
}

TEST(Nipals, Failures) {
  // Y that one component explains exactly: X has rank one after centring, Y is its factor.
  pls_test::Data rank_one;
  rank_one.n = 6;
  rank_one.p = 4;
  rank_one.q = 1;
  for (int64_t i = 0; i < rank_one.n; ++i) {
    const double a = static_cast<double>(i) - 2.5;
    for (int64_t j = 0; j < rank_one.p; ++j) rank_one.X.push_back(a * static_cast<double>(j + 1));
    rank_one.Y.push_back(a);
  }
  struct Case {
    const char* name;
    const pls_test::Data* data;
    int32_t n_components;
    int32_t max_iter;
    double tol;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"Y explained after one component", &rank_one, 2, 500, 1e-6, QMX_STATUS_NUMERICAL_FAILURE,
       "Y residual became constant at component 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = pls_test::make_config(QMX_SOLVER_NIPALS, c.n_components);
    config.max_iter = c.max_iter;
    config.tol = c.tol;
    Context ctx;
    ModelHolder model = std::make_unique<qmx::core::Model>();
    EXPECT_EQ(qmx::core::fit_pls_regression_nipals(&ctx, config, c.data->x_view(), c.data->y_view(), model), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(model, nullptr);
  }
}

}  // namespace

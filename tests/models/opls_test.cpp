// OPLS and OPLS-DA.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "models/fits.hpp"
#include "models/predict.hpp"
#include "pls_test_support.hpp"

namespace {

using pls_test::Config;
using pls_test::Context;
using pls_test::Model;
using pls_test::ModelHolder;
using Vec = std::vector<double>;

Config opls_config(int32_t K, qmx_algorithm_t algorithm = QMX_ALGO_OPLS) {
  Config c = pls_test::make_config(QMX_SOLVER_NIPALS, K);
  c.algorithm = algorithm;
  c.deflation = QMX_DEFLATION_ORTHOGONAL;
  return c;
}

Vec predict(const Model& m, const pls_test::Data& d) {
  Vec out(static_cast<size_t>(d.n * d.q));
  EXPECT_EQ(qmx::core::predict_into(nullptr, m, d.x_view(), pls_test::rowmajor(out.data(), d.n, d.q)), QMX_STATUS_OK);
  return out;
}

// With one target, removing K - 1 orthogonal components and fitting one predictive
// component spans the same Krylov space as K PLS components: the predictions agree. The
// data hold four latent factors; beyond them the orthogonal weights come from nearly
// cancelling differences and the agreement degrades to about 1e-10 in any double
// precision evaluation of the method, so K stops at 4.
TEST(Opls, SingleTargetPredictionsEqualPls) {
  const pls_test::Data d = pls_test::make_data(40, 20, 1, 61);
  const pls_test::Data test = pls_test::make_data(15, 20, 1, 62);
  for (int32_t K = 1; K <= 4; ++K) {
    SCOPED_TRACE(K);
    ModelHolder opls, pls;
    Context ctx;
    ASSERT_EQ(qmx::core::fit_model(&ctx, opls_config(K), d.x_view(), d.y_view(), opls), QMX_STATUS_OK) << ctx.error;
    ASSERT_EQ(qmx::core::fit_model(&ctx, pls_test::make_config(QMX_SOLVER_NIPALS, K), d.x_view(), d.y_view(), pls),
              QMX_STATUS_OK);
    pls_test::expect_close_rel_max(predict(*opls, test), predict(*pls, test), 1e-12, "predictions");
    pls_test::expect_close_rel_max(opls->coefficients, pls->coefficients, 1e-11, "coefficients");
  }
}

TEST(Opls, ComponentLayoutAndScores) {
  for (const int64_t q : {1, 3}) {
    SCOPED_TRACE(q);
    const pls_test::Data d = pls_test::make_data(30, 12, q, 71);
    const int64_t K = 4;
    Context ctx;
    ModelHolder model;
    ASSERT_EQ(qmx::core::fit_model(&ctx, opls_config(K), d.x_view(), d.y_view(), model), QMX_STATUS_OK) << ctx.error;
    const Model& m = *model;
    // Only the predictive column carries Y loadings and Y scores.
    for (int64_t k = 1; k < K; ++k) {
      for (int64_t j = 0; j < q; ++j) EXPECT_EQ(m.y_loadings[j * K + k], 0.0);
      for (int64_t i = 0; i < d.n; ++i) EXPECT_EQ(m.y_scores[i * K + k], 0.0);
    }
    // Every rotation carries the filter built before it, so the latent transform of the
    // training X gives back every stored score column.
    Vec T(static_cast<size_t>(d.n * K));
    ASSERT_EQ(qmx::core::transform_into(&ctx, m, d.x_view(), pls_test::rowmajor(T.data(), d.n, K)), QMX_STATUS_OK);
    pls_test::expect_close_rel_max(T, m.x_scores, 1e-12, "transform");
    // Weights are unit vectors with their largest-magnitude entry positive.
    for (int64_t k = 0; k < K; ++k) {
      int64_t best = 0;
      double norm2 = 0.0;
      for (int64_t j = 0; j < d.p; ++j) {
        norm2 += m.x_weights[j * K + k] * m.x_weights[j * K + k];
        if (std::fabs(m.x_weights[j * K + k]) > std::fabs(m.x_weights[best * K + k])) best = j;
      }
      EXPECT_GT(m.x_weights[best * K + k], 0.0) << k;
      EXPECT_NEAR(norm2, 1.0, 1e-14) << k;
    }
    if (q == 1) {
      // One target: the y score is y b / (b^2 + eps) with the final b.
      const double b = m.y_loadings[0];
      for (int64_t i = 0; i < d.n; ++i) {
        const double y = (d.Y[i] - m.y_mean[0]) / m.y_scale[0];
        EXPECT_EQ(m.y_scores[i * K], y * b / (b * b + qmx::core::kEpsilon)) << i;
      }
    }
  }
}

TEST(Opls, OneComponentIsUnfilteredPls) {
  const pls_test::Data d = pls_test::make_data(25, 9, 2, 81);
  ModelHolder model;
  ASSERT_EQ(qmx::core::fit_model(nullptr, opls_config(1), d.x_view(), d.y_view(), model), QMX_STATUS_OK);
  const Model& m = *model;
  EXPECT_EQ(m.x_rotations, m.x_weights);
  double wa = 0.0;
  for (int64_t j = 0; j < d.p; ++j) wa += m.x_weights[j] * m.x_loadings[j];
  for (int64_t j = 0; j < d.p; ++j) {
    for (int64_t k = 0; k < d.q; ++k) {
      EXPECT_NEAR(m.coefficients[j * d.q + k], m.y_loadings[k] * m.x_weights[j] / wa * m.y_scale[k] / m.x_scale[j],
                  1e-12);
    }
  }
}

TEST(Opls, OplsDaIsTheSameFit) {
  pls_test::Data d = pls_test::make_data(30, 10, 1, 91);
  for (int64_t i = 0; i < d.n; ++i) d.Y[i] = d.Y[i] > 0.0 ? 1.0 : 0.0;  // class membership
  ModelHolder a, b;
  ASSERT_EQ(qmx::core::fit_model(nullptr, opls_config(3), d.x_view(), d.y_view(), a), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::fit_model(nullptr, opls_config(3, QMX_ALGO_OPLS_DA), d.x_view(), d.y_view(), b), QMX_STATUS_OK);
  EXPECT_EQ(b->algorithm, QMX_ALGO_OPLS_DA);
  EXPECT_EQ(a->coefficients, b->coefficients);
  EXPECT_EQ(a->x_rotations, b->x_rotations);
}

// Orthogonal columns make w an eigenvector of X^T X, so the predictive loading has no
// part orthogonal to it; a target orthogonal to X has no predictive weights at all. The
// orthogonal checks count from 0, the predictive step of orthogonal step i reports i.
TEST(Opls, FailureMessagesNumberTheirSteps) {
  const Vec X = {1.0, 1.0, -1.0, 1.0, 1.0, -1.0, -1.0, -1.0, 0.0, 0.0, 0.0, 0.0};
  const Vec along_x = {1.0, -1.0, 1.0, -1.0, 0.0, 0.0};
  const Vec orthogonal = {0.0, 0.0, 0.0, 0.0, 1.0, -1.0};
  struct Case {
    const char* name;
    const Vec* y;
    int32_t K;
    const char* message;
  };
  const Case cases[] = {
      {"orthogonal weights", &along_x, 2, "OPLS orthogonal weights vanished at component 0"},
      {"predictive weights in orthogonal step 1", &orthogonal, 2, "OPLS predictive weights vanished at component 1"},
      {"predictive weights in the predictive stage", &orthogonal, 1, "OPLS predictive weights vanished at component 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = opls_config(c.K);
    config.scale_x = config.scale_y = 0;
    Context ctx;
    ModelHolder model = std::make_unique<Model>();
    EXPECT_EQ(qmx::core::fit_model(&ctx, config, pls_test::rowmajor(X.data(), 6, 2),
                                   pls_test::rowmajor(c.y->data(), 6, 1), model),
              QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_FALSE(model);
  }
}

}  // namespace

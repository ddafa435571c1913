// OPLS and OPLS-DA.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "fixtures/pls1_routes_exact.hpp"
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
// cancelling differences, which the orthogonal stage carries to about 1e-10 (K 5 and 6)
// until it would lose half its digits, where the fit is formed from PLS1's components.
TEST(Opls, SingleTargetPredictionsEqualPls) {
  const pls_test::Data d = pls_test::make_data(40, 20, 1, 61);
  const pls_test::Data test = pls_test::make_data(15, 20, 1, 62);
  for (int32_t K = 1; K <= 12; ++K) {
    SCOPED_TRACE(K);
    const double tol = K <= 4 ? 1e-12 : 1e-9;
    ModelHolder opls, pls;
    Context ctx;
    ASSERT_EQ(qmx::core::fit_model(&ctx, opls_config(K), d.x_view(), d.y_view(), opls), QMX_STATUS_OK) << ctx.error;
    ASSERT_EQ(qmx::core::fit_model(&ctx, pls_test::make_config(QMX_SOLVER_NIPALS, K), d.x_view(), d.y_view(), pls),
              QMX_STATUS_OK);
    pls_test::expect_close_rel_max(predict(*opls, test), predict(*pls, test), tol, "predictions");
    pls_test::expect_close_rel_max(opls->coefficients, pls->coefficients, 10.0 * tol, "coefficients");
  }
}

// On columns in pairs 1e-7 apart, from the fifth component on the components live in the
// differences: the orthogonal weights are then differences of unit vectors some 1e-10 apart,
// which the filtered X, still of the data's size, multiplied into scores of rounding (0.06 ..
// 0.4 of the spread off PLS1). The exact answer moves about 2e-9 under a one-ulp nudge of X:
// the fit is within 20 times that, and its model is still one: weights unit with their
// largest entry positive, the latent transform of the training X its stored scores, the
// orthogonal scores orthogonal to y. References: exact PLS1 in 200-bit mpmath on the same
// doubles (tests/fixtures/gen_pls1_routes_exact.py).
TEST(Opls, OneTargetIsPls1WhereTheOrthogonalWeightsCancel) {
  using namespace pls1_routes_exact;
  for (size_t c = 0; c < std::size(kPairsCounts); ++c) {
    const int32_t K = kPairsCounts[c];
    SCOPED_TRACE(K);
    Config config = opls_config(K);
    config.scale_x = config.scale_y = 0;
    Context ctx;
    ModelHolder model;
    ASSERT_EQ(qmx::core::fit_model(&ctx, config, pls_test::rowmajor(kPairsX, kPairsN, kPairsP),
                                   pls_test::rowmajor(kPairsY, kPairsN, 1), model),
              QMX_STATUS_OK)
        << ctx.error;
    const Model& m = *model;
    Vec out(kPairsNew);
    ASSERT_EQ(qmx::core::predict_into(&ctx, m, pls_test::rowmajor(kPairsXNew, kPairsNew, kPairsP),
                                      pls_test::rowmajor(out.data(), kPairsNew, 1)),
              QMX_STATUS_OK);
    const double* want = kPairsPredictions + c * kPairsNew;
    const auto [lo, hi] = std::minmax_element(want, want + kPairsNew);
    for (int i = 0; i < kPairsNew; ++i) EXPECT_NEAR(out[i], want[i], 20.0 * kPairsMoves[c] * (*hi - *lo)) << i;

    Vec T(static_cast<size_t>(kPairsN * K));
    ASSERT_EQ(qmx::core::transform_into(&ctx, m, pls_test::rowmajor(kPairsX, kPairsN, kPairsP),
                                        pls_test::rowmajor(T.data(), kPairsN, K)),
              QMX_STATUS_OK);
    // The transform X r rounds as |X| |r|.
    double x2 = 0.0;
    for (int64_t i = 0; i < kPairsN; ++i) {
      for (int64_t j = 0; j < kPairsP; ++j) x2 += std::pow(kPairsX[i * kPairsP + j] - m.x_mean[j], 2);
    }
    for (int64_t k = 0; k < K; ++k) {
      SCOPED_TRACE(k);
      double norm2 = 0.0, r2 = 0.0, score2 = 0.0, y_score = 0.0, y2 = 0.0;
      int64_t best = 0;
      for (int64_t j = 0; j < kPairsP; ++j) {
        const double w = m.x_weights[j * K + k];
        norm2 += w * w;
        r2 += m.x_rotations[j * K + k] * m.x_rotations[j * K + k];
        if (std::fabs(w) > std::fabs(m.x_weights[best * K + k])) best = j;
      }
      EXPECT_NEAR(norm2, 1.0, 1e-14);
      EXPECT_GT(m.x_weights[best * K + k], 0.0);
      for (int64_t i = 0; i < kPairsN; ++i) {
        const double t = m.x_scores[i * K + k], y = kPairsY[i] - m.y_mean[0];
        EXPECT_NEAR(T[i * K + k], t, 1e-12 * std::sqrt(x2 * r2)) << i;
        score2 += t * t;
        y_score += t * y;
        y2 += y * y;
      }
      if (k > 0) {
        EXPECT_LT(std::fabs(y_score), 1e-8 * std::sqrt(score2 * y2));
      }
    }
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

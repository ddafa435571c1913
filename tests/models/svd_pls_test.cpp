// PLS regression with singular-pair weights: the exact SVD, power-iteration and
// randomized-start solvers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures/pls_family.hpp"
#include "fixtures/svd_pls2_exact.hpp"
#include "models/fits.hpp"
#include "models/predict.hpp"
#include "pls_test_support.hpp"
#include "rng/splitmix64.hpp"

namespace {

using pls_test::Config;
using pls_test::Context;
using pls_test::Model;
using pls_test::ModelHolder;
using pls_test::expect_same_model;
using Vec = std::vector<double>;

constexpr qmx_solver_t kPairSolvers[] = {QMX_SOLVER_SVD, QMX_SOLVER_POWER, QMX_SOLVER_RANDOMIZED_SVD};

Vec predict(const Model& m, const Vec& X, int64_t rows) {
  Vec out(static_cast<size_t>(rows * m.n_targets));
  EXPECT_EQ(qmx::core::predict_into(nullptr, m, pls_test::rowmajor(X.data(), rows, m.n_features),
                                    pls_test::rowmajor(out.data(), rows, m.n_targets)),
            QMX_STATUS_OK);
  return out;
}

// One target: the three solvers share the closed form w = X^T y / ||X^T y||, so they are
// bit-identical, whatever the seed, tolerance and iteration limit; NIPALS gives the same
// model up to its w / (||w|| + eps) normalisation.
TEST(SvdPls, SingleTargetSolversAreIdenticalAndEqualNipals) {
  const pls_test::Data d = pls_test::make_data(40, 25, 1, 3);
  const int32_t K = 6;
  ModelHolder nipals;
  ASSERT_EQ(qmx::core::fit_pls_regression_nipals(nullptr, pls_test::make_config(QMX_SOLVER_NIPALS, K), d.x_view(),
                                                 d.y_view(), nipals),
            QMX_STATUS_OK);
  const pls_test::Data test = pls_test::make_data(10, 25, 1, 4);
  const Vec nipals_pred = predict(*nipals, test.X, test.n);

  ModelHolder first;
  for (const qmx_solver_t solver : kPairSolvers) {
    for (const uint64_t seed : {0ull, 12345ull}) {
      SCOPED_TRACE(std::to_string(solver) + " seed " + std::to_string(seed));
      Config config = pls_test::make_config(solver, K);
      config.max_iter = 1;
      Context ctx;
      ctx.seed = seed;
      ModelHolder model;
      ASSERT_EQ(qmx::core::fit_model(&ctx, config, d.x_view(), d.y_view(), model), QMX_STATUS_OK) << ctx.error;
      EXPECT_EQ(model->solver, solver);
      if (!first) {
        first = std::move(model);
        continue;
      }
      expect_same_model(*model, *first);
    }
  }
  const Model& m = *first;
  pls_test::expect_close(m.coefficients, nipals->coefficients.data(), nipals->coefficients.size(), 1e-12, "coef");
  pls_test::expect_close(m.x_weights, nipals->x_weights.data(), nipals->x_weights.size(), 1e-12, "x_weights");
  pls_test::expect_close(m.x_loadings, nipals->x_loadings.data(), nipals->x_loadings.size(), 1e-12, "x_loadings");
  pls_test::expect_close(m.y_loadings, nipals->y_loadings.data(), nipals->y_loadings.size(), 1e-12, "y_loadings");
  pls_test::expect_close(m.x_scores, nipals->x_scores.data(), nipals->x_scores.size(), 1e-12, "x_scores");
  const Vec pred = predict(m, test.X, test.n);
  pls_test::expect_close(pred, nipals_pred.data(), nipals_pred.size(), 1e-12, "predictions");

  // The first y score is +-y / (1 + 2^-52) of the centred and scaled y.
  const double sign = m.y_scores[0] * (d.Y[0] - m.y_mean[0]) >= 0.0 ? 1.0 : -1.0;
  for (int64_t i = 0; i < d.n; ++i) {
    const double y = (d.Y[i] - m.y_mean[0]) / m.y_scale[0];
    EXPECT_EQ(m.y_scores[i * K], sign * y / (1.0 + qmx::core::kEpsilon)) << i;
  }
}

// Reference: scikit-learn's PLS base with regression deflation and SVD weights
// (tests/fixtures/gen_pls_family.py).
TEST(SvdPls, MultiTargetMatchesScikitLearnSvdWeights) {
  using namespace pls_family;
  for (const TwoBlockCase& c : kRegressionSvdCases) {
    SCOPED_TRACE(c.name);
    Config config = pls_test::make_config(QMX_SOLVER_SVD, c.k);
    config.scale_x = c.scale;
    config.scale_y = c.scale;
    Context ctx;
    ModelHolder model;
    ASSERT_EQ(qmx::core::fit_model(&ctx, config, pls_test::rowmajor(kX, kN, kP), pls_test::rowmajor(kY, kN, kQ), model),
              QMX_STATUS_OK)
        << ctx.error;
    const size_t pK = static_cast<size_t>(kP * c.k);
    pls_test::expect_close(model->coefficients, c.coef, static_cast<size_t>(kP * kQ), 1e-10, "coefficients");
    pls_test::expect_close(model->x_weights, c.x_weights, pK, 1e-10, "x_weights");
    pls_test::expect_close(model->x_loadings, c.x_loadings, pK, 1e-10, "x_loadings");
    pls_test::expect_close(model->y_loadings, c.y_loadings, static_cast<size_t>(kQ * c.k), 1e-10, "y_loadings");
    pls_test::expect_close(model->x_scores, c.x_scores, static_cast<size_t>(kN * c.k), 1e-10, "x_scores");
    const Vec pred = predict(*model, Vec(kXTest, kXTest + kNTest * kP), kNTest);
    pls_test::expect_close(pred, c.pred, pred.size(), 1e-10, "predictions");
  }
}

// Three targets, unscaled, where later components are small against the units of X and Y
// (4.7e-6 of |X||Y| at component 9, 4.7e-12 at 11) but determined: each pair must be as
// accurate as the cross-product it comes from, whatever that product's size. Reference:
// PLS2 in 200-bit mpmath on the same doubles (tests/fixtures/gen_svd_pls2_exact.py); the
// exact answer moves by under 1e-12 of its spread under a one-ulp nudge of X.
TEST(SvdPls, SmallLaterComponentsOfSeveralTargetsMatchExactPls2) {
  using namespace fixtures::svd_pls2_exact;
  const Vec x_new(kXNew, kXNew + kNNew * kP);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.components);
    Config config = pls_test::make_config(QMX_SOLVER_SVD, c.components, 0);
    config.scale_x = 0;
    config.scale_y = 0;
    Context ctx;
    ModelHolder model;
    ASSERT_EQ(qmx::core::fit_model(&ctx, config, pls_test::rowmajor(kX, kN, kP), pls_test::rowmajor(kY, kN, kQ), model),
              QMX_STATUS_OK)
        << ctx.error;
    const Vec pred = predict(*model, x_new, kNNew);
    for (int m = 0; m < kQ; ++m) {
      double lo = c.predicted[m], hi = c.predicted[m];
      for (int i = 1; i < kNNew; ++i) {
        lo = std::fmin(lo, c.predicted[i * kQ + m]);
        hi = std::fmax(hi, c.predicted[i * kQ + m]);
      }
      for (int i = 0; i < kNNew; ++i) {
        EXPECT_NEAR(pred[i * kQ + m], c.predicted[i * kQ + m], 1e-10 * (hi - lo)) << "row " << i << " target " << m;
      }
    }
  }
}

// With a tight tolerance the iterative solvers converge to the exact pair.
TEST(SvdPls, IterativeSolversConvergeToTheExactPair) {
  const pls_test::Data d = pls_test::make_data(50, 30, 3, 8);
  Config exact_config = pls_test::make_config(QMX_SOLVER_SVD, 4);
  ModelHolder exact;
  ASSERT_EQ(qmx::core::fit_model(nullptr, exact_config, d.x_view(), d.y_view(), exact), QMX_STATUS_OK);
  for (const qmx_solver_t solver : {QMX_SOLVER_POWER, QMX_SOLVER_RANDOMIZED_SVD}) {
    SCOPED_TRACE(solver);
    Config config = pls_test::make_config(solver, 4);
    config.tol = 1e-26;
    config.max_iter = 20000;
    Context ctx;
    ctx.seed = 99;
    ModelHolder model;
    ASSERT_EQ(qmx::core::fit_model(&ctx, config, d.x_view(), d.y_view(), model), QMX_STATUS_OK) << ctx.error;
    pls_test::expect_close_rel_max(model->coefficients, exact->coefficients, 1e-9, "coefficients");
    pls_test::expect_close_rel_max(model->x_weights, exact->x_weights, 1e-9, "x_weights");
    pls_test::expect_close_rel_max(model->y_scores, exact->y_scores, 1e-9, "y_scores");
  }
}

// X = I (no centring or scaling) makes X^T Y = Y, so the passes from the documented SplitMix64
// start can be followed by hand. One pass (tol 10 accepts any step) leaves the weights short of
// the fixed point; what it leaves is judged, and the dominant left singular vector of Y, where
// passes from any start end, is served.
TEST(RandomizedSvdPls, StartVectorComesFromTheSeededStream) {
  const Vec X = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  const Vec Y = {0.3, -1.2, 2.0, 0.7, -0.4, 1.1};
  for (const uint64_t seed : {0ull, 0x0123456789abcdefull}) {
    SCOPED_TRACE(seed);
    Config config = pls_test::make_config(QMX_SOLVER_RANDOMIZED_SVD, 1);
    config.center_x = config.scale_x = config.center_y = config.scale_y = 0;
    config.tol = 10.0;
    Context ctx;
    ctx.seed = seed;
    ModelHolder model;
    ASSERT_EQ(qmx::core::fit_model(&ctx, config, pls_test::rowmajor(X.data(), 3, 3), pls_test::rowmajor(Y.data(), 3, 2),
                                   model),
              QMX_STATUS_OK)
        << ctx.error;

    // Component 0 draws from states seed + 2 gamma and seed + 3 gamma.
    Vec c(2);
    for (int m = 0; m < 2; ++m) {
      const uint64_t z = qmx::rng::splitmix64_mix(seed + (2u + m) * qmx::rng::kSplitMix64Gamma);
      c[m] = 2.0 * (static_cast<double>(z >> 11) * 0x1.0p-53) - 1.0;
    }
    const auto normalise = [](Vec& v) {
      double s = 0.0;
      for (double x : v) s += x * x;
      for (double& x : v) x /= std::sqrt(s);
    };
    const auto m_times = [&](const Vec& v) {
      Vec w(3);
      for (int j = 0; j < 3; ++j) w[j] = Y[j * 2] * v[0] + Y[j * 2 + 1] * v[1];
      return w;
    };
    const auto mt_times = [&](const Vec& w) {
      Vec v(2, 0.0);
      for (int j = 0; j < 3; ++j) {
        v[0] += Y[j * 2] * w[j];
        v[1] += Y[j * 2 + 1] * w[j];
      }
      return v;
    };
    normalise(c);
    Vec w = m_times(c);
    normalise(w);
    const Vec one_pass = w;
    for (int pass = 0; pass < 500; ++pass) {
      c = mt_times(w);
      normalise(c);
      w = m_times(c);
      normalise(w);
    }
    EXPECT_GT(std::fabs(std::fabs(one_pass[0]) - std::fabs(w[0])), 1e-6);  // one pass is not enough
    int best = 0;
    for (int j = 1; j < 3; ++j) {
      if (std::fabs(w[j]) > std::fabs(w[best])) best = j;
    }
    if (w[best] < 0) {
      for (double& x : w) x = -x;
    }
    pls_test::expect_close(model->x_weights, w.data(), 3, 1e-14, "x_weights");
  }
}

TEST(RandomizedSvdPls, SameSeedIsBitIdentical) {
  const pls_test::Data d = pls_test::make_data(40, 20, 3, 11);
  Config config = pls_test::make_config(QMX_SOLVER_RANDOMIZED_SVD, 5);
  ModelHolder a, b;
  Context ctx;
  ctx.seed = 2024;
  ASSERT_EQ(qmx::core::fit_model(&ctx, config, d.x_view(), d.y_view(), a), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::fit_model(&ctx, config, d.x_view(), d.y_view(), b), QMX_STATUS_OK);
  expect_same_model(*a, *b);
  EXPECT_EQ(ctx.seed, 2024u);  // read, never advanced
}

// X's first column explains Y exactly, so the residual after one component is exactly
// zero and the second component fails in each solver's own way.
TEST(SvdPls, ExhaustedResidualFailsAtTheNextComponent) {
  const Vec X = {1.0, 1.0, -1.0, 1.0, 1.0, -1.0, -1.0, -1.0, 0.0, 0.0, 0.0, 0.0};
  const Vec y1 = {1.0, -1.0, 1.0, -1.0, 0.0, 0.0};
  const Vec y2 = {1.0, 1.0, -1.0, -1.0, 1.0, 1.0, -1.0, -1.0, 0.0, 0.0, 0.0, 0.0};
  struct Case {
    qmx_solver_t solver;
    int q;
    const char* message;
  };
  const Case cases[] = {
      {QMX_SOLVER_SVD, 1, "SVD covariance vanished at component 1"},
      {QMX_SOLVER_POWER, 1, "power covariance vanished at component 1"},
      {QMX_SOLVER_RANDOMIZED_SVD, 1, "randomized SVD covariance vanished at component 1"},
      {QMX_SOLVER_SVD, 2, "SVD right covariance vanished at component 1"},
      {QMX_SOLVER_POWER, 2, "power covariance vanished at component 1"},
      {QMX_SOLVER_RANDOMIZED_SVD, 2, "randomized SVD left singular vector vanished at component 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Vec& Y = c.q == 1 ? y1 : y2;
    Config config = pls_test::make_config(c.solver, 2);
    Context ctx;
    ModelHolder model = std::make_unique<Model>();  // a failing fit empties it
    EXPECT_EQ(qmx::core::fit_model(&ctx, config, pls_test::rowmajor(X.data(), 6, 2),
                                   pls_test::rowmajor(Y.data(), 6, c.q), model),
              QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_FALSE(model);

    config.n_components = 1;  // one component is fine
    EXPECT_EQ(qmx::core::fit_model(&ctx, config, pls_test::rowmajor(X.data(), 6, 2),
                                   pls_test::rowmajor(Y.data(), 6, c.q), model),
              QMX_STATUS_OK);
  }
}

TEST(SvdPls, IterationLimitsOfTheIterativeSolvers) {
  const pls_test::Data pls2 = pls_test::make_data(30, 12, 3, 21);
  const pls_test::Data pls1 = pls_test::make_data(30, 12, 1, 21);
  struct Case {
    const char* name;
    qmx_solver_t solver;
    const pls_test::Data* data;
    int32_t max_iter;
    double tol;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"power, no passes", QMX_SOLVER_POWER, &pls2, 0, 1e-6, QMX_STATUS_CONVERGENCE_FAILED,
       "power singular-vector iteration failed to converge at component 0"},
      // The passes bound the work; what one pass leaves is judged, and the Gram pair serves.
      {"power, one pass is judged", QMX_SOLVER_POWER, &pls2, 1, 1e-300, QMX_STATUS_OK, ""},
      {"randomized, no passes", QMX_SOLVER_RANDOMIZED_SVD, &pls2, 0, 1e-6, QMX_STATUS_CONVERGENCE_FAILED,
       "randomized SVD iteration failed to converge at component 0"},
      {"randomized, one pass is judged", QMX_SOLVER_RANDOMIZED_SVD, &pls2, 1, 1e-300, QMX_STATUS_OK, ""},
      {"power, one target never iterates", QMX_SOLVER_POWER, &pls1, 0, 1e-300, QMX_STATUS_OK, ""},
      {"randomized, one target never iterates", QMX_SOLVER_RANDOMIZED_SVD, &pls1, 0, 1e-300, QMX_STATUS_OK, ""},
      {"svd ignores max_iter below the rotation budget", QMX_SOLVER_SVD, &pls2, 1, 1e-6, QMX_STATUS_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = pls_test::make_config(c.solver, 2);
    config.max_iter = c.max_iter;
    config.tol = c.tol;
    Context ctx;
    ctx.set_error("stale");
    ModelHolder model;
    EXPECT_EQ(qmx::core::fit_model(&ctx, config, c.data->x_view(), c.data->y_view(), model), c.status);
    EXPECT_STREQ(ctx.error, c.message);
  }
}

TEST(SvdPls, ModelConventions) {
  const pls_test::Data d = pls_test::make_data(35, 14, 2, 6);
  const int64_t K = 5;
  for (const qmx_solver_t solver : kPairSolvers) {
    SCOPED_TRACE(solver);
    Config config = pls_test::make_config(solver, K);
    config.algorithm = QMX_ALGO_PLS_DA;  // PLS-DA shares the fit
    ModelHolder model;
    ASSERT_EQ(qmx::core::fit_model(nullptr, config, d.x_view(), d.y_view(), model), QMX_STATUS_OK);
    EXPECT_EQ(model->algorithm, QMX_ALGO_PLS_DA);
    const Vec& W = model->x_weights;
    const Vec& T = model->x_scores;
    for (int64_t k = 0; k < K; ++k) {
      SCOPED_TRACE(k);
      int64_t j_star = 0;
      double norm2 = 0.0;
      for (int64_t j = 0; j < d.p; ++j) {
        norm2 += W[j * K + k] * W[j * K + k];
        if (std::fabs(W[j * K + k]) > std::fabs(W[j_star * K + k])) j_star = j;
      }
      EXPECT_GT(W[j_star * K + k], 0.0);
      EXPECT_NEAR(norm2, 1.0, 1e-13);
      // Scores of later components are orthogonal to earlier ones.
      for (int64_t l = 0; l < k; ++l) {
        double dot = 0.0, tk = 0.0;
        for (int64_t i = 0; i < d.n; ++i) {
          dot += T[i * K + k] * T[i * K + l];
          tk += T[i * K + k] * T[i * K + k];
        }
        EXPECT_LE(std::fabs(dot), 1e-10 * tk);
      }
    }
    // The stored scores are the centred and scaled X times the rotations.
    const Vec scores = pls_test::matmul(pls_test::centred_scaled(d, *model), model->x_rotations, d.n, d.p, K);
    pls_test::expect_close(T, scores.data(), scores.size(), 1e-10, "x_scores");

    config.store_scores = 0;
    ASSERT_EQ(qmx::core::fit_model(nullptr, config, d.x_view(), d.y_view(), model), QMX_STATUS_OK);
    EXPECT_TRUE(model->x_scores.empty());
    EXPECT_TRUE(model->y_scores.empty());
  }
}

}  // namespace

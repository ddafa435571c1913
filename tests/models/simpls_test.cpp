// SIMPLS PLS regression against R's simpls.fit, scikit-learn and exact PLS in 200-bit
// arithmetic, its direction routine and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fixtures/multi_tie.hpp"
#include "fixtures/simpls_collinear.hpp"
#include "fixtures/simpls_r.hpp"
#include "fixtures/simpls_sklearn.hpp"
#include "models/fits.hpp"
#include "models/gram_pair.hpp"
#include "models/pls_kernels.hpp"
#include "models/predict.hpp"
#include "pls_test_support.hpp"
#include "virazo.h"

namespace {

using pls_test::Config;
using pls_test::Context;
using pls_test::ModelHolder;

Config simpls_config(int32_t n_components, int32_t scale = 0) {
  Config c = pls_test::make_config(QMX_SOLVER_SIMPLS, n_components);
  c.scale_x = scale;
  c.scale_y = scale;
  return c;
}

std::vector<double> first_columns(const double* Y, int64_t n, int64_t stride, int64_t q) {
  std::vector<double> out(static_cast<size_t>(n * q));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t m = 0; m < q; ++m) out[i * q + m] = Y[i * stride + m];
  }
  return out;
}

std::vector<double> predict(const qmx::core::Model& model, const double* X, int64_t rows) {
  std::vector<double> out(static_cast<size_t>(rows * model.n_targets));
  Context ctx;
  EXPECT_EQ(qmx::core::predict_into(&ctx, model, pls_test::rowmajor(X, rows, model.n_features),
                                    pls_test::rowmajor(out.data(), rows, model.n_targets)),
            QMX_STATUS_OK)
      << ctx.error;
  return out;
}

void expect_same_model(const qmx::core::Model& a, const qmx::core::Model& b) {
  EXPECT_EQ(a.coefficients, b.coefficients);
  EXPECT_EQ(a.x_weights, b.x_weights);
  EXPECT_EQ(a.x_loadings, b.x_loadings);
  EXPECT_EQ(a.y_loadings, b.y_loadings);
  EXPECT_EQ(a.x_rotations, b.x_rotations);
  EXPECT_EQ(a.x_scores, b.x_scores);
  EXPECT_EQ(a.y_scores, b.y_scores);
}

// Reference: R pls 2.8.1 simpls.fit (tests/fixtures/gen_simpls_r.R), which centres and
// does not scale; the script applies the library's sign rule to R's columns. One, two
// and three targets.
TEST(Simpls, MatchesRSimplsFit) {
  using namespace simpls_r;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> Y = first_columns(kY, kN, kQ, c.q);
    Context ctx;
    ModelHolder model;
    ASSERT_EQ(qmx::core::fit_pls_regression_simpls(&ctx, simpls_config(c.k), pls_test::rowmajor(kX, kN, kP),
                                                   pls_test::rowmajor(Y.data(), kN, c.q), model),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_STREQ(ctx.error, "");
    const size_t pK = static_cast<size_t>(kP * c.k);
    pls_test::expect_close(model->coefficients, c.coef, static_cast<size_t>(kP * c.q), 1e-9, "coefficients");
    pls_test::expect_close(model->x_weights, c.x_weights, pK, 1e-9, "x_weights");
    pls_test::expect_close(model->x_loadings, c.x_loadings, pK, 1e-9, "x_loadings");
    pls_test::expect_close(model->y_loadings, c.y_loadings, static_cast<size_t>(c.q * c.k), 1e-9, "y_loadings");
    pls_test::expect_close(model->x_scores, c.x_scores, static_cast<size_t>(kN * c.k), 1e-9, "x_scores");
    pls_test::expect_close(predict(*model, kXTest, kNTest), c.pred, static_cast<size_t>(kNTest * c.q), 1e-9,
                           "predictions");
  }
}

// Reference: scikit-learn 1.2.1 PLSRegression(scale=True, tol=1e-14)
// (tests/fixtures/gen_simpls_sklearn.py); with one target NIPALS and SIMPLS agree.
TEST(Simpls, MatchesSklearnSingleTargetWithScaling) {
  using namespace simpls_sklearn;
  Context ctx;
  ModelHolder model;
  ASSERT_EQ(qmx::core::fit_pls_regression_simpls(&ctx, simpls_config(kK, 1), pls_test::rowmajor(kX, kN, kP),
                                                 pls_test::rowmajor(kY, kN, 1), model),
            QMX_STATUS_OK)
      << ctx.error;
  pls_test::expect_close(model->coefficients, kCoef, kP, 1e-9, "coefficients");
  pls_test::expect_close(predict(*model, kXTest, kNTest), kPred, kNTest, 1e-9, "predictions");
}

TEST(Simpls, ScoresAreOrthonormalAndStoredOnlyOnRequest) {
  const pls_test::Data d = pls_test::make_data(40, 30, 3, 21);
  ModelHolder model;
  ASSERT_EQ(qmx::core::fit_pls_regression_simpls(nullptr, simpls_config(6, 1), d.x_view(), d.y_view(), model),
            QMX_STATUS_OK);
  const int64_t K = 6;
  ASSERT_EQ(model->x_scores.size(), static_cast<size_t>(d.n * K));
  ASSERT_EQ(model->y_scores.size(), static_cast<size_t>(d.n * K));
  // Orthogonality rests on the deflated cross-covariance; the components past the four
  // latent factors fit noise and lose a few digits (R's simpls.fit does the same).
  for (int64_t a = 0; a < K; ++a) {
    for (int64_t b = 0; b < K; ++b) {
      double s = 0.0;
      for (int64_t i = 0; i < d.n; ++i) s += model->x_scores[i * K + a] * model->x_scores[i * K + b];
      EXPECT_NEAR(s, a == b ? 1.0 : 0.0, 1e-10) << a << "," << b;
    }
  }
  // X r = t: the weights reproduce the scores from the prepared X.
  const std::vector<double> Xc = pls_test::centred_scaled(d, *model);
  const std::vector<double> T = pls_test::matmul(Xc, model->x_weights, d.n, d.p, K);
  pls_test::expect_close(T, model->x_scores.data(), T.size(), 1e-12, "X r");

  Config no_scores = simpls_config(6, 1);
  no_scores.store_scores = 0;
  ModelHolder bare;
  ASSERT_EQ(qmx::core::fit_pls_regression_simpls(nullptr, no_scores, d.x_view(), d.y_view(), bare), QMX_STATUS_OK);
  EXPECT_TRUE(bare->x_scores.empty());
  EXPECT_TRUE(bare->y_scores.empty());
  EXPECT_EQ(bare->coefficients, model->coefficients);
}

// The direction tolerance is clamped into [1e-14, 1e-12], so looser or tighter settings
// give the very same model.
TEST(Simpls, DirectionToleranceIsClamped) {
  const pls_test::Data d = pls_test::make_data(35, 20, 3, 5);
  const auto fit = [&](double tol) {
    Config c = simpls_config(5, 1);
    c.tol = tol;
    ModelHolder m;
    EXPECT_EQ(qmx::core::fit_pls_regression_simpls(nullptr, c, d.x_view(), d.y_view(), m), QMX_STATUS_OK);
    return m;
  };
  const struct {
    double given, acts_as;
  } cases[] = {{1e-3, 1e-12}, {1e-6, 1e-12}, {1e-20, 1e-14}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const ModelHolder a = fit(c.given), b = fit(c.acts_as);
    ASSERT_TRUE(a && b);
    expect_same_model(*a, *b);
  }
}

// One target: the first weight is X^T y itself (normalised with t), largest entry
// positive, and no iteration runs, so max_iter does not matter.
TEST(Simpls, SingleTargetDirectionIsTheCrossCovariance) {
  pls_test::Data d = pls_test::make_data(25, 12, 1, 8);
  for (int64_t i = 0; i < d.n; ++i) d.Y[i] = -d.Y[i];  // make the raw covariance's anchor negative
  Config c = simpls_config(3, 0);
  ModelHolder model;
  ASSERT_EQ(qmx::core::fit_pls_regression_simpls(nullptr, c, d.x_view(), d.y_view(), model), QMX_STATUS_OK);
  const std::vector<double> Xc = pls_test::centred_scaled(d, *model);
  std::vector<double> s(static_cast<size_t>(d.p), 0.0);
  for (int64_t i = 0; i < d.n; ++i) {
    for (int64_t j = 0; j < d.p; ++j) s[j] += Xc[i * d.p + j] * (d.Y[i] - model->y_mean[0]);
  }
  int64_t anchor = 0;
  for (int64_t j = 1; j < d.p; ++j) {
    if (std::fabs(s[j]) > std::fabs(s[anchor])) anchor = j;
  }
  const double ratio = model->x_weights[anchor * 3] / s[anchor];
  EXPECT_GT(model->x_weights[anchor * 3], 0.0);
  for (int64_t j = 0; j < d.p; ++j) EXPECT_NEAR(model->x_weights[j * 3], ratio * s[j], 1e-12) << j;

  c.max_iter = 0;
  ModelHolder no_iterations;
  ASSERT_EQ(qmx::core::fit_pls_regression_simpls(nullptr, c, d.x_view(), d.y_view(), no_iterations), QMX_STATUS_OK);
  expect_same_model(*no_iterations, *model);
}

// The dispatcher sends solver 1 of PLS regression and PLS-DA here, and algorithm 6 to the
// sparse entry whatever the solver.
TEST(Simpls, ReachedThroughTheDispatcher) {
  const pls_test::Data d = pls_test::make_data(24, 10, 2, 41);
  ModelHolder direct;
  ASSERT_EQ(qmx::core::fit_pls_regression_simpls(nullptr, simpls_config(3, 1), d.x_view(), d.y_view(), direct),
            QMX_STATUS_OK);
  struct Case {
    const char* name;
    int32_t algorithm;
    int32_t solver;
    qmx_status_t status;
    int32_t echoed_algorithm;
    const char* message;
  };
  const Case cases[] = {
      {"pls regression", QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_SIMPLS, QMX_STATUS_OK, QMX_ALGO_PLS_REGRESSION, ""},
      {"pls-da", QMX_ALGO_PLS_DA, QMX_SOLVER_SIMPLS, QMX_STATUS_OK, QMX_ALGO_PLS_DA, ""},
      {"sparse without sparsity", QMX_ALGO_SPARSE_PLS, QMX_SOLVER_SIMPLS, QMX_STATUS_OK, QMX_ALGO_PLS_REGRESSION, ""},
      {"sparse with another solver", QMX_ALGO_SPARSE_PLS, QMX_SOLVER_NIPALS, QMX_STATUS_UNSUPPORTED, 0,
       "sparse PLS currently requires the SIMPLS solver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = simpls_config(3, 1);
    config.algorithm = static_cast<qmx_algorithm_t>(c.algorithm);
    config.solver = static_cast<qmx_solver_t>(c.solver);
    Context ctx;
    ModelHolder routed;
    ASSERT_EQ(qmx::core::fit_model(&ctx, config, d.x_view(), d.y_view(), routed), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    if (c.status != QMX_STATUS_OK) continue;
    EXPECT_EQ(routed->algorithm, c.echoed_algorithm);
    EXPECT_EQ(routed->solver, QMX_SOLVER_SIMPLS);
    expect_same_model(*routed, *direct);
  }
}

// Through the C interface, with the model's SNV + Savitzky-Golay pipeline in front.
TEST(Simpls, CInterfaceWithPipeline) {
  const pls_test::Data train = pls_test::make_data(20, 24, 1, 42);
  const pls_test::Data test = pls_test::make_data(5, 24, 1, 43);
  qmx_context_s* ctx = nullptr;
  qmx_config_s* config = nullptr;
  qmx_pipeline_s* pipeline = nullptr;
  ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
  ASSERT_EQ(qmx_config_create(&config), QMX_STATUS_OK);
  ASSERT_EQ(qmx_pipeline_create(&pipeline), QMX_STATUS_OK);
  ASSERT_EQ(qmx_pipeline_add_operator(pipeline, QMX_OPERATOR_SNV, nullptr, 0), QMX_STATUS_OK);
  ASSERT_EQ(qmx_pipeline_add_operator(pipeline, QMX_OPERATOR_SAVGOL_SMOOTH, nullptr, 0), QMX_STATUS_OK);
  ASSERT_EQ(qmx_config_set_solver(config, QMX_SOLVER_SIMPLS), QMX_STATUS_OK);
  ASSERT_EQ(qmx_config_set_n_components(config, 3), QMX_STATUS_OK);
  ASSERT_EQ(qmx_config_set_pipeline(config, pipeline), QMX_STATUS_OK);
  const qmx_matrix_view_t X = train.x_view(), Y = train.y_view(), Xt = test.x_view();
  qmx_model_s* model = nullptr;
  ASSERT_EQ(qmx_model_fit(ctx, config, &X, &Y, &model), QMX_STATUS_OK) << qmx_context_last_error(ctx);
  EXPECT_EQ(model->algorithm, QMX_ALGO_PLS_REGRESSION);
  EXPECT_EQ(model->solver, QMX_SOLVER_SIMPLS);
  EXPECT_TRUE(model->has_recipe);
  EXPECT_EQ(model->window_length, 11);
  EXPECT_EQ(model->polyorder, 3);
  std::vector<double> pred(5, 0.0);
  const qmx_matrix_view_t out = pls_test::rowmajor(pred.data(), 5, 1);
  EXPECT_EQ(qmx_model_predict(ctx, model, &Xt, &out), QMX_STATUS_OK);
  qmx_model_destroy(model);
  qmx_pipeline_destroy(pipeline);
  qmx_config_destroy(config);
  qmx_context_destroy(ctx);
}

TEST(Simpls, FailuresLeaveTheHolderEmpty) {
  const pls_test::Data two_targets = pls_test::make_data(20, 8, 2, 3);
  pls_test::Data constant_y = pls_test::make_data(20, 8, 1, 3);
  for (double& v : constant_y.Y) v = 4.5;
  // Every column of X proportional to the first: only one component exists.
  pls_test::Data rank_one = pls_test::make_data(20, 6, 1, 4);
  for (int64_t i = 0; i < rank_one.n; ++i) {
    for (int64_t j = 1; j < rank_one.p; ++j) rank_one.X[i * 6 + j] = (1.0 + j) * rank_one.X[i * 6];
  }
  pls_test::Data nan_x = pls_test::make_data(20, 8, 1, 3);
  nan_x.X[3 * 8 + 5] = std::nan("");

  struct Case {
    const char* name;
    const pls_test::Data* data;
    int32_t n_components;
    int32_t max_iter;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"constant Y", &constant_y, 2, 500, QMX_STATUS_NUMERICAL_FAILURE, "SIMPLS covariance vanished at component 0"},
      {"rank one X", &rank_one, 2, 500, QMX_STATUS_NUMERICAL_FAILURE, "SIMPLS covariance vanished at component 1"},
      {"no iterations with two targets", &two_targets, 2, 0, QMX_STATUS_CONVERGENCE_FAILED,
       "SIMPLS singular-vector iteration failed to converge at component 0"},
      {"NaN in X", &nan_x, 2, 500, QMX_STATUS_INVALID_ARGUMENT, "X contains NaN or Inf at row 3 col 5"},
      {"too many components", &two_targets, 9, 500, QMX_STATUS_INVALID_ARGUMENT,
       "n_components upper bound is 8; got 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelHolder holder = std::make_unique<qmx::core::Model>();
    Config config = simpls_config(c.n_components, 1);
    config.max_iter = c.max_iter;
    Context ctx;
    EXPECT_EQ(qmx::core::fit_pls_regression_simpls(&ctx, config, c.data->x_view(), c.data->y_view(), holder),
              c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(holder, nullptr);
  }
}

TEST(Simpls, DominantLeftSingularDirection) {
  struct Case {
    const char* name;
    std::vector<double> S;
    int64_t rows, cols;
    int32_t max_iter;
    qmx_status_t status;
    std::vector<double> direction;  // expected on success
    const char* message;            // expected on failure
    double rounding = 0.0;          // S's rounding level, when not the default
    double tol = 1e-15;             // on the direction
  };
  const std::vector<double> kClose = {2.0 / 3.0,          2.0 / 3.0,          1.0 / 3.0,
                                      -0.999 * 2.0 / 3.0, 0.999 / 3.0,        0.999 * 2.0 / 3.0,
                                      0.3 / 3.0,          -0.3 * 2.0 / 3.0,   0.3 * 2.0 / 3.0};
  const Case cases[] = {
      // One column: the column itself, unnormalised, largest-magnitude entry made positive.
      {"one column", {-1.0, 2.0, -3.0}, 3, 1, 500, QMX_STATUS_OK, {1.0, -2.0, 3.0}, ""},
      {"one column, zero", {0.0, 0.0, 0.0}, 3, 1, 500, QMX_STATUS_NUMERICAL_FAILURE, {},
       "SIMPLS covariance vanished at component 4"},
      {"no columns", {}, 3, 0, 500, QMX_STATUS_NUMERICAL_FAILURE, {}, "SIMPLS covariance vanished at component 4"},
      // Equal singular values: no dominant direction (the iteration would stay on whichever
      // column it started from).
      {"tie", {1.0, 0.0, 0.0, 1.0}, 2, 2, 500, QMX_STATUS_CONVERGENCE_FAILED, {},
       "SIMPLS singular-vector iteration failed to converge at component 4"},
      {"largest column wins", {1.0, 0.0, 0.0, -3.0}, 2, 2, 500, QMX_STATUS_OK, {0.0, 1.0}, ""},
      {"zero matrix", {0.0, 0.0, 0.0, 0.0}, 2, 2, 500, QMX_STATUS_NUMERICAL_FAILURE, {},
       "SIMPLS covariance vanished at component 4"},
      {"no iterations allowed", {1.0, 0.0, 0.0, 3.0}, 2, 2, 0, QMX_STATUS_CONVERGENCE_FAILED, {},
       "SIMPLS singular-vector iteration failed to converge at component 4"},
      // diag(1, 0.999, 0.3) V^T (V as in TiedSingularValuesRefuse): the passes gain 0.998 each
      // and run out; the Gram matrix gives e1.
      {"close singular values", kClose, 3, 3, 500, QMX_STATUS_OK, {1.0, 0.0, 0.0}, "", 0.0, 1e-12},
      // The same with S carrying a rounding of 0.01: a gap of 0.002 in the squared singular
      // values is within what that moves them.
      {"close within S's rounding", kClose, 3, 3, 500, QMX_STATUS_CONVERGENCE_FAILED, {},
       "SIMPLS singular-vector iteration failed to converge at component 4", 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    std::vector<double> out, scratch;
    const qmx::core::Vanishing vanishing =
        c.rounding > 0.0 ? qmx::core::Vanishing::at_level(c.rounding) : qmx::core::Vanishing{};
    EXPECT_EQ(qmx::core::dominant_left_singular_direction(&ctx, c.S, c.rows, c.cols, c.max_iter, 1e-6, 4, out,
                                                          scratch, vanishing),
              c.status);
    if (c.status == QMX_STATUS_OK) {
      pls_test::expect_close(out, c.direction.data(), c.direction.size(), c.tol, "direction");
    } else {
      EXPECT_STREQ(ctx.error, c.message);
    }
  }
}

// Past the eighth component of pairs of columns 1e-8 .. 1e-10 apart every component lives in
// the pairs' differences: what the deflations of S round along the earlier loadings comes
// back through X as a part of each new score along the earlier scores, thousands of times
// the component itself, and S's rounding of |X| |y| is as large across the basis. Against
// PLS1 from its definition in 200-bit arithmetic on the same doubles
// (tests/fixtures/gen_simpls_collinear.py): within max(1e-6, 20 x the exact answer's own
// move under a one-ulp nudge of X) of the predictions' spread, moved by that nudge no more
// than 1e-6 where the exact answer is not, and with unit scores semi-orthogonal (every
// cosine within 2^-26, beyond which they are re-orthogonalised). Before, the fit was up to
// 2e-5 off at 1e-8, refused component 8 or 9 at 1e-9 and 1e-10, and its later scores lay
// mostly along the earlier ones.
TEST(Simpls, NearlyEqualColumnPairsGiveTheExactPls) {
  using namespace simpls_collinear;
  const auto fit_and_predict = [](const double* X, const double* y, const double* fresh, int k,
                                  ModelHolder& model) {
    Context ctx;
    EXPECT_EQ(qmx::core::fit_pls_regression_simpls(&ctx, simpls_config(k), pls_test::rowmajor(X, kN, kP),
                                                   pls_test::rowmajor(y, kN, 1), model),
              QMX_STATUS_OK)
        << ctx.error;
    return model ? predict(*model, fresh, kNew) : std::vector<double>(kNew, 0.0);
  };
  for (int s = 0; s < kSets; ++s) {
    const double* y = kY + s * kN;
    const double* fresh = kXNew + s * kNew * kP;
    for (int k = kFirst; k <= kLast; ++k) {
      SCOPED_TRACE(::testing::Message() << "pairs " << kGaps[s] << " apart, " << k << " components");
      ModelHolder model, nudged;
      const std::vector<double> got = fit_and_predict(kX + s * kN * kP, y, fresh, k, model);
      const std::vector<double> moved = fit_and_predict(kXNudged + s * kN * kP, y, fresh, k, nudged);
      ASSERT_TRUE(model && nudged);
      const double* want = kPredictions + (s * (kLast - kFirst + 1) + k - kFirst) * kNew;
      const double own = kMoves[s * (kLast - kFirst + 1) + k - kFirst];
      const auto [lo, hi] = std::minmax_element(want, want + kNew);
      double worst = 0.0, move = 0.0;
      for (int i = 0; i < kNew; ++i) {
        worst = std::max(worst, std::fabs(got[i] - want[i]));
        move = std::max(move, std::fabs(moved[i] - got[i]));
      }
      EXPECT_LE(worst / (*hi - *lo), std::max(1e-6, 20.0 * own));
      if (own <= 1e-6) {
        EXPECT_LE(move / (*hi - *lo), 1e-6);
      }
      for (int a = 0; a < k; ++a) {
        for (int b = 0; b <= a; ++b) {
          double dot = 0.0;
          for (int i = 0; i < kN; ++i) dot += model->x_scores[i * k + a] * model->x_scores[i * k + b];
          EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, a == b ? 1e-14 : qmx::core::pls::kSemiOrthogonal) << a << "," << b;
        }
      }
    }
  }
}

// Three targets whose X'Y has singular values 1, r and 0.3 (r = 0.985, 0.997): the power
// iteration gains r^2 a pass and its passes run out; the pair comes from the 3 x 3 Gram
// matrix instead. Against the exact dominant singular vector and SIMPLS in 200-bit
// arithmetic on the same doubles (tests/fixtures/gen_multi_tie.py). Status 8 before.
TEST(Simpls, CloseLeadingSingularValuesGiveTheDominantPair) {
  using namespace multi_tie;
  for (int s = 0; s < kSets; ++s) {
    for (int k = 1; k <= kComponents; ++k) {
      SCOPED_TRACE(::testing::Message() << "s2/s1 " << kRatios[s] << ", " << k << " components");
      Context ctx;
      ModelHolder model;
      ASSERT_EQ(qmx::core::fit_pls_regression_simpls(&ctx, simpls_config(k), pls_test::rowmajor(kX + s * kN * kP, kN, kP),
                                                     pls_test::rowmajor(kY + s * kN * kQ, kN, kQ), model),
                QMX_STATUS_OK)
          << ctx.error;
      double norm = 0.0;
      for (int j = 0; j < kP; ++j) norm += model->x_weights[j * k] * model->x_weights[j * k];
      for (int j = 0; j < kP; ++j) {
        EXPECT_NEAR(model->x_weights[j * k] / std::sqrt(norm), kFirstWeight[s * kP + j], 1e-12) << j;
      }
      const std::vector<double> got = predict(*model, kXNew + s * kNew * kP, kNew);
      pls_test::expect_close(got, kSimpls + (s * kComponents + k - 1) * kNew * kQ, static_cast<size_t>(kNew * kQ),
                             1e-11, "predictions");
    }
  }
}

// An exact tie of the two leading singular values: any direction in their plane is the
// iteration's fixed point, and enough passes settle on one (the part along the third singular
// vector decays as (3/6)^2 a pass) which only the start chose. The data hold no dominant
// direction: 8 however many passes run (it used to answer with the start's).
TEST(Simpls, TiedSingularValuesRefuse) {
  // S = diag(6, 6, 3) V^T, V = [[2, -2, 1], [2, 1, -2], [1, 2, 2]] / 3: left singular vectors
  // e1, e2 (tied) and e3.
  const std::vector<double> S = {4.0, 4.0, 2.0, -4.0, 2.0, 4.0, 1.0, -2.0, 2.0};
  std::vector<double> out, scratch;
  for (const int32_t max_iter : {1, 500}) {
    Context ctx;
    EXPECT_EQ(qmx::core::dominant_left_singular_direction(&ctx, S, 3, 3, max_iter, 1e-6, 2, out, scratch),
              QMX_STATUS_CONVERGENCE_FAILED)
        << max_iter;
    EXPECT_STREQ(ctx.error, "SIMPLS singular-vector iteration failed to converge at component 2");
  }
}

// A matrix with distinct singular values converges to the exact
// dominant left singular vector (computed by hand) with its largest entry positive.
TEST(Simpls, DirectionMatchesTheDominantSingularVector) {
  // S = [[2, 1], [1, 2], [0, 0]]: S S^T has dominant eigenvector (1, 1, 0) / sqrt(2).
  const std::vector<double> S = {-2.0, -1.0, -1.0, -2.0, 0.0, 0.0};
  std::vector<double> out, scratch;
  ASSERT_EQ(qmx::core::dominant_left_singular_direction(nullptr, S, 3, 2, 500, 1e-6, 0, out, scratch), QMX_STATUS_OK);
  const double h = 1.0 / std::sqrt(2.0);
  const double want[] = {h, h, 0.0};
  pls_test::expect_close(out, want, 3, 1e-12, "direction");
}

// The power passes and the cross-covariance take two targets two rows at a time, and many
// targets by blocks of lanes (S^T u a pass of its own, taken only where the passes go on): each
// sum must still run over the rows in order as the plain loops take it, odd row and target
// counts and every stop (a few passes, where the Gram pair settles the direction, or the fixed
// point) alike. The plain loops below are the reference; the results must match them bit for
// bit.
TEST(Simpls, DirectionPassesKeepThePlainLoopsBits) {
  const auto plain_direction = [](const std::vector<double>& S, int64_t rows, int64_t cols, int32_t max_iter,
                                  std::vector<double>& u) {
    std::vector<double> v(static_cast<size_t>(cols), 0.0), w(static_cast<size_t>(rows));
    std::vector<double> work(static_cast<size_t>(qmx::core::settle_scratch_size(rows, cols)));
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t m = 0; m < cols; ++m) v[m] += S[i * cols + m] * S[i * cols + m];
    }
    const int64_t start = std::max_element(v.begin(), v.end()) - v.begin();
    const double start_norm = std::sqrt(v[start]);
    u.resize(static_cast<size_t>(rows));
    for (int64_t i = 0; i < rows; ++i) u[i] = S[i * cols + start] / start_norm;
    for (int32_t it = 0; it < max_iter; ++it) {
      std::fill(v.begin(), v.end(), 0.0);
      for (int64_t i = 0; i < rows; ++i) {
        for (int64_t m = 0; m < cols; ++m) v[m] += S[i * cols + m] * u[i];
      }
      const double v_norm = std::sqrt(qmx::core::pls::dot(v.data(), v.data(), cols));
      for (double& x : v) x /= v_norm;
      for (int64_t i = 0; i < rows; ++i) w[i] = qmx::core::pls::dot(S.data() + i * cols, v.data(), cols);
      const double w_norm = std::sqrt(qmx::core::pls::dot(w.data(), w.data(), rows));
      for (double& x : w) x /= w_norm;
      if (qmx::core::pls::dot(u.data(), w.data(), rows) < 0.0) {
        for (double& x : w) x = -x;
      }
      double delta = 0.0;
      for (int64_t i = 0; i < rows; ++i) delta += (w[i] - u[i]) * (w[i] - u[i]);
      u = w;
      if (delta < 1e-24) break;
    }
    const qmx::core::PairVerdict verdict = qmx::core::settle_dominant_pair(
        qmx::core::pls::Basis{S.data(), cols, 1, cols}, rows, qmx::core::Vanishing{}.norm, v.data(), u.data(), work.data());
    if (u[qmx::core::pls::argmax_abs(u.data(), rows)] < 0.0) {
      for (double& x : u) x = -x;
    }
    return verdict;
  };
  struct Case {
    int64_t n, rows, cols;
    int32_t max_iter;
  };
  const Case cases[] = {{5, 1, 2, 500},  {6, 2, 2, 500},  {7, 3, 2, 500},   {9, 7, 2, 500},  {30, 24, 2, 500},
                        {30, 24, 2, 1},  {30, 24, 2, 3},  {12, 9, 3, 500},  {12, 9, 3, 2},   {40, 25, 2, 500},
                        {40, 25, 7, 500}, {40, 25, 7, 3},  {23, 9, 19, 500}, {30, 11, 37, 2}, {17, 13, 21, 1}};
  uint64_t state = 12345;
  const auto draw = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * 0x1p-53 - 0.5;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << ", " << c.max_iter << " passes");
    std::vector<double> X(static_cast<size_t>(c.n * c.rows)), Y(static_cast<size_t>(c.n * c.cols));
    for (double& x : X) x = draw();
    for (double& y : Y) y = draw();
    std::vector<double> S(static_cast<size_t>(c.rows * c.cols)), plain_S(S.size(), 0.0);
    qmx::core::simpls_cross_covariance(X.data(), c.n, c.rows, Y.data(), c.cols, S.data());
    for (int64_t i = 0; i < c.n; ++i) {
      for (int64_t j = 0; j < c.rows; ++j) {
        for (int64_t m = 0; m < c.cols; ++m) plain_S[j * c.cols + m] += X[i * c.rows + j] * Y[i * c.cols + m];
      }
    }
    ASSERT_EQ(std::memcmp(S.data(), plain_S.data(), S.size() * sizeof(double)), 0);
    std::vector<double> out, scratch, plain;
    const qmx::core::PairVerdict verdict = plain_direction(S, c.rows, c.cols, c.max_iter, plain);
    ASSERT_TRUE(verdict == qmx::core::PairVerdict::kConverged || verdict == qmx::core::PairVerdict::kGram);
    Context ctx;
    ASSERT_EQ(qmx::core::dominant_left_singular_direction(&ctx, S, c.rows, c.cols, c.max_iter, 1e-12, 0, out, scratch),
              QMX_STATUS_OK)
        << ctx.error;
    ASSERT_EQ(out.size(), plain.size());
    EXPECT_EQ(std::memcmp(out.data(), plain.data(), out.size() * sizeof(double)), 0);
  }
}

}  // namespace

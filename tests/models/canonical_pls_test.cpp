// Canonical PLS with NIPALS and SVD weights.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixtures/pls_family.hpp"
#include "models/fits.hpp"
#include "models/predict.hpp"
#include "pls_test_support.hpp"

namespace {

using pls_test::Config;
using pls_test::Context;
using pls_test::Model;
using pls_test::ModelHolder;
using Vec = std::vector<double>;

// Sets the algorithm and the deflation together, so each fit below asks for the canonical variant
// in both fields. The rest comes from make_config, and callers adjust scaling or max_iter on the
// returned copy.
Config canonical_config(qmx_solver_t solver, int32_t K) {
  Config c = pls_test::make_config(solver, K);
  c.algorithm = QMX_ALGO_PLS_CANONICAL;
  c.deflation = QMX_DEFLATION_CANONICAL;
  return c;
}

// Reference: scikit-learn PLSCanonical, algorithm "nipals" (run to its fixed point) and
// "svd" (tests/fixtures/gen_pls_family.py). Its y scores divide by ||c||^2, a hair from
// 1, where the library's do not, so they are not compared.
TEST(CanonicalPls, MatchesScikitLearnPLSCanonical) {
  using namespace pls_family;
  for (const TwoBlockCase& c : kCanonicalCases) {
    SCOPED_TRACE(c.name);
    // The fixture's svd flag picks the solver here and the tolerance below, so the two must stay
    // in step.
    Config config = canonical_config(c.svd ? QMX_SOLVER_SVD : QMX_SOLVER_NIPALS, c.k);
    config.scale_x = c.scale;
    config.scale_y = c.scale;
    Context ctx;
    ModelHolder model;
    const qmx_matrix_view_t X = pls_test::rowmajor(kX, kN, kP);
    ASSERT_EQ(qmx::core::fit_model(&ctx, config, X, pls_test::rowmajor(kY, kN, kQ), model), QMX_STATUS_OK) << ctx.error;
    // NIPALS stops its iteration at a convergence threshold, so it gets a looser bound than the
    // direct decomposition.
    const double tol = c.svd ? 1e-10 : 1e-8;
    // Expected arrays are flat, so their lengths are passed along: kP rows by k components for
    // weights and loadings, kN by k for scores.
    const size_t pK = static_cast<size_t>(kP * c.k);
    const size_t nK = static_cast<size_t>(kN * c.k);
    pls_test::expect_close(model->x_weights, c.x_weights, pK, tol, "x_weights");
    pls_test::expect_close(model->x_loadings, c.x_loadings, pK, tol, "x_loadings");
    pls_test::expect_close(model->y_loadings, c.y_loadings, static_cast<size_t>(kQ * c.k), tol, "y_loadings");
    pls_test::expect_close(model->x_scores, c.x_scores, nK, tol, "x_scores");
    pls_test::expect_close(model->coefficients, c.coef, static_cast<size_t>(kP * kQ), tol, "coefficients");

    // predict_into writes through a view of this buffer, so it must already hold kNTest * kQ
    // values.
    Vec pred(static_cast<size_t>(kNTest * kQ));
    ASSERT_EQ(qmx::core::predict_into(&ctx, *model, pls_test::rowmajor(kXTest, kNTest, kP),
                                      pls_test::rowmajor(pred.data(), kNTest, kQ)),
              QMX_STATUS_OK);
    pls_test::expect_close(pred, c.pred, pred.size(), tol, "predictions");

    // The latent transform of the training X gives back the stored x scores.
    Vec T(nK);
    ASSERT_EQ(qmx::core::transform_into(&ctx, *model, X, pls_test::rowmajor(T.data(), kN, c.k)), QMX_STATUS_OK);
    // Both sides come from the same fitted model, not from the reference, so the tight bound holds
    // for NIPALS too.
    pls_test::expect_close(T, model->x_scores.data(), nK, 1e-10, "transform");
  }
}

// fit_model picks the solver from the configuration, while the fixed functions carry it in their
// name. Each fixed call is given the opposite solver on purpose: equal weights then show that the
// configured one had no influence on the numbers.
TEST(CanonicalPls, FixedEntryPointsIgnoreTheConfiguredSolver) {
  const pls_test::Data d = pls_test::make_data(30, 10, 3, 4);
  ModelHolder routed, fixed;
  ASSERT_EQ(qmx::core::fit_model(nullptr, canonical_config(QMX_SOLVER_SVD, 3), d.x_view(), d.y_view(), routed),
            QMX_STATUS_OK);
  ASSERT_EQ(
      qmx::core::fit_pls_canonical_svd(nullptr, canonical_config(QMX_SOLVER_NIPALS, 3), d.x_view(), d.y_view(), fixed),
      QMX_STATUS_OK);
  // Exact equality, not a tolerance: both routes must do the same arithmetic on the same data.
  EXPECT_EQ(fixed->x_weights, routed->x_weights);
  EXPECT_EQ(fixed->coefficients, routed->coefficients);
  EXPECT_EQ(fixed->solver, QMX_SOLVER_NIPALS);  // the model echoes the configuration

  // The same holders are refilled, so from here routed is the NIPALS reference.
  ASSERT_EQ(qmx::core::fit_model(nullptr, canonical_config(QMX_SOLVER_NIPALS, 3), d.x_view(), d.y_view(), routed),
            QMX_STATUS_OK);
  ASSERT_EQ(
      qmx::core::fit_pls_canonical_nipals(nullptr, canonical_config(QMX_SOLVER_SVD, 3), d.x_view(), d.y_view(), fixed),
      QMX_STATUS_OK);
  EXPECT_EQ(fixed->x_weights, routed->x_weights);
  EXPECT_EQ(fixed->solver, QMX_SOLVER_SVD);
}

TEST(CanonicalPls, WeightSignsAndFailures) {
  const pls_test::Data two = pls_test::make_data(20, 6, 2, 9);
  const pls_test::Data one = pls_test::make_data(20, 6, 1, 9);
  pls_test::Data flat = two;
  for (double& y : flat.Y) y = 3.0;  // nothing left once centred
  pls_test::Data tiny = two;
  // Y is row-major with two targets, so i * 2 is the first target of row i. It cycles through 0,
  // 1e-16 and 2e-16, while the second target keeps its real values.
  for (int64_t i = 0; i < tiny.n; ++i) tiny.Y[i * 2] = 1e-16 * static_cast<double>(i % 3);  // zeroed column
  struct Case {
    const char* name;
    const pls_test::Data* data;
    qmx_solver_t solver;
    int32_t K;
    int32_t max_iter;
    qmx_status_t status;
    const char* message;
  };
  // The message is compared whole, and successful fits must leave it empty. With one target a
  // single pass is enough, but a limit of 0 still fails.
  const Case cases[] = {
      {"one target stops after one pass", &one, QMX_SOLVER_NIPALS, 1, 1, QMX_STATUS_OK, ""},
      // One pass short of the fixed point with two targets: the pair is judged, and the Gram
      // pair serves (it used to be 8).
      {"one pass with two targets", &two, QMX_SOLVER_NIPALS, 2, 1, QMX_STATUS_OK, ""},
      {"no passes", &one, QMX_SOLVER_NIPALS, 1, 0, QMX_STATUS_CONVERGENCE_FAILED,
       "canonical NIPALS iteration failed to converge at component 0"},
      {"constant Y, NIPALS", &flat, QMX_SOLVER_NIPALS, 1, 500, QMX_STATUS_NUMERICAL_FAILURE,
       "Y residual became constant at canonical component 0"},
      {"constant Y, SVD", &flat, QMX_SOLVER_SVD, 1, 500, QMX_STATUS_NUMERICAL_FAILURE,
       "SVD right covariance vanished at component 0"},
      {"tiny column is skipped as a start", &tiny, QMX_SOLVER_NIPALS, 1, 500, QMX_STATUS_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = canonical_config(c.solver, c.K);
    config.max_iter = c.max_iter;
    config.scale_y = 0;  // keep the tiny column tiny
    Context ctx;
    // The holder starts out filled, so the check below proves that a failed fit empties it instead
    // of leaving an old model behind.
    ModelHolder model = std::make_unique<Model>();
    EXPECT_EQ(qmx::core::fit_model(&ctx, config, c.data->x_view(), c.data->y_view(), model), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(static_cast<bool>(model), c.status == QMX_STATUS_OK);
    if (!model) continue;
    const int64_t K = c.K;
    for (int64_t k = 0; k < K; ++k) {
      // Sign rule: in each component the weight of largest magnitude is positive. Weights are
      // stored by row, so with K = 2 feature 3 of component 1 sits at 3 * 2 + 1 = 7.
      int64_t best = 0;
      for (int64_t j = 1; j < c.data->p; ++j) {
        if (std::fabs(model->x_weights[j * K + k]) > std::fabs(model->x_weights[best * K + k])) best = j;
      }
      EXPECT_GT(model->x_weights[best * K + k], 0.0) << k;
    }
  }

  // The tiny column is zeroed before the start column is chosen: the fit equals the one
  // on an exactly zero column.
  pls_test::Data zeroed = tiny;
  for (int64_t i = 0; i < zeroed.n; ++i) zeroed.Y[i * 2] = 0.0;
  Config config = canonical_config(QMX_SOLVER_NIPALS, 1);
  // Scaling stays off here as well, since dividing by its own spread would lift the tiny column to
  // ordinary size.
  config.scale_y = 0;
  ModelHolder a, b;
  ASSERT_EQ(qmx::core::fit_model(nullptr, config, tiny.x_view(), tiny.y_view(), a), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::fit_model(nullptr, config, zeroed.x_view(), zeroed.y_view(), b), QMX_STATUS_OK);
  // Exact equality again: any trace of the 1e-16 values in the fit could show up as a difference
  // in the weights.
  EXPECT_EQ(a->x_weights, b->x_weights);
}

}  // namespace

// Per-component regression coefficients recovered from one fit's weights and loadings.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "models/component_coefficients.hpp"
#include "models/pls_test_support.hpp"
#include "support/alloc_failure.hpp"

namespace {

using pls_test::Config;
using pls_test::Context;
using pls_test::Model;
using pls_test::ModelHolder;

// Block k of a K-component fit equals the coefficients of the same fit stopped after k
// components, for fits whose first components do not depend on K; block K is the model's
// own coefficients.
TEST(ComponentCoefficients, BlocksMatchFitsWithFewerComponents) {
  const pls_test::Data d = pls_test::make_data(30, 12, 2, 6);
  for (const int32_t solver : {QMX_SOLVER_NIPALS, QMX_SOLVER_SIMPLS, QMX_SOLVER_KERNEL_ALGORITHM}) {
    Context ctx;
    const int K = 5;
    ModelHolder full;
    ASSERT_EQ(qmx::core::fit_model(&ctx, pls_test::make_config(solver, K, 0), d.x_view(), d.y_view(), full),
              QMX_STATUS_OK)
        << ctx.error;
    std::vector<double> blocks;
    ctx.set_error("stale");
    ASSERT_EQ(qmx::core::compute_regression_coefficients_by_component(ctx, *full, blocks), QMX_STATUS_OK);
    EXPECT_STREQ(ctx.error, "");
    ASSERT_EQ(blocks.size(), size_t{K * 12 * 2});
    for (int k = 1; k <= K; ++k) {
      ModelHolder part;
      ASSERT_EQ(qmx::core::fit_model(&ctx, pls_test::make_config(solver, k, 0), d.x_view(), d.y_view(), part),
                QMX_STATUS_OK);
      pls_test::expect_close(blocks.data() + (k - 1) * 24, part->coefficients.data(), 24, 1e-12, "block");
    }
    pls_test::expect_close(blocks.data() + (K - 1) * 24, full->coefficients.data(), 24, 1e-12, "block K");
  }
}

// A hand-made single-component model: B_1[j][m] = W[j] Q[m] / (P . W) * y_scale[m] / x_scale[j].
Model one_component_model() {
  Model m;
  m.n_features = 2;
  m.n_targets = 2;
  m.n_components = 1;
  m.x_weights = {0.6, 0.8};
  m.x_loadings = {1.0, 2.0};
  m.y_loadings = {3.0, -1.0};
  m.x_scale = {2.0, 4.0};
  m.y_scale = {1.0, 10.0};
  return m;
}

TEST(ComponentCoefficients, SingleComponentFormula) {
  Context ctx;
  std::vector<double> out;
  ASSERT_EQ(qmx::core::compute_regression_coefficients_by_component(ctx, one_component_model(), out), QMX_STATUS_OK);
  const double pw = 1.0 * 0.6 + 2.0 * 0.8;
  const double want[] = {0.6 * 3.0 / pw * 1.0 / 2.0, 0.6 * -1.0 / pw * 10.0 / 2.0, 0.8 * 3.0 / pw * 1.0 / 4.0,
                         0.8 * -1.0 / pw * 10.0 / 4.0};
  pls_test::expect_close(out, want, 4, 1e-15, "B_1");
}

TEST(ComponentCoefficients, Refusals) {
  struct Case {
    const char* name;
    void (*spoil)(Model&);
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"no components (a linear predictor)", [](Model& m) { m.n_components = 0; }, QMX_STATUS_INVALID_ARGUMENT,
       "fitted model dimensions are invalid for component coefficients"},
      {"y_loadings of the wrong length", [](Model& m) { m.y_loadings.pop_back(); }, QMX_STATUS_INTERNAL_ERROR,
       "fitted model arrays are inconsistent for component coefficients"},
      {"loading orthogonal to the weight", [](Model& m) { m.x_loadings = {0.8, -0.6}; }, QMX_STATUS_NUMERICAL_FAILURE,
       "failed to invert P_k.T @ W_k while computing component coefficients"},
  };
  for (const Case& c : cases) {
    Model m = one_component_model();
    c.spoil(m);
    Context ctx;
    std::vector<double> out = {1.0, 2.0};
    EXPECT_EQ(qmx::core::compute_regression_coefficients_by_component(ctx, m, out), c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

// The fits refuse a pivot up to 2^-52; here only a pivot that is not above zero fails.
TEST(ComponentCoefficients, TinyPivotIsStillInverted) {
  Model m = one_component_model();
  m.x_loadings = {1e-17 / 0.6, 0.0};  // P . W = 1e-17
  Context ctx;
  std::vector<double> out;
  EXPECT_EQ(qmx::core::compute_regression_coefficients_by_component(ctx, m, out), QMX_STATUS_OK);
  EXPECT_EQ(out.size(), 4u);
  EXPECT_EQ(qmx::core::compute_rotations_and_coefficients(&ctx, m, 2, 2, 1), QMX_STATUS_NUMERICAL_FAILURE);
}

TEST(ComponentCoefficients, OutOfMemoryLeavesNothing) {
  Context ctx;
  std::vector<double> out;
  const Model m = one_component_model();
  {
    qmx::testing::FailAllocation guard(0);
    EXPECT_EQ(qmx::core::compute_regression_coefficients_by_component(ctx, m, out),
              QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_STREQ(ctx.error, "out of memory while computing component coefficients");
  EXPECT_TRUE(out.empty());
}

}  // namespace

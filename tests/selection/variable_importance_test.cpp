// VIP and selectivity ratio: NumPy formulas on scikit-learn's fit, their invariants, the
// model checks in order and the failures that leave the output empty.
#include "selection/variable_importance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "fixtures/selection_refs.hpp"
#include "selection/selection_test_support.hpp"
#include "support/alloc_failure.hpp"

namespace {

using namespace selection_test;
using qmx::core::compute_selectivity_ratio;
using qmx::core::compute_vip_scores;

constexpr double kEps = 2.220446049250313e-16;

ModelHolder fit_reference(int n_components, int store_scores = 1) {
  const Reference ref;
  Context ctx;
  ModelHolder model;
  EXPECT_EQ(qmx::core::fit_model(&ctx, nipals(n_components, store_scores), ref.X, ref.Y, model), QMX_STATUS_OK)
      << ctx.error;
  return model;
}

double sum_of_squares(const std::vector<double>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0, [](double s, double x) { return s + x * x; });
}

// The NumPy formulas on PLSRegression(3, scale=True)'s x_weights_, x_scores_, y_loadings_
// and x_loadings_ (tests/fixtures/gen_selection_refs.py).
TEST(VariableImportance, MatchesNumPyOnScikitLearnFit) {
  const Reference ref;
  const ModelHolder model = fit_reference(3);
  Context ctx;
  ctx.set_error("stale");
  std::vector<double> vip, sr;
  ASSERT_EQ(compute_vip_scores(ctx, *model, vip), QMX_STATUS_OK) << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  pls_test::expect_close(vip, selection_refs::kVip, selection_refs::kP, 1e-10, "VIP");
  ctx.set_error("stale");
  ASSERT_EQ(compute_selectivity_ratio(ctx, *model, ref.X, sr), QMX_STATUS_OK) << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  ASSERT_EQ(sr.size(), static_cast<size_t>(selection_refs::kP));
  for (int k = 0; k < selection_refs::kP; ++k) {
    EXPECT_NEAR(sr[k], selection_refs::kSelectivityRatio[k], 1e-8 * selection_refs::kSelectivityRatio[k]) << k;
  }
  // The training X read through another layout and type gives the same ratios.
  const ColumnMajor colmajor(selection_refs::kX, selection_refs::kN, selection_refs::kP);
  std::vector<double> sr_colmajor;
  ASSERT_EQ(compute_selectivity_ratio(ctx, *model, colmajor.view, sr_colmajor), QMX_STATUS_OK);
  EXPECT_EQ(sr_colmajor, sr);
}

// Each component adds SS[c] * (its weights' squares / ww[c]) = SS[c] over the features, so
// the squares sum to p, less a skipped component's share of the total it still counts in.
TEST(VariableImportance, VipSquaresSumToP) {
  const double p = selection_refs::kP;
  Context ctx;
  std::vector<double> vip;
  const ModelHolder one = fit_reference(1);
  ASSERT_EQ(compute_vip_scores(ctx, *one, vip), QMX_STATUS_OK);
  EXPECT_NEAR(sum_of_squares(vip), p, 1e-12 * p);

  ModelHolder three = fit_reference(3);
  ASSERT_EQ(compute_vip_scores(ctx, *three, vip), QMX_STATUS_OK);
  EXPECT_NEAR(sum_of_squares(vip), p, 1e-12 * p);
  Model& m = *three;
  const int64_t a = 3;
  std::vector<double> ss(a, 0.0);
  for (int64_t c = 0; c < a; ++c) {
    double tt = 0.0;
    for (uint64_t i = 0; i < m.n_samples; ++i) tt += m.x_scores[i * a + c] * m.x_scores[i * a + c];
    ss[c] = tt * m.y_loadings[c] * m.y_loadings[c];
  }
  for (int64_t k = 0; k < m.n_features; ++k) m.x_weights[k * a + 1] = 0.0;
  ASSERT_EQ(compute_vip_scores(ctx, m, vip), QMX_STATUS_OK);
  EXPECT_NEAR(sum_of_squares(vip), p * (ss[0] + ss[2]) / (ss[0] + ss[1] + ss[2]), 1e-12 * p);
}

// A hand-made one-component model: feature 0 is exactly 2 t, so nothing of it is left and
// its ratio is explained / 2^-52 in the unit of its own column's sum of squares (8);
// feature 1 leaves a residual. X and its loadings in other units give the same ratios, so
// does feature 1 alone in units of its own (its sums of squares beside feature 0's count
// for nothing in feature 0's floor), and weights in other units give the same VIP.
TEST(VariableImportance, SelectivityRatioOfAnExactFeature) {
  const struct {
    int e, e1;  // X times 2^e, feature 1 times 2^e1 more
  } cases[] = {{0, 0}, {40, 0}, {-40, 0}, {0, 30}, {0, -30}, {20, 40}};
  for (const auto& c : cases) {
    Model m;
    m.n_samples = 3;
    m.n_features = 2;
    m.n_targets = 1;
    m.n_components = 1;
    m.store_scores = 1;
    m.x_mean = {0.0, 0.0};
    m.x_scale = {1.0, 1.0};
    m.x_weights = {std::ldexp(1.0, -c.e), 0.0};
    m.x_loadings = {std::ldexp(2.0, c.e), std::ldexp(1.0, c.e + c.e1)};
    m.y_loadings = {1.0};
    m.x_scores = {1.0, -1.0, 0.0};
    std::vector<double> x = {2.0, 0.5, -2.0, 0.5, 0.0, 1.0};
    for (size_t k = 0; k < x.size(); ++k) x[k] = std::ldexp(x[k], c.e + (k % 2 == 1 ? c.e1 : 0));
    Context ctx;
    std::vector<double> sr, vip;
    ASSERT_EQ(compute_selectivity_ratio(ctx, m, rowmajor(x.data(), 3, 2), sr), QMX_STATUS_OK) << ctx.error;
    EXPECT_EQ(sr, (std::vector<double>{8.0 / (8.0 * kEps), 2.0 / 3.5})) << "X times 2^" << c.e << ", 2^" << c.e1;
    ASSERT_EQ(compute_vip_scores(ctx, m, vip), QMX_STATUS_OK);
    EXPECT_EQ(vip, (std::vector<double>{std::sqrt(2.0), 0.0})) << "weights times 2^" << -c.e;
  }
}

// A weight vector has vanished only within the rounding level of the longest, on the
// degree of a norm: one component's weights 2^-40 or 2^40 times as long as the others (as
// weights that carry the reciprocal of a column's units may be) give the same VIP bit for
// bit.
TEST(VariableImportance, ShortWeightVectorsCount) {
  const ModelHolder fitted = fit_reference(3);
  Context ctx;
  std::vector<double> base;
  ASSERT_EQ(compute_vip_scores(ctx, *fitted, base), QMX_STATUS_OK) << ctx.error;
  for (const int e : {-40, 40}) {
    for (int64_t c = 0; c < 3; ++c) {
      Model m = *fitted;
      for (int64_t k = 0; k < m.n_features; ++k) m.x_weights[k * 3 + c] = std::ldexp(m.x_weights[k * 3 + c], e);
      std::vector<double> vip;
      ASSERT_EQ(compute_vip_scores(ctx, m, vip), QMX_STATUS_OK) << ctx.error;
      EXPECT_EQ(vip, base) << "component " << c << " times 2^" << e;
    }
  }
}

// Both measures: the store-scores test before any size check, then the model check; VIP
// then its vanishing total, SR its X tests. Every failure leaves the output empty.
TEST(VariableImportance, FailuresInOrder) {
  const ModelHolder fitted = fit_reference(2);
  const Reference ref;
  const std::vector<double> x_nan = [] {
    std::vector<double> x(selection_refs::kX, selection_refs::kX + selection_refs::kN * selection_refs::kP);
    x[2 * selection_refs::kP + 5] = std::numeric_limits<double>::infinity();
    return x;
  }();
  enum Which { kVip = 1, kSr = 2, kBoth = 3 };
  struct Case {
    const char* name;
    Which which;
    std::function<void(Model&, qmx_matrix_view_t&)> spoil;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"scores not stored, arrays broken too", kBoth,
       [](Model& m, qmx_matrix_view_t&) {
         m.store_scores = 0;
         m.x_mean.clear();
       },
       QMX_STATUS_UNSUPPORTED, "variable-importance metrics require store_scores=1 at fit time"},
      {"no score values", kBoth, [](Model& m, qmx_matrix_view_t&) { m.x_scores.clear(); }, QMX_STATUS_UNSUPPORTED,
       "variable-importance metrics require store_scores=1 at fit time"},
      {"no components", kBoth, [](Model& m, qmx_matrix_view_t&) { m.n_components = 0; }, QMX_STATUS_INVALID_ARGUMENT,
       "fitted model dimensions are invalid for variable importance"},
      {"no samples", kBoth, [](Model& m, qmx_matrix_view_t&) { m.n_samples = 0; }, QMX_STATUS_INVALID_ARGUMENT,
       "fitted model dimensions are invalid for variable importance"},
      {"short x_scale", kBoth, [](Model& m, qmx_matrix_view_t&) { m.x_scale.pop_back(); }, QMX_STATUS_INTERNAL_ERROR,
       "fitted model arrays are inconsistent for variable importance"},
      {"long y_loadings", kBoth, [](Model& m, qmx_matrix_view_t&) { m.y_loadings.push_back(0.0); },
       QMX_STATUS_INTERNAL_ERROR, "fitted model arrays are inconsistent for variable importance"},
      {"scores of another row count", kBoth, [](Model& m, qmx_matrix_view_t&) { m.n_samples = 39; },
       QMX_STATUS_INTERNAL_ERROR, "fitted model arrays are inconsistent for variable importance"},
      {"zero Y loadings", kVip,
       [](Model& m, qmx_matrix_view_t&) { std::fill(m.y_loadings.begin(), m.y_loadings.end(), 0.0); },
       QMX_STATUS_NUMERICAL_FAILURE, "Y variance explained by components vanished while computing VIP"},
      {"X stride", kSr, [](Model&, qmx_matrix_view_t& X) { X.row_stride = 0; }, QMX_STATUS_STRIDE_INVALID,
       "X matrix view is invalid: stride invalid"},
      {"X dtype", kSr, [](Model&, qmx_matrix_view_t& X) { X.dtype = QMX_DTYPE_I64; }, QMX_STATUS_DTYPE_MISMATCH,
       "X dtype must be f64 or f32"},
      {"X of another row count", kSr, [](Model&, qmx_matrix_view_t& X) { X.rows = 9; }, QMX_STATUS_SHAPE_MISMATCH,
       "X shape (9, 24) must match fitted training shape (40, 24)"},
      {"X of another column count", kSr, [](Model&, qmx_matrix_view_t& X) { X.cols = 23; }, QMX_STATUS_SHAPE_MISMATCH,
       "X shape (40, 23) must match fitted training shape (40, 24)"},
      {"infinite X value", kSr, [&x_nan](Model&, qmx_matrix_view_t& X) { X.data = const_cast<double*>(x_nan.data()); },
       QMX_STATUS_INVALID_ARGUMENT, "X contains NaN or Inf at row 2 col 5"},
  };
  for (const Case& c : cases) {
    for (const Which which : {kVip, kSr}) {
      if ((c.which & which) == 0) continue;
      Model m = *fitted;
      qmx_matrix_view_t X = ref.X;
      c.spoil(m, X);
      Context ctx;
      std::vector<double> out = {1.0, 2.0};
      const qmx_status_t s =
          which == kVip ? compute_vip_scores(ctx, m, out) : compute_selectivity_ratio(ctx, m, X, out);
      const std::string what = std::string(c.name) + (which == kVip ? " (VIP)" : " (SR)");
      EXPECT_EQ(s, c.status) << what;
      EXPECT_STREQ(ctx.error, c.message) << what;
      EXPECT_TRUE(out.empty()) << what;
    }
  }
}

TEST(VariableImportance, OutOfMemoryNamesTheOperation) {
  const ModelHolder model = fit_reference(2);
  const Reference ref;
  struct Case {
    bool vip;
    const char* message;
  };
  for (const Case& c : {Case{true, "out of memory while computing VIP scores"},
                        Case{false, "out of memory while computing selectivity ratio"}}) {
    Context ctx;
    std::vector<double> out = {1.0};
    qmx_status_t s;
    {
      qmx::testing::FailAllocation guard(0);
      s = c.vip ? compute_vip_scores(ctx, *model, out) : compute_selectivity_ratio(ctx, *model, ref.X, out);
    }
    EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace

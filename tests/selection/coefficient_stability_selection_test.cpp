// Coefficient stability: per-fold fits against scikit-learn, the statistics and the score
// rule, the ranking, the checks in order and the failures after the checks.
#include "selection/coefficient_stability_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "selection/uve_test_support.hpp"
#include "support/alloc_failure.hpp"

namespace {

using namespace uve_test;
using qmx::core::select_by_coefficient_stability;
using qmx::core::StabilitySelectionResult;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void expect_reset(const StabilitySelectionResult& r, const std::string& what) {
  EXPECT_TRUE(r.n_features == 0 && r.n_targets == 0 && r.n_repeats == 0 && r.top_k == 0) << what;
  EXPECT_TRUE(r.mean_coefficients.empty() && r.std_coefficients.empty() && r.stability_scores.empty() &&
              r.selected_indices.empty())
      << what;
}

StabilitySelectionResult stale_record() {
  StabilitySelectionResult r;
  r.n_features = 3;
  r.n_repeats = 2;
  r.top_k = 1;
  r.mean_coefficients = {1.0};
  r.std_coefficients = {1.0};
  r.stability_scores = {2.0};
  r.selected_indices = {0};
  return r;
}

// Mean and std(ddof=1) over the folds of scikit-learn PLSRegression(3, scale=True), run to
// its fixed point as the fits here are, coefficients in data units, and the scores built
// from them (gen_uve_refs.py). Two targets, training lists in drawn order, one with a
// repeated row.
TEST(CoefficientStability, MatchesScikitLearnFoldFits) {
  const StabilityReference ref;
  Context ctx;
  ctx.set_error("stale");
  StabilitySelectionResult out;
  ASSERT_EQ(select_by_coefficient_stability(ctx, nipals(uve_refs::kComponents), ref.X, ref.Y, ref.plan, 4, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(out.n_features, uve_refs::kP);
  EXPECT_EQ(out.n_targets, uve_refs::kQ);
  EXPECT_EQ(out.n_repeats, uve_refs::kFolds);
  EXPECT_EQ(out.top_k, 4);
  const size_t pq = uve_refs::kP * uve_refs::kQ;
  pls_test::expect_close(out.mean_coefficients, uve_refs::kMean, pq, 1e-10, "mean");
  pls_test::expect_close(out.std_coefficients, uve_refs::kStd, pq, 1e-10, "std");
  ASSERT_EQ(out.stability_scores.size(), static_cast<size_t>(uve_refs::kP));
  for (int j = 0; j < uve_refs::kP; ++j) {
    EXPECT_NEAR(out.stability_scores[j], uve_refs::kScores[j], 1e-10 * uve_refs::kScores[j]) << "feature " << j;
  }
  // Scores 13.7, 49.95, 19.6, 11.0, 22.6, 7.2, 16.2, 29.3: the four best, best first.
  EXPECT_EQ(out.selected_indices, (std::vector<int64_t>{1, 7, 4, 2}));
}

// Every fit works on F64 copies: F32 X, F32 Y, both, or a column-major X give the F64
// result bit for bit.
TEST(CoefficientStability, TypesAndLayoutsGiveTheF64Result) {
  const StabilityReference ref;
  const int64_t n = uve_refs::kN, p = uve_refs::kP, q = uve_refs::kQ;
  const std::vector<double> x = float_exact(uve_refs::kX, n * p), y = float_exact(uve_refs::kY, n * q);
  const Float32 x32(x.data(), n, p), y32(y.data(), n, q);
  const ColumnMajor x_cm(x.data(), n, p);
  Context ctx;
  StabilitySelectionResult want;
  ASSERT_EQ(select_by_coefficient_stability(ctx, nipals(3), rowmajor(x.data(), n, p), rowmajor(y.data(), n, q),
                                            ref.plan, static_cast<int>(p), want),
            QMX_STATUS_OK)
      << ctx.error;
  const struct {
    const char* name;
    qmx_matrix_view_t X, Y;
  } cases[] = {{"F32 X", x32.view, rowmajor(y.data(), n, q)},
               {"F32 Y", rowmajor(x.data(), n, p), y32.view},
               {"F32 X and Y", x32.view, y32.view},
               {"column-major X", x_cm.view, rowmajor(y.data(), n, q)}};
  for (const auto& c : cases) {
    StabilitySelectionResult got;
    ASSERT_EQ(select_by_coefficient_stability(ctx, nipals(3), c.X, c.Y, ref.plan, static_cast<int>(p), got),
              QMX_STATUS_OK)
        << c.name << ": " << ctx.error;
    EXPECT_EQ(got.mean_coefficients, want.mean_coefficients) << c.name;
    EXPECT_EQ(got.std_coefficients, want.std_coefficients) << c.name;
    EXPECT_EQ(got.stability_scores, want.stability_scores) << c.name;
    EXPECT_EQ(got.selected_indices, want.selected_indices) << c.name;
  }
}

// Two folds on the same rows fit the same coefficients: the deviation is exactly 0 (n - 1
// = 1), so a coefficient c scores |c| / 2^-52 in the unit of the largest mean coefficient
// (here c itself); a constant column's coefficient is 0 in both folds and scores 0.
// y = 0.5 x on symmetric x makes c exactly 0.5. The same data in other units give the
// same scores.
TEST(CoefficientStability, ZeroDeviationScoresAgainstMachineEpsilon) {
  const std::vector<double> x = {-2, 3, -1, 3, 0, 3, 1, 3, 2, 3};
  const std::vector<double> y = {-1, -0.5, 0, 0.5, 1};
  ValidationPlan plan;
  plan.n_samples = 5;
  plan.folds = {{{0, 1, 2, 3, 4}, {}}, {{4, 3, 2, 1, 0}, {}}};
  Config config = nipals(1);
  config.scale_x = 0;
  config.scale_y = 0;
  for (const auto& [ex, ey] : {std::pair{0, 0}, {40, 40}, {30, 20}, {-20, 0}}) {
    std::vector<double> X = x, Y = y;
    for (double& v : X) v = std::ldexp(v, ex);
    for (double& v : Y) v = std::ldexp(v, ey);
    Context ctx;
    StabilitySelectionResult out;
    ASSERT_EQ(select_by_coefficient_stability(ctx, config, rowmajor(X.data(), 5, 2), rowmajor(Y.data(), 5, 1), plan,
                                              2, out),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_EQ(out.mean_coefficients, (std::vector<double>{std::ldexp(0.5, ey - ex), 0.0})) << ex << " " << ey;
    EXPECT_EQ(out.std_coefficients, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(out.stability_scores, (std::vector<double>{0.5 / (2.220446049250313e-16 / 2.0), 0.0}))
        << "X times 2^" << ex << ", Y times 2^" << ey;
    EXPECT_EQ(out.selected_indices, (std::vector<int64_t>{0, 1}));
  }
}

// Equal scores rank by index: two identical columns score identically and come out in
// ascending order, next to each other.
TEST(CoefficientStability, EqualScoresInIndexOrder) {
  const StabilityReference ref;
  std::vector<double> x(uve_refs::kX, uve_refs::kX + uve_refs::kN * uve_refs::kP);
  for (int i = 0; i < uve_refs::kN; ++i) x[i * uve_refs::kP + 5] = x[i * uve_refs::kP + 1];
  Context ctx;
  StabilitySelectionResult out;
  ASSERT_EQ(select_by_coefficient_stability(ctx, nipals(3), rowmajor(x.data(), uve_refs::kN, uve_refs::kP), ref.y0,
                                            ref.plan, uve_refs::kP, out),
            QMX_STATUS_OK)
      << ctx.error;
  ASSERT_EQ(out.stability_scores[1], out.stability_scores[5]);
  const auto at = [&](int64_t j) {
    return std::find(out.selected_indices.begin(), out.selected_indices.end(), j) - out.selected_indices.begin();
  };
  EXPECT_EQ(at(5), at(1) + 1);
}

struct Request {
  pls_test::Data data = pls_test::make_data(10, 6, 2, 7);
  qmx_matrix_view_t X = data.x_view();
  qmx_matrix_view_t Y = data.y_view();
  ValidationPlan plan = kfold(10, 3);
  Config config = nipals(2);
  int top_k = 3;
};

TEST(CoefficientStability, ChecksAndFoldFailuresInOrder) {
  struct Case {
    const char* name;
    std::function<void(Request&)> spoil;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"X view", [](Request& r) { r.X.row_stride = 0; }, QMX_STATUS_STRIDE_INVALID,
       "X matrix view is invalid: stride invalid"},
      {"Y dtype", [](Request& r) { r.Y.dtype = QMX_DTYPE_I32; }, QMX_STATUS_DTYPE_MISMATCH,
       "Y dtype must be f64 or f32"},
      {"no X columns before the row check",
       [](Request& r) {
         r.X.cols = 0;
         r.Y.rows = 9;
       },
       QMX_STATUS_INVALID_ARGUMENT, "stability-selection matrices must be non-empty"},
      {"no Y columns", [](Request& r) { r.Y.cols = 0; }, QMX_STATUS_INVALID_ARGUMENT,
       "stability-selection matrices must be non-empty"},
      {"10 vs 9 rows", [](Request& r) { r.Y.rows = 9; }, QMX_STATUS_SHAPE_MISMATCH,
       "X rows (10) must match Y rows (9)"},
      {"plan for 12 samples", [](Request& r) { r.plan.n_samples = 12; }, QMX_STATUS_SHAPE_MISMATCH,
       "validation plan n_samples (12) must match X rows (10)"},
      {"no folds", [](Request& r) { r.plan.folds.clear(); }, QMX_STATUS_INVALID_ARGUMENT,
       "coefficient stability requires at least two Monte-Carlo folds"},
      {"one fold before top_k",
       [](Request& r) {
         r.plan.folds.resize(1);
         r.top_k = 0;
       },
       QMX_STATUS_INVALID_ARGUMENT, "coefficient stability requires at least two Monte-Carlo folds"},
      {"top_k 0", [](Request& r) { r.top_k = 0; }, QMX_STATUS_INVALID_ARGUMENT, "top_k must be in [1, 6]; got 0"},
      {"top_k p + 1 before n_components",
       [](Request& r) {
         r.top_k = 7;
         r.config.n_components = 0;
       },
       QMX_STATUS_INVALID_ARGUMENT, "top_k must be in [1, 6]; got 7"},
      {"n_components p + 1", [](Request& r) { r.config.n_components = 7; }, QMX_STATUS_INVALID_ARGUMENT,
       "n_components must be in [1, 6]; got 7"},
      // After the checks, fold by fold: the copy of each fold's rows, then its fit.
      {"training row n in fold 2", [](Request& r) { r.plan.folds[2].train.push_back(10); },
       QMX_STATUS_INVALID_ARGUMENT, "X train row index out of range: 10"},
      {"negative training row", [](Request& r) { r.plan.folds[1].train[0] = -1; }, QMX_STATUS_INVALID_ARGUMENT,
       "X train row index out of range: -1"},
      {"empty training list", [](Request& r) { r.plan.folds[0].train.clear(); }, QMX_STATUS_INVALID_ARGUMENT,
       "X train row selection must not be empty"},
      // A missing value is named in the caller's rows, not by its place in the fold's copy.
      {"fold 0 fit fails before fold 2's bad row",
       [](Request& r) {
         r.data.Y[9 * 2 + 1] = kNaN;  // row 9 is fold 0's sixth training row
         r.plan.folds[2].train.push_back(10);
       },
       QMX_STATUS_INVALID_ARGUMENT, "Y contains NaN or Inf at row 9 col 1"},
      {"X NaN in fold 0's fifth training row", [](Request& r) { r.data.X[8 * 6 + 4] = kNaN; },
       QMX_STATUS_INVALID_ARGUMENT, "X contains NaN or Inf at row 8 col 4"},
      {"training rows listed out of order",
       [](Request& r) {
         r.data.X[5 * 6 + 0] = -std::numeric_limits<double>::infinity();
         r.plan.folds[0].train = {7, 5, 2, 9};
       },
       QMX_STATUS_INVALID_ARGUMENT, "X contains NaN or Inf at row 5 col 0"},
      {"too few training rows for the components",
       [](Request& r) {
         r.plan.folds[1].train = {0, 1};
         r.config.n_components = 3;
       },
       QMX_STATUS_INVALID_ARGUMENT, "n_components upper bound is 2; got 3"},
      // The fit's own first refusal is kept where the fold also holds a missing value.
      {"too few training rows, one of them missing a value",
       [](Request& r) {
         r.data.X[1 * 6 + 2] = kNaN;  // row 1 trains only in fold 1 here
         r.plan.folds[0].train = {4, 5, 6, 7, 8, 9};
         r.plan.folds[1].train = {0, 1};
         r.config.n_components = 3;
       },
       QMX_STATUS_INVALID_ARGUMENT, "n_components upper bound is 2; got 3"},
  };
  for (const Case& c : cases) {
    Request r;
    c.spoil(r);
    Context ctx;
    StabilitySelectionResult out = stale_record();
    EXPECT_EQ(select_by_coefficient_stability(ctx, r.config, r.X, r.Y, r.plan, r.top_k, out), c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    expect_reset(out, c.name);
  }
}

// Bounds are inclusive: top_k = p ranks every feature, n_components = p fits.
TEST(CoefficientStability, AcceptsTheUpperBounds) {
  const StabilityReference ref;
  Context ctx;
  StabilitySelectionResult out;
  ASSERT_EQ(select_by_coefficient_stability(ctx, nipals(uve_refs::kP), ref.X, ref.Y, ref.plan, uve_refs::kP, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(out.selected_indices.size(), static_cast<size_t>(uve_refs::kP));
}

TEST(CoefficientStability, OutOfMemoryNamesTheMethod) {
  Request r;
  Context ctx;
  StabilitySelectionResult out = stale_record();
  qmx_status_t s;
  {
    qmx::testing::FailAllocation guard(0);
    s = select_by_coefficient_stability(ctx, r.config, r.X, r.Y, r.plan, r.top_k, out);
  }
  EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY);
  EXPECT_STREQ(ctx.error, "out of memory while running coefficient stability selection");
  expect_reset(out, "out of memory");
}

}  // namespace

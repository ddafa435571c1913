// The diagnostics and component-count runs: T2, Q and DModX and the monitoring limits
// against NumPy on the same PLS model, the strict alarm rule, the one-SE rule against NumPy
// with its tie and argument rules, and the approximate PRESS entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "capi_test_support.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "fixtures/capi_model_selection_ref.hpp"
#include "models/extended/extended_pls.hpp"
#include "support/alloc_failure.hpp"

namespace {

using capi_test::int_vector;
using capi_test::matrix;
using capi_test::ResultPtr;
using capi_test::rowmajor;
using capi_test::scalar;
using qmx::core::Config;
using qmx::core::Context;
namespace ref = capi_model_selection_ref;

// A 1 x count row entry within rel of the reference, relative to the largest reference value.
void expect_row(const qmx_method_result_s* r, const char* name, const double* want, int64_t count, double rel) {
  const capi_test::Matrix m = matrix(r, name);
  EXPECT_EQ(m.rows, 1) << name;
  ASSERT_EQ(m.cols, count) << name;
  double scale = 0.0;
  for (int64_t i = 0; i < count; ++i) scale = std::max(scale, std::fabs(want[i]));
  for (int64_t i = 0; i < count; ++i) EXPECT_NEAR(m.data[i], want[i], rel * scale) << name << " " << i;
}

// NumPy's linear quantile: sorted values interpolated at position (m - 1) q, computed as
// a + (b - a) t below t = 0.5 and b - (b - a)(1 - t) from there.
double numpy_quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double pos = static_cast<double>(v.size() - 1) * q;
  const auto lo = static_cast<size_t>(std::floor(pos));
  const size_t hi = std::min(lo + 1, v.size() - 1);
  const double t = pos - static_cast<double>(lo), a = v[lo], b = v[hi];
  return t < 0.5 ? a + (b - a) * t : b - (b - a) * (1.0 - t);
}

// The fixture's PLS1 model, fitted without scaling and with its training scores kept.
class Diagnosed : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    config.n_components = ref::kA;
    config.scale_x = config.scale_y = 0;
    config.store_scores = 1;
    const qmx_matrix_view_t X = rowmajor(ref::kX, ref::kN, ref::kP), Y = rowmajor(ref::kY, ref::kN, 1);
    ASSERT_EQ(qmx_model_fit(&ctx, &config, &X, &Y, &model), QMX_STATUS_OK) << ctx.error;
  }
  void TearDown() override { qmx_model_destroy(model); }

  Context ctx;
  qmx_model_s* model = nullptr;
  const qmx_matrix_view_t test = rowmajor(ref::kXTest, ref::kNTest, ref::kP);
  const qmx_matrix_view_t reference = rowmajor(ref::kXRef, ref::kNRef, ref::kP);
};

// Reference: NumPy formulas on scikit-learn PLSRegression(3, scale=False)'s rotations,
// loadings and scores (tests/fixtures/gen_capi_model_selection.py). T2 and Q do not depend
// on the signs of the components.
TEST_F(Diagnosed, StatisticsMatchNumpyOnTheSameModel) {
  const struct {
    const char* name;
    const qmx_matrix_view_t* reference;
    const double* t2;
    const double* dmodx;
  } cases[] = {
      {"stored training scores", nullptr, ref::kT2, ref::kDModX},
      {"reference rows", &reference, ref::kT2WithRef, ref::kDModXWithRef},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResultPtr r;
    ASSERT_EQ(qmx_metrics_pls_diagnostics_compute(&ctx, model, &test, c.reference, r.out()), QMX_STATUS_OK)
        << ctx.error;
    expect_row(r.get(), "t2", c.t2, ref::kNTest, 1e-10);
    expect_row(r.get(), "q", ref::kQ, ref::kNTest, 1e-10);
    expect_row(r.get(), "dmodx", c.dmodx, ref::kNTest, 1e-10);
    EXPECT_EQ(scalar(r.get(), "n_components"), ref::kA);
    EXPECT_EQ(scalar(r.get(), "n_features"), ref::kP);
    EXPECT_EQ(capi_test::entry_kinds(r.get()).size(), 5u);
  }
}

TEST_F(Diagnosed, MonitoringLimitsAreUpperQuantilesOfTheReference) {
  const double alpha = ref::kAlpha[0];
  ResultPtr r;
  ASSERT_EQ(qmx_metrics_pls_monitoring_run(&ctx, model, &reference, &test, alpha, r.out()), QMX_STATUS_OK)
      << ctx.error;
  expect_row(r.get(), "t2_reference", ref::kT2Reference, ref::kNRef, 1e-10);
  expect_row(r.get(), "q_reference", ref::kQReference, ref::kNRef, 1e-10);
  expect_row(r.get(), "t2", ref::kT2, ref::kNTest, 1e-10);
  expect_row(r.get(), "q", ref::kQ, ref::kNTest, 1e-10);
  EXPECT_EQ(scalar(r.get(), "alpha"), alpha);
  const struct {
    const char* limit;
    const char* values;
    const char* alarms;
    double numpy;
  } statistics[] = {{"t2_threshold", "t2_reference", "t2_alarms", ref::kT2Limit[0]},
                    {"q_threshold", "q_reference", "q_alarms", ref::kQLimit[0]}};
  for (const auto& s : statistics) {
    const double limit = scalar(r.get(), s.limit);
    EXPECT_NEAR(limit, s.numpy, 1e-10 * s.numpy) << s.limit;
    // The same quantile of the container's own reference values, to rounding.
    const double own = numpy_quantile(matrix(r.get(), s.values).values(), 1.0 - alpha);
    EXPECT_NEAR(limit, own, 1e-15 * own) << s.limit;
  }
  const std::vector<double> t2 = matrix(r.get(), "t2").values(), q = matrix(r.get(), "q").values();
  const std::vector<int32_t> t2_alarms = int_vector(r.get(), "t2_alarms"), q_alarms = int_vector(r.get(), "q_alarms"),
                             any = int_vector(r.get(), "any_alarms");
  ASSERT_EQ(any.size(), static_cast<size_t>(ref::kNTest));
  for (size_t i = 0; i < any.size(); ++i) {
    EXPECT_EQ(t2_alarms[i], t2[i] > scalar(r.get(), "t2_threshold") ? 1 : 0) << i;
    EXPECT_EQ(q_alarms[i], q[i] > scalar(r.get(), "q_threshold") ? 1 : 0) << i;
    EXPECT_EQ(any[i], t2_alarms[i] | q_alarms[i]) << i;
  }
}

// Reference rows mostly at the model's centre put both limits at 0 exactly; a monitored row
// at the centre has T2 and Q of exactly 0, on its limit, and raises no alarm.
TEST_F(Diagnosed, RowOnTheLimitIsNoAlarm) {
  qmx_array_s* mean = nullptr;
  ASSERT_EQ(qmx_model_get_array(&ctx, model, QMX_MODEL_ARRAY_X_MEAN, &mean), QMX_STATUS_OK);
  qmx_matrix_view_t mean_view{};
  ASSERT_EQ(qmx_array_view(mean, &mean_view), QMX_STATUS_OK);
  const auto* centre = static_cast<const double*>(mean_view.data);
  std::vector<double> rows;
  for (int i = 0; i < 17; ++i) rows.insert(rows.end(), centre, centre + ref::kP);
  rows.insert(rows.end(), ref::kXRef, ref::kXRef + 4 * ref::kP);
  std::vector<double> monitored(centre, centre + ref::kP);
  monitored.insert(monitored.end(), ref::kXTest, ref::kXTest + ref::kP);
  qmx_array_free(mean);

  // 21 reference rows at alpha 0.25: the limit is the 16th smallest value, 0.
  const qmx_matrix_view_t reference_rows = rowmajor(rows.data(), 21, ref::kP);
  const qmx_matrix_view_t X = rowmajor(monitored.data(), 2, ref::kP);
  ResultPtr r;
  ASSERT_EQ(qmx_metrics_pls_monitoring_run(&ctx, model, &reference_rows, &X, 0.25, r.out()), QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(scalar(r.get(), "t2_threshold"), 0.0);
  EXPECT_EQ(scalar(r.get(), "q_threshold"), 0.0);
  EXPECT_EQ(matrix(r.get(), "t2").data[0], 0.0);
  EXPECT_EQ(matrix(r.get(), "q").data[0], 0.0);
  EXPECT_EQ(int_vector(r.get(), "t2_alarms"), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(int_vector(r.get(), "q_alarms"), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(int_vector(r.get(), "any_alarms"), (std::vector<int32_t>{0, 1}));
}

TEST_F(Diagnosed, AlphaOutsideTheOpenIntervalIsRefused) {
  for (const auto& [alpha, message] : {std::pair{0.0, "alpha must be in (0, 1); got 0"},
                                       std::pair{1.0, "alpha must be in (0, 1); got 1"}}) {
    qmx_method_result_s* out = nullptr;
    EXPECT_EQ(qmx_metrics_pls_monitoring_run(&ctx, model, &reference, &test, alpha, &out),
              QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, message);
    EXPECT_EQ(out, nullptr);
  }
}

// ---------------------------------------------------------------- the one-SE rule

// Reference: NumPy row means, argmin, std(ddof=1) / sqrt(F) and the first count at or below
// the threshold (tests/fixtures/gen_capi_model_selection.py).
TEST(OneSeRule, MatchesNumpy) {
  Context ctx;
  ResultPtr r;
  ASSERT_EQ(qmx_metrics_one_se_rule_compute(&ctx, ref::kFoldRmse, ref::kOneSeCounts, ref::kOneSeFolds, r.out()),
            QMX_STATUS_OK)
      << ctx.error;
  expect_row(r.get(), "mean_rmse_per_component", ref::kOneSeMeans, ref::kOneSeCounts, 1e-15);
  EXPECT_EQ(int_vector(r.get(), "best_n_components"), std::vector<int32_t>{ref::kOneSeBest[0]});
  EXPECT_EQ(int_vector(r.get(), "one_se_n_components"), std::vector<int32_t>{ref::kOneSeCount[0]});
  EXPECT_NEAR(scalar(r.get(), "one_se_standard_error"), ref::kOneSeError[0], 1e-14 * ref::kOneSeError[0]);
  EXPECT_NEAR(scalar(r.get(), "one_se_threshold"), ref::kOneSeThreshold[0], 1e-15 * ref::kOneSeThreshold[0]);
  EXPECT_EQ(capi_test::entry_kinds(r.get()).size(), 5u);
}

TEST(OneSeRule, TiesAndBounds) {
  const struct {
    const char* name;
    std::vector<double> table;
    int32_t counts, folds;
    int32_t best, one_se;
  } cases[] = {
      // Equal means: the first is the best.
      {"equal means", {1.0, 2.0, 2.0, 1.0}, 2, 2, 1, 1},
      // The best is the last count; one within its error comes earlier.
      {"earlier count within the error", {3.0, 3.2, 1.05, 0.95, 0.9, 1.06}, 3, 2, 3, 2},
      // The one-SE count is never above the best.
      {"best is the first", {0.5, 0.7, 0.9, 1.1}, 2, 2, 1, 1},
  };
  for (const auto& c : cases) {
    Context ctx;
    ResultPtr r;
    ASSERT_EQ(qmx_metrics_one_se_rule_compute(&ctx, c.table.data(), c.counts, c.folds, r.out()), QMX_STATUS_OK)
        << c.name << ": " << ctx.error;
    EXPECT_EQ(int_vector(r.get(), "best_n_components"), std::vector<int32_t>{c.best}) << c.name;
    EXPECT_EQ(int_vector(r.get(), "one_se_n_components"), std::vector<int32_t>{c.one_se}) << c.name;
  }
}

// The sizes are checked before the table is copied: nothing is allocated for a refusal.
TEST(OneSeRule, SizesAreCheckedBeforeAnyAllocation) {
  const double table[4] = {1, 2, 3, 4};
  for (const auto& [counts, folds] : {std::pair{2, 1}, std::pair{0, 2}, std::pair{-3, 4}, std::pair{1, -1}}) {
    Context ctx;
    qmx_method_result_s* out = nullptr;
    qmx_status_t s;
    {
      qmx::testing::FailAllocation fail(0);
      s = qmx_metrics_one_se_rule_compute(&ctx, table, counts, folds, &out);
    }
    EXPECT_EQ(s, QMX_STATUS_INVALID_ARGUMENT) << counts << " x " << folds;
    EXPECT_STREQ(ctx.error, "one-SE rule needs max_components>=1 and n_folds>=2");
    EXPECT_EQ(out, nullptr);
  }
}

// A missing or infinite fold error left its count's mean NaN with status 0, and the best
// count was chosen among the others: refused, naming the cell of the table.
TEST(OneSeRule, NonFiniteFoldErrorsAreRefusedByCell) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    int64_t at;  // row-major index in a 3 x 4 table
    double value;
    const char* message;
  } cases[] = {
      {"NaN of the best count", 6, std::nan(""), "fold_rmse contains NaN or Inf at row 1 col 2"},
      {"infinity of the last count", 11, kInf, "fold_rmse contains NaN or Inf at row 2 col 3"},
      {"first cell", 0, -kInf, "fold_rmse contains NaN or Inf at row 0 col 0"},
  };
  for (const auto& c : cases) {
    std::vector<double> table = {1.0, 1.2, 0.9, 1.1, 0.5, 0.6, 0.55, 0.45, 0.7, 0.8, 0.75, 0.65};
    table[static_cast<size_t>(c.at)] = c.value;
    Context ctx;
    qmx_method_result_s* out = nullptr;
    EXPECT_EQ(qmx_metrics_one_se_rule_compute(&ctx, table.data(), 3, 4, &out), QMX_STATUS_INVALID_ARGUMENT) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_EQ(out, nullptr) << c.name;
  }
}

// ---------------------------------------------------------------- approximate PRESS

TEST(ApproximatePress, SelectedCountTwice) {
  const capi_test::Data d = capi_test::make_data(20, 7, 1, 4411);
  const qmx_matrix_view_t X = d.Xv(), Y = d.Yv();
  for (const int32_t legacy : {0, 1}) {
    Config config;
    config.approximate_press_legacy = legacy;
    Context ctx;
    ResultPtr r;
    ASSERT_EQ(qmx_metrics_approximate_press_compute(&ctx, &config, &X, &Y, 5, r.out()), QMX_STATUS_OK) << ctx.error;
    qmx::core::ApproximatePressResult s;
    ASSERT_EQ(qmx::core::approximate_press(ctx, config, X, Y, 5, s), QMX_STATUS_OK);
    EXPECT_EQ(matrix(r.get(), "press_per_component").values(), s.press_per_component) << legacy;
    EXPECT_EQ(matrix(r.get(), "press_per_component").rows, 1) << legacy;
    EXPECT_EQ(matrix(r.get(), "rmse_per_component").values(), s.rmse_per_component) << legacy;
    EXPECT_EQ(matrix(r.get(), "rmse_per_component").cols, 5) << legacy;
    const std::vector<int32_t> selected = int_vector(r.get(), "selected_n_components");
    ASSERT_EQ(selected.size(), 1u) << legacy;
    EXPECT_EQ(selected[0], s.selected_n_components) << legacy;
    EXPECT_EQ(scalar(r.get(), "selected_n_components_d"), selected[0]) << legacy;
    EXPECT_EQ(capi_test::entry_kinds(r.get()).size(), 4u) << legacy;
  }
}

}  // namespace

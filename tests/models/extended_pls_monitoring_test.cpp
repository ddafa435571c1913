// PLS monitoring: the quantile against NumPy, the limits learned from reference rows, the
// alarms, and the states a thresholds record can be in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/discriminant_refs.hpp"
#include "models/extended/pls_monitoring.hpp"
#include "models/fits.hpp"
#include "pls_test_support.hpp"

namespace {

using ext_test::Config;
using ext_test::Context;
using ext_test::rowmajor;
using qmx::core::ModelHolder;
using qmx::core::MonitoringResult;
using qmx::core::MonitoringThresholds;

// Checks monitoring from the quantile upwards: monitoring_percentile alone, then
// pls_monitoring_fit, which turns reference rows into limits for T2 and Q, then
// pls_monitoring_evaluate, which raises alarms against those limits. The order of calls is fixed:
// fit a model, fit thresholds on it, evaluate rows; a default thresholds record is refused.
// Evaluation takes its T2 reference from the scores stored in the model, so the shared fixture
// keeps them, and one test shows the refusal without them.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reference: numpy.quantile(v, 1 - alpha) with linear interpolation (R's type 7), which
// computes a + (b - a) t below t = 0.5 (the same bits) and b - (b - a)(1 - t) from there
// (tests/fixtures/gen_discriminant.py).
TEST(MonitoringPercentile, MatchesNumpyQuantile) {
  using namespace discriminant_refs;
  const std::vector<double> v(kQuantileValues, kQuantileValues + 20);
  for (size_t c = 0; c < std::size(kQuantileAlphas); ++c) {
    const double q = 1.0 - kQuantileAlphas[c];
    SCOPED_TRACE(q);
    const double got = qmx::core::monitoring_percentile(v, q);
    // With 20 values the position is 19 q: a q of 0.95 gives 18.05, whose fraction 0.05 falls in
    // the branch that compares bits.
    const double pos = 19.0 * q;
    if (pos - std::floor(pos) < 0.5) {
      EXPECT_EQ(std::memcmp(&got, &kQuantiles[c], sizeof got), 0) << got << " vs " << kQuantiles[c];
    } else {
      EXPECT_NEAR(got, kQuantiles[c], 1e-15 * kQuantiles[c]);
    }
  }
  struct Case {
    std::vector<double> values;
    double q;
    double want;
  };
  // Sorted, the first list is 1, 2, 3, 4: q = 0.5 gives position 1.5 and so 2.5, while q = 1 lands
  // on the last value, with no neighbour above it to read. An empty list gives 0 and a single
  // value gives itself.
  const Case cases[] = {{{4, 1, 3, 2}, 0.5, 2.5}, {{4, 1, 3, 2}, 1.0, 4.0}, {{}, 0.3, 0.0}, {{7.5}, 0.9, 7.5}};
  for (const Case& c : cases) EXPECT_EQ(qmx::core::monitoring_percentile(c.values, c.q), c.want);
}

// gtest builds a new fixture for each test, so the model is fitted afresh every time. The final 1
// passed to make_config keeps the training scores, which evaluation needs.
struct Monitored : ::testing::Test {
  pls_test::Data train = pls_test::make_data(20, 8, 1, 61);
  pls_test::Data fresh = pls_test::make_data(6, 8, 1, 62);
  ModelHolder model;
  void SetUp() override {
    Context ctx;
    // A fatal failure here makes gtest skip the test body, so no test dereferences a model that
    // was not fitted.
    ASSERT_EQ(qmx::core::fit_model(&ctx, pls_test::make_config(QMX_SOLVER_NIPALS, 3, 1), train.x_view(),
                                   train.y_view(), model),
              QMX_STATUS_OK);
  }
};

// 20 reference rows at alpha 0.05: position 18.05 of the sorted values.
TEST_F(Monitored, LimitsAreUpperQuantilesOfTheReference) {
  Context ctx;
  // Unlike the text's survival elsewhere, a successful fit must clear what an earlier call left.
  ctx.set_error("earlier");
  MonitoringThresholds th;
  ASSERT_EQ(qmx::core::pls_monitoring_fit(ctx, *model, train.x_view(), 0.05, th), QMX_STATUS_OK) << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(th.n_reference, 20);
  EXPECT_EQ(th.alpha, 0.05);
  ASSERT_EQ(th.t2_reference.size(), 20u);
  ASSERT_EQ(th.q_reference.size(), 20u);
  const std::pair<const std::vector<double>*, double> limits[] = {{&th.t2_reference, th.t2_threshold},
                                                                   {&th.q_reference, th.q_threshold}};
  for (const auto& [values, limit] : limits) {
    // Sorted in a copy: the reference statistics stay in row order, which the row-by-row
    // comparisons below rely on.
    std::vector<double> v = *values;
    std::sort(v.begin(), v.end());
    // Exact because it repeats the form used for fractions below 0.5: v[18] plus 0.05 of the gap
    // to v[19].
    EXPECT_EQ(limit, v[18] + (19.0 * 0.95 - 18.0) * (v[19] - v[18]));
  }

  // Evaluating the training rows against the stored scores repeats the reference T2.
  MonitoringResult r;
  ASSERT_EQ(qmx::core::pls_monitoring_evaluate(ctx, *model, th, train.x_view(), r), QMX_STATUS_OK) << ctx.error;
  // T2 is allowed rounding, as its reference now comes from the stored scores; Q does not depend
  // on that reference and must repeat exactly.
  pls_test::expect_close_rel_max(r.t2, th.t2_reference, 1e-10, "T2");
  EXPECT_EQ(r.q, th.q_reference);
  // The limit lies between the 19th and 20th sorted values, so just the largest exceeds it.
  EXPECT_EQ(std::count(r.t2_alarms.begin(), r.t2_alarms.end(), 1), 1);
}

TEST_F(Monitored, AlarmsAreStrictAndCombined) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  Context ctx;
  MonitoringThresholds th;
  ASSERT_EQ(qmx::core::pls_monitoring_fit(ctx, *model, train.x_view(), 0.1, th), QMX_STATUS_OK);
  MonitoringResult first;
  ASSERT_EQ(qmx::core::pls_monitoring_evaluate(ctx, *model, th, fresh.x_view(), first), QMX_STATUS_OK);
  for (size_t i = 0; i < first.t2.size(); ++i) {
    EXPECT_EQ(first.t2_alarms[i], first.t2[i] > th.t2_threshold ? 1 : 0);
    EXPECT_EQ(first.q_alarms[i], first.q[i] > th.q_threshold ? 1 : 0);
    EXPECT_EQ(first.any_alarms[i], first.t2_alarms[i] | first.q_alarms[i]);
  }
  // A statistic equal to its limit raises nothing.
  th.t2_threshold = first.t2[0];
  th.q_threshold = kInf;
  MonitoringResult r;
  ASSERT_EQ(qmx::core::pls_monitoring_evaluate(ctx, *model, th, fresh.x_view(), r), QMX_STATUS_OK);
  EXPECT_EQ(r.t2_alarms[0], 0);
  EXPECT_EQ(r.any_alarms[0], 0);
  // A Q alarm alone still raises the combined alarm.
  th.t2_threshold = kInf;
  // Half of row 1's own Q puts that row above the limit, as long as its Q is positive.
  th.q_threshold = first.q[1] * 0.5;
  ASSERT_EQ(qmx::core::pls_monitoring_evaluate(ctx, *model, th, fresh.x_view(), r), QMX_STATUS_OK);
  EXPECT_EQ(r.t2_alarms[1], 0);
  EXPECT_EQ(r.q_alarms[1], 1);
  EXPECT_EQ(r.any_alarms[1], 1);
}

TEST_F(Monitored, RefusalsLeaveTheRecordsEmpty) {
  // NaN needs its own case: every ordered comparison with it is false, so a test for alpha <= 0 or
  // alpha >= 1 would let it through.
  for (const double alpha : {0.0, 1.0, -0.5, kNaN}) {
    SCOPED_TRACE(alpha);
    Context ctx;
    MonitoringThresholds th;
    // Stale contents go in first, so the checks below show that a refusal resets the record to its
    // defaults, alpha 0.05 included.
    th.alpha = 0.3;
    th.n_reference = 7;
    th.t2_reference = {1.0};
    EXPECT_EQ(qmx::core::pls_monitoring_fit(ctx, *model, train.x_view(), alpha, th), QMX_STATUS_INVALID_ARGUMENT);
    // rfind from position 0 tests for a prefix, leaving out how the number itself is printed.
    EXPECT_EQ(std::string(ctx.error).rfind("alpha must be in (0, 1); got ", 0), 0u) << ctx.error;
    EXPECT_EQ(th.alpha, 0.05);
    EXPECT_EQ(th.n_reference, 0);
    EXPECT_TRUE(th.t2_reference.empty());
  }
  Context ctx;
  MonitoringThresholds th;
  EXPECT_EQ(qmx::core::pls_monitoring_fit(ctx, *model, rowmajor(train.X, 1, train.p), 0.05, th),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "Hotelling T2 reference requires at least 2 rows");
  EXPECT_EQ(th.n_reference, 0);

  MonitoringResult r;
  r.t2 = {1.0};
  EXPECT_EQ(qmx::core::pls_monitoring_evaluate(ctx, *model, MonitoringThresholds{}, fresh.x_view(), r),
            QMX_STATUS_NOT_FITTED);
  EXPECT_STREQ(ctx.error, "monitoring thresholds are not fitted");
  EXPECT_TRUE(r.t2.empty());

  // Thresholds fitted on a reference, but the model kept no training scores.
  ModelHolder unscored;
  ASSERT_EQ(qmx::core::fit_model(&ctx, pls_test::make_config(QMX_SOLVER_NIPALS, 3, 0), train.x_view(),
                                 train.y_view(), unscored),
            QMX_STATUS_OK);
  // Fitting succeeds without stored scores because the reference rows are passed in; evaluation
  // receives only new rows and has nothing to fall back on.
  ASSERT_EQ(qmx::core::pls_monitoring_fit(ctx, *unscored, train.x_view(), 0.05, th), QMX_STATUS_OK);
  EXPECT_EQ(qmx::core::pls_monitoring_evaluate(ctx, *unscored, th, fresh.x_view(), r), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "Hotelling T2 needs either X_reference or model.store_scores=1");
  EXPECT_TRUE(r.any_alarms.empty());
}

}  // namespace

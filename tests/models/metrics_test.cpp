// The pooled regression metrics record: worked cases, a reference from scikit-learn and
// NumPy, and the input checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fixtures/pls_cv.hpp"
#include "models/metrics.hpp"
#include "models/pls_test_support.hpp"
#include "support/alloc_failure.hpp"

namespace {

using pls_test::Context;
using pls_test::rowmajor;
using qmx::core::RegressionMetrics;

// Scores observed against predicted matrices and checks the resulting record against hand-worked
// values, stored reference values and a set of refusals. Most tests go through score(), which
// wraps both vectors as row-major views and requires success; the refusal tests call
// compute_regression_metrics directly, because they need the status and the message. All target
// columns are pooled into one list of values before any statistic is taken. A failed call must
// leave a zero record, whatever it held before.
constexpr double kEps = 2.220446049250313e-16;

// Both vectors must hold rows * cols values. Using a local context is enough, since its message is
// read here if the call fails.
RegressionMetrics score(const std::vector<double>& o, const std::vector<double>& p, int64_t rows, int64_t cols) {
  Context ctx;
  RegressionMetrics m;
  EXPECT_EQ(qmx::core::compute_regression_metrics(ctx, rowmajor(o.data(), rows, cols), rowmajor(p.data(), rows, cols),
                                                  m),
            QMX_STATUS_OK)
      << ctx.error;
  return m;
}

TEST(RegressionMetrics, WorkedCases) {
  struct Case {
    const char* name;
    std::vector<double> observed, predicted;
    int64_t rows, cols;
    double rmse, mae, bias, r2, slope, offset, rpd, rpiq;
  };
  // Sample deviation of 1, 2, 3, 4: the mean is 2.5, the squared distances sum to 5, and 5 is
  // divided by n - 1 = 3.
  const double sd1234 = std::sqrt(5.0 / 3.0);
  // Perfect predictions have an RMSE of 0, and the ratios then divide by kEps instead. The line is
  // fitted with predicted as x and observed as y: constant predictions give slope 0 and offset
  // 2.5, the observed mean. In that row the errors are 1, 0, -1, -2, so the squares sum to 6, the
  // RMSE is sqrt(6/4), the bias is -2/4 (predicted minus observed) and r2 is 1 - 6/5. Constant
  // observed values give r2 1 if matched exactly, else 0.
  const Case cases[] = {
      {"perfect", {1, 2, 3, 4}, {1, 2, 3, 4}, 4, 1, 0, 0, 0, 1, 1, 0, sd1234 / kEps, 1.5 / kEps},
      {"constant observed, other predictions", {2, 2, 2}, {1, 2, 3}, 3, 1, std::sqrt(2.0 / 3.0), 2.0 / 3.0, 0, 0, 0, 2,
       0, 0},
      {"constant observed, equal predictions", {2, 2, 2}, {2, 2, 2}, 3, 1, 0, 0, 0, 1, 0, 2, 0, 0},
      {"single value", {5}, {3}, 1, 1, 2, 2, -2, 0, 0, 5, 0, 0},
      {"constant predictions", {1, 2, 3, 4}, {2, 2, 2, 2}, 4, 1, std::sqrt(1.5), 1, -0.5, 1 - 6.0 / 5.0, 0, 2.5,
       sd1234 / std::sqrt(1.5), 1.5 / std::sqrt(1.5)},
  };
  for (const Case& c : cases) {
    const RegressionMetrics m = score(c.observed, c.predicted, c.rows, c.cols);
    const double got[] = {m.rmse, m.mae, m.bias, m.r2, m.q2, m.slope, m.offset, m.rpd, m.rpiq};
    // The r2 value appears twice because q2 is expected to equal it; the order must follow got.
    const double want[] = {c.rmse, c.mae, c.bias, c.r2, c.r2, c.slope, c.offset, c.rpd, c.rpiq};
    // The tolerance is relative above 1 and absolute below. The perfect row needs this, as its rpd
    // is about 5.8e15.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(got[i], want[i], 1e-12 * std::max(1.0, std::fabs(want[i]))) << c.name << i;
  }
}

TEST(RegressionMetrics, PoolsEveryTargetColumn) {
  // Row-major, so the columns are 1, 2, 3 and 10, 20, 30. The six errors form one pool whose bias
  // cancels to 0.
  const std::vector<double> o = {1, 10, 2, 20, 3, 30};
  const std::vector<double> p = {1.5, 9, 2, 21, 2.5, 30};
  const RegressionMetrics m = score(o, p, 3, 2);
  EXPECT_EQ(m.n_rows, 3);
  EXPECT_EQ(m.n_cols, 2);
  EXPECT_EQ(m.n_values, 6);
  EXPECT_NEAR(m.rmse, std::sqrt((0.25 + 1 + 0 + 1 + 0.25 + 0) / 6), 1e-15);
  EXPECT_NEAR(m.bias, (0.5 - 1 + 0 + 1 - 0.5 + 0) / 6, 1e-15);
}

// The 3-component cross-validated predictions of the fixture, scored with scikit-learn's
// mean_squared_error, mean_absolute_error and r2_score, NumPy's polyfit, std (ddof 1) and
// percentile (linear): see tests/fixtures/gen_pls_cv.py.
TEST(RegressionMetrics, MatchesScikitLearnAndNumPy) {
  const std::vector<double> o(pls_cv::kY, pls_cv::kY + pls_cv::kN);
  // Predictions lie in blocks of kN, one per component count, so the third block starts at 2 * kN.
  const std::vector<double> p(pls_cv::kPred1 + 2 * pls_cv::kN, pls_cv::kPred1 + 3 * pls_cv::kN);
  const RegressionMetrics m = score(o, p, pls_cv::kN, 1);
  double row[qmx::core::kMetricRowWidth];
  qmx::core::metric_row(m, row);
  for (int i = 0; i < qmx::core::kMetricRowWidth; ++i) {
    EXPECT_NEAR(row[i], pls_cv::kMetrics3[i], 1e-12 * std::max(1.0, std::fabs(pls_cv::kMetrics3[i]))) << "stat " << i;
  }
}

TEST(RegressionMetrics, PercentileInterpolatesBetweenClosestRanks) {
  EXPECT_EQ(qmx::core::percentile_linear({}, 0.5), 0.0);
  EXPECT_EQ(qmx::core::percentile_linear({7.0}, 0.25), 7.0);
  // The input is unsorted on purpose. Sorted it is 1, 2, 3, 4, and the position 0.25 * 3 = 0.75
  // lies between 1 and 2, giving 1.75.
  EXPECT_EQ(qmx::core::percentile_linear({4, 1, 3, 2}, 0.25), 1.75);
  EXPECT_EQ(qmx::core::percentile_linear({4, 1, 3, 2}, 0.75), 3.25);
  EXPECT_EQ(qmx::core::percentile_linear({4, 1, 3, 2}, 1.0), 4.0);
}

TEST(RegressionMetrics, ReadsF32AndStridedViews) {
  // Observed as f32 with a column stride of 2 (every other float), predicted f64.
  const float o32[] = {1.0f, -9.0f, 2.0f, -9.0f, 3.0f, -9.0f, 4.5f, -9.0f};
  // Row i reads o32[2 * i], so any -9 that reached the statistics would show a stride being
  // ignored.
  const qmx_matrix_view_t o{const_cast<float*>(o32), 4, 1, 2, 2, QMX_DTYPE_F32, 0};
  const std::vector<double> p = {1.0, 2.5, 3.0, 4.0};
  Context ctx;
  RegressionMetrics m;
  ASSERT_EQ(qmx::core::compute_regression_metrics(ctx, o, rowmajor(p.data(), 4, 1), m), QMX_STATUS_OK);
  const RegressionMetrics want = score({1.0, 2.0, 3.0, 4.5}, p, 4, 1);
  // Exact equality is fair: 1, 2, 3 and 4.5 are the same numbers in float and double.
  EXPECT_EQ(m.rmse, want.rmse);
  EXPECT_EQ(m.rpiq, want.rpiq);
}

TEST(RegressionMetrics, InputChecks) {
  const std::vector<double> a = {1, 2, 3, 4, 5, 6};
  std::vector<double> nan = a;
  nan[2] = std::numeric_limits<double>::quiet_NaN();  // row 1, col 0 of a 3 x 2 view
  const int32_t ints[] = {1, 2, 3};
  struct Case {
    const char* name;
    qmx_matrix_view_t observed, predicted;
    qmx_status_t status;
    const char* message;
  };
  // In the empty row both views have 0 rows, so the shapes agree and the emptiness check is what
  // answers.
  const Case cases[] = {
      {"shapes differ", rowmajor(a.data(), 3, 1), rowmajor(a.data(), 3, 2), QMX_STATUS_SHAPE_MISMATCH,
       "observed shape (3, 1) must match predicted shape (3, 2)"},
      {"NaN prediction", rowmajor(a.data(), 3, 2), rowmajor(nan.data(), 3, 2), QMX_STATUS_INVALID_ARGUMENT,
       "predicted contains NaN or Inf at row 1 col 0"},
      {"empty observed", rowmajor(a.data(), 0, 1), rowmajor(a.data(), 0, 1), QMX_STATUS_INVALID_ARGUMENT,
       "observed must contain at least one value"},
      {"int observed", {const_cast<int32_t*>(ints), 3, 1, 1, 1, QMX_DTYPE_I32, 0}, rowmajor(a.data(), 3, 1),
       QMX_STATUS_DTYPE_MISMATCH, "observed dtype must be f64 or f32"},
      {"null predicted", rowmajor(a.data(), 3, 1), rowmajor(nullptr, 3, 1), QMX_STATUS_NULL_POINTER,
       "predicted matrix view is invalid: null pointer"},
  };
  for (const Case& c : cases) {
    Context ctx;
    RegressionMetrics m;
    // A non-zero start shows that a refused call resets the record.
    m.rmse = 42.0;
    EXPECT_EQ(qmx::core::compute_regression_metrics(ctx, c.observed, c.predicted, m), c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_EQ(m.rmse, 0.0) << c.name;
    EXPECT_EQ(m.n_values, 0) << c.name;
  }
}

TEST(RegressionMetrics, OutOfMemoryIsReportedAndLeavesTheRecordZero) {
  const std::vector<double> a = {1, 2, 3};
  Context ctx;
  RegressionMetrics m;
  // Index 0 fails the first allocation made under the guard. The input vector is built earlier, so
  // the failure falls inside the call.
  qmx::testing::FailAllocation guard(0);
  EXPECT_EQ(qmx::core::compute_regression_metrics(ctx, rowmajor(a.data(), 3, 1), rowmajor(a.data(), 3, 1), m),
            QMX_STATUS_OUT_OF_MEMORY);
  EXPECT_STREQ(ctx.error, "out of memory while computing regression metrics");
  EXPECT_EQ(m.n_rows, 0);
}

}  // namespace

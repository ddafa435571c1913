// Regression figures of merit through the C interface. Reference values: scikit-learn's
// mean_squared_error, mean_absolute_error and r2_score, NumPy's std and percentile for the
// rest (tests/fixtures/gen_metrics.py).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fixtures/metrics_refs.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

using MetricFn = qmx_status_t (*)(const double*, const double*, int64_t, double*);

// Stands for the ratios whose denominator is zero, such as RPD with a SEP of 0 or NRMSE with a
// mean of 0.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Preloaded into the outputs so that a result the function wrote can be told from one it left
// alone. No expected value in this file equals it.
constexpr double kSentinel = -12345.0;

struct Metric {
  const char* name;
  MetricFn fn;
};

// The order is a contract: the expected arrays in the tests are matched to these entries by
// position, so moving an entry means reordering those arrays too.
const Metric kMetrics[] = {
    {"rmse", qmx_metrics_regression_metrics_rmse}, {"mae", qmx_metrics_regression_metrics_mae},
    {"bias", qmx_metrics_regression_metrics_bias}, {"sep", qmx_metrics_regression_metrics_sep},
    {"rpd", qmx_metrics_regression_metrics_rpd},   {"rpiq", qmx_metrics_regression_metrics_rpiq},
    {"r2", qmx_metrics_regression_metrics_r2},     {"nrmse", qmx_metrics_regression_metrics_nrmse},
};

// Runs all eight figures in kMetrics order.
std::vector<double> all_metrics(const std::vector<double>& y_true, const std::vector<double>& y_pred) {
  std::vector<double> out;
  for (const Metric& m : kMetrics) {
    double v = kSentinel;
    // A failed status is reported but does not stop the loop. The sentinel is then pushed in that
    // place, so the vector keeps one entry per metric and index i still means kMetrics[i].
    EXPECT_EQ(m.fn(y_true.data(), y_pred.data(), static_cast<int64_t>(y_true.size()), &v), QMX_STATUS_OK) << m.name;
    out.push_back(v);
  }
  return out;
}

void expect_same(double actual, double expected, const char* what) {
  // Infinity minus infinity is NaN, which no tolerance accepts, and a tolerance relative to zero
  // is zero. Both are therefore compared directly, which also lets -0.0 match 0.0.
  if (std::isinf(expected) || expected == 0.0) {
    EXPECT_EQ(actual, expected) << what;
  } else {
    EXPECT_NEAR(actual, expected, 1e-13 * std::fabs(expected)) << what;
  }
}

TEST(RegressionMetrics, MatchScikitLearnAndNumPy) {
  for (const auto& c : fixtures::metrics_refs::kRegressionCases) {
    const std::vector<double> got = all_metrics(c.y_true, c.y_pred);
    // Must follow the order of kMetrics, since got[i] is compared with expected[i].
    const double expected[] = {c.rmse, c.mae, c.bias, c.sep, c.rpd, c.rpiq, c.r2, c.nrmse};
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(c.name);
      EXPECT_NEAR(got[i], expected[i], 1e-12 * std::fabs(expected[i])) << kMetrics[i].name;
    }
  }
}

TEST(RegressionMetrics, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<double> y_true, y_pred;
    // rmse, mae, bias, sep, rpd, rpiq, r2, nrmse
    double expected[8];
  };
  // Errors are prediction minus truth, and SEP and the deviation in RPD divide by n. With truth
  // {-1, 1} and predictions {-1, 2} the errors are 0 and 1: bias 0.5, SEP 0.5, RPD 1 / 0.5 = 2, R2
  // 1 - 1/2. For a constant truth R2 is 1 when the fit is exact and 0 otherwise. NRMSE keeps the
  // sign of the mean, as in 1 / -3.
  const Case cases[] = {
      // Q1 = 1.75, Q3 = 3.25 by linear interpolation; SS_tot = 5.
      {"every prediction one too high", {1, 2, 3, 4}, {2, 3, 4, 5}, {1, 1, 1, 0, kInf, 1.5, 1.0 - 4.0 / 5.0, 0.4}},
      {"one exact prediction", {3}, {3}, {0, 0, 0, 0, kInf, kInf, 1, 0}},
      {"one low prediction", {4}, {2.5}, {1.5, 1.5, -1.5, 0, kInf, 0, 0, 1.5 / 4.0}},
      {"constant truth, constant offset", {2, 2, 2}, {2.5, 2.5, 2.5}, {0.5, 0.5, 0.5, 0, kInf, 0, 0, 0.25}},
      {"constant truth, exact", {2, 2, 2}, {2, 2, 2}, {0, 0, 0, 0, kInf, kInf, 1, 0}},
      {"zero mean truth", {-1, 1}, {-1, 2}, {std::sqrt(0.5), 0.5, 0.5, 0.5, 2, 1.0 / std::sqrt(0.5), 0.5, kInf}},
      {"negative mean truth", {-2, -4}, {-3, -3}, {1, 1, 0, 1, 1, 1, 0, -1.0 / 3.0}},
  };
  for (const Case& c : cases) {
    const std::vector<double> got = all_metrics(c.y_true, c.y_pred);
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(c.name);
      expect_same(got[i], c.expected[i], kMetrics[i].name);
    }
  }
}

TEST(RegressionMetrics, NaNDenominatorsStayNaN) {
  // A NaN prediction makes SEP and RMSE NaN, which is not "exactly zero".
  const std::vector<double> y_true = {1, 2, 3};
  const std::vector<double> y_pred = {1, std::numeric_limits<double>::quiet_NaN(), 3};
  const std::vector<double> got = all_metrics(y_true, y_pred);
  // RPIQ takes its quartiles from the truth alone, but it divides by the RMSE, so the NaN has to
  // reach it as well.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(std::isnan(got[i])) << kMetrics[i].name;
}

TEST(RegressionMetrics, ArgumentErrorsWriteNothing) {
  const double y[] = {1, 2, 3};
  struct Case {
    const char* name;
    const double* y_true;
    const double* y_pred;
    int64_t n;
    bool null_out;
    qmx_status_t expected;
  };
  // The first row combines a null output with a count of 0 and expects the null status, which
  // fixes the order of the two checks.
  const Case cases[] = {
      {"null out with n 0", y, y, 0, true, QMX_STATUS_NULL_POINTER},
      {"null y_true", nullptr, y, 3, false, QMX_STATUS_NULL_POINTER},
      {"null y_pred", y, nullptr, 3, false, QMX_STATUS_NULL_POINTER},
      {"n 0", y, y, 0, false, QMX_STATUS_INVALID_ARGUMENT},
      {"negative n", y, y, -2, false, QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    for (const Metric& m : kMetrics) {
      double out = kSentinel;
      EXPECT_EQ(m.fn(c.y_true, c.y_pred, c.n, c.null_out ? nullptr : &out), c.expected) << c.name << " " << m.name;
      EXPECT_EQ(out, kSentinel) << c.name << " " << m.name;
    }
  }
}

TEST(RegressionMetrics, RpiqReportsItsSortedCopyFailing) {
  const double y_true[] = {4, 1, 3, 2};
  const double y_pred[] = {4, 1, 3, 2.5};
  double out = kSentinel;
  {
    // The inner block limits the forced failure to this one call; the same call after it has to
    // succeed.
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_metrics_regression_metrics_rpiq(y_true, y_pred, 4, &out), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(out, kSentinel);
  // The copy is sorted, the caller's array is not.
  EXPECT_EQ(qmx_metrics_regression_metrics_rpiq(y_true, y_pred, 4, &out), QMX_STATUS_OK);
  // The quartiles of the truth are 1.75 and 3.25. The one error is 0.5, so the RMSE is sqrt(0.25 /
  // 4) = 0.25 and the result is 6.
  EXPECT_DOUBLE_EQ(out, 1.5 / 0.25);
  EXPECT_EQ(y_true[0], 4.0);
}

}  // namespace

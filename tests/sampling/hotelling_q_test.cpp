// Hotelling T2 and Q residuals with their control limits. Reference values: numpy.linalg.svd for
// the per-row statistics, scipy.stats.f.ppf for the T2 limit and scipy.stats.norm.ppf inside the
// Jackson-Mudholkar formula for the Q limit (tests/fixtures/gen_metrics.py). The library's
// quantiles are approximations (bisection on a Lanczos incomplete beta; Acklam's normal
// quantile), so the limits agree to about 1e-8 relative.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/metrics_refs.hpp"
#include "sampling/hotelling_t2.hpp"
#include "sampling/q_residuals.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

using StatFn = qmx_status_t (*)(qmx_matrix_view_t, int32_t, double, double*, int64_t, double*);

// T2 and Q are sums of squares and cannot be negative, so this value in an output shows that the
// call did not write there.
constexpr double kSentinel = -777.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Both statistics share one signature, so the refusal and allocation tests can loop over them with
// the same inputs.
struct Stat {
  const char* name;
  StatFn fn;
};
const Stat kStats[] = {{"hotelling_t2", qmx_outlier_detection_hotelling_t2},
                       {"q_residuals", qmx_outlier_detection_q_residuals}};

// A contiguous row-major view: row stride p, column stride 1. It borrows the vector, which must
// outlive it; the const_cast is needed only because the view's pointer is not const.
qmx_matrix_view_t view_of(const std::vector<double>& x, int64_t n, int64_t p) {
  return qmx_matrix_view_t{const_cast<double*>(x.data()), n, p, p, 1, QMX_DTYPE_F64, 0};
}

// Starts out as a failure with a sentinel limit, so a call that writes nothing cannot look like a
// success.
struct Output {
  std::vector<double> values;
  double limit = kSentinel;
  qmx_status_t status = QMX_STATUS_INTERNAL_ERROR;
};

// Passes X.rows as the length of the output, so the shapes always agree here; the shape mismatch
// is tested by calling the function directly.
Output run(StatFn fn, const qmx_matrix_view_t& X, int32_t k, double alpha) {
  Output o;
  o.values.assign(static_cast<size_t>(X.rows), kSentinel);
  o.status = fn(X, k, alpha, o.values.data(), X.rows, &o.limit);
  return o;
}

// The sine splits into sin(0.7i)cos(1.3j) + cos(0.7i)sin(1.3j), and i * j adds one more product,
// so the matrix has rank 3 at most however many columns it has. A test that needs a fourth
// component needs other data.
std::vector<double> ramp(int64_t n, int64_t p) {
  std::vector<double> x(static_cast<size_t>(n * p));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < p; ++j) x[static_cast<size_t>(i * p + j)] = std::sin(0.7 * i + 1.3 * j) + 0.1 * i * j;
  }
  return x;
}

TEST(ControlStatistics, MatchNumPyAndSciPy) {
  for (const auto& c : fixtures::metrics_refs::kMonitorCases) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << " p " << c.p << " k " << c.k << " alpha " << c.alpha);
    const qmx_matrix_view_t X = view_of(*c.x, c.n, c.p);
    // The largest squared entry gives the Q tolerance its unit. Q sums p squares, so with a
    // largest entry of 3 and p = 4 the allowance is 1e-11 * 9 * 4 = 3.6e-10.
    double scale = 0.0;
    for (const double v : *c.x) scale = std::max(scale, v * v);

    const Output t2 = run(qmx_outlier_detection_hotelling_t2, X, c.k, c.alpha);
    ASSERT_EQ(t2.status, QMX_STATUS_OK);
    // The tolerance is relative above 1 and absolute below it: 5e-9 for a T2 of 50, but 1e-10 for
    // one of 0.01.
    for (int64_t i = 0; i < c.n; ++i) EXPECT_NEAR(t2.values[i], c.t2[i], 1e-10 * std::max(1.0, c.t2[i])) << i;
    EXPECT_NEAR(t2.limit, c.t2_limit, 1e-8 * c.t2_limit);

    const Output q = run(qmx_outlier_detection_q_residuals, X, c.k, c.alpha);
    ASSERT_EQ(q.status, QMX_STATUS_OK);
    for (int64_t i = 0; i < c.n; ++i) EXPECT_NEAR(q.values[i], c.q[i], 1e-11 * scale * c.p) << i;
    if (c.k == c.p) {
      EXPECT_EQ(q.limit, 0.0);  // nothing discarded
    } else {
      EXPECT_NEAR(q.limit, c.q_limit, 1e-8 * c.q_limit);
    }
  }
}

// Checks the limit without the fixtures. The upper tail of F(2, 18) is (1 + f/9)^-9; setting it to
// 0.05 gives f = 9 (20^(1/9) - 1), about 3.5546.
TEST(ControlStatistics, T2LimitForTwentyRowsAndTwoComponents) {
  // F(2, 18) has the closed-form 0.95 quantile 9 (20^(1/9) - 1).
  const double f_star = 9.0 * (std::pow(20.0, 1.0 / 9.0) - 1.0);
  // This is (n + 1)(n - 1)k / (n(n - k)) times the quantile, with n = 20 and k = 2: 798 / 360 =
  // 2.2167, and times 3.5546 that is 7.8793.
  const double expected = 21.0 * 19.0 * 2.0 / (20.0 * 18.0) * f_star;
  const std::vector<double> x = ramp(20, 4);
  const Output t2 = run(qmx_outlier_detection_hotelling_t2, view_of(x, 20, 4), 2, 0.05);
  ASSERT_EQ(t2.status, QMX_STATUS_OK);
  EXPECT_NEAR(t2.limit, expected, 1e-9 * expected);
  // The literal guards the formula above as well, since a slip made in both the test and the
  // library would pass the previous check.
  EXPECT_NEAR(t2.limit, 7.8793, 5e-5);
}

TEST(ControlStatistics, QuantilesMatchSciPy) {
  for (const auto& c : fixtures::metrics_refs::kFQuantiles) {
    EXPECT_NEAR(qmx::sampling::f_quantile(c.p, c.d1, c.d2), c.quantile, 1e-8 * c.quantile)
        << "P " << c.p << " F(" << c.d1 << ", " << c.d2 << ")";
  }
  // Acklam's published bound is a relative error of 1.15e-9.
  for (const auto& c : fixtures::metrics_refs::kNormalQuantiles) {
    // The small absolute term matters near P = 0.5, where the quantile is 0 and a purely relative
    // bound would allow no error at all.
    EXPECT_NEAR(qmx::sampling::acklam_normal_quantile(c.p), c.quantile, 1.2e-9 * std::fabs(c.quantile) + 1e-15)
        << "P " << c.p;
  }
}

TEST(ControlStatistics, SmallestRunnableShape) {
  // n = 3, p = 2, k = 2: the limit uses F(2, 1), whose 0.95 quantile is 199.5.
  const std::vector<double> x = {1, 2, 3, 1, 0, 5};
  const Output t2 = run(qmx_outlier_detection_hotelling_t2, view_of(x, 3, 2), 2, 0.05);
  ASSERT_EQ(t2.status, QMX_STATUS_OK);
  // The factor is 4 * 2 * 2 / (3 * 1) = 16/3, which times 199.5 gives 1064, the size the tolerance
  // is based on. Here n - k is 1, the smallest divisor the formula can take.
  EXPECT_NEAR(t2.limit, (4.0 * 2.0 * 2.0) / (1.0 * 3.0) * 199.5, 1e-8 * 1064.0);
  // Three centred rows span both components: each has leverage 2/3, so T2 = (n - 1) * 2/3.
  for (const double v : t2.values) EXPECT_NEAR(v, 4.0 / 3.0, 1e-12);
  const Output q = run(qmx_outlier_detection_q_residuals, view_of(x, 3, 2), 2, 0.05);
  ASSERT_EQ(q.status, QMX_STATUS_OK);
  EXPECT_EQ(q.limit, 0.0);
  // With k = p nothing is left over but rounding, and that enters squared: a residual near 1e-15
  // contributes only about 1e-30.
  for (const double v : q.values) EXPECT_NEAR(v, 0.0, 1e-20);
}

// A count is served or refused, never answered from a component the data do not hold: one
// whose singular value is within the rounding of the centred data is refused with 7 (its
// component noted), nothing written; a count past min(p, n - 1) with 1 and the bound.
TEST(ControlStatistics, CountsPastWhatTheDataHoldAreRefused) {
  // A constant column (5, or 298.15 whose mean rounds): an exactly zero, or a rounding-level,
  // third singular value.
  std::vector<double> constant = ramp(10, 3);
  std::vector<double> rounded = ramp(10, 3);
  // Only the last column is overwritten, so two varying columns remain and the third component is
  // the one the data cannot supply.
  for (int64_t i = 0; i < 10; ++i) {
    constant[static_cast<size_t>(i * 3 + 2)] = 5.0;
    rounded[static_cast<size_t>(i * 3 + 2)] = 298.15;
  }
  // Twelve rows of centred rank 2 in four columns (whole numbers, held exactly), one on an
  // offset of 1e4 whose mean rounds: what centring rounds off it is no component.
  std::vector<double> rank_two;
  for (int64_t i = 0; i < 12; ++i) {
    // The columns are combinations of a and b plus a constant, so centring leaves rank 2. Row i =
    // 2, for instance, has a = 2 and b = 3 and becomes 10002, -4, 9, 5.
    const double a = static_cast<double>((7 * i) % 5) - 2.0, b = static_cast<double>((3 * i) % 7) - 3.0;
    rank_two.insert(rank_two.end(), {1e4 + a, a - 2 * b, 3 * b, a + b});
  }
  const std::vector<double> three_rows = ramp(3, 3);
  struct Case {
    const char* name;
    // A reference, so the vectors above must stay alive and unchanged while the table is in use.
    const std::vector<double>& x;
    int64_t n, p;
    int32_t k;
    qmx_status_t status;
    int64_t bound, component;  // -1: not refused that way
  };
  // `bound` is min(p, n - 1): 4 for 12 x 4 and 2 for 3 x 3. `component` counts from 0 and names
  // the first one missing, so rank 2 reports 2 for k = 3 and for k = 4 alike.
  const Case cases[] = {
      {"constant column, k 2", constant, 10, 3, 2, QMX_STATUS_OK, -1, -1},
      {"constant column, k 3", constant, 10, 3, 3, QMX_STATUS_NUMERICAL_FAILURE, -1, 2},
      {"column of 298.15, k 3", rounded, 10, 3, 3, QMX_STATUS_NUMERICAL_FAILURE, -1, 2},
      {"rank 2, k 2", rank_two, 12, 4, 2, QMX_STATUS_OK, -1, -1},
      {"rank 2, k 3", rank_two, 12, 4, 3, QMX_STATUS_NUMERICAL_FAILURE, -1, 2},
      {"rank 2, k 4", rank_two, 12, 4, 4, QMX_STATUS_NUMERICAL_FAILURE, -1, 2},
      {"past the columns", rank_two, 12, 4, 5, QMX_STATUS_INVALID_ARGUMENT, 4, -1},
      {"past the centred rows", three_rows, 3, 3, 3, QMX_STATUS_INVALID_ARGUMENT, 2, -1},
  };
  using Kernel = qmx_status_t (*)(const double*, int64_t, int64_t, int32_t, double*, double*, double,
                                  qmx::core::CountRefusal*) noexcept;
  // Must keep the order of kStats, because one index picks from both arrays.
  const Kernel kernels[] = {qmx_util_hotelling_t2_impl, qmx_util_q_residuals_impl};
  for (const Case& c : cases) {
    for (size_t s = 0; s < std::size(kStats); ++s) {
      SCOPED_TRACE(std::string(c.name) + ", " + kStats[s].name);
      std::vector<double> values(static_cast<size_t>(c.n), kSentinel);
      double limit = kSentinel;
      qmx::core::CountRefusal refusal;
      EXPECT_EQ(kernels[s](c.x.data(), c.n, c.p, c.k, values.data(), &limit, 0.05, &refusal), c.status);
      EXPECT_EQ(refusal.bound, c.bound);
      EXPECT_EQ(refusal.component, c.component);
      // The public function has no refusal argument, so only its status can be compared with the
      // kernel's.
      EXPECT_EQ(run(kStats[s].fn, view_of(c.x, c.n, c.p), c.k, 0.05).status, c.status);
      // A served count has overwritten the outputs, so the sentinel checks below apply to refusals
      // alone.
      if (c.status == QMX_STATUS_OK) continue;
      EXPECT_EQ(limit, kSentinel);
      EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](double v) { return v == kSentinel; }));
    }
  }
}

TEST(ControlStatistics, ArgumentErrorsWriteNothing) {
  const std::vector<double> x = ramp(6, 3);
  const std::vector<float> xf(18, 1.0f);
  const std::vector<double> wide = ramp(3, 5);
  struct Case {
    const char* name;
    qmx_matrix_view_t X;
    int32_t k;
    double alpha;
    int64_t n_values;
    bool null_values, null_limit;
    qmx_status_t expected;
  };
  const qmx_matrix_view_t ok = view_of(x, 6, 3);
  // Each edit works on a fresh copy of the valid view, so cases do not affect one another and a
  // refusal can be traced to the field that was changed.
  auto with = [&](auto edit) {
    qmx_matrix_view_t v = ok;
    edit(v);
    return v;
  };
  // The two stride cases lower the row count so that the view still fits in the 18 values: the
  // last element is 3 * 4 + 2 = 14 in one and 2 * 6 + 2 * 2 = 16 in the other.
  const Case cases[] = {
      {"null values", ok, 2, 0.05, 6, true, false, QMX_STATUS_NULL_POINTER},
      {"null limit", ok, 2, 0.05, 6, false, true, QMX_STATUS_NULL_POINTER},
      {"null data", with([](auto& v) { v.data = nullptr; }), 2, 0.05, 6, false, false, QMX_STATUS_NULL_POINTER},
      {"bad dtype code", with([](auto& v) { v.dtype = static_cast<qmx_dtype_t>(9); }), 2, 0.05, 6, false, false,
       QMX_STATUS_INVALID_ARGUMENT},
      {"f32 view", qmx_matrix_view_t{const_cast<float*>(xf.data()), 6, 3, 3, 1, QMX_DTYPE_F32, 0}, 2, 0.05, 6, false,
       false, QMX_STATUS_DTYPE_MISMATCH},
      {"padded rows", with([](auto& v) { v.rows = 4, v.row_stride = 4; }), 2, 0.05, 4, false, false,
       QMX_STATUS_STRIDE_INVALID},
      {"column stride 2", with([](auto& v) { v.rows = 3, v.col_stride = 2, v.row_stride = 6; }), 1, 0.05, 3, false,
       false, QMX_STATUS_STRIDE_INVALID},
      {"n_values one short", ok, 2, 0.05, 5, false, false, QMX_STATUS_SHAPE_MISMATCH},
      {"k 0", ok, 0, 0.05, 6, false, false, QMX_STATUS_INVALID_ARGUMENT},
      {"k above p", ok, 4, 0.05, 6, false, false, QMX_STATUS_INVALID_ARGUMENT},
      {"k not below n", view_of(x, 3, 3), 3, 0.05, 3, false, false, QMX_STATUS_INVALID_ARGUMENT},
      {"one row", view_of(x, 1, 3), 1, 0.05, 1, false, false, QMX_STATUS_INVALID_ARGUMENT},
      {"alpha 0", ok, 2, 0.0, 6, false, false, QMX_STATUS_INVALID_ARGUMENT},
      {"alpha 1", ok, 2, 1.0, 6, false, false, QMX_STATUS_INVALID_ARGUMENT},
      {"alpha NaN", ok, 2, kNaN, 6, false, false, QMX_STATUS_INVALID_ARGUMENT},
      {"more columns than rows", view_of(wide, 3, 5), 2, 0.05, 3, false, false, QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    for (const Stat& s : kStats) {
      // Eight entries, more than the largest n_values of 6, so a write just past the stated length
      // would show too.
      std::vector<double> values(8, kSentinel);
      double limit = kSentinel;
      EXPECT_EQ(
          s.fn(c.X, c.k, c.alpha, c.null_values ? nullptr : values.data(), c.n_values, c.null_limit ? nullptr : &limit),
          c.expected)
          << c.name << " " << s.name;
      // In the null cases the output that was not null is checked as well: a missing pointer must
      // not leave the other one half written.
      EXPECT_EQ(limit, kSentinel) << c.name << " " << s.name;
      EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](double v) { return v == kSentinel; }))
          << c.name << " " << s.name;
    }
  }
}

TEST(ControlStatistics, AllocationFailuresReportOutOfMemory) {
  const std::vector<double> x = ramp(8, 3);
  const qmx_matrix_view_t X = view_of(x, 8, 3);
  for (const Stat& s : kStats) {
    // The unhindered run supplies the values that the first successful run under injection must
    // match exactly.
    const Output clean = run(s.fn, X, 2, 0.05);
    ASSERT_EQ(clean.status, QMX_STATUS_OK) << s.name;
    // Fail each allocation of the call in turn until it has enough to finish.
    int failures = 0;
    for (long after = 0; after < 100; ++after) {
      std::vector<double> values(8, kSentinel);
      double limit = kSentinel;
      qmx_status_t status;
      {
        // The scope ends the injection before the checks run, since building their messages may
        // allocate. The output vector is made before it for the same reason.
        qmx::testing::FailAllocation fail(after);
        status = s.fn(X, 2, 0.05, values.data(), 8, &limit);
      }
      // The first success ends the search; larger budgets would add nothing.
      if (status == QMX_STATUS_OK) {
        EXPECT_EQ(values, clean.values) << s.name;
        break;
      }
      ++failures;
      EXPECT_EQ(status, QMX_STATUS_OUT_OF_MEMORY) << s.name << " after " << after;
      EXPECT_EQ(limit, kSentinel) << s.name << " after " << after;
      EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](double v) { return v == kSentinel; }));
    }
    // Shows that the injection really reached the call: if it had no effect, the first round would
    // succeed and leave the count at 0.
    EXPECT_GT(failures, 2) << s.name;
  }
}

}  // namespace

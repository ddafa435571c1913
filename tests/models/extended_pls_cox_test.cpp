// PLS-Cox: with every component the Breslow Cox model of R's coxph() and its baseline
// hazard, the checks, ties, degenerate spectra and the linear predictor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/extended_nonlinear_r.hpp"
#include "models/extended/pls_cox.hpp"
#include "pls_test_support.hpp"

namespace {

using ext_test::Context;
using ext_test::expect_near_rel;
using ext_test::rowmajor;
using qmx::core::fit_pls_cox;
using qmx::core::PlsCoxResult;
using qmx::core::predict_pls_cox;

namespace rr = extended_nonlinear_r;

// Fits Cox models on PLS components and checks status, error text and result fields. Most tests
// build a CoxData from the shared fixture, call fit_pls_cox into a PlsCoxResult, and then compare
// it either with stored reference values or with a second fit on altered input. The refusal test
// refits into a result that already holds a model, so that expect_empty shows the old one was
// cleared. Prediction comes last in the chain: it reads the x_mean and coefficients that a fit has
// left in the result.
void expect_empty(const PlsCoxResult& out) {
  EXPECT_EQ(out.n_features, 0);
  EXPECT_EQ(out.n_components, 0);
  EXPECT_TRUE(out.coefficients.empty());
  EXPECT_TRUE(out.x_mean.empty());
  EXPECT_TRUE(out.event_times.empty());
  EXPECT_TRUE(out.baseline_hazard.empty());
}

// Each instance copies the fixture, so a test may alter its rows without touching another's. The
// view from x_view() points into X, so the instance must outlive it.
struct CoxData {
  std::vector<double> X = std::vector<double>(rr::kCoxX, rr::kCoxX + rr::kCoxN * rr::kCoxP);
  std::vector<double> time = std::vector<double>(rr::kCoxTime, rr::kCoxTime + rr::kCoxN);
  std::vector<int32_t> event = std::vector<int32_t>(rr::kCoxEvent, rr::kCoxEvent + rr::kCoxN);
  qmx_matrix_view_t x_view() const { return rowmajor(X, rr::kCoxN, rr::kCoxP); }
};

TEST(PlsCox, AllComponentsGiveTheCoxModelOfR) {
  const CoxData d;
  Context ctx;
  // A leftover text shows that a successful fit clears the error.
  ctx.set_error("stale");
  PlsCoxResult out;
  // Ten components are asked for and kCoxP come back. With all of them the components span the
  // same space as the columns of X, so the coefficients must be those of the Cox model without
  // reduction.
  ASSERT_EQ(fit_pls_cox(ctx, 10, 50, 1e-10, d.x_view(), d.time, d.event, out), QMX_STATUS_OK);
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(out.n_features, rr::kCoxP);
  EXPECT_EQ(out.n_components, rr::kCoxP);
  for (int k = 0; k < rr::kCoxP; ++k) {
    EXPECT_NEAR(out.coefficients[k], rr::kCoxCoefficients[k], 1e-7 * std::fabs(rr::kCoxCoefficients[k])) << k;
  }
  ASSERT_EQ(out.event_times.size(), static_cast<size_t>(rr::kCoxEvents));
  for (int e = 0; e < rr::kCoxEvents; ++e) {
    // Event times are input values passed through, so they must be equal; the hazard is computed
    // and gets a relative tolerance.
    EXPECT_EQ(out.event_times[e], rr::kCoxEventTimes[e]);
    EXPECT_NEAR(out.baseline_hazard[e], rr::kCoxBaselineHazard[e], 1e-8 * rr::kCoxBaselineHazard[e]) << e;
  }
}

TEST(PlsCox, ChecksInTheirOrder) {
  const CoxData d;
  const std::vector<double> short_times(d.time.begin(), d.time.end() - 1);
  std::vector<double> nan_time = d.time;
  nan_time[3] = std::numeric_limits<double>::quiet_NaN();
  const std::vector<int32_t> censored(rr::kCoxN, 0);
  std::vector<double> x_inf = d.X;
  x_inf[7] = std::numeric_limits<double>::infinity();
  std::vector<float> xf(d.X.begin(), d.X.end());
  // This view is paired with a second fault in the cases of short times and NaN time. The message
  // expected there is that of the second fault, which fixes the order: lengths and times are
  // checked before the dtype of X.
  qmx_matrix_view_t bad_x = d.x_view();
  bad_x.dtype = QMX_DTYPE_UNKNOWN;
  const char* kParams = "PLS-Cox needs 2+ rows, n_components >= 1, max_iter >= 1 and tol >= 0";
  struct Case {
    const char* name;
    qmx_matrix_view_t X;
    // These members are references, so the vectors named in the table must be locals that live as
    // long as the cases.
    const std::vector<double>& time;
    const std::vector<int32_t>& event;
    int32_t n_components, max_iter;
    double tol;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"short times", bad_x, short_times, d.event, 2, 50, 1e-9, QMX_STATUS_SHAPE_MISMATCH,
       "survival_times and event_indicators must match X.rows"},
      {"no component", d.x_view(), d.time, d.event, 0, 50, 1e-9, QMX_STATUS_INVALID_ARGUMENT, kParams},
      {"no iteration", d.x_view(), d.time, d.event, 2, 0, 1e-9, QMX_STATUS_INVALID_ARGUMENT, kParams},
      {"NaN tol", d.x_view(), d.time, d.event, 2, 50, std::numeric_limits<double>::quiet_NaN(),
       QMX_STATUS_INVALID_ARGUMENT, kParams},
      {"NaN time before X", bad_x, nan_time, d.event, 2, 50, 1e-9, QMX_STATUS_INVALID_ARGUMENT,
       "survival times must be finite"},
      {"no event", d.x_view(), d.time, censored, 2, 50, 1e-9, QMX_STATUS_INVALID_ARGUMENT,
       "PLS-Cox needs at least one observed event"},
      {"F32 X", qmx_matrix_view_t{xf.data(), rr::kCoxN, rr::kCoxP, rr::kCoxP, 1, QMX_DTYPE_F32, 0}, d.time, d.event, 2,
       50, 1e-9, QMX_STATUS_INVALID_ARGUMENT, "X must be a finite F64 row-major matrix"},
      {"infinite X", rowmajor(x_inf, rr::kCoxN, rr::kCoxP), d.time, d.event, 2, 50, 1e-9, QMX_STATUS_INVALID_ARGUMENT,
       "X must be finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    PlsCoxResult out;
    // A good fit first fills the result; otherwise expect_empty would pass on an object that was
    // never written.
    ASSERT_EQ(fit_pls_cox(ctx, 2, 50, 1e-9, d.x_view(), d.time, d.event, out), QMX_STATUS_OK);
    EXPECT_EQ(fit_pls_cox(ctx, c.n_components, c.max_iter, c.tol, c.X, c.time, c.event, out), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    expect_empty(out);
  }
  // One row is too few, whatever else holds.
  Context ctx;
  PlsCoxResult out;
  // The one time and one indicator match the one row, so the length check passes and the row count
  // is the sole fault.
  EXPECT_EQ(fit_pls_cox(ctx, 2, 50, 1e-9, rowmajor(d.X, 1, rr::kCoxP), {1.0}, {1}, out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, kParams);
}

TEST(PlsCox, AnyNonZeroIndicatorIsAnEvent) {
  CoxData d, twos;
  // Zeros stay zero and an indicator of 1 becomes 2.
  for (int32_t& e : twos.event) e *= 2;
  Context ctx;
  PlsCoxResult a, b;
  ASSERT_EQ(fit_pls_cox(ctx, 2, 50, 1e-10, d.x_view(), d.time, d.event, a), QMX_STATUS_OK);
  ASSERT_EQ(fit_pls_cox(ctx, 2, 50, 1e-10, twos.x_view(), twos.time, twos.event, b), QMX_STATUS_OK);
  // Exact equality: if the indicator were used as a number, an event of 2 would weigh twice in the
  // hazard.
  EXPECT_EQ(a.coefficients, b.coefficients);
  EXPECT_EQ(a.baseline_hazard, b.baseline_hazard);
}

TEST(PlsCox, TiedRowsShareTheirRiskSet) {
  // Reordering the rows of each tie group changes neither the model nor the hazard.
  const CoxData d;
  std::vector<int64_t> order(rr::kCoxN);
  for (int64_t i = 0; i < rr::kCoxN; ++i) order[i] = i;
  // Indices are sorted, not rows, which brings rows of equal time next to each other while d stays
  // as it was.
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return d.time[a] < d.time[b]; });
  int64_t tied_groups = 0;
  for (int64_t s = 0; s < rr::kCoxN;) {
    // The half-open range from s to e covers one run of equal times. Sorted times 1, 2, 2, 3 give
    // the ranges 0 to 1, 1 to 3 and 3 to 4.
    int64_t e = s;
    while (e < rr::kCoxN && d.time[order[e]] == d.time[order[s]]) ++e;
    if (e - s > 1) ++tied_groups;
    // The stable sort kept the original order within a tie, so reversing a group of two or more
    // surely changes it. A group of one stays put.
    std::reverse(order.begin() + s, order.begin() + e);
    s = e;
  }
  // Without a tie in the fixture the reversal would do nothing and the test would prove nothing
  // about ties.
  ASSERT_GT(tied_groups, 0);
  CoxData shuffled;
  for (int64_t i = 0; i < rr::kCoxN; ++i) {
    // The features, time and indicator of a row must move together, or the data would describe
    // other subjects.
    std::copy_n(d.X.begin() + order[i] * rr::kCoxP, rr::kCoxP, shuffled.X.begin() + i * rr::kCoxP);
    shuffled.time[i] = d.time[order[i]];
    shuffled.event[i] = d.event[order[i]];
  }
  Context ctx;
  PlsCoxResult a, b;
  ASSERT_EQ(fit_pls_cox(ctx, 3, 50, 1e-12, d.x_view(), d.time, d.event, a), QMX_STATUS_OK);
  ASSERT_EQ(fit_pls_cox(ctx, 3, 50, 1e-12, shuffled.x_view(), shuffled.time, shuffled.event, b), QMX_STATUS_OK);
  // Sums over a tie group now run in another order, so the last bits may differ.
  expect_near_rel(b.coefficients, a.coefficients, 1e-10, "coefficients");
  expect_near_rel(b.baseline_hazard, a.baseline_hazard, 1e-10, "baseline hazard");
  EXPECT_EQ(a.event_times, b.event_times);
}

TEST(PlsCox, ConstantXGivesNelsonAalen) {
  // A constant X centres to zero, so no component is found and each row gets the same risk. The
  // hazard at a time is then events divided by rows at risk.
  const std::vector<double> X(6 * 2, 3.5), time = {2.0, 1.0, 2.0, 4.0, 3.0, 2.0};
  const std::vector<int32_t> event = {1, 1, 0, 1, 0, 1};
  Context ctx;
  PlsCoxResult out;
  ASSERT_EQ(fit_pls_cox(ctx, 2, 50, 1e-10, rowmajor(X, 6, 2), time, event, out), QMX_STATUS_OK);
  EXPECT_EQ(out.n_components, 0);
  EXPECT_EQ(out.coefficients, std::vector<double>(2, 0.0));
  // The row censored at time 2 still counts among the five at risk then, though not among the two
  // events.
  EXPECT_EQ(out.event_times, (std::vector<double>{1.0, 2.0, 4.0}));
  // Time 1: 1 event of 6 at risk; time 2: 2 of 5; time 3 only censored; time 4: 1 of 1.
  EXPECT_EQ(out.baseline_hazard, (std::vector<double>{1.0 / 6.0, 2.0 / 5.0, 1.0}));
}

TEST(PlsCox, ComponentsAreCappedAndCounted) {
  const CoxData d;
  Context ctx;
  PlsCoxResult two, all;
  ASSERT_EQ(fit_pls_cox(ctx, 2, 50, 1e-10, d.x_view(), d.time, d.event, two), QMX_STATUS_OK);
  // A count above the number of features is lowered to it, not refused.
  ASSERT_EQ(fit_pls_cox(ctx, 99, 50, 1e-10, d.x_view(), d.time, d.event, all), QMX_STATUS_OK);
  EXPECT_EQ(two.n_components, 2);
  EXPECT_EQ(all.n_components, rr::kCoxP);
}

TEST(PlsCox, PredictionIsTheLinearPredictor) {
  const CoxData d;
  Context ctx;
  PlsCoxResult model;
  ASSERT_EQ(fit_pls_cox(ctx, 3, 50, 1e-10, d.x_view(), d.time, d.event, model), QMX_STATUS_OK);
  std::vector<double> eta, at_mean;
  predict_pls_cox(model, d.x_view(), eta);
  ASSERT_EQ(eta.size(), static_cast<size_t>(rr::kCoxN));
  for (int i = 0; i < rr::kCoxN; ++i) {
    double s = 0.0;
    for (int k = 0; k < rr::kCoxP; ++k) s += (d.X[i * rr::kCoxP + k] - model.x_mean[k]) * model.coefficients[k];
    // Equality without tolerance ties the prediction to this order of work: subtract the mean,
    // multiply, add by ascending column.
    EXPECT_EQ(eta[i], s);
  }
  // A row at the mean has zero differences, so the result is exactly zero: no intercept is added.
  predict_pls_cox(model, rowmajor(model.x_mean, 1, rr::kCoxP), at_mean);
  EXPECT_EQ(at_mean, std::vector<double>(1, 0.0));
}

}  // namespace

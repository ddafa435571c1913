// The final fit of one sweep candidate on all rows: its checks, routes and record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "sweep/moment_sweep.hpp"
#include "sweep/sweep_test_support.hpp"

namespace {

using moments_test::view;
using qmx::core::Config;
using qmx::core::SweepResult;
using sweep_test::Data;
using sweep_test::expect_counters;
using sweep_test::marked_record;
using sweep_test::untouched;

// Less-than and greater-than are both false for it, so a range test written as "below 1 or above
// the limit" would let it through as a component count.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Refusals come in two stages. A bad head or matrix is found before the record is touched, while a
// bad parameter is found after the record has been reset and sized.
TEST(MomentFinalFit, RefusedCalls) {
  const Data d(8, 5, 1, 3);
  std::vector<double> x_inf = d.X;
  x_inf[3] = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> X;
    int32_t head;
    // One double serves as the Ridge penalty and as the PLS component count, which is why 2.5 and
    // NaN have to be tested as counts.
    double param;
    qmx_status_t status;
    const char* message;
    bool reset;  // refused after the record was reset
  } cases[] = {
      {"head 2", d.X, 2, 1.0, QMX_STATUS_INVALID_ARGUMENT, "sweep final fit head_id must be 0=Ridge or 1=PLS", false},
      {"head -1", d.X, -1, 1.0, QMX_STATUS_INVALID_ARGUMENT, "sweep final fit head_id must be 0=Ridge or 1=PLS", false},
      {"infinite X", x_inf, 0, 1.0, QMX_STATUS_INVALID_ARGUMENT, "X contains NaN or Inf", false},
      {"2.5 components", d.X, 1, 2.5, QMX_STATUS_INVALID_ARGUMENT,
       "sweep final PLS components must be an integer in [1, min(p, n)]", true},
      {"min(n, p) + 1 components", d.X, 1, 6.0, QMX_STATUS_INVALID_ARGUMENT,
       "sweep final PLS components must be an integer in [1, min(p, n)]", true},
      {"0 components", d.X, 1, 0.0, QMX_STATUS_INVALID_ARGUMENT,
       "sweep final PLS components must be an integer in [1, min(p, n)]", true},
      {"NaN components", d.X, 1, kNaN, QMX_STATUS_INVALID_ARGUMENT,
       "sweep final PLS components must be an integer in [1, min(p, n)]", true},
      {"negative penalty", d.X, 0, -0.5, QMX_STATUS_INVALID_ARGUMENT,
       "sweep final Ridge lambda must be finite and >= 0", true},
  };
  for (const Case& c : cases) {
    qmx_context_s ctx;
    // Starts with marked contents, so that untouched() can tell a record left alone from one that
    // was reset.
    SweepResult r = marked_record();
    EXPECT_EQ(qmx::core::run_moment_final_fit(&ctx, Config{}, view(c.X, 8, 5), d.y(), c.head, c.param, r), c.status)
        << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    if (!c.reset) {
      EXPECT_TRUE(untouched(r)) << c.name;
      continue;
    }
    // The sizes and the single candidate row are there, the model is not.
    EXPECT_EQ(r.n_samples, 8) << c.name;
    EXPECT_EQ(r.n_candidates, 1) << c.name;
    EXPECT_EQ(r.candidate_scores.size(), 4u) << c.name;
    EXPECT_TRUE(r.coefficients.empty() && r.predictions.empty()) << c.name;
  }
}

// The counters in the record show which solver ran, so each case names the ones its route must
// raise.
TEST(MomentFinalFit, Routes) {
  // The shape decides Ridge's route: 6 features on 30 rows go through moments, 200 features on 30
  // rows through the dual. Two targets or the SIMPLS solver send PLS to the materialized fit.
  const Data tall(30, 6, 1, 5), wide(30, 200, 1, 7), two(30, 6, 2, 9);
  Config simpls;
  simpls.solver = QMX_SOLVER_SIMPLS;
  struct Case {
    const char* name;
    const Data& data;
    Config config;
    int32_t head;
    // 3.0000000001 is accepted as 3 components, being within rounding distance of an integer,
    // whereas RefusedCalls has 2.5 rejected.
    double param;
    std::map<std::string, int64_t> counters;
  } cases[] = {
      {"Ridge from moments",
       tall,
       Config{},
       0,
       0.7,
       {{"n_ridge_moment_candidates", 1}, {"n_ridge_moment_final_fits", 1}}},
      {"Ridge on 30 x 200: dual",
       wide,
       Config{},
       0,
       0.7,
       {{"n_ridge_dual_materialized_candidates", 1}, {"n_ridge_dual_materialized_final_fits", 1}}},
      {"PLS1 from moments",
       tall,
       Config{},
       1,
       3.0000000001,
       {{"n_pls_moment_candidates", 1}, {"n_pls_moment_final_fits", 1}, {"n_pls_moment_host_final_fits", 1}}},
      {"PLS1, count min(n, p)",
       tall,
       Config{},
       1,
       6.0,
       {{"n_pls_moment_candidates", 1}, {"n_pls_moment_final_fits", 1}, {"n_pls_moment_host_final_fits", 1}}},
      {"two targets: materialized", two, Config{}, 1, 3.0, {{"n_pls_materialized_final_fits", 1}}},
      {"SIMPLS: materialized", tall, simpls, 1, 3.0, {{"n_pls_materialized_final_fits", 1}}},
  };
  for (const Case& c : cases) {
    qmx_context_s ctx;
    // A successful fit has to clear text left by an earlier call.
    ctx.set_error("left over");
    SweepResult r;
    ASSERT_EQ(qmx::core::run_moment_final_fit(&ctx, c.config, c.data.x(), c.data.y(), c.head, c.param, r),
              QMX_STATUS_OK)
        << c.name << ": " << ctx.error;
    EXPECT_STREQ(ctx.error, "") << c.name;
    expect_counters(r, c.counters, c.name);
    EXPECT_EQ(r.cv, 0) << c.name;
    EXPECT_EQ(r.selected_candidate_id, 0) << c.name;
    EXPECT_EQ(r.selected_head_id, c.head) << c.name;
    EXPECT_EQ(r.selected_param, c.param) << c.name;  // as passed, not rounded
    // No fold was scored, so the error is NaN and not the infinity that marks a failed candidate
    // in the scorers. NaN differs from itself, hence isnan.
    EXPECT_TRUE(std::isnan(r.selected_cv_rmse)) << c.name;
    ASSERT_EQ(r.candidate_scores.size(), 4u) << c.name;
    EXPECT_EQ(r.candidate_scores[2], c.param) << c.name;
    EXPECT_TRUE(std::isnan(r.candidate_scores[3])) << c.name;
    EXPECT_TRUE(r.oof_predictions.empty() && r.fold_ids.empty()) << c.name;
    // Centred models predict y_mean + (x - x_mean) . coefficients.
    const int64_t n = c.data.n, p = c.data.p, q = c.data.q;
    ASSERT_EQ(r.predictions.size(), static_cast<size_t>(n * q)) << c.name;
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = 0; j < q; ++j) {
        double s = r.y_mean[j];
        // Coefficients are stored feature by feature with the q targets side by side: for q = 2,
        // feature 3 and target 1 sit at 3 * 2 + 1 = 7.
        for (int64_t k = 0; k < p; ++k) s += (c.data.X[i * p + k] - r.x_mean[k]) * r.coefficients[k * q + j];
        // The sum here may round differently from the fit's own order of operations, hence a
        // tolerance.
        EXPECT_NEAR(r.predictions[i * q + j], s, 1e-10) << c.name;
      }
  }
}

// Feeds the winner of a full sweep back in as a lone candidate.
TEST(MomentFinalFit, EqualsTheSweepsOwnFinalFit) {
  const Data d(30, 6, 1, 11);
  for (const int32_t heads : {1, 2}) {
    qmx_context_s ctx;
    SweepResult sweep, final;
    const double lambdas[] = {0.3, 3.0};
    const int32_t counts[] = {1, 2, 3};
    ASSERT_EQ(
        qmx::core::run_moment_sweep(&ctx, Config{}, d.x(), d.y(), 5, nullptr, 0, lambdas, 2, counts, 3, heads, sweep),
        QMX_STATUS_OK)
        << ctx.error;
    ASSERT_EQ(qmx::core::run_moment_final_fit(&ctx, Config{}, d.x(), d.y(), sweep.selected_head_id,
                                              sweep.selected_param, final),
              QMX_STATUS_OK)
        << ctx.error;
    // Exact equality ties both calls to the same arithmetic: a change in rounding on one side
    // alone fails here.
    EXPECT_EQ(final.coefficients, sweep.coefficients) << heads;
    EXPECT_EQ(final.intercept, sweep.intercept) << heads;
    EXPECT_EQ(final.predictions, sweep.predictions) << heads;
  }
}

}  // namespace

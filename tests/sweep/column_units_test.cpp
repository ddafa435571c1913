// The component-count CV from moments on spectra with one column in units 1e9 times the others
// (X unscaled): every count whose fold components the data determine is scored as the exact
// per-fold PLS1 scores it, where a deflated X'X that had spent the large column kept a residue
// of it larger than every other column, and the later counts came out +inf, refused or
// answered from rounding. References: exact PLS1 per fold in 200-bit arithmetic
// (fixtures/gen_cv_column_units.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/cv_column_units.hpp"
#include "sweep/moment_sweep.hpp"
#include "sweep/moments_test_support.hpp"
#include "sweep/sweep_test_support.hpp"

namespace {

namespace ref = cv_column_units;
using qmx::core::Config;
using qmx::core::SweepResult;

TEST(MomentSweepColumnUnits, CountsScoredAsTheExactPerFoldFits) {
  std::vector<int32_t> folds(ref::kN), counts(ref::kCounts);
  for (int64_t i = 0; i < ref::kN; ++i) folds[i] = static_cast<int32_t>(i % ref::kFolds);
  for (int32_t k = 0; k < ref::kCounts; ++k) counts[k] = k + 1;
  const double lambdas[] = {1e-3};
  // The PLS head alone scores each fold from its own cross-products; with the Ridge head the
  // folds' records are kept and fitted jointly.
  const struct {
    const char* name;
    int32_t heads;
    int64_t n_lambdas;
  } routes[] = {{"PLS head", qmx::core::kSweepPlsHead, 0},
                {"PLS and Ridge heads", qmx::core::kSweepPlsHead | qmx::core::kSweepRidgeHead, 1}};
  for (const auto& route : routes) {
    for (const ref::Set& set : ref::kSets) {
      const std::string what = std::string(route.name) + ", seed " + std::to_string(set.seed);
      Config config;
      config.scale_x = 0;
      SweepResult result;
      qmx_context_s ctx;
      ASSERT_EQ(qmx::core::run_moment_sweep(&ctx, config, moments_test::view(set.X, ref::kN, ref::kP),
                                            moments_test::view(set.y, ref::kN, 1), 0, folds.data(), ref::kN,
                                            lambdas, route.n_lambdas, counts.data(), ref::kCounts, route.heads,
                                            result),
                QMX_STATUS_OK)
          << what << ": " << ctx.error;
      const std::vector<double> scores = sweep_test::table_column(result, 3);
      ASSERT_EQ(scores.size(), static_cast<size_t>(route.n_lambdas + ref::kCounts)) << what;
      for (int32_t k = 0; k < ref::kCounts; ++k) {
        EXPECT_NEAR(scores[route.n_lambdas + k], set.rmse[k], 1e-6 * set.rmse[k]) << what << ", count " << k + 1;
      }
      // The winner is refitted on all rows from moments.
      const auto best = std::min_element(set.rmse, set.rmse + ref::kCounts) - set.rmse;
      if (route.n_lambdas == 0) {
        EXPECT_EQ(result.selected_param, static_cast<double>(best + 1)) << what;
      }
      EXPECT_EQ(result.coefficients.size(), static_cast<size_t>(ref::kP)) << what;
    }
  }
}

}  // namespace

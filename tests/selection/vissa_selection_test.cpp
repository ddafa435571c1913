// VISSA: a Python replay over scikit-learn cross-validation, the threshold and floor
// bounds, the failure of an iteration without a scored mask and the request checks.
#include "selection/vissa_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "selection/stochastic_test_support.hpp"

namespace {

using namespace stochastic_test;
using qmx::core::VissaSelectionResult;

// gen_stochastic_selection_refs.py replays VISSA on the toy set: case 1 keeps every scored
// mask with no floor; case 2 keeps round(10 * 0.25) = 3 masks, halves away from zero.
TEST(SelectByVissa, MatchesTheReplay) {
  const Toy toy;
  for (const refs::VissaCase& c : refs::kVissaCases) {
    const std::string name = "seed " + std::to_string(c.seed);
    VissaSelectionResult out;
    // A fatal assertion inside the helper returns only from the helper. The macro stops this test
    // as well, so the comparisons below never read a result that was not filled.
    ASSERT_NO_FATAL_FAILURE(run_replay_case(name, out, [&](Context& ctx, VissaSelectionResult& r) {
      return qmx::core::select_by_vissa(ctx, toy.config, toy.X, toy.Y, toy.plan, c.n_iterations, c.n_submodels,
                                        c.ratio_kept, c.threshold, c.floor_probability, c.seed, r);
    }));
    EXPECT_EQ(out.n_iterations, c.n_iterations);
    EXPECT_EQ(out.n_submodels, c.n_submodels);
    EXPECT_EQ(out.ratio_kept, c.ratio_kept);
    EXPECT_EQ(out.threshold, c.threshold);
    EXPECT_EQ(out.floor_probability, c.floor_probability);
    EXPECT_EQ(out.seed, c.seed);
    // Counts, probabilities and indices are compared with no tolerance argument, because the
    // replay must make the same draws. The RMSE paths below are allowed 1e-10, as they come from
    // another library's fits.
    expect_same(out.top_k_per_iteration, c.top_k, name + " kept frequencies");
    expect_same(out.final_probabilities, c.probabilities, name + " probabilities");
    EXPECT_EQ(out.inclusion_frequencies, out.final_probabilities) << name;
    expect_same(out.selected_indices, c.selected, name + " selection");
    expect_near(out.best_rmse_by_iteration, c.best_rmse, 1e-10, name + " best path");
    expect_near(out.mean_rmse_by_iteration, c.mean_rmse, 1e-10, name + " mean path");
    // The reported best is the minimum over all iterations, not the value of the last one, so a
    // later and worse iteration must not raise it.
    EXPECT_EQ(out.best_rmse, *std::min_element(out.best_rmse_by_iteration.begin(), out.best_rmse_by_iteration.end()))
        << name;
  }
}

// Threshold 1 selects nothing and still succeeds; floor 0.49 holds every probability in
// [0.49, 0.51].
TEST(SelectByVissa, ThresholdAndFloorBounds) {
  const Toy toy;
  struct Case {
    double threshold, floor;
  };
  // With floor 0.05 no probability can exceed 0.95, so threshold 1 is out of reach. With floor
  // 0.49 each probability is above threshold 0, so all kP features are selected.
  for (const Case c : {Case{1.0, 0.05}, Case{0.0, 0.49}}) {
    Context ctx;
    VissaSelectionResult out;
    ASSERT_EQ(qmx::core::select_by_vissa(ctx, toy.config, toy.X, toy.Y, toy.plan, 3, 12, 0.25, c.threshold, c.floor,
                                         5, out),
              QMX_STATUS_OK)
        << ctx.error;
    for (const double prob : out.final_probabilities) {
      // The floor binds from both sides: 0.05 keeps the probabilities in [0.05, 0.95].
      EXPECT_GE(prob, c.floor);
      EXPECT_LE(prob, 1.0 - c.floor);
    }
    if (c.threshold == 1.0) {
      EXPECT_TRUE(out.selected_indices.empty());
    } else {
      EXPECT_EQ(out.selected_indices.size(), static_cast<size_t>(refs::kP));
    }
  }
}

// One submodel of at least six features per iteration: the drawn masks narrow until
// iteration 3 draws none wide enough (seed 17, found by replaying the draws alone).
TEST(SelectByVissa, IterationWithoutAScoredMask) {
  const Toy toy;
  Context ctx;
  VissaSelectionResult out;
  // Six components need at least six active features, and with one submodel per iteration a single
  // narrow mask leaves nothing to score. The iteration in the message depends on the seed and on
  // the order of the random draws, so a change to either can move it or make the failure vanish.
  EXPECT_EQ(qmx::core::select_by_vissa(ctx, nipals(6), toy.X, toy.Y, toy.plan, 5, 1, 1.0, 0.5, 0.3, 17, out),
            QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error,
               "VISSA-PLS: all submodels in iteration 3 had fewer than n_components active features. Try raising "
               "floor_probability or n_submodels.");
  // The iterations that did score leave nothing behind: the path is empty and n_iterations is 0,
  // not the requested 5.
  EXPECT_TRUE(out.best_rmse_by_iteration.empty());
  EXPECT_EQ(out.n_iterations, 0);
}

TEST(SelectByVissa, RefusesBadParameters) {
  const Toy toy;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    int n_iterations, n_submodels, n_components;
    double ratio_kept, threshold, floor;
    const char* message;
  };
  // Each row has one bad value and valid ones elsewhere, so the message can only come from that
  // check. The ends differ: ratio_kept excludes 0 but allows 1, threshold allows both 0 and 1, and
  // a floor of 0.5 is refused, as it would pin every probability to 0.5. The NaN rows matter
  // because any ordered comparison with NaN is false, so a test for being too small or too large
  // would let it pass.
  const Case cases[] = {
      {0, 5, 2, 0.5, 0.5, 0.1, "n_iterations must be >= 1; got 0"},
      {2, 0, 2, 0.5, 0.5, 0.1, "n_submodels must be >= 1; got 0"},
      {2, 5, 2, 0.0, 0.5, 0.1, "ratio_kept must be in (0, 1]"},
      {2, 5, 2, 1.5, 0.5, 0.1, "ratio_kept must be in (0, 1]"},
      {2, 5, 2, nan, 0.5, 0.1, "ratio_kept must be in (0, 1]"},
      {2, 5, 2, 0.5, -0.1, 0.1, "threshold must be in [0, 1]"},
      {2, 5, 2, 0.5, inf, 0.1, "threshold must be in [0, 1]"},
      {2, 5, 2, 0.5, 0.5, 0.5, "floor_probability must be in [0, 0.5)"},
      {2, 5, 2, 0.5, 0.5, -0.1, "floor_probability must be in [0, 0.5)"},
      {2, 5, 2, 0.5, 0.5, nan, "floor_probability must be in [0, 0.5)"},
      {2, 5, 13, 0.5, 0.5, 0.1, "n_components must be in [1, 12]; got 13"},
  };
  for (const Case& c : cases) {
    // The result type is named explicitly because it cannot be deduced from the lambda. The seed
    // is a fixed 1, since these requests are refused whatever it is.
    expect_refused<VissaSelectionResult>(c.message, [&](Context& ctx, VissaSelectionResult& out) {
      return qmx::core::select_by_vissa(ctx, nipals(c.n_components), toy.X, toy.Y, toy.plan, c.n_iterations,
                                        c.n_submodels, c.ratio_kept, c.threshold, c.floor, 1, out);
    });
  }
}

}  // namespace

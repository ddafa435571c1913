// PSO-PLS: a Python replay over scikit-learn cross-validation, the full-width repair and
// the request checks.
#include "selection/pso_selection.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "selection/stochastic_test_support.hpp"

namespace {

using namespace stochastic_test;
using qmx::core::PsoSelectionResult;

// gen_stochastic_selection_refs.py replays the swarm on the toy set. Case 1 has w = c1 =
// c2 = 0: every velocity stays 0, s = 0.5, a random search; case 2 is one iteration of two
// particles, so every share is 0, 1/2 or 1.
TEST(SelectByPso, MatchesTheReplay) {
  const Toy toy;
  for (const refs::PsoCase& c : refs::kPsoCases) {
    const std::string name = "seed " + std::to_string(c.seed);
    PsoSelectionResult out;
    // A fatal assertion in the helper only leaves the helper, so the wrapper stops this test too;
    // otherwise the checks below would read a result that was never filled. The lambda leaves the
    // context and the result to the helper and fixes only the request.
    ASSERT_NO_FATAL_FAILURE(run_replay_case(name, out, [&](Context& ctx, PsoSelectionResult& r) {
      return qmx::core::select_by_pso(ctx, toy.config, toy.X, toy.Y, toy.plan, c.n_swarm, c.n_iterations, c.w, c.c1,
                                      c.c2, c.v_max, c.seed, r);
    }));
    EXPECT_EQ(out.n_swarm, c.n_swarm);
    EXPECT_EQ(out.n_iterations, c.n_iterations);
    EXPECT_EQ(out.seed, c.seed);
    EXPECT_EQ(out.w, c.w);
    EXPECT_EQ(out.c1, c.c1);
    EXPECT_EQ(out.c2, c.c2);
    EXPECT_EQ(out.v_max, c.v_max);
    // Shares and indices follow from discrete mask choices, so they are compared apart from the
    // RMSE paths, which carry floating-point rounding and get a tolerance of 1e-10.
    expect_same(out.inclusion_frequencies, c.frequencies, name + " frequencies");
    expect_same(out.selected_indices, c.selected, name + " selection");
    expect_near(out.best_rmse_by_iteration, c.best_rmse, 1e-10, name + " best path");
    expect_near(out.mean_rmse_by_iteration, c.mean_rmse, 1e-10, name + " mean path");
    // The path holds the best RMSE so far, so it may stay level but not rise, and its last entry
    // is the overall best, bit for bit.
    EXPECT_TRUE(non_increasing(out.best_rmse_by_iteration)) << name;
    EXPECT_EQ(out.best_rmse, out.best_rmse_by_iteration.back()) << name;
    // With two masks the shares are 0/2, 1/2 and 2/2, all exact in binary, so == needs no
    // tolerance.
    if (c.n_swarm == 2 && c.n_iterations == 1) {
      for (const double share : out.inclusion_frequencies) EXPECT_TRUE(share == 0.0 || share == 0.5 || share == 1.0);
    }
  }
}

// With the component count at p every mask is repaired to all features.
TEST(SelectByPso, ComponentCountOfPSelectsEverything) {
  const Toy toy;
  Context ctx;
  PsoSelectionResult out;
  ASSERT_EQ(qmx::core::select_by_pso(ctx, nipals(refs::kP), toy.X, toy.Y, toy.plan, 3, 2, 0.5, 1.0, 1.0, 2.0, 8, out),
            QMX_STATUS_OK)
      << ctx.error;
  std::vector<int64_t> all(refs::kP);
  std::iota(all.begin(), all.end(), int64_t{0});
  EXPECT_EQ(out.selected_indices, all);
  EXPECT_EQ(out.inclusion_frequencies, std::vector<double>(refs::kP, 1.0));
  // All three particles score the same full-width model in both iterations, so the mean must equal
  // the best exactly, not just closely.
  for (const double r : out.mean_rmse_by_iteration) EXPECT_EQ(r, out.best_rmse);
}

TEST(SelectByPso, RefusesBadParameters) {
  const Toy toy;
  // NaN makes every ordered comparison false, so a check written only as w < 0 || w > 1 would let
  // it through; its row below pins the refusal.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    int n_swarm, n_iterations, n_components;
    double w, c1, c2, v_max;
    const char* message;
  };
  // Each row breaks a single parameter and keeps the others valid, so the expected message can
  // come from that check alone. An infinite v_max is refused with the same message as zero.
  const Case cases[] = {
      {1, 3, 2, 0.5, 1.0, 1.0, 4.0, "n_swarm must be >= 2; got 1"},
      {3, 0, 2, 0.5, 1.0, 1.0, 4.0, "n_iterations must be >= 1; got 0"},
      {3, 3, 0, 0.5, 1.0, 1.0, 4.0, "n_components must be in [1, 12]; got 0"},
      {3, 3, 2, 1.5, 1.0, 1.0, 4.0, "inertia w must be in [0, 1]"},
      {3, 3, 2, nan, 1.0, 1.0, 4.0, "inertia w must be in [0, 1]"},
      {3, 3, 2, 0.5, 4.5, 1.0, 4.0, "cognitive c1 must be in [0, 4]"},
      {3, 3, 2, 0.5, -1.0, 1.0, 4.0, "cognitive c1 must be in [0, 4]"},
      {3, 3, 2, 0.5, 1.0, inf, 4.0, "social c2 must be in [0, 4]"},
      {3, 3, 2, 0.5, 1.0, 1.0, 0.0, "v_max must be strictly positive"},
      {3, 3, 2, 0.5, 1.0, 1.0, inf, "v_max must be strictly positive"},
  };
  for (const Case& c : cases) {
    expect_refused<PsoSelectionResult>(c.message, [&](Context& ctx, PsoSelectionResult& out) {
      return qmx::core::select_by_pso(ctx, nipals(c.n_components), toy.X, toy.Y, toy.plan, c.n_swarm, c.n_iterations,
                                      c.w, c.c1, c.c2, c.v_max, 1, out);
    });
  }
}

}  // namespace

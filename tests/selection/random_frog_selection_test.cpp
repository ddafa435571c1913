// Random Frog: a Python replay over scikit-learn cross-validation, the walk's edge cases,
// the acceptance rule and the request checks.
#include "selection/random_frog_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "selection/selection_frame.hpp"
#include "selection/stochastic_test_support.hpp"

namespace {

using namespace stochastic_test;
using qmx::core::RandomFrogSelectionResult;

// gen_stochastic_selection_refs.py replays the walk on the toy set. Case 1 keeps the size
// fixed (swaps only) and cuts its top two out of three features held throughout, so the
// global score decides; case 2 starts from every feature, where a swap draws nothing and a
// candidate of equal RMSE is taken without a draw; case 3 selects every feature.
TEST(SelectByRandomFrog, MatchesTheReplay) {
  const Toy toy;
  for (const refs::FrogCase& c : refs::kFrogCases) {
    const std::string name = "seed " + std::to_string(c.seed);
    RandomFrogSelectionResult out;
    ASSERT_NO_FATAL_FAILURE(run_replay_case(name, out, [&](Context& ctx, RandomFrogSelectionResult& r) {
      return qmx::core::select_by_random_frog(ctx, toy.config, toy.X, toy.Y, toy.plan, c.n_iterations, c.initial_size,
                                              c.min_size, c.max_size, c.top_k, c.seed, r);
    }));
    EXPECT_EQ(out.n_iterations, c.n_iterations);
    EXPECT_EQ(out.initial_size, c.initial_size);
    EXPECT_EQ(out.min_size, c.min_size);
    EXPECT_EQ(out.max_size, c.max_size);
    EXPECT_EQ(out.top_k, c.top_k);
    EXPECT_EQ(out.seed, c.seed);
    pls_test::expect_close(out.global_scores, refs::kGlobalScores, refs::kP, 1e-9, "global scores");
    expect_same(out.subset_sizes, c.sizes, name + " sizes");
    expect_same(out.inclusion_frequencies, c.frequencies, name + " frequencies");
    expect_same(out.selected_indices, c.selected, name + " selection");
    expect_same(out.best_indices, c.best, name + " best subset");
    expect_near(out.rmse_by_iteration, c.rmse, 1e-10, name + " path");
    EXPECT_LE(out.best_rmse, *std::min_element(out.rmse_by_iteration.begin(), out.rmse_by_iteration.end())) << name;
  }
}

// A walk over all p features cannot move: a larger target clamps to p, whose swap changes
// nothing, and the equal RMSE is accepted.
TEST(SelectByRandomFrog, AllFeaturesStayPut) {
  const Toy toy;
  Context ctx;
  RandomFrogSelectionResult out;
  ASSERT_EQ(qmx::core::select_by_random_frog(ctx, toy.config, toy.X, toy.Y, toy.plan, 6, refs::kP, refs::kP, refs::kP,
                                             3, 42, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(out.subset_sizes, std::vector<int64_t>(6, refs::kP));
  EXPECT_EQ(out.inclusion_frequencies, std::vector<double>(refs::kP, 1.0));
  for (const double r : out.rmse_by_iteration) EXPECT_EQ(r, out.best_rmse);
  // Equal frequencies everywhere: the global score picks the three.
  std::vector<int64_t> top = qmx::core::selection::rank_descending(out.global_scores);
  top.resize(3);
  std::sort(top.begin(), top.end());
  EXPECT_EQ(out.selected_indices, top);
  EXPECT_EQ(out.best_indices.size(), static_cast<size_t>(refs::kP));
}

// A worse candidate is taken with chance exp(-loss / max(1e-12, 0.05 |current|)); at a
// current RMSE of 0 the floor keeps the divisor positive. The floor is in Y's unit.
TEST(SelectByRandomFrog, AcceptanceOfAWorseCandidate) {
  struct Case {
    double current, candidate, chance;
  };
  const Case cases[] = {
      {0.2, 0.21, std::exp(-1.0)},
      {0.5, 0.5125, std::exp(-0.5)},
      {0.0, 1e-13, std::exp(-0.1)},
      {0.0, 0.3, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(qmx::core::random_frog::acceptance(c.current, c.candidate, {}), c.chance, 1e-12)
        << c.current << " -> " << c.candidate;
    // The same RMSEs in another unit of Y, the floor with them: the same chance, bit for bit.
    for (const int e : {-40, -17, 23}) {
      EXPECT_EQ(qmx::core::random_frog::acceptance(std::ldexp(c.current, e), std::ldexp(c.candidate, e),
                                                   qmx::numerics::DataUnit{e}),
                qmx::core::random_frog::acceptance(c.current, c.candidate, {}))
          << c.current << " -> " << c.candidate << " at 2^" << e;
    }
  }
  EXPECT_TRUE(std::isnan(qmx::core::random_frog::acceptance(0.2, std::numeric_limits<double>::quiet_NaN(), {})));
}

TEST(SelectByRandomFrog, RefusesBadParameters) {
  const Toy toy;
  struct Case {
    int n_iterations, n_components, min_size, max_size, initial_size, top_k;
    const char* message;
  };
  const Case cases[] = {
      {0, 2, 2, 5, 3, 3, "n_iterations must be >= 1; got 0"},
      {5, 0, 2, 5, 3, 3, "n_components must be in [1, 12]; got 0"},
      {5, 3, 2, 5, 3, 3, "min_size must be in [n_components, 12]; got 2"},
      {5, 2, 13, 13, 13, 3, "min_size must be in [n_components, 12]; got 13"},
      {5, 2, 3, 2, 3, 3, "max_size must be in [min_size, 12]; got 2"},
      {5, 2, 3, 13, 3, 3, "max_size must be in [min_size, 12]; got 13"},
      {5, 2, 3, 5, 2, 3, "initial_size must be within [min_size, max_size]"},
      {5, 2, 3, 5, 6, 3, "initial_size must be within [min_size, max_size]"},
      {5, 2, 3, 5, 4, 0, "top_k must be in [1, 12]; got 0"},
      {5, 2, 3, 5, 4, 13, "top_k must be in [1, 12]; got 13"},
  };
  for (const Case& c : cases) {
    expect_refused<RandomFrogSelectionResult>(c.message, [&](Context& ctx, RandomFrogSelectionResult& out) {
      return qmx::core::select_by_random_frog(ctx, nipals(c.n_components), toy.X, toy.Y, toy.plan, c.n_iterations,
                                              c.initial_size, c.min_size, c.max_size, c.top_k, 1, out);
    });
  }
}

}  // namespace

// GA-PLS: a Python replay over scikit-learn cross-validation, the breeding edge cases, the
// fitness order and the request checks.
#include "selection/ga_selection.hpp"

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
using qmx::core::GaSelectionResult;

// gen_stochastic_selection_refs.py replays GA-PLS on the toy set, one SplitMix64 stream
// in the documented draw order and PLSRegression(2, scale=True) with cross_val_predict.
// The cases cover min = max (every mutation draw taken, no size change), no mutation, one
// child per generation and max = p.
TEST(SelectByGa, MatchesTheReplay) {
  const Toy toy;
  for (const refs::GaCase& c : refs::kGaCases) {
    const std::string name = "seed " + std::to_string(c.seed);
    GaSelectionResult out;
    ASSERT_NO_FATAL_FAILURE(run_replay_case(name, out, [&](Context& ctx, GaSelectionResult& r) {
      return qmx::core::select_by_ga(ctx, toy.config, toy.X, toy.Y, toy.plan, c.n_generations, c.population_size,
                                     c.min_features, c.max_features, c.mutation_rate, c.seed, r);
    }));
    EXPECT_EQ(out.n_generations, c.n_generations);
    EXPECT_EQ(out.population_size, c.population_size);
    EXPECT_EQ(out.min_features, c.min_features);
    EXPECT_EQ(out.max_features, c.max_features);
    EXPECT_EQ(out.mutation_rate, c.mutation_rate);
    EXPECT_EQ(out.seed, c.seed);
    pls_test::expect_close(out.global_scores, refs::kGlobalScores, refs::kP, 1e-9, "global scores");
    expect_same(out.best_subset_sizes, c.best_sizes, name + " best sizes");
    expect_same(out.inclusion_frequencies, c.frequencies, name + " frequencies");
    expect_same(out.selected_indices, c.selected, name + " selection");
    expect_near(out.best_rmse_by_generation, c.best_rmse, 1e-10, name + " best path");
    expect_near(out.mean_rmse_by_generation, c.mean_rmse, 1e-10, name + " mean path");
    // The two fittest always pass on, so the best never gets worse.
    EXPECT_TRUE(non_increasing(out.best_rmse_by_generation)) << name;
    EXPECT_EQ(out.best_rmse, out.best_rmse_by_generation.back()) << name;
    if (c.min_features == c.max_features) {
      for (const int64_t s : out.best_subset_sizes) EXPECT_EQ(s, c.min_features) << name;
    }
  }
}

// Population 2 makes no child: every generation evaluates the first two members again.
// One generation reports one value per path.
TEST(SelectByGa, SmallRuns) {
  const Toy toy;
  struct Case {
    int n_generations, population_size;
  };
  for (const Case c : {Case{4, 2}, Case{1, 5}}) {
    Context ctx;
    GaSelectionResult out;
    ASSERT_EQ(qmx::core::select_by_ga(ctx, toy.config, toy.X, toy.Y, toy.plan, c.n_generations, c.population_size, 2,
                                      4, 0.5, 31, out),
              QMX_STATUS_OK)
        << ctx.error;
    const auto g = static_cast<size_t>(c.n_generations);
    ASSERT_EQ(out.best_rmse_by_generation.size(), g);
    ASSERT_EQ(out.mean_rmse_by_generation.size(), g);
    ASSERT_EQ(out.best_subset_sizes.size(), g);
    for (size_t i = 1; i < g; ++i) {
      EXPECT_EQ(out.best_rmse_by_generation[i], out.best_rmse_by_generation[0]);
      EXPECT_EQ(out.mean_rmse_by_generation[i], out.mean_rmse_by_generation[0]);
    }
    if (c.population_size == 2) {
      // Member 0 is the best four by global score, member 1 three drawn features.
      std::vector<int64_t> ranked = qmx::core::selection::rank_descending(out.global_scores);
      double total = 0.0;
      for (int64_t f = 0; f < refs::kP; ++f) {
        const double share = out.inclusion_frequencies[f];
        EXPECT_TRUE(share == 0.0 || share == 0.5 || share == 1.0) << "feature " << f;
        total += share;
      }
      EXPECT_EQ(total, (4 + 3) / 2.0);
      for (int r = 0; r < 4; ++r) EXPECT_GE(out.inclusion_frequencies[ranked[r]], 0.5);
    }
  }
}

// Equal RMSEs rank the smaller subset first. Two informative columns beside two columns
// of zeros: a zero column changes no fit (every sum over columns keeps at most two
// non-zero terms), so every subset holding both informative columns scores the same, and
// the fittest is the smallest of them, not member 0 (all four columns), which a sort by
// RMSE alone would keep first.
TEST(SelectByGa, EqualScoresPreferTheSmallerSubset) {
  const Toy toy;
  const int64_t n = refs::kN;
  std::vector<double> x(static_cast<size_t>(n * 4), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    x[i * 4] = refs::kX[i * refs::kP + 2];
    x[i * 4 + 1] = refs::kX[i * refs::kP + 7];
  }
  const qmx_matrix_view_t X = rowmajor(x.data(), n, 4);
  Context ctx;
  double all = 0.0, pair = 0.0;
  ASSERT_EQ(qmx::core::selection::subset_rmse(ctx, toy.config, X, toy.Y, toy.plan, {0, 1, 2, 3}, "GA-PLS", all),
            QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::selection::subset_rmse(ctx, toy.config, X, toy.Y, toy.plan, {0, 1}, "GA-PLS", pair),
            QMX_STATUS_OK);
  ASSERT_EQ(all, pair);

  GaSelectionResult out;
  ASSERT_EQ(qmx::core::select_by_ga(ctx, toy.config, X, toy.Y, toy.plan, 1, 6, 3, 4, 0.0, 1, out), QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(out.best_rmse, all);
  EXPECT_EQ(out.best_subset_sizes, std::vector<int64_t>{3});
  EXPECT_EQ(out.selected_indices, (std::vector<int64_t>{0, 1, 2}));
}

TEST(SelectByGa, RefusesBadParameters) {
  const Toy toy;
  struct Case {
    int n_generations, population_size, min_features, max_features, n_components;
    double mutation_rate;
    const char* message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {0, 4, 2, 4, 2, 0.1, "n_generations must be >= 1; got 0"},
      {2, 1, 2, 4, 2, 0.1, "population_size must be >= 2; got 1"},
      {2, 4, 2, 4, 0, 0.1, "n_components must be in [1, 12]; got 0"},
      {2, 4, 2, 4, 13, 0.1, "n_components must be in [1, 12]; got 13"},
      {2, 4, 1, 4, 2, 0.1, "min_features must be in [n_components, 12]; got 1"},
      {2, 4, 13, 13, 2, 0.1, "min_features must be in [n_components, 12]; got 13"},
      {2, 4, 3, 2, 2, 0.1, "max_features must be in [min_features, 12]; got 2"},
      {2, 4, 3, 13, 2, 0.1, "max_features must be in [min_features, 12]; got 13"},
      {2, 4, 2, 4, 2, -0.1, "mutation_rate must be finite and in [0, 1]"},
      {2, 4, 2, 4, 2, 1.5, "mutation_rate must be finite and in [0, 1]"},
      {2, 4, 2, 4, 2, nan, "mutation_rate must be finite and in [0, 1]"},
  };
  for (const Case& c : cases) {
    expect_refused<GaSelectionResult>(c.message, [&](Context& ctx, GaSelectionResult& out) {
      return qmx::core::select_by_ga(ctx, nipals(c.n_components), toy.X, toy.Y, toy.plan, c.n_generations,
                                     c.population_size, c.min_features, c.max_features, c.mutation_rate, 1, out);
    });
  }
}

}  // namespace

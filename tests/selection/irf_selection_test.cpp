// IRF: a Python replay over scikit-learn cross-validation, the size proposal and the
// acceptance rule, the one-interval walk and the request checks.
#include "selection/irf_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "selection/stochastic_test_support.hpp"

namespace {

using namespace stochastic_test;
using qmx::core::IrfSelectionResult;

// gen_stochastic_selection_refs.py replays the walk on the toy set; case 0 runs from seed
// 0 (drawn from 0xbf58476d1ce4e5b9, reported as 0) and its top intervals 7 and 8 overlap,
// so their shared columns are listed once.
TEST(SelectByIrf, MatchesTheReplay) {
  const Toy toy;
  for (const refs::IrfCase& c : refs::kIrfCases) {
    const std::string name = "seed " + std::to_string(c.seed);
    IrfSelectionResult out;
    ASSERT_NO_FATAL_FAILURE(run_replay_case(name, out, [&](Context& ctx, IrfSelectionResult& r) {
      return qmx::core::select_by_irf(ctx, toy.config, toy.X, toy.Y, toy.plan, c.n_iterations, c.window_size,
                                      c.initial_intervals, c.top_k, c.seed, r);
    }));
    EXPECT_EQ(out.n_iterations, c.n_iterations);
    EXPECT_EQ(out.window_size, c.window_size);
    EXPECT_EQ(out.initial_intervals, c.initial_intervals);
    EXPECT_EQ(out.n_intervals, refs::kP - c.window_size + 1);
    EXPECT_EQ(out.top_k, c.top_k);
    EXPECT_EQ(out.seed, c.seed);
    expect_same(out.subset_sizes, c.sizes, name + " sizes");
    expect_same(out.probability, c.probability, name + " probability");
    expect_same(out.top_k_intervals, c.top, name + " top intervals");
    expect_same(out.selected_indices, c.selected, name + " selection");
    expect_near(out.rmse_by_iteration, c.rmse, 1e-10, name + " path");
    EXPECT_LE(out.best_rmse, *std::min_element(out.rmse_by_iteration.begin(), out.rmse_by_iteration.end())) << name;
  }
}

// The size never falls below 2 nor rises above L, whatever the normal draw; L = 1 gives 1.
TEST(IrfTargetSize, RaisedToTwoThenCappedAtL) {
  struct Case {
    int64_t Q, L;
    double u1, u2;
    int64_t target;
  };
  const Case cases[] = {
      {10, 100, 0.5, 0.25, 10},     // cos(pi / 2) ~ 0: the current size
      {10, 100, 0.0, 0.0, 32},      // u1 floored at 1e-12: z = 7.43, 10 + 3 * 7.43 = 32.3
      {10, 20, 0.0, 0.0, 20},       // capped at L
      {3, 100, 0.0, 0.5, 2},        // z = -7.43: raised to 2
      {1, 1, 0.3, 0.1, 1},          // raised to 2, then capped at L = 1
      {4, 100, 0.0625, 0.0, 7},     // z = sqrt(-2 ln 1/16) = 2.355: 4 + 2.83 rounds to 7
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx::core::irf::target_size(c.Q, c.L, c.u1, c.u2), c.target) << "Q " << c.Q << " u1 " << c.u1;
  }
}

// Lower RMSE: 1. Otherwise 0.1 * current / proposed, also at equal RMSE on other columns.
// The same columns: 0.1, or 0 at a current RMSE of 0.
TEST(IrfAcceptance, ProbabilityByCase) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double current, proposed;
    bool same;
    double probability;
  };
  const Case cases[] = {
      {0.5, 0.4, false, 1.0},  {0.4, 0.5, false, 0.1 * 0.4 / 0.5}, {0.4, 0.4, false, 0.1},
      {0.0, 0.0, false, 0.0},  {0.4, 0.4, true, 0.1},              {0.0, 0.0, true, 0.0},
      {0.4, nan, false, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(qmx::core::irf::acceptance_probability(c.current, c.proposed, c.same), c.probability)
        << c.current << " -> " << c.proposed << (c.same ? " same columns" : "");
  }
}

// One window over all columns: the only model, kept throughout.
TEST(SelectByIrf, OneIntervalCoversEverything) {
  const Toy toy;
  Context ctx;
  IrfSelectionResult out;
  ASSERT_EQ(qmx::core::select_by_irf(ctx, nipals(2), toy.X, toy.Y, toy.plan, 5, refs::kP, 1, 1, 4, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(out.n_intervals, 1);
  EXPECT_EQ(out.probability, std::vector<double>{1.0});
  EXPECT_EQ(out.subset_sizes, std::vector<int64_t>(5, 1));
  EXPECT_EQ(out.top_k_intervals, std::vector<int64_t>{0});
  std::vector<int64_t> all(refs::kP);
  std::iota(all.begin(), all.end(), int64_t{0});
  EXPECT_EQ(out.selected_indices, all);
  for (const double r : out.rmse_by_iteration) EXPECT_EQ(r, out.best_rmse);
}

TEST(SelectByIrf, RefusesBadParameters) {
  const Toy toy;
  struct Case {
    int n_iterations, window_size, n_components, initial_intervals, top_k;
    const char* message;
  };
  const Case cases[] = {
      {0, 3, 2, 2, 2, "n_iterations must be >= 1; got 0"},
      {5, 0, 2, 2, 2, "window_size must be in [1, 12]; got 0"},
      {5, 13, 2, 2, 2, "window_size must be in [1, 12]; got 13"},
      {5, 3, 0, 2, 2, "cfg.n_components must be >= 1"},
      // A model narrower than the count is fitted at its width; a count past X's columns is
      // past the data.
      {5, 3, 13, 2, 2, "n_components must be in [1, 12]; got 13"},
      {5, 3, 1000, 2, 2, "n_components must be in [1, 12]; got 1000"},
      {5, 3, 2, 0, 2, "initial_intervals must be in [1, 10]; got 0"},
      {5, 3, 2, 11, 2, "initial_intervals must be in [1, 10]; got 11"},
      {5, 3, 2, 2, 0, "top_k must be in [1, 10]; got 0"},
      {5, 3, 2, 2, 11, "top_k must be in [1, 10]; got 11"},
  };
  for (const Case& c : cases) {
    expect_refused<IrfSelectionResult>(c.message, [&](Context& ctx, IrfSelectionResult& out) {
      return qmx::core::select_by_irf(ctx, nipals(c.n_components), toy.X, toy.Y, toy.plan, c.n_iterations,
                                      c.window_size, c.initial_intervals, c.top_k, 1, out);
    });
  }
}

}  // namespace

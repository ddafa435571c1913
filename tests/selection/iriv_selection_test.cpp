// IRIV: the Mann-Whitney p-value against SciPy and R, the sub-model count table, a Python
// replay over scikit-learn cross-validation, the round edge cases and the request checks.
#include "selection/iriv_selection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/stochastic_selection_r.hpp"
#include "selection/stochastic_test_support.hpp"

namespace {

using namespace stochastic_test;
using qmx::core::IrivSelectionResult;
using qmx::core::iriv::mann_whitney_u_pvalue;

// Runs every case of a flattened table (sizes a, b per case, then their values in turn).
template <size_t Cases>
void expect_p_values(const int64_t* sizes, const double* values, const double (&want)[Cases], const char* source) {
  for (size_t c = 0; c < Cases; ++c) {
    const std::vector<double> a(values, values + sizes[2 * c]);
    values += sizes[2 * c];
    const std::vector<double> b(values, values + sizes[2 * c + 1]);
    values += sizes[2 * c + 1];
    EXPECT_NEAR(mann_whitney_u_pvalue(a, b), want[c], 1e-12) << source << " case " << c;
  }
}

// Tied samples against SciPy's mannwhitneyu(A, B, use_continuity=True,
// method="asymptotic") and R's wilcox.test(A, B, correct = TRUE, exact = FALSE). The first
// two SciPy cases, {1, 4} against {2, 3} and two identical samples of 20, sit at the centre
// (U = ab/2) and give 1: the continuity correction does not push past the centre.
TEST(IrivMannWhitney, MatchesScipyAndR) {
  expect_p_values(stochastic_refs::kMwSizes, stochastic_refs::kMwValues, stochastic_refs::kMwScipy, "SciPy");
  expect_p_values(stochastic_r::kMwSizes, stochastic_r::kMwValues, stochastic_r::kMwPValues, "R");
  EXPECT_EQ(mann_whitney_u_pvalue({1.0, 4.0}, {2.0, 3.0}), 1.0);
  EXPECT_EQ(mann_whitney_u_pvalue(std::vector<double>(20, 0.5), std::vector<double>(20, 0.5)), 1.0);
  EXPECT_EQ(mann_whitney_u_pvalue({}, {1.0}), 1.0);
}

TEST(IrivMatrixRows, SteppedByFeatureCount) {
  struct Case {
    int64_t m;
    int32_t rows;
  };
  for (const Case c : {Case{1, 20}, Case{9, 20}, Case{10, 50}, Case{49, 50}, Case{50, 100}, Case{99, 100},
                       Case{100, 200}, Case{299, 200}, Case{300, 300}, Case{499, 300}, Case{500, 500},
                       Case{100000, 500}}) {
    EXPECT_EQ(qmx::core::iriv::matrix_rows(c.m), c.rows) << "m " << c.m;
  }
}

// gen_stochastic_selection_refs.py replays IRIV on the toy set: seed 0 (drawn from
// 0xc2b2ae3d27d4eb4f, reported as 0) until a round removes nothing, and one round only.
TEST(SelectByIriv, MatchesTheReplay) {
  const Toy toy;
  for (const refs::IrivCase& c : refs::kIrivCases) {
    const std::string name = "seed " + std::to_string(c.seed);
    IrivSelectionResult out;
    ASSERT_NO_FATAL_FAILURE(run_replay_case(name, out, [&](Context& ctx, IrivSelectionResult& r) {
      return qmx::core::select_by_iriv(ctx, toy.config, toy.X, toy.Y, toy.plan, c.max_rounds, c.seed, r);
    }));
    EXPECT_EQ(out.binary_matrix_rows, 50);
    EXPECT_EQ(out.seed, c.seed);
    EXPECT_EQ(out.n_rounds, static_cast<int32_t>(c.removed.size)) << name;
    expect_same(out.remaining_per_round, c.remaining, name + " remaining");
    expect_same(out.removed_per_round, c.removed, name + " removed");
    expect_same(out.selected_indices, c.selected, name + " selection");
  }
}

// Two informative columns, and a column of zeros that changes no fit (every sum over
// columns keeps at most two non-zero terms), so its 2K scores are all equal: P = 1, D = 0,
// removed. Three features cannot give each row two ones (30 ones in 20 rows), so the 8th
// matrix puts the first two in every row; the same holds for the two left, which are then
// kept. Without the zero column the first round removes nothing. (One component: a
// sub-model of one column and the zero column has rank one.)
TEST(SelectByIriv, IndistinguishableFeatureGoesInformativeOnesStay) {
  const Toy toy;
  const int64_t n = refs::kN;
  struct Case {
    int64_t p;
    std::vector<int64_t> remaining, removed;
  };
  const Case cases[] = {{3, {3, 2, 2}, {1, 0}}, {2, {2, 2}, {0}}};
  for (const Case& c : cases) {
    std::vector<double> x(static_cast<size_t>(n * c.p), 0.0);
    for (int64_t i = 0; i < n; ++i) {
      x[i * c.p] = refs::kX[i * refs::kP + 2];
      x[i * c.p + 1] = refs::kX[i * refs::kP + 7];
    }
    Context ctx;
    IrivSelectionResult out;
    ASSERT_EQ(qmx::core::select_by_iriv(ctx, nipals(1), rowmajor(x.data(), n, c.p), toy.Y, toy.plan, 5, 9, out),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_EQ(out.remaining_per_round, c.remaining) << "p " << c.p;
    EXPECT_EQ(out.removed_per_round, c.removed) << "p " << c.p;
    EXPECT_EQ(out.n_rounds, static_cast<int32_t>(c.removed.size()));
    EXPECT_EQ(out.selected_indices, (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(out.binary_matrix_rows, 20);
  }
}

// A column and its exact copy: without either a sub-model scores as with it, so a round marks
// both, and beside a third column it can mark all three. Such a round removes none and the run
// ends on the features it started from, as when a round marks nothing; it never ends on none.
TEST(SelectByIriv, ARoundThatMarksEveryFeatureRemovesNone) {
  const Toy toy;
  const int64_t n = refs::kN;
  struct Case {
    std::vector<int64_t> source;  // toy columns, in order
    int32_t n_components;
  };
  const Case cases[] = {{{0, 0}, 1}, {{0, 0, 2}, 2}, {{3, 3, 1}, 1}};
  for (const Case& c : cases) {
    const auto p = static_cast<int64_t>(c.source.size());
    std::string columns;
    for (const int64_t j : c.source) columns += " " + std::to_string(j);
    SCOPED_TRACE("columns" + columns);
    std::vector<double> x(static_cast<size_t>(n * p));
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < p; ++j) x[i * p + j] = refs::kX[i * refs::kP + c.source[static_cast<size_t>(j)]];
    }
    Context ctx;
    IrivSelectionResult out;
    ASSERT_EQ(qmx::core::select_by_iriv(ctx, nipals(c.n_components), rowmajor(x.data(), n, p), toy.Y, toy.plan, 5, 9,
                                        out),
              QMX_STATUS_OK)
        << ctx.error;
    ASSERT_FALSE(out.selected_indices.empty());
    ASSERT_FALSE(out.removed_per_round.empty());
    EXPECT_EQ(out.removed_per_round.back(), 0);
    const size_t rounds = out.removed_per_round.size();
    EXPECT_EQ(out.remaining_per_round[rounds], out.remaining_per_round[rounds - 1]);
    EXPECT_EQ(out.remaining_per_round.back(), static_cast<int64_t>(out.selected_indices.size()));
  }
}

TEST(SelectByIriv, SingleFeatureRunsNoRound) {
  const Toy toy;
  const qmx_matrix_view_t X{const_cast<double*>(refs::kX), refs::kN, 1, refs::kP, 1, QMX_DTYPE_F64, 0};
  Context ctx;
  IrivSelectionResult out;
  ASSERT_EQ(qmx::core::select_by_iriv(ctx, nipals(1), X, toy.Y, toy.plan, 3, 0, out), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(out.n_rounds, 0);
  EXPECT_EQ(out.remaining_per_round, std::vector<int64_t>{1});
  EXPECT_TRUE(out.removed_per_round.empty());
  EXPECT_EQ(out.selected_indices, std::vector<int64_t>{0});
}

TEST(SelectByIriv, RefusesBadParameters) {
  const Toy toy;
  struct Case {
    int n_components, max_rounds;
    const char* message;
  };
  const Case cases[] = {
      {13, 3, "n_components must be in [1, 12]; got 13"},
      {0, 3, "n_components must be in [1, 12]; got 0"},
      {2, 0, "max_rounds must be >= 1; got 0"},
  };
  for (const Case& c : cases) {
    expect_refused<IrivSelectionResult>(c.message, [&](Context& ctx, IrivSelectionResult& out) {
      return qmx::core::select_by_iriv(ctx, nipals(c.n_components), toy.X, toy.Y, toy.plan, c.max_rounds, 1, out);
    });
  }
}

}  // namespace

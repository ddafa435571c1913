// Randomization test: the permutation stream against a Python replay, a replay of the
// whole test over scikit-learn fits, p-values and the selection order at their edges, the
// checks in order and the failures after.
#include "selection/randomization_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "selection/single_fit_test_support.hpp"

namespace {

using namespace selection_test;
using qmx::core::RandomizationSelectionResult;
using qmx::core::select_by_randomization_test;
using namespace single_fit_refs;

void expect_reset(const RandomizationSelectionResult& r, const std::string& what) {
  EXPECT_TRUE(r.n_features == 0 && r.n_targets == 0 && r.n_permutations == 0 && r.selected_count == 0 &&
              r.randomization_seed == 0 && r.alpha == 0.0)
      << what;
  EXPECT_TRUE(r.observed_scores.empty() && r.p_values.empty() && r.exceedance_counts.empty() &&
              r.selected_indices.empty())
      << what;
}

struct RandData {
  qmx_matrix_view_t X = rowmajor(kRandX, kRandN, kRandP);
  qmx_matrix_view_t Y = rowmajor(kRandY, kRandN, 1);
};

// Permutations 0 to 3 of n = 1, 2, 4 and 10 rows for three seeds, bit for bit against the
// Python replay of the stream (one row draws nothing).
TEST(RandomizationPermutation, MatchesPythonReplay) {
  const int64_t* want = kPermutations;
  std::vector<int64_t> perm;
  for (const uint64_t seed : kPermSeeds) {
    for (const int64_t n : kPermSizes) {
      for (int k = 0; k < 4; ++k) {
        qmx::core::selection::randomization_permutation(seed, k, n, perm);
        EXPECT_EQ(perm, std::vector<int64_t>(want, want + n)) << "seed " << seed << " n " << n << " k " << k;
        want += n;
      }
    }
  }
}

// Observed data-unit coefficient scores of PLSRegression(2, scale=True), exceedances over
// 25 fits on permuted y, smoothed p-values and the selection at alpha 0.2
// (gen_single_fit_selection_refs.py, every comparison clear of ties).
TEST(SelectByRandomizationTest, MatchesScikitLearnReplay) {
  const RandData d;
  Context ctx;
  ctx.set_error("stale");
  RandomizationSelectionResult out;
  ASSERT_EQ(select_by_randomization_test(ctx, nipals(kRandComponents), d.X, d.Y, kRandPermutations, kRandSeed,
                                         kRandAlpha, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(out.n_features, kRandP);
  EXPECT_EQ(out.n_targets, 1);
  EXPECT_EQ(out.n_permutations, kRandPermutations);
  EXPECT_EQ(out.randomization_seed, kRandSeed);
  EXPECT_EQ(out.alpha, kRandAlpha);
  pls_test::expect_close(out.observed_scores, kRandObserved, kRandP, 1e-9, "observed scores");
  EXPECT_EQ(out.exceedance_counts, std::vector<int64_t>(std::begin(kRandCounts), std::end(kRandCounts)));
  for (int j = 0; j < kRandP; ++j) {
    EXPECT_EQ(out.p_values[j], static_cast<double>(kRandCounts[j] + 1) / (kRandPermutations + 1)) << j;
  }
  EXPECT_EQ(out.selected_indices, std::vector<int64_t>(std::begin(kRandSelected), std::end(kRandSelected)));
  EXPECT_EQ(out.selected_count, static_cast<int32_t>(std::size(kRandSelected)));
}

// One permutation: every p-value is 1/2 or 1, and alpha 1/2 keeps the features whose one
// permuted score stayed below the observed. Alpha 0 keeps nothing and still succeeds;
// alpha 1 keeps all, by p-value, then observed score (higher first), then index.
TEST(SelectByRandomizationTest, AlphaEdges) {
  const RandData d;
  Context ctx;
  RandomizationSelectionResult one;
  ASSERT_EQ(select_by_randomization_test(ctx, nipals(2), d.X, d.Y, 1, 0, 0.5, one), QMX_STATUS_OK) << ctx.error;
  std::vector<int64_t> below;
  for (int j = 0; j < kRandP; ++j) {
    EXPECT_TRUE(one.p_values[j] == 0.5 || one.p_values[j] == 1.0) << j;
    EXPECT_EQ(one.p_values[j], one.exceedance_counts[j] == 0 ? 0.5 : 1.0) << j;
    if (one.exceedance_counts[j] == 0) below.push_back(j);
  }
  std::vector<int64_t> kept = one.selected_indices;
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, below);

  RandomizationSelectionResult none;
  ASSERT_EQ(select_by_randomization_test(ctx, nipals(2), d.X, d.Y, 5, 9, 0.0, none), QMX_STATUS_OK);
  EXPECT_EQ(none.selected_count, 0);
  EXPECT_TRUE(none.selected_indices.empty());
  EXPECT_EQ(none.p_values.size(), static_cast<size_t>(kRandP));

  RandomizationSelectionResult all;
  ASSERT_EQ(select_by_randomization_test(ctx, nipals(2), d.X, d.Y, 5, 9, 1.0, all), QMX_STATUS_OK);
  ASSERT_EQ(all.selected_count, kRandP);
  for (int r = 1; r < kRandP; ++r) {
    const int64_t a = all.selected_indices[r - 1], b = all.selected_indices[r];
    const bool ordered =
        all.p_values[a] < all.p_values[b] ||
        (all.p_values[a] == all.p_values[b] && (all.observed_scores[a] > all.observed_scores[b] ||
                                                (all.observed_scores[a] == all.observed_scores[b] && a < b)));
    EXPECT_TRUE(ordered) << "places " << r - 1 << " and " << r;
  }
  // With five permutations several p-values tie, so the second key is exercised.
  std::vector<double> p = all.p_values;
  std::sort(p.begin(), p.end());
  EXPECT_NE(std::adjacent_find(p.begin(), p.end()), p.end());
}

// The same seed gives the same result, seed 0 included; another seed other permutations.
TEST(SelectByRandomizationTest, SeedsReproduce) {
  const RandData d;
  Context ctx;
  RandomizationSelectionResult a, b, c;
  ASSERT_EQ(select_by_randomization_test(ctx, nipals(2), d.X, d.Y, 12, 0, 0.3, a), QMX_STATUS_OK);
  ASSERT_EQ(select_by_randomization_test(ctx, nipals(2), d.X, d.Y, 12, 0, 0.3, b), QMX_STATUS_OK);
  ASSERT_EQ(select_by_randomization_test(ctx, nipals(2), d.X, d.Y, 12, 1, 0.3, c), QMX_STATUS_OK);
  EXPECT_EQ(a.exceedance_counts, b.exceedance_counts);
  EXPECT_EQ(a.p_values, b.p_values);
  EXPECT_EQ(a.selected_indices, b.selected_indices);
  EXPECT_NE(a.exceedance_counts, c.exceedance_counts);
}

TEST(SelectByRandomizationTest, ChecksAndFailuresInOrder) {
  struct Request {
    pls_test::Data data = pls_test::make_data(10, 6, 1, 8);
    qmx_matrix_view_t X = data.x_view();
    qmx_matrix_view_t Y = data.y_view();
    Config config = nipals(2);
    int n_permutations = 3;
    double alpha = 0.5;
    std::vector<float> f32, g32;
  };
  const std::vector<CheckCase<Request>> cases = {
      {"X dtype", [](Request& r) { r.X.dtype = QMX_DTYPE_I32; }, QMX_STATUS_DTYPE_MISMATCH,
       "X dtype must be f64 or f32"},
      {"Y null data", [](Request& r) { r.Y.data = nullptr; }, QMX_STATUS_NULL_POINTER,
       "Y matrix view is invalid: null pointer"},
      {"no X rows", [](Request& r) { r.X.rows = 0; }, QMX_STATUS_INVALID_ARGUMENT,
       "randomization-selection matrices must be non-empty"},
      {"10 vs 9 rows", [](Request& r) { r.Y.rows = 9; }, QMX_STATUS_SHAPE_MISMATCH,
       "X rows (10) must match Y rows (9)"},
      {"n_components 7 before n_permutations",
       [](Request& r) {
         r.config.n_components = 7;
         r.n_permutations = 0;
       },
       QMX_STATUS_INVALID_ARGUMENT, "n_components must be in [1, 6]; got 7"},
      {"no permutations", [](Request& r) { r.n_permutations = 0; }, QMX_STATUS_INVALID_ARGUMENT,
       "n_permutations must be >= 1; got 0"},
      {"2147483647 permutations", [](Request& r) { r.n_permutations = 2147483647; }, QMX_STATUS_INVALID_ARGUMENT,
       "n_permutations is too large for p-value smoothing"},
      // 2147483646 passes its check: the next check speaks.
      {"2147483646 permutations pass",
       [](Request& r) {
         r.n_permutations = 2147483646;
         r.alpha = 2.0;
       },
       QMX_STATUS_INVALID_ARGUMENT, "alpha must be finite and in [0, 1]; got 2"},
      {"negative alpha", [](Request& r) { r.alpha = -0.1; }, QMX_STATUS_INVALID_ARGUMENT,
       "alpha must be finite and in [0, 1]; got -0.10000000000000001"},
      {"NaN alpha", [](Request& r) { r.alpha = std::numeric_limits<double>::quiet_NaN(); }, QMX_STATUS_INVALID_ARGUMENT,
       "alpha must be finite and in [0, 1]; got nan"},
      {"2^31 targets", [](Request& r) { r.Y = unread_view(10, int64_t{1} << 31); }, QMX_STATUS_INVALID_ARGUMENT,
       "randomization-selection matrix dimensions exceed int32 result storage"},
      // After the checks: the observed fit, the Y copy, the permuted fits.
      {"NaN in Y", [](Request& r) { r.data.Y[2] = std::numeric_limits<double>::quiet_NaN(); },
       QMX_STATUS_INVALID_ARGUMENT, "Y contains NaN or Inf at row 2 col 0"},
      {"F32 X and Y: the first permuted fit",
       [](Request& r) {
         r.X = f32_view(r.f32, r.data.X, 10, 6);
         r.Y = f32_view(r.g32, r.data.Y, 10, 1);
       },
       QMX_STATUS_DTYPE_MISMATCH, "X and Y must have the same floating dtype"},
  };
  run_check_cases(cases, [](Request& r, Context& ctx, const std::string& name) {
    RandomizationSelectionResult out;
    out.randomization_seed = 5;
    out.p_values = {0.5};
    const qmx_status_t s = select_by_randomization_test(ctx, r.config, r.X, r.Y, r.n_permutations, 77, r.alpha, out);
    expect_reset(out, name);
    return s;
  });
}

}  // namespace

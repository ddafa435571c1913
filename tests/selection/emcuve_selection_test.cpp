// EMCUVE: the parameter checks, members as UVE runs on both paths, the averaged scores and
// vote frequencies, the ordering of the selection, and a unanimous vote among 49 members.
#include "selection/emcuve_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "selection/uve_selection.hpp"
#include "selection/uve_test_support.hpp"
#include "support/alloc_failure.hpp"

namespace {

using namespace uve_test;
using qmx::core::EmcuveSelectionResult;
using qmx::core::select_by_emcuve;
using qmx::core::select_by_uve;
using qmx::core::UveSelectionResult;

// The step between the seeds of neighbouring members, used below to rebuild each member's seed. It
// is unsigned, so the product and the sum wrap modulo 2^64 instead of overflowing.
constexpr uint64_t kGamma = 0x9e3779b97f4a7c15ull;

// Scalars and lists are checked in two groups, so a failure shows which kind was left behind.
// Callers start from stale_record(), since a fresh record could pass without the call clearing
// anything.
void expect_reset(const EmcuveSelectionResult& r, const std::string& what) {
  EXPECT_TRUE(r.n_features == 0 && r.n_targets == 0 && r.n_repeats == 0 && r.n_noise_features == 0 &&
              r.n_ensembles == 0 && r.selected_count == 0 && r.noise_seed == 0 && r.vote_threshold == 0.0)
      << what;
  EXPECT_TRUE(r.mean_real_stability_scores.empty() && r.vote_frequencies.empty() && r.noise_thresholds.empty() &&
              r.selected_indices.empty())
      << what;
}

// Sets three scalars and three lists as an earlier run might have left them, so expect_reset()
// passes only if the call cleared them. It allocates, so it must be called before an allocation
// guard is armed.
EmcuveSelectionResult stale_record() {
  EmcuveSelectionResult r;
  r.n_features = 2;
  r.n_ensembles = 3;
  r.vote_threshold = 0.5;
  r.vote_frequencies = {1.0, 0.0};
  r.noise_thresholds = {1.0};
  r.selected_indices = {0};
  return r;
}

// Selected features come by higher frequency, then higher mean score, then lower index,
// and they are exactly those whose frequency reaches the threshold.
void expect_vote_order(const EmcuveSelectionResult& r, const std::string& what) {
  const std::vector<double>& f = r.vote_frequencies;
  const std::vector<double>& s = r.mean_real_stability_scores;
  // Starts at the second entry, so an empty or one-entry selection passes the order check and
  // rests on the count below.
  for (size_t i = 1; i < r.selected_indices.size(); ++i) {
    const int64_t a = r.selected_indices[i - 1], b = r.selected_indices[i];
    // Each step is strict, so a feature listed twice fails at a < b. With frequencies {1, 0.5, 1}
    // and mean scores {2, 9, 3} the order is 2, 0, 1: features 2 and 0 tie on frequency and 3
    // beats 2, while the 9 of feature 1 cannot make up for its lower frequency.
    EXPECT_TRUE(f[a] > f[b] || (f[a] == f[b] && (s[a] > s[b] || (s[a] == s[b] && a < b)))) << what << " at " << i;
  }
  size_t passing = 0;
  // The threshold is inclusive: at a threshold of 1.0, a frequency of exactly 1.0 counts.
  for (const double v : f) passing += v >= r.vote_threshold ? 1 : 0;
  EXPECT_EQ(r.selected_indices.size(), passing) << what;
  EXPECT_EQ(r.selected_count, static_cast<int32_t>(passing)) << what;
}

// Every case in the table also passes an X that a member would refuse for its dtype. Getting the
// parameter's text instead shows that n_ensembles and vote_threshold are checked before any member
// runs.
TEST(EmcuveChecks, ParametersBeforeTheMembersChecks) {
  const StabilityReference ref;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    int n_ensembles;
    double threshold;
    const char* message;
  };
  // The second case breaks both parameters and expects the n_ensembles text, which fixes their
  // order. 1.0000000000000002 is the next double above 1, so the bound must be compared without
  // tolerance and the message must print 17 significant digits.
  const Case cases[] = {
      {0, 0.5, "n_ensembles must be >= 1; got 0"},
      {0, 5.0, "n_ensembles must be >= 1; got 0"},
      {3, 0.0, "vote_threshold must be finite and in (0, 1]; got 0"},
      {3, -1.0, "vote_threshold must be finite and in (0, 1]; got -1"},
      {3, 2.0, "vote_threshold must be finite and in (0, 1]; got 2"},
      {3, 1.0000000000000002, "vote_threshold must be finite and in (0, 1]; got 1.0000000000000002"},
      {3, std::nan(""), "vote_threshold must be finite and in (0, 1]; got nan"},
      {3, inf, "vote_threshold must be finite and in (0, 1]; got inf"},
  };
  // A copy of the view with only the dtype changed; ref.X stays valid for the one-fold call below.
  qmx_matrix_view_t bad_x = ref.X;
  bad_x.dtype = QMX_DTYPE_I32;
  for (const Case& c : cases) {
    Context ctx;
    EmcuveSelectionResult out = stale_record();
    EXPECT_EQ(select_by_emcuve(ctx, nipals(2), bad_x, ref.y0, ref.plan, 4, 1, c.n_ensembles, c.threshold, out),
              QMX_STATUS_INVALID_ARGUMENT)
        << c.message;
    EXPECT_STREQ(ctx.error, c.message);
    expect_reset(out, c.message);
  }
  // The matrices and the plan are member 0's UVE checks, with UVE's texts.
  ValidationPlan one_fold = ref.plan;
  one_fold.folds.resize(1);
  Context ctx;
  EmcuveSelectionResult out = stale_record();
  EXPECT_EQ(select_by_emcuve(ctx, nipals(2), ref.X, ref.y0, one_fold, 4, 1, 3, 0.5, out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "UVE requires at least two Monte-Carlo folds");
  expect_reset(out, "one fold");
  // A threshold of 1.0 is the included upper end of the range, so this call gets past the
  // parameter checks and stops at X's dtype.
  EXPECT_EQ(select_by_emcuve(ctx, nipals(2), bad_x, ref.y0, ref.plan, 4, 1, 3, 1.0, out), QMX_STATUS_DTYPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "X dtype must be f64 or f32");
}

// On both paths member i is select_by_uve with seed noise_seed + i * 0x9e3779b97f4a7c15
// (wrapping): its threshold, its share of the score mean and its votes.
TEST(Emcuve, MembersAreUveRunsWithSteppedSeeds) {
  const StabilityReference standard;
  const RReference r_ref;
  // The seed is 2^64 - 3, so member 1 runs with the step less 3, 0x9e3779b97f4a7c12.
  const uint64_t seed = ~uint64_t{0} - 2;  // member 1's seed wraps
  struct Case {
    const char* name;
    Config config;
    qmx_matrix_view_t X, Y;
    // Held by reference, so the reference sets must be declared before the table and outlive it.
    const ValidationPlan& plan;
  };
  const Case cases[] = {{"standard", nipals(3), standard.X, standard.y0, standard.plan},
                        {"R-exact", r_exact(3), r_ref.X, r_ref.y, r_ref.plan}};
  constexpr int kMembers = 3;
  for (const Case& c : cases) {
    Context ctx;
    EmcuveSelectionResult out;
    ASSERT_EQ(select_by_emcuve(ctx, c.config, c.X, c.Y, c.plan, 5, seed, kMembers, 0.5, out), QMX_STATUS_OK)
        << c.name << ": " << ctx.error;
    EXPECT_STREQ(ctx.error, "");
    const auto p = static_cast<size_t>(c.X.cols);
    std::vector<double> sum(p, 0.0), votes(p, 0.0);
    ASSERT_EQ(out.noise_thresholds.size(), static_cast<size_t>(kMembers)) << c.name;
    for (int i = 0; i < kMembers; ++i) {
      UveSelectionResult member;
      ASSERT_EQ(select_by_uve(ctx, c.config, c.X, c.Y, c.plan, 5, seed + static_cast<uint64_t>(i) * kGamma, member),
                QMX_STATUS_OK);
      EXPECT_EQ(out.noise_thresholds[i], member.noise_threshold) << c.name << " member " << i;
      // Added in member order, because floating-point sums depend on the order and the mean is
      // compared bit for bit below.
      for (size_t j = 0; j < p; ++j) sum[j] += member.real_stability_scores[j];
      for (const int64_t j : member.selected_indices) votes[j] += 1.0;
      // These counts do not depend on the seed, so comparing them with member 0 is enough.
      if (i == 0) {
        EXPECT_EQ(out.n_features, member.n_features) << c.name;
        EXPECT_EQ(out.n_targets, member.n_targets) << c.name;
        EXPECT_EQ(out.n_repeats, member.n_repeats) << c.name;
        EXPECT_EQ(out.n_noise_features, member.n_noise_features) << c.name;
      }
    }
    for (size_t j = 0; j < p; ++j) {
      // The mean is the sum times the rounded reciprocal 1.0 / 3, which can differ in the last bit
      // from the sum divided by 3. The exact comparison holds only for this form.
      EXPECT_EQ(out.mean_real_stability_scores[j], sum[j] * (1.0 / kMembers)) << c.name << " feature " << j;
      // Frequencies are divided directly, so three votes of three give exactly 1.
      EXPECT_EQ(out.vote_frequencies[j], votes[j] / kMembers) << c.name << " feature " << j;
    }
    // Both cases ask for 5 noise features, but under rng_kind 2 the count is expected to be
    // uve_r::kP whatever was asked.
    EXPECT_EQ(out.n_noise_features, c.config.rng_kind == 2 ? uve_r::kP : 5) << c.name;
    EXPECT_EQ(out.n_ensembles, kMembers);
    EXPECT_EQ(out.noise_seed, seed);
    EXPECT_EQ(out.vote_threshold, 0.5);
    expect_vote_order(out, c.name);
  }
}

// One member: frequencies 0 or 1, mean scores the member's own, and its selection
// reordered by score (the R-exact member lists its selection ascending).
TEST(Emcuve, OneMemberReordersItsSelection) {
  const RReference ref;
  const uint64_t seed = 4294967295u;
  Context ctx;
  UveSelectionResult member;
  ASSERT_EQ(select_by_uve(ctx, r_exact(4), ref.X, ref.y, ref.plan, 1, seed, member), QMX_STATUS_OK);
  EmcuveSelectionResult out;
  // Member 0 uses the seed unchanged, so this ensemble repeats the run above. With one member a
  // frequency is 0 or 1, and threshold 1.0 keeps exactly the features that member chose.
  ASSERT_EQ(select_by_emcuve(ctx, r_exact(4), ref.X, ref.y, ref.plan, 1, seed, 1, 1.0, out), QMX_STATUS_OK);
  // One member makes the factor 1.0 / 1, which changes no bits, so the whole vectors can be
  // compared exactly.
  EXPECT_EQ(out.mean_real_stability_scores, member.real_stability_scores);
  for (size_t j = 0; j < out.vote_frequencies.size(); ++j) {
    const bool chosen = std::count(member.selected_indices.begin(), member.selected_indices.end(), j) == 1;
    EXPECT_EQ(out.vote_frequencies[j], chosen ? 1.0 : 0.0) << j;
  }
  // The member lists {0, 2, 3, 4} ascending; here they come best first.
  EXPECT_EQ(member.selected_indices, (std::vector<int64_t>{0, 2, 3, 4}));
  std::vector<int64_t> by_score = member.selected_indices;
  // All four features have frequency 1, so the score alone decides. The comparison has no
  // tie-break, so the expected order is defined only while these scores differ.
  std::sort(by_score.begin(), by_score.end(), [&](int64_t a, int64_t b) {
    return member.real_stability_scores[a] > member.real_stability_scores[b];
  });
  EXPECT_EQ(out.selected_indices, by_score);
  expect_vote_order(out, "one member");
}

// Votes that split: a threshold below 1 keeps features of several frequencies, ordered by
// frequency first, mean score next.
TEST(Emcuve, SplitVotesOrderByFrequencyThenScore) {
  const RReference ref;
  Context ctx;
  EmcuveSelectionResult out;
  // With 8 members the frequencies are multiples of 1/8, which doubles hold exactly, so threshold
  // 0.25 keeps a feature from its second vote on.
  ASSERT_EQ(select_by_emcuve(ctx, r_exact(1), ref.X, ref.y, ref.plan, 1, 9, 8, 0.25, out), QMX_STATUS_OK)
      << ctx.error;
  std::vector<double> kept;
  for (const int64_t j : out.selected_indices) kept.push_back(out.vote_frequencies[j]);
  // Without two different frequencies among the kept features, the order check would exercise only
  // the scores and the index.
  ASSERT_GT(std::set<double>(kept.begin(), kept.end()).size(), 1u) << "votes did not split";
  expect_vote_order(out, "split votes");
}

// A feature every one of 49 members selects has frequency exactly 1 and passes threshold
// 1, though 49 * (1.0 / 49) falls short of 1.
TEST(Emcuve, UnanimousVoteOf49MembersPassesThresholdOne) {
  // Guards the premise: the product rounds to 0.9999999999999999. If it were 1, this test could
  // not tell a count divided by 49 from a count times the reciprocal.
  ASSERT_NE(49.0 * (1.0 / 49.0), 1.0);
  const StabilityReference ref;
  Context ctx;
  EmcuveSelectionResult out;
  ASSERT_EQ(select_by_emcuve(ctx, nipals(3), ref.X, ref.y0, ref.plan, 4, 17, 49, 1.0, out), QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(out.vote_frequencies[1], 1.0);  // feature 1 carries y
  // Stops here on an empty selection, for which the loop below would check nothing.
  ASSERT_FALSE(out.selected_indices.empty());
  EXPECT_NE(std::find(out.selected_indices.begin(), out.selected_indices.end(), 1), out.selected_indices.end());
  for (const int64_t j : out.selected_indices) EXPECT_EQ(out.vote_frequencies[j], 1.0) << j;
  expect_vote_order(out, "49 members");
}

TEST(EmcuveFailure, MemberFailuresAndOutOfMemory) {
  const StabilityReference ref;
  {
    // A member's own failure passes through with its status and text.
    Context ctx;
    EmcuveSelectionResult out = stale_record();
    // Two members and threshold 0.5 pass the ensemble's own checks, so the refusal of 0 noise
    // features comes from the member's UVE run.
    EXPECT_EQ(select_by_emcuve(ctx, nipals(3), ref.X, ref.y0, ref.plan, 0, 1, 2, 0.5, out),
              QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, "noise_features must be >= 1; got 0");
    expect_reset(out, "member failure");
  }
  Context ctx;
  EmcuveSelectionResult out = stale_record();
  qmx_status_t s;
  {
    // The stale record is built before the guard, since its lists allocate, and the block ends
    // before the expectations, which may allocate for their messages.
    qmx::testing::FailAllocation guard(0);
    s = select_by_emcuve(ctx, nipals(3), ref.X, ref.y0, ref.plan, 4, 1, 2, 0.5, out);
  }
  EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY);
  EXPECT_STREQ(ctx.error, "out of memory while running EMCUVE selection");
  expect_reset(out, "out of memory");
}

}  // namespace

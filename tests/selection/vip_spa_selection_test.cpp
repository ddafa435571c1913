// VIP-SPA: a NumPy rewrite over scikit-learn's VIP, the candidate mask at its edges, the
// early end on a norm that is not finite, the checks in order and the failures after.
#include "selection/vip_spa_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/single_fit_selection_refs.hpp"
#include "selection/single_fit_test_support.hpp"

namespace {

using namespace selection_test;
using qmx::core::select_by_vip_spa;
using qmx::core::VipSpaSelectionResult;

// Scalars and vectors are checked apart, so a failure tells which group kept a value. A new result
// field needs adding here, or a leftover in it would go unnoticed.
void expect_reset(const VipSpaSelectionResult& r, const std::string& what) {
  EXPECT_TRUE(r.n_features == 0 && r.n_targets == 0 && r.n_components == 0 && r.top_k == 0 && r.n_selected == 0 &&
              r.n_candidates == 0 && r.vip_threshold == 0.0)
      << what;
  EXPECT_TRUE(r.vip_scores.empty() && r.vip_mask.empty() && r.selection_scores.empty() && r.selected_indices.empty())
      << what;
}

// VIP from PLSRegression(3, scale=True)'s weights, scores and y loadings; the projections
// of the raw candidate columns rebuilt from scratch per step in NumPy
// (gen_single_fit_selection_refs.py). The caller's configuration keeps store_scores 0.
TEST(SelectByVipSpa, MatchesNumPyRewrite) {
  using namespace single_fit_refs;
  const SpaReference d;
  Context ctx;
  ctx.set_error("stale");
  VipSpaSelectionResult out;
  ASSERT_EQ(select_by_vip_spa(ctx, nipals(kSpaComponents, 0), d.X, d.Y, kVipSpaThreshold, kVipSpaTopK, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(out.n_features, kSpaP);
  EXPECT_EQ(out.n_targets, 1);
  EXPECT_EQ(out.n_components, kSpaComponents);
  EXPECT_EQ(out.top_k, kVipSpaTopK);
  EXPECT_EQ(out.vip_threshold, kVipSpaThreshold);
  pls_test::expect_close(out.vip_scores, kVipSpaVip, kSpaP, 1e-10, "VIP");
  std::vector<uint8_t> mask(kSpaP, 0);
  // The fixture lists candidates by index while the result holds one byte per feature, so the list
  // is spread into a mask of kSpaP entries before comparing.
  for (const int64_t j : kVipSpaCandidates) mask[j] = 1;
  EXPECT_EQ(out.vip_mask, mask);
  EXPECT_EQ(out.n_candidates, static_cast<int32_t>(std::size(kVipSpaCandidates)));
  EXPECT_EQ(out.n_selected, kVipSpaTopK);
  EXPECT_EQ(out.selected_indices, std::vector<int64_t>(std::begin(kVipSpaSelected), std::end(kVipSpaSelected)));
  ASSERT_EQ(out.selection_scores.size(), static_cast<size_t>(kVipSpaTopK));
  // The first score is the start feature's VIP, copied and not recomputed, so it must match bit
  // for bit. The later ones are projection norms, which is why the loop below starts at 1 and uses
  // a tolerance relative to each reference value.
  EXPECT_EQ(out.selection_scores[0], out.vip_scores[kVipSpaSelected[0]]);
  for (int s = 1; s < kVipSpaTopK; ++s) {
    EXPECT_NEAR(out.selection_scores[s], kVipSpaSelectionScores[s], 1e-12 * kVipSpaSelectionScores[s]) << "step " << s;
  }
}

// The mask at its edges, on the same data (largest VIP: feature 17).
TEST(SelectByVipSpa, CandidateMaskEdges) {
  const SpaReference d;
  Context ctx;
  VipSpaSelectionResult base;
  // The VIP scores depend on neither the threshold nor top_k, so this one run supplies the
  // reference for all the cases below.
  ASSERT_EQ(select_by_vip_spa(ctx, nipals(3), d.X, d.Y, 0.0, 1, base), QMX_STATUS_OK) << ctx.error;
  const std::vector<double>& vip = base.vip_scores;
  const int64_t best = std::max_element(vip.begin(), vip.end()) - vip.begin();
  ASSERT_EQ(best, 17);
  const double at_feature_11 = vip[11];  // 1.0008: a threshold equal to it must not admit it
  // The comparison is strict, as in the mask itself: a feature whose VIP equals the threshold is
  // not counted.
  const auto count_above = [&](double t) {
    return static_cast<int32_t>(std::count_if(vip.begin(), vip.end(), [t](double v) { return v > t; }));
  };
  struct Case {
    const char* name;
    double threshold;
    int top_k;
    int32_t candidates, selected;
  };
  // The number selected is the smaller of top_k and the candidate count: threshold 0 gives 40
  // candidates and top_k 3 keeps 3. At threshold 100 no VIP qualifies, count_above would give 0,
  // and the largest VIP is admitted alone, so both numbers are 1.
  const Case cases[] = {
      {"threshold above every VIP: the largest alone", 100.0, 5, 1, 1},
      {"top_k beyond the candidates: every candidate", 1.0, 40, count_above(1.0), count_above(1.0)},
      {"threshold 0: every positive VIP", 0.0, 3, count_above(0.0), 3},
      {"threshold equal to a VIP", at_feature_11, 40, count_above(at_feature_11), count_above(at_feature_11)},
      {"top_k 1: the largest VIP", 1.0, 1, count_above(1.0), 1},
  };
  // All 40 VIPs being positive makes threshold 0 admit the whole set. It also means that a top_k
  // of 40 can never cut the candidates short.
  ASSERT_EQ(count_above(0.0), 40);
  for (const Case& c : cases) {
    VipSpaSelectionResult out;
    ASSERT_EQ(select_by_vip_spa(ctx, nipals(3), d.X, d.Y, c.threshold, c.top_k, out), QMX_STATUS_OK) << c.name;
    EXPECT_EQ(out.vip_scores, vip) << c.name;
    EXPECT_EQ(out.n_candidates, c.candidates) << c.name;
    EXPECT_EQ(out.n_selected, c.selected) << c.name;
    ASSERT_EQ(out.selected_indices.size(), static_cast<size_t>(c.selected)) << c.name;
    // The selection starts from the largest VIP in every case, and its score is that VIP, however
    // many candidates there are.
    EXPECT_EQ(out.selected_indices[0], best) << c.name;
    EXPECT_EQ(out.selection_scores[0], vip[best]) << c.name;
    for (const int64_t f : out.selected_indices) EXPECT_EQ(out.vip_mask[f], 1) << c.name << " feature " << f;
    // Feature 11 is a candidate only for thresholds strictly below its VIP of 1.0008: in at 0 and
    // 1.0, out at 100 and at its own value.
    EXPECT_EQ(out.vip_mask[11], c.threshold < at_feature_11 ? 1 : 0) << c.name;
    // When top_k does not cut, the selected set must equal the mask. The indices come in order of
    // selection, so they are sorted first; the mask is read in ascending order and needs no
    // sorting.
    if (c.candidates == c.selected) {
      std::vector<int64_t> chosen = out.selected_indices, mask;
      std::sort(chosen.begin(), chosen.end());
      for (int64_t j = 0; j < 40; ++j) {
        if (out.vip_mask[j] != 0) mask.push_back(j);
      }
      EXPECT_EQ(chosen, mask) << c.name;
    }
  }
}

// A candidate whose raw column overflows the norm (values near 1e154, spread like column
// 6) wins the first projection with an infinite norm: the selection ends there, with the
// start alone, and still succeeds.
TEST(SelectByVipSpa, InfiniteNormEndsTheSelection) {
  using namespace single_fit_refs;
  // The fixture array is constant, so the altered column goes into a copy.
  std::vector<double> x(kSpaX, kSpaX + kSpaN * kSpaP);
  // The entries stay finite, so the input passes the check for NaN and Inf; it is their squares,
  // each near 1e308, whose sum over the rows overflows. The loop reads column 6 and writes column
  // 7, so it never reads a value it has changed.
  for (int i = 0; i < kSpaN; ++i) x[i * kSpaP + 7] = 1e154 * (1.0 + 0.1 * x[i * kSpaP + 6]);
  Context ctx;
  ctx.set_error("stale");
  VipSpaSelectionResult out;
  ASSERT_EQ(select_by_vip_spa(ctx, nipals(3), rowmajor(x.data(), kSpaN, kSpaP), rowmajor(kSpaY, kSpaN, 1), 1.0, 5, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  // This must hold for the rest to mean anything: if column 7 were not a candidate, its norm would
  // never be computed.
  ASSERT_EQ(out.vip_mask[7], 1);
  // With at least two candidates and a top_k of 5, a single selected feature cannot come from
  // running out of either.
  EXPECT_GE(out.n_candidates, 2);
  EXPECT_EQ(out.n_selected, 1);
  EXPECT_EQ(out.selected_indices, std::vector<int64_t>{17});
  // The infinite norm is not recorded; the only score left is the VIP of the start feature.
  EXPECT_EQ(out.selection_scores, std::vector<double>{out.vip_scores[17]});
}

TEST(SelectByVipSpa, ChecksAndFailuresInOrder) {
  struct Request {
    // The members are initialised in the order declared, so data has to stand before the two views
    // made from it. The defaults form a valid request on 10 rows, 6 columns and one target, and
    // each case then spoils it.
    pls_test::Data data = pls_test::make_data(10, 6, 1, 4);
    qmx_matrix_view_t X = data.x_view();
    qmx_matrix_view_t Y = data.y_view();
    Config config = nipals(2);
    double threshold = 0.5;
    int top_k = 3;
  };
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Cases with several defects fix the order of the checks: top_k 7, n_components 0 and threshold
  // -1 together must be reported as top_k. The 2^31 columns are one more than an int32 can hold.
  // The NaN at flat position 8 is row 1, column 2, since 8 = 1 * 6 + 2.
  const std::vector<CheckCase<Request>> cases = {
      {"X stride", [](Request& r) { r.X.col_stride = 0; }, QMX_STATUS_STRIDE_INVALID,
       "X matrix view is invalid: stride invalid"},
      {"Y dtype", [](Request& r) { r.Y.dtype = QMX_DTYPE_I32; }, QMX_STATUS_DTYPE_MISMATCH,
       "Y dtype must be f64 or f32"},
      {"no rows", [](Request& r) { r.X.rows = 0; }, QMX_STATUS_INVALID_ARGUMENT, "VIP_SPA matrices must be non-empty"},
      {"10 vs 9 rows", [](Request& r) { r.Y.rows = 9; }, QMX_STATUS_SHAPE_MISMATCH,
       "X rows (10) must match Y rows (9)"},
      {"top_k p + 1 before n_components and threshold",
       [](Request& r) {
         r.top_k = 7;
         r.config.n_components = 0;
         r.threshold = -1.0;
       },
       QMX_STATUS_INVALID_ARGUMENT, "top_k must be in [1, 6]; got 7"},
      {"n_components 7 before threshold",
       [](Request& r) {
         // Seven components exceed the six columns, while top_k keeps its valid default of 3, so
         // the component check is the first that can fail.
         r.config.n_components = 7;
         r.threshold = -1.0;
       },
       QMX_STATUS_INVALID_ARGUMENT, "n_components must be in [1, 6]; got 7"},
      {"negative threshold", [](Request& r) { r.threshold = -0.25; }, QMX_STATUS_INVALID_ARGUMENT,
       "vip_threshold must be a finite non-negative scalar; got -0.25"},
      {"NaN threshold", [kNaN](Request& r) { r.threshold = kNaN; }, QMX_STATUS_INVALID_ARGUMENT,
       "vip_threshold must be a finite non-negative scalar; got nan"},
      {"infinite threshold", [](Request& r) { r.threshold = std::numeric_limits<double>::infinity(); },
       QMX_STATUS_INVALID_ARGUMENT, "vip_threshold must be a finite non-negative scalar; got inf"},
      {"2^31 columns", [](Request& r) { r.X = unread_view(10, int64_t{1} << 31); }, QMX_STATUS_INVALID_ARGUMENT,
       "VIP_SPA matrix dimensions exceed int32 result storage"},
      // After the checks: the fit on the caller's views comes first.
      {"NaN in X reaches the fit", [kNaN](Request& r) { r.data.X[8] = kNaN; }, QMX_STATUS_INVALID_ARGUMENT,
       "X contains NaN or Inf at row 1 col 2"},
  };
  run_check_cases(cases, [](Request& r, Context& ctx, const std::string& name) {
    VipSpaSelectionResult out;
    // These two values are planted so that the reset check has something to find if the call
    // returns early.
    out.n_candidates = 2;
    out.vip_mask = {1};
    const qmx_status_t s = select_by_vip_spa(ctx, r.config, r.X, r.Y, r.threshold, r.top_k, out);
    expect_reset(out, name);
    return s;
  });
}

}  // namespace

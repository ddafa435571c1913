// The ZAD chain sweep against scikit-learn: cross_val_predict with PredefinedSplit on the
// SciPy-transformed spectra of each chain (Ridge behind a StandardScaler, PLSRegression with
// scale=True), from tests/fixtures/gen_zad_sweep.py. The automatic policy scores these tall
// data from operator moments, the materialized policy on X' itself; both must agree with
// each other and with the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures/zad_sweep_ref.hpp"
#include "zad/zad_sweep_test_support.hpp"

namespace {

using namespace zad_sweep_test;
namespace ref = zad_sweep_ref;

constexpr size_t kChains = sizeof(ref::kChainOffsets) / sizeof(ref::kChainOffsets[0]) - 1;
constexpr size_t kRows = sizeof(ref::kCvRmse) / sizeof(ref::kCvRmse[0]);

Data reference_data() {
  Data d(ref::kN, ref::kP, 1, 1);
  d.X.assign(ref::kX, ref::kX + ref::kN * ref::kP);
  d.Y.assign(ref::kY, ref::kY + ref::kN);
  return d;
}

Descriptor reference_chains() {
  Descriptor d;
  d.chain_offsets.assign(ref::kChainOffsets, ref::kChainOffsets + kChains + 1);
  d.op_kinds.assign(ref::kOpKinds, ref::kOpKinds + sizeof(ref::kOpKinds) / sizeof(int));
  d.param_offsets.assign(ref::kParamOffsets, ref::kParamOffsets + sizeof(ref::kParamOffsets) / sizeof(int));
  d.params.assign(ref::kParams, ref::kParams + sizeof(ref::kParams) / sizeof(double));
  return d;
}

ZadSweepResult sweep(const Data& d, int32_t policy) {
  Call call;
  call.config.zad_moment_policy = policy;
  call.cv = 0;
  call.fold_ids.assign(ref::kFolds, ref::kFolds + ref::kN);
  call.lambdas.assign(std::begin(ref::kLambdas), std::end(ref::kLambdas));
  call.components.assign(std::begin(ref::kCounts), std::end(ref::kCounts));
  qmx_context_s ctx;
  ZadSweepResult r;
  EXPECT_EQ(call.chains(ctx, d.x(), d.y(), reference_chains(), r), QMX_STATUS_OK) << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  return r;
}

TEST(ZadSweepReference, OperatorMomentAndMaterializedScoresMatchScikitLearn) {
  const Data d = reference_data();
  const ZadSweepResult moments = sweep(d, 0);
  const ZadSweepResult materialized = sweep(d, 1);
  for (const auto* r : {&moments, &materialized}) {
    const std::string what = r == &moments ? "policy 0" : "policy 1";
    expect_complete(*r, d, what);
    ASSERT_EQ(r->candidate_routes.size(), kRows) << what;
    EXPECT_EQ(r->n_chains, static_cast<int64_t>(kChains)) << what;
    sweep_test::expect_near_rel(column(*r, 4), ref::kCvRmse, kRows, 1e-8, what + " cv_rmse vs scikit-learn");
    // The winner and its out-of-fold predictions.
    EXPECT_EQ(r->selected_candidate_id, ref::kWinner) << what;
    sweep_test::expect_near_rel(r->oof_predictions, ref::kWinnerOof, ref::kN, 1e-8, what + " winner oof");
  }
  const std::vector<double> a = column(moments, 4), b = column(materialized, 4);
  for (size_t i = 0; i < kRows; ++i) {
    EXPECT_NEAR(a[i], b[i], 1e-8 * std::fabs(b[i])) << "row " << i;
  }
  // Tall data with both heads: every chain is scored from operator moments, banded
  // (identity, smoothing, derivative, smoothing then difference) or structured (detrend,
  // Whittaker); the materialized policy forms every X'.
  const std::vector<int32_t> chain_route = {2, 3, 2, 2, 3, 2};
  const std::vector<double> chains = column(moments, 1);
  for (size_t i = 0; i < kRows; ++i) {
    EXPECT_EQ(moments.candidate_routes[i], chain_route[static_cast<size_t>(chains[i])]) << "row " << i;
    EXPECT_EQ(materialized.candidate_routes[i], 0) << "row " << i;
  }
  EXPECT_EQ(moments.n_operator_moment_candidates, static_cast<int64_t>(kRows));
  EXPECT_EQ(materialized.n_materialized_candidates, static_cast<int64_t>(kRows));
}

}  // namespace

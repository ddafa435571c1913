// The Ridge and PLS operator-moment sweeps called on their own: the batch and per-chain
// paths of the Ridge sweep with the refit of its winner, the PLS score sweep in both
// score modes, and both refusing a chain without an operator-moment route.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sweep/moment_sweep.hpp"
#include "zad/zad_sweep_test_support.hpp"

namespace {

using namespace zad_sweep_test;
using qmx::core::SweepFolds;
using qmx::core::SweepResult;
using qmx::core::zad::ChainSpec;

// The assignment is checked with EXPECT because a function returning a value cannot hold a fatal
// assertion. It runs on a context of its own, so a failure here leaves no message in the context
// the calling test inspects.
SweepFolds contiguous_folds(int64_t n, int32_t K) {
  SweepFolds folds;
  qmx_context_s ctx;
  EXPECT_EQ(qmx::core::assign_sweep_folds(&ctx, "test", n, K, nullptr, 0, folds), QMX_STATUS_OK);
  return folds;
}

// The order matters: the chain at position 0 smooths and the one at position 1 detrends, and the
// tests rely on it when they compare routes or index this list by the selected chain id.
std::vector<ChainSpec> smoothing_and_detrend_chains() {
  std::vector<ChainSpec> chains;
  qmx::core::zad::add_chain(chains, {op(QMX_OPERATOR_SAVGOL_SMOOTH, {5, 2})});
  qmx::core::zad::add_chain(chains, {op(QMX_OPERATOR_DETREND, {1})});
  return chains;
}

// An operator no moment route can serve; descriptors refuse it, so the chain is built by hand.
std::vector<ChainSpec> with_snv_chain() {
  // The two eligible chains stay in front, so a refusal of this list can only come from the third
  // one.
  std::vector<ChainSpec> chains = smoothing_and_detrend_chains();
  qmx::core::zad::add_chain(chains, {op(QMX_OPERATOR_SNV)});
  return chains;
}

// The fold count 4 appears twice, once as an argument and once in building the folds. Change both
// together, or the sweep is told one count and handed the folds of another.
qmx_status_t ridge_sweep(qmx_context_s& ctx, const Config& config, const Data& d, const std::vector<ChainSpec>& chains,
                         const std::vector<double>& lambdas, ZadSweepResult& r) {
  return qmx::core::zad::run_zad_ridge_operator_moment_sweep(&ctx, config, d.x(), d.y(), 0, 4, nullptr, 0,
                                                             lambdas.data(), static_cast<int64_t>(lambdas.size()),
                                                             chains, contiguous_folds(d.n, 4), r);
}

// Here the fold count reaches the sweep through the folds alone, so the cv of 4 expected in the
// record is read back from them.
qmx_status_t pls_sweep(qmx_context_s& ctx, const Config& config, const Data& d, const std::vector<ChainSpec>& chains,
                       const std::vector<int32_t>& counts, ZadSweepResult& r) {
  return qmx::core::zad::run_zad_pls_operator_moment_score_sweep(&ctx, config, d.x(), d.y(), 0, counts.data(),
                                                                 static_cast<int64_t>(counts.size()), chains,
                                                                 contiguous_folds(d.n, 4), r);
}

TEST(ZadRidgeMomentSweep, ScoresOnlyTakeTheBatchPath) {
  const Data d(64, 12, 2, 501);
  Config config;
  // This switch alone selects the batch path; the next test leaves it off with the same chains and
  // penalties and expects no batch call.
  config.zad_score_only = 1;
  qmx_context_s ctx;
  ZadSweepResult r;
  ASSERT_EQ(ridge_sweep(ctx, config, d, smoothing_and_detrend_chains(), {0.1, 1.0, 10.0}, r), QMX_STATUS_OK)
      << ctx.error;
  expect_complete(r, d, "batch");
  EXPECT_EQ(r.score_only, 1);
  EXPECT_EQ(r.cv, 4);
  EXPECT_EQ(r.fold_ids, contiguous_folds(d.n, 4).fold_of_row);
  EXPECT_EQ(r.n_ridge_moment_score_batch_calls, 1);
  // One job per chain, penalty and fold: 2 chains times 3 penalties times 4 folds make 24.
  EXPECT_EQ(r.n_ridge_moment_score_batch_jobs, 2 * 3 * 4);
  // Candidates are laid out chain by chain with the penalties varying fastest, so the three
  // entries of the smoothing chain come before the three of the detrend chain.
  EXPECT_EQ(r.candidate_routes, (std::vector<int32_t>{2, 2, 2, 3, 3, 3}));
}

// Without score_only each chain is scored on its own and the winner refitted with its
// penalty alone: the record's fold count and out-of-fold predictions are those of that
// final sweep.
TEST(ZadRidgeMomentSweep, TheWinnerIsRefittedWithItsPenalty) {
  const Data d(64, 12, 1, 502);
  const Config config;
  qmx_context_s ctx;
  ZadSweepResult r;
  const std::vector<ChainSpec> chains = smoothing_and_detrend_chains();
  ASSERT_EQ(ridge_sweep(ctx, config, d, chains, {0.1, 1.0, 10.0}, r), QMX_STATUS_OK) << ctx.error;
  expect_complete(r, d, "per chain");
  EXPECT_EQ(r.n_ridge_moment_score_batch_calls, 0);
  EXPECT_EQ(r.score_only, 0);

  // The refit is repeated by hand: the winning chain is applied to the whole matrix, then the
  // plain moment sweep runs on the result.
  std::vector<double> Xt;
  ASSERT_EQ(
      qmx::core::zad::transform_chain(&ctx, chains[r.selected_chain_id], d.x(), Xt, qmx::core::zad::kSweepChainRule),
      QMX_STATUS_OK);
  SweepResult final_sweep;
  // The penalty grid holds the selected value alone, so this sweep has nothing left to choose and
  // its folds only supply the out-of-fold predictions.
  ASSERT_EQ(qmx::core::run_moment_sweep(&ctx, config, moments_test::view(Xt, d.n, d.p), d.y(), 4, nullptr, 0,
                                        &r.selected_param, 1, nullptr, 0, 1, final_sweep),
            QMX_STATUS_OK);
  EXPECT_EQ(r.cv, final_sweep.cv);
  // Exact equality holds only while both sides run the same arithmetic in the same order; a refit
  // by another route would need a tolerance.
  EXPECT_EQ(r.coefficients, final_sweep.coefficients);
  EXPECT_EQ(r.oof_predictions, final_sweep.oof_predictions);
  EXPECT_EQ(r.predictions, final_sweep.predictions);
}

TEST(ZadOperatorMomentSweeps, ChainsWithoutMomentsAreRefused) {
  const Data d(64, 12, 1, 503);
  const std::string forced =
      "ZAD force_moments policy rejected materialized screen fallback: Ridge chain is not eligible for "
      "operator-moment scoring";
  // The refusal must read the same whether the sweep would have gone through the batch path or
  // chain by chain.
  for (const int32_t score_only : {0, 1}) {
    Config config;
    config.zad_moment_policy = 2;
    config.zad_score_only = score_only;
    qmx_context_s ctx;
    ZadSweepResult r;
    EXPECT_EQ(ridge_sweep(ctx, config, d, with_snv_chain(), {1.0}, r), QMX_STATUS_UNSUPPORTED) << score_only;
    EXPECT_EQ(ctx.error, forced) << score_only;
  }
  for (const int32_t mode : {0, 1}) {
    Config config;
    config.zad_score_only = 1;
    config.zad_pls_score_mode = mode;
    qmx_context_s ctx;
    ZadSweepResult r;
    EXPECT_EQ(pls_sweep(ctx, config, d, with_snv_chain(), {1, 2}, r), QMX_STATUS_UNSUPPORTED) << mode;
    EXPECT_STREQ(ctx.error, "ZAD PLS moment batch path requires every chain to have an operator-moment route") << mode;
  }
  // These chains are eligible and the configuration is the default one, so the missing score_only
  // is the only cause left for the refusal.
  Config config;
  qmx_context_s ctx;
  ZadSweepResult r;
  EXPECT_EQ(pls_sweep(ctx, config, d, smoothing_and_detrend_chains(), {1}, r), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "ZAD PLS moment batch path requires score_only");
}

// Cross-validated PLS1 from fold moments, or the GCV proxy of the all-row fits alone.
TEST(ZadPlsMomentSweep, BothScoreModes) {
  const Data d(64, 12, 1, 504);
  const std::vector<int32_t> counts{1, 2, 3};
  for (const int32_t mode : {0, 1}) {
    const std::string what = "mode " + std::to_string(mode);
    Config config;
    config.zad_score_only = 1;
    config.zad_pls_score_mode = mode;
    qmx_context_s ctx;
    ZadSweepResult r;
    ASSERT_EQ(pls_sweep(ctx, config, d, smoothing_and_detrend_chains(), counts, r), QMX_STATUS_OK)
        << what << ": " << ctx.error;
    expect_complete(r, d, what);
    EXPECT_EQ(r.zad_pls_score_mode, mode) << what;
    EXPECT_EQ(r.cv, 4) << what;
    EXPECT_EQ(r.selected_head_id, 1) << what;
    // Two chains times three counts give six candidates in both modes.
    EXPECT_EQ(r.n_pls_operator_moment_candidates, 6) << what;
    if (mode == 1) {
      EXPECT_EQ(r.n_pls_gcv_proxy_candidates, 6) << what;
      // One all-row fit per chain serves its three counts, hence 2 fits for 6 candidates.
      EXPECT_EQ(r.n_pls_gcv_proxy_fits, 2) << what;
      EXPECT_EQ(r.n_pls_gcv_proxy_batch_calls, 1) << what;
      EXPECT_EQ(r.n_pls_gcv_proxy_batch_jobs, 2) << what;
      EXPECT_EQ(r.n_pls_moment_cv_fits, 0) << what;
    } else {
      EXPECT_EQ(r.n_pls_gcv_proxy_candidates, 0) << what;
      EXPECT_EQ(r.n_pls_moment_score_batch_calls, 1) << what;
      EXPECT_EQ(r.n_pls_moment_score_batch_jobs, 8) << what;
      // One fit per chain and fold covers the three counts, so 2 chains times 4 folds make 8 fits
      // and not 24.
      EXPECT_EQ(r.n_pls_moment_cv_fits, 8) << what;
    }
  }
}

}  // namespace

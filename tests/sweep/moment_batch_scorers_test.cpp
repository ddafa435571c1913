// The score-only batch scorers over many moment sets: agreement with the single-set
// scorers, their checks, per-chain failures and jobs that run out of memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "support/alloc_failure.hpp"
#include "sweep/moment_scorers.hpp"
#include "sweep/sweep_test_support.hpp"

namespace {

using qmx::core::Config;
using qmx::core::MomentStats;
using qmx::core::SweepResult;
using sweep_test::Data;
using sweep_test::FoldMoments;
using sweep_test::table_column;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kN = 24;

// Rows are dealt out in turn, so fold 0 holds rows 0, 4, 8, 12, 16 and 20, and a fold trains on
// the other 18.
const std::vector<int32_t> kFolds = [] {
  std::vector<int32_t> f;
  for (int32_t i = 0; i < kN; ++i) f.push_back(i % 4);
  return f;
}();

FoldMoments chain(const Data& d) { return sweep_test::fold_moments(d.X, d.Y, d.n, d.p, d.q, kFolds); }

Config scores_only() {
  Config c;
  c.zad_score_only = 1;
  return c;
}

// Every field equal, the batch counters apart.
void expect_same_but_batch_counters(const SweepResult& a, const SweepResult& b, const std::string& what) {
  // EXPECT instead of ASSERT, so one run reports each field that differs. Doubles are compared
  // exactly: the batch path must reproduce the single path to the last bit. A NaN in either record
  // would fail here, since NaN equals nothing.
  EXPECT_EQ(a.n_samples, b.n_samples) << what;
  EXPECT_EQ(a.n_features, b.n_features) << what;
  EXPECT_EQ(a.n_targets, b.n_targets) << what;
  EXPECT_EQ(a.cv, b.cv) << what;
  EXPECT_EQ(a.n_candidates, b.n_candidates) << what;
  EXPECT_EQ(a.selected_candidate_id, b.selected_candidate_id) << what;
  EXPECT_EQ(a.selected_head_id, b.selected_head_id) << what;
  EXPECT_EQ(a.selected_param, b.selected_param) << what;
  EXPECT_EQ(a.selected_cv_rmse, b.selected_cv_rmse) << what;
  EXPECT_EQ(a.score_only, b.score_only) << what;
  // The table pairs a counter's name with a pointer to its member, so a counter added there is
  // compared with no change here. The filter goes by name alone: one with "batch" in its name is
  // skipped.
  for (const auto& counter : qmx::core::kSweepCounters) {
    if (std::strstr(counter.name, "batch") != nullptr) continue;
    EXPECT_EQ(a.*counter.field, b.*counter.field) << what << ": " << counter.name;
  }
  EXPECT_EQ(a.candidate_scores, b.candidate_scores) << what;
  EXPECT_TRUE(a.coefficients.empty() && b.coefficients.empty()) << what;
}

// all[c] and held_out[c] describe the same chain, and add() keeps the two lists in step.
// RefusedCalls breaks that pairing on purpose by growing held_out alone.
struct Batches {
  std::vector<MomentStats> all;
  std::vector<std::vector<MomentStats>> held_out;
  void add(const FoldMoments& m) {
    all.push_back(m.all);
    held_out.push_back(m.held_out);
  }
};

// Runs the three batch scorers on one chain and then on two, and holds each record against the
// single-set scorer's for the same moments. A chain's scores therefore may not depend on how many
// chains share the call.
TEST(MomentBatchScorers, EachChainEqualsTheSingleSetScorer) {
  const Data a(kN, 6, 1, 101), b(kN, 6, 1, 102);
  const FoldMoments ma = chain(a), mb = chain(b);
  const double lambdas[] = {0.05, 0.5, 5.0};
  const int32_t counts[] = {1, 3, 2};
  for (const size_t C : {1u, 2u}) {
    Batches batch;
    batch.add(ma);
    if (C == 2) batch.add(mb);
    qmx_context_s ctx;
    std::vector<SweepResult> ridge, pls, gcv;
    ASSERT_EQ(qmx::core::score_ridge_moment_sweeps_score_only(&ctx, scores_only(), batch.all, batch.held_out, lambdas,
                                                              3, ridge),
              QMX_STATUS_OK)
        << ctx.error;
    ASSERT_EQ(
        qmx::core::score_pls1_moment_sweeps_score_only(&ctx, scores_only(), batch.all, batch.held_out, counts, 3, pls),
        QMX_STATUS_OK)
        << ctx.error;
    ASSERT_EQ(qmx::core::score_pls1_gcv_moment_screens_score_only(&ctx, scores_only(), batch.all, counts, 3, gcv),
              QMX_STATUS_OK)
        << ctx.error;
    ASSERT_EQ(ridge.size(), C);
    ASSERT_EQ(pls.size(), C);
    ASSERT_EQ(gcv.size(), C);
    for (size_t c = 0; c < C; ++c) {
      const FoldMoments& m = c == 0 ? ma : mb;
      // Reused for three calls in a row, so a scorer that did not reset its record would show the
      // previous scorer's counters in the next comparison.
      SweepResult single;
      const std::string what = std::to_string(C) + " chains, chain " + std::to_string(c);
      ASSERT_EQ(qmx::core::score_ridge_moment_sweep(&ctx, scores_only(), m.all, m.held_out, lambdas, 3, single),
                QMX_STATUS_OK);
      expect_same_but_batch_counters(ridge[c], single, what + " Ridge");
      ASSERT_EQ(qmx::core::score_pls1_moment_sweep(&ctx, scores_only(), m.all, m.held_out, counts, 3, single),
                QMX_STATUS_OK);
      expect_same_but_batch_counters(pls[c], single, what + " PLS1");
      ASSERT_EQ(qmx::core::score_pls1_gcv_moment_screen(&ctx, scores_only(), m.all, counts, 3, single), QMX_STATUS_OK);
      expect_same_but_batch_counters(gcv[c], single, what + " GCV");
    }
    // The batch counters go to the first chain only.
    const int64_t chains = static_cast<int64_t>(C);
    EXPECT_EQ(ridge[0].n_ridge_moment_score_batch_calls, 1);
    // One job per chain, penalty and fold: two chains give 2 * 3 * 4 = 24.
    EXPECT_EQ(ridge[0].n_ridge_moment_score_batch_jobs, chains * 3 * 4);
    EXPECT_EQ(pls[0].n_pls_moment_score_batch_calls, 1);
    // One job per chain and fold, 8 for two chains. The three counts do not multiply the work, as
    // a fit with 3 components contains those with 1 and 2.
    EXPECT_EQ(pls[0].n_pls_moment_score_batch_jobs, chains * 4);
    EXPECT_EQ(gcv[0].n_pls_gcv_proxy_batch_calls, 1);
    EXPECT_EQ(gcv[0].n_pls_gcv_proxy_batch_jobs, chains);
    if (C == 2) {
      // Counters are not negative, so a zero sum means both are zero. Adding up the records of a
      // call then counts the batch once.
      EXPECT_EQ(ridge[1].n_ridge_moment_score_batch_calls + ridge[1].n_ridge_moment_score_batch_jobs, 0);
      EXPECT_EQ(pls[1].n_pls_moment_score_batch_calls + pls[1].n_pls_moment_score_batch_jobs, 0);
      EXPECT_EQ(gcv[1].n_pls_gcv_proxy_batch_calls + gcv[1].n_pls_gcv_proxy_batch_jobs, 0);
    }
  }
}

// The exact message tells which check fired, so the table also pins the order of the checks where
// a case breaks more than one rule.
TEST(MomentBatchScorers, RefusedCalls) {
  const FoldMoments good = chain(Data(kN, 6, 1, 111)), narrow = chain(Data(kN, 5, 1, 112));
  const FoldMoments two = chain(Data(kN, 6, 2, 113));
  Batches ok, mixed_p, short_folds, whole, targets;
  ok.add(good);
  mixed_p.add(good);
  mixed_p.add(narrow);
  short_folds.add(good);
  short_folds.add(good);
  short_folds.held_out[1].pop_back();
  whole.add(good);
  // Fold 2 now claims all 24 rows as held out, which would leave 0 rows to train on.
  whole.held_out[0][2] = good.all;
  targets.add(two);
  Batches empty_p;
  // A default-constructed set, together with an empty fold list. The expected message is the one
  // about p, so that check has to come before the one for held-out folds.
  empty_p.all.resize(1);
  empty_p.held_out.resize(1);
  Batches no_folds = ok;
  no_folds.held_out[0].clear();
  Batches unpaired = ok;
  unpaired.held_out.push_back(good.held_out);
  // full keeps the default config, which does not ask for scores only. simpls does ask for it, so
  // its cases get past that check and fail on the solver.
  Config full, simpls = scores_only();
  simpls.solver = QMX_SOLVER_SIMPLS;
  const double negative[] = {-1.0};
  // Above both limits of PLS1, p = 6 and the 18 training rows. For GCV the bound is min(6, 23) =
  // 6.
  const int32_t too_many[] = {19};
  enum Batch { kRidge, kPls1, kGcv };
  struct Case {
    const char* name;
    Batch batch;
    Config config;
    const Batches& sets;
    // Untyped because the penalties are double and the component counts int32_t; the switch below
    // casts it back by batch, so a case must pair the two correctly. Null with length 0 is no
    // refusal in itself; null with a length of 1 or -1 is.
    const void* grid;
    int64_t n_grid;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"Ridge: not scores only", kRidge, full, ok, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "ridge moment batch score requires score_only"},
      {"Ridge: sizes differ", kRidge, scores_only(), unpaired, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "ridge moment batch score all/held-out sizes differ"},
      {"Ridge: grid missing", kRidge, scores_only(), ok, nullptr, 1, QMX_STATUS_INVALID_ARGUMENT,
       "ridge moment batch score invalid ridge_lambdas/n_ridge_lambdas"},
      {"Ridge: empty chain 0", kRidge, scores_only(), empty_p, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "ridge moment batch score requires p>0 and q>0"},
      {"Ridge: no held-out fold", kRidge, scores_only(), no_folds, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "ridge moment batch score requires at least one held-out fold"},
      {"Ridge: chains of different p", kRidge, scores_only(), mixed_p, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "ridge moment batch score received inconsistent all-sample moments"},
      {"Ridge: fold counts differ", kRidge, scores_only(), short_folds, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "ridge moment batch score fold counts differ"},
      {"Ridge: held-out set of every row", kRidge, scores_only(), whole, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "ridge moment batch score received inconsistent held-out moments"},
      {"Ridge: negative penalty", kRidge, scores_only(), ok, negative, 1, QMX_STATUS_INVALID_ARGUMENT,
       "ridge moment batch score lambdas must be finite and >= 0"},
      {"PLS1: not scores only", kPls1, full, ok, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 moment batch score requires score_only"},
      {"PLS1: sizes differ", kPls1, scores_only(), unpaired, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 moment batch score all/held-out sizes differ"},
      {"PLS1: SIMPLS", kPls1, simpls, ok, nullptr, 0, QMX_STATUS_UNSUPPORTED,
       "PLS1 moment batch score supports NIPALS regression deflation only"},
      {"PLS1: grid missing", kPls1, scores_only(), ok, nullptr, 1, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 moment batch score invalid components payload"},
      {"PLS1: empty chain 0", kPls1, scores_only(), empty_p, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 moment batch score requires p>0"},
      {"PLS1: no held-out fold", kPls1, scores_only(), no_folds, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 moment batch score requires at least one held-out fold"},
      {"PLS1: chains of different p", kPls1, scores_only(), mixed_p, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 moment batch score received inconsistent all-sample moments"},
      {"PLS1: two targets", kPls1, scores_only(), targets, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 moment batch score received inconsistent all-sample moments"},
      {"PLS1: fold counts differ", kPls1, scores_only(), short_folds, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 moment batch score fold counts differ"},
      {"PLS1: held-out set of every row", kPls1, scores_only(), whole, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 moment batch score received inconsistent held-out moments"},
      {"PLS1: count above n_train", kPls1, scores_only(), ok, too_many, 1, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 moment batch score components must be in [1, min(p, n_train)]"},
      {"GCV: not scores only", kGcv, full, ok, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 GCV moment batch screen requires score_only"},
      {"GCV: SIMPLS", kGcv, simpls, ok, nullptr, 0, QMX_STATUS_UNSUPPORTED,
       "PLS1 GCV moment batch screen supports NIPALS regression deflation only"},
      {"GCV: grid missing", kGcv, scores_only(), ok, nullptr, -1, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 GCV moment batch screen invalid components payload"},
      {"GCV: empty chain 0", kGcv, scores_only(), empty_p, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 GCV moment batch screen requires p>0"},
      {"GCV: chains of different p", kGcv, scores_only(), mixed_p, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 GCV moment batch screen received inconsistent moments"},
      {"GCV: two targets", kGcv, scores_only(), targets, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 GCV moment batch screen received inconsistent moments"},
      {"GCV: count above p", kGcv, scores_only(), ok, too_many, 1, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 GCV moment batch screen components must be in [1, min(p, n-1)]"},
  };
  for (const Case& c : cases) {
    qmx_context_s ctx;
    // Starts with three records, so the emptiness checked below proves that the refused call
    // cleared the vector.
    std::vector<SweepResult> results(3);
    qmx_status_t s = QMX_STATUS_OK;
    switch (c.batch) {
      case kRidge:
        s = qmx::core::score_ridge_moment_sweeps_score_only(&ctx, c.config, c.sets.all, c.sets.held_out,
                                                            static_cast<const double*>(c.grid), c.n_grid, results);
        break;
      case kPls1:
        s = qmx::core::score_pls1_moment_sweeps_score_only(&ctx, c.config, c.sets.all, c.sets.held_out,
                                                           static_cast<const int32_t*>(c.grid), c.n_grid, results);
        break;
      case kGcv:
        s = qmx::core::score_pls1_gcv_moment_screens_score_only(&ctx, c.config, c.sets.all,
                                                                static_cast<const int32_t*>(c.grid), c.n_grid, results);
        break;
    }
    EXPECT_EQ(s, c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_TRUE(results.empty()) << c.name;
  }
  qmx_context_s ctx;
  std::vector<SweepResult> results(2);
  // Two empty lists agree in size, so the call is refused for having no chain and not by the size
  // check.
  EXPECT_EQ(qmx::core::score_ridge_moment_sweeps_score_only(&ctx, scores_only(), {}, {}, nullptr, 0, results),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "ridge moment batch score requires at least one chain");
  EXPECT_TRUE(results.empty());
}

// The scorers differ on a chain where nothing can be scored: Ridge and the GCV screen end the call
// with a numerical failure, while PLS1 returns OK and marks the chain in its record.
TEST(MomentBatchScorers, AChainWithoutAFiniteScore) {
  const Data good(kN, 3, 1, 121);
  // Chain 1: a zero column on the training rows of fold 0, so no penalty 0 solves there.
  Data singular(kN, 3, 1, 122);
  // Column 2 goes to zero on the 18 rows outside fold 0 and keeps its values on that fold's 6
  // rows. The training sets of the other folds include those 6 rows, so the column is not all zero
  // there.
  for (int64_t i = 0; i < kN; ++i)
    if (kFolds[i] != 0) singular.X[i * 3 + 2] = 0.0;
  // Chain 1 for PLS1: an integer y, constant: no component exists on any fold.
  Data flat(kN, 3, 1, 123);
  // Sums of 2.0 are exact: 18 training rows give 36, with squares 72 = 36 * 36 / 18, so centring
  // leaves exactly zero and no rounding residue that could pass for a component.
  for (double& y : flat.Y) y = 2.0;
  Batches ridge_sets, pls_sets;
  ridge_sets.add(chain(good));
  ridge_sets.add(chain(singular));
  pls_sets.add(chain(good));
  pls_sets.add(chain(flat));
  qmx_context_s ctx;
  std::vector<SweepResult> r;

  const double some[] = {0.0, 1.0};
  ASSERT_EQ(qmx::core::score_ridge_moment_sweeps_score_only(&ctx, scores_only(), ridge_sets.all, ridge_sets.held_out,
                                                            some, 2, r),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_TRUE(std::isfinite(r[0].candidate_scores[3]));
  // One unsolvable fold is enough to make the penalty's whole score infinite.
  EXPECT_EQ(table_column(r[1], 3)[0], kInf);
  EXPECT_EQ(r[1].selected_candidate_id, 1);

  const double zero[] = {0.0};
  // With 0.0 as the only candidate, chain 1 has nothing left to select, and that fails the whole
  // call although chain 0 can be scored.
  EXPECT_EQ(qmx::core::score_ridge_moment_sweeps_score_only(&ctx, scores_only(), ridge_sets.all, ridge_sets.held_out,
                                                            zero, 1, r),
            QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "ridge moment batch score: all candidates failed");
  // Even on this failure the vector holds one record per chain. The previous call had left r[1]
  // with candidate 1 selected, so the -1 below shows that the old records were replaced.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].selected_candidate_id, 0);  // filled before chain 1 failed
  EXPECT_EQ(r[1].n_samples, 0);              // still fresh
  EXPECT_EQ(r[1].selected_candidate_id, -1);

  // PLS1: such a chain is reported, not refused.
  const int32_t counts[] = {1, 2};
  ASSERT_EQ(qmx::core::score_pls1_moment_sweeps_score_only(&ctx, scores_only(), pls_sets.all, pls_sets.held_out, counts,
                                                           2, r),
            QMX_STATUS_OK)
      << ctx.error;
  // The failed Ridge call left its message in this context, so an empty text shows that success
  // clears it.
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(r[1].selected_candidate_id, -1);
  EXPECT_EQ(r[1].selected_head_id, 1);
  EXPECT_EQ(r[1].selected_cv_rmse, kInf);
  EXPECT_EQ(table_column(r[1], 3), (std::vector<double>{kInf, kInf}));
  // The joint fit failed on chain 1, so chain 0 was served fold by fold: same scores, no batch counters.
  SweepResult single;
  ASSERT_EQ(
      qmx::core::score_pls1_moment_sweep(&ctx, scores_only(), pls_sets.all[0], pls_sets.held_out[0], counts, 2, single),
      QMX_STATUS_OK);
  EXPECT_EQ(table_column(r[0], 3), table_column(single, 3));
  EXPECT_EQ(r[0].n_pls_moment_score_batch_calls, 0);

  // GCV: an all-row error driven below zero for chain 1's only count ends the batch.
  std::vector<MomentStats> all = pls_sets.all;
  // Both chains now have the same moments, so the edit of yty below is the one difference between
  // success and failure.
  all[1] = chain(good).all;
  std::vector<SweepResult> honest;
  const int32_t one[] = {1};
  ASSERT_EQ(qmx::core::score_pls1_gcv_moment_screens_score_only(&ctx, scores_only(), all, one, 1, honest),
            QMX_STATUS_OK);
  // The screen's score is sqrt(sse / n) / (1 - k / n). For k = 1 and n = 24 the divisor is 23 /
  // 24, and the next line solves for sse.
  const double g = 1.0 - 1.0 / kN;
  const double sse = honest[1].selected_cv_rmse * honest[1].selected_cv_rmse * kN * g * g;
  // The error falls by what yty loses, as the fit's share of it comes from the other moments,
  // which stay as they were; here it lands near -1e-6.
  all[1].yty[0] -= sse + 1e-6;  // still above the one-component residual the fit needs
  EXPECT_EQ(qmx::core::score_pls1_gcv_moment_screens_score_only(&ctx, scores_only(), all, one, 1, r),
            QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "PLS1 GCV moment batch screen: all candidates failed");
  EXPECT_EQ(r[0].selected_candidate_id, 0);
  EXPECT_EQ(r[1].selected_candidate_id, -1);
}

// Looks for the allocation whose failure happens inside a job, and checks that the job's error
// reaches the caller as a status with the batch's own message.
TEST(MomentBatchScorers, AJobThatRunsOutOfMemoryEndsTheCall) {
  const Data a(kN, 5, 1, 131), b(kN, 5, 1, 132);
  Batches sets;
  sets.add(chain(a));
  sets.add(chain(b));
  const double lambdas[] = {0.1, 1.0};
  const int32_t counts[] = {1, 2};
  using Run = std::function<qmx_status_t(qmx_context_s&, std::vector<SweepResult>&)>;
  const struct {
    const char* message;
    Run run;
  } batches[] = {
      {"out of memory while fitting ridge moment batch job",
       [&](qmx_context_s& ctx, std::vector<SweepResult>& r) {
         return qmx::core::score_ridge_moment_sweeps_score_only(&ctx, scores_only(), sets.all, sets.held_out, lambdas,
                                                                2, r);
       }},
      {"out of memory while scoring PLS1 moment batch chain",
       [&](qmx_context_s& ctx, std::vector<SweepResult>& r) {
         return qmx::core::score_pls1_moment_sweeps_score_only(&ctx, scores_only(), sets.all, sets.held_out, counts, 2,
                                                               r);
       }},
  };
  for (const auto& batch : batches) {
    // Fail each allocation in turn: a failure inside a job is that job's status 9; one
    // outside the jobs propagates.
    bool seen = false;
    // Each pass lets the failure come one allocation later. The bound of 4000 ends the search if
    // the message never appears, and seen then fails the test.
    for (long after = 0; after < 4000 && !seen; ++after) {
      qmx_context_s ctx;
      std::vector<SweepResult> r;
      qmx_status_t s = QMX_STATUS_OK;
      try {
        // Lives only inside the try block, so it is gone before the handler and the checks run;
        // building their messages allocates too.
        qmx::testing::FailAllocation fail(after);
        s = batch.run(ctx, r);
      } catch (const std::bad_alloc&) {
        continue;
      }
      // An OK pass says nothing about a failing job, so the search moves on. A status other than
      // OK or out of memory ends the test at the ASSERT.
      if (s == QMX_STATUS_OK) continue;
      ASSERT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << batch.message << " after " << after << ": " << ctx.error;
      seen = std::strcmp(ctx.error, batch.message) == 0;
    }
    EXPECT_TRUE(seen) << batch.message;
  }
}

}  // namespace

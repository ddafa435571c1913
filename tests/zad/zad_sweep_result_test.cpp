// The ZAD sweep record's bookkeeping: candidate rows and route codes, the moment sweeps'
// counters, the chain descriptor written back, and the selection rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zad/zad_sweep_test_support.hpp"

namespace {

using namespace zad_sweep_test;
using qmx::core::SweepResult;
using qmx::core::zad::OperatorMomentRoute;
using qmx::core::zad::ZadSelection;

TEST(ZadSweepRecord, FreshRecordHasNoSelectionAndZeroCounters) {
  const ZadSweepResult r;
  // The counters are reached through a table of member pointers, so a counter added to
  // kZadSweepCounters is checked here without touching the test.
  for (const auto& c : qmx::core::kZadSweepCounters) EXPECT_EQ(r.*c.field, 0) << c.name;
  // Candidate, chain and head ids start at 0, so 0 could not mean "nothing selected"; the record
  // uses -1 for all four.
  EXPECT_EQ(r.selected_candidate_id, -1);
  EXPECT_EQ(r.selected_chain_id, -1);
  EXPECT_EQ(r.selected_sweep_candidate_id, -1);
  EXPECT_EQ(r.selected_head_id, -1);
  EXPECT_TRUE(r.candidate_scores.empty() && r.chain_offsets.empty());
}

// Codes 0 to 3 are stored as given, while 5 and -1 lie outside that range and must be stored as 0.
TEST(ZadSweepRecord, AppendedRowsKeepTheirRouteOrZero) {
  ZadSweepResult r;
  const struct {
    int32_t route;
    int32_t stored;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {5, 0}, {-1, 0}};
  int64_t id = 0;
  for (const auto& c : cases) {
    qmx::core::zad::append_candidate(r, id, 7, 1.0, 3.0, 0.25, static_cast<OperatorMomentRoute>(c.route));
    EXPECT_EQ(r.candidate_routes.back(), c.stored) << "route " << c.route;
    ++id;
  }
  // Each row takes five consecutive doubles: candidate id, chain id, head, parameter, score. This
  // is why the tests read the score as column 4.
  const std::vector<double> first(r.candidate_scores.begin(), r.candidate_scores.begin() + 5);
  EXPECT_EQ(first, (std::vector<double>{0.0, 7.0, 1.0, 3.0, 0.25}));
}

// Every sweep counter gets a distinct value; the Ridge accounting must add exactly the ten
// Ridge fit counters, the PLS accounting the ten PLS fit counters, the proxy-candidate
// counter and the seven proxy and final-fit counters, each into the field of its name.
TEST(ZadSweepRecord, CountersAreAddedByNameAndHead) {
  SweepResult sweep;
  std::map<std::string, int64_t> value;
  int64_t v = 1;
  // Doubling gives each counter its own bit (1, 2, 4, ...), so a field that received another
  // counter's value, or a sum of two, shows a wrong number. The last doubling still has to fit in
  // int64_t, which limits the table to 62 entries.
  for (const auto& c : qmx::core::kSweepCounters) {
    sweep.*c.field = v;
    value[c.name] = v;
    v *= 2;
  }
  ZadSweepResult ridge, pls;
  qmx::core::zad::account_ridge_fit_counters(ridge, sweep);
  // The second call shows that accounting adds to the record and does not overwrite it, hence the
  // factor 2 expected for Ridge below.
  qmx::core::zad::account_ridge_fit_counters(ridge, sweep);
  qmx::core::zad::account_pls_fit_counters(pls, sweep);
  int ridge_count = 0, pls_count = 0;
  for (const auto& c : qmx::core::kZadSweepCounters) {
    const std::string name = c.name;
    if (value.count(name) == 0) {  // a candidate-route or cache counter
      EXPECT_EQ(ridge.*c.field, 0) << name;
      EXPECT_EQ(pls.*c.field, 0) << name;
      continue;
    }
    // rfind with position 0 can match only at the start of the name, so this is a prefix test.
    const bool is_ridge = name.rfind("n_ridge_", 0) == 0;
    EXPECT_EQ(ridge.*c.field, is_ridge ? 2 * value[name] : 0) << name;
    EXPECT_EQ(pls.*c.field, is_ridge ? 0 : value[name]) << name;
    (is_ridge ? ridge_count : pls_count) += 1;
  }
  // The totals keep the loop from passing emptily if names stop matching between the two tables;
  // 18 is 10 fit counters, 1 proxy-candidate counter and 7 others.
  EXPECT_EQ(ridge_count, 10);
  EXPECT_EQ(pls_count, 18);
}

TEST(ZadSweepRecord, CompactBankDescriptor) {
  ZadSweepResult r;
  qmx::core::zad::export_chain_descriptor(qmx::core::zad::build_bank(0), r);
  // Chain c owns operators offsets[c] up to offsets[c + 1]. Nine chains have one operator and the
  // last three have two, 9 + 3 * 2 = 15, so chain 9 is the kinds {7, 9} at positions 9 and 10.
  EXPECT_EQ(r.chain_offsets, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 13, 15}));
  EXPECT_EQ(r.op_kinds, (std::vector<int32_t>{0, 7, 7, 8, 8, 9, 9, 10, 15, 7, 9, 7, 10, 8, 15}));
  // One offset per operator plus a closing one, 15 + 1, and the closing one equals the number of
  // parameters.
  ASSERT_EQ(r.param_offsets.size(), 16u);
  EXPECT_EQ(r.param_offsets.back(), 27);
  EXPECT_EQ(r.chain_params.size(), 27u);
  // Written twice, the arrays are replaced, not extended; read back, the same chains.
  qmx::core::zad::export_chain_descriptor(qmx::core::zad::build_bank(0), r);
  EXPECT_EQ(r.chain_offsets.size(), 13u);
  std::vector<qmx::core::zad::ChainSpec> back;
  qmx_context_s ctx;
  ASSERT_EQ(qmx::core::zad::build_chains_from_descriptor(&ctx, r.chain_offsets.data(), 13, r.op_kinds.data(), 15,
                                                         r.param_offsets.data(), 16, r.chain_params.data(), 27, back),
            QMX_STATUS_OK);
  const auto bank = qmx::core::zad::build_bank(0);
  ASSERT_EQ(back.size(), bank.size());
  for (size_t c = 0; c < bank.size(); ++c) {
    EXPECT_EQ(back[c].id, bank[c].id);
    ASSERT_EQ(back[c].ops.size(), bank[c].ops.size());
    for (size_t k = 0; k < bank[c].ops.size(); ++k) {
      EXPECT_EQ(back[c].ops[k].kind, bank[c].ops[k].kind);
      EXPECT_EQ(back[c].ops[k].params, bank[c].ops[k].params);
    }
  }
}

// Only a finite score strictly below the current best wins. Offer 2 (0.5) wins first, its equal at
// 3 is refused, -inf is refused although it is lower, and offer 5 (0.4) wins over 0.5, which makes
// two improvements.
TEST(ZadSweepRecord, SelectionKeepsTheFirstOfEqualFiniteScores) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  ZadSweepResult r;
  ZadSelection s;
  const struct {
    double score;
    bool wins;
  } offers[] = {{nan, false}, {inf, false}, {0.5, true}, {0.5, false}, {-inf, false}, {0.4, true}, {0.4, false}};
  for (int64_t i = 0; i < static_cast<int64_t>(std::size(offers)); ++i) {
    EXPECT_EQ(s.offer(r, i, 3, i, 1.0, 2.0, offers[i].score), offers[i].wins) << "offer " << i;
  }
  EXPECT_EQ(r.selected_candidate_id, 5);
  EXPECT_EQ(s.improvements(), 2);
}

// Two identical chains score alike: the first one's rows stay selected.
TEST(ZadSweepRecord, EqualChainsKeepTheFirstChainSelected) {
  const Data d(48, 8, 1, 301);
  for (const int32_t policy : {0, 1}) {
    Call call;
    call.config.zad_moment_policy = policy;
    qmx_context_s ctx;
    ZadSweepResult r;
    ASSERT_EQ(call.chains(ctx, d.x(), d.y(), describe({{op(QMX_OPERATOR_IDENTITY)}, {op(QMX_OPERATOR_IDENTITY)}}), r),
              QMX_STATUS_OK)
        << ctx.error;
    expect_complete(r, d, "policy " + std::to_string(policy));
    EXPECT_EQ(r.selected_chain_id, 0) << policy;
    const std::vector<double> scores = column(r, 4);
    const size_t half = scores.size() / 2;
    // Rows are grouped by chain, so half + i is the same candidate on the second chain. The
    // comparison is exact because a last-digit difference could let the second chain win.
    for (size_t i = 0; i < half; ++i) EXPECT_EQ(scores[i], scores[half + i]) << policy << " row " << i;
  }
}

// Chains that start with the same operator share the transformed prefix.
TEST(ZadSweepRecord, PrefixCacheCountsAreReported) {
  const Data d(64, 12, 1, 302);
  Call call;
  call.heads = 1;
  qmx_context_s ctx;
  ZadSweepResult r;
  const Descriptor chains = describe({{op(QMX_OPERATOR_DETREND, {1})},
                                      {op(QMX_OPERATOR_DETREND, {1}), op(QMX_OPERATOR_SAVGOL_DERIVATIVE, {7, 2, 1})},
                                      {op(QMX_OPERATOR_DETREND, {1}), op(QMX_OPERATOR_FINITE_DIFFERENCE, {1})}});
  ASSERT_EQ(call.chains(ctx, d.x(), d.y(), chains, r), QMX_STATUS_OK) << ctx.error;
  // The three chains hold five operators. The first detrend, the derivative and the difference are
  // computed, giving 3 misses; the detrend of the second and third chains is reused, giving 2
  // hits.
  EXPECT_EQ(r.n_moment_prefix_cache_misses, 3);
  EXPECT_EQ(r.n_moment_prefix_cache_hits, 2);
}

}  // namespace

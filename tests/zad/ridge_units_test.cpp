// The ZAD chain sweep on 26 x 20 rows whose columns are in units 1e-6 .. 1e6, X unscaled,
// every training fold tall (the sweep's test fixture). The identity chain's moment records
// carry only the largest penalty (1e4); its penalties 1e-8 and 1e-4 were scored +inf and the
// others off the exact fits. The chain is now scored on its rows and every penalty as the
// exact per-fold Ridge scores it, with the Ridge head alone (the Ridge operator-moment sweep,
// chain by chain or in one batch) or beside the PLS head (the hybrid route). Under forced
// moments the rows are not read: a penalty the records do not carry scores +inf.
// References: the exact Ridge of each fold's rows in 200-bit arithmetic
// (fixtures/gen_ridge_units_cv.py).
//
// The detrend chains on 26 x 20 columns in units 1e-6 .. 1e6 (N(1, 1) in each unit): a
// detrended column is dominated by the large columns' trend, and its records keep the small
// columns' part only in directions far below what they round to. Their records, and the
// transformed rows' own, were taken to carry a penalty whose system was only just above that
// rounding: scores 3e-5 off the exact ones, and by another amount with the rows in another order.
// On 25 x 22 rows alike (training folds of fewer rows than columns, the dual form) the Gram
// matrix's solve was taken to carry the penalties 0.1 and 10, though its rounding lies far
// above those directions: scores 6e-4 .. 3e-6 off.
// References: fixtures/gen_zad_detrend_units.py (the exact Ridge of each fold's detrended rows).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/ridge_units_cv_ref.hpp"
#include "fixtures/zad_detrend_units_ref.hpp"
#include "zad/zad_sweep_test_support.hpp"

namespace {

namespace ref = ridge_units_cv_ref;
using namespace zad_sweep_test;

constexpr int64_t kLambdas = sizeof(ref::kLambdas) / sizeof(ref::kLambdas[0]);

// The Ridge rows' scores, in grid order.
std::vector<double> ridge_scores(const ZadSweepResult& r) {
  std::vector<double> out;
  const std::vector<double> heads = column(r, 2), scores = column(r, 4);
  for (size_t i = 0; i < heads.size(); ++i) {
    if (heads[i] == 0.0) out.push_back(scores[i]);
  }
  return out;
}

TEST(ZadRidgeUnits, EveryPenaltyScoredAsTheExactPerFoldFit) {
  const std::vector<double> X(ref::kX, ref::kX + ref::kN * ref::kP), y(ref::kY, ref::kY + ref::kN);
  const Descriptor identity = describe({{op(QMX_OPERATOR_IDENTITY, {})}});
  const struct {
    const char* name;
    int32_t heads, policy, score_only;
  } runs[] = {
      {"Ridge head, chain by chain", 1, 0, 0}, {"Ridge head, one batch", 1, 0, 1},
      {"both heads", 3, 0, 0},                 {"both heads, scores only", 3, 0, 1},
      {"Ridge head, forced moments", 1, 2, 0}, {"both heads, forced moments", 3, 2, 1},
  };
  for (const auto& run : runs) {
    Call call;
    call.config.scale_x = 0;
    call.config.zad_moment_policy = run.policy;
    call.config.zad_score_only = run.score_only;
    call.heads = run.heads;
    call.cv = 0;
    call.fold_ids.assign(ref::kTallFolds, ref::kTallFolds + ref::kN);
    call.lambdas.assign(ref::kLambdas, ref::kLambdas + kLambdas);
    qmx_context_s ctx;
    ZadSweepResult r;
    ASSERT_EQ(call.chains(ctx, moments_test::view(X, ref::kN, ref::kP), moments_test::view(y, ref::kN, 1), identity, r),
              QMX_STATUS_OK)
        << run.name << ": " << ctx.error;
    const std::vector<double> scores = ridge_scores(r);
    ASSERT_EQ(scores.size(), static_cast<size_t>(kLambdas)) << run.name;
    const bool forced = run.policy == 2;
    for (int64_t k = 0; k < kLambdas; ++k) {
      const double want = ref::kTallFoldsRmse[k];
      if (forced && k + 1 < kLambdas) {
        EXPECT_EQ(scores[k], INFINITY) << run.name << ", penalty " << ref::kLambdas[k];
      } else {
        EXPECT_NEAR(scores[k], want, 1e-9 * want) << run.name << ", penalty " << ref::kLambdas[k];
      }
    }
    // Scored on its rows, the chain's Ridge rows carry the materialized route.
    const std::vector<int32_t> routes = routes_of_head(r, 0);
    EXPECT_EQ(routes, std::vector<int32_t>(kLambdas, forced ? routes[0] : 0)) << run.name;
    if (forced) {
      EXPECT_NE(routes[0], 0) << run.name;
    }
  }
}

// Every route and both row orders score the identity and detrend chains as the exact per-fold
// fits do, on tall training folds and on folds of fewer rows than columns.
TEST(ZadRidgeUnits, DetrendChainsScoredAsTheExactPerFoldFitInEitherRowOrder) {
  namespace dt = zad_detrend_units_ref;
  constexpr int64_t kPenalties = sizeof(dt::kLambdas) / sizeof(dt::kLambdas[0]);
  const struct {
    const char* name;
    int64_t n, p;
    const double *X, *y;
    const int32_t *folds, *order;
    const double* rmse;
  } sets[] = {
      {"26 x 20", dt::kN, dt::kP, dt::kX, dt::kY, dt::kFolds, dt::kOrder, dt::kRmse},
      {"25 x 22", dt::kWideN, dt::kWideP, dt::kWideX, dt::kWideY, dt::kWideFolds, dt::kWideOrder, dt::kWideRmse},
  };
  const Descriptor chains = describe({{op(QMX_OPERATOR_IDENTITY, {})},
                                      {op(QMX_OPERATOR_DETREND, {1})},
                                      {op(QMX_OPERATOR_DETREND, {2})}});
  const struct {
    const char* name;
    int32_t heads, score_only;
  } runs[] = {
      {"Ridge head, chain by chain", 1, 0},
      {"Ridge head, one batch", 1, 1},
      {"both heads", 3, 0},
      {"both heads, scores only", 3, 1},
  };
  for (const auto& set : sets) {
    const int64_t n = set.n, p = set.p;
    const std::vector<double> X(set.X, set.X + n * p), y(set.y, set.y + n);
    std::vector<double> Xp, yp;
    std::vector<int32_t> folds_p;
    for (int64_t i = 0; i < n; ++i) {
      const int64_t from = set.order[i];
      Xp.insert(Xp.end(), X.begin() + from * p, X.begin() + (from + 1) * p);
      yp.push_back(y[from]);
      folds_p.push_back(set.folds[from]);
    }
    for (const auto& run : runs) {
      for (const bool permuted : {false, true}) {
        const std::string what = std::string(set.name) + ", " + run.name +
                                 (permuted ? ", rows permuted within folds" : ", rows in order");
        Call call;
        call.config.scale_x = 0;
        call.config.zad_score_only = run.score_only;
        call.heads = run.heads;
        call.cv = 0;
        call.fold_ids = permuted ? folds_p : std::vector<int32_t>(set.folds, set.folds + n);
        call.lambdas.assign(dt::kLambdas, dt::kLambdas + kPenalties);
        qmx_context_s ctx;
        ZadSweepResult r;
        ASSERT_EQ(call.chains(ctx, moments_test::view(permuted ? Xp : X, n, p),
                              moments_test::view(permuted ? yp : y, n, 1), chains, r),
                  QMX_STATUS_OK)
            << what << ": " << ctx.error;
        const std::vector<double> scores = ridge_scores(r);
        ASSERT_EQ(scores.size(), static_cast<size_t>(3 * kPenalties)) << what;
        for (int64_t k = 0; k < 3 * kPenalties; ++k) {
          const double want = set.rmse[k];
          const std::string where = what + ", chain " + std::to_string(k / kPenalties) + ", penalty " +
                                    std::to_string(dt::kLambdas[k % kPenalties]);
          EXPECT_NEAR(scores[k], want, 1e-9 * want) << where;
        }
      }
    }
  }
}

}  // namespace

// The ZAD chain sweep driver: which route scores which candidates under each policy and
// shape, the fold and switch refusals, the Ridge eligibility tests, and the refusal of a
// preprocessing pipeline for the PLS head.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "sweep/moment_sweep.hpp"
#include "virazo/pipeline.h"
#include "zad/zad_sweep_test_support.hpp"

namespace {

using namespace zad_sweep_test;

constexpr char kNoRoute[] =
    "ZAD force_moments policy rejected materialized screen fallback: requested chain/head grid has no complete "
    "operator-moment route";

// Tall: 96 rows in 4 folds leave 72 training rows, at least 4p for p = 16. Not tall: p = 30
// (72 >= p but < 4p). Wide: 20 rows in 4 folds leave 15 training rows, fewer than p = 40.
const Data& tall() {
  static const Data d(96, 16, 1, 401);
  return d;
}
const Data& medium() {
  static const Data d(96, 30, 1, 402);
  return d;
}
const Data& wide() {
  static const Data d(20, 40, 1, 403);
  return d;
}

struct RouteCase {
  const char* name;
  const Data& (*data)();
  int32_t policy;
  int32_t heads;
  int32_t score_only;
  std::vector<int32_t> ridge_routes;  // per Ridge row, smoothing chain's rows first
  std::vector<int32_t> pls_routes;
  // Counters that tell the route apart.
  std::map<std::string, int64_t> counters;
};

TEST(ZadSweepRoutes, PolicyAndShapeChooseTheRoute) {
  const std::vector<int32_t> none4{0, 0, 0, 0}, moments4{2, 2, 3, 3};
  const RouteCase cases[] = {
      {"materialized policy", tall, 1, 3, 0, none4, none4, {{"n_materialized_candidates", 8}}},
      {"hybrid on tall data", tall, 0, 3, 0, moments4, moments4, {{"n_banded_operator_moment_candidates", 4}}},
      {"hybrid, PLS on rows below 4p", medium, 0, 3, 0, moments4, none4, {{"n_pls_materialized_candidates", 4}}},
      {"wide data materialized", wide, 0, 3, 0, none4, none4, {{"n_ridge_dual_materialized_cv_fits", 16}}},
      {"Ridge sweep per chain", tall, 0, 1, 0, moments4, {}, {{"n_ridge_moment_score_batch_calls", 0}}},
      {"Ridge sweep batch", tall, 0, 1, 1, moments4, {}, {{"n_ridge_moment_score_batch_calls", 1}}},
      {"PLS score sweep", tall, 0, 2, 1, {}, moments4, {{"n_pls_moment_score_batch_calls", 1}}},
      {"PLS on not-tall data materialized", medium, 0, 2, 1, {}, none4, {{"n_pls_moment_score_batch_calls", 0}}},
      {"forced Ridge sweep on wide data", wide, 2, 1, 0, moments4, {}, {{"n_ridge_operator_moment_candidates", 4}}},
      {"forced hybrid on wide data", wide, 2, 3, 0, moments4, moments4, {{"n_pls_operator_moment_candidates", 4}}},
      {"forced PLS score sweep", wide, 2, 2, 1, {}, moments4, {{"n_pls_moment_score_batch_calls", 1}}},
  };
  for (const RouteCase& c : cases) {
    const Data& d = c.data();
    Call call;
    call.config.zad_moment_policy = c.policy;
    call.config.zad_score_only = c.score_only;
    call.heads = c.heads;
    qmx_context_s ctx;
    ZadSweepResult r;
    ASSERT_EQ(call.chains(ctx, d.x(), d.y(), smooth_and_detrend(), r), QMX_STATUS_OK) << c.name << ": " << ctx.error;
    EXPECT_STREQ(ctx.error, "") << c.name;
    expect_complete(r, d, c.name);
    EXPECT_EQ(routes_of_head(r, 0), c.ridge_routes) << c.name;
    EXPECT_EQ(routes_of_head(r, 1), c.pls_routes) << c.name;
    EXPECT_EQ(r.score_only, c.score_only) << c.name;
    EXPECT_EQ(r.cv, 4) << c.name;
    EXPECT_EQ(r.profile, -1) << c.name;
    for (const auto& [name, value] : c.counters) EXPECT_EQ(counter(r, name), value) << c.name << ": " << name;
  }
}

// The operator-moment and materialized routes of one shape give the same scores.
TEST(ZadSweepRoutes, EveryRouteScoresTheSameCandidates) {
  for (const auto& [name, data, heads] : {std::tuple{"tall", &tall, 3}, std::tuple{"wide Ridge", &wide, 1}}) {
    const Data& d = data();
    std::vector<std::vector<double>> scores;
    for (const int32_t policy : {1, 0, 2}) {
      Call call;
      call.config.zad_moment_policy = policy;
      call.heads = heads;
      qmx_context_s ctx;
      ZadSweepResult r;
      ASSERT_EQ(call.chains(ctx, d.x(), d.y(), smooth_and_detrend(), r), QMX_STATUS_OK) << name << policy << ctx.error;
      expect_complete(r, d, std::string(name) + " policy " + std::to_string(policy));
      scores.push_back(column(r, 4));
    }
    for (size_t k = 1; k < scores.size(); ++k) {
      ASSERT_EQ(scores[k].size(), scores[0].size()) << name;
      for (size_t i = 0; i < scores[0].size(); ++i) {
        EXPECT_NEAR(scores[k][i], scores[0][i], 1e-8 * scores[0][i]) << name << " policy run " << k << " row " << i;
      }
    }
  }
}

struct RefusalCase {
  const char* name;
  int64_t n, p;
  int32_t policy;
  int32_t heads;
  int32_t gcv;
  int32_t score_only;
  int32_t cv;
  std::vector<int32_t> fold_ids;
  std::vector<double> lambdas;
  qmx_status_t status;
  const char* message;
};

TEST(ZadSweepRoutes, RefusalsOfFoldsSwitchesAndRoutes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<int32_t> holes{0, 0, 2, 2};
  // clang-format off
  const RefusalCase cases[] = {
      {"forced Ridge, p beyond every limit", 20, 600, 2, 1, 0, 0, 4, {}, {1.0}, QMX_STATUS_UNSUPPORTED, kNoRoute},
      {"forced Ridge, zero penalty", 20, 40, 2, 1, 0, 0, 4, {}, {0.0}, QMX_STATUS_UNSUPPORTED, kNoRoute},
      {"forced Ridge, NaN penalty", 20, 40, 2, 1, 0, 0, 4, {}, {1.0, nan}, QMX_STATUS_UNSUPPORTED, kNoRoute},
      {"forced hybrid, zero penalty", 20, 40, 2, 3, 0, 0, 4, {}, {0.0}, QMX_STATUS_UNSUPPORTED, kNoRoute},
      {"GCV without score_only, bad folds", 4, 3, 0, 2, 1, 0, 0, holes, {1.0}, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD PLS GCV proxy score mode requires score_only"},
      {"GCV with score_only, bad folds", 4, 3, 0, 2, 1, 1, 0, holes, {1.0}, QMX_STATUS_UNSUPPORTED, kNoRoute},
      {"GCV under the materialized policy", 24, 3, 1, 2, 1, 1, 4, {}, {1.0}, QMX_STATUS_UNSUPPORTED, kNoRoute},
      {"GCV with a Ridge head on wide data", 20, 40, 0, 3, 1, 1, 4, {}, {1.0}, QMX_STATUS_UNSUPPORTED, kNoRoute},
      {"forced, empty fold", 4, 3, 2, 1, 0, 0, 0, holes, {1.0}, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD moment sweep requires every fold to contain at least one row"},
      {"automatic, empty fold", 4, 3, 0, 1, 0, 0, 0, holes, {1.0}, QMX_STATUS_INVALID_ARGUMENT,
       "sweep requires every fold to contain at least one row"},
      {"cv overrides the ids", 4, 3, 2, 1, 0, 0, 3, {0, 1, 0, 1}, {1.0}, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD moment sweep requires every fold to contain at least one row"},
      {"forced, id length", 4, 3, 2, 1, 0, 0, 0, {0, 1, 0}, {1.0}, QMX_STATUS_SHAPE_MISMATCH,
       "ZAD moment sweep fold_ids length must equal n_samples"},
      {"automatic, id length", 4, 3, 0, 1, 0, 0, 0, {0, 1, 0}, {1.0}, QMX_STATUS_SHAPE_MISMATCH,
       "sweep fold_ids length must equal n_samples"},
      {"forced, cv too large", 4, 3, 2, 1, 0, 0, 5, {}, {1.0}, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD moment sweep cv must be in [2, n_samples] when fold_ids are not provided"},
      {"forced, one fold", 4, 3, 2, 1, 0, 0, 0, {0, 0, 0, 0}, {1.0}, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD moment sweep inferred/provided cv must be in [2, n_samples]"},
  };
  // clang-format on
  for (const RefusalCase& c : cases) {
    const Data d(c.n, c.p, 1, 404);
    Call call;
    call.config.zad_moment_policy = c.policy;
    call.config.zad_pls_score_mode = c.gcv;
    call.config.zad_score_only = c.score_only;
    call.heads = c.heads;
    call.cv = c.cv;
    call.fold_ids = c.fold_ids;
    call.lambdas = c.lambdas;
    call.components = {1};
    qmx_context_s ctx;
    ZadSweepResult r;
    EXPECT_EQ(call.chains(ctx, d.x(), d.y(), smooth_and_detrend(), r), c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_EQ(r.selected_candidate_id, -1) << c.name;
  }
}

// A Y so large that its cross-product overflows: no candidate may win with a meaningless
// score, whichever route scores it; every chain is scored and the search ends without a
// winner.
TEST(ZadSweepRoutes, OverflowingTargetsEndWithNoWinner) {
  Data d(64, 8, 1, 405);
  for (double& y : d.Y) y = 1e200 * (1.5 + y);
  const struct {
    const char* name;
    int32_t policy, heads, score_only;
    size_t rows;  // two chains, two candidates per head
    const char* message;
  } cases[] = {
      {"Ridge batch", 0, 1, 1, 4,
       "ZAD ridge moment sweep: all candidates failed; chain 0: no candidate has a finite score"},
      {"Ridge per chain", 0, 1, 0, 4,
       "ZAD ridge moment sweep: all candidates failed; chain 0: no candidate has a finite score"},
      {"hybrid", 0, 3, 0, 8,
       "ZAD hybrid moment sweep: all candidates failed; chain 0: no candidate has a finite score"},
      {"materialized", 1, 1, 1, 4, "ZAD sweep: all candidates failed; chain 0: no candidate has a finite score"},
  };
  for (const auto& c : cases) {
    Call call;
    call.config.zad_moment_policy = c.policy;
    call.config.zad_score_only = c.score_only;
    call.heads = c.heads;
    qmx_context_s ctx;
    ZadSweepResult r;
    EXPECT_EQ(call.chains(ctx, d.x(), d.y(), smooth_and_detrend(), r), QMX_STATUS_NUMERICAL_FAILURE) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_EQ(r.selected_candidate_id, -1) << c.name;
    EXPECT_EQ(r.candidate_routes.size(), c.rows) << c.name;
    for (const double score : column(r, 4)) EXPECT_FALSE(std::isfinite(score)) << c.name;
  }
}

// An operator parameter is refused when the chain is first applied, with the operator's
// own message, on every route.
TEST(ZadSweepRoutes, BadOperatorParametersEndTheSearch) {
  const Descriptor bad_window = describe({{op(QMX_OPERATOR_IDENTITY)}, {op(QMX_OPERATOR_SAVGOL_SMOOTH, {4, 2})}});
  for (const int32_t policy : {0, 1, 2}) {
    for (const int32_t heads : {1, 3}) {
      Call call;
      call.config.zad_moment_policy = policy;
      call.heads = heads;
      qmx_context_s ctx;
      ZadSweepResult r;
      EXPECT_EQ(call.chains(ctx, tall().x(), tall().y(), bad_window, r), QMX_STATUS_INVALID_ARGUMENT)
          << policy << " " << heads;
      EXPECT_STREQ(ctx.error, "ZAD Savitzky-Golay window length must be an odd integer in [3, 501]")
          << policy << " " << heads;
    }
  }
}

struct EligibilityCase {
  const char* name;
  int64_t n, p;
  int32_t policy;
  std::vector<double> lambdas;
  double config_lambda;
  bool dense, banded;
};

TEST(ZadSweepRoutes, RidgeEligibility) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const EligibilityCase cases[] = {
      {"training rows cover p", 40, 30, 0, {0.0, nan}, 1.0, true, true},
      {"wide, small p", 20, 48, 0, {0.5}, 1.0, true, true},
      {"wide, dense limit passed", 20, 49, 0, {0.5}, 1.0, false, true},
      {"wide, banded limit", 20, 256, 0, {0.5}, 1.0, false, true},
      {"wide, banded limit passed", 20, 257, 0, {0.5}, 1.0, false, false},
      {"wide, forced banded limit", 20, 512, 2, {0.5}, 1.0, false, true},
      {"wide, forced banded limit passed", 20, 513, 2, {0.5}, 1.0, false, false},
      {"wide, zero penalty", 20, 40, 0, {0.5, 0.0}, 1.0, false, false},
      {"wide, negative penalty", 20, 40, 0, {-1.0}, 1.0, false, false},
      {"wide, infinite penalty", 20, 40, 0, {inf}, 1.0, false, false},
      {"wide, configured penalty", 20, 40, 0, {}, 2.0, true, true},
      {"wide, configured zero", 20, 40, 0, {}, 0.0, false, false},
      {"wide, configured NaN", 20, 40, 0, {}, nan, false, false},
  };
  for (const EligibilityCase& c : cases) {
    Config config;
    config.zad_moment_policy = c.policy;
    config.ridge_lambda = c.config_lambda;
    std::vector<std::vector<int64_t>> folds(4);
    for (int64_t i = 0; i < c.n; ++i) folds[i * 4 / c.n].push_back(i);
    const double* lambdas = c.lambdas.empty() ? nullptr : c.lambdas.data();
    const auto count = static_cast<int64_t>(c.lambdas.size());
    EXPECT_EQ(qmx::core::zad::can_use_operator_moment_ridge_features(config, c.n, c.p, folds, lambdas, count), c.dense)
        << c.name;
    EXPECT_EQ(qmx::core::zad::can_use_banded_operator_moment_ridge_features(config, c.n, c.p, folds, lambdas, count),
              c.banded)
        << c.name;
  }
  Config config;
  const std::vector<std::vector<int64_t>> folds{{0, 1, 2, 3, 4}, {5, 6, 7, 8, 9}};
  EXPECT_FALSE(qmx::core::zad::can_use_operator_moment_ridge_features(config, 10, 20, folds, nullptr, 2));
  EXPECT_FALSE(qmx::core::zad::can_use_banded_operator_moment_ridge_features(config, 10, 20, folds, nullptr, -1));
}

// The PLS head cannot honour a preprocessing pipeline on any route; a Ridge-only search
// never fits through it.
TEST(ZadSweepRoutes, PlsHeadRefusesAPipeline) {
  qmx_pipeline_s* pipeline = nullptr;
  ASSERT_EQ(qmx_pipeline_create(&pipeline), QMX_STATUS_OK);
  ASSERT_EQ(qmx_pipeline_add_operator(pipeline, QMX_OPERATOR_SNV, nullptr, 0), QMX_STATUS_OK);
  ASSERT_EQ(qmx_pipeline_add_operator(pipeline, QMX_OPERATOR_SAVGOL_SMOOTH, nullptr, 0), QMX_STATUS_OK);
  for (const Data* d : {&tall(), &wide()}) {
    for (const int32_t policy : {0, 1, 2}) {
      for (const int32_t heads : {1, 2, 3}) {
        const std::string what =
            "n " + std::to_string(d->n) + " policy " + std::to_string(policy) + " heads " + std::to_string(heads);
        Call call;
        call.config.pipeline = pipeline;
        call.config.zad_moment_policy = policy;
        call.heads = heads;
        qmx_context_s ctx;
        ZadSweepResult r;
        const qmx_status_t s = call.chains(ctx, d->x(), d->y(), smooth_and_detrend(), r);
        if (heads == 1) {
          EXPECT_EQ(s, QMX_STATUS_OK) << what << ": " << ctx.error;
          continue;
        }
        EXPECT_EQ(s, QMX_STATUS_UNSUPPORTED) << what;
        EXPECT_STREQ(ctx.error, "ZAD sweep PLS head does not support a preprocessing pipeline") << what;
      }
    }
  }
  // It is refused over a fold message too.
  const Data d(4, 3, 1, 406);
  Call call;
  call.config.pipeline = pipeline;
  call.cv = 0;
  call.fold_ids = {0, 0, 2, 2};
  call.components = {1};
  qmx_context_s ctx;
  ZadSweepResult r;
  EXPECT_EQ(call.chains(ctx, d.x(), d.y(), smooth_and_detrend(), r), QMX_STATUS_UNSUPPORTED);
  EXPECT_STREQ(ctx.error, "ZAD sweep PLS head does not support a preprocessing pipeline");
  qmx_pipeline_destroy(pipeline);
}

// A chain on which no candidate of a head can be fitted scores +infinity for those
// candidates and the search goes on: detrending leaves X' of rank p - 2, so a penalty of 0
// makes its X'X singular and 15 or 16 components are beyond it, while the identity chain
// fits them. The failing chain comes first; every route selects the same identity row.
// A call with one grid under one policy.
Call grid_call(int32_t policy, int32_t score_only, int32_t heads, std::vector<double> lambdas,
               std::vector<int32_t> components, int32_t gcv = 0) {
  Call call;
  call.config.zad_moment_policy = policy;
  call.config.zad_score_only = score_only;
  call.config.zad_pls_score_mode = gcv;
  call.heads = heads;
  call.lambdas = std::move(lambdas);
  call.components = std::move(components);
  return call;
}

struct UnfittableCase {
  const char* name;
  int32_t heads;
  std::vector<double> lambdas;
  std::vector<int32_t> components;
  int32_t gcv;
};

TEST(ZadSweepRoutes, AnUnfittableChainDoesNotEndTheSearch) {
  const Descriptor chains = describe({{op(QMX_OPERATOR_DETREND, {1})}, {op(QMX_OPERATOR_IDENTITY)}});
  const UnfittableCase cases[] = {
      {"zero penalty, Ridge alone", 1, {0.0}, {1}, 0},
      {"zero penalty, both heads", 3, {0.0}, {1}, 0},
      {"counts beyond the rank, PLS alone", 2, {1.0}, {15, 16}, 0},
      {"counts beyond the rank, both heads", 3, {0.5}, {15, 16}, 0},
      {"counts beyond the rank, GCV proxy", 2, {1.0}, {15, 16}, 1},
      {"counts beyond the rank, GCV proxy, both heads", 3, {0.0}, {15, 16}, 1},
  };
  const Data& d = tall();
  for (const UnfittableCase& c : cases) {
    int64_t selected = -1;
    double selected_rmse = 0.0;
    for (const int32_t policy : {0, 1, 2}) {
      for (const int32_t score_only : {0, 1}) {
        // The GCV proxy scores from moments alone, in the scores-only mode.
        if (c.gcv != 0 && (policy == 1 || score_only == 0)) continue;
        const std::string what =
            std::string(c.name) + " policy " + std::to_string(policy) + " score_only " + std::to_string(score_only);
        const Call call = grid_call(policy, score_only, c.heads, c.lambdas, c.components, c.gcv);
        qmx_context_s ctx;
        ZadSweepResult r;
        ASSERT_EQ(call.chains(ctx, d.x(), d.y(), chains, r), QMX_STATUS_OK) << what << ": " << ctx.error;
        EXPECT_STREQ(ctx.error, "") << what;
        expect_complete(r, d, what);
        EXPECT_EQ(r.selected_chain_id, 1) << what;
        // The detrend chain's rows of the failing head are all +infinity.
        const std::vector<double> chain_ids = column(r, 1), heads = column(r, 2), scores = column(r, 4);
        const int32_t failing_head = c.lambdas[0] == 0.0 && c.gcv == 0 ? 0 : 1;
        int64_t failed_rows = 0;
        for (size_t i = 0; i < scores.size(); ++i) {
          if (chain_ids[i] != 0 || heads[i] != failing_head) continue;
          EXPECT_EQ(scores[i], INFINITY) << what << " row " << i;
          ++failed_rows;
        }
        EXPECT_EQ(failed_rows, static_cast<int64_t>(failing_head == 0 ? c.lambdas.size() : c.components.size()))
            << what;
        if (selected < 0) {
          selected = r.selected_candidate_id;
          selected_rmse = r.selected_cv_rmse;
        }
        EXPECT_EQ(r.selected_candidate_id, selected) << what;
        EXPECT_NEAR(r.selected_cv_rmse, selected_rmse, 1e-8 * selected_rmse) << what;
      }
    }
  }
}

// A chain whose X'X is singular only within its rounding: the FCK kernel (alone, or after a
// Savitzky-Golay derivative) leaves random-walk spectra of rank below p, so at a penalty of 0
// every fold's system and the one of all rows have their smallest singular value at the
// rounding they carry. Each is refused alike, the chain scores +infinity on every policy, and
// the identity chain is selected, where a fold solved from rounding gave the chain a finite
// score and the refusal of its final fit on all rows ended the search with 7 "sweep ridge
// solve failed". With a second penalty the folds go through the eigen path, which judges the
// same rounding.
TEST(ZadSweepRoutes, AChainSingularWithinItsRoundingScoresInfinity) {
  constexpr int64_t n = 96, p = 16;
  std::vector<double> X(n * p), Y(n);
  const std::vector<double> steps = moments_test::uniform(static_cast<size_t>(n * p), 411);
  const std::vector<double> noise = moments_test::uniform(static_cast<size_t>(n), 412);
  for (int64_t i = 0; i < n; ++i) {
    double y = 0.1 * noise[i];
    for (int64_t j = 0; j < p; ++j) {
      X[i * p + j] = (i > 0 ? X[(i - 1) * p + j] : 0.0) + steps[i * p + j];
      y += X[i * p + j] * (j % 3 == 0 ? 1.0 : -0.5);
    }
    Y[i] = y;
  }
  const Descriptor chains = describe({{op(QMX_OPERATOR_FCK)},
                                      {op(QMX_OPERATOR_SAVGOL_DERIVATIVE, {7, 2, 1}), op(QMX_OPERATOR_FCK)},
                                      {op(QMX_OPERATOR_IDENTITY)}});
  const std::vector<double> grids[] = {{0.0}, {0.0, 1.0}};
  for (const std::vector<double>& lambdas : grids) {
    for (const int32_t policy : {0, 1, 2}) {
      for (const int32_t score_only : {0, 1}) {
        const std::string what = std::to_string(lambdas.size()) + " penalties, policy " + std::to_string(policy) +
                                 " score_only " + std::to_string(score_only);
        const Call call = grid_call(policy, score_only, 1, lambdas, {1});
        qmx_context_s ctx;
        ZadSweepResult r;
        ASSERT_EQ(call.chains(ctx, moments_test::view(X, n, p), moments_test::view(Y, n, 1), chains, r),
                  QMX_STATUS_OK)
            << what << ": " << ctx.error;
        EXPECT_EQ(r.selected_chain_id, 2) << what;
        const std::vector<double> chain_ids = column(r, 1), params = column(r, 3), scores = column(r, 4);
        ASSERT_EQ(scores.size(), 3 * lambdas.size()) << what;
        for (size_t i = 0; i < scores.size(); ++i) {
          if (chain_ids[i] == 2) {
            EXPECT_TRUE(std::isfinite(scores[i])) << what << " row " << i;
          } else if (params[i] == 0.0) {
            EXPECT_EQ(scores[i], INFINITY) << what << " row " << i;
          }
        }
      }
    }
  }
}

// The same over the compact preset bank: its four chains that start with a detrend cannot
// take a penalty of 0, and the search picks the lowest finite score of the other eight on
// every route.
TEST(ZadSweepRoutes, ZeroPenaltyOverThePresetBank) {
  const Data& d = tall();
  for (const int32_t policy : {0, 1, 2}) {
    for (const int32_t score_only : {0, 1}) {
      const std::string what = "policy " + std::to_string(policy) + " score_only " + std::to_string(score_only);
      const Call call = grid_call(policy, score_only, 1, {0.0}, {1});
      qmx_context_s ctx;
      ZadSweepResult r;
      ASSERT_EQ(call.bank(ctx, d.x(), d.y(), 0, r), QMX_STATUS_OK) << what << ": " << ctx.error;
      expect_complete(r, d, what);
      const std::vector<double> scores = column(r, 4);
      ASSERT_EQ(scores.size(), 12u) << what;
      for (size_t chain = 0; chain < scores.size(); ++chain) {
        const bool detrended = chain == 1 || chain == 2 || chain == 9 || chain == 10;
        EXPECT_EQ(std::isfinite(scores[chain]), !detrended) << what << " chain " << chain;
      }
    }
  }
}

// Only when no chain has a finite score does the search end with 7, the failed rows kept.
struct AllFailCase {
  const char* name;
  int32_t policy, heads, score_only;
  std::vector<double> lambdas;
  std::vector<int32_t> components;
  const char* message;
};

TEST(ZadSweepRoutes, EveryChainUnfittableEndsWithNoWinner) {
  // The refusal names the first chain, candidate and fold that could not be served.
  constexpr const char* kZeroPenalty =
      "ZAD sweep: all candidates failed; chain 0: Ridge penalty 0: sweep dual Ridge solve failed (fold 0)";
  constexpr const char* kFifteenOnRows =
      "ZAD sweep: all candidates failed; chain 0: PLS with 15 component(s): Y residual became constant at component "
      "14 (fold 0)";
  // 15 training rows in each fold: a penalty of 0 leaves the dual system singular and 15
  // components exceed the centred rank on every chain.
  const Data& d = wide();
  const AllFailCase cases[] = {
      {"zero penalty", 0, 1, 0, {0.0}, {1}, kZeroPenalty},
      {"zero penalty, materialized policy", 1, 1, 1, {0.0}, {1}, kZeroPenalty},
      {"15 components", 0, 2, 0, {1.0}, {15}, kFifteenOnRows},
      {"15 components, materialized policy", 1, 2, 0, {1.0}, {15}, kFifteenOnRows},
      {"15 components, forced hybrid", 2, 2, 0, {1.0}, {15},
       "ZAD hybrid moment sweep: all candidates failed; chain 0: PLS with 15 component(s): not held in fold 0 (PLS1 "
       "moment Y residual vanished)"},
      {"15 components, forced batch", 2, 2, 1, {1.0}, {15},
       "ZAD PLS moment batch sweep: all candidates failed; chain 0: PLS with 15 component(s): not held in fold 0 "
       "(PLS1 moment Y residual vanished)"},
  };
  for (const AllFailCase& c : cases) {
    const Call call = grid_call(c.policy, c.score_only, c.heads, c.lambdas, c.components);
    qmx_context_s ctx;
    ZadSweepResult r;
    EXPECT_EQ(call.chains(ctx, d.x(), d.y(), smooth_and_detrend(), r), QMX_STATUS_NUMERICAL_FAILURE) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_EQ(r.selected_candidate_id, -1) << c.name;
    EXPECT_EQ(r.candidate_routes.size(), 2u) << c.name;
    for (const double score : column(r, 4)) EXPECT_FALSE(std::isfinite(score)) << c.name;
  }
}

// A column constant once centred beside the spectra, through the identity chain on every
// route (operator moments on tall data, materialized rows on wide data, both heads, scores
// only or with the final fit, the GCV screen): its folded coefficient is exactly 0, and the
// scores, the choice and the rest of the fit are those without it. Its mean rounds (298.15,
// 2.2e-3) or not (0.5).
TEST(ZadSweepRoutes, AConstantColumnTakesNoPart) {
  struct ConstantCase {
    const char* name;
    const Data& (*data)();
    int32_t policy, heads, score_only, gcv;
  };
  const ConstantCase cases[] = {
      {"tall, Ridge", tall, 0, 1, 0, 0},          {"tall, Ridge, scores only", tall, 0, 1, 1, 0},
      {"tall, both heads", tall, 0, 3, 0, 0},     {"tall, PLS, scores only", tall, 0, 2, 1, 0},
      {"tall, PLS, GCV screen", tall, 0, 2, 1, 1}, {"tall, materialized", tall, 1, 3, 0, 0},
      {"wide, both heads", wide, 0, 3, 0, 0},     {"wide, forced moments", wide, 2, 1, 0, 0},
  };
  const Descriptor identity = describe({{op(QMX_OPERATOR_IDENTITY, {})}});
  constexpr int64_t kAt = 4;
  for (const ConstantCase& c : cases) {
    const Data& d = c.data();
    const Call call = grid_call(c.policy, c.score_only, c.heads, {0.1, 2.0}, {1, 2}, c.gcv);
    qmx_context_s ctx;
    ZadSweepResult want;
    ASSERT_EQ(call.chains(ctx, d.x(), d.y(), identity, want), QMX_STATUS_OK) << c.name << ": " << ctx.error;
    for (const double v : {298.15, 2.2e-3, 0.5}) {
      const std::string what = std::string(c.name) + ", level " + std::to_string(v);
      std::vector<double> X;
      for (int64_t i = 0; i < d.n; ++i) {
        X.insert(X.end(), d.X.begin() + i * d.p, d.X.begin() + i * d.p + kAt);
        X.push_back(v);
        X.insert(X.end(), d.X.begin() + i * d.p + kAt, d.X.begin() + (i + 1) * d.p);
      }
      ZadSweepResult got;
      ASSERT_EQ(call.chains(ctx, moments_test::view(X, d.n, d.p + 1), d.y(), identity, got), QMX_STATUS_OK)
          << what << ": " << ctx.error;
      EXPECT_EQ(got.selected_candidate_id, want.selected_candidate_id) << what;
      EXPECT_EQ(got.candidate_routes, want.candidate_routes) << what;
      const std::vector<double> scores = column(got, 4), scores0 = column(want, 4);
      for (size_t i = 0; i < scores.size(); ++i) {
        EXPECT_LE(std::fabs(scores[i] - scores0[i]), 1e-9 * scores0[i]) << what << " row " << i;
      }
      if (c.score_only != 0) continue;
      ASSERT_EQ(got.input_coefficients.size(), static_cast<size_t>(d.p + 1)) << what;
      EXPECT_EQ(got.input_coefficients[kAt], 0.0) << what;
      double b_max = 0.0;
      for (const double b : want.input_coefficients) b_max = std::max(b_max, std::fabs(b));
      for (int64_t k = 0; k < d.p; ++k) {
        const double b = got.input_coefficients[k < kAt ? k : k + 1];
        EXPECT_LE(std::fabs(b - want.input_coefficients[k]), 1e-9 * b_max) << what << " coefficient " << k;
      }
      EXPECT_LE(std::fabs(got.intercept[0] - want.intercept[0]), 1e-9 * std::max(1.0, std::fabs(want.intercept[0])))
          << what;
    }
  }
}

// Wide spectra (60 x 100) with one row 1e8 off the rest in every column, X unscaled: no moment
// record carries the other rows' spread beside that row's square, nor does the Gram matrix of
// rows centred about a mean it pulls 1e8 / 60 away, so the dual Ridge of every chain that kept
// the offset was singular within its rounding and the search ended with 7 "sweep dual Ridge
// solve failed". Each chain is now fitted on its rows by QR: the search is served, on every
// policy that may read rows, and exchanging two rows of a fold leaves its predictions.
TEST(ZadSweepRoutes, ARowFarFromTheRestIsFittedOnTheRows) {
  constexpr int64_t n = 60, p = 100;
  std::vector<double> X(n * p), Y(n);
  const std::vector<double> amounts = moments_test::uniform(static_cast<size_t>(n * 4), 421);
  const std::vector<double> noise = moments_test::uniform(static_cast<size_t>(n * p + n), 422);
  const double centres[4] = {0.2, 0.45, 0.6, 0.85}, weights[4] = {1.0, -0.5, 0.3, 0.8};
  for (int64_t i = 0; i < n; ++i) {
    double y = 0.01 * noise[n * p + i];
    for (int k = 0; k < 4; ++k) y += weights[k] * (0.5 + 0.5 * amounts[i * 4 + k]);
    Y[i] = y;
    for (int64_t j = 0; j < p; ++j) {
      const double w = static_cast<double>(j) / (p - 1);
      double v = 0.3 + 0.2 * w + 1e-3 * noise[i * p + j];
      for (int k = 0; k < 4; ++k) {
        const double z = (w - centres[k]) / 0.08;
        v += (0.5 + 0.5 * amounts[i * 4 + k]) * std::exp(-0.5 * z * z);
      }
      X[i * p + j] = v + (i == 0 ? 1e8 : 0.0);
    }
  }
  std::vector<double> Xe(X), Ye(Y);
  for (int64_t j = 0; j < p; ++j) std::swap(Xe[2 * p + j], Xe[5 * p + j]);
  std::swap(Ye[2], Ye[5]);
  for (const int32_t policy : {0, 2}) {
    const std::string what = "policy " + std::to_string(policy);
    Call call = grid_call(policy, 0, 1, {0.01, 0.1, 1.0, 10.0}, {1});
    call.config.scale_x = 0;
    qmx_context_s ctx;
    ZadSweepResult r, e;
    ASSERT_EQ(call.bank(ctx, moments_test::view(X, n, p), moments_test::view(Y, n, 1), 0, r), QMX_STATUS_OK)
        << what << ": " << ctx.error;
    ASSERT_EQ(call.bank(ctx, moments_test::view(Xe, n, p), moments_test::view(Ye, n, 1), 0, e), QMX_STATUS_OK)
        << what << ": " << ctx.error;
    EXPECT_EQ(e.selected_candidate_id, r.selected_candidate_id) << what;
    ASSERT_EQ(e.predictions.size(), r.predictions.size()) << what;
    const double spread = *std::max_element(Y.begin(), Y.end()) - *std::min_element(Y.begin(), Y.end());
    for (int64_t i = 0; i < n; ++i) {
      const int64_t moved = i == 2 ? 5 : i == 5 ? 2 : i;
      EXPECT_NEAR(e.predictions[moved], r.predictions[i], 1e-6 * spread) << what << " row " << i;
    }
  }
}

// X unscaled with one row 1e8 off the rest in every column, folds i % 5: the identity chain
// scores every count and penalty as the sweep utility does on the same data. With the far row
// first, the search took that row as the origin of its shifted X, leaving the other rows only
// its digits (1e-6 off the utility's scores); in the middle it never did.
TEST(ZadSweepRoutes, AFarRowScoresAsTheSweepUtilityWhereverItLies) {
  constexpr int64_t n = 45, p = 12;
  const Data base(n, p, 1, 431);
  for (const int64_t far : {int64_t{0}, int64_t{22}}) {
    const std::string what = "far row " + std::to_string(far);
    std::vector<double> X(base.X);
    for (int64_t j = 0; j < p; ++j) X[far * p + j] += 1e8;
    Call call;
    call.config.scale_x = 0;
    call.cv = 0;
    for (int64_t i = 0; i < n; ++i) call.fold_ids.push_back(static_cast<int32_t>(i % 5));
    call.lambdas = {1e-3, 0.1, 10.0};
    call.components = {1, 2, 3};
    qmx_context_s ctx;
    ZadSweepResult r;
    ASSERT_EQ(call.chains(ctx, moments_test::view(X, n, p), base.y(), describe({{op(QMX_OPERATOR_IDENTITY, {})}}), r),
              QMX_STATUS_OK)
        << what << ": " << ctx.error;
    qmx::core::SweepResult u;
    ASSERT_EQ(qmx::core::run_moment_sweep(&ctx, call.config, moments_test::view(X, n, p), base.y(), 0,
                                          call.fold_ids.data(), n, call.lambdas.data(), 3, call.components.data(), 3,
                                          3, u),
              QMX_STATUS_OK)
        << what << ": " << ctx.error;
    const std::vector<double> heads = column(r, 2), params = column(r, 3), rmse = column(r, 4);
    const std::vector<double> u_heads = sweep_test::table_column(u, 1), u_params = sweep_test::table_column(u, 2),
                              u_rmse = sweep_test::table_column(u, 3);
    ASSERT_EQ(rmse.size(), u_rmse.size()) << what;
    for (size_t i = 0; i < u_rmse.size(); ++i) {
      bool found = false;
      for (size_t k = 0; k < rmse.size(); ++k) {
        if (heads[k] != u_heads[i] || params[k] != u_params[i]) continue;
        found = true;
        EXPECT_NEAR(rmse[k], u_rmse[i], 1e-9 * u_rmse[i]) << what << ", head " << u_heads[i] << " " << u_params[i];
      }
      EXPECT_TRUE(found) << what << ", row " << i;
    }
  }
}

}  // namespace

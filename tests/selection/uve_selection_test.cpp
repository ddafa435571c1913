// UVE on both paths: the standard path's noise against a Python replay and its scores
// against scikit-learn, the R-exact path draw for draw and fit for fit against R's pls,
// the selection rules, the checks in order and the failures.
#include "selection/uve_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "selection/uve_test_support.hpp"
#include "support/alloc_failure.hpp"

namespace {

using namespace uve_test;
using qmx::core::select_by_uve;
using qmx::core::UveSelectionResult;
namespace uve = qmx::core::uve;

void expect_reset(const UveSelectionResult& r, const std::string& what) {
  EXPECT_TRUE(r.n_features == 0 && r.n_targets == 0 && r.n_repeats == 0 && r.n_noise_features == 0 &&
              r.selected_count == 0 && r.noise_seed == 0 && r.noise_threshold == 0.0)
      << what;
  EXPECT_TRUE(r.real_stability_scores.empty() && r.noise_stability_scores.empty() && r.selected_indices.empty())
      << what;
}

UveSelectionResult stale_record() {
  UveSelectionResult r;
  r.n_features = 3;
  r.selected_count = 1;
  r.noise_seed = 5;
  r.noise_threshold = 1.0;
  r.real_stability_scores = {2.0};
  r.noise_stability_scores = {1.0};
  r.selected_indices = {0};
  return r;
}

void expect_same(const UveSelectionResult& got, const UveSelectionResult& want, const std::string& what) {
  EXPECT_TRUE(got.n_features == want.n_features && got.n_targets == want.n_targets &&
              got.n_repeats == want.n_repeats && got.n_noise_features == want.n_noise_features &&
              got.selected_count == want.selected_count)
      << what;
  EXPECT_EQ(got.noise_threshold, want.noise_threshold) << what;
  EXPECT_EQ(got.real_stability_scores, want.real_stability_scores) << what;
  EXPECT_EQ(got.noise_stability_scores, want.noise_stability_scores) << what;
  EXPECT_EQ(got.selected_indices, want.selected_indices) << what;
}

// ---------------------------------------------------------------- standard path

// The augmented matrix: X as it is, then the noise bit for bit as gen_uve_refs.py replays
// it (2u - 1 row by row, columns standardised with n - 1; one row leaves zeros).
TEST(UveStandard, NoiseMatchesThePythonReplay) {
  for (const auto& c : uve_refs::kNoiseCases) {
    std::vector<double> x(static_cast<size_t>(c.n * 2));
    for (size_t e = 0; e < x.size(); ++e) x[e] = 0.25 * static_cast<double>(e) - 1.0;
    const Float32 x32(x.data(), c.n, 2);
    Context ctx;
    std::vector<double> augmented;
    ASSERT_EQ(uve::build_augmented_matrix(ctx, x32.view, c.width, c.seed, augmented), QMX_STATUS_OK);
    const int64_t a = 2 + c.width;
    ASSERT_EQ(augmented.size(), static_cast<size_t>(c.n * a));
    for (int64_t i = 0; i < c.n; ++i) {
      EXPECT_EQ(augmented[i * a], x[i * 2]) << "seed " << c.seed;
      EXPECT_EQ(augmented[i * a + 1], x[i * 2 + 1]) << "seed " << c.seed;
      for (int j = 0; j < c.width; ++j) {
        EXPECT_EQ(augmented[i * a + 2 + j], c.noise[i * c.width + j]) << "seed " << c.seed << " cell " << i << "," << j;
      }
    }
  }
}

// Stability scores of [X, noise] from scikit-learn fold fits (gen_uve_refs.py): the real
// and noise scores, the threshold, and every real feature above it in ranking order.
TEST(UveStandard, MatchesScikitLearnOnTheAugmentedMatrix) {
  const StabilityReference ref;
  Context ctx;
  ctx.set_error("stale");
  UveSelectionResult out;
  ASSERT_EQ(select_by_uve(ctx, nipals(uve_refs::kComponents), ref.X, ref.y0, ref.plan, uve_refs::kUveNoise,
                          uve_refs::kUveSeed, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(out.n_features, uve_refs::kP);
  EXPECT_EQ(out.n_targets, 1);
  EXPECT_EQ(out.n_repeats, uve_refs::kFolds);
  EXPECT_EQ(out.n_noise_features, uve_refs::kUveNoise);
  EXPECT_EQ(out.noise_seed, uve_refs::kUveSeed);
  ASSERT_EQ(out.real_stability_scores.size(), static_cast<size_t>(uve_refs::kP));
  ASSERT_EQ(out.noise_stability_scores.size(), static_cast<size_t>(uve_refs::kUveNoise));
  for (int j = 0; j < uve_refs::kP; ++j) {
    EXPECT_NEAR(out.real_stability_scores[j], uve_refs::kUveRealScores[j], 1e-10 * uve_refs::kUveRealScores[j]) << j;
  }
  for (int j = 0; j < uve_refs::kUveNoise; ++j) {
    EXPECT_NEAR(out.noise_stability_scores[j], uve_refs::kUveNoiseScores[j], 1e-10 * uve_refs::kUveNoiseScores[j])
        << j;
  }
  EXPECT_NEAR(out.noise_threshold, uve_refs::kUveThreshold, 1e-10 * uve_refs::kUveThreshold);
  EXPECT_EQ(out.selected_indices, std::vector<int64_t>(std::begin(uve_refs::kUveSelected),
                                                       std::end(uve_refs::kUveSelected)));
  EXPECT_EQ(out.selected_count, static_cast<int32_t>(std::size(uve_refs::kUveSelected)));
}

// F32 and column-major inputs holding the same values give the F64 record bit for bit.
TEST(UveStandard, TypesAndLayoutsGiveTheF64Result) {
  const StabilityReference ref;
  const int64_t n = uve_refs::kN, p = uve_refs::kP;
  const std::vector<double> x = float_exact(uve_refs::kX, n * p);
  std::vector<double> y(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) y[i] = static_cast<float>(uve_refs::kY[i * uve_refs::kQ]);
  const Float32 x32(x.data(), n, p), y32(y.data(), n, 1);
  const ColumnMajor x_cm(x.data(), n, p);
  Context ctx;
  UveSelectionResult want;
  ASSERT_EQ(select_by_uve(ctx, nipals(3), rowmajor(x.data(), n, p), rowmajor(y.data(), n, 1), ref.plan, 5, 11, want),
            QMX_STATUS_OK)
      << ctx.error;
  const struct {
    const char* name;
    qmx_matrix_view_t X, Y;
  } cases[] = {{"F32 X and Y", x32.view, y32.view}, {"column-major X", x_cm.view, rowmajor(y.data(), n, 1)}};
  for (const auto& c : cases) {
    UveSelectionResult got;
    ASSERT_EQ(select_by_uve(ctx, nipals(3), c.X, c.Y, ref.plan, 5, 11, got), QMX_STATUS_OK) << c.name;
    expect_same(got, want, c.name);
  }
}

// Two identical columns score identically; above the threshold they are listed in index
// order, next to each other.
TEST(UveStandard, EqualScoresInIndexOrder) {
  const StabilityReference ref;
  std::vector<double> x(uve_refs::kX, uve_refs::kX + uve_refs::kN * uve_refs::kP);
  for (int i = 0; i < uve_refs::kN; ++i) x[i * uve_refs::kP + 3] = x[i * uve_refs::kP + 1];
  Context ctx;
  UveSelectionResult out;
  ASSERT_EQ(select_by_uve(ctx, nipals(3), rowmajor(x.data(), uve_refs::kN, uve_refs::kP), ref.y0, ref.plan,
                          uve_refs::kUveNoise, uve_refs::kUveSeed, out),
            QMX_STATUS_OK)
      << ctx.error;
  ASSERT_EQ(out.real_stability_scores[1], out.real_stability_scores[3]);
  ASSERT_GT(out.real_stability_scores[1], out.noise_threshold);
  const auto at = [&](int64_t j) {
    return std::find(out.selected_indices.begin(), out.selected_indices.end(), j) - out.selected_indices.begin();
  };
  EXPECT_EQ(at(3), at(1) + 1);
}

// Constant real columns have coefficient 0 in every fold and score 0, below any noise
// column: a successful run that selects nothing.
TEST(UveStandard, NothingAboveTheNoiseSelectsNothing) {
  const StabilityReference ref;
  const std::vector<double> x(uve_refs::kN * 2, 3.0);
  Context ctx;
  UveSelectionResult out;
  ASSERT_EQ(select_by_uve(ctx, nipals(2), rowmajor(x.data(), uve_refs::kN, 2), ref.y0, ref.plan, 4, 1, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(out.real_stability_scores, (std::vector<double>{0.0, 0.0}));
  EXPECT_GT(out.noise_threshold, 0.0);
  EXPECT_EQ(out.selected_count, 0);
  EXPECT_TRUE(out.selected_indices.empty());
  EXPECT_EQ(out.n_features, 2);
}

// ---------------------------------------------------------------- checks

struct Request {
  pls_test::Data data = pls_test::make_data(10, 6, 1, 9);
  qmx_matrix_view_t X = data.x_view();
  qmx_matrix_view_t Y = data.y_view();
  ValidationPlan plan = kfold(10, 3);
  Config config = nipals(2);
  int noise_features = 4;
};

TEST(UveChecks, ContractOrderWithExactTexts) {
  constexpr int64_t kBeyondInt32 = int64_t{1} << 31;
  struct Case {
    const char* name;
    std::function<void(Request&)> spoil;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"X dtype", [](Request& r) { r.X.dtype = QMX_DTYPE_I64; }, QMX_STATUS_DTYPE_MISMATCH,
       "X dtype must be f64 or f32"},
      {"Y view", [](Request& r) { r.Y.col_stride = -1; }, QMX_STATUS_STRIDE_INVALID,
       "Y matrix view is invalid: stride invalid"},
      {"no X rows", [](Request& r) { r.X.rows = 0; }, QMX_STATUS_INVALID_ARGUMENT, "UVE matrices must be non-empty"},
      {"10 vs 9 rows", [](Request& r) { r.Y.rows = 9; }, QMX_STATUS_SHAPE_MISMATCH,
       "X rows (10) must match Y rows (9)"},
      {"plan for 11 samples", [](Request& r) { r.plan.n_samples = 11; }, QMX_STATUS_SHAPE_MISMATCH,
       "validation plan n_samples (11) must match X rows (10)"},
      {"one fold before noise_features",
       [](Request& r) {
         r.plan.folds.resize(1);
         r.noise_features = 0;
       },
       QMX_STATUS_INVALID_ARGUMENT, "UVE requires at least two Monte-Carlo folds"},
      {"no noise", [](Request& r) { r.noise_features = 0; }, QMX_STATUS_INVALID_ARGUMENT,
       "noise_features must be >= 1; got 0"},
      {"p beyond int32 storage", [](Request& r) { r.X = unread_view(10, kBeyondInt32); }, QMX_STATUS_INVALID_ARGUMENT,
       "UVE matrix dimensions exceed int32 result storage"},
      {"q beyond int32 storage", [](Request& r) { r.Y = unread_view(10, kBeyondInt32); }, QMX_STATUS_INVALID_ARGUMENT,
       "UVE matrix dimensions exceed int32 result storage"},
      {"p + noise_features = 2^31", [](Request& r) { r.noise_features = INT_MAX - 5; }, QMX_STATUS_INVALID_ARGUMENT,
       "UVE augmented feature count exceeds int32 storage"},
      {"R-exact path checks noise_features too",
       [](Request& r) {
         r.config.rng_kind = 2;
         r.noise_features = -3;
       },
       QMX_STATUS_INVALID_ARGUMENT, "noise_features must be >= 1; got -3"},
      // The standard path's component bound is coefficient stability's, on the augmented width.
      {"n_components above p + noise_features", [](Request& r) { r.config.n_components = 11; },
       QMX_STATUS_INVALID_ARGUMENT, "n_components must be in [1, 10]; got 11"},
      {"bad training row", [](Request& r) { r.plan.folds[1].train[2] = 12; }, QMX_STATUS_INVALID_ARGUMENT,
       "X train row index out of range: 12"},
  };
  for (const Case& c : cases) {
    Request r;
    c.spoil(r);
    Context ctx;
    UveSelectionResult out = stale_record();
    EXPECT_EQ(select_by_uve(ctx, r.config, r.X, r.Y, r.plan, r.noise_features, 3, out), c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    expect_reset(out, c.name);
  }
}

// p + noise_features = 2^31 - 1 passes; the R-exact path makes p noise columns whatever
// noise_features says, so it runs.
TEST(UveChecks, LargestAugmentedWidthPasses) {
  const RReference ref;
  Context ctx;
  UveSelectionResult out;
  ASSERT_EQ(select_by_uve(ctx, r_exact(2), ref.X, ref.y, ref.plan, INT_MAX - uve_r::kP, 42, out), QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(out.n_noise_features, uve_r::kP);
  EXPECT_EQ(out.noise_stability_scores.size(), static_cast<size_t>(uve_r::kP));
}

TEST(UveFailure, OutOfMemoryNamesTheMethodOnBothPaths) {
  for (const int32_t rng_kind : {0, 2}) {
    Request r;
    r.config.rng_kind = rng_kind;
    Context ctx;
    UveSelectionResult out = stale_record();
    qmx_status_t s;
    {
      qmx::testing::FailAllocation guard(0);
      s = select_by_uve(ctx, r.config, r.X, r.Y, r.plan, r.noise_features, 3, out);
    }
    EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << rng_kind;
    EXPECT_STREQ(ctx.error, "out of memory while running UVE selection") << rng_kind;
    expect_reset(out, "out of memory");
  }
}

// ---------------------------------------------------------------- R-exact path

// R 4.2 with pls (gen_uve_r.R): runif noise and sample(n) permutations bit for bit, the
// leave-one-out component choice of every resample, the coefficient table, the ratios and
// the selection rule. The cases cover a varying choice, more than A + 1 candidates (all
// kept), fewer (exactly A kept, some below the threshold) and none.
TEST(UveRExact, MatchesR) {
  const RReference ref;
  constexpr int64_t n = uve_r::kN, p = uve_r::kP, w = 2 * p, R = uve_r::kResamples;
  for (const auto& c : uve_r::kCases) {
    const std::string what = "seed " + std::to_string(c.seed);
    Context ctx;
    uve::RExactResamples run;
    ASSERT_EQ(uve::fit_r_exact_resamples(ctx, r_exact(c.n_components), ref.X, ref.y, ref.plan, c.seed, run),
              QMX_STATUS_OK)
        << what << ": " << ctx.error;
    ASSERT_EQ(run.augmented.size(), static_cast<size_t>(n * w));
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < p; ++j) {
        EXPECT_EQ(run.augmented[i * w + j], uve_r::kX[i * p + j]) << what;
        EXPECT_EQ(run.augmented[i * w + p + j], c.noise[i * p + j]) << what << " noise " << i << "," << j;
      }
    }
    EXPECT_EQ(run.permutations, std::vector<int32_t>(c.permutations, c.permutations + R * n)) << what;
    EXPECT_EQ(run.components, std::vector<int32_t>(c.components, c.components + R)) << what;
    pls_test::expect_close(run.coefficients, c.coefficients, R * w, 1e-8, what.c_str());

    UveSelectionResult out;
    ASSERT_EQ(select_by_uve(ctx, r_exact(c.n_components), ref.X, ref.y, ref.plan, 3, c.seed, out), QMX_STATUS_OK)
        << what << ": " << ctx.error;
    EXPECT_STREQ(ctx.error, "");
    EXPECT_EQ(out.n_features, p);
    EXPECT_EQ(out.n_targets, 1);
    EXPECT_EQ(out.n_repeats, R);
    EXPECT_EQ(out.n_noise_features, p) << what;
    EXPECT_EQ(out.noise_seed, c.seed);
    pls_test::expect_close(out.real_stability_scores, c.real, p, 1e-8, what.c_str());
    pls_test::expect_close(out.noise_stability_scores, c.noise_scores, p, 1e-8, what.c_str());
    EXPECT_NEAR(out.noise_threshold, c.threshold, 1e-8 * c.threshold) << what;
    EXPECT_EQ(out.selected_indices, std::vector<int64_t>(c.selected, c.selected + c.selected_count)) << what;
    EXPECT_EQ(out.selected_count, c.selected_count) << what;
  }
}

// Only Y's first column is read (n_targets still reports 2), F32 inputs read the same
// values, and seeds equal modulo 2^32 draw the same noise and resamples.
TEST(UveRExact, FirstTargetTypesAndLow32BitSeed) {
  const RReference ref;
  constexpr int64_t n = uve_r::kN, p = uve_r::kP;
  const uint64_t seed = 4;
  Context ctx;
  UveSelectionResult want;
  ASSERT_EQ(select_by_uve(ctx, r_exact(2), ref.X, ref.y, ref.plan, 1, seed, want), QMX_STATUS_OK) << ctx.error;

  std::vector<double> two(static_cast<size_t>(2 * n));
  for (int64_t i = 0; i < n; ++i) {
    two[2 * i] = uve_r::kY[i];
    two[2 * i + 1] = -3.0 * static_cast<double>(i);
  }
  const std::vector<double> x = float_exact(uve_r::kX, n * p), y = float_exact(uve_r::kY, n);
  const Float32 x32(x.data(), n, p), y32(y.data(), n, 1);
  UveSelectionResult rounded;
  ASSERT_EQ(select_by_uve(ctx, r_exact(2), rowmajor(x.data(), n, p), rowmajor(y.data(), n, 1), ref.plan, 1, seed,
                          rounded),
            QMX_STATUS_OK);

  struct Case {
    const char* name;
    qmx_matrix_view_t X, Y;
    uint64_t seed;
    const UveSelectionResult& want;
  };
  const Case cases[] = {
      {"two targets", ref.X, rowmajor(two.data(), n, 2), seed, want},
      {"seed + 7 * 2^32", ref.X, ref.y, seed + (uint64_t{7} << 32), want},
      {"F32 X and Y", x32.view, y32.view, seed, rounded},
  };
  for (const Case& c : cases) {
    UveSelectionResult got;
    ASSERT_EQ(select_by_uve(ctx, r_exact(2), c.X, c.Y, ref.plan, 1, c.seed, got), QMX_STATUS_OK) << c.name;
    EXPECT_EQ(got.n_targets, c.Y.cols) << c.name;
    got.n_targets = c.want.n_targets;
    expect_same(got, c.want, c.name);
  }
}

// The leave-one-out scan reads the shorter fits off one longer fit; that holds while a
// k-component NIPALS fit is bit for bit the leading k components of a longer one.
TEST(UveRExact, ShorterNipalsFitsLeadTheLongerFit) {
  constexpr int64_t n = uve_r::kN, p = uve_r::kP, K = 5;
  Config config;
  config.n_components = K;
  config.scale_x = 0;
  config.scale_y = 0;
  Context ctx;
  ModelHolder full;
  ASSERT_EQ(qmx::core::fit_model(&ctx, config, rowmajor(uve_r::kX, n, p), rowmajor(uve_r::kY, n, 1), full),
            QMX_STATUS_OK);
  for (int64_t k = 1; k < K; ++k) {
    config.n_components = static_cast<int32_t>(k);
    ModelHolder shorter;
    ASSERT_EQ(qmx::core::fit_model(&ctx, config, rowmajor(uve_r::kX, n, p), rowmajor(uve_r::kY, n, 1), shorter),
              QMX_STATUS_OK);
    for (int64_t j = 0; j < p; ++j) {
      for (int64_t c = 0; c < k; ++c) {
        EXPECT_EQ(shorter->x_weights[j * k + c], full->x_weights[j * K + c]) << k;
        EXPECT_EQ(shorter->x_loadings[j * k + c], full->x_loadings[j * K + c]) << k;
      }
    }
    for (int64_t c = 0; c < k; ++c) EXPECT_EQ(shorter->y_loadings[c], full->y_loadings[c]) << k;
  }
}

// A first training list of one row leaves no leave-one-out fit and a one-row final fit:
// the fit's own status and message come back, the record empty.
TEST(UveRExact, FailingFinalFitReturnsItsStatus) {
  const RReference ref;
  ValidationPlan plan = ref.plan;
  plan.folds[0].train = {5};
  Context ctx;
  UveSelectionResult out = stale_record();
  EXPECT_EQ(select_by_uve(ctx, r_exact(2), ref.X, ref.y, plan, 1, 42, out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "fit requires at least 2 rows, 1 X column and 1 Y column");
  expect_reset(out, "one training row");
}

// A NaN in X fails every fit that trains on its row and every prediction of it, so each
// component count drops out; the final fit then refuses the row, named in the caller's X
// (not by its place in the resample).
TEST(UveRExact, NonFiniteXFailsTheFinalFit) {
  const RReference ref;
  std::vector<double> x(uve_r::kX, uve_r::kX + uve_r::kN * uve_r::kP);
  x[0] = std::nan("");
  Context ctx;
  UveSelectionResult out = stale_record();
  const qmx_status_t s =
      select_by_uve(ctx, r_exact(3), rowmajor(x.data(), uve_r::kN, uve_r::kP), ref.y, ref.plan, 1, 42, out);
  EXPECT_EQ(s, QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "X contains NaN or Inf at row 0 col 0");
  expect_reset(out, "NaN");
}

}  // namespace

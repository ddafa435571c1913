// PLS component prefixes: PLS1 from moments (single set, per fold, retry) and the
// materialized fits and model prefixes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/moments_ref.hpp"
#include "models/fits.hpp"
#include "support/alloc_failure.hpp"
#include "sweep/moments_test_support.hpp"
#include "sweep/pls_prefixes.hpp"

namespace {

using moments_test::expect_field_near;
using moments_test::predict;
using moments_test::view;
using qmx::core::Config;
using qmx::core::MomentStats;
using qmx::core::RidgeMomentFit;
namespace ref = moments_ref;

// Sizes come from the generated fixture, so they have to change together with its arrays. The
// model-fit refusal in the last test spells out a bound of 10, which ties that message to kP = 10.
constexpr int64_t kN = ref::kPlsN;
constexpr int64_t kP = ref::kPlsP;
constexpr int kK = ref::kPlsK;
constexpr int64_t kT = ref::kPlsTest;

const std::vector<double> kX(ref::kPlsX, ref::kPlsX + kN * kP);
const std::vector<double> kY(ref::kPlsY, ref::kPlsY + kN);

// Rank-5 X in 10 columns and a y inside its column space: five components exhaust y.
struct RankFive {
  static constexpr int64_t n = 24, p = 10;
  std::vector<double> X, y;
  // A is 24 x 5 and B is 5 x 10, so their product cannot have rank above 5. The fixed seeds make
  // every instance hold the same numbers.
  RankFive() {
    const std::vector<double> A = moments_test::uniform(n * 5, 21);
    const std::vector<double> B = moments_test::uniform(5 * p, 22);
    X.assign(n * p, 0.0);
    y.assign(n, 0.0);
    for (int64_t i = 0; i < n; ++i) {
      // The entries are accumulated with +=, which relies on X having been zeroed above.
      for (int64_t j = 0; j < p; ++j)
        for (int64_t l = 0; l < 5; ++l) X[i * p + j] += A[i * 5 + l] * B[l * p + j];
      // Row i of X is complete at this point, so y[i] can be formed from it. The multipliers run
      // from 1 to 10 and no noise is added, which keeps y an exact linear combination of the
      // columns up to rounding.
      for (int64_t j = 0; j < p; ++j) y[i] += X[i * p + j] * (j + 1);
    }
  }
  // The range is half open and counts rows, while X is cut at multiples of p. rows(8, 24) takes X
  // entries 80 to 239 and y entries 8 to 23, giving moments with n = 16.
  MomentStats rows(int64_t begin, int64_t end) const {
    return moments_test::moments_of({X.begin() + begin * p, X.begin() + end * p}, {y.begin() + begin, y.begin() + end},
                                    end - begin, p, 1);
  }
};

// Once the rank is used up, what remains is rounding noise, so which of the three checks trips
// first is not fixed. Callers that only need the breakdown itself accept each of these texts.
bool vanished(const char* message) {
  return std::strcmp(message, "PLS1 moment Y residual vanished") == 0 ||
         std::strcmp(message, "PLS1 moment X weights vanished") == 0 ||
         std::strcmp(message, "PLS1 moment X score vanished") == 0;
}

TEST(Pls1MomentPrefixes, EveryPrefixMatchesScikitLearn) {
  // Reference: PLSRegression(n_components=k, scale=True).predict for k = 1 .. 6
  // (gen_moments.py); the moment route and the materialized fit both reproduce it.
  const MomentStats stats = moments_test::moments_of(kX, kY, kN, kP, 1);
  Config config;
  qmx_context_s ctx;
  std::vector<RidgeMomentFit> fits;
  ASSERT_EQ(qmx::core::fit_pls1_moment_prefixes(&ctx, config, stats, kK, fits), QMX_STATUS_OK) << ctx.error;
  ASSERT_EQ(fits.size(), static_cast<size_t>(kK));
  for (int k = 1; k <= kK; ++k) {
    const std::string name = std::to_string(k) + " components";
    // The reference predictions lie in consecutive blocks of kT values, one block per component
    // count: k = 1 starts at 0 and k = 3 at 2 * kT.
    const double* want = ref::kPlsPred + (k - 1) * kT;
    expect_field_near(predict(fits[k - 1], ref::kPlsXTest, kT), want, kT, 1e-10, "moments, " + name);
    // A new object for each k keeps values of the previous fit from passing as this one's result.
    RidgeMomentFit materialized;
    ASSERT_EQ(qmx::core::fit_pls_materialized(&ctx, config, kX, kY, kN, kP, 1, k, materialized), QMX_STATUS_OK)
        << name << ": " << ctx.error;
    expect_field_near(predict(materialized, ref::kPlsXTest, kT), want, kT, 1e-10, "materialized, " + name);
  }
  // Sample standard deviations (n - 1) for both scales.
  for (int64_t j = 0; j < kP; ++j) {
    // cxx[j * kP + j] is the diagonal entry, the centred sum of squares of column j. The tolerance
    // is multiplied by the scale itself, so the check is a relative one and treats columns of
    // small and large spread alike.
    EXPECT_NEAR(fits[0].x_scale[j], std::sqrt(stats.cxx[j * kP + j] / (kN - 1)), 1e-14 * fits[0].x_scale[j]);
  }
}

TEST(Pls1MomentPrefixes, WeightSigns) {
  const MomentStats stats = moments_test::moments_of(kX, kY, kN, kP, 1);
  qmx_context_s ctx;
  qmx::core::Pls1MomentComponents c;
  ASSERT_EQ(qmx::core::extract_pls1_moment_components(&ctx, Config{}, stats, kK, c), QMX_STATUS_OK);
  // Flipping a component's weights flips its scores and loadings as well and leaves the
  // predictions unchanged, so the comparison with reference predictions cannot notice a wrong
  // sign. This loop pins the convention: the weight of largest magnitude is positive.
  for (int a = 0; a < kK; ++a) {
    int64_t largest = 0;
    // Weights are stored by feature, then component, so feature 3 of component 2 is at 3 * kK + 2.
    // The strict comparison keeps the first index on a tie, the same rule the tie case below
    // checks.
    for (int64_t i = 1; i < kP; ++i)
      if (std::fabs(c.weights[i * kK + a]) > std::fabs(c.weights[largest * kK + a])) largest = i;
    EXPECT_GT(c.weights[largest * kK + a], 0.0) << "component " << a;
  }

  // Two weights of equal magnitude: the first decides. Raw, unscaled: w is X'y / |X'y|.
  MomentStats tie;
  // The moments are written by hand, with zero means so that the raw and centred versions
  // coincide. |X'y| is sqrt(1 + 1 + 0.25) = 1.5, which gives (-2/3, 2/3, 1/3) before the sign
  // rule. The first of the two equal magnitudes is negative, so the whole vector flips to (2/3,
  // -2/3, -1/3).
  tie.n = 5, tie.p = 3, tie.q = 1;
  tie.xtx = tie.cxx = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  tie.xty = tie.cxy = {-1.0, 1.0, 0.5};
  tie.yty = tie.cyy = {10.0};
  tie.x_sum = tie.x_mean = {0, 0, 0};
  tie.y_sum = tie.y_mean = {0};
  Config raw;
  raw.center_x = raw.center_y = raw.scale_x = raw.scale_y = 0;
  ASSERT_EQ(qmx::core::extract_pls1_moment_components(&ctx, raw, tie, 1, c), QMX_STATUS_OK);
  // With a single component the stride is 1 and the index is simply the feature. The same c held
  // kK components before, so these reads also depend on the call replacing the old contents.
  EXPECT_GT(c.weights[0], 0.0);
  EXPECT_LT(c.weights[1], 0.0);
  EXPECT_EQ(c.weights[0], -c.weights[1]);
}

TEST(Pls1MomentPrefixes, WithoutCentringOrScaling) {
  const MomentStats stats = moments_test::moments_of(kX, kY, kN, kP, 1);
  Config raw;
  raw.center_x = raw.center_y = raw.scale_x = raw.scale_y = 0;
  qmx_context_s ctx;
  std::vector<RidgeMomentFit> fits;
  ASSERT_EQ(qmx::core::fit_pls1_moment_prefixes(&ctx, raw, stats, 3, fits), QMX_STATUS_OK);
  for (const RidgeMomentFit& f : fits) {
    for (double v : f.x_mean) EXPECT_EQ(v, 0.0);
    for (double v : f.x_scale) EXPECT_EQ(v, 1.0);
    // Even without centring, the fit carries one y_mean and one intercept entry for its target.
    // They are compared exactly because they are constants here, not computed results.
    EXPECT_EQ(f.y_mean, std::vector<double>{0.0});
    EXPECT_EQ(f.intercept, std::vector<double>{0.0});
  }
}

TEST(Pls1MomentPrefixes, Refusals) {
  const MomentStats good = moments_test::moments_of(kX, kY, kN, kP, 1);
  std::vector<double> constant(kN, 2.0);  // integers: the centred y'y is exactly 0
  const MomentStats flat = moments_test::moments_of(kX, constant, kN, kP, 1);
  const RankFive rank5;
  // Only n changes and the buffers stay consistent, so the refusal has to come from the row count.
  // In the same way, torn below has valid dimensions and a cxy that is one entry short.
  MomentStats one_row = good;
  one_row.n = 1;
  MomentStats two_targets = moments_test::moments_of(kX, std::vector<double>(kN * 2, 1.0), kN, kP, 2);
  MomentStats torn = good;
  torn.cxy.pop_back();
  struct Case {
    const char* name;
    // The last case binds this reference to the temporary returned by rank5.rows. Brace
    // initialisation of an aggregate extends that temporary to the life of the table; giving Case
    // a constructor would end the extension and leave the reference dangling.
    const MomentStats& stats;
    int K;
    qmx_status_t status;
    const char* message;  // null: any of the three vanishing texts
  } cases[] = {
      {"K 0", good, 0, QMX_STATUS_INVALID_ARGUMENT, "PLS1 moment fit requires at least one component"},
      {"one row", one_row, 2, QMX_STATUS_INVALID_ARGUMENT, "PLS1 moment fit requires n>1, p>0 and q=1"},
      {"two targets", two_targets, 2, QMX_STATUS_INVALID_ARGUMENT, "PLS1 moment fit requires n>1, p>0 and q=1"},
      {"short cxy", torn, 2, QMX_STATUS_INVALID_ARGUMENT, "PLS1 moment fit received inconsistent moment buffers"},
      {"constant y", flat, 1, QMX_STATUS_NUMERICAL_FAILURE, "PLS1 moment Y residual vanished"},
      {"10 components of rank 5", rank5.rows(0, rank5.n), 10, QMX_STATUS_NUMERICAL_FAILURE, nullptr},
  };
  for (const Case& c : cases) {
    qmx_context_s ctx;
    // The output starts with a recognisable fit, so the checks below can show that a refusal
    // leaves it alone. This matters most for the rank-5 case, where earlier components can be
    // extracted before the breakdown.
    std::vector<RidgeMomentFit> fits(1);
    fits[0].intercept = {9.0};
    EXPECT_EQ(qmx::core::fit_pls1_moment_prefixes(&ctx, Config{}, c.stats, c.K, fits), c.status) << c.name;
    if (c.message != nullptr) {
      EXPECT_STREQ(ctx.error, c.message) << c.name;
    } else {
      EXPECT_TRUE(vanished(ctx.error)) << c.name << ": " << ctx.error;
    }
    ASSERT_EQ(fits.size(), 1u) << c.name;
    EXPECT_EQ(fits[0].intercept, std::vector<double>{9.0}) << c.name;
  }
}

TEST(Pls1MomentPrefixes, FoldsAreIndependent) {
  const RankFive rank5;
  std::vector<double> y = rank5.y;
  // The constant stretch overlaps the other folds only in part: the first still has rows 0 to 7
  // with varying y, and the last has rows 16 to 23. Both can therefore be fitted.
  for (int64_t i = 8; i < 16; ++i) y[i] = 3.0;
  // Fold 1 trains on rows 8..15 only, whose y is constant.
  const auto train = [&](int64_t begin, int64_t end) {
    return moments_test::moments_of({rank5.X.begin() + begin * rank5.p, rank5.X.begin() + end * rank5.p},
                                    {y.begin() + begin, y.begin() + end}, end - begin, rank5.p, 1);
  };
  const std::vector<MomentStats> folds = {train(0, 12), train(8, 16), train(12, 24)};
  Config config;
  qmx_context_s ctx;
  std::vector<std::vector<RidgeMomentFit>> fold_fits;
  EXPECT_EQ(qmx::core::fit_pls1_moment_prefixes_for_folds(&ctx, config, folds, 2, fold_fits),
            QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "PLS1 moment Y residual vanished");
  // The output keeps one entry per fold even after a failure, so an index still names the same
  // fold and an empty entry marks the one that failed.
  ASSERT_EQ(fold_fits.size(), 3u);
  EXPECT_EQ(fold_fits[0].size(), 2u);
  EXPECT_TRUE(fold_fits[1].empty());
  EXPECT_EQ(fold_fits[2].size(), 2u);  // attempted after the failure

  EXPECT_EQ(qmx::core::fit_pls1_moment_prefixes_for_folds(&ctx, config, {}, 2, fold_fits), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "PLS1 moment fold fit requires at least one fold");
  EXPECT_EQ(qmx::core::fit_pls1_moment_prefixes_for_folds(&ctx, config, folds, 0, fold_fits),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "PLS1 moment fold fit requires at least one component");

  // An exception inside a fold becomes that fold's status and message.
  const std::vector<MomentStats> good = {train(0, 8), train(16, 24)};
  // The outer vector already has its two entries, so bringing it to the fold count needs no new
  // storage. That helps the injected failure land in the work of a fold.
  fold_fits.assign(good.size(), {});
  qmx_status_t s;
  {
    // The injector lives in its own block so that it is gone before the assertions run, since
    // those may allocate too. The status is declared outside to outlive the block.
    qmx::testing::FailAllocation fail(0);
    s = qmx::core::fit_pls1_moment_prefixes_for_folds(&ctx, config, good, 2, fold_fits);
  }
  EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY);
  EXPECT_STREQ(ctx.error, "out of memory while fitting PLS1 moment fold prefixes");
  EXPECT_EQ(fold_fits[1].size(), 2u);
}

TEST(Pls1MomentPrefixes, RetryTakesTheLargestCountBelowTheFailure) {
  const RankFive rank5;
  const std::vector<MomentStats> folds = {rank5.rows(0, 16), rank5.rows(8, 24)};
  // Full-rank data: every count would succeed.
  const MomentStats full_rank = moments_test::moments_of(kX, kY, kN, kP, 1);
  const std::vector<MomentStats> easy = {full_rank, full_rank};
  struct Case {
    const char* name;
    const std::vector<MomentStats>& folds;
    // Candidates are listed in descending order and tried in turn. Those not below the failed
    // count are passed over, and the first one that works for the folds is taken.
    std::vector<int> counts;
    int failed;
    int used;
  } cases[] = {
      // Rank-5 data never support eight components.
      {"8 fails too, then 3", folds, {10, 8, 3}, 10, 3},
      {"4 succeeds, 3 is not tried", folds, {10, 4, 3}, 10, 4},
      {"counts at or above the failure are skipped", easy, {10, 6, 3}, 6, 3},
      {"nothing succeeds", folds, {10, 9, 8}, 10, 0},
      {"no counts", folds, {}, 10, 0},
  };
  for (const Case& c : cases) {
    qmx_context_s ctx;
    // Five entries match neither the two folds nor an empty result, and -1 is not a possible
    // count, so an output that was never written shows up.
    std::vector<std::vector<RidgeMomentFit>> fold_fits(5);
    int used = -1;
    EXPECT_EQ(
        qmx::core::recover_pls1_moment_prefixes_for_folds(&ctx, Config{}, c.folds, c.counts, c.failed, fold_fits, used),
        QMX_STATUS_OK)
        << c.name;
    // Finding no workable count is still a success of the call: it reports 0, an empty output and
    // no message. Messages from attempts that failed along the way must not remain either.
    EXPECT_EQ(used, c.used) << c.name;
    EXPECT_STREQ(ctx.error, "") << c.name;
    if (c.used == 0) {
      EXPECT_TRUE(fold_fits.empty()) << c.name;
    } else {
      ASSERT_EQ(fold_fits.size(), c.folds.size()) << c.name;
      for (const auto& fits : fold_fits) EXPECT_EQ(fits.size(), static_cast<size_t>(c.used)) << c.name;
    }
  }
}

TEST(PlsModelPrefixes, PrefixOfOneModelEqualsItsOwnFit) {
  // Two targets: the second is y plus noise, so the prefixes differ from PLS1.
  std::vector<double> Y(kN * 2);
  const std::vector<double> noise = moments_test::uniform(kN, 8);
  // Y is stored by row with the two targets side by side, so row i occupies entries 2i and 2i + 1.
  for (int64_t i = 0; i < kN; ++i) Y[i * 2] = kY[i], Y[i * 2 + 1] = kY[i] + noise[i];
  Config config;
  config.n_components = 4;
  config.tol = 1e-14;
  qmx_context_s ctx;
  qmx::core::ModelHolder model;
  ASSERT_EQ(qmx::core::fit_model(&ctx, config, view(kX, kN, kP), view(Y, kN, 2), model), QMX_STATUS_OK) << ctx.error;

  RidgeMomentFit fit;
  ASSERT_EQ(qmx::core::copy_model_prefix_as_linear_fit(&ctx, *model, 4, fit), QMX_STATUS_OK) << ctx.error;
  expect_field_near(fit.coefficients, model->coefficients, 1e-12, "k = A");
  EXPECT_EQ(fit.x_mean, model->x_mean);
  // Components are extracted one after another, so the first k of a four-component model are the
  // ones a fit with k components finds. The refit gets the same config, which still says 4; the
  // separate argument k decides.
  for (int k = 1; k <= 3; ++k) {
    RidgeMomentFit prefix, refit;
    ASSERT_EQ(qmx::core::copy_model_prefix_as_linear_fit(&ctx, *model, k, prefix), QMX_STATUS_OK);
    ASSERT_EQ(qmx::core::fit_pls_materialized(&ctx, config, kX, Y, kN, kP, 2, k, refit), QMX_STATUS_OK);
    expect_field_near(predict(prefix, ref::kPlsXTest, kT), predict(refit, ref::kPlsXTest, kT), 1e-10,
                      "prefix " + std::to_string(k));
  }

  // The copy loses its weights while *model stays intact for the other cases. A count of 2 is
  // valid for it, so the fault lies in the model and not in the argument, hence the internal
  // error.
  qmx::core::Model no_weights = *model;
  no_weights.x_weights.clear();
  struct Case {
    const char* name;
    const qmx::core::Model& model;
    int k;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"k 0", *model, 0, QMX_STATUS_INVALID_ARGUMENT, "sweep PLS prefix component count is invalid"},
      {"k A + 1", *model, 5, QMX_STATUS_INVALID_ARGUMENT, "sweep PLS prefix component count is invalid"},
      {"no weights", no_weights, 2, QMX_STATUS_INTERNAL_ERROR, "sweep PLS model is missing prefix arrays"},
  };
  for (const Case& c : cases) {
    RidgeMomentFit kept;
    kept.intercept = {1.0};
    EXPECT_EQ(qmx::core::copy_model_prefix_as_linear_fit(&ctx, c.model, c.k, kept), c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_EQ(kept.intercept, std::vector<double>{1.0}) << c.name;
  }
}

TEST(PlsModelPrefixes, MaterializedFitRefusals) {
  qmx_context_s ctx;
  RidgeMomentFit kept;
  kept.intercept = {1.0};
  // The model fit's own refusal passes through.
  EXPECT_EQ(qmx::core::fit_pls_materialized(&ctx, Config{}, kX, kY, kN, kP, 1, kP + 1, kept),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "n_components upper bound is 10; got 11");
  EXPECT_EQ(kept.intercept, std::vector<double>{1.0});
  // The call claims kP + 1 columns for a vector holding kN * kP values. The sizes must be compared
  // before the data are read, or the fit would run past the end.
  EXPECT_EQ(qmx::core::fit_pls_materialized(&ctx, Config{}, kX, kY, kN, kP + 1, 1, 2, kept),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "sweep PLS fit received inconsistent train matrices");
  EXPECT_EQ(kept.intercept, std::vector<double>{1.0});
}

}  // namespace

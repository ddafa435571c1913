// The moment routes on the same data in other units: X or y multiplied by a power of two
// gives exactly the scaled fits, where a vanishing test, a tolerance floor or a rounding
// clamp in absolute units used to stop an extraction, refuse a solve or keep a residue.
// Data that truly vanished is still refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/moments_ref.hpp"
#include "sweep/moments_test_support.hpp"
#include "sweep/pls_prefixes.hpp"
#include "sweep/ridge_moments.hpp"

namespace {

using qmx::core::Config;
using qmx::core::MomentStats;
using qmx::core::RidgeMomentFit;
namespace ref = moments_ref;

constexpr int64_t kN = ref::kPlsN;
constexpr int64_t kP = ref::kPlsP;

std::vector<double> scaled(std::vector<double> v, int k) {
  for (double& x : v) x = std::ldexp(x, k);
  return v;
}

MomentStats moments(int kx, int ky) {
  return moments_test::moments_of(scaled({ref::kPlsX, ref::kPlsX + kN * kP}, kx),
                                  scaled({ref::kPlsY, ref::kPlsY + kN}, ky), kN, kP, 1);
}

Config centred_unscaled() {
  Config c;
  c.scale_x = c.scale_y = 0;
  return c;
}

// Coefficients carry y's unit over X's, intercepts y's.
void expect_scaled_fit(const RidgeMomentFit& got, const RidgeMomentFit& base, int kx, int ky, const std::string& what) {
  EXPECT_EQ(got.coefficients, scaled(base.coefficients, ky - kx)) << what;
  EXPECT_EQ(got.intercept, scaled(base.intercept, ky)) << what;
}

const std::pair<int, int> kFactors[] = {{-40, 0}, {0, -40}, {30, 0}, {0, 30}, {-30, 30}};

TEST(MomentDataUnits, Pls1PrefixesScaleWithTheData) {
  const struct {
    const char* name;
    Config config;
  } configs[] = {{"scaled", Config{}}, {"centred, unscaled", centred_unscaled()}};
  for (const auto& c : configs) {
    std::vector<RidgeMomentFit> base;
    qmx_context_s ctx;
    ASSERT_EQ(qmx::core::fit_pls1_moment_prefixes(&ctx, c.config, moments(0, 0), 3, base), QMX_STATUS_OK) << c.name;
    for (const auto& [kx, ky] : kFactors) {
      const std::string what = std::string(c.name) + " at X 2^" + std::to_string(kx) + ", y 2^" + std::to_string(ky);
      std::vector<RidgeMomentFit> fits;
      ASSERT_EQ(qmx::core::fit_pls1_moment_prefixes(&ctx, c.config, moments(kx, ky), 3, fits), QMX_STATUS_OK)
          << what << ": " << ctx.error;
      for (size_t k = 0; k < fits.size(); ++k) expect_scaled_fit(fits[k], base[k], kx, ky, what);
    }
  }
}

TEST(MomentDataUnits, AZeroYIsStillRefused) {
  const std::vector<double> zero(kN, 0.0);
  for (const int kx : {-40, 0, 30}) {
    const MomentStats stats = moments_test::moments_of(scaled({ref::kPlsX, ref::kPlsX + kN * kP}, kx), zero, kN, kP, 1);
    for (const Config& config : {Config{}, centred_unscaled()}) {
      qmx_context_s ctx;
      std::vector<RidgeMomentFit> fits;
      EXPECT_EQ(qmx::core::fit_pls1_moment_prefixes(&ctx, config, stats, 1, fits), QMX_STATUS_NUMERICAL_FAILURE);
      EXPECT_STREQ(ctx.error, "PLS1 moment Y residual vanished");
    }
  }
}

// X with column j alone multiplied by c.
MomentStats column_moments(int64_t j, double c) {
  std::vector<double> X(ref::kPlsX, ref::kPlsX + kN * kP);
  for (int64_t i = 0; i < kN; ++i) X[i * kP + j] *= c;
  return moments_test::moments_of(X, {ref::kPlsY, ref::kPlsY + kN}, kN, kP, 1);
}

// One column in units of its own beside the rest (a temperature among spectra). On unscaled
// columns the big column takes the first component and the others keep theirs: their scores
// are far above the rounding of X w, though far below X'X's largest entry. On scaled columns
// the fit is the same fit, the column's coefficient carrying its unit.
TEST(MomentDataUnits, Pls1PrefixesFitOneColumnInUnitsOfItsOwn) {
  constexpr int64_t kColumn = 3;
  const struct {
    const char* name;
    double c;
    int k;  // c = 2^k, or 0 when c is no power of two
  } factors[] = {{"1e9", 1e9, 0}, {"2^30", 0x1p30, 30}, {"2^-30", 0x1p-30, -30}};
  const struct {
    const char* name;
    Config config;
  } configs[] = {{"scaled", Config{}}, {"centred, unscaled", centred_unscaled()}};
  for (const auto& c : configs) {
    std::vector<RidgeMomentFit> base;
    qmx_context_s base_ctx;
    ASSERT_EQ(qmx::core::fit_pls1_moment_prefixes(&base_ctx, c.config, moments(0, 0), 3, base), QMX_STATUS_OK);
    for (const auto& f : factors) {
      const std::string what = std::string(c.name) + ", column " + std::to_string(kColumn) + " times " + f.name;
      qmx_context_s ctx;
      std::vector<RidgeMomentFit> fits;
      ASSERT_EQ(qmx::core::fit_pls1_moment_prefixes(&ctx, c.config, column_moments(kColumn, f.c), 3, fits),
                QMX_STATUS_OK)
          << what << ": " << ctx.error;
      if (c.config.scale_x == 0 || f.k == 0) continue;
      for (size_t a = 0; a < fits.size(); ++a) {
        std::vector<double> want = base[a].coefficients;
        want[kColumn] = std::ldexp(want[kColumn], -f.k);
        EXPECT_EQ(fits[a].coefficients, want) << what << ", " << a + 1 << " components";
        EXPECT_EQ(fits[a].intercept, base[a].intercept) << what << ", " << a + 1 << " components";
      }
    }
  }
}

// Data that truly vanish are refused with the same message in every unit: a zero X, and
// components beyond the rank of X (two distinct columns, each repeated).
TEST(MomentDataUnits, VanishedDataAreRefusedInEveryUnit) {
  std::vector<double> rank_two(kN * kP);
  for (int64_t i = 0; i < kN; ++i) {
    for (int64_t j = 0; j < kP; ++j) rank_two[i * kP + j] = ref::kPlsX[i * kP + j % 2];
  }
  const std::vector<double> y(ref::kPlsY, ref::kPlsY + kN);
  const struct {
    const char* name;
    std::vector<double> X;
    int K;
    const char* message;
  } cases[] = {
      {"zero X", std::vector<double>(kN * kP, 0.0), 1, "PLS1 moment X weights vanished"},
      {"three components of rank two", rank_two, 3, "PLS1 moment X weights vanished"},
  };
  for (const auto& c : cases) {
    for (const Config& config : {Config{}, centred_unscaled()}) {
      for (const int k : {-40, 0, 30}) {
        const std::string what = std::string(c.name) + (config.scale_x != 0 ? ", scaled" : ", unscaled") +
                                 " at X 2^" + std::to_string(k);
        const MomentStats stats = moments_test::moments_of(scaled(c.X, k), y, kN, kP, 1);
        qmx_context_s ctx;
        std::vector<RidgeMomentFit> fits;
        EXPECT_EQ(qmx::core::fit_pls1_moment_prefixes(&ctx, config, stats, c.K, fits), QMX_STATUS_NUMERICAL_FAILURE)
            << what;
        EXPECT_STREQ(ctx.error, c.message) << what;
        EXPECT_TRUE(fits.empty()) << what;
      }
    }
  }
}

// The eigen path on an unscaled design, with the penalty in X's unit squared: the same fit
// in every unit, where small data once fell below an absolute tolerance and was refused as
// singular.
TEST(MomentDataUnits, RidgeEigenPathScalesWithTheData) {
  for (const double lambda : {0.0, 0.5}) {
    RidgeMomentFit base;
    {
      qmx_context_s ctx;
      qmx::core::RidgeMomentEigenPath path;
      ASSERT_EQ(qmx::core::prepare_ridge_moment_eigen_path(&ctx, centred_unscaled(), moments(0, 0), path),
                QMX_STATUS_OK);
      ASSERT_EQ(qmx::core::fit_ridge_from_eigen_path(&ctx, path, lambda, base), QMX_STATUS_OK) << ctx.error;
    }
    for (const auto& [kx, ky] : kFactors) {
      const std::string what =
          "lambda " + std::to_string(lambda) + " at X 2^" + std::to_string(kx) + ", y 2^" + std::to_string(ky);
      qmx_context_s ctx;
      qmx::core::RidgeMomentEigenPath path;
      ASSERT_EQ(qmx::core::prepare_ridge_moment_eigen_path(&ctx, centred_unscaled(), moments(kx, ky), path),
                QMX_STATUS_OK)
          << what;
      RidgeMomentFit fit;
      ASSERT_EQ(qmx::core::fit_ridge_from_eigen_path(&ctx, path, std::ldexp(lambda, 2 * kx), fit), QMX_STATUS_OK)
          << what << ": " << ctx.error;
      expect_scaled_fit(fit, base, kx, ky, what);
    }
  }
}

// A held-out set whose expanded sum leaves a rounding residue of -2^-50 (y y)' below zero:
// one row with y = s, predicted exactly by the intercept s, and y'y short of s^2 by that
// residue. Rounding in any unit, so 0 in every unit.
TEST(MomentDataUnits, TheHeldOutRoundingClampFollowsY) {
  for (const int k : {0, 20, -20, 300}) {
    const double s = std::ldexp(1.0, k);
    MomentStats held_out;
    held_out.n = 1;
    held_out.p = held_out.q = 1;
    held_out.x_sum = {0.0};
    held_out.xtx = {0.0};
    held_out.xty = {0.0};
    held_out.y_sum = {s};
    held_out.yty = {s * s - std::ldexp(s * s, -50)};
    RidgeMomentFit fit;
    fit.n_features = fit.n_targets = 1;
    fit.coefficients = {0.0};
    fit.intercept = {s};
    EXPECT_EQ(qmx::core::ridge_heldout_sse_from_moments(held_out, fit), 0.0) << "y of 2^" << k;
  }
}

}  // namespace

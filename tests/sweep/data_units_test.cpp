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

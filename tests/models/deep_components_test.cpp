// PLS2 at deep components: each component's cross-product is 2e-9 .. 2e-10 of |X||Y|, far
// below the worst-case rounding of the sums that form it, yet the components are determined
// (a one-ulp nudge of X moves the exact answer by about 6e-11 of its spread). Every route that
// iterates for the dominant pair must serve that pair as closely as the data's own rounding
// allows; held only to the worst-case rounding, the pairs left the predictions 6e-8 .. 3e-7 of
// the spread off.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "fixed_point_sets.hpp"
#include "fixtures/deep_pls2_exact.hpp"
#include "fixtures/mixed_units_pls2.hpp"
#include "models/fits.hpp"
#include "models/predict.hpp"
#include "pls_test_support.hpp"
#include "rng/splitmix64.hpp"

namespace {

namespace deep = fixtures::deep_pls2_exact;
namespace mixed = fixtures::mixed_units_pls2;

const fixed_points::Set kSpectra{"graded spectra, two targets", deep::kX,  deep::kY,     deep::kXNew,
                                 deep::kQ,                      deep::kN,  deep::kP,     deep::kNNew};
const fixed_points::Set kMixedUnits{"columns in units 1e-8 .. 1e8", mixed::kX, mixed::kY,     mixed::kXNew,
                                    mixed::kQ,                      mixed::kN, mixed::kP,     mixed::kNNew};

// Thirty times the nudge move: the exact SVD route's pairs come within about seven times it.
constexpr double kTolerance = 2e-9;

// The predictions of the new rows of `set` by `route` (a core solver, or the sample-weighted
// fit's own NIPALS with unit weights) with `components` components, unscaled.
struct Route {
  const char* name;
  qmx_solver_t solver;
  bool weighted;
};

qmx_status_t predict_new_rows(const fixed_points::Set& set, const Route& route, int32_t components,
                              std::vector<double>& out, std::string& message) {
  qmx::core::Context ctx;
  ctx.seed = 7;
  if (route.weighted) {
    qmx::core::WeightedPlsResult r;
    const qmx_status_t s = qmx::core::fit_weighted_pls(ctx, ext_test::config_with(components, route.solver),
                                                       set.x_view(), set.y_view(),
                                                       std::vector<double>(static_cast<size_t>(set.n), 1.0), r);
    message = ctx.error;
    if (s == QMX_STATUS_OK) out = fixed_points::affine_predictions(kSpectra, r.x_mean, r.y_mean, r.coefficients);
    return s;
  }
  qmx::core::Config config = pls_test::make_config(route.solver, components, 0);
  config.scale_x = 0;
  config.scale_y = 0;
  qmx::core::ModelHolder model;
  qmx_status_t s = qmx::core::fit_model(&ctx, config, set.x_view(), set.y_view(), model);
  message = ctx.error;
  if (s != QMX_STATUS_OK) return s;
  out.assign(static_cast<size_t>(set.n_new * set.q), 0.0);
  s = qmx::core::predict_into(&ctx, *model, set.new_view(),
                              pls_test::rowmajor(out.data(), set.n_new, set.q));
  message = ctx.error;
  return s;
}

TEST(DeepComponents, Pls2RoutesServeTheExactAnswer) {
  const Route routes[] = {{"NIPALS", QMX_SOLVER_NIPALS, false},
                          {"kernel", QMX_SOLVER_KERNEL_ALGORITHM, false},
                          {"wide kernel", QMX_SOLVER_WIDE_KERNEL, false},
                          {"SVD", QMX_SOLVER_SVD, false},
                          {"power", QMX_SOLVER_POWER, false},
                          {"randomized SVD", QMX_SOLVER_RANDOMIZED_SVD, false},
                          {"orthogonal scores", QMX_SOLVER_ORTHOGONAL_SCORES, false},
                          {"weighted NIPALS", QMX_SOLVER_NIPALS, true}};
  for (const Route& route : routes) {
    for (const deep::Case& c : deep::kCases) {
      SCOPED_TRACE(std::string(route.name) + ", " + std::to_string(c.components) + " components");
      std::vector<double> predicted;
      std::string message;
      ASSERT_EQ(predict_new_rows(kSpectra, route, c.components, predicted, message), QMX_STATUS_OK) << message;
      EXPECT_LE(fixed_points::relative_error(predicted, c.predicted, deep::kNNew, deep::kQ), kTolerance);
    }
  }
}

// Columns in units 1e-8 .. 1e8 side by side, X unscaled, two targets: the late components lie on
// the small-unit columns, where X'Y carries far less rounding than its norm-wise bound (set by
// the big-unit columns) says. The kernel's passes iterate on X X' of the residual, whose
// rounding is of the big columns squared; their right vector was kept wherever it lay within
// that norm-wise bound of X'Y's pair, and the predictions came 5e-6 of the spread off at 12
// components. Kept only at the fixed point of the X'Y the fit holds, the kernels serve its pair.
TEST(DeepComponents, KernelsServeThePairOfColumnsInUnitsOfTheirOwn) {
  const Route routes[] = {{"NIPALS", QMX_SOLVER_NIPALS, false},
                          {"kernel", QMX_SOLVER_KERNEL_ALGORITHM, false},
                          {"wide kernel", QMX_SOLVER_WIDE_KERNEL, false},
                          {"SVD", QMX_SOLVER_SVD, false}};
  for (const Route& route : routes) {
    for (const mixed::Case& c : mixed::kCases) {
      SCOPED_TRACE(std::string(route.name) + ", " + std::to_string(c.components) + " components");
      std::vector<double> predicted;
      std::string message;
      ASSERT_EQ(predict_new_rows(kMixedUnits, route, c.components, predicted, message), QMX_STATUS_OK) << message;
      EXPECT_LE(fixed_points::relative_error(predicted, c.predicted, mixed::kNNew, mixed::kQ), 1e-6);
    }
  }
}

// Tall graded spectra with three targets: eight constituents whose contributions fall from 1
// to 1e-4, and noise of 1e-6. At 15 .. 19 components the deflated X^T Y is some thousand eps
// of |X| |Y|: judged against the worst-case rounding of that product, its leading pair looked
// tied and SIMPLS answered 8 "singular-vector iteration failed to converge", where NIPALS and
// the SVD route serve the components. Taken again from both residuals, S is judged against the
// rounding it carries, as NIPALS's cross-product is: SIMPLS serves NIPALS's answer.
TEST(DeepComponents, SimplsJudgesADeepPairAtTheRoundingItCarries) {
  constexpr int64_t n = 200, p = 34, q = 3, bands = 8;
  qmx::rng::SplitMix64 rng(73703);
  std::vector<double> centre(bands), width(bands), mix(bands * q), X(n * p), Y(n * q, 0.0);
  for (double& c : centre) c = 0.03 + 0.94 * rng.next_double();
  for (double& w : width) w = 0.02 + 0.06 * rng.next_double();
  for (double& m : mix) m = rng.next_double() - 0.5;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < p; ++j) X[i * p + j] = 0.1 + 1e-6 * (rng.next_double() - 0.5);
    for (int64_t b = 0; b < bands; ++b) {
      const double amount = rng.next_double() * std::pow(1e-4, static_cast<double>(b) / (bands - 1));
      for (int64_t j = 0; j < p; ++j) {
        const double z = (static_cast<double>(j) / (p - 1) - centre[b]) / width[b];
        X[i * p + j] += amount * std::exp(-0.5 * z * z);
      }
      for (int64_t m = 0; m < q; ++m) Y[i * q + m] += amount * mix[b * q + m];
    }
  }
  // X with every entry moved one ulp: the deep components are the data's, not rounding.
  std::vector<double> nudged(X);
  for (double& x : nudged) x = std::nextafter(x, rng.next_double() < 0.5 ? 1.0 : 0.0);
  const auto simpls = [&](const std::vector<double>& Xs, int32_t k, std::vector<double>& fitted) {
    qmx::core::Context ctx;
    qmx::core::Config config = pls_test::make_config(QMX_SOLVER_SIMPLS, k, 0);
    config.scale_x = 0;
    config.scale_y = 0;
    qmx::core::ModelHolder model;
    const qmx_status_t s = qmx::core::fit_model(&ctx, config, pls_test::rowmajor(Xs.data(), n, p),
                                                pls_test::rowmajor(Y.data(), n, q), model);
    EXPECT_EQ(s, QMX_STATUS_OK) << ctx.error;
    if (s != QMX_STATUS_OK) return false;
    fitted.assign(static_cast<size_t>(n * q), 0.0);
    EXPECT_EQ(qmx::core::predict_into(&ctx, *model, pls_test::rowmajor(X.data(), n, p),
                                      pls_test::rowmajor(fitted.data(), n, q)),
              QMX_STATUS_OK);
    return true;
  };
  for (int32_t k = 12; k <= 19; ++k) {
    SCOPED_TRACE(std::to_string(k) + " components");
    std::vector<double> a, b;
    if (!simpls(X, k, a) || !simpls(nudged, k, b)) continue;
    double diff = 0.0, size = 0.0;
    for (size_t e = 0; e < a.size(); ++e) {
      diff += (b[e] - a[e]) * (b[e] - a[e]);
      size += a[e] * a[e];
    }
    EXPECT_LE(std::sqrt(diff / size), 1e-9);
  }
}

}  // namespace


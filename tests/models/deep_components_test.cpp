// PLS2 at deep components: each component's cross-product is 2e-9 .. 2e-10 of |X||Y|, far
// below the worst-case rounding of the sums that form it, yet the components are determined
// (a one-ulp nudge of X moves the exact answer by about 6e-11 of its spread). Every route that
// iterates for the dominant pair must serve that pair as closely as the data's own rounding
// allows; held only to the worst-case rounding, the pairs left the predictions 6e-8 .. 3e-7 of
// the spread off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "fixed_point_sets.hpp"
#include "fixtures/deep_pls2_exact.hpp"
#include "models/fits.hpp"
#include "models/predict.hpp"
#include "pls_test_support.hpp"

namespace {

namespace deep = fixtures::deep_pls2_exact;

const fixed_points::Set kSpectra{"graded spectra, two targets", deep::kX,  deep::kY,     deep::kXNew,
                                 deep::kQ,                      deep::kN,  deep::kP,     deep::kNNew};

// Thirty times the nudge move: the exact SVD route's pairs come within about seven times it.
constexpr double kTolerance = 2e-9;

// The predictions of the new rows by `route` (a core solver, or the sample-weighted fit's own
// NIPALS with unit weights) with `components` components, unscaled.
struct Route {
  const char* name;
  qmx_solver_t solver;
  bool weighted;
};

qmx_status_t predict_new_rows(const Route& route, int32_t components, std::vector<double>& out, std::string& message) {
  qmx::core::Context ctx;
  ctx.seed = 7;
  if (route.weighted) {
    qmx::core::WeightedPlsResult r;
    const qmx_status_t s = qmx::core::fit_weighted_pls(ctx, ext_test::config_with(components, route.solver),
                                                       kSpectra.x_view(), kSpectra.y_view(),
                                                       std::vector<double>(deep::kN, 1.0), r);
    message = ctx.error;
    if (s == QMX_STATUS_OK) out = fixed_points::affine_predictions(kSpectra, r.x_mean, r.y_mean, r.coefficients);
    return s;
  }
  qmx::core::Config config = pls_test::make_config(route.solver, components, 0);
  config.scale_x = 0;
  config.scale_y = 0;
  qmx::core::ModelHolder model;
  qmx_status_t s = qmx::core::fit_model(&ctx, config, kSpectra.x_view(), kSpectra.y_view(), model);
  message = ctx.error;
  if (s != QMX_STATUS_OK) return s;
  out.assign(static_cast<size_t>(deep::kNNew * deep::kQ), 0.0);
  s = qmx::core::predict_into(&ctx, *model, kSpectra.new_view(),
                              pls_test::rowmajor(out.data(), deep::kNNew, deep::kQ));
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
      ASSERT_EQ(predict_new_rows(route, c.components, predicted, message), QMX_STATUS_OK) << message;
      EXPECT_LE(fixed_points::relative_error(predicted, c.predicted, deep::kNNew, deep::kQ), kTolerance);
    }
  }
}

}  // namespace

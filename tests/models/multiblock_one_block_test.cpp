// N-PLS with a third mode of 1, ROSA, SO-PLS and O2PLS (no orthogonal components) with X as
// their one block are PLS1: a count asked for is served as PLS serves it, or refused with 7
// naming the component, never cut to the components found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/multiblock_rounding_ref.hpp"
#include "models/extended/n_pls.hpp"
#include "models/multiblock/o2pls.hpp"
#include "models/multiblock/rosa.hpp"
#include "models/multiblock/so_pls.hpp"

namespace {

using ext_test::rowmajor;
using qmx::core::Config;
using qmx::core::Context;
namespace ref = multiblock_rounding_ref;

constexpr int kN = ref::kPairsN, kP = ref::kPairsP, kNew = ref::kPairsNew;

enum class Route { kNPls, kRosa, kSoPls, kO2Pls };

const char* name(Route r) {
  switch (r) {
    case Route::kNPls:
      return "N-PLS";
    case Route::kRosa:
      return "ROSA";
    case Route::kSoPls:
      return "SO-PLS";
    case Route::kO2Pls:
      return "O2PLS";
  }
  return "";
}

// The route fitted on kPairs with `count` components; on success `predictions` holds those of
// the new rows.
qmx_status_t fit(Route route, int32_t count, std::string& message, std::vector<double>& predictions) {
  const qmx_matrix_view_t X = rowmajor(ref::kPairsX, kN, kP), y = rowmajor(ref::kPairsY, kN, 1);
  const std::vector<double> X_new(ref::kPairsNewX, ref::kPairsNewX + kNew * kP);
  Context ctx;
  qmx_status_t status = QMX_STATUS_OK;
  switch (route) {
    case Route::kNPls: {
      qmx::core::NPlsResult r;
      status = qmx::core::fit_n_pls(ctx, ext_test::config_with(count), X, kP, 1, y, r);
      if (status == QMX_STATUS_OK) status = qmx::core::predict_n_pls(ctx, r, rowmajor(X_new, kNew, kP), predictions);
      break;
    }
    case Route::kRosa: {
      qmx::core::RosaResult r;
      status = qmx::core::fit_rosa(ctx, Config{}, {X}, y, count, r);
      if (status == QMX_STATUS_OK) predictions = ext_test::predict_affine(r.x_mean, r.y_mean, r.coefficients, X_new, kNew);
      break;
    }
    case Route::kSoPls: {
      qmx::core::SoPlsResult r;
      status = qmx::core::fit_so_pls(ctx, Config{}, {X}, y, {count}, r);
      if (status == QMX_STATUS_OK) predictions = ext_test::predict_affine(r.x_mean, r.y_mean, r.coefficients, X_new, kNew);
      break;
    }
    case Route::kO2Pls: {
      qmx::core::O2PlsResult r;
      status = qmx::core::fit_o2pls(ctx, Config{}, X, y, count, 0, 0, r);
      if (status == QMX_STATUS_OK) predictions = ext_test::predict_affine(r.x_mean, r.y_mean, r.coefficients, X_new, kNew);
      break;
    }
  }
  message = ctx.error;
  return status;
}

// Reference: PLS1 in 200-bit mpmath on the same doubles (tests/fixtures/gen_multiblock_rounding.py).
// kPairs's components after the third carry columns 1e-11 apart: their cross-products are 0.3
// .. 5 eps of |X| |y|, but the y residual they meet is small as well, and against what the
// residuals carry they are components (the exact answer moves about 1e-7 of its spread under a
// one-ulp nudge of X). Every route returned the three-component fit for them, and for a seventh
// component past the data, with status 0: 3.4e-4 .. 4.7e-4 of the spread off. N-PLS now
// measures them as NIPALS measures its weights and serves them; ROSA, SO-PLS and O2PLS, whose
// loops judged by measures of their own, are with one block (and no orthogonal part) the core's
// NIPALS and serve them. Past the data every route refuses: N-PLS naming the component, ROSA,
// SO-PLS and O2PLS, as the core, past X's columns before anything is sized by the count.
TEST(OneBlockFits, ServeTheCountAskedOrRefuseItNamingTheComponent) {
  const std::vector<double> pls[] = {{ref::kPairsPls4, ref::kPairsPls4 + kNew},
                                     {ref::kPairsPls5, ref::kPairsPls5 + kNew},
                                     {ref::kPairsPls6, ref::kPairsPls6 + kNew}};
  struct Case {
    Route route;
    int32_t count;
    const char* refusal;  // null: the exact PLS at that count
    qmx_status_t status = QMX_STATUS_NUMERICAL_FAILURE;  // of a refusal
  };
  const Case cases[] = {
      {Route::kNPls, 4, nullptr},
      {Route::kNPls, 5, nullptr},
      {Route::kNPls, 6, nullptr},
      {Route::kNPls, 7, "N-PLS covariance vanished at component 6"},
      {Route::kRosa, 4, nullptr},
      {Route::kRosa, 5, nullptr},
      {Route::kRosa, 6, nullptr},
      {Route::kRosa, 7, "n_components upper bound is 6; got 7", QMX_STATUS_INVALID_ARGUMENT},
      {Route::kSoPls, 4, nullptr},
      {Route::kSoPls, 5, nullptr},
      {Route::kSoPls, 6, nullptr},
      {Route::kSoPls, 7, "n_components upper bound is 6; got 7", QMX_STATUS_INVALID_ARGUMENT},
      {Route::kO2Pls, 4, nullptr},
      {Route::kO2Pls, 5, nullptr},
      {Route::kO2Pls, 6, nullptr},
      {Route::kO2Pls, 7, "n_components upper bound is 6; got 7", QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << name(c.route) << ", " << c.count << " components");
    std::string message;
    std::vector<double> predictions;
    const qmx_status_t status = fit(c.route, c.count, message, predictions);
    if (c.refusal != nullptr) {
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(message, c.refusal);
      continue;
    }
    ASSERT_EQ(status, QMX_STATUS_OK) << message;
    const std::vector<double>& want = pls[c.count - 4];
    const double spread = *std::max_element(want.begin(), want.end()) - *std::min_element(want.begin(), want.end());
    for (int i = 0; i < kNew; ++i) EXPECT_NEAR(predictions[i], want[i], 1e-6 * spread) << i;
  }
}

}  // namespace

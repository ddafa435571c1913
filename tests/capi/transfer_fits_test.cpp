// The transfer fits: direct standardization against a least-squares reference, the two
// orientations of the transfer matrices, the failure of a transfer that cannot be applied,
// and domain-invariant PLS on a private copy of the configuration.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "capi/method_result_frame.hpp"
#include "capi_test_support.hpp"
#include "core/config.hpp"
#include "fixtures/capi_nonlinear_fits.hpp"

namespace {

namespace ref = capi_nonlinear_fits;
using capi_test::expect_close;
using capi_test::has_entry;
using capi_test::matrix;
using capi_test::ResultPtr;
using capi_test::rowmajor;
using capi_test::scalar;

struct Shape {
  const char* name;
  int64_t rows, cols;
};

void expect_shapes(const qmx_method_result_s* r, std::initializer_list<Shape> shapes, const char* what) {
  for (const Shape& s : shapes) {
    const capi_test::Matrix m = matrix(r, s.name);
    EXPECT_EQ(m.rows, s.rows) << what << " " << s.name;
    EXPECT_EQ(m.cols, s.cols) << what << " " << s.name;
  }
}

class TransferFits : public ::testing::Test {
 protected:
  qmx::core::Context ctx;
  const int64_t n = ref::kDsN, ps = ref::kDsSource, pt = ref::kDsTarget;
  qmx_matrix_view_t source = rowmajor(ref::kDsSourceX, n, ps), target = rowmajor(ref::kDsTargetX, n, pt);
};

// Reference: numpy.linalg.solve of the centred normal equations with the ridge 1e-6 in the
// square of the source's unit, and the bias of the means (gen_capi_nonlinear_fits.py).
TEST_F(TransferFits, DirectStandardizationIsTheLeastSquaresMapWithBias) {
  ResultPtr r;
  ASSERT_EQ(qmx_domain_adaptation_ds_fit(&ctx, &source, &target, r.out()), QMX_STATUS_OK) << ctx.error;
  // One row per source column.
  expect_shapes(r.get(), {{"transformation", ps, pt}, {"bias", 1, pt}, {"predictions", n, pt}}, "DS");
  const std::vector<double> F = matrix(r.get(), "transformation").values(), bias = matrix(r.get(), "bias").values();
  expect_close(F, ref::kDsTransformation, ps * pt, 1e-10, "transformation");
  expect_close(bias, ref::kDsBias, pt, 1e-10, "bias");

  // The transferred source rows: bias + x F.
  const std::vector<double> predictions = matrix(r.get(), "predictions").values();
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < pt; ++j) {
      double s = bias[j];
      for (int64_t k = 0; k < ps; ++k) s += ref::kDsSourceX[i * ps + k] * F[k * pt + j];
      EXPECT_NEAR(predictions[i * pt + j], s, 1e-9) << i << "," << j;
    }
  }
  EXPECT_EQ(scalar(r.get(), "rmse"), qmx::capi::in_sample_rmse(predictions, target));
}

TEST_F(TransferFits, PiecewiseMapHasOneRowPerTargetColumn) {
  ResultPtr r;
  ASSERT_EQ(qmx_domain_adaptation_pds_fit(&ctx, &source, &target, 1, r.out()), QMX_STATUS_OK) << ctx.error;
  expect_shapes(r.get(), {{"transformation", pt, ps}, {"predictions", n, pt}}, "PDS");
  EXPECT_FALSE(has_entry(r.get(), "bias"));
  EXPECT_EQ(scalar(r.get(), "window_half_width"), 1.0);
  // Row j uses the source columns j - 1 .. j + 1 only.
  const capi_test::Matrix T = matrix(r.get(), "transformation");
  for (int64_t j = 0; j < pt; ++j) {
    for (int64_t k = 0; k < ps; ++k) {
      if (k < j - 1 || k > j + 1) {
        EXPECT_EQ(T.data[j * ps + k], 0.0) << j << "," << k;
      }
    }
  }
  EXPECT_EQ(scalar(r.get(), "rmse"), qmx::capi::in_sample_rmse(matrix(r.get(), "predictions").values(), target));
}

TEST_F(TransferFits, PiecewiseMapOfASourceWithoutColumnsCannotBeApplied) {
  // The fit accepts an empty source and leaves every target row zero; applying that map
  // to rows without columns fails with 3 and no message.
  const qmx_matrix_view_t empty = rowmajor(ref::kDsSourceX, n, 0);
  ctx.set_error("earlier message");
  qmx_method_result_s* out = reinterpret_cast<qmx_method_result_s*>(uintptr_t{0x1});
  EXPECT_EQ(qmx_domain_adaptation_pds_fit(&ctx, &empty, &target, 1, &out), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(out, nullptr);
  EXPECT_STREQ(ctx.error, "");
}

TEST(DiPlsFit, LeavesTheCallersConfigurationAlone) {
  const capi_test::Data source = capi_test::make_data(20, 6, 1, 17), target = capi_test::make_data(14, 6, 1, 18);
  const qmx_matrix_view_t X = source.Xv(), Y = source.Yv(), Xt = target.Xv();
  qmx::core::Context ctx;
  qmx::core::Config config;
  // Settings the fit replaces in its copy; scaling off, which it does not support.
  config.algorithm = QMX_ALGO_OPLS;
  config.solver = QMX_SOLVER_NIPALS;
  config.deflation = QMX_DEFLATION_CANONICAL;
  config.di_lambda = 3.0;
  config.scale_x = 0;
  config.scale_y = 0;
  config.n_components = 3;
  qmx::core::Config before;
  std::memcpy(static_cast<void*>(&before), &config, sizeof config);
  ResultPtr r;
  ASSERT_EQ(qmx_domain_adaptation_di_pls_fit(&ctx, &config, &X, &Y, &Xt, 0.25, r.out()), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(std::memcmp(&before, &config, sizeof config), 0);

  EXPECT_FALSE(has_entry(r.get(), "rmse"));
  EXPECT_EQ(scalar(r.get(), "rmse_source"), qmx::capi::in_sample_rmse(matrix(r.get(), "predictions").values(), Y));
  EXPECT_EQ(scalar(r.get(), "affine_predictor"), 1.0);
  expect_shapes(r.get(),
                {{"coefficients", 6, 1}, {"x_mean", 1, 6}, {"y_mean", 1, 1}, {"weights_w", 6, 3}, {"predictions", 20, 1}},
                "DI-PLS");
}

}  // namespace

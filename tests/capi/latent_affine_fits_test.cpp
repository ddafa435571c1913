// What the multiblock PLS, ECR and ROSA fits write beside their affine entries, and
// ROSA's block count: negative counts fail without touching the block list, an empty list
// reaches the fit.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capi_test_support.hpp"

namespace {

using capi_test::has_entry;
using capi_test::matrix;
using capi_test::ResultPtr;
using capi_test::scalar;

// Fits multiblock PLS, ECR and ROSA on 22 rows, 7 features and one target, with two components
// configured. The tests check which entries each fit stores and their shapes, and the literals 7,
// 22 and 2 in them follow from the constructor arguments.
class LatentAffineFits : public capi_test::FitTest {
 protected:
  LatentAffineFits() : FitTest(22, 7, 4242, 2) {}
};

TEST_F(LatentAffineFits, MbPlsPredictsFromAnInterceptWithoutYMean) {
  // The block sizes split the columns of X from left to right and add up to its 7 features.
  const int64_t sizes[3] = {3, 2, 2};
  ResultPtr r;
  ASSERT_EQ(qmx_estimators_mb_pls_fit(&ctx, &config, &X, &Y, sizes, 3, r.out()), QMX_STATUS_OK) << ctx.error;
  // The offset is carried by the intercept alone, so a reader of this result cannot rebuild it
  // from a target mean.
  EXPECT_FALSE(has_entry(r.get(), "y_mean"));
  EXPECT_EQ(scalar(r.get(), "affine_predictor"), 1.0);
  EXPECT_EQ(matrix(r.get(), "block_weights").cols, 3);
  EXPECT_EQ(matrix(r.get(), "x_scale").cols, 7);
  EXPECT_EQ(scalar(r.get(), "n_blocks"), 3.0);
  EXPECT_EQ(scalar(r.get(), "n_components"), 2.0);
  // intercept + x B reproduces the stored predictions.
  const capi_test::Matrix B = matrix(r.get(), "coefficients"), b0 = matrix(r.get(), "intercept");
  const capi_test::Matrix predictions = matrix(r.get(), "predictions");
  ASSERT_EQ(B.rows, 7);
  ASSERT_EQ(b0.cols, 1);
  for (int64_t i = 0; i < data.n; ++i) {
    double s = b0.data[0];
    for (int64_t k = 0; k < 7; ++k) s += data.X[i * 7 + k] * B.data[k];
    // A small tolerance is allowed because the fit may add the terms in another order than this
    // loop.
    EXPECT_NEAR(predictions.data[i], s, 1e-12) << i;
  }
}

TEST_F(LatentAffineFits, EcrReportsAlphaAsUsed) {
  ResultPtr r;
  // Above 1: the fit clamps it, to plain PLS weights.
  ASSERT_EQ(qmx_estimators_ecr_fit(&ctx, &config, &X, &Y, 1.5, r.out()), QMX_STATUS_OK) << ctx.error;
  // The echo is the value after clamping, 1.0 for the 1.5 passed in, so it describes the fit that
  // was really run.
  EXPECT_EQ(scalar(r.get(), "alpha"), 1.0);
  for (const char* name : {"weights_w", "loadings_p", "wstar"}) {
    EXPECT_EQ(matrix(r.get(), name).rows, 7) << name;
    EXPECT_EQ(matrix(r.get(), name).cols, 2) << name;
  }
  // The target loadings have one row per target, while r2x and r2y are single rows with one value
  // per component.
  EXPECT_EQ(matrix(r.get(), "y_loadings").rows, 1);
  EXPECT_EQ(matrix(r.get(), "r2x").cols, 2);
  EXPECT_EQ(matrix(r.get(), "r2y").cols, 2);
  EXPECT_EQ(scalar(r.get(), "n_samples"), 22.0);
  EXPECT_EQ(scalar(r.get(), "n_features"), 7.0);
  EXPECT_EQ(scalar(r.get(), "n_targets"), 1.0);
}

TEST_F(LatentAffineFits, RosaBlockCountGoesToTheFitUnlessNegative) {
  // The arguments are first column and column count: columns 0 to 3 form block 0 and columns 4 to
  // 6 form block 1. Both views point into the fixture's data.
  const qmx_matrix_view_t blocks[2] = {data.columns(0, 4), data.columns(4, 3)};
  ResultPtr r;
  // The component count of 3 is an argument of its own and wins over the 2 in the configuration,
  // as the checks on the selection and n_components show.
  ASSERT_EQ(qmx_estimators_rosa_fit(&ctx, &config, blocks, 2, &Y, 3, r.out()), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(matrix(r.get(), "block_coefficients_0").rows, 4);
  EXPECT_EQ(matrix(r.get(), "block_coefficients_1").rows, 3);
  EXPECT_FALSE(has_entry(r.get(), "block_coefficients_2"));
  const std::vector<int32_t>& selected = r.get()->int_vectors.at("selected_block_per_component");
  EXPECT_EQ(selected.size(), 3u);
  // Each component draws on one block, recorded by its zero-based position in the list.
  for (const int32_t b : selected) EXPECT_TRUE(b == 0 || b == 1) << b;
  EXPECT_EQ(scalar(r.get(), "n_components"), 3.0);

  struct Case {
    int32_t n_blocks;
    qmx_status_t status;
    const char* message;
  };
  // Zero gets the fit's own message, which shows that the call went through to it; negative counts
  // stop earlier with the generic one. INT32_MIN has to behave just as -1 does.
  const Case cases[] = {
      {-1, QMX_STATUS_INTERNAL_ERROR, "internal error in qmx_estimators_rosa_fit"},
      {INT32_MIN, QMX_STATUS_INTERNAL_ERROR, "internal error in qmx_estimators_rosa_fit"},
      {0, QMX_STATUS_INVALID_ARGUMENT, "ROSA requires at least one X block"},
  };
  for (const Case& c : cases) {
    // Starts as a non-null pointer that is never dereferenced, so the null check below proves that
    // the failing call itself reset the output.
    qmx_method_result_s* out = reinterpret_cast<qmx_method_result_s*>(uintptr_t{0x1});
    EXPECT_EQ(qmx_estimators_rosa_fit(&ctx, &config, blocks, c.n_blocks, &Y, 2, &out), c.status) << c.n_blocks;
    // The context is not cleared between cases, so each failure has to replace the message left by
    // the one before.
    EXPECT_STREQ(ctx.error, c.message) << c.n_blocks;
    EXPECT_EQ(out, nullptr) << c.n_blocks;
  }
}

}  // namespace

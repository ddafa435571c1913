// Kernel PLS's echoes and its in-sample predictions, the neighbour lists of locally weighted PLS, and the flagged rows
// and their error in the moving-window run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "capi/method_result_frame.hpp"
#include "capi_test_support.hpp"
#include "models/extended/kernel_pls.hpp"

namespace {

using capi_test::matrix;
using capi_test::ResultPtr;
using capi_test::scalar;

// Runs kernel PLS, locally weighted PLS and the recursive run on data of 20 rows and one target,
// with two components configured. Each test takes ctx, config, X and Y from the fixture, lets one
// fit fill a ResultPtr and reads the entries back by name. The tests repeat these sizes as
// literals, so a change to the constructor arguments has to be carried into the shape checks.
class KernelLocalFits : public capi_test::FitTest {
 protected:
  KernelLocalFits() : FitTest(20, 5, 777, 2) {}
};

// Gamma and coef0 get different values, so an echo that swapped the two would fail.
TEST_F(KernelLocalFits, KernelPlsEchoesItsKernel) {
  ResultPtr r;
  ASSERT_EQ(qmx_estimators_kernel_pls_fit(&ctx, &config, 2, 0.25, 0.5, 2, &X, &Y, r.out()), QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(scalar(r.get(), "kernel_type"), 2.0);
  EXPECT_EQ(scalar(r.get(), "gamma"), 0.25);
  EXPECT_EQ(scalar(r.get(), "coef0"), 0.5);
  EXPECT_EQ(scalar(r.get(), "degree"), 2.0);
  const capi_test::Matrix alpha = matrix(r.get(), "alpha"), predictions = matrix(r.get(), "predictions");
  // The coefficients are dual: one row per training sample, 20 here, not one per feature.
  EXPECT_EQ(alpha.rows, 20);
  EXPECT_EQ(alpha.cols, 1);
  EXPECT_EQ(predictions.rows, 20);
  // Compared without tolerance, because both sides must come from the same arithmetic on the
  // stored predictions.
  EXPECT_EQ(scalar(r.get(), "rmse"), qmx::capi::in_sample_rmse(predictions.values(), Y));
}

// The wrapper's in-sample predictions are, bit for bit, prediction on the training X after
// the plain fit, for every kernel.
TEST_F(KernelLocalFits, KernelPlsPredictionsAreThoseOfPredictionAfterTheFit) {
  // The numbers are cast to KernelType below, so they have to stay in step with that enumeration.
  for (const int32_t kernel_type : {0, 1, 2, 3}) {
    SCOPED_TRACE(kernel_type);
    ResultPtr r;
    ASSERT_EQ(qmx_estimators_kernel_pls_fit(&ctx, &config, kernel_type, 0.2, 0.5, 2, &X, &Y, r.out()), QMX_STATUS_OK)
        << ctx.error;
    qmx::core::KernelPlsResult record;
    std::vector<double> expected;
    // The kernel arguments must repeat those of the wrapper call above, or the two fits are not
    // comparable.
    ASSERT_EQ(qmx::core::fit_kernel_pls(ctx, config, static_cast<qmx::core::KernelType>(kernel_type), 0.2, 0.5, 2, X,
                                        Y, record),
              QMX_STATUS_OK);
    ASSERT_EQ(qmx::core::predict_kernel_pls(ctx, record, X, expected), QMX_STATUS_OK);
    const std::vector<double> predictions = matrix(r.get(), "predictions").values(),
                              alpha = matrix(r.get(), "alpha").values();
    ASSERT_EQ(predictions.size(), expected.size());
    // The size assertion must come first, since memcmp reads expected.size() doubles from both
    // buffers. Unlike ==, a byte comparison tells 0.0 from -0.0.
    EXPECT_EQ(std::memcmp(predictions.data(), expected.data(), expected.size() * sizeof(double)), 0);
    ASSERT_EQ(alpha.size(), record.alpha.size());
    EXPECT_EQ(std::memcmp(alpha.data(), record.alpha.data(), alpha.size() * sizeof(double)), 0);
  }
}

// The result holds the neighbour lists twice, as a 20 x 6 matrix of doubles and as a flat int64
// vector, and both must list the same rows in the same order.
TEST_F(KernelLocalFits, LwPlsNeighbourListsAgree) {
  ResultPtr r;
  ASSERT_EQ(qmx_estimators_lw_pls_fit(&ctx, &config, &X, &Y, 6, r.out()), QMX_STATUS_OK) << ctx.error;
  const capi_test::Matrix as_double = matrix(r.get(), "neighbor_indices");
  EXPECT_EQ(as_double.rows, 20);
  EXPECT_EQ(as_double.cols, 6);
  const std::vector<int64_t>& as_i64 = r.get()->int64_vectors.at("neighbor_indices_i64");
  // 20 rows of 6 neighbours make 120 entries; element e of the vector is row e / 6, position e % 6
  // of the matrix.
  ASSERT_EQ(as_i64.size(), 120u);
  for (size_t e = 0; e < as_i64.size(); ++e) {
    EXPECT_EQ(as_double.data[e], static_cast<double>(as_i64[e])) << e;
    // Neighbours are zero-based training rows, so 20 itself is already out of range.
    EXPECT_TRUE(as_i64[e] >= 0 && as_i64[e] < 20) << e;
  }
  EXPECT_EQ(scalar(r.get(), "n_neighbors"), 6.0);
  EXPECT_EQ(scalar(r.get(), "n_components"), 2.0);
  EXPECT_EQ(scalar(r.get(), "rmse"), qmx::capi::in_sample_rmse(matrix(r.get(), "predictions").values(), Y));
}

TEST_F(KernelLocalFits, RecursiveErrorCoversTheFlaggedRowsOnly) {
  struct Case {
    int32_t window;
    int64_t flagged;
  };
  for (const Case c : {Case{8, 12}, Case{20, 0}}) {
    ResultPtr r;
    ASSERT_EQ(qmx_estimators_recursive_pls_run(&ctx, &config, &X, &Y, c.window, r.out()), QMX_STATUS_OK)
        << ctx.error;
    const std::vector<int32_t>& flags = r.get()->int_vectors.at("in_window");
    const capi_test::Matrix predictions = matrix(r.get(), "predictions");
    ASSERT_EQ(flags.size(), 20u);
    ASSERT_EQ(predictions.rows, 20);
    ASSERT_EQ(predictions.cols, 1);
    double sum = 0.0;
    int64_t flagged = 0;
    for (int64_t i = 0; i < 20; ++i) {
      // The flag marks rows with a full window of earlier rows before them: with a window of 8,
      // row 7 has 0 and row 8 has 1, which leaves 12 flagged rows.
      EXPECT_EQ(flags[i], i >= c.window ? 1 : 0) << c.window << " row " << i;
      if (flags[i] == 0) {
        // Unflagged rows hold an exact 0 as filler. Counting them in the sum would turn each into
        // an error as large as Y itself.
        EXPECT_EQ(predictions.data[i], 0.0) << c.window << " row " << i;
        continue;
      }
      ++flagged;
      const double d = data.Y[i] - predictions.data[i];
      sum += d * d;
    }
    EXPECT_EQ(flagged, c.flagged);
    // A window as long as the data predicts no row, and the error is then 0.
    EXPECT_EQ(scalar(r.get(), "rmse_predictable"), flagged > 0 ? std::sqrt(sum / flagged) : 0.0) << c.window;
  }
}

}  // namespace

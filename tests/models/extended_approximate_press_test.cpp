// Approximate PRESS: exact leave-one-out against R's plsr, the inflated in-sample form,
// and the selection of a component count.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/extended_pls_r.hpp"
#include "fixtures/press_lone_row.hpp"

namespace {

using ext_test::Config;
using ext_test::Context;
using ext_test::rowmajor;
using qmx::core::ApproximatePressResult;

Config legacy(int32_t on) {
  Config c;
  c.approximate_press_legacy = on;
  return c;
}

// Reference: R pls 2.8.1 plsr(Y ~ X, method = "simpls", validation = "LOO"), PRESS summed
// over the targets (tests/fixtures/gen_extended_pls_r.R). Counts above min(p, n - 2)
// repeat that count's PRESS, so the selection keeps the smaller count.
TEST(ApproximatePress, LeaveOneOutMatchesRPlsr) {
  using namespace extended_pls_r;
  struct Case {
    int q;
    const double* press;
    double tol;
  };
  const Case cases[] = {{1, kPress_q1, 1e-8}, {2, kPress_q2, 1e-7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    const std::vector<double> Y = ext_test::first_columns(kPressY, kPressN, 2, c.q);
    Context ctx;
    ApproximatePressResult out;
    ASSERT_EQ(qmx::core::approximate_press(ctx, legacy(0), rowmajor(kPressX, kPressN, kPressP),
                                           rowmajor(Y, kPressN, c.q), kPressMaxA + 2, out),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_STREQ(ctx.error, "");
    ASSERT_EQ(out.max_components, kPressMaxA + 2);
    for (int a = 0; a < kPressMaxA; ++a) {
      EXPECT_NEAR(out.press_per_component[a], c.press[a], c.tol * c.press[a]) << a + 1 << " components";
      EXPECT_DOUBLE_EQ(out.rmse_per_component[a], std::sqrt(out.press_per_component[a] / (kPressN * c.q)));
    }
    EXPECT_EQ(out.press_per_component[kPressMaxA], out.press_per_component[kPressMaxA - 1]);
    EXPECT_EQ(out.press_per_component[kPressMaxA + 1], out.press_per_component[kPressMaxA - 1]);
    int best = 0;
    for (int a = 1; a < kPressMaxA; ++a) {
      if (c.press[a] < c.press[best]) best = a;
    }
    EXPECT_EQ(out.selected_n_components, best + 1);
  }
}

// One feature, y = (1, 3, 2, 5) on x = (1, 2, 3, 4): one component is the least-squares
// line, in-sample SSE 2.7, inflated by h^2 with h = 1 / max(1/4, 1 - a/4).
TEST(ApproximatePress, InflatedResiduals) {
  const std::vector<double> x = {1, 2, 3, 4}, y = {1, 3, 2, 5};
  Context ctx;
  ApproximatePressResult out;
  ASSERT_EQ(qmx::core::approximate_press(ctx, legacy(1), rowmajor(x, 4, 1), rowmajor(y, 4, 1), 5, out), QMX_STATUS_OK);
  const double want[5] = {2.7 * 16.0 / 9.0, 2.7 * 4.0, 2.7 * 16.0, 2.7 * 16.0, 2.7 * 16.0};
  for (int a = 0; a < 5; ++a) {
    EXPECT_NEAR(out.press_per_component[a], want[a], 1e-12 * want[a]) << a + 1;
    EXPECT_NEAR(out.rmse_per_component[a], std::sqrt(want[a] / 4.0), 1e-12) << a + 1;
  }
  EXPECT_EQ(out.selected_n_components, 1);
}

TEST(ApproximatePress, SmallSamplesAndChecks) {
  const std::vector<double> one_x = {1, 2}, one_y = {3};
  struct Case {
    const char* name;
    int32_t legacy_switch;
    qmx_matrix_view_t X, Y;
    int32_t max_components;
    qmx_status_t status;
    const char* message;
  };
  qmx_matrix_view_t bad = rowmajor(one_x, 1, 2);
  bad.dtype = QMX_DTYPE_F32;
  const Case cases[] = {
      {"max_components before the views", 0, bad, rowmajor(one_y, 1, 1), 0, QMX_STATUS_INVALID_ARGUMENT,
       "max_components must be >= 1"},
      {"one row, leave-one-out", 0, rowmajor(one_x, 1, 2), rowmajor(one_y, 1, 1), 2, QMX_STATUS_INVALID_ARGUMENT,
       "approximate_press requires n_samples >= 2"},
      {"one row, inflated", 1, rowmajor(one_x, 1, 2), rowmajor(one_y, 1, 1), 2, QMX_STATUS_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    ApproximatePressResult out;
    EXPECT_EQ(qmx::core::approximate_press(ctx, legacy(c.legacy_switch), c.X, c.Y, c.max_components, out), c.status);
    EXPECT_STREQ(ctx.error, c.message);
  }
}

// Two rows leave one training row: no component can be fitted, and each held-out row is
// predicted by the other's value (PRESS (1 - 3)^2 + (3 - 1)^2 = 8, RMSE 2).
TEST(ApproximatePress, TwoRowsArePredictedByTheTrainingMean) {
  const std::vector<double> x = {0.5, 1, 2, -1}, y = {1, 3};
  Context ctx;
  ApproximatePressResult out;
  ASSERT_EQ(qmx::core::approximate_press(ctx, legacy(0), rowmajor(x, 2, 2), rowmajor(y, 2, 1), 3, out), QMX_STATUS_OK);
  EXPECT_EQ(out.press_per_component, (std::vector<double>{8, 8, 8}));
  EXPECT_EQ(out.rmse_per_component, (std::vector<double>{2, 2, 2}));
  EXPECT_EQ(out.selected_n_components, 1);
}

// A column constant but for one row: the whole data hold four components, the training set
// without that row three. Each training set is scored at the count it holds (the fourth count
// predicts the row with three), against exact SIMPLS on the same rows; the counts every training
// set holds keep the bits of a run that asks no more. Where the whole data hold fewer (the
// column constant throughout), the count is past the data and refused, named at its component.
TEST(ApproximatePress, EachTrainingSetIsScoredAtTheCountItHolds) {
  using namespace press_lone_row;
  const std::vector<double> X(kX, kX + kN * kP), Y(kY, kY + kN);
  Context ctx;
  ApproximatePressResult out, fewer;
  ASSERT_EQ(qmx::core::approximate_press(ctx, legacy(0), rowmajor(X, kN, kP), rowmajor(Y, kN, 1), kMaxA, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  for (int a = 0; a < kMaxA; ++a) EXPECT_NEAR(out.press_per_component[a], kPress[a], 1e-9 * kPress[a]) << a + 1;
  EXPECT_EQ(out.selected_n_components, kMaxA);
  ASSERT_EQ(qmx::core::approximate_press(ctx, legacy(0), rowmajor(X, kN, kP), rowmajor(Y, kN, 1), kMaxA - 1, fewer),
            QMX_STATUS_OK)
      << ctx.error;
  for (int a = 0; a < kMaxA - 1; ++a) EXPECT_EQ(out.press_per_component[a], fewer.press_per_component[a]) << a + 1;

  std::vector<double> constant = X;
  constant[5 * kP + 3] = 61.5;
  ApproximatePressResult refused;
  EXPECT_EQ(qmx::core::approximate_press(ctx, legacy(0), rowmajor(constant, kN, kP), rowmajor(Y, kN, 1), kMaxA, refused),
            QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "SIMPLS covariance vanished at component 3");
}

}  // namespace

// Group and fused sparse PLS: the check order, group soft-thresholding of the SIMPLS
// coefficients, and the fused form's smoothing along the feature axis.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "extended_test_support.hpp"
#include "pls_test_support.hpp"

namespace {

using ext_test::Config;
using ext_test::Context;
using ext_test::rowmajor;
using qmx::core::GroupSparsePlsResult;

// Returns the sum without its root, so that the rows of one group can be added up before a single
// root is taken. B is row-major with q targets per feature.
double row_sum_of_squares(const std::vector<double>& B, int j, int q) {
  double s = 0.0;
  for (int k = 0; k < q; ++k) s += B[j * q + k] * B[j * q + k];
  return s;
}

TEST(GroupSparsePls, ChecksInOrder) {
  const pls_test::Data d = pls_test::make_data(6, 4, 1);
  qmx_matrix_view_t bad_x = d.x_view();
  // Only the type tag changes; the pointer still leads to doubles. The refusal therefore has to
  // come from the tag, not from the values.
  bad_x.dtype = QMX_DTYPE_F32;
  const double nan = std::nan("");
  struct Case {
    const char* name;
    qmx_matrix_view_t X;
    std::vector<int32_t> groups;
    double lambda;
    qmx_status_t status;
    const char* message;
  };
  // The order shows where a row has two faults. Three ids for four features come with a negative
  // lambda, and the length is reported; a negative id comes with the F32 view, and the id is
  // reported. The last row repairs the ids, which lets the view's own message through.
  const Case cases[] = {
      {"length before lambda",
       d.x_view(),
       {0, 1, 2},
       -1.0,
       QMX_STATUS_SHAPE_MISMATCH,
       "group_assignment must have one entry per feature"},
      {"negative lambda",
       d.x_view(),
       {0, 0, 1, 1},
       -1.0,
       QMX_STATUS_INVALID_ARGUMENT,
       "group_lambda must be finite and non-negative"},
      {"NaN lambda",
       d.x_view(),
       {0, 0, 1, 1},
       nan,
       QMX_STATUS_INVALID_ARGUMENT,
       "group_lambda must be finite and non-negative"},
      {"infinite lambda",
       d.x_view(),
       {0, 0, 1, 1},
       INFINITY,
       QMX_STATUS_INVALID_ARGUMENT,
       "group_lambda must be finite and non-negative"},
      {"negative id before the view",
       bad_x,
       {0, -1, 1, 1},
       0.5,
       QMX_STATUS_INVALID_ARGUMENT,
       "group_assignment must contain non-negative group ids"},
      {"then the view",
       bad_x,
       {0, 0, 1, 1},
       0.5,
       QMX_STATUS_INVALID_ARGUMENT,
       "X must be a finite F64 row-major matrix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    GroupSparsePlsResult out;
    EXPECT_EQ(qmx::core::fit_group_sparse_pls(ctx, ext_test::config_with(2), c.X, d.y_view(), c.groups, c.lambda, out),
              c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(out.n_groups, 0);
  }
  // The fused form reports its l1 penalty under the same name.
  Context ctx;
  GroupSparsePlsResult out;
  EXPECT_EQ(qmx::core::fit_fused_sparse_pls(ctx, ext_test::config_with(2), d.x_view(), d.y_view(), -0.5, 1.0, out),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "group_lambda must be finite and non-negative");
}

TEST(GroupSparsePls, GroupSoftThresholding) {
  const pls_test::Data d = pls_test::make_data(12, 4, 2, 31);
  const std::vector<int32_t> ids = {5, 5, 2, 9};  // groups in order 2, 5, 9
  // The reference coefficients before any shrinking, 4 features by 2 targets, from 3 components.
  // The expected values below are these rows times their group's factor.
  const std::vector<double> B = ext_test::kernel_on_centred(d.X, d.Y, 12, 4, 2, 3);
  // Features 0 and 1 share id 5, so their norm runs over four coefficients together. It is
  // compared with lambda as it is, with no scaling by group size.
  const double norm_5 = std::sqrt(row_sum_of_squares(B, 0, 2) + row_sum_of_squares(B, 1, 2));
  const double norm_2 = std::sqrt(row_sum_of_squares(B, 2, 2));
  const double norm_9 = std::sqrt(row_sum_of_squares(B, 3, 2));
  // A zero norm would turn the second case into a repeat of the first, with no penalty at all.
  ASSERT_GT(norm_2, 0.0);

  // A group shrinks by 1 - lambda / norm, and vanishes when its norm is at most lambda.
  const auto factor = [](double norm, double lambda) { return norm > lambda ? 1.0 - lambda / norm : 0.0; };
  struct Case {
    const char* name;
    double lambda;
  };
  // Both sides of the threshold are tried on group 2. At lambda = norm the factor is 0 and the row
  // must be exactly zero, so the fit's own norm may not round above the one computed here. Just
  // below it the factor is 1 - (1 - 1e-9), about 1e-9, and the row must survive.
  const Case cases[] = {
      {"no penalty", 0.0}, {"norm equal to the penalty", norm_2}, {"just below the norm", norm_2 * (1.0 - 1e-9)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    GroupSparsePlsResult out;
    ASSERT_EQ(
        qmx::core::fit_group_sparse_pls(ctx, ext_test::config_with(3), d.x_view(), d.y_view(), ids, c.lambda, out),
        QMX_STATUS_OK);
    EXPECT_STREQ(ctx.error, "");
    // Counts distinct ids, not the largest id plus one: 5, 5, 2, 9 make 3 groups.
    EXPECT_EQ(out.n_groups, 3);
    EXPECT_EQ(out.n_features, 4);
    EXPECT_EQ(out.n_components, 3);
    EXPECT_EQ(out.n_targets, 2);
    const double norm_of_row[4] = {norm_5, norm_5, norm_2, norm_9};
    for (int j = 0; j < 4; ++j) {
      for (int k = 0; k < 2; ++k) {
        const double f = factor(norm_of_row[j], c.lambda);
        if (f == 0.0) {
          EXPECT_EQ(out.coefficients[j * 2 + k], 0.0) << j;
        } else {
          // The tolerance scales with the unshrunk coefficient. At a factor near 1e-9 the
          // subtraction 1 - lambda / norm cancels most digits, and a bound relative to the shrunk
          // value would be too strict.
          EXPECT_NEAR(out.coefficients[j * 2 + k], B[j * 2 + k] * f, 1e-15 * std::fabs(B[j * 2 + k])) << j;
        }
      }
    }
  }
  // A penalty above every group's norm leaves only the means.
  Context ctx;
  GroupSparsePlsResult out;
  ASSERT_EQ(qmx::core::fit_fused_sparse_pls(ctx, ext_test::config_with(3), d.x_view(), d.y_view(), 1e6, 0.0, out),
            QMX_STATUS_OK);
  EXPECT_EQ(out.coefficients, std::vector<double>(8, 0.0));
  // The fused form treats the features as one group, which is why the next test can compare it
  // with a group fit whose ids are all 0.
  EXPECT_EQ(out.n_groups, 1);
}

// X columns (j + 1) y plus parts orthogonal to y: X^T y, and so the one-component
// coefficients, grow linearly along the features.
struct LinearCoefficientData {
  static constexpr int kN = 4, kP = 5;
  std::vector<double> X = std::vector<double>(kN * kP), y = {1, -1, 1, -1};
  LinearCoefficientData() {
    const double z1[kN] = {1, 1, -1, -1}, z2[kN] = {1, -1, -1, 1};
    for (int i = 0; i < kN; ++i) {
      // y, z1 and z2 each sum to zero and are mutually orthogonal, so centring changes nothing and
      // X^T y is 4 (j + 1): 4, 8, 12, 16, 20. Column 3, for example, is 4y - z1 + z2 = (4, -6, 4,
      // -2), whose product with y is 16. The z parts keep the columns from being multiples of one
      // another.
      for (int j = 0; j < kP; ++j) X[i * kP + j] = (j + 1) * y[i] + ((j % 3) - 1) * z1[i] + (j % 2) * z2[i];
    }
  }
};

TEST(FusedSparsePls, Smoothing) {
  const LinearCoefficientData lin;
  const pls_test::Data d = pls_test::make_data(10, 6, 2, 32);
  const double nan = std::nan("");
  struct Case {
    const char* name;
    // The cases hold references, so the data must outlive the table.
    const std::vector<double>& X;
    const std::vector<double>& Y;
    int n, p, q;
    double l1, fusion;
  };
  // Fusion must do nothing in these cases: NaN counts as no fusion, and with two features both
  // rows are end rows, leaving no interior row to smooth.
  const Case untouched[] = {
      {"no fusion", d.X, d.Y, 10, 6, 2, 0.2, 0.0},
      {"NaN fusion", d.X, d.Y, 10, 6, 2, 0.2, nan},
      {"two features", d.X, d.Y, 10, 2, 1, 0.0, 5.0},
  };
  for (const Case& c : untouched) {
    SCOPED_TRACE(c.name);
    // Two features: the first two columns of the data's X.
    std::vector<double> X = ext_test::first_columns(c.X.data(), c.n, 6, c.p);
    std::vector<double> Y = ext_test::first_columns(c.Y.data(), c.n, 2, c.q);
    Context ctx;
    GroupSparsePlsResult fused, grouped;
    ASSERT_EQ(qmx::core::fit_fused_sparse_pls(ctx, ext_test::config_with(1), rowmajor(X, c.n, c.p),
                                              rowmajor(Y, c.n, c.q), c.l1, c.fusion, fused),
              QMX_STATUS_OK);
    // A single group with the same penalty is the fused fit without its smoothing, so any
    // difference between the two results comes from the smoothing alone.
    ASSERT_EQ(qmx::core::fit_group_sparse_pls(ctx, ext_test::config_with(1), rowmajor(X, c.n, c.p),
                                              rowmajor(Y, c.n, c.q), std::vector<int32_t>(c.p, 0), c.l1, grouped),
              QMX_STATUS_OK);
    EXPECT_EQ(fused.coefficients, grouped.coefficients);
  }

  // Smoothing keeps the end rows and a coefficient column linear in the feature index.
  for (const double fusion : {0.5, 3.0, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(fusion);
    Context ctx;
    GroupSparsePlsResult fused, grouped;
    const qmx_matrix_view_t X = rowmajor(lin.X, lin.kN, lin.kP), y = rowmajor(lin.y, lin.kN, 1);
    // One component is needed: its coefficients are proportional to X^T y, and the single group's
    // shrinking scales them all alike, so the column stays linear.
    ASSERT_EQ(qmx::core::fit_fused_sparse_pls(ctx, ext_test::config_with(1), X, y, 0.01, fusion, fused), QMX_STATUS_OK);
    ASSERT_EQ(qmx::core::fit_group_sparse_pls(ctx, ext_test::config_with(1), X, y, std::vector<int32_t>(lin.kP, 0),
                                              0.01, grouped),
              QMX_STATUS_OK);
    EXPECT_EQ(fused.coefficients.front(), grouped.coefficients.front());
    EXPECT_EQ(fused.coefficients.back(), grouped.coefficients.back());
    // An interior row equals the mean of its neighbours, as 8 = (4 + 12) / 2, so smoothing changes
    // it by rounding only. The end rows, not being smoothed, are compared exactly above.
    ext_test::expect_near_rel(fused.coefficients, grouped.coefficients, 1e-14, "linear column");
  }

  // On a bent column the interior rows move towards their neighbours' mean.
  Context ctx;
  GroupSparsePlsResult fused, grouped;
  ASSERT_EQ(qmx::core::fit_fused_sparse_pls(ctx, ext_test::config_with(2), d.x_view(), d.y_view(), 0.0, 1e9, fused),
            QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::fit_group_sparse_pls(ctx, ext_test::config_with(2), d.x_view(), d.y_view(),
                                            std::vector<int32_t>(6, 0), 0.0, grouped),
            QMX_STATUS_OK);
  // This says only that something moved. Together with the exact end rows below, rows 0 and 5 of
  // 6, it places the change in the interior rows.
  EXPECT_NE(fused.coefficients, grouped.coefficients);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(fused.coefficients[k], grouped.coefficients[k]);
    EXPECT_EQ(fused.coefficients[5 * 2 + k], grouped.coefficients[5 * 2 + k]);
  }
}

}  // namespace

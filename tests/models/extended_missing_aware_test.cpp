// Missing-aware PLS: means over present cells, mean imputation, and predictions that skip
// missing cells.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/extended_pls_r.hpp"
#include "pls_test_support.hpp"

namespace {

using ext_test::Config;
using ext_test::Context;
using ext_test::rowmajor;
using ext_test::WeightedPlsResult;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Reference: R pls 2.8.1 simpls.fit on the data with every missing cell set to its
// column's mean over the present cells, centred by those means
// (tests/fixtures/gen_extended_pls_r.R).
TEST(MissingAware, MatchesSimplsOnMeanImputedData) {
  using namespace extended_pls_r;
  Context ctx;
  WeightedPlsResult out;
  ASSERT_EQ(qmx::core::fit_missing_aware_nipals(ctx, ext_test::config_with(3), rowmajor(kMissingX, kN, kP),
                                                rowmajor(kMissingY, kN, 2), out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  ext_test::expect_near_rel(out.x_mean, kMissingXMean, kP, 1e-14, "x_mean");
  ext_test::expect_near_rel(out.y_mean, kMissingYMean, 2, 1e-14, "y_mean");
  ext_test::expect_near_rel(out.coefficients, kMissingCoef, kP * 2, 1e-7, "coefficients");
  EXPECT_EQ(out.n_components, 3);
}

TEST(MissingAware, InfinitiesAreMissingLikeNaN) {
  // Column 0 holds 1, missing, 3: its mean is 2 whatever marks the gap.
  const double nan = std::nan("");
  const std::vector<double> y = {1, 2, 4}, y_all_missing = {nan, nan, nan};
  for (const double gap : {nan, kInf, -kInf}) {
    const std::vector<double> X = {1, 5, gap, 7, 3, 6};
    Context ctx;
    WeightedPlsResult out;
    ASSERT_EQ(
        qmx::core::fit_missing_aware_nipals(ctx, ext_test::config_with(2), rowmajor(X, 3, 2), rowmajor(y, 3, 1), out),
        QMX_STATUS_OK);
    EXPECT_EQ(out.x_mean, (std::vector<double>{2, 6})) << gap;
    // The gap entered the kernel as 0: the same model as the imputed data.
    WeightedPlsResult imputed;
    const std::vector<double> filled = {1, 5, 2, 7, 3, 6};
    ASSERT_EQ(qmx::core::fit_missing_aware_nipals(ctx, ext_test::config_with(2), rowmajor(filled, 3, 2),
                                                  rowmajor(y, 3, 1), imputed),
              QMX_STATUS_OK);
    EXPECT_EQ(out.coefficients, imputed.coefficients) << gap;
  }
}

// Gaps in every row of a block of four and in the rows after it, in paired columns and in
// the odd last one: each mean is its present cells' sum over their count, and a column
// without a present cell has mean 0 and contributes nothing.
TEST(MissingAware, MeansOverPresentCellsWhereverTheGapsLie) {
  const double nan = std::nan("");
  const pls_test::Data d = pls_test::make_data(7, 5, 1, 23);
  struct Case {
    const char* name;
    std::vector<int> gaps;  // row * 5 + column
  };
  const Case cases[] = {
      {"none", {}},
      {"one per row", {0, 6, 12, 18, 24, 25, 31}},
      {"last column, block and tail", {4, 19, 34}},
      {"column 1 empty", {1, 6, 11, 16, 21, 26, 31}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> X = d.X;
    for (const int g : c.gaps) X[g] = g % 2 == 0 ? nan : -kInf;
    std::vector<double> want(5, 0.0), count(5, 0.0);
    for (int i = 0; i < 7; ++i) {
      for (int j = 0; j < 5; ++j) {
        if (!std::isfinite(X[i * 5 + j])) continue;
        want[j] += X[i * 5 + j];
        count[j] += 1.0;
      }
    }
    for (int j = 0; j < 5; ++j) want[j] = count[j] > 0.0 ? want[j] / count[j] : 0.0;
    Context ctx;
    WeightedPlsResult out;
    ASSERT_EQ(
        qmx::core::fit_missing_aware_nipals(ctx, ext_test::config_with(2), rowmajor(X, 7, 5), d.y_view(), out),
        QMX_STATUS_OK);
    EXPECT_EQ(out.x_mean, want);
    for (const double b : out.coefficients) EXPECT_TRUE(std::isfinite(b));
    if (count[1] == 0.0) {
      EXPECT_EQ(out.coefficients[1], 0.0);
    }
  }
}

TEST(MissingAware, ResponseWithoutValuesContributesNothing) {
  const pls_test::Data d = pls_test::make_data(10, 4, 1, 21);
  std::vector<double> Y2(20);
  for (int i = 0; i < 10; ++i) {
    Y2[i * 2] = d.Y[i];
    Y2[i * 2 + 1] = std::nan("");
  }
  Context ctx;
  WeightedPlsResult two, one;
  ASSERT_EQ(qmx::core::fit_missing_aware_nipals(ctx, ext_test::config_with(2), d.x_view(), rowmajor(Y2, 10, 2), two),
            QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::fit_missing_aware_nipals(ctx, ext_test::config_with(2), d.x_view(), d.y_view(), one),
            QMX_STATUS_OK);
  EXPECT_EQ(two.y_mean[1], 0.0);
  for (int j = 0; j < 4; ++j) {
    EXPECT_NEAR(two.coefficients[j * 2], one.coefficients[j], 1e-12) << j;
    EXPECT_EQ(two.coefficients[j * 2 + 1], 0.0) << j;
  }
}

TEST(MissingAware, WithoutGapsItIsTheKernelOnCentredData) {
  const pls_test::Data d = pls_test::make_data(14, 6, 2, 22);
  Context ctx;
  WeightedPlsResult out;
  ASSERT_EQ(qmx::core::fit_missing_aware_nipals(ctx, ext_test::config_with(3), d.x_view(), d.y_view(), out),
            QMX_STATUS_OK);
  ext_test::expect_near_rel(out.coefficients, ext_test::kernel_on_centred(d.X, d.Y, 14, 6, 2, 3), 1e-12,
                            "coefficients");
}

TEST(MissingAware, PredictionSkipsMissingCells) {
  using namespace extended_pls_r;
  Context ctx;
  WeightedPlsResult model;
  ASSERT_EQ(qmx::core::fit_missing_aware_nipals(ctx, ext_test::config_with(3), rowmajor(kMissingX, kN, kP),
                                                rowmajor(kMissingY, kN, 2), model),
            QMX_STATUS_OK);
  // The training rows: the fitted values of the imputed, centred data plus y_mean.
  std::vector<double> imputed(kMissingX, kMissingX + kN * kP);
  for (int i = 0; i < kN; ++i) {
    for (int j = 0; j < kP; ++j) {
      if (std::isnan(imputed[i * kP + j])) imputed[i * kP + j] = model.x_mean[j];
    }
  }
  std::vector<double> got;
  qmx::core::predict_missing_aware_nipals(model, rowmajor(kMissingX, kN, kP), got);
  ext_test::expect_near_rel(got, ext_test::predict_affine(model.x_mean, model.y_mean, model.coefficients, imputed, kN),
                            1e-13, "training predictions");

  // A row whose cells are all missing, read through a column-major view, predicts y_mean.
  std::vector<double> rows(2 * kP, std::nan(""));
  rows[1] = kInf;  // column-major: (1, 0)
  const qmx_matrix_view_t colmajor{rows.data(), 2, kP, 1, 2, QMX_DTYPE_F64, 0};
  qmx::core::predict_missing_aware_nipals(model, colmajor, got);
  EXPECT_EQ(got, (std::vector<double>{model.y_mean[0], model.y_mean[1], model.y_mean[0], model.y_mean[1]}));
  qmx::core::predict_missing_aware_nipals(model, rowmajor(rows, 0, kP), got);
  EXPECT_TRUE(got.empty());
}

}  // namespace

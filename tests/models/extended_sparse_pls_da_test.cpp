// Sparse PLS-DA: the legacy variant against R's SIMPLS, the default variant against NIPALS
// on the standardised data, the label and data checks, and the soft threshold.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/discriminant_refs.hpp"
#include "models/extended/sparse_pls_da.hpp"
#include "models/fits.hpp"
#include "preprocessing/pipeline/pipeline.hpp"

namespace {

using ext_test::Config;
using ext_test::Context;
using ext_test::rowmajor;
using qmx::core::SparsePlsDaResult;

// Drives fit_sparse_pls_da through both of its variants, and splsda_ust on its own, on fixture
// data and small hand-made matrices. Each fitting test builds a Config with sparse_config, wraps
// its arrays in borrowed views with rowmajor, and checks the returned status, the message left in
// Context and the fields of SparsePlsDaResult. Coefficients are row-major, one row per variable
// and one column per class, which is the layout behind the index arithmetic here. Successful fits
// are compared with stored references, with a model rebuilt by hand, or with values that follow
// from the data's symmetry.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Leaves legacy at 0 unless asked, so a test that omits it exercises the default variant; the
// solver stays at config_with's NIPALS.
Config sparse_config(int32_t n_components, double lambda, int32_t legacy = 0) {
  Config c = ext_test::config_with(n_components);
  c.sparsity_lambda = lambda;
  c.sparse_simpls_legacy = legacy;
  return c;
}

std::vector<int32_t> fixture_labels() {
  using namespace discriminant_refs;
  return std::vector<int32_t>(kLabels, kLabels + kN);
}

// Reference: R pls 2.8.1 simpls.fit(Xc, Yc, 3, center = FALSE) with Yc the centred one-hot
// matrix of two classes (tests/fixtures/gen_discriminant.py).
TEST(SparsePlsDa, LegacyVariantIsSimplsOnTheCentredIndicators) {
  using namespace discriminant_refs;
  // The penalty is not read by this variant, whatever its value.
  for (const double lambda : {0.3, kNaN, -1.0}) {
    Context ctx;
    SparsePlsDaResult out;
    // kA components are requested because the reference coefficients belong to that count; a
    // different count would give another matrix of the same size.
    ASSERT_EQ(qmx::core::fit_sparse_pls_da(ctx, sparse_config(kA, lambda, 1), rowmajor(kX, kN, kP), fixture_labels(),
                                           out),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_STREQ(ctx.error, "");
    EXPECT_EQ(out.n_classes, 2);
    ext_test::expect_near_rel(out.coefficients, kSparseLegacyCoef, kP * 2, 1e-10, "coefficients");
    // Exact equality works because 0.5 has an exact binary form; the y means equal the priors,
    // since the mean of a 0/1 column is the class's share of the rows.
    EXPECT_EQ(out.class_priors, (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(out.y_mean, (std::vector<double>{0.5, 0.5}));
    std::vector<double> mean;
    qmx::core::column_means(std::vector<double>(kX, kX + kN * kP), kN, kP, mean);
    // Compared without tolerance, so x_mean must come out identical to what column_means gives, to
    // the last bit.
    EXPECT_EQ(out.x_mean, mean);
  }
}

// With lambda 0 the threshold keeps every non-zero weight, so the first component selects
// every variable and the model is one NIPALS component on the standardised data.
TEST(SparsePlsDa, NoPenaltyIsNipalsOnTheStandardisedData) {
  using namespace discriminant_refs;
  const std::vector<int32_t> labels = fixture_labels();
  Context ctx;
  SparsePlsDaResult out;
  ASSERT_EQ(qmx::core::fit_sparse_pls_da(ctx, sparse_config(1, 0.0), rowmajor(kX, kN, kP), labels, out),
            QMX_STATUS_OK)
      << ctx.error;

  // Rebuilds the standardised matrix by hand: centre first, since the sums of squares below are
  // only variances once the means are gone.
  std::vector<double> Xs = ext_test::centred(std::vector<double>(kX, kX + kN * kP), kN, kP);
  std::vector<double> scale(kP, 0.0);
  for (int i = 0; i < kN; ++i) {
    for (int j = 0; j < kP; ++j) scale[j] += Xs[i * kP + j] * Xs[i * kP + j];
  }
  // Divides by n - 1, the sample standard deviation; dividing by n would change the scales and
  // miss the 1e-12 tolerance.
  for (double& s : scale) s = std::sqrt(s / (kN - 1));
  for (int i = 0; i < kN; ++i) {
    for (int j = 0; j < kP; ++j) Xs[i * kP + j] /= scale[j];
  }
  std::vector<double> Y(kN * 2, 0.0);
  // The label is the column offset within the row, so it must be 0 or 1 to stay inside the two
  // columns.
  for (int i = 0; i < kN; ++i) Y[i * 2 + labels[i]] = 1.0;
  Config nipals = ext_test::config_with(1);
  // Xs already has unit variance and the reference leaves the indicators unscaled, so both
  // scalings are switched off.
  nipals.scale_x = 0;
  nipals.scale_y = 0;
  qmx::core::ModelHolder model;
  ASSERT_EQ(qmx::core::fit_pls_regression_nipals(&ctx, nipals, rowmajor(Xs, kN, kP), rowmajor(Y, kN, 2), model),
            QMX_STATUS_OK);
  std::vector<double> want(kP * 2);
  for (int j = 0; j < kP; ++j) {
    // Returns the coefficients to original units: a slope per standardised unit of variable j
    // becomes a slope per raw unit when divided by scale[j]. The indicators were not scaled, so no
    // factor for them appears.
    for (int k = 0; k < 2; ++k) want[j * 2 + k] = model->coefficients[j * 2 + k] / scale[j];
  }
  ext_test::expect_near_rel(out.coefficients, want, 1e-12, "coefficients");
}

// A penalty drops variables: their rows are exactly zero, and the model still separates
// the two classes of the training rows.
TEST(SparsePlsDa, PenaltySelectsASubsetOfTheVariables) {
  using namespace discriminant_refs;
  const std::vector<int32_t> labels = fixture_labels();
  Context ctx;
  SparsePlsDaResult out;
  ASSERT_EQ(qmx::core::fit_sparse_pls_da(ctx, sparse_config(2, 0.6), rowmajor(kX, kN, kP), labels, out),
            QMX_STATUS_OK)
      << ctx.error;
  int zero_rows = 0;
  // Counts a variable only when both its class coefficients are exactly 0.0; a merely small value
  // means it was not dropped.
  for (int j = 0; j < kP; ++j) zero_rows += out.coefficients[j * 2] == 0.0 && out.coefficients[j * 2 + 1] == 0.0;
  // Both bounds matter: no zero row would mean the penalty did nothing, and kP of them would leave
  // an empty model.
  EXPECT_GT(zero_rows, 0);
  EXPECT_LT(zero_rows, kP);
  const std::vector<double> scores =
      ext_test::predict_affine(out.x_mean, out.y_mean, out.coefficients, std::vector<double>(kX, kX + kN * kP), kN);
  int correct = 0;
  // Class 1 is predicted only when its score is strictly larger, so a tie counts as class 0. At
  // most two training rows may be wrong.
  for (int i = 0; i < kN; ++i) correct += (scores[i * 2 + 1] > scores[i * 2]) == (labels[i] == 1);
  EXPECT_GE(correct, kN - 2);
}

// Labels {0, 2, 2, 0}: class 1 owns an all-zero indicator column.
TEST(SparsePlsDa, UnusedClassIdsOwnAClass) {
  const double X[] = {1.0, 0.5, 2.0, 1.5, 2.5, 0.0, 0.5, 1.0};
  for (const int32_t legacy : {0, 1}) {
    SCOPED_TRACE(legacy);
    Context ctx;
    SparsePlsDaResult out;
    ASSERT_EQ(qmx::core::fit_sparse_pls_da(ctx, sparse_config(1, 0.0, legacy), rowmajor(X, 4, 2), {0, 2, 2, 0}, out),
              QMX_STATUS_OK)
        << ctx.error;
    // The class count is the largest label plus one, 2 + 1 = 3, not the number of distinct labels.
    EXPECT_EQ(out.n_classes, 3);
    EXPECT_EQ(out.class_priors, (std::vector<double>{0.5, 0.0, 0.5}));
    EXPECT_EQ(out.y_mean[1], 0.0);
    // With three classes the entry for variable j and class k sits at j * 3 + k, so indices 1 and
    // 4 are class 1 for variables 0 and 1. A constant zero indicator has nothing to predict.
    EXPECT_EQ(out.coefficients[1], 0.0);
    EXPECT_EQ(out.coefficients[4], 0.0);
  }
}

TEST(SparsePlsDa, RefusesBadLabelsAndData) {
  const double X[] = {1.0, 2.0, 0.5, 3.0, 2.0, 1.0, 0.0, 0.5};
  const double X_nan[] = {1.0, 2.0, 0.5, kNaN, 2.0, 1.0, 0.0, 0.5};
  // Column 0 is 1.0 in each row, so its standard deviation is zero; column 1 varies.
  const double X_constant[] = {1.0, 2.0, 1.0, 3.0, 1.0, 1.0, 1.0, 0.5};
  // Four rows are claimed over a null pointer, so the label count matches and the refusal must
  // come from a later check.
  const qmx_matrix_view_t invalid{nullptr, 4, 2, 2, 1, QMX_DTYPE_F64, 0};
  struct Case {
    const char* name;
    qmx_matrix_view_t X;
    std::vector<int32_t> labels;
    Config config;
    int status;
    const char* message;
  };
  const std::string lambda_message =
      "For the legacy per-component absolute-threshold variant set cfg.sparse_simpls_legacy = 1.";
  // Several cases break two rules at once to pin the order of the checks: label count, then label
  // values, then the matrix. For example, {0, -1, 1} against four rows must report the length, not
  // the negative label.
  const Case cases[] = {
      {"label count before a negative label", rowmajor(X, 4, 2), {0, -1, 1}, sparse_config(1, 0.1), 3,
       "y_labels length must equal X.rows"},
      {"no labels", rowmajor(X, 0, 2), {}, sparse_config(1, 0.1), 1, "sparse PLS-DA needs at least two classes"},
      {"one class", rowmajor(X, 4, 2), {0, 0, 0, 0}, sparse_config(1, 0.1), 1,
       "sparse PLS-DA needs at least two classes"},
      {"negative label with an invalid X", invalid, {0, 1, -2, 1}, sparse_config(1, 0.1), 1,
       "class labels must be non-negative"},
      {"largest 32-bit label", rowmajor(X, 4, 2), {0, 1, 2147483647, 1}, sparse_config(1, 0.1), 1,
       "class labels must be below 2147483647"},
      {"largest 32-bit label, legacy", rowmajor(X, 4, 2), {0, 2147483647, 1, 1}, sparse_config(1, 0.1, 1), 1,
       "class labels must be below 2147483647"},
      {"invalid X", invalid, {0, 1, 0, 1}, sparse_config(1, 0.1), 1, "X must be a finite F64 row-major matrix"},
      {"NaN in X", rowmajor(X_nan, 4, 2), {0, 1, 0, 1}, sparse_config(1, 0.1), 1,
       "X must be a finite F64 row-major matrix"},
      {"NaN in X, legacy", rowmajor(X_nan, 4, 2), {0, 1, 0, 1}, sparse_config(1, 0.1, 1), 1,
       "X must be a finite F64 row-major matrix"},
      {"constant column", rowmajor(X_constant, 4, 2), {0, 1, 0, 1}, sparse_config(1, 0.1), 1,
       "sparse PLS-DA: zero-variance column in X cannot be scaled."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context and result per case keep an earlier message or output from satisfying the
    // checks.
    Context ctx;
    SparsePlsDaResult out;
    EXPECT_EQ(qmx::core::fit_sparse_pls_da(ctx, c.config, c.X, c.labels, out), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(out.n_classes, 0);
    EXPECT_TRUE(out.coefficients.empty());
  }
  // The penalty must lie in [0, 1) for the default variant only.
  for (const double lambda : {1.0, -0.1, kNaN, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(lambda);
    Context ctx;
    SparsePlsDaResult out;
    EXPECT_EQ(qmx::core::fit_sparse_pls_da(ctx, sparse_config(1, lambda), rowmajor(X, 4, 2), {0, 1, 0, 1}, out), 1);
    // rfind with position 0 can only match at the start, so this is a prefix test; the printed
    // value after "got" is left unchecked.
    EXPECT_EQ(std::string(ctx.error).rfind("sparse PLS-DA: sparsity_lambda must be in [0, 1) (got ", 0), 0u);
    EXPECT_NE(std::string(ctx.error).find(lambda_message), std::string::npos) << ctx.error;
    // The same penalty and a constant column both pass here, since the legacy variant only centres
    // X and never divides by a deviation.
    EXPECT_EQ(qmx::core::fit_sparse_pls_da(ctx, sparse_config(1, lambda, 1), rowmajor(X_constant, 4, 2), {0, 1, 0, 1},
                                           out),
              QMX_STATUS_OK);
  }
}

TEST(SparsePlsDa, DegenerateShapes) {
  const double X[] = {1.0, 2.0, 3.0};
  // The stride is 1 although there are no columns, as rowmajor also does for an empty width.
  const qmx_matrix_view_t empty{nullptr, 3, 0, 1, 1, QMX_DTYPE_F64, 0};
  // Either variant asks its count of the data: one row, or no column, holds none.
  for (const int32_t legacy : {0, 1}) {
    SCOPED_TRACE(legacy);
    Context ctx;
    SparsePlsDaResult out;
    // The single label 1 implies two classes, ids 0 and 1, so the class check passes and the
    // component bound is what refuses the call.
    EXPECT_EQ(qmx::core::fit_sparse_pls_da(ctx, sparse_config(2, 0.2, legacy), rowmajor(X, 1, 3), {1}, out),
              QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, "n_components upper bound is 0; got 2");
    EXPECT_TRUE(out.coefficients.empty());
    EXPECT_EQ(qmx::core::fit_sparse_pls_da(ctx, sparse_config(2, 0.2, legacy), empty, {0, 1, 1}, out),
              QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, "n_components upper bound is 0; got 2");
    EXPECT_TRUE(out.coefficients.empty());
  }
}

// Columns orthogonal to the centred indicators: no direction selects anything and the
// model predicts y_mean everywhere.
TEST(SparsePlsDa, NothingSelectedPredictsTheMeans) {
  // Within each class both columns cancel: rows 0 and 1 give 1 - 1 and 2 - 2, rows 2 and 3 give 1
  // - 1 and -2 + 2. The products with the indicators are therefore exactly zero.
  const double X[] = {1.0, 2.0, -1.0, -2.0, 1.0, -2.0, -1.0, 2.0};
  Context ctx;
  SparsePlsDaResult out;
  ASSERT_EQ(qmx::core::fit_sparse_pls_da(ctx, sparse_config(2, 0.2), rowmajor(X, 4, 2), {0, 0, 1, 1}, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(out.coefficients, std::vector<double>(4, 0.0));
}

// The refit goes through the model core's NIPALS fit with the caller's borrowed pointers,
// which refuses a pipeline.
TEST(SparsePlsDa, PipelineInTheConfigurationReachesTheRefit) {
  using namespace discriminant_refs;
  qmx::core::Pipeline pipeline;
  Config config = sparse_config(1, 0.2);
  // The configuration only holds the address, so pipeline must outlive the fit.
  config.pipeline = &pipeline;
  Context ctx;
  SparsePlsDaResult out;
  EXPECT_EQ(qmx::core::fit_sparse_pls_da(ctx, config, rowmajor(kX, kN, kP), fixture_labels(), out),
            QMX_STATUS_UNSUPPORTED);
  EXPECT_STREQ(ctx.error, "pipelines, operator banks and gating strategies are not yet supported by model_fit");
  EXPECT_TRUE(out.coefficients.empty());
  // The priors are filled before the refit runs, so a failed call can leave part of the result
  // written; only the status tells whether the coefficients are usable.
  EXPECT_EQ(out.class_priors.size(), 2u);
}

// The cut is lambda times the largest magnitude, and survivors shrink towards zero by it. For {-4,
// 2, 3} with 0.25 the cut is 1, giving {-3, 1, 2}. A NaN is ignored when finding the maximum and
// becomes 0, and lambda 1 removes even the largest entry.
TEST(SparsePlsDa, SoftThreshold) {
  struct Case {
    std::vector<double> values;
    double lambda;
    std::vector<double> want;
  };
  const Case cases[] = {
      {{3.0, -1.0, 0.5}, 0.5, {1.5, 0.0, 0.0}},
      {{-4.0, 2.0, 3.0}, 0.25, {-3.0, 1.0, 2.0}},
      {{3.0, kNaN, -2.0}, 0.5, {1.5, 0.0, -0.5}},
      {{3.0, -1.0}, 1.0, {0.0, 0.0}},
      {{0.0, 0.0}, 0.5, {0.0, 0.0}},
  };
  for (const Case& c : cases) {
    // The threshold works in place, so it gets a copy of the const case data.
    std::vector<double> v = c.values;
    qmx::core::splsda_ust(v.data(), v.size(), c.lambda);
    EXPECT_EQ(v, c.want);
  }
}

}  // namespace

// MB-PLS: the entry and block checks, the block-scaled route against scikit-learn, the
// multiblock NIPALS route against a NumPy transcription, and the affine predictor both
// routes return.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/multiblock_ref.hpp"
#include "models/multiblock/mb_pls.hpp"
#include "pls_test_support.hpp"
#include "preprocessing/pipeline/pipeline.hpp"
#include "support/alloc_failure.hpp"
#include "sweep/operator_bank.hpp"

namespace {

using ext_test::rowmajor;
using qmx::core::Config;
using qmx::core::Context;
using qmx::core::MbPlsResult;
namespace ref = multiblock_ref;

constexpr int kN = ref::kMbN, kP = ref::kMbP, kQ = ref::kMbQ;
// Three blocks of 3, 4 and 2 columns, which add up to the nine columns of X.
const std::vector<int64_t> kWidths(std::begin(ref::kMbWidths), std::end(ref::kMbWidths));

// scale_x selects the route: 1 is the block-scaled fit, 0 the multiblock NIPALS. The component
// count defaults to the one used for the reference values.
Config mb_config(int32_t scale_x, int32_t n_components = ref::kMbA) {
  Config c;
  c.scale_x = scale_x;
  c.n_components = n_components;
  // Converged well past the reference's own tolerance.
  c.tol = 1e-14;
  c.max_iter = 1000;
  return c;
}

// Returns an owned copy of column 0. A view made from it points into that vector, so callers keep
// the vector in a named variable for as long as the view is used.
std::vector<double> first_target(const double* Y) { return ext_test::first_columns(Y, kN, kQ, 1); }

// Pointer and count come from the same vector here, so they always agree. Tests that need a null
// pointer or a false count call fit_predict_mb_pls directly.
qmx_status_t fit(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                 MbPlsResult& out, const std::vector<int64_t>& widths = kWidths) {
  return qmx::core::fit_predict_mb_pls(ctx, config, X, Y, widths.data(), widths.size(), out);
}

// intercept + x * coefficients over the raw rows reproduces the in-sample predictions.
void expect_affine_predictions(const MbPlsResult& r, const double* X, int64_t q) {
  // Coefficients are stored feature by feature, with q targets inside each feature, hence j * q +
  // l; predictions are stored row by row in the same manner. The x values are raw, so centring,
  // scaling and block weights must already be folded into the coefficients and intercept.
  for (int i = 0; i < kN; ++i) {
    for (int64_t l = 0; l < q; ++l) {
      double y = r.intercept[l];
      for (int j = 0; j < kP; ++j) y += X[i * kP + j] * r.coefficients[j * q + l];
      // The margin is absolute near zero and relative for large values: for y = 1000 it is about
      // 1e-7.
      EXPECT_NEAR(y, r.predictions[i * q + l], 1e-10 * (1.0 + std::fabs(y))) << "row " << i << ", target " << l;
    }
  }
}

// Checks that a failed fit leaves nothing of an earlier result behind. It proves this only if the
// record was filled beforehand, which the callers do with a successful fit.
void expect_empty(const MbPlsResult& r) {
  EXPECT_EQ(r.n_samples, 0u);
  EXPECT_EQ(r.n_features, 0);
  EXPECT_EQ(r.n_targets, 0);
  EXPECT_EQ(r.n_components, 0);
  EXPECT_EQ(r.n_blocks, 0);
  EXPECT_TRUE(r.predictions.empty());
  EXPECT_TRUE(r.coefficients.empty());
  EXPECT_TRUE(r.intercept.empty());
  EXPECT_TRUE(r.x_mean.empty());
  EXPECT_TRUE(r.x_scale.empty());
  EXPECT_TRUE(r.block_weights.empty());
}

// Reference: scikit-learn PLSRegression(n_components=3, scale=False, tol=1e-14) on the
// block-scaled matrix (tests/fixtures/gen_multiblock.py).
TEST(MbPls, BlockScaledMatchesScikitLearn) {
  // Declared ahead of the table because the one-target view points into this vector.
  const std::vector<double> y1 = first_target(ref::kMbY);
  struct Case {
    const char* name;
    qmx_matrix_view_t Y;
    int64_t q;
    const double* predictions;
    double tol;
  };
  const Case cases[] = {
      {"one target", rowmajor(y1, kN, 1), 1, ref::kMbScaledPredQ1, 1e-9},
      {"two targets", rowmajor(ref::kMbY, kN, kQ), kQ, ref::kMbScaledPredQ2, 1e-8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    MbPlsResult r;
    ASSERT_EQ(fit(ctx, mb_config(1), rowmajor(ref::kMbX, kN, kP), c.Y, r), QMX_STATUS_OK) << ctx.error;
    EXPECT_STREQ(ctx.error, "");
    ext_test::expect_near_rel(r.predictions, c.predictions, static_cast<size_t>(kN * c.q), c.tol, "predictions");
    // Means and scales depend on X alone, so one set of reference values serves both target cases.
    ext_test::expect_near_rel(r.x_mean, ref::kMbXMean, kP, 1e-14, "x_mean");
    ext_test::expect_near_rel(r.x_scale, ref::kMbXScale, kP, 1e-14, "x_scale");
    // Column 4 has no spread; a scale of 1 avoids a division by zero and leaves its centred values
    // at exactly 0.
    EXPECT_EQ(r.x_scale[4], 1.0) << "the integer-constant column keeps scale 1";
    // Asserted before the three weights are indexed.
    ASSERT_EQ(r.block_weights.size(), 3u);
    // A block's weight is 1 / sqrt(its width), so a wide block doesn't dominate by column count
    // alone: widths 3, 4 and 2 give 0.577, 0.5 and 0.707. The middle one is exact in binary and is
    // compared exactly.
    EXPECT_DOUBLE_EQ(r.block_weights[0], 1.0 / std::sqrt(3.0));
    EXPECT_EQ(r.block_weights[1], 0.5);
    EXPECT_DOUBLE_EQ(r.block_weights[2], 1.0 / std::sqrt(2.0));
    // A column of exact zeros must end with a coefficient of exactly 0 for each target, not merely
    // a small one.
    for (int64_t l = 0; l < c.q; ++l) EXPECT_EQ(r.coefficients[4 * c.q + l], 0.0);
    expect_affine_predictions(r, ref::kMbX, c.q);
    EXPECT_EQ(r.n_samples, static_cast<uint64_t>(kN));
    EXPECT_EQ(r.n_features, kP);
    EXPECT_EQ(r.n_targets, c.q);
    EXPECT_EQ(r.n_components, ref::kMbA);
    EXPECT_EQ(r.n_blocks, 3);
  }
}

// Reference: a NumPy transcription of the one-pass multiblock NIPALS with pseudo-inverse
// coefficients (tests/fixtures/gen_multiblock.py).
TEST(MbPls, NipalsRouteMatchesTranscription) {
  Context ctx;
  MbPlsResult r;
  ASSERT_EQ(fit(ctx, mb_config(0), rowmajor(ref::kMbX, kN, kP), rowmajor(ref::kMbY, kN, kQ), r), QMX_STATUS_OK)
      << ctx.error;
  ext_test::expect_near_rel(r.coefficients, ref::kMbNipalsCoef, kP * kQ, 1e-10, "coefficients");
  ext_test::expect_near_rel(r.intercept, ref::kMbNipalsIntercept, kQ, 1e-10, "intercept");
  ext_test::expect_near_rel(r.predictions, ref::kMbNipalsPred, kN * kQ, 1e-10, "predictions");
  ext_test::expect_near_rel(r.x_mean, ref::kMbXMean, kP, 1e-14, "x_mean");
  // This route centres but doesn't scale: column scales and block weights are reported as exact
  // ones, while x_mean above still matches the reference.
  EXPECT_EQ(r.x_scale, std::vector<double>(kP, 1.0));
  EXPECT_EQ(r.block_weights, std::vector<double>(3, 1.0));
  expect_affine_predictions(r, ref::kMbX, kQ);
  EXPECT_EQ(r.n_components, ref::kMbA);
  EXPECT_EQ(r.n_blocks, 3);
}

TEST(MbPls, NipalsWeightsFollowTheFirstTarget) {
  const std::vector<double> y1 = first_target(ref::kMbY);
  Context ctx;
  MbPlsResult both, first;
  ASSERT_EQ(fit(ctx, mb_config(0), rowmajor(ref::kMbX, kN, kP), rowmajor(ref::kMbY, kN, kQ), both), QMX_STATUS_OK);
  ASSERT_EQ(fit(ctx, mb_config(0), rowmajor(ref::kMbX, kN, kP), rowmajor(y1, kN, 1), first), QMX_STATUS_OK);
  // Index j * kQ picks the first target's coefficient of feature j. Exact equality holds because
  // the second target takes no part in forming the weights, so adding it can't change even the
  // last bit.
  for (int j = 0; j < kP; ++j) EXPECT_EQ(both.coefficients[j * kQ], first.coefficients[j]) << j;

  // A first target constant in integers centres to exact zeros: no weights, no coefficients.
  std::vector<double> Y(ref::kMbY, ref::kMbY + kN * kQ);
  // Overwrites target 0 in each row and leaves the second target varying.
  for (int i = 0; i < kN; ++i) Y[i * kQ] = 7.0;
  MbPlsResult r;
  ASSERT_EQ(fit(ctx, mb_config(0), rowmajor(ref::kMbX, kN, kP), rowmajor(Y, kN, kQ), r), QMX_STATUS_OK) << ctx.error;
  // The second target's coefficients are zero as well, although it still varies: without weights
  // from the first target there is no component to regress it on.
  EXPECT_EQ(r.coefficients, std::vector<double>(kP * kQ, 0.0));
  // With nothing but the intercept left, the first target is predicted by its mean, exactly 7.
  for (int i = 0; i < kN; ++i) EXPECT_EQ(r.predictions[i * kQ], 7.0);
  EXPECT_EQ(r.intercept[0], 7.0);
}

// The multiblock NIPALS gives every block a unit weight, so with one component each
// block's coefficients are its unit weight times the same factor: their norms are equal,
// also when one block is in units 1e12 times those of the other and y follows it.
TEST(MbPls, NipalsBlockInOtherUnitsKeepsAUnitWeight) {
  const pls_test::Data d = pls_test::make_data(20, 6, 1, 3);
  const std::vector<int64_t> widths = {3, 3};
  // Scale 1 is the plain case; 1e12 puts columns 3 to 5 in far larger units.
  for (const double scale : {1.0, 1e12}) {
    SCOPED_TRACE(scale);
    // Fresh copies per pass, so the scaling of one pass doesn't carry over into the next.
    std::vector<double> X = d.X, y(20, 0.0);
    const double b[] = {1.0, -2.0, 0.5, 0.3, 0.2, -0.1};
    for (int i = 0; i < 20; ++i) {
      for (int j = 3; j < 6; ++j) X[i * 6 + j] *= scale;
      // y is built after the scaling, so at 1e12 it is governed almost entirely by the second
      // block. An overall normalisation, rather than one per block, would then leave the first
      // block with next to no weight.
      for (int j = 0; j < 6; ++j) y[i] += X[i * 6 + j] * b[j];
    }
    Context ctx;
    MbPlsResult r;
    ASSERT_EQ(fit(ctx, mb_config(0, 1), rowmajor(X, 20, 6), rowmajor(y, 20, 1), r, widths), QMX_STATUS_OK)
        << ctx.error;
    // Sums of squared coefficients for columns 0 to 2 and 3 to 5.
    double first = 0.0, second = 0.0;
    for (int j = 0; j < 3; ++j) {
      first += r.coefficients[j] * r.coefficients[j];
      second += r.coefficients[3 + j] * r.coefficients[3 + j];
    }
    // The ratio is tested, not the difference, because the factor common to both blocks cancels in
    // it, whatever its size.
    EXPECT_NEAR(std::sqrt(first / second), 1.0, 1e-12);
  }
}

TEST(MbPls, MixedPrecisionAndStridesReadLikeWidenedRows) {
  // X is narrowed to float first and widened again for the reference fit, so the inputs hold
  // identical numbers. Comparing with the original doubles would measure the narrowing instead of
  // the reading.
  std::vector<float> x32(ref::kMbX, ref::kMbX + kN * kP);
  std::vector<double> widened(x32.begin(), x32.end()), colmajor(widened.size());
  for (int i = 0; i < kN; ++i) {
    // Column-major order: element (i, j) sits at j * kN + i.
    for (int j = 0; j < kP; ++j) colmajor[j * kN + i] = widened[i * kP + j];
  }
  // After the row and column counts come the two strides, in elements: the step from row to row,
  // then from column to column. Here they are kP and 1; the column-major view has 1 and kN.
  const qmx_matrix_view_t f32{x32.data(), kN, kP, kP, 1, QMX_DTYPE_F32, 0};
  const qmx_matrix_view_t cm{colmajor.data(), kN, kP, 1, kN, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t Y = rowmajor(ref::kMbY, kN, kQ);
  for (int32_t scale_x : {1, 0}) {
    SCOPED_TRACE(scale_x);
    Context ctx;
    MbPlsResult want, from_f32, from_colmajor;
    ASSERT_EQ(fit(ctx, mb_config(scale_x), rowmajor(widened, kN, kP), Y, want), QMX_STATUS_OK) << ctx.error;
    ASSERT_EQ(fit(ctx, mb_config(scale_x), f32, Y, from_f32), QMX_STATUS_OK) << ctx.error;
    ASSERT_EQ(fit(ctx, mb_config(scale_x), cm, Y, from_colmajor), QMX_STATUS_OK) << ctx.error;
    for (const MbPlsResult* got : {&from_f32, &from_colmajor}) {
      // Type and layout may affect only how values are read, so the results must agree exactly on
      // both routes.
      EXPECT_EQ(got->predictions, want.predictions);
      EXPECT_EQ(got->coefficients, want.coefficients);
      EXPECT_EQ(got->intercept, want.intercept);
    }
  }
}

TEST(MbPls, Refusals) {
  double x_data[2 * 4] = {1, 2, 3, 4, 5, 6, 7, 9};
  double y_data[2] = {1, 2};
  std::vector<double> x_inf(ref::kMbX, ref::kMbX + kN * kP), y_inf(ref::kMbY, ref::kMbY + kN * kQ);
  // The bad value is the very last element, so a check that stops early would miss it.
  x_inf.back() = std::numeric_limits<double>::infinity();
  y_inf.back() = -std::numeric_limits<double>::infinity();
  const qmx_matrix_view_t X = rowmajor(ref::kMbX, kN, kP), Y = rowmajor(ref::kMbY, kN, kQ);
  // A small valid pair of 2 rows and 4 columns. Its component bound is min(2, 4) = 2, which the
  // cases asking for 3 exceed by one.
  const qmx_matrix_view_t X4 = rowmajor(x_data, 2, 4), Y4 = rowmajor(y_data, 2, 1);
  // 2^31 = 2147483648, one more than a signed 32-bit integer can hold.
  constexpr int64_t kLimit = int64_t{1} << 31;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Left empty: its presence in the config is enough for the refusal.
  qmx::core::OperatorBank bank;
  struct Case {
    const char* name;
    qmx_matrix_view_t X, Y;
    std::vector<int64_t> widths;
    uint64_t n_blocks;  // 0: the widths' count; widths empty and n_blocks 0: a null pointer
    int32_t scale_x;
    int32_t n_components;
    bool bank;
    qmx_status_t status;
    const char* message;
  };
  // The rows also fix the order of checks. Widths {0, 4} and {5, -1} both sum to the 4 columns, so
  // a sum test alone would accept them. The cases with 2^31 blocks or columns describe far more
  // data than their arrays hold, so they must be refused before any such element is read. Widths
  // {kMax, 1} must be caught before the signed addition overflows.
  const Case cases[] = {
      {"null widths", X, Y, {}, 0, 1, 2, false, QMX_STATUS_INVALID_ARGUMENT, "MB-PLS requires at least one block size"},
      {"block count at the ABI limit", X, Y, {9}, kLimit, 1, 2, false, QMX_STATUS_INVALID_ARGUMENT,
       "MB-PLS dimensions exceed ABI limits"},
      {"invalid X", {x_data, 2, 4, -4, 1, QMX_DTYPE_F64, 0}, Y4, {4}, 0, 1, 2, false, QMX_STATUS_STRIDE_INVALID,
       "X matrix view is invalid: stride invalid"},
      {"I32 X", {x_data, 2, 4, 4, 1, QMX_DTYPE_I32, 0}, Y4, {4}, 0, 1, 2, false, QMX_STATUS_DTYPE_MISMATCH,
       "X dtype must be f64 or f32"},
      {"null Y", X4, {nullptr, 2, 1, 1, 1, QMX_DTYPE_F64, 0}, {4}, 0, 1, 2, false, QMX_STATUS_NULL_POINTER,
       "Y matrix view is invalid: null pointer"},
      {"I64 Y", X4, {y_data, 2, 1, 1, 1, QMX_DTYPE_I64, 0}, {4}, 0, 1, 2, false, QMX_STATUS_DTYPE_MISMATCH,
       "Y dtype must be f64 or f32"},
      {"row counts", X4, rowmajor(y_data, 1, 1), {4}, 0, 1, 2, false, QMX_STATUS_SHAPE_MISMATCH,
       "X and Y row counts must match"},
      {"one row", rowmajor(x_data, 1, 4), rowmajor(y_data, 1, 1), {4}, 0, 1, 2, false, QMX_STATUS_INVALID_ARGUMENT,
       "MB-PLS requires at least 2 rows and 1 X column"},
      {"no targets", X4, rowmajor(y_data, 2, 0), {4}, 0, 1, 2, false, QMX_STATUS_INVALID_ARGUMENT,
       "Y must have at least one target column"},
      {"too many columns", {x_data, 2, kLimit, kLimit, 1, QMX_DTYPE_F64, 0}, Y4, {4}, 0, 1, 2, false,
       QMX_STATUS_INVALID_ARGUMENT, "MB-PLS dimensions exceed ABI limits"},
      {"no components", X4, Y4, {4}, 0, 1, 0, false, QMX_STATUS_INVALID_ARGUMENT,
       "MB-PLS requires at least one PLS component"},
      {"widths short of X", X4, Y4, {2, 3}, 0, 1, 2, false, QMX_STATUS_SHAPE_MISMATCH,
       "MB-PLS block sizes must sum to X columns"},
      {"widths short of X, NIPALS", X4, Y4, {1, 2}, 0, 0, 2, false, QMX_STATUS_SHAPE_MISMATCH,
       "MB-PLS block sizes must sum to X columns"},
      {"a zero width", X4, Y4, {0, 4}, 0, 1, 2, false, QMX_STATUS_INVALID_ARGUMENT,
       "MB-PLS block sizes must be positive"},
      {"a negative width, NIPALS", X4, Y4, {5, -1}, 0, 0, 2, false, QMX_STATUS_INVALID_ARGUMENT,
       "MB-PLS block sizes must be positive"},
      {"widths overflow", X4, Y4, {kMax, 1}, 0, 1, 2, false, QMX_STATUS_INVALID_ARGUMENT,
       "MB-PLS block sizes overflow int64"},
      {"infinity in X", rowmajor(x_inf, kN, kP), Y, kWidths, 0, 1, 2, false, QMX_STATUS_INVALID_ARGUMENT,
       "X contains NaN or Inf"},
      {"infinity in Y", X, rowmajor(y_inf, kN, kQ), kWidths, 0, 1, 2, false, QMX_STATUS_INVALID_ARGUMENT,
       "Y contains NaN or Inf"},
      {"infinity in X, NIPALS", rowmajor(x_inf, kN, kP), Y, kWidths, 0, 0, 2, false, QMX_STATUS_INVALID_ARGUMENT,
       "X contains NaN or Inf"},
      {"infinity in Y, NIPALS", X, rowmajor(y_inf, kN, kQ), kWidths, 0, 0, 2, false, QMX_STATUS_INVALID_ARGUMENT,
       "Y contains NaN or Inf"},
      {"operator bank", X, Y, kWidths, 0, 1, 2, true, QMX_STATUS_UNSUPPORTED,
       "pipelines, operator banks and gating strategies are not yet supported by model_fit"},
      {"more components than the model fit allows", X4, Y4, {4}, 0, 1, 3, false, QMX_STATUS_INVALID_ARGUMENT,
       "n_components upper bound is 2; got 3"},
      // Both routes refuse a count the data cannot carry at once, with one bound and text.
      {"more components than the data allow, NIPALS", X4, Y4, {4}, 0, 0, 3, false, QMX_STATUS_INVALID_ARGUMENT,
       "n_components upper bound is 2; got 3"},
      {"2000 components", X, Y, kWidths, 0, 1, 2000, false, QMX_STATUS_INVALID_ARGUMENT,
       "n_components upper bound is 9; got 2000"},
      {"2000 components, NIPALS", X, Y, kWidths, 0, 0, 2000, false, QMX_STATUS_INVALID_ARGUMENT,
       "n_components upper bound is 9; got 2000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    MbPlsResult r;
    ASSERT_EQ(fit(ctx, mb_config(1), X, Y, r), QMX_STATUS_OK) << ctx.error;  // a record filled before
    // The config is rebuilt for the case, since the fit above used valid settings to fill the
    // record.
    Config config = mb_config(c.scale_x, c.n_components);
    if (c.bank) config.operator_bank = &bank;
    // An empty width list stands for a null pointer, which an empty vector's data() doesn't
    // guarantee.
    const int64_t* widths = c.widths.empty() ? nullptr : c.widths.data();
    // A case may claim a count that differs from the length of its list; otherwise the two agree.
    const uint64_t n_blocks = c.n_blocks != 0 ? c.n_blocks : c.widths.size();
    EXPECT_EQ(qmx::core::fit_predict_mb_pls(ctx, config, c.X, c.Y, widths, n_blocks, r), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    // Refused input must clear the filled record whichever check stopped it, the earliest ones
    // included.
    expect_empty(r);
  }
  // A zero block count with a real widths array.
  Context ctx;
  MbPlsResult r;
  // Zero blocks get the same answer as a null pointer, even though the widths themselves are
  // valid.
  EXPECT_EQ(qmx::core::fit_predict_mb_pls(ctx, mb_config(1), X, Y, kWidths.data(), 0, r),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "MB-PLS requires at least one block size");
  // The bound itself, min(rows, columns) = 9, still fits on the NIPALS route.
  EXPECT_EQ(fit(ctx, mb_config(0, kP), X, Y, r), QMX_STATUS_OK) << ctx.error;
  // The requested count is reported in full, although column 4 is constant and the centred X
  // therefore has rank 8 at most.
  EXPECT_EQ(r.n_components, kP);
}

// The block-scaled route would fold coefficients of preprocessed columns onto raw X, so it
// refuses a pipeline; the NIPALS route never reads it.
TEST(MbPls, PipelineOnlyOnTheNipalsRoute) {
  qmx::core::Pipeline pipeline;
  pipeline.entries = {{QMX_OPERATOR_SNV, {}}, {QMX_OPERATOR_SAVGOL_SMOOTH, {5.0, 2.0}}};
  const qmx_matrix_view_t X = rowmajor(ref::kMbX, kN, kP), Y = rowmajor(ref::kMbY, kN, kQ);
  Context ctx;
  MbPlsResult r, plain;
  Config config = mb_config(1);
  config.pipeline = &pipeline;
  // Fills the record, so that the refusal next has something to clear.
  ASSERT_EQ(fit(ctx, mb_config(1), X, Y, r), QMX_STATUS_OK);
  EXPECT_EQ(fit(ctx, config, X, Y, r), QMX_STATUS_UNSUPPORTED);
  EXPECT_STREQ(ctx.error, "MB-PLS does not support a preprocessing pipeline");
  expect_empty(r);
  // Only the route changes; the pipeline pointer stays set in the same config.
  config.scale_x = 0;
  ASSERT_EQ(fit(ctx, config, X, Y, r), QMX_STATUS_OK) << ctx.error;
  ASSERT_EQ(fit(ctx, mb_config(0), X, Y, plain), QMX_STATUS_OK);
  // Exact equality with a fit that had no pipeline shows that these entries have no influence on
  // this route.
  EXPECT_EQ(r.coefficients, plain.coefficients);
}

TEST(MbPls, OutOfMemoryIsCaught) {
  const qmx_matrix_view_t X = rowmajor(ref::kMbX, kN, kP), Y = rowmajor(ref::kMbY, kN, kQ);
  for (int32_t scale_x : {1, 0}) {
    // Two guard settings on each route, so that running out of memory is not tried at a single
    // point only.
    for (long after : {0L, 3L}) {
      SCOPED_TRACE(std::to_string(scale_x) + ", after " + std::to_string(after));
      Context ctx;
      MbPlsResult r;
      // The same fit succeeds first. This fills the record and shows that the later failure comes
      // from memory, not from the input.
      ASSERT_EQ(fit(ctx, mb_config(scale_x), X, Y, r), QMX_STATUS_OK);
      // Declared outside the inner block so that the status outlives the guard; the checks below
      // run once allocation works again.
      qmx_status_t s;
      {
        qmx::testing::FailAllocation fail(after);
        s = fit(ctx, mb_config(scale_x), X, Y, r);
      }
      EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY);
      EXPECT_STREQ(ctx.error, "out of memory while fitting MB-PLS");
      // A partly built result must not show through: the record is as empty after an allocation
      // failure as after refused input.
      expect_empty(r);
    }
  }
}

}  // namespace

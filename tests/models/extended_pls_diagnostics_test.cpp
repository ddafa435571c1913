// PLS diagnostics: Q, T2 and DModX against NumPy formulas on a scikit-learn model, the
// blocked kernel against the one-row formulas (scaling, strides, partial blocks), the
// recipe road, the reference rules and every refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/discriminant_refs.hpp"
#include "models/extended/pls_diagnostics.hpp"
#include "models/fits.hpp"
#include "pls_test_support.hpp"
#include "preprocessing/pipeline/pipeline.hpp"

namespace {

using ext_test::Config;
using ext_test::Context;
using ext_test::rowmajor;
using qmx::core::Model;
using qmx::core::ModelHolder;

// Fits PLS models and checks three statistics per row: the squared residual left by the components
// (Q), the size of the scores weighed by their variances (T2), and the residual per degree of
// freedom (DModX). A row passes through the model's recipe if there is one, is centred and scaled,
// is turned into scores by the rotations and rebuilt by the loadings. An optional reference matrix
// supplies the spread to divide by; without it T2 falls back on the stored training scores and
// DModX stays undivided. Expected values come from fixtures, from direct_q, or from a model small
// enough to work out by hand.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fits with NIPALS and leaves Y unscaled, so a test varies the component count, the X scaling and
// the recipe. The check is an EXPECT because a gtest ASSERT cannot be used in a function that
// returns a value; a failed fit is therefore reported, but the caller goes on.
ModelHolder fit(const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, int32_t A, int32_t scale_x,
                qmx::core::Pipeline* pipeline = nullptr) {
  Config config = pls_test::make_config(QMX_SOLVER_NIPALS, A, 1);
  config.scale_x = scale_x;
  config.scale_y = 0;
  config.pipeline = pipeline;
  Context ctx;
  ModelHolder model;
  EXPECT_EQ(qmx::core::fit_model(&ctx, config, X, Y, model), QMX_STATUS_OK) << ctx.error;
  return model;
}

// Reference: NumPy formulas on scikit-learn 1.2.1 PLSRegression(3, scale=False)'s
// x_rotations_, x_loadings_ and x_scores_ (tests/fixtures/gen_discriminant.py).
TEST(PlsDiagnostics, MatchNumpyFormulasOnTheSameModel) {
  using namespace discriminant_refs;
  // Scaling is off because the reference model was fitted with scale=False.
  const ModelHolder model = fit(rowmajor(kX, kN, kP), rowmajor(kDiagY, kN, 1), kA, 0);
  const qmx_matrix_view_t X = rowmajor(kXTest, kNTest, kP);
  const qmx_matrix_view_t reference = rowmajor(kX, kN, kP);
  Context ctx;
  // The text must survive the successful calls below: these functions leave the error alone on
  // success, so a caller has to go by the status and not by an empty message.
  ctx.set_error("earlier");
  std::vector<double> q, t2, dmodx, dmodx_ref;
  ASSERT_EQ(qmx::core::pls_q_residuals(ctx, *model, X, q), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::pls_hotelling_t2(ctx, *model, X, nullptr, t2), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::pls_dmodx(ctx, *model, X, nullptr, dmodx), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::pls_dmodx(ctx, *model, X, &reference, dmodx_ref), QMX_STATUS_OK);
  EXPECT_STREQ(ctx.error, "earlier");
  ext_test::expect_near_rel(q, kDiagQ, kNTest, 1e-10, "Q");
  ext_test::expect_near_rel(t2, kDiagT2, kNTest, 1e-10, "T2");
  ext_test::expect_near_rel(dmodx, kDiagDModX, kNTest, 1e-10, "DModX");
  ext_test::expect_near_rel(dmodx_ref, kDiagDModXRef, kNTest, 1e-10, "DModX with reference");
}

// The one-row formulas, on rows read through any strides.
std::vector<double> direct_q(const Model& m, const std::vector<double>& X, int64_t n) {
  // Rotations and loadings are stored feature by feature, so entry k * A + j belongs to feature k
  // and component j. With A = 2, feature 1 owns entries 2 and 3.
  const int64_t K = m.n_features, A = m.n_components;
  std::vector<double> out(static_cast<size_t>(n));
  std::vector<double> z(K), t(A);
  for (int64_t i = 0; i < n; ++i) {
    // New rows are centred and scaled with the values of the training data, not with their own.
    for (int64_t k = 0; k < K; ++k) z[k] = (X[i * K + k] - m.x_mean[k]) / m.x_scale[k];
    for (int64_t j = 0; j < A; ++j) {
      t[j] = 0.0;
      for (int64_t k = 0; k < K; ++k) t[j] += z[k] * m.x_rotations[k * A + j];
    }
    double q = 0.0;
    for (int64_t k = 0; k < K; ++k) {
      // s is feature k rebuilt from the scores, and q adds up what the rebuilding misses. With the
      // model of axis_model(), the row (1, 2, 7) has scores 1 and 2, is rebuilt as (1, 2, 0) and
      // gets Q = 49.
      double s = 0.0;
      for (int64_t j = 0; j < A; ++j) s += m.x_loadings[k * A + j] * t[j];
      q += (z[k] - s) * (z[k] - s);
    }
    out[i] = q;
  }
  return out;
}

// 37 rows (partial blocks at every width) of a scaled model, row-major and column-major,
// and 19 features (a partial vector of features), by every instruction-set build.
TEST(PlsDiagnostics, BlockedRowsFollowTheOneRowFormulas) {
  const pls_test::Data d = pls_test::make_data(37, 19, 1, 51);
  for (const int32_t A : {1, 2, 5, 7}) {
    SCOPED_TRACE(A);
    const ModelHolder model = fit(d.x_view(), d.y_view(), A, 1);
    Context ctx;
    std::vector<double> q;
    ASSERT_EQ(qmx::core::pls_q_residuals(ctx, *model, d.x_view(), q), QMX_STATUS_OK) << ctx.error;
    // Identical bits are demanded, so the blocked kernel has to round as the plain loops do.
    // Adding the terms in another order, or fusing a multiplication with an addition, could break
    // this while still being accurate.
    pls_test::expect_same_bits(q, direct_q(*model, d.X, d.n), "Q");
    for (const qmx::simd::Isa isa : {qmx::simd::Isa::kBaseline, qmx::simd::Isa::kAvx2}) {
      // A build that the processor cannot run is skipped, so on such a machine this test says
      // nothing about it.
      if (!qmx::simd::isa_available(isa)) continue;
      std::vector<double> q_isa;
      ASSERT_EQ(qmx::core::pls_q_residuals(ctx, *model, d.x_view(), q_isa, isa), QMX_STATUS_OK);
      pls_test::expect_same_bits(q_isa, q, "Q by one build");
    }

    std::vector<double> column_major(d.X.size());
    // Cell (i, j) goes to j * n + i: with 37 rows, row 2 of column 1 lands at 39.
    for (int64_t i = 0; i < d.n; ++i) {
      for (int64_t j = 0; j < d.p; ++j) column_major[j * d.n + i] = d.X[i * d.p + j];
    }
    // The strides are swapped against a row-major view: the next row is one double away, the next
    // column n doubles.
    const qmx_matrix_view_t cm{column_major.data(), d.n, d.p, 1, d.n, QMX_DTYPE_F64, 0};
    std::vector<double> q_cm, t2, t2_cm;
    ASSERT_EQ(qmx::core::pls_q_residuals(ctx, *model, cm, q_cm), QMX_STATUS_OK);
    pls_test::expect_same_bits(q_cm, q, "Q column-major");
    ASSERT_EQ(qmx::core::pls_hotelling_t2(ctx, *model, d.x_view(), nullptr, t2), QMX_STATUS_OK);
    ASSERT_EQ(qmx::core::pls_hotelling_t2(ctx, *model, cm, nullptr, t2_cm), QMX_STATUS_OK);
    pls_test::expect_same_bits(t2_cm, t2, "T2 column-major");
  }
}

// The training matrix as reference gives the stored scores' variances up to rounding, with
// or without X scaling, and with a preprocessing recipe.
TEST(PlsDiagnostics, TrainingReferenceAgreesWithStoredScores) {
  const pls_test::Data d = pls_test::make_data(30, 24, 1, 52);
  qmx::core::Pipeline pipeline;
  pipeline.entries = {{QMX_OPERATOR_SNV, {}}, {QMX_OPERATOR_SAVGOL_SMOOTH, {}}};
  struct Case {
    const char* name;
    int32_t scale_x;
    qmx::core::Pipeline* pipeline;
  };
  for (const Case& c : {Case{"centred", 0, nullptr}, Case{"scaled", 1, nullptr}, Case{"recipe", 0, &pipeline}}) {
    SCOPED_TRACE(c.name);
    const ModelHolder model = fit(d.x_view(), d.y_view(), 4, c.scale_x, c.pipeline);
    // Confirms that the recipe was really kept; without this the third case could quietly repeat
    // the first.
    ASSERT_EQ(model->has_recipe, c.pipeline != nullptr);
    const qmx_matrix_view_t X = d.x_view();
    Context ctx;
    std::vector<double> stored, referenced;
    ASSERT_EQ(qmx::core::pls_hotelling_t2(ctx, *model, X, nullptr, stored), QMX_STATUS_OK) << ctx.error;
    ASSERT_EQ(qmx::core::pls_hotelling_t2(ctx, *model, X, &X, referenced), QMX_STATUS_OK) << ctx.error;
    // One side reads the scores stored by the fit, the other computes them again through the
    // rotations. The roads round differently, hence a tolerance and not equal bits.
    pls_test::expect_close_rel_max(referenced, stored, 1e-10, "T2");
    // The training rows' own statistic averages to A (N - 1) / N.
    double mean = 0.0;
    // For one component the squared scores divided by their variance add up to N - 1, since the
    // variance itself divides by N - 1. The mean over N rows is thus (N - 1) / N per component:
    // with 30 rows and 4 components, 4 * 29 / 30 = 3.867.
    for (double v : stored) mean += v / d.n;
    EXPECT_NEAR(mean, 4.0 * (d.n - 1) / d.n, 1e-9);
  }
}

// With a recipe the rows are preprocessed by the model's pipeline before the linear maps.
TEST(PlsDiagnostics, RecipeRowsPassThroughThePipeline) {
  const pls_test::Data d = pls_test::make_data(30, 24, 1, 53);
  const pls_test::Data other = pls_test::make_data(9, 24, 1, 54);
  qmx::core::Pipeline pipeline;
  pipeline.entries = {{QMX_OPERATOR_SNV, {}}, {QMX_OPERATOR_SAVGOL_SMOOTH, {}}};
  const ModelHolder model = fit(d.x_view(), d.y_view(), 3, 0, &pipeline);
  Context ctx;
  std::vector<double> pre(other.X.size());
  // The fitted model's own pipeline does the preprocessing, not the local one handed to the fit.
  // The output vector is sized beforehand because the view only points into it.
  ASSERT_EQ(model->pipeline.transform(&ctx, other.x_view(), rowmajor(pre, other.n, other.p)), QMX_STATUS_OK);
  // The copy keeps the linear part of the model and loses the recipe. Given rows that are already
  // preprocessed, it must reach the same statistics; were the flag left set, they would be
  // preprocessed twice.
  Model plain = *model;
  plain.has_recipe = false;
  plain.pipeline.reset();
  ctx.set_error("earlier");
  std::vector<double> q, q_plain, t2, t2_plain;
  ASSERT_EQ(qmx::core::pls_q_residuals(ctx, *model, other.x_view(), q), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::pls_hotelling_t2(ctx, *model, other.x_view(), nullptr, t2), QMX_STATUS_OK);
  // The pipeline also runs inside these calls, and the earlier text must survive that too.
  EXPECT_STREQ(ctx.error, "earlier");
  ASSERT_EQ(qmx::core::pls_q_residuals(ctx, plain, rowmajor(pre, other.n, other.p), q_plain), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::pls_hotelling_t2(ctx, plain, rowmajor(pre, other.n, other.p), nullptr, t2_plain),
            QMX_STATUS_OK);
  pls_test::expect_same_bits(q, q_plain, "Q");
  pls_test::expect_same_bits(t2, t2_plain, "T2");
}

TEST(PlsDiagnostics, DModXDegreesOfFreedom) {
  const pls_test::Data d = pls_test::make_data(12, 5, 1, 55);
  const qmx_matrix_view_t X = d.x_view();
  Context ctx;
  // As many components as features: Q exists, DModX does not.
  const ModelHolder full = fit(X, d.y_view(), 5, 0);
  std::vector<double> q, out;
  ASSERT_EQ(qmx::core::pls_q_residuals(ctx, *full, X, q), QMX_STATUS_OK);
  EXPECT_EQ(qmx::core::pls_dmodx(ctx, *full, X, nullptr, out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "DModX requires n_features > n_components");
  EXPECT_TRUE(out.empty());

  const ModelHolder model = fit(X, d.y_view(), 2, 0);
  ASSERT_EQ(qmx::core::pls_q_residuals(ctx, *model, X, q), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::pls_dmodx(ctx, *model, X, nullptr, out), QMX_STATUS_OK);
  // Each row has features minus components, 5 - 2 = 3, degrees of freedom.
  for (size_t i = 0; i < q.size(); ++i) EXPECT_EQ(out[i], std::sqrt(q[i] / 3.0));
  // A reference of exactly A + 2 rows: one degree of freedom; one row fewer is refused.
  const qmx_matrix_view_t four = rowmajor(d.X, 4, d.p);
  std::vector<double> q_ref;
  ASSERT_EQ(qmx::core::pls_q_residuals(ctx, *model, four, q_ref), QMX_STATUS_OK);
  // s0 pools the residuals of all reference rows over (rows - A - 1) * (features - A) degrees of
  // freedom, here (4 - 2 - 1) * (5 - 2) = 3. With three rows the first factor would be zero, which
  // is why A + 2 rows are the minimum.
  const double s0 = std::sqrt((q_ref[0] + q_ref[1] + q_ref[2] + q_ref[3]) / (1.0 * 3.0));
  ASSERT_EQ(qmx::core::pls_dmodx(ctx, *model, X, &four, out), QMX_STATUS_OK);
  // The library may group the divisions differently, so a few units in the last place are allowed
  // here, unlike in the check without a reference.
  for (size_t i = 0; i < q.size(); ++i) EXPECT_DOUBLE_EQ(out[i], std::sqrt(q[i] / 3.0) / s0);
  const qmx_matrix_view_t three = rowmajor(d.X, 3, d.p);
  EXPECT_EQ(qmx::core::pls_dmodx(ctx, *model, X, &three, out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "DModX reference requires at least n_components + 2 rows");
  // Reference rows at the centre have no residual: s0 = 0 falls back to 1.
  std::vector<double> centre;
  // Rows equal to the mean centre to exactly zero, so their scores and residuals are zero too.
  // Five rows keep clear of the minimum of four, so the row check does not step in first.
  for (int r = 0; r < 5; ++r) centre.insert(centre.end(), model->x_mean.begin(), model->x_mean.end());
  const qmx_matrix_view_t at_centre = rowmajor(centre, 5, d.p);
  ASSERT_EQ(qmx::core::pls_dmodx(ctx, *model, X, &at_centre, out), QMX_STATUS_OK);
  for (size_t i = 0; i < q.size(); ++i) EXPECT_EQ(out[i], std::sqrt(q[i] / 3.0));
}

// A model by hand: the first two features are the scores.
Model axis_model() {
  Model m;
  m.n_samples = 4;
  m.n_features = 3;
  m.n_components = 2;
  m.x_mean = {0.0, 0.0, 0.0};
  m.x_scale = {1.0, 1.0, 1.0};
  // Read as three features by two components: features 0 and 1 each feed one score with weight 1,
  // and feature 2 feeds none.
  m.x_rotations = {1.0, 0.0, 0.0, 1.0, 0.0, 0.0};
  m.x_loadings = m.x_rotations;
  // Four rows of two scores. The columns are 1, -1, 0.5, -0.5 and 0, 1, -1, 0; both sum to zero,
  // and their squares sum to 2.5 and 2.
  m.x_scores = {1.0, 0.0, -1.0, 1.0, 0.5, -1.0, -0.5, 0.0};
  return m;
}

TEST(PlsDiagnostics, HotellingReferenceRules) {
  const Model model = axis_model();
  // The 7 sits in the feature that no score uses, so it must leave T2 unchanged.
  const double x[] = {1.0, 2.0, 7.0, 0.0, 0.0, 1.0};
  const qmx_matrix_view_t X = rowmajor(x, 2, 3);
  Context ctx;
  std::vector<double> out;
  // Stored score variances 2.5 / 3 and 2 / 3, the scores not re-centred.
  ASSERT_EQ(qmx::core::pls_hotelling_t2(ctx, model, X, nullptr, out), QMX_STATUS_OK);
  // The scores are 1 and 2, so T2 is 1 / 0.8333 + 4 / 0.6667 = 1.2 + 6 = 7.2.
  EXPECT_DOUBLE_EQ(out[0], 1.0 / (2.5 / 3.0) + 4.0 / (2.0 / 3.0));
  EXPECT_EQ(out[1], 0.0);

  // A variance divides by rows minus one, which is zero for a single row.
  const qmx_matrix_view_t one = rowmajor(x, 1, 3);
  EXPECT_EQ(qmx::core::pls_hotelling_t2(ctx, model, X, &one, out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "Hotelling T2 reference requires at least 2 rows");
  Model unscored = model;
  // With neither a reference nor stored scores there is nothing to take the variances from.
  unscored.x_scores.clear();
  EXPECT_EQ(qmx::core::pls_hotelling_t2(ctx, unscored, X, nullptr, out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "Hotelling T2 needs either X_reference or model.store_scores=1");
  Model single = model;
  // The score vector still holds four rows, so this refusal follows n_samples and not the vector's
  // length.
  single.n_samples = 1;
  EXPECT_EQ(qmx::core::pls_hotelling_t2(ctx, single, X, nullptr, out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "Hotelling T2 fallback requires >= 2 stored scores");

  // A reference whose second score column is constant names component 1.
  const double line[] = {1.0, 5.0, 0.0, 2.0, 5.0, 1.0, 3.0, 5.0, 2.0};
  const qmx_matrix_view_t reference = rowmajor(line, 3, 3);
  EXPECT_EQ(qmx::core::pls_hotelling_t2(ctx, model, X, &reference, out), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "Hotelling T2 reference variance is zero at component 1");
  EXPECT_TRUE(out.empty());
  Model constant = model;
  // Now the first column is constant and the second is not, so the message must name component 0
  // and the stored scores must be checked like a reference.
  constant.x_scores = {1.0, 2.0, 1.0, 3.0, 1.0, 4.0, 1.0, 5.0};
  EXPECT_EQ(qmx::core::pls_hotelling_t2(ctx, constant, X, nullptr, out), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "Hotelling T2 reference variance is zero at component 0");
}

TEST(PlsDiagnostics, RefusesBadMatricesAndModels) {
  const pls_test::Data d = pls_test::make_data(12, 6, 1, 57);
  const ModelHolder model = fit(d.x_view(), d.y_view(), 2, 0);
  std::vector<double> nan_rows = d.X;
  // With six columns, entry 13 is row 2, column 1, so the bad value lies inside the matrix and not
  // in its first row.
  nan_rows[13] = kNaN;
  std::vector<double> wide(d.n * (d.p + 1), 1.0);
  const qmx_matrix_view_t good = d.x_view();
  // The buffer still holds doubles and only its dtype label says F32, so the refusal has to come
  // from the label.
  const qmx_matrix_view_t f32{const_cast<double*>(d.X.data()), d.n, d.p, d.p, 1, QMX_DTYPE_F32, 0};
  const qmx_matrix_view_t null_data{nullptr, d.n, d.p, d.p, 1, QMX_DTYPE_F64, 0};
  struct Case {
    const char* name;
    qmx_matrix_view_t X;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"null data", null_data, 2, "invalid X matrix view"},
      {"F32", f32, 4, "X must be float64 for diagnostics"},
      {"one column more", rowmajor(wide, d.n, d.p + 1), 3, "X.cols (7) must match model.n_features (6)"},
      {"NaN", rowmajor(nan_rows, d.n, d.p), 1, "X contains NaN or Inf"},
  };
  using Statistic = std::function<qmx_status_t(Context&, const Model&, const qmx_matrix_view_t&,
                                               const qmx_matrix_view_t*, std::vector<double>&)>;
  // Q takes no reference. The wrapper drops that argument so that all three statistics share one
  // signature and run through the same cases.
  const Statistic q = [](Context& ctx, const Model& m, const qmx_matrix_view_t& X, const qmx_matrix_view_t*,
                         std::vector<double>& out) { return qmx::core::pls_q_residuals(ctx, m, X, out); };
  const std::pair<const char*, Statistic> statistics[] = {
      {"Q", q}, {"DModX", qmx::core::pls_dmodx}, {"T2", qmx::core::pls_hotelling_t2}};
  for (const auto& [stat_name, statistic] : statistics) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(stat_name) + ": " + c.name);
      Context ctx;
      // A value is put in beforehand so that the check for an empty vector shows the refused call
      // cleared it.
      std::vector<double> out = {1.0};
      // As X, and as the reference (whose messages also say "X").
      EXPECT_EQ(statistic(ctx, *model, c.X, nullptr, out), c.status);
      EXPECT_STREQ(ctx.error, c.message);
      EXPECT_TRUE(out.empty());
      // For Q the wrapper would ignore the bad reference and succeed on the good X, so this half
      // applies to the other two.
      if (std::string(stat_name) != "Q") {
        EXPECT_EQ(statistic(ctx, *model, good, &c.X, out), c.status);
        EXPECT_STREQ(ctx.error, c.message);
      }
    }
    // A model without loadings and rotations, before X is looked at.
    Model empty;
    // The model has a width but no matrices, and X has null data. The expected status is the
    // model's fault, which shows that the model is checked before X. T2 names the rotations alone,
    // as it needs no loadings.
    empty.n_features = 6;
    Context ctx;
    std::vector<double> out;
    EXPECT_EQ(statistic(ctx, empty, null_data, nullptr, out), QMX_STATUS_NOT_FITTED);
    EXPECT_STREQ(ctx.error, std::string(stat_name) == "T2" ? "model is not fitted (rotations missing)"
                                                           : "model is not fitted (loadings/rotations missing)");
  }
}

}  // namespace

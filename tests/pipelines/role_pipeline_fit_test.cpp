// Fit and apply, the scikit-learn references, feature names and per-step states.
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../estimator/finite_support.hpp"
#include "../estimator/qmxe_image.hpp"
#include "fixtures/role_pipeline_ref.hpp"
#include "role_pipeline_support.hpp"
#include "support/alloc_failure.hpp"

namespace role_pipeline_test {
namespace {

namespace ref = fixtures::role_pipeline;

// Vector copies of the fixture arrays let a whole output be compared in one EXPECT_EQ. A regressor
// with no transformer before it must hand X back unchanged, and that test compares its output with
// kX element by element.
const std::vector<double> kX(std::begin(ref::kX), std::end(ref::kX));
const std::vector<double> kY(std::begin(ref::kY), std::end(ref::kY));

// One complete set of fit inputs over the fixture: 24 rows of 10 columns with two targets. `in`
// holds the addresses of this object's own X and y, so a test may change f.X or f.y after
// construction and the next fit sees the change. For the same reason a copy of the object would
// still point into the original.
struct Fitted {
  qmx_matrix_view_t X = rowmajor(ref::kX, ref::kRows, ref::kCols);
  qmx_matrix_view_t y = rowmajor(ref::kY, ref::kRows, ref::kTargets);
  qmx_fit_inputs_v1_t in = inputs_for(&X);
  // y is attached here rather than by inputs_for, so a test takes the targets away by setting in.y
  // to null and leaves the views alone.
  Fitted() { in.y = &y; }
};

// Runs predict into a fresh contiguous buffer. `outputs` must be the pipeline's own output count,
// since an output of another shape is refused. The checks are EXPECT because an ASSERT cannot
// return from a function that returns a value, so after a failure the caller still gets a vector
// of the right size.
std::vector<double> predict(const qmx_role_pipeline_s* p, const double* X, int64_t rows, int64_t cols,
                            int64_t outputs) {
  // A context per call keeps error text apart, which lets several threads use this helper on one
  // fitted pipeline.
  qmx_context_s ctx;
  std::vector<double> out(static_cast<size_t>(rows * outputs));
  const qmx_matrix_view_t xv = rowmajor(X, rows, cols);
  const qmx_matrix_view_t ov = rowmajor(out.data(), rows, outputs);
  EXPECT_EQ(qmx_role_pipeline_predict(&ctx, p, &xv, &ov), QMX_STATUS_OK) << ctx.error;
  return out;
}

// The tolerance is relative for wanted values above 1 in magnitude and absolute below. With tol
// 1e-8, a wanted 250 allows a difference of 2.5e-6, while a wanted 0.002 allows 1e-8 rather than a
// bound that shrinks towards zero.
void expect_relative(const std::vector<double>& got, const double* want, size_t n, double tol) {
  // The size check leaves this helper before the loop could index past the end of `got`. It does
  // not stop the calling test.
  ASSERT_EQ(got.size(), n);
  for (size_t i = 0; i < n; ++i) EXPECT_NEAR(got[i], want[i], tol * std::max(1.0, std::fabs(want[i]))) << i;
}

// Three components is what the scikit-learn predictions in the fixture were made with, so the
// oracle tests depend on this number.
const Settings kPls3 = {{"n_components", 3}};

// Reference: NumPy SNV (ddof 0) then scikit-learn PLSRegression(n_components=3, scale=True),
// run to its fixed point (two targets) as the fit here is.
TEST(RolePipelineOracle, SnvThenPlsMatchesScikitLearn) {
  const PipelinePtr p = make({{"preprocessing.scatter.snv"}, {"models.pls.pls_regression", kPls3}});
  qmx_context_s ctx;
  Fitted f;
  ASSERT_EQ(qmx_role_pipeline_fit(&ctx, p.get(), &f.in), QMX_STATUS_OK) << ctx.error;
  // Another implementation is the reference here, so the comparison takes a tolerance. Tests that
  // compare the pipeline with this library's own estimators ask for exact equality instead.
  expect_relative(predict(p.get(), ref::kQuery, ref::kQueryRows, ref::kCols, ref::kTargets), ref::kSnvPlsPredictions,
                  std::size(ref::kSnvPlsPredictions), 1e-8);
  uint64_t n = 0;
  EXPECT_EQ(qmx_role_pipeline_transform_cols(p.get(), &n), QMX_STATUS_OK);
  // The transform width is counted after the last transformer and before the model. SNV keeps all
  // 10 columns, so it equals the input width, while n_outputs below comes from the model and is
  // the number of targets.
  EXPECT_EQ(n, static_cast<uint64_t>(ref::kCols));
  EXPECT_EQ(qmx_role_pipeline_n_outputs(p.get(), &n), QMX_STATUS_OK);
  EXPECT_EQ(n, static_cast<uint64_t>(ref::kTargets));
}

// Reference: scikit-learn Pipeline([VarianceThreshold(), PLSRegression(3, scale=True)]), its
// PLS run to its fixed point as above.
TEST(RolePipelineOracle, VarianceFilterThenPlsMatchesScikitLearn) {
  const PipelinePtr p = make({{"filters.variance"}, {"models.pls.pls_regression", kPls3}});
  qmx_context_s ctx;
  Fitted f;
  // The view is replaced in place. f.in keeps the address of f.X, so the fit reads the fixture's
  // variance matrix without any change to the record.
  f.X = rowmajor(ref::kVarianceX, ref::kRows, ref::kCols);
  ASSERT_EQ(qmx_role_pipeline_fit(&ctx, p.get(), &f.in), QMX_STATUS_OK) << ctx.error;
  expect_relative(predict(p.get(), ref::kVarianceQuery, ref::kQueryRows, ref::kCols, ref::kTargets),
                  ref::kVariancePlsPredictions, std::size(ref::kVariancePlsPredictions), 1e-8);
  uint64_t cols = 0;
  EXPECT_EQ(qmx_role_pipeline_transform_cols(p.get(), &cols), QMX_STATUS_OK);
  // This step drops a column, not rows: 10 go in and 9 reach the PLS. It therefore takes part in
  // predict as well, where the query above was passed with all 10 columns.
  EXPECT_EQ(cols, static_cast<uint64_t>(ref::kCols - 1));
}

// Each case fits a new pipeline with a chosen set of inputs. Two rules are pinned down: an input
// that no step reads is refused rather than ignored, and an input tied to the original columns can
// only serve a step that still sees those columns.
TEST(RolePipelineFit, InputUsageAndColumnBoundInputs) {
  const std::vector<int64_t> labels = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
  // The target domain only has to share the 10 input columns, so another fixture matrix of that
  // width serves.
  const qmx_matrix_view_t td = rowmajor(ref::kVarianceX, ref::kRows, ref::kCols);
  // The y-outlier filter reads one column.
  const qmx_matrix_view_t y1{const_cast<double*>(ref::kY), ref::kRows, 1, ref::kTargets, 1, QMX_DTYPE_F64, 0};
  struct Case {
    std::vector<StepSpec> steps;
    bool y, labels, target_domain;
    qmx_status_t status;
    // Compared only when a refusal is expected; the successful cases leave it empty.
    const char* message;
  };
  // The two models.transfer.ds recipes differ only in the order of the first two steps. With SNV
  // first the target domain is refused even though SNV keeps the column count, because the values
  // in those columns are no longer the ones the target domain describes.
  const Case cases[] = {
      {{{"models.pls.pls_regression"}}, true, true, false, QMX_STATUS_INVALID_ARGUMENT,
       "fit input is not used by any step of the pipeline 'labels'"},
      // The filter learns from the labels as a one-column y; the classifier from the labels.
      {{{"filters.y_outlier"}, {"models.classification.pls_lda"}}, false, true, false, QMX_STATUS_OK, ""},
      {{{"filters.y_outlier"}, {"models.classification.pls_lda"}}, true, true, false, QMX_STATUS_OK, ""},
      {{{"preprocessing.scatter.snv"}, {"models.transfer.ds"}, {"models.pls.pls_regression"}}, true, false, true,
       QMX_STATUS_INVALID_ARGUMENT,
       "step 1 (models.transfer.ds): fit input 'target_domain' describes the pipeline input columns, which an "
       "earlier transformer or selector changed"},
      {{{"models.transfer.ds"}, {"preprocessing.scatter.snv"}, {"models.pls.pls_regression"}}, true, false, true,
       QMX_STATUS_OK, ""},
  };
  for (const Case& c : cases) {
    const PipelinePtr p = make(c.steps);
    // The inputs are rebuilt for each case, so a pointer set for one recipe cannot carry over into
    // the next.
    Fitted f;
    // y1 views the first target column of the two-column fixture: with a row stride of 2 it reads
    // elements 0, 2, 4 and so on. Null means that the case gives no y.
    f.in.y = c.y ? &y1 : nullptr;
    if (c.labels) f.in.labels = labels.data(), f.in.n_labels = static_cast<int64_t>(labels.size());
    if (c.target_domain) f.in.target_domain = &td;
    qmx_context_s ctx;
    EXPECT_EQ(qmx_role_pipeline_fit(&ctx, p.get(), &f.in), c.status) << c.steps[0].id << ": " << ctx.error;
    if (c.status != QMX_STATUS_OK) {
      EXPECT_STREQ(ctx.error, c.message);
    }
  }
}

// One record is put right a step at a time, so each call gets past the previous check and reaches
// the next. The order is a null record, its struct_size, the length of a row-aligned input, and
// then an empty X.
TEST(RolePipelineFit, RecordChecksComeFirst) {
  const PipelinePtr p = make({{"models.pls.pls_regression"}});
  qmx_context_s ctx;
  EXPECT_EQ(qmx_role_pipeline_fit(&ctx, p.get(), nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_STREQ(ctx.error, "fit inputs are NULL");
  Fitted f;
  f.in.struct_size = 8;
  EXPECT_EQ(qmx_role_pipeline_fit(&ctx, p.get(), &f.in), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "qmx_fit_inputs_v1_t.struct_size is too small");
  // The true size is restored first, otherwise the size check would answer again and hide the
  // length check.
  f.in.struct_size = sizeof f.in;
  // Three weights against the 24 rows of X give the length mismatch.
  const std::vector<double> w(3, 1.0);
  f.in.sample_weight = w.data();
  f.in.n_sample_weight = 3;
  EXPECT_EQ(qmx_role_pipeline_fit(&ctx, p.get(), &f.in), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "fit input has an incompatible length 'sample_weight'");
  f.in.sample_weight = nullptr;
  // Only the row count changes. The record points at f.X, so the fit sees an X without rows.
  f.X.rows = 0;
  EXPECT_EQ(qmx_role_pipeline_fit(&ctx, p.get(), &f.in), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "X must have at least one row and one column");
}

// A percentile filter on y keeping y <= its median keeps rows 0, 2 and 5 of 6.
TEST(RolePipelineFit, FilterPropagatesExactlyTheKeptRows) {
  const std::vector<double> X = {1, 2, 3, 9, 9, 9, 2, 3, 5, 8, 1, 8, 7, 7, 1, 4, 1, 3};
  // In order these are 1, 2, 3, 5, 6, 7, so the 50th percentile lies between 3 and 5, and the
  // values 1, 2 and 3 stay. They sit at rows 0, 2 and 5, which makes the kept set neither a prefix
  // nor one contiguous run.
  const std::vector<double> y = {1, 5, 2, 6, 7, 3};
  // The kept labels are 0, 1, 0, so both classes survive the filter. Taking the first three
  // entries instead would give 0, 1, 1, which a classifier would learn differently.
  const std::vector<int64_t> labels = {0, 1, 1, 0, 0, 0};
  const std::vector<double> kept_X = {1, 2, 3, 2, 3, 5, 4, 1, 3};
  const std::vector<double> kept_y = {1, 2, 3};
  const std::vector<int64_t> kept_labels = {0, 1, 0};
  // A lower percentile of 0 leaves the low end open, so only large targets are dropped.
  const Settings filter = {{"method", 0, "percentile"}, {"lower_percentile", 0}, {"upper_percentile", 50}};
  const Settings one = {{"n_components", 1}};
  const qmx_matrix_view_t xv = rowmajor(X.data(), 6, 3);
  const qmx_matrix_view_t yv = rowmajor(y.data(), 6, 1);
  qmx_fit_inputs_v1_t in = inputs_for(&xv);
  in.y = &yv;

  // Regression: the model sees the kept rows of X and y.
  const PipelinePtr reg = make({{"filters.y_outlier", filter}, {"models.pls.pls_regression", one}});
  qmx_context_s ctx;
  ASSERT_EQ(qmx_role_pipeline_fit(&ctx, reg.get(), &in), QMX_STATUS_OK) << ctx.error;
  // The comparison model has the same settings and is fitted without a pipeline on rows picked out
  // by hand. If the filter passed on any other rows, the two models would differ.
  const EstimatorPtr direct = make_estimator("models.pls.pls_regression", one);
  const qmx_matrix_view_t kxv = rowmajor(kept_X.data(), 3, 3);
  const qmx_matrix_view_t kyv = rowmajor(kept_y.data(), 3, 1);
  qmx_fit_inputs_v1_t kin = inputs_for(&kxv);
  kin.y = &kyv;
  ASSERT_EQ(qmx_estimator_fit(&ctx, direct.get(), &kin), QMX_STATUS_OK) << ctx.error;
  // Filters do not run at predict: one prediction per row, the dropped ones included.
  std::vector<double> want(6), got = predict(reg.get(), X.data(), 6, 3, 1);
  const qmx_matrix_view_t wv = rowmajor(want.data(), 6, 1);
  ASSERT_EQ(qmx_estimator_predict(&ctx, direct.get(), &xv, &wv), QMX_STATUS_OK);
  // Exact equality is right here: both sides run the same model code on the same training rows and
  // the same six query rows.
  EXPECT_EQ(got, want);

  // Classification: the labels follow the same rows.
  in.labels = labels.data();
  // in.y stays set, and that matters. With y present the filter cuts on y; without it the filter
  // would learn from the labels 0, 1, 1, 0, 0, 0, whose median is 0, and would keep rows 0, 3, 4
  // and 5 instead of 0, 2 and 5.
  in.n_labels = 6;
  const PipelinePtr cls = make({{"filters.y_outlier", filter}, {"models.classification.pls_lda", one}});
  ASSERT_EQ(qmx_role_pipeline_fit(&ctx, cls.get(), &in), QMX_STATUS_OK) << ctx.error;
  const EstimatorPtr lda = make_estimator("models.classification.pls_lda", one);
  // The lone classifier gets labels and no y, since in the pipeline the y serves only the filter.
  qmx_fit_inputs_v1_t lin = inputs_for(&kxv);
  lin.labels = kept_labels.data();
  lin.n_labels = 3;
  ASSERT_EQ(qmx_estimator_fit(&ctx, lda.get(), &lin), QMX_STATUS_OK) << ctx.error;
  std::vector<int64_t> got_labels(6), want_labels(6);
  EXPECT_EQ(qmx_role_pipeline_predict_labels(&ctx, cls.get(), &xv, got_labels.data(), 6), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(qmx_estimator_predict_labels(&ctx, lda.get(), &xv, want_labels.data(), 6), QMX_STATUS_OK);
  EXPECT_EQ(got_labels, want_labels);
  // The buffer has room for more classes than exist, so `count` shows the number found and not the
  // capacity passed in.
  int64_t classes[4];
  uint64_t count = 0;
  EXPECT_EQ(qmx_role_pipeline_classes(cls.get(), classes, 4, &count), QMX_STATUS_OK);
  EXPECT_EQ(count, 2u);

}

// Training data for the filter tests: twelve spectra whose targets at rows 1, 6 and 10 lie
// far above the rest, so that a percentile filter drops rows from the middle.
struct FilterData {
  static constexpr int64_t kRows = 12;
  static constexpr int64_t kCols = 41;
  static constexpr int64_t kTargetRows = 15;
  // The members are initialised in the order they are declared, and the constructor body, which
  // reads X to build y, runs after all of them.
  std::vector<double> X = spectra(kRows, kCols);
  std::vector<double> y;
  std::vector<double> weights;
  std::vector<int64_t> fold_ids;
  std::vector<double> target = spectra(kTargetRows, kCols);
  // All rows but 1, 6 and 10. The list is written out by hand, and the weights and folds test
  // compares it with the filter's real mask before relying on it.
  std::vector<int64_t> kept = {0, 2, 3, 4, 5, 7, 8, 9, 11};
  FilterData() {
    for (int64_t i = 0; i < kRows; ++i) {
      const bool far = i == 1 || i == 6 || i == 10;
      // The target follows one column of the spectrum plus a slow trend, so a model has something
      // to learn. The added 5.0 lifts three of the twelve rows clear of the others, leaving nine,
      // or three quarters, below the 75th percentile cut.
      y.push_back(0.5 + 0.1 * static_cast<double>(i) + X[static_cast<size_t>(i * kCols + 20)] + (far ? 5.0 : 0.0));
      // The weights repeat 0.5, 0.75, 1.0, 1.25. The kept rows begin 0.5, 1.0, 1.25, so a weight
      // list cut to its first nine entries instead of the kept ones is a different list.
      weights.push_back(0.5 + 0.25 * static_cast<double>(i % 4));
      // The folds run 0, 1, 2, 0, 1, 2 by row. On the kept rows they begin 0, 2, 0, 1, again
      // unlike the first nine entries.
      fold_ids.push_back(i % 3);
    }
    // A small gain and offset set the target domain apart from the training spectra, so that it
    // carries information of its own.
    for (double& v : target) v = 1.03 * v + 0.01;
  }
  // Copies whole rows in the order of `rows`, with `width` values to a row; width 1 serves plain
  // vectors. Each index must be a valid row of v, as nothing is checked: row r takes the elements
  // from r * width up to (r + 1) * width.
  template <class T>
  std::vector<T> rows_of(const std::vector<T>& v, const std::vector<int64_t>& rows, int64_t width = 1) const {
    std::vector<T> out;
    for (const int64_t r : rows) out.insert(out.end(), v.begin() + r * width, v.begin() + (r + 1) * width);
    return out;
  }
};

// Open at the low end and cut at the 75th percentile, which on FilterData drops the three raised
// targets and nothing else.
const Settings kKeepBelowP75 = {{"method", 0, "percentile"}, {"lower_percentile", 0}, {"upper_percentile", 75}};

// The other row-aligned inputs follow the filter's kept rows exactly, and the target domain
// (rows of its own) reaches the model whole: the pipeline predicts, bit for bit, what the
// model alone predicts when fitted on the kept rows. The same model fitted on the first nine
// entries instead of the kept ones (or on a target domain cut to the kept rows) predicts
// otherwise, so each case would see those mistakes.
TEST(RolePipelineFit, FilterPropagatesWeightsFoldIdsAndTheTargetDomain) {
  const FilterData d;
  const qmx_matrix_view_t xv = rowmajor(d.X.data(), FilterData::kRows, FilterData::kCols);
  const qmx_matrix_view_t yv = rowmajor(d.y.data(), FilterData::kRows, 1);
  const qmx_matrix_view_t tv = rowmajor(d.target.data(), FilterData::kTargetRows, FilterData::kCols);
  {
    // The filter alone keeps exactly the rows the cases rely on.
    const EstimatorPtr filter = make_estimator("filters.y_outlier", kKeepBelowP75);
    qmx_fit_inputs_v1_t in = inputs_for(&xv);
    in.y = &yv;
    qmx_context_s ctx;
    ASSERT_EQ(qmx_estimator_fit(&ctx, filter.get(), &in), QMX_STATUS_OK) << ctx.error;
    std::vector<uint8_t> mask(FilterData::kRows);
    // The mask has one byte per row of X, and a nonzero byte means the row is kept.
    ASSERT_EQ(qmx_estimator_apply_mask(&ctx, filter.get(), &xv, &yv, mask.data(), FilterData::kRows), QMX_STATUS_OK);
    std::vector<int64_t> kept;
    for (int64_t i = 0; i < FilterData::kRows; ++i) {
      if (mask[static_cast<size_t>(i)] != 0) kept.push_back(i);
    }
    // An ASSERT, because every case below builds its comparison model from d.kept. If the filter
    // chose other rows, those comparisons would say nothing about the pipeline.
    ASSERT_EQ(kept, d.kept);
  }
  // Rows 0 to 8, as many as are kept. The wrong alternative then differs in which entries are used
  // and not in how many, so no length check could catch it.
  std::vector<int64_t> prefix(d.kept.size());
  for (size_t k = 0; k < prefix.size(); ++k) prefix[k] = static_cast<int64_t>(k);

  enum Input { kWeights, kFoldIds, kTargetDomain };
  struct Case {
    const char* what;
    StepSpec model;
    Input input;
  };
  const Case cases[] = {
      {"sample weights", {"models.regularized.weighted_pls", {{"n_components", 2}}}, kWeights},
      // The blender's weights come from out-of-fold predictions, so they move with the folds.
      {"fold ids", {"zad_pop.ridge_blender", {{"regularizer", 0.1}}}, kFoldIds},
      {"target domain", {"models.transfer.di_pls", {{"n_components", 2}, {"di_lambda", 0.5}}}, kTargetDomain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qmx_fit_inputs_v1_t in = inputs_for(&xv);
    in.y = &yv;
    // Only the input under test is attached, since an input that no step reads would make the fit
    // fail. The comma keeps the pointer and its length under the same condition.
    if (c.input == kWeights) in.sample_weight = d.weights.data(), in.n_sample_weight = FilterData::kRows;
    if (c.input == kFoldIds) in.fold_ids = d.fold_ids.data(), in.n_fold_ids = FilterData::kRows;
    if (c.input == kTargetDomain) in.target_domain = &tv;
    const PipelinePtr p = make({{"filters.y_outlier", kKeepBelowP75}, c.model});
    qmx_context_s ctx;
    ASSERT_EQ(qmx_role_pipeline_fit(&ctx, p.get(), &in), QMX_STATUS_OK) << ctx.error;
    const std::vector<double> got = predict(p.get(), d.X.data(), FilterData::kRows, FilterData::kCols, 1);

    // The model alone on the rows `rows` of X, y and the row-aligned input.
    const auto direct = [&](const std::vector<int64_t>& rows, bool cut_target) {
      // X and y always come from the kept rows; `rows` chooses only the entries of the weights,
      // the folds and the cut target. A difference between two calls is therefore due to that one
      // input.
      const std::vector<double> X = d.rows_of(d.X, d.kept, FilterData::kCols);
      const std::vector<double> y = d.rows_of(d.y, d.kept);
      const std::vector<double> weights = d.rows_of(d.weights, rows);
      const std::vector<int64_t> folds = d.rows_of(d.fold_ids, rows);
      // The largest index used is 11 and the target domain has 15 rows, so the cut stays in range.
      // It leaves 9 target rows, as if the filter had wrongly been applied to them.
      const std::vector<double> target = d.rows_of(d.target, rows, FilterData::kCols);
      const auto n = static_cast<int64_t>(d.kept.size());
      const qmx_matrix_view_t kx = rowmajor(X.data(), n, FilterData::kCols);
      const qmx_matrix_view_t ky = rowmajor(y.data(), n, 1);
      const qmx_matrix_view_t kt = rowmajor(target.data(), n, FilterData::kCols);
      qmx_fit_inputs_v1_t kin = inputs_for(&kx);
      kin.y = &ky;
      if (c.input == kWeights) kin.sample_weight = weights.data(), kin.n_sample_weight = n;
      if (c.input == kFoldIds) kin.fold_ids = folds.data(), kin.n_fold_ids = n;
      // The whole target domain has 15 rows against 9 in X, which is allowed because its rows are
      // not aligned with those of X.
      if (c.input == kTargetDomain) kin.target_domain = cut_target ? &kt : &tv;
      const EstimatorPtr est = make_estimator(c.model.id, c.model.settings);
      qmx_context_s fit_ctx;
      EXPECT_EQ(qmx_estimator_fit(&fit_ctx, est.get(), &kin), QMX_STATUS_OK) << fit_ctx.error;
      std::vector<double> out(FilterData::kRows, -1.0);
      const qmx_matrix_view_t ov = rowmajor(out.data(), FilterData::kRows, 1);
      EXPECT_EQ(qmx_estimator_predict(&fit_ctx, est.get(), &xv, &ov), QMX_STATUS_OK) << fit_ctx.error;
      return out;
    };
    EXPECT_EQ(got, direct(d.kept, false));
    // The counterpart of the equality above. It shows that the input really moves the predictions,
    // without which the equality would hold even if the pipeline passed on the wrong entries.
    EXPECT_NE(got, c.input == kTargetDomain ? direct(d.kept, true) : direct(prefix, false));
  }
}

// No estimator row reads groups, so a pipeline never uses them, filter or not; their length
// is checked against X like the other row-aligned inputs, before any step runs.
TEST(RolePipelineFit, GroupsAndFoldIdsAreCheckedBeforeTheFilter) {
  const FilterData d;
  const qmx_matrix_view_t xv = rowmajor(d.X.data(), FilterData::kRows, FilterData::kCols);
  const qmx_matrix_view_t yv = rowmajor(d.y.data(), FilterData::kRows, 1);
  // Twelve entries, one per row of X, so this list passes the length check and the refusal must
  // come from its not being used.
  const std::vector<int64_t> groups = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
  struct Case {
    const char* what;
    const int64_t* groups;
    int64_t n_groups;
    int64_t n_fold_ids;
    qmx_status_t status;
    const char* message;
  };
  // The first two cases set the order of the checks. No step reads groups in either, yet with 11
  // entries the answer is about the length, so lengths are compared before use is considered.
  const Case cases[] = {
      {"groups, used by no step", groups.data(), 12, 0, QMX_STATUS_INVALID_ARGUMENT,
       "fit input is not used by any step of the pipeline 'groups'"},
      {"groups of another length", groups.data(), 11, 0, QMX_STATUS_SHAPE_MISMATCH,
       "fit input has an incompatible length 'groups'"},
      {"fold ids of another length", nullptr, 0, 11, QMX_STATUS_SHAPE_MISMATCH,
       "fit input has an incompatible length 'fold_ids'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qmx_fit_inputs_v1_t in = inputs_for(&xv);
    in.y = &yv;
    in.groups = c.groups, in.n_groups = c.n_groups;
    // A count of 0 means that the case gives no fold ids. Otherwise the pointer leads to 12
    // entries and only the declared length is wrong.
    if (c.n_fold_ids > 0) in.fold_ids = d.fold_ids.data(), in.n_fold_ids = c.n_fold_ids;
    // The blender reads fold ids, so for the last case the length is the only ground for refusal.
    const PipelinePtr p = make({{"filters.y_outlier", kKeepBelowP75}, {"zad_pop.ridge_blender"}});
    qmx_context_s ctx;
    EXPECT_EQ(qmx_role_pipeline_fit(&ctx, p.get(), &in), c.status);
    EXPECT_STREQ(ctx.error, c.message);
  }
}

// A fit that fails must not leave the earlier fit in place, nor a mixture of new and old steps.
// The pipeline is fitted with success before each failure, so the unfitted answer afterwards is a
// real change of state.
TEST(RolePipelineFit, FailedRefitLeavesThePipelineUnfitted) {
  const PipelinePtr p = make({{"preprocessing.scatter.snv"}, {"models.pls.pls_regression", kPls3}});
  qmx_context_s ctx;
  Fitted f;
  ASSERT_EQ(qmx_role_pipeline_fit(&ctx, p.get(), &f.in), QMX_STATUS_OK);
  // SNV needs no y, so step 0 can be fitted and the failure comes at step 1, when part of the
  // pipeline has already been refitted.
  f.in.y = nullptr;
  EXPECT_NE(qmx_role_pipeline_fit(&ctx, p.get(), &f.in), QMX_STATUS_OK);
  EXPECT_NE(std::string(ctx.error).find("step 1 (models.pls.pls_regression): "), std::string::npos) << ctx.error;
  // Starts at 1 so that the 0 expected below must have been written by the call.
  int32_t fitted = 1;
  EXPECT_EQ(qmx_role_pipeline_is_fitted(p.get(), &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 0);
  std::vector<double> out(ref::kRows * 2);
  const qmx_matrix_view_t ov = rowmajor(out.data(), ref::kRows, 2);
  EXPECT_EQ(qmx_role_pipeline_predict(&ctx, p.get(), &f.X, &ov), QMX_STATUS_NOT_FITTED);
  EXPECT_STREQ(ctx.error, "role pipeline is not fitted");

  // An allocation failure inside fit leaves it unfitted too.
  f.in.y = &f.y;
  // The same pipeline can be fitted again after a failure; it does not have to be recreated.
  ASSERT_EQ(qmx_role_pipeline_fit(&ctx, p.get(), &f.in), QMX_STATUS_OK);
  {
    // The braces limit the guard's life to this one fit, so the checks that follow run outside it.
    qmx::testing::FailAllocation fail(3);
    EXPECT_EQ(qmx_role_pipeline_fit(&ctx, p.get(), &f.in), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_STREQ(ctx.error, "out of memory");
  EXPECT_EQ(qmx_role_pipeline_is_fitted(p.get(), &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 0);
}

TEST(RolePipelineApply, TransformShapesAndZeroRows) {
  qmx_context_s ctx;
  Fitted f;
  // A regressor alone: transform copies X.
  const PipelinePtr alone = make({{"models.pls.pls_regression", kPls3}});
  ASSERT_EQ(qmx_role_pipeline_fit(&ctx, alone.get(), &f.in), QMX_STATUS_OK);
  std::vector<double> out(static_cast<size_t>(ref::kRows * ref::kCols));
  const qmx_matrix_view_t ov = rowmajor(out.data(), ref::kRows, ref::kCols);
  EXPECT_EQ(qmx_role_pipeline_transform(&ctx, alone.get(), &f.X, &ov), QMX_STATUS_OK);
  EXPECT_EQ(out, kX);
  // Without a transformer X is copied straight into out: a wider X must not reach the copy.
  const std::vector<double> wide(static_cast<size_t>(ref::kRows * (ref::kCols + 1)), 1.0);
  // One column more than at fit, giving the 11 against 10 in the message. The output is still 10
  // wide, so copying this X would not fit in it.
  const qmx_matrix_view_t wv = rowmajor(wide.data(), ref::kRows, ref::kCols + 1);
  EXPECT_EQ(qmx_role_pipeline_transform(&ctx, alone.get(), &wv, &ov), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "X has 11 columns; the pipeline was fitted on 10");

  // Two transformers: the features equal the steps run one after the other.
  const PipelinePtr two = make({{"preprocessing.scatter.snv"}, {"preprocessing.derivatives.savitzky_golay",
                                                                {{"window_length", 5}, {"polyorder", 2}}},
                                {"models.pls.pls_regression", kPls3}});
  ASSERT_EQ(qmx_role_pipeline_fit(&ctx, two.get(), &f.in), QMX_STATUS_OK) << ctx.error;
  uint64_t width = 0;
  // The feature width is known only from the fitted steps, so it is asked for after the fit and
  // before the buffer is sized.
  ASSERT_EQ(qmx_role_pipeline_transform_cols(two.get(), &width), QMX_STATUS_OK);
  std::vector<double> features(ref::kRows * width);
  const qmx_matrix_view_t fv = rowmajor(features.data(), ref::kRows, static_cast<int64_t>(width));
  EXPECT_EQ(qmx_role_pipeline_transform(&ctx, two.get(), &f.X, &fv), QMX_STATUS_OK) << ctx.error;

  // One row short of X, which gives 23x10 against 24x10 in the message.
  const qmx_matrix_view_t wrong = rowmajor(out.data(), ref::kRows - 1, ref::kCols);
  EXPECT_EQ(qmx_role_pipeline_transform(&ctx, alone.get(), &f.X, &wrong), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(std::string(ctx.error), "output is 23x10; the operation writes 24x10");
  // The same storage read as 9 columns; the values do not matter because the shape is refused. The
  // output passed is 10 wide where predict writes 2, and the answer is still about X, so the width
  // of X is checked before the output.
  const qmx_matrix_view_t narrow = rowmajor(ref::kX, ref::kRows, ref::kCols - 1);
  EXPECT_EQ(qmx_role_pipeline_predict(&ctx, two.get(), &narrow, &ov), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "X has 9 columns; the pipeline was fitted on 10");

  // Zero rows: nothing runs.
  const qmx_matrix_view_t empty = rowmajor(ref::kX, 0, ref::kCols);
  const qmx_matrix_view_t empty_out = rowmajor(out.data(), 0, ref::kTargets);
  EXPECT_EQ(qmx_role_pipeline_predict(&ctx, two.get(), &empty, &empty_out), QMX_STATUS_OK) << ctx.error;
  const PipelinePtr cls = make({{"models.classification.pls_lda"}});
  const std::vector<int64_t> labels(ref::kRows, 1);
  std::vector<int64_t> l(ref::kRows);
  // Alternating classes, so that both are present in the training rows.
  for (int64_t i = 0; i < ref::kRows; ++i) l[i] = i % 2;
  f.in.y = nullptr;
  f.in.labels = l.data();
  f.in.n_labels = ref::kRows;
  ASSERT_EQ(qmx_role_pipeline_fit(&ctx, cls.get(), &f.in), QMX_STATUS_OK) << ctx.error;
  int64_t one_label = 0;
  // The label count must equal the row count even when that is zero: room for one label is
  // refused. With a count of 0, as below, the label pointer may be null.
  EXPECT_EQ(qmx_role_pipeline_predict_labels(&ctx, cls.get(), &empty, &one_label, 1), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "output holds 1 labels; X has 0 rows");
  EXPECT_EQ(qmx_role_pipeline_predict_labels(&ctx, cls.get(), &empty, nullptr, 0), QMX_STATUS_OK);
  // predict on a classifier: the estimator layer's refusal, labelled with the last step.
  EXPECT_EQ(qmx_role_pipeline_predict(&ctx, cls.get(), &f.X, &empty_out), QMX_STATUS_SHAPE_MISMATCH);
}

// Element offsets are formed in int64: an X whose last byte lies beyond it is refused before
// any row is read (it used to wrap, so every row read row 0).
TEST(RolePipelineApply, ViewsWhoseOffsetsOverflowAreRefused) {
  qmx_context_s ctx;
  Fitted f;
  const PipelinePtr p = make({{"preprocessing.scatter.snv"}, {"models.pls.pls_regression", kPls3}});
  ASSERT_EQ(qmx_role_pipeline_fit(&ctx, p.get(), &f.in), QMX_STATUS_OK) << ctx.error;
  std::vector<double> out(static_cast<size_t>(ref::kRows * ref::kCols));
  // Elements are doubles of 8 bytes. An offset of 2^60 elements is 2^63 bytes, the first value
  // int64 cannot hold, and 2^61 elements are 2^64 bytes, which would wrap round to 0.
  constexpr int64_t k60 = int64_t{1} << 60, k61 = int64_t{1} << 61;
  // Changes only the declared stride; no storage lies behind the far rows. Each case must
  // therefore be refused before an element is read or written.
  const auto strided = [](const double* data, int64_t rows, int64_t cols, int64_t row_stride) {
    qmx_matrix_view_t v = rowmajor(data, rows, cols);
    v.row_stride = row_stride;
    return v;
  };
  struct Case {
    const char* name;
    bool transform;
    qmx_matrix_view_t X, out;
    qmx_status_t status;
    const char* message;
  };
  // Two rows, matching the two-row X of the limit cases, so the output gives no other reason to
  // refuse.
  const qmx_matrix_view_t predictions = rowmajor(out.data(), 2, ref::kTargets);
  // With stride 2^60 - 11 the last element is 2^60 - 1 and its last byte is at 2^63 - 1, the
  // largest int64, so the view itself is valid. One more in the stride is one too many. These
  // views have 11 columns on purpose: the one that passes the view check is then stopped by its
  // width instead of being read.
  const Case cases[] = {
      {"row stride 2^61", false, strided(ref::kX, ref::kRows, ref::kCols, k61),
       rowmajor(out.data(), ref::kRows, ref::kTargets), QMX_STATUS_STRIDE_INVALID, "matrix 'X' is not a valid view"},
      // Two rows of 11 columns reach element row_stride + 10.
      {"reach at the limit: the width decides", false, strided(ref::kX, 2, 11, k60 - 11), predictions,
       QMX_STATUS_SHAPE_MISMATCH, "X has 11 columns; the pipeline was fitted on 10"},
      {"reach one past", false, strided(ref::kX, 2, 11, k60 - 10), predictions, QMX_STATUS_STRIDE_INVALID,
       "matrix 'X' is not a valid view"},
      {"transform output one past", true, rowmajor(ref::kX, 2, ref::kCols), strided(out.data(), 2, ref::kCols, k60),
       QMX_STATUS_STRIDE_INVALID, "matrix 'out' is not a valid view"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qmx_status_t s = c.transform ? qmx_role_pipeline_transform(&ctx, p.get(), &c.X, &c.out)
                                       : qmx_role_pipeline_predict(&ctx, p.get(), &c.X, &c.out);
    EXPECT_EQ(s, c.status);
    EXPECT_STREQ(ctx.error, c.message);
  }
}

// The steps run by hand through their own estimators on whole matrices, which the pipeline
// must reproduce bit for bit.
std::vector<double> by_hand(const std::vector<StepSpec>& steps, const double* X, int64_t fit_rows, const double* query,
                            int64_t query_rows) {
  qmx_context_s ctx;
  // Working copies that each step replaces. The training rows are the first fit_rows rows of X,
  // and the y below is cut to the same count.
  std::vector<double> fit_x(X, X + fit_rows * ref::kCols), query_x(query, query + query_rows * ref::kCols);
  int64_t cols = ref::kCols;
  const qmx_matrix_view_t y = rowmajor(ref::kY, fit_rows, ref::kTargets);
  // Each step is fitted on the training data as the earlier steps left it. The query goes through
  // the same fitted steps beside it but has no part in any fit.
  for (size_t i = 0; i < steps.size(); ++i) {
    const EstimatorPtr est = make_estimator(steps[i].id, steps[i].settings);
    const qmx_matrix_view_t xv = rowmajor(fit_x.data(), fit_rows, cols);
    qmx_fit_inputs_v1_t in = inputs_for(&xv);
    in.y = &y;
    EXPECT_EQ(qmx_estimator_fit(&ctx, est.get(), &in), QMX_STATUS_OK) << ctx.error;
    const qmx_matrix_view_t qv = rowmajor(query_x.data(), query_rows, cols);
    // The last step predicts instead of transforming and ends the function with the query's
    // predictions.
    if (i + 1 == steps.size()) {
      std::vector<double> out(static_cast<size_t>(query_rows * ref::kTargets));
      const qmx_matrix_view_t ov = rowmajor(out.data(), query_rows, ref::kTargets);
      EXPECT_EQ(qmx_estimator_predict(&ctx, est.get(), &qv, &ov), QMX_STATUS_OK) << ctx.error;
      return out;
    }
    int64_t width = 0;
    EXPECT_EQ(qmx_estimator_transform_cols(est.get(), &width), QMX_STATUS_OK);
    // The outputs get buffers of their own, because xv and qv still view the old ones while the
    // transforms read them.
    std::vector<double> next_fit(static_cast<size_t>(fit_rows * width)), next_query(query_rows * width);
    const qmx_matrix_view_t nf = rowmajor(next_fit.data(), fit_rows, width);
    const qmx_matrix_view_t nq = rowmajor(next_query.data(), query_rows, width);
    EXPECT_EQ(qmx_estimator_transform(&ctx, est.get(), &xv, &nf), QMX_STATUS_OK) << ctx.error;
    EXPECT_EQ(qmx_estimator_transform(&ctx, est.get(), &qv, &nq), QMX_STATUS_OK) << ctx.error;
    // The old buffers are replaced only after both transforms are done. From here xv and qv no
    // longer view current data, which is why the next turn builds them again with the new width.
    fit_x = std::move(next_fit);
    query_x = std::move(next_query);
    cols = width;
  }
  // Reached only with an empty list of steps.
  return {};
}

// Refits on more and fewer rows and predictions of other row counts: every result equals the
// steps run by hand, bit for bit.
TEST(RolePipelineApply, RefitsAndPredictionsMatchTheStepsRunByHand) {
  const std::vector<StepSpec> steps = {{"preprocessing.scatter.snv"},
                                       {"preprocessing.derivatives.savitzky_golay",
                                        {{"window_length", 5}, {"polyorder", 2}}},
                                       {"models.pls.pls_regression", kPls3}};
  // One pipeline serves every case, so anything left over from an earlier fit with another row
  // count would show up as a difference.
  const PipelinePtr p = make(steps);
  struct Case {
    const char* name;
    int64_t fit_rows;
    const double* query;
    int64_t query_rows;
  } const cases[] = {
      {"all rows, query rows", ref::kRows, ref::kQuery, ref::kQueryRows},
      {"refit on fewer rows, predict the training rows", 12, ref::kX, ref::kRows},
      {"refit on all rows, predict the training rows", ref::kRows, ref::kX, ref::kRows},
      {"same fit again, query rows", ref::kRows, ref::kQuery, ref::kQueryRows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_context_s ctx;
    // A smaller fit takes the first rows of the same matrix: the second case trains on 12 of the
    // 24 rows and then predicts all 24.
    const qmx_matrix_view_t X = rowmajor(ref::kX, c.fit_rows, ref::kCols);
    const qmx_matrix_view_t y = rowmajor(ref::kY, c.fit_rows, ref::kTargets);
    qmx_fit_inputs_v1_t in = inputs_for(&X);
    in.y = &y;
    ASSERT_EQ(qmx_role_pipeline_fit(&ctx, p.get(), &in), QMX_STATUS_OK) << ctx.error;
    const std::vector<double> got = predict(p.get(), c.query, c.query_rows, ref::kCols, ref::kTargets);
    const std::vector<double> want = by_hand(steps, ref::kX, c.fit_rows, c.query, c.query_rows);
    ASSERT_EQ(got.size(), want.size());
    // Comparing bytes is stricter than comparing values, since it tells 0.0 from -0.0. The sizes
    // are asserted first so that memcmp stays inside both vectors.
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
  }
}

// A fitted pipeline is only read by its apply calls: several threads, each with its own
// context, predict and transform through one pipeline at once and get what one thread alone
// gets, bit for bit.
TEST(RolePipelineApply, SharedFittedPipelineServesSeveralThreads) {
  const PipelinePtr p = make({{"preprocessing.scatter.snv"},
                              {"preprocessing.derivatives.savitzky_golay", {{"window_length", 5}, {"polyorder", 2}}},
                              {"models.pls.pls_regression", kPls3}});
  qmx_context_s ctx;
  const qmx_matrix_view_t X = rowmajor(ref::kX, ref::kRows, ref::kCols);
  const qmx_matrix_view_t y = rowmajor(ref::kY, ref::kRows, ref::kTargets);
  qmx_fit_inputs_v1_t in = inputs_for(&X);
  in.y = &y;
  ASSERT_EQ(qmx_role_pipeline_fit(&ctx, p.get(), &in), QMX_STATUS_OK) << ctx.error;
  uint64_t cols = 0;
  ASSERT_EQ(qmx_role_pipeline_transform_cols(p.get(), &cols), QMX_STATUS_OK);
  const auto width = static_cast<int64_t>(cols);
  // Transforms with a context of its own on each call. Threads then share only the fitted
  // pipeline, `width` and the input arrays, all of which they merely read.
  const auto features = [&](const double* rows_of, int64_t rows) {
    qmx_context_s own;
    std::vector<double> out(static_cast<size_t>(rows * width));
    const qmx_matrix_view_t xv = rowmajor(rows_of, rows, ref::kCols);
    const qmx_matrix_view_t ov = rowmajor(out.data(), rows, width);
    EXPECT_EQ(qmx_role_pipeline_transform(&own, p.get(), &xv, &ov), QMX_STATUS_OK) << own.error;
    return out;
  };
  // The wanted results are computed before any thread starts, so they come from undisturbed calls.
  const std::vector<double> want_predictions = predict(p.get(), ref::kQuery, ref::kQueryRows, ref::kCols, ref::kTargets);
  const std::vector<double> want_features = features(ref::kX, ref::kRows);
  const auto same_bits = [](const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
  };
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  // One counter per thread: no two threads write the same element, so no lock is needed. The
  // counts are read only after the joins.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The rest
    // is captured by reference and has to outlive the threads, which the joins ensure.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        if (!same_bits(predict(p.get(), ref::kQuery, ref::kQueryRows, ref::kCols, ref::kTargets), want_predictions) ||
            !same_bits(features(ref::kX, ref::kRows), want_features)) {
          ++mismatches[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "thread " << t;
}

TEST(RolePipelineNames, SetAndCheck) {
  const PipelinePtr p = make({{"models.pls.pls_regression"}});
  qmx_context_s ctx;
  struct Case {
    std::vector<const char*> names;
    qmx_status_t status;
    const char* message;
  };
  // C0 80 spells the zero character in two bytes where one is enough, and ED A0 80 encodes the
  // surrogate D800. UTF-8 forbids both, although their lead and continuation bytes look well
  // formed, so a check of byte patterns alone would let them through.
  const char overlong[] = {'\xC0', '\x80', 0};
  const char surrogate[] = {'\xED', '\xA0', '\x80', 0};
  const Case cases[] = {
      {{"a", "b", "a"}, QMX_STATUS_INVALID_ARGUMENT, "duplicate feature name 'a'"},
      {{"a", overlong}, QMX_STATUS_INVALID_ARGUMENT, "feature name 1 is not valid UTF-8"},
      {{surrogate}, QMX_STATUS_INVALID_ARGUMENT, "feature name 0 is not valid UTF-8"},
      {{"a", nullptr}, QMX_STATUS_NULL_POINTER, "feature name 1 is NULL"},
  };
  const char* kept[] = {"x", "y"};
  // A valid list goes in first, so that the refusals below have something they could damage.
  ASSERT_EQ(qmx_role_pipeline_set_feature_names(&ctx, p.get(), kept, 2), QMX_STATUS_OK);
  for (const Case& c : cases) {
    EXPECT_EQ(qmx_role_pipeline_set_feature_names(&ctx, p.get(), c.names.data(), static_cast<int64_t>(c.names.size())),
              c.status);
    EXPECT_STREQ(ctx.error, c.message);
  }
  uint64_t n = 0;
  EXPECT_EQ(qmx_role_pipeline_n_feature_names(p.get(), &n), QMX_STATUS_OK);
  EXPECT_EQ(n, 2u);  // refusals keep the old names
  EXPECT_EQ(qmx_role_pipeline_set_feature_names(&ctx, p.get(), nullptr, 1), QMX_STATUS_NULL_POINTER);
  // The pointer is null in this call too, but the answer is about the count, so a negative count
  // is recognised before the pointer.
  EXPECT_EQ(qmx_role_pipeline_set_feature_names(&ctx, p.get(), nullptr, -1), QMX_STATUS_INVALID_ARGUMENT);
  {
    qmx::testing::FailAllocation fail;
    // The list offered has one name. Reading "y" at index 1 afterwards shows that the two old
    // names survived the failed allocation.
    EXPECT_EQ(qmx_role_pipeline_set_feature_names(&ctx, p.get(), kept, 1), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_STREQ(ctx.error, "out of memory");
  const char* name = nullptr;
  EXPECT_EQ(qmx_role_pipeline_feature_name(p.get(), 1, &name), QMX_STATUS_OK);
  EXPECT_STREQ(name, "y");

  // Fit with a count that disagrees, then with two columns.
  const std::vector<double> X = {1, 2, 2, 1, 3, 5, 4, 4, 5, 2};
  const std::vector<double> y = {1, 2, 3, 4, 5};
  qmx_matrix_view_t xv = rowmajor(X.data(), 5, 2);
  const qmx_matrix_view_t yv = rowmajor(y.data(), 5, 1);
  qmx_fit_inputs_v1_t in = inputs_for(&xv);
  in.y = &yv;
  const char* ab[] = {"a", "b"};
  // Setting names again before the fit replaces x and y. Their number must match the two columns
  // of X.
  ASSERT_EQ(qmx_role_pipeline_set_feature_names(&ctx, p.get(), ab, 2), QMX_STATUS_OK);
  ASSERT_EQ(qmx_role_pipeline_fit(&ctx, p.get(), &in), QMX_STATUS_OK) << ctx.error;
  // The same two names are refused as well: once fitted, the pipeline takes no new list, whatever
  // it holds.
  EXPECT_EQ(qmx_role_pipeline_set_feature_names(&ctx, p.get(), ab, 2), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "feature names are set before fit or import");

  struct Check {
    std::vector<const char*> names;
    qmx_status_t status;
    const char* message;
  };
  // A wrong name has two possible answers. 'b' in column 0 is known from column 1, so the columns
  // are called reordered; 'c' is known nowhere, so the message gives the name expected there. A
  // wrong count is reported as such, without naming a column.
  const Check checks[] = {
      {{"a", "b"}, QMX_STATUS_OK, ""},
      {{"b", "a"}, QMX_STATUS_INVALID_ARGUMENT, "input column 0 is 'b', fitted at column 1: the columns are reordered"},
      {{"a", "c"}, QMX_STATUS_INVALID_ARGUMENT, "input column 1 is 'c'; the pipeline was fitted with 'b' there"},
      {{"a"}, QMX_STATUS_SHAPE_MISMATCH, "the input has 1 columns; the pipeline was fitted on 2"},
  };
  for (const Check& c : checks) {
    // The context keeps its last message, and the successful case expects an empty one.
    ctx.clear_error();
    EXPECT_EQ(qmx_role_pipeline_check_features(&ctx, p.get(), static_cast<int64_t>(c.names.size()), c.names.data()),
              c.status);
    EXPECT_STREQ(ctx.error, c.message);
  }
  // With null names only the column count is compared.
  EXPECT_EQ(qmx_role_pipeline_check_features(&ctx, p.get(), 2, nullptr), QMX_STATUS_OK);
}

TEST(RolePipelineStates, ExportImportRoundTripAndRefusals) {
  qmx_context_s ctx;
  Fitted f;
  const PipelinePtr p = make({{"preprocessing.scatter.snv"}, {"models.pls.pls_regression", kPls3}});
  ASSERT_EQ(qmx_role_pipeline_fit(&ctx, p.get(), &f.in), QMX_STATUS_OK);
  const auto states = export_all(p.get());
  // Both steps carry a state, in step order, and the import takes them back in that order.
  ASSERT_EQ(states.size(), 2u);

  // The same recipe, not fitted. All it knows afterwards comes from the imported states, and it
  // must predict exactly as the pipeline that was fitted.
  const PipelinePtr q = make({{"preprocessing.scatter.snv"}, {"models.pls.pls_regression", kPls3}});
  ASSERT_EQ(import_all(ctx, q.get(), states), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(predict(q.get(), ref::kQuery, ref::kQueryRows, ref::kCols, ref::kTargets),
            predict(p.get(), ref::kQuery, ref::kQueryRows, ref::kCols, ref::kTargets));

  // Same methods, another parameter. The recipe's settings are compared with those inside the
  // state, so a state from a 3-component model cannot pass as a 5-component one.
  const PipelinePtr five = make({{"preprocessing.scatter.snv"}, {"models.pls.pls_regression", {{"n_components", 5}}}});
  EXPECT_EQ(import_all(ctx, five.get(), states), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error,
               "state 1 (step 1 (models.pls.pls_regression)): parameter 'n_components' is 3 in the state but 5 in the "
               "recipe");
  // q held a working import until here. The swapped states are refused at the first one, and q
  // ends up unfitted instead of keeping its earlier states.
  EXPECT_EQ(import_all(ctx, q.get(), {states[1], states[0]}), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error,
               "state 0 (step 0 (preprocessing.scatter.snv)): the state was fitted by 'models.pls.pls_regression'");
  int32_t fitted = 1;
  EXPECT_EQ(qmx_role_pipeline_is_fitted(q.get(), &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 0);

  // Three steps but two states: the row filter has none, so the number of buffers must match the
  // stateful steps and not the length of the recipe.
  const PipelinePtr three = make({{"filters.x_outlier"}, {"preprocessing.scatter.snv"}, {"models.pls.pls_regression"}});
  EXPECT_EQ(import_all(ctx, three.get(), {states[0], states[1], states[1]}), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "the recipe has 2 stateful steps but 3 states were given");
  // The count of 2 is right for this recipe, which leaves the null arrays as the only thing to
  // refuse.
  EXPECT_EQ(qmx_role_pipeline_import_states(&ctx, three.get(), 2, nullptr, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_STREQ(ctx.error, "states or state_sizes is NULL");
  auto damaged = states[0];
  // Flips a single bit in the middle of the first state. Only the start of the message is checked,
  // the part that names the state and its step.
  damaged[damaged.size() / 2] ^= 0x40;
  EXPECT_NE(import_all(ctx, q.get(), {damaged, states[1]}), QMX_STATUS_OK);
  EXPECT_EQ(std::string(ctx.error).rfind("state 0 (step 0 (preprocessing.scatter.snv)): ", 0), 0u) << ctx.error;
  // These arrays are built before the allocation guard, so the failure can only strike inside the
  // import.
  const void* buffers[] = {states[0].data(), states[1].data()};
  const uint64_t sizes[] = {states[0].size(), states[1].size()};
  {
    qmx::testing::FailAllocation fail(2);
    EXPECT_EQ(qmx_role_pipeline_import_states(&ctx, q.get(), 2, buffers, sizes), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(qmx_role_pipeline_is_fitted(q.get(), &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 0);

  // A nonzero start value makes it visible that a refused call sets the size to 0.
  uint64_t size = 7;
  // Indices start at 0, so with two states 2 is the first one out of range.
  EXPECT_EQ(qmx_role_pipeline_export_state_size(&ctx, p.get(), 2, 0, &size), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "state 2 is out of range (the pipeline has 2 states)");
  EXPECT_EQ(size, 0u);
  // The refused import left `five` without a fit, so it has no state to measure.
  EXPECT_EQ(qmx_role_pipeline_export_state_size(&ctx, five.get(), 0, 0, &size), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx_role_pipeline_export_state_size(&ctx, p.get(), 0, 0, nullptr), QMX_STATUS_NULL_POINTER);
}

// A local model keeps its training rows inside its state. Exporting them takes an explicit flag,
// so that training data does not leave the pipeline unnoticed, while the import takes no such
// flag.
TEST(RolePipelineStates, TrainingRowsNeedTheFlag) {
  qmx_context_s ctx;
  Fitted f;
  const PipelinePtr p = make({{"preprocessing.scatter.snv"}, {"models.local.lw_pls", {{"n_neighbors", 8}}}});
  ASSERT_EQ(qmx_role_pipeline_fit(&ctx, p.get(), &f.in), QMX_STATUS_OK) << ctx.error;
  qmx_role_pipeline_step_info_v1_t info{};
  // The caller states the size of the record before the call fills it.
  info.struct_size = sizeof info;
  ASSERT_EQ(qmx_role_pipeline_step_info_v1(p.get(), 1, &info), QMX_STATUS_OK);
  EXPECT_EQ(info.retains_training_rows, 1);
  // The input width of this step, which is what SNV passes on: all 10 columns.
  EXPECT_EQ(info.n_features_in, ref::kCols);
  EXPECT_EQ(info.n_outputs, ref::kTargets);
  uint64_t size = 0;
  // The flags are 0 here, so even asking for the size is refused.
  EXPECT_EQ(qmx_role_pipeline_export_state_size(&ctx, p.get(), 1, 0, &size), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(std::string(ctx.error).rfind("state 1 (step 1 (models.local.lw_pls)): ", 0), 0u) << ctx.error;
  EXPECT_EQ(size, 0u);
  const auto states = export_all(p.get());
  const PipelinePtr q = make({{"preprocessing.scatter.snv"}, {"models.local.lw_pls", {{"n_neighbors", 8}}}});
  EXPECT_EQ(import_all(ctx, q.get(), states), QMX_STATUS_OK) << ctx.error;
}

// A step whose fitted state its own import refuses fails the fit with 7, labelled with the
// step: the pipeline never holds a state it could not import again.
TEST(RolePipelineFit, StateTheImportRefusesFailsTheFit) {
  const finite_test::Training t;
  std::vector<double> huge = t.X;
  // The aligner's reference spectrum, a mean, is summed beyond the largest double.
  for (double& v : huge) v *= 1e307;
  const qmx_matrix_view_t X = rowmajor(huge.data(), finite_test::kRows, finite_test::kCols);
  const qmx_matrix_view_t y = rowmajor(t.y.data(), finite_test::kRows, 1);
  qmx_fit_inputs_v1_t in = inputs_for(&X);
  in.y = &y;
  const PipelinePtr p = make({{"preprocessing.alignment.xcorr_align"}, {"models.regularized.ridge"}});
  qmx_context_s ctx;
  // The first step fails here, so the ridge model behind it is not reached. The message joins the
  // step's label, the reason for the refusal and the field at fault.
  EXPECT_EQ(qmx_role_pipeline_fit(&ctx, p.get(), &in), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error,
               "step 0 (preprocessing.alignment.xcorr_align): fitted state is refused by its own import: transformer "
               "state does not match the method: 'reference' is not finite");
  int32_t fitted = 1;
  EXPECT_EQ(qmx_role_pipeline_is_fitted(p.get(), &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 0);
}

// Finite X through imported states of which one overflows: the apply answers 7 with the
// estimator's message, labelled with the state (inner steps) or the step (the last one).
TEST(RolePipelineApply, NonFiniteOutputFromFiniteXAnswers7) {
  struct Case {
    std::vector<StepSpec> steps;
    // An index among the exported states, which matches the step index here because each step in
    // these recipes has a state.
    size_t changed;  // the state holding the changed value
    const char* message;
  };
  const Case cases[] = {
      {{{"preprocessing.scaling.baseline"}, {"models.pls.pls_regression"}},
       0,
       "state 0 (step 0 (preprocessing.scaling.baseline)): preprocessing.scaling.baseline wrote a non-finite value "
       "at row 1, column 0 from finite input"},
      {{{"models.pls.pls_regression"}},
       0,
       "step 0 (models.pls.pls_regression): models.pls.pls_regression wrote a non-finite value at row 1, column 0 "
       "from finite input"},
  };
  const finite_test::Training t;
  const qmx_matrix_view_t X = rowmajor(t.X.data(), finite_test::kRows, finite_test::kCols);
  const qmx_matrix_view_t y = rowmajor(t.y.data(), finite_test::kRows, 1);
  qmx_fit_inputs_v1_t in = inputs_for(&X);
  in.y = &y;
  const std::vector<double> probe = finite_test::probe_x();
  const qmx_matrix_view_t px = rowmajor(probe.data(), finite_test::kRows, finite_test::kCols);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    qmx_context_s ctx;
    const PipelinePtr fitted = make(c.steps);
    ASSERT_EQ(qmx_role_pipeline_fit(&ctx, fitted.get(), &in), QMX_STATUS_OK) << ctx.error;
    auto states = export_all(fitted.get());
    // The stored mean is exchanged for a huge negative number in the exported bytes. It is still
    // finite, so the import accepts the state, and the overflow appears only when the apply
    // combines it with the probe.
    states[c.changed] = qmxe_image::replace_double(states[c.changed], finite_test::kStoredMean, -finite_test::kHuge);
    // The edited states go into a new pipeline of the same recipe; `fitted` serves only to produce
    // them.
    const PipelinePtr p = make(c.steps);
    ASSERT_EQ(import_all(ctx, p.get(), states), QMX_STATUS_OK) << ctx.error;
    // One value per row, because the model was fitted on a single target.
    std::vector<double> out(finite_test::kRows);
    const qmx_matrix_view_t o = rowmajor(out.data(), finite_test::kRows, 1);
    EXPECT_EQ(qmx_role_pipeline_predict(&ctx, p.get(), &px, &o), QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, c.message);
    // Only where a transformer comes before the model. With the model alone, transform copies X
    // and does not touch the changed state, so it would succeed.
    if (c.steps.size() > 1) {
      std::vector<double> features(probe.size());
      const qmx_matrix_view_t fo = rowmajor(features.data(), finite_test::kRows, finite_test::kCols);
      EXPECT_EQ(qmx_role_pipeline_transform(&ctx, p.get(), &px, &fo), QMX_STATUS_NUMERICAL_FAILURE);
      // The same text as from predict: in both calls the inner step fails first, and it is
      // labelled by its state whichever operation was asked for.
      EXPECT_STREQ(ctx.error, c.message);
    }
  }
}

}  // namespace
}  // namespace role_pipeline_test

// Cross-validated regression: the input check, the fold loop and the scoring of the
// out-of-fold predictions.
#include "models/cross_validation.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

#include "core/alloc.hpp"
#include "core/view.hpp"
#include "models/fits.hpp"
#include "models/predict.hpp"

namespace qmx::core {

namespace {

using ll = long long;
using ull = unsigned long long;

qmx_status_t invalid(Context& ctx, const char* message) {
  ctx.set_error(message);
  return QMX_STATUS_INVALID_ARGUMENT;
}

// Reads each element through element_as_double, so one scan serves every dtype and stride the view
// may have. The cost is rows * cols reads, which is why check_inputs calls it after the cheap
// shape tests.
bool all_finite(const qmx_matrix_view_t& v) {
  for (int64_t i = 0; i < v.rows; ++i) {
    for (int64_t j = 0; j < v.cols; ++j) {
      // Written as a negated "<=" so that NaN fails too: a comparison with NaN is false, and an
      // infinite magnitude is above DBL_MAX. A plain "> DBL_MAX" would let NaN through.
      if (!(std::fabs(element_as_double(v, i, j)) <= DBL_MAX)) return false;
    }
  }
  return true;
}

// Every fold must train and test, stay in range, repeat nothing, keep its test rows out
// of its training rows, and test each sample exactly once over the plan.
qmx_status_t check_folds(Context& ctx, const ValidationPlan& plan, int64_t n) {
  // One mark per sample is enough to tell a repeat from an overlap, because train rows are marked
  // before test rows are looked at. With train {0, 1} and test {2, 1}, sample 2 becomes kTest,
  // then sample 1 is found as kTrain and reported as an overlap.
  enum : uint8_t { kUnmarked = 0, kTrain = 1, kTest = 2 };
  std::vector<uint8_t> mark(static_cast<size_t>(n), kUnmarked);  // per fold, reset after it
  std::vector<uint8_t> covered(static_cast<size_t>(n), 0);      // across folds
  for (size_t f = 0; f < plan.folds.size(); ++f) {
    const ValidationFold& fold = plan.folds[f];
    const auto j = static_cast<ull>(f);
    if (fold.train.empty()) {
      ctx.set_errorf("CV fold %llu has no training samples", j);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    if (fold.test.empty()) {
      ctx.set_errorf("CV fold %llu has no test samples", j);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    for (const int64_t i : fold.train) {
      // The range test has to come before mark[i] is read, since i comes straight from the plan
      // and would index outside the vector.
      if (i < 0 || i >= n) {
        ctx.set_errorf("CV fold %llu train index out of range: %lld", j, static_cast<ll>(i));
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      if (mark[i] == kTrain) {
        ctx.set_errorf("CV fold %llu contains duplicate train index %lld", j, static_cast<ll>(i));
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      mark[i] = kTrain;
    }
    for (const int64_t i : fold.test) {
      if (i < 0 || i >= n) {
        ctx.set_errorf("CV fold %llu test index out of range: %lld", j, static_cast<ll>(i));
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      if (mark[i] == kTrain) {
        ctx.set_errorf("CV fold %llu test index %lld also appears in train", j, static_cast<ll>(i));
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      if (mark[i] == kTest) {
        ctx.set_errorf("CV fold %llu contains duplicate test index %lld", j, static_cast<ll>(i));
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      // A repeat inside this fold was already reported through mark, so a set flag here can only
      // come from an earlier fold.
      if (covered[i] != 0) {
        ctx.set_errorf("sample %lld appears in more than one CV test fold", static_cast<ll>(i));
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      mark[i] = kTest;
      covered[i] = 1;
    }
    // Only this fold's rows were marked, so clearing them costs the fold's size, not n.
    for (const int64_t i : fold.train) mark[i] = kUnmarked;
    for (const int64_t i : fold.test) mark[i] = kUnmarked;
  }
  // Double coverage has already returned above, so what is left to find is a sample that no fold
  // tests.
  for (int64_t i = 0; i < n; ++i) {
    if (covered[i] == 0) {
      ctx.set_errorf("sample %llu is not covered by exactly one CV test fold", static_cast<ull>(i));
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  return QMX_STATUS_OK;
}

qmx_status_t check_inputs(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                          const ValidationPlan& plan) {
  if (const qmx_status_t s = check_model_view(&ctx, X, "X"); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_model_view(&ctx, Y, "Y"); s != QMX_STATUS_OK) return s;
  if (X.rows <= 0 || X.cols <= 0 || Y.cols <= 0) return invalid(ctx, "cross-validation matrices must be non-empty");
  if (X.rows != Y.rows) {
    ctx.set_errorf("X rows (%lld) must match Y rows (%lld)", static_cast<ll>(X.rows), static_cast<ll>(Y.rows));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  // The fold indices are checked against X.rows alone, so the plan must have been built for that
  // same number of samples.
  if (plan.n_samples != X.rows) {
    ctx.set_errorf("validation plan n_samples (%lld) must match X rows (%lld)", static_cast<ll>(plan.n_samples),
                   static_cast<ll>(X.rows));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (plan.folds.empty()) return invalid(ctx, "validation plan must contain at least one fold");
  if (X.cols > INT32_MAX || Y.cols > INT32_MAX) return invalid(ctx, "matrix column count exceeds the ABI limits");
  const int64_t n = X.rows;
  int64_t size = 0;
  // Only the overflow answer matters here; size is overwritten by the second product and not read.
  if (!checked_mul(n, X.cols, &size) || !checked_mul(n, Y.cols, &size)) {
    return invalid(ctx, "cross-validation matrix shape is too large");
  }
  if (!all_finite(X)) return invalid(ctx, "X contains NaN or Inf");
  if (!all_finite(Y)) return invalid(ctx, "Y contains NaN or Inf");
  // Comes last because its messages about single indices make sense only once n is known to fit X,
  // Y and the plan.
  return check_folds(ctx, plan, n);
}

}  // namespace

// The move constructor also goes through here, on members that already hold their defaults. The
// guard matters: on self-assignment the final clear() would wipe the result.
CrossValidationResult& CrossValidationResult::operator=(CrossValidationResult&& other) noexcept {
  if (this != &other) {
    n_samples = other.n_samples;
    n_targets = other.n_targets;
    n_folds = other.n_folds;
    predictions = std::move(other.predictions);
    fold_offsets = std::move(other.fold_offsets);
    test_order = std::move(other.test_order);
    metrics = other.metrics;
    // Moving the vectors leaves the plain counts and metrics of the source untouched, so it is
    // cleared to keep its counts in step with its vectors.
    other.clear();
  }
  return *this;
}

void CrossValidationResult::clear() noexcept {
  n_samples = 0;
  n_targets = 0;
  n_folds = 0;
  predictions.clear();
  fold_offsets.clear();
  test_order.clear();
  metrics = RegressionMetrics{};
}

// Row indices are not checked here; they must already be in range for the view, as check_folds
// ensures for a plan's folds. A repeated index would simply be copied again.
qmx_status_t copy_rows(Context& ctx, const qmx_matrix_view_t& view, const std::vector<int64_t>& rows,
                       const char* name, std::vector<double>& out) {
  const int64_t cols = view.cols;
  int64_t count = 0;
  if (!checked_mul(static_cast<int64_t>(rows.size()), cols, &count)) {
    ctx.set_errorf("%s row selection shape is too large", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Appended row by row into the reserved storage: no zero fill before the copy.
  out.clear();
  out.reserve(static_cast<size_t>(count));
  // With doubles side by side in a row, whole rows can be copied as ranges. Strides count
  // elements, not bytes: with row_stride 5 and 3 columns, row 2 is elements 10 to 12. Any other
  // dtype or column stride takes the element loop below.
  if (view.dtype == QMX_DTYPE_F64 && view.col_stride == 1) {
    const double* src = static_cast<const double*>(view.data);
    for (const int64_t i : rows) out.insert(out.end(), src + i * view.row_stride, src + i * view.row_stride + cols);
    return QMX_STATUS_OK;
  }
  for (const int64_t i : rows) {
    for (int64_t j = 0; j < cols; ++j) out.push_back(element_as_double(view, i, j));
  }
  return QMX_STATUS_OK;
}

// The mark vectors of check_folds can throw while this function is noexcept, so the work runs
// inside guarded_operation. Its cleanup is empty because no output is written.
qmx_status_t validate_regression_cv_inputs(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                           const ValidationPlan& plan) noexcept {
  return guarded_operation(
      &ctx, "validating cross-validation inputs", [] {},
      [&] {
        if (const qmx_status_t s = check_inputs(ctx, X, Y, plan); s != QMX_STATUS_OK) return s;
        ctx.clear_error();
        return QMX_STATUS_OK;
      });
}

// Must succeed before the other steps: they index rows by the plan and multiply sizes without
// checking again.
qmx_status_t FoldRunner::prepare(Context& ctx) {
  if (const qmx_status_t s = validate_regression_cv_inputs(ctx, X_, Y_, *plan_); s != QMX_STATUS_OK) return s;
  const int64_t n = X_.rows, p = X_.cols, q = Y_.cols;
  int64_t size = 0;
  if (!checked_mul(n, q, &size)) return invalid(ctx, "cross-validation prediction matrix is too large");
  // The largest train and test sets may come from different folds. Folds of 8/2 and 7/3 rows with
  // p = 4 and q = 1 reserve 32 and 8 doubles for training, 12 for test rows and 3 for predictions.
  size_t max_train = 0, max_test = 0;
  for (const ValidationFold& fold : plan_->folds) {
    max_train = std::max(max_train, fold.train.size());
    max_test = std::max(max_test, fold.test.size());
  }
  const auto train = static_cast<int64_t>(max_train), test = static_cast<int64_t>(max_test);
  int64_t x_train = 0, y_train = 0, x_test = 0, y_test = 0;
  if (!checked_mul(train, p, &x_train) || !checked_mul(train, q, &y_train) || !checked_mul(test, p, &x_test) ||
      !checked_mul(test, q, &y_test)) {
    return invalid(ctx, "cross-validation fold buffer shape is too large");
  }
  // Reserving does not change the size; it lets copy_rows and predict_loaded refill the buffers
  // for any fold without reallocating.
  x_train_.reserve(static_cast<size_t>(x_train));
  y_train_.reserve(static_cast<size_t>(y_train));
  x_test_.reserve(static_cast<size_t>(x_test));
  fold_predictions_.reserve(static_cast<size_t>(y_test));
  return QMX_STATUS_OK;
}

void FoldRunner::start(CrossValidationResult& out) const {
  out.clear();
  out.n_samples = X_.rows;
  out.n_targets = Y_.cols;
  out.n_folds = plan_->folds.size();
  // The zeros are placeholders: since the plan tests every sample once, each row is overwritten by
  // the time all folds are predicted.
  out.predictions.assign(static_cast<size_t>(X_.rows * Y_.cols), 0.0);
  out.fold_offsets.reserve(plan_->folds.size() + 1);
  out.fold_offsets.push_back(0);
  out.test_order.reserve(static_cast<size_t>(X_.rows));
}

// Overwrites the training buffers, so the views handed to fit_model describe fold j only until the
// next call. The test buffer is left alone.
qmx_status_t FoldRunner::fit(Context& ctx, const Config& config, size_t j, ModelHolder& model) {
  const ValidationFold& fold = plan_->folds[j];
  if (const qmx_status_t s = copy_rows(ctx, X_, fold.train, "X train", x_train_); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = copy_rows(ctx, Y_, fold.train, "Y train", y_train_); s != QMX_STATUS_OK) return s;
  const auto rows = static_cast<int64_t>(fold.train.size());
  const qmx_matrix_view_t xv = rowmajor_f64_view(x_train_.data(), rows, X_.cols);
  const qmx_matrix_view_t yv = rowmajor_f64_view(y_train_.data(), rows, Y_.cols);
  if (const qmx_status_t s = fit_model(&ctx, config, xv, yv, model); s != QMX_STATUS_OK) return s;
  // Callers dereference the holder after a success status, so an empty one is turned into an error
  // here.
  if (!model) {
    ctx.set_errorf("CV fold %llu fit returned no model", static_cast<ull>(j));
    return QMX_STATUS_INTERNAL_ERROR;
  }
  return QMX_STATUS_OK;
}

qmx_status_t FoldRunner::load_test(Context& ctx, size_t j) {
  return copy_rows(ctx, X_, plan_->folds[j].test, "X test", x_test_);
}

// Needs load_test for the same j first: the row count is taken from fold j, while the rows
// themselves are whatever x_test_ holds. Each call appends to test_order and fold_offsets, so
// several models on one fold need a separate `out` each, and folds should be run in plan order.
qmx_status_t FoldRunner::predict_loaded(Context& ctx, const Model& model, size_t j, CrossValidationResult& out) {
  const ValidationFold& fold = plan_->folds[j];
  const auto rows = static_cast<int64_t>(fold.test.size());
  const int64_t q = Y_.cols;
  fold_predictions_.assign(static_cast<size_t>(rows * q), 0.0);
  const qmx_matrix_view_t xv = rowmajor_f64_view(x_test_.data(), rows, X_.cols);
  const qmx_matrix_view_t pv = rowmajor_f64_view(fold_predictions_.data(), rows, q);
  if (const qmx_status_t s = predict_into(&ctx, model, xv, pv); s != QMX_STATUS_OK) return s;
  for (int64_t k = 0; k < rows; ++k) {
    const int64_t sample = fold.test[k];
    // Scatters from fold order to sample order. With test {4, 1} and q = 2, the first predicted
    // row lands in elements 8 and 9 and the second in 2 and 3, while test_order records 4, 1.
    std::copy_n(fold_predictions_.data() + k * q, q, out.predictions.data() + sample * q);
    out.test_order.push_back(sample);
  }
  // The samples of fold f are test_order from fold_offsets[f] up to, not including, fold_offsets[f
  // + 1]. Test sizes 2 and 3 give offsets 0, 2, 5.
  out.fold_offsets.push_back(static_cast<int64_t>(out.test_order.size()));
  return QMX_STATUS_OK;
}

qmx_status_t FoldRunner::predict(Context& ctx, const Model& model, size_t j, CrossValidationResult& out) {
  if (const qmx_status_t s = load_test(ctx, j); s != QMX_STATUS_OK) return s;
  return predict_loaded(ctx, model, j, out);
}

// Meant for after the last fold: rows not yet predicted still hold zeros and would be scored as
// predictions. Rows of `out` follow sample order, so they line up with Y_ directly.
qmx_status_t FoldRunner::finish(Context& ctx, CrossValidationResult& out) const {
  const qmx_matrix_view_t pv = rowmajor_f64_view(out.predictions.data(), out.n_samples, out.n_targets);
  return compute_regression_metrics(ctx, Y_, pv, out.metrics);
}

qmx_status_t cross_validate_regression(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                       const qmx_matrix_view_t& Y, const ValidationPlan& plan,
                                       CrossValidationResult& out) noexcept {
  out.clear();
  return guarded_operation(
      &ctx, "running cross-validation", [&] { out.clear(); },
      [&] {
        FoldRunner runner(X, Y, plan);
        // The inner lambda gives every early return one common exit, where a partly filled `out`
        // is emptied.
        const auto run = [&]() -> qmx_status_t {
          if (const qmx_status_t s = runner.prepare(ctx); s != QMX_STATUS_OK) return s;
          runner.start(out);
          ModelHolder model;
          for (size_t j = 0; j < plan.folds.size(); ++j) {
            if (const qmx_status_t s = runner.fit(ctx, config, j, model); s != QMX_STATUS_OK) return s;
            if (const qmx_status_t s = runner.predict(ctx, *model, j, out); s != QMX_STATUS_OK) return s;
            // Releases this fold's model before the next fit, so two are not held at once and the
            // empty-holder test in fit cannot be satisfied by an old model.
            model.reset();
          }
          return runner.finish(ctx, out);
        };
        if (const qmx_status_t s = run(); s != QMX_STATUS_OK) {
          out.clear();
          return s;
        }
        ctx.clear_error();
        return QMX_STATUS_OK;
      });
}

}  // namespace qmx::core

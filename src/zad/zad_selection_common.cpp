/*
 * Screens a selection request before any fitting, turns listed rows of a strided F64 or F32 view
 * into dense row-major doubles, and evaluates centred linear models on such buffers. The request
 * check stops at the first failure, leaving its text in the context and its status as the return
 * value. The row copies check indices and finiteness as they go, while the arithmetic functions
 * take bare pointers and check nothing, so their callers must pass matching sizes. No state is
 * kept between calls.
 */
#include "zad/zad_selection_common.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "core/alloc.hpp"
#include "models/model.hpp"

namespace qmx::core::zad {

namespace {

// Passes on the status of check_model_view unchanged and adds only the refusal of a matrix without
// rows or columns.
qmx_status_t check_matrix(Context& ctx, const qmx_matrix_view_t& view, const char* name) {
  if (const qmx_status_t s = check_model_view(&ctx, view, name); s != QMX_STATUS_OK) return s;
  if (view.rows < 1 || view.cols < 1) {
    ctx.set_errorf("%s matrix must be non-empty", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

qmx_status_t refuse(Context& ctx, qmx_status_t status, const char* message) {
  ctx.set_error(message);
  return status;
}

// One byte per row of X. A row holds a single mark within a fold, so one array finds duplicates in
// either list and overlap between them: with train {0, 1} and test {1, 2}, row 1 is already kTrain
// when the test list reaches it.
enum Mark : uint8_t { kUnmarked = 0, kTrain = 1, kTest = 2 };

// Each fold is checked on its own: the marks are cleared before every fold.
qmx_status_t check_folds(Context& ctx, const ValidationPlan& plan, int64_t n, std::vector<uint8_t>& marks) {
  for (size_t f = 0; f < plan.folds.size(); ++f) {
    const ValidationFold& fold = plan.folds[f];
    const auto fold_id = static_cast<unsigned long>(f);
    if (fold.train.empty() || fold.test.empty()) {
      ctx.set_errorf("ZAD selection fold %lu has empty train or test split", fold_id);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    std::fill(marks.begin(), marks.end(), kUnmarked);
    for (const int64_t i : fold.train) {
      // The range check comes before the index is used as a subscript; `marks` must hold n
      // entries.
      if (i < 0 || i >= n) {
        ctx.set_errorf("ZAD selection fold %lu train index %lld out of [0, %lld)", fold_id, static_cast<long long>(i),
                       static_cast<long long>(n));
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      if (marks[i] != kUnmarked) {
        ctx.set_errorf("ZAD selection fold %lu train index %lld is duplicated", fold_id, static_cast<long long>(i));
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      marks[i] = kTrain;
    }
    for (const int64_t i : fold.test) {
      if (i < 0 || i >= n) {
        ctx.set_errorf("ZAD selection fold %lu test index %lld out of [0, %lld)", fold_id, static_cast<long long>(i),
                       static_cast<long long>(n));
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      // Relies on the whole training list having been marked first, so the order inside either
      // list does not matter.
      if (marks[i] == kTrain) {
        ctx.set_errorf("ZAD selection fold %lu has test index %lld overlapping train set", fold_id,
                       static_cast<long long>(i));
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      if (marks[i] == kTest) {
        ctx.set_errorf("ZAD selection fold %lu test index %lld is duplicated", fold_id, static_cast<long long>(i));
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      marks[i] = kTest;
    }
  }
  return QMX_STATUS_OK;
}

// T must match the view's dtype. Strides count elements of T, not bytes: with row_stride 5 and
// col_stride 2, row 3, column 1 is element 3 * 5 + 1 * 2 = 17. `written` is set only on failure.
template <class T>
qmx_status_t copy_rows_as(Context& ctx, const qmx_matrix_view_t& view, const std::vector<int64_t>& rows,
                          const char* name, double* out, int64_t& written) {
  const T* data = static_cast<const T*>(view.data);
  const int64_t p = view.cols;
  for (size_t r = 0; r < rows.size(); ++r) {
    const int64_t i = rows[r];
    if (i < 0 || i >= view.rows) {
      ctx.set_errorf("%s row index out of range: %lld", name, static_cast<long long>(i));
      written = static_cast<int64_t>(r) * p;
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    const T* src = data + i * view.row_stride;
    double* dst = out + static_cast<int64_t>(r) * p;
    for (int64_t j = 0; j < p; ++j) {
      const double v = static_cast<double>(src[j * view.col_stride]);
      if (!std::isfinite(v)) {
        ctx.set_errorf("%s contains NaN or Inf", name);
        // Counts the full rows plus the values already stored in this one: a NaN at r = 2, j = 1
        // with p = 4 gives 9.
        written = static_cast<int64_t>(r) * p + j;
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      dst[j] = v;
    }
  }
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t validate_request(Context& ctx, const Config& config, const OperatorBank& bank, const qmx_matrix_view_t& X,
                              const qmx_matrix_view_t& Y, const ValidationPlan& plan, int32_t max_components) {
  if (const qmx_status_t s = check_matrix(ctx, X, "X"); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_matrix(ctx, Y, "Y"); s != QMX_STATUS_OK) return s;
  if (Y.rows != X.rows) return refuse(ctx, QMX_STATUS_SHAPE_MISMATCH, "X and Y must have the same number of rows");
  if (bank.entries.empty()) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "ZAD selection requires at least one operator");
  }
  if (bank.entries.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "ZAD operator count is too large");
  }
  if (max_components < 1) return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "max_components must be >= 1");
  // Centring takes one degree of freedom from the rows, hence the strict bound there: a 10 x 50 X
  // allows at most 9 components, a 50 x 10 X allows 10.
  if (max_components > X.cols || max_components >= X.rows) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "max_components must be <= X cols and < X rows");
  }
  if (config.algorithm != QMX_ALGO_PLS_REGRESSION || config.solver != QMX_SOLVER_SIMPLS ||
      config.deflation != QMX_DEFLATION_REGRESSION) {
    return refuse(ctx, QMX_STATUS_UNSUPPORTED, "ZAD selection currently supports SIMPLS regression only");
  }
  if (plan.folds.empty()) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "ZAD selection requires at least one validation fold");
  }
  // A sample count of 0 means the plan was not given one.
  if (plan.n_samples != 0 && plan.n_samples != X.rows) {
    ctx.set_errorf("validation plan sample count (%lld) must match X rows (%lld)",
                   static_cast<long long>(plan.n_samples), static_cast<long long>(X.rows));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  std::vector<uint8_t> marks;
  try {
    // Only this allocation is turned into a status here; copy_rows lets a failed resize leave as
    // an exception.
    marks.resize(static_cast<size_t>(X.rows));
  } catch (const std::bad_alloc&) {
    return refuse(ctx, QMX_STATUS_OUT_OF_MEMORY, "out of memory validating ZAD selection plan");
  }
  return check_folds(ctx, plan, X.rows, marks);
}

qmx_status_t copy_rows(Context& ctx, const qmx_matrix_view_t& view, const std::vector<int64_t>& rows, const char* name,
                       std::vector<double>& out) {
  int64_t total = 0;
  // The element count is checked before the resize, since a wrapped product could yield a buffer
  // smaller than the copy writes.
  if (view.cols < 0 || rows.size() > static_cast<size_t>(std::numeric_limits<int64_t>::max()) ||
      !checked_mul(static_cast<int64_t>(rows.size()), view.cols, &total)) {
    ctx.set_errorf("%s row selection shape is too large", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  out.resize(static_cast<size_t>(total));
  // Starting at `total` makes the fill below an empty range after a successful copy.
  int64_t written = total;
  // Every dtype other than F64 is read as float, so the caller must have checked the dtype
  // already.
  const qmx_status_t s = view.dtype == QMX_DTYPE_F64 ? copy_rows_as<double>(ctx, view, rows, name, out.data(), written)
                                                     : copy_rows_as<float>(ctx, view, rows, name, out.data(), written);
  // A failed copy keeps what it copied before the failure; the rest reads as zeros.
  std::fill(out.begin() + written, out.end(), 0.0);
  return s;
}

// Goes through copy_rows with the list 0 .. rows - 1, so the same finiteness check applies;
// view.rows must not be negative.
qmx_status_t copy_all_rows(Context& ctx, const qmx_matrix_view_t& view, const char* name, std::vector<double>& out) {
  std::vector<int64_t> rows(static_cast<size_t>(view.rows));
  for (int64_t i = 0; i < view.rows; ++i) rows[i] = i;
  return copy_rows(ctx, view, rows, name, out);
}

// For x = (3, 5), x_mean = (1, 2), B = (2, 1) and y_mean = 10, the result is 10 + 2 * 2 + 3 * 1 =
// 17.
void predict_centred(const double* x, int64_t n, int64_t p, const double* x_mean, const double* B, int64_t q,
                     const double* y_mean, double* yhat) {
  for (int64_t r = 0; r < n; ++r) {
    const double* xr = x + r * p;
    double* out = yhat + r * q;
    if (q == 1) {
      double s = 0.0;
      for (int64_t j = 0; j < p; ++j) s += (xr[j] - x_mean[j]) * B[j];
      out[0] = y_mean[0] + s;
      continue;
    }
    for (int64_t t = 0; t < q; ++t) out[t] = 0.0;
    // Taking features in the outer loop reads the row-major B contiguously while still summing
    // each target over j in order.
    for (int64_t j = 0; j < p; ++j) {
      const double d = xr[j] - x_mean[j];
      const double* b = B + j * q;
      for (int64_t t = 0; t < q; ++t) out[t] += d * b[t];
    }
    // The mean is added last, as in the single-target branch; seeding the sum with it would change
    // the rounding.
    for (int64_t t = 0; t < q; ++t) out[t] = y_mean[t] + out[t];
  }
}

// Moves the centring into a constant, so that intercept + x B agrees with predict_centred up to
// rounding. With x_mean = (1, 2), B = (2, 1) and y_mean = 10 it is 10 - 4 = 6, and x = (3, 5)
// again gives 6 + 11 = 17.
void intercept_of(const double* x_mean, const double* B, int64_t p, int64_t q, const double* y_mean,
                  double* intercept) {
  for (int64_t t = 0; t < q; ++t) {
    double s = 0.0;
    for (int64_t j = 0; j < p; ++j) s += x_mean[j] * B[j * q + t];
    intercept[t] = y_mean[t] - s;
  }
}

// Pools the squared errors of all targets: errors 3 and 4 give sqrt(25 / 2), about 3.54. Both
// arrays must share one layout, and n * q must be positive, as zero would give 0 / 0, a NaN.
double fold_rmse(const double* y, const double* yhat, int64_t n, int64_t q) {
  double sse = 0.0;
  for (int64_t e = 0; e < n * q; ++e) {
    const double d = yhat[e] - y[e];
    sse += d * d;
  }
  return std::sqrt(sse / static_cast<double>(n * q));
}

}  // namespace qmx::core::zad

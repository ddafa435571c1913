// The shared selection routines: request checks, checked copies, subset and coefficient
// scores, and the ranking order.
#include "selection/selection_frame.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <numeric>
#include <type_traits>

#include "core/alloc.hpp"
#include "core/ordering.hpp"
#include "core/view.hpp"
#include "models/cross_validation.hpp"
#include "models/fits.hpp"
#include "models/metrics.hpp"
#include "models/model.hpp"
#include "numerics/centring.hpp"

namespace qmx::core::selection {

namespace {

using ll = long long;

// NaN fails the comparison and an infinity exceeds DBL_MAX, so one test rejects both.
inline bool finite(double v) noexcept { return std::fabs(v) <= DBL_MAX; }

// The format must hold exactly one %s, which name fills. Returning the status lets a check set the
// message and leave in one statement.
qmx_status_t invalid(Context& ctx, const char* format, const char* name) {
  ctx.set_errorf(format, name);
  return QMX_STATUS_INVALID_ARGUMENT;
}

// Copies count columns of a typed view into the first count columns of the row-major
// n x k `out`, walking memory in the view's own major order. False when a value is NaN or
// infinite (which one does not matter: the message names no position).
template <class T>
bool copy_columns_typed(const qmx_matrix_view_t& X, const int64_t* subset, int64_t count, int64_t k, double* out) {
  // T must match the view's dtype. The strides count elements, not bytes, because they offset a
  // typed pointer.
  const T* base = static_cast<const T*>(X.data);
  const int64_t n = X.rows, rs = X.row_stride, cs = X.col_stride;
  // The larger stride belongs to the outer loop: a packed row-major 3 x 4 view has strides 4 and 1
  // and is walked by rows, its column-major counterpart by columns.
  if (rs >= cs) {
    for (int64_t i = 0; i < n; ++i) {
      const T* row = base + i * rs;
      // Output rows lie k apart even when count is smaller, so the columns from count on are left
      // unwritten.
      double* o = out + i * k;
      bool bad = false;
      for (int64_t j = 0; j < count; ++j) {
        const double v = static_cast<double>(row[subset[j] * cs]);
        o[j] = v;
        // The flag is gathered without leaving the inner loop and tested once per row, so on
        // failure out already holds part of the data.
        bad |= !finite(v);
      }
      if (bad) return false;
    }
  } else {
    for (int64_t j = 0; j < count; ++j) {
      const T* col = base + subset[j] * cs;
      bool bad = false;
      for (int64_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(col[i * rs]);
        out[i * k + j] = v;
        bad |= !finite(v);
      }
      if (bad) return false;
    }
  }
  return true;
}

// The largest magnitude in a typed view; NaN is passed over.
template <class T>
double max_abs_typed(const qmx_matrix_view_t& v) noexcept {
  const T* base = static_cast<const T*>(v.data);
  double m = 0.0;
  for (int64_t i = 0; i < v.rows; ++i) {
    const T* row = base + i * v.row_stride;
    double m_i = 0.0;
    if constexpr (std::is_same_v<T, double>) {
      // Contiguous doubles go to the shared routine; floats and strided doubles take the loop
      // below, whose condition is the exact complement of this one.
      if (v.col_stride == 1) m_i = numerics::max_abs_of(row, static_cast<size_t>(v.cols));
    }
    if (!std::is_same_v<T, double> || v.col_stride != 1) {
      for (int64_t j = 0; j < v.cols; ++j) {
        const double a = std::fabs(static_cast<double>(row[j * v.col_stride]));
        if (a > m_i) m_i = a;  // false for NaN
      }
    }
    // A row maximum that was NaN would fail this comparison and leave m unchanged.
    if (m_i > m) m = m_i;
  }
  return m;
}

// Two passes over the rows (largest magnitude, and the sum for the mean when `centred`; then
// the sum of squares of the values, less their mean when `centred`, in that unit), so that
// row-major data are read along their rows.
template <class T, bool centred>
std::vector<double> column_sizes_typed(const qmx_matrix_view_t& v) {
  const T* base = static_cast<const T*>(v.data);
  const auto p = static_cast<size_t>(v.cols);
  // norm first gathers sums of squares in each column's unit and becomes a norm in the data's own
  // scale after the last pass.
  std::vector<double> largest(p, 0.0), mean(p, 0.0), down_a(p), down_b(p), norm(p, 0.0);
  for (int64_t i = 0; i < v.rows; ++i) {
    const T* row = base + i * v.row_stride;
    for (size_t j = 0; j < p; ++j) {
      const double x = static_cast<double>(row[static_cast<int64_t>(j) * v.col_stride]);
      const double a = std::fabs(x);
      if (a > largest[j]) largest[j] = a;  // false for NaN
      if constexpr (centred) mean[j] += x;
    }
  }
  std::vector<numerics::DataUnit> unit(p);
  // Needs at least one row, as the inverse is infinite otherwise.
  const double inv_rows = 1.0 / static_cast<double>(v.rows);
  for (size_t j = 0; j < p; ++j) {
    unit[j] = numerics::data_unit_of(largest[j]);
    // 2^-e in two factors: 2^1074 alone (subnormal data) is beyond the doubles.
    down_a[j] = std::ldexp(1.0, -unit[j].exponent / 2);
    // Integer halves truncate towards zero, so this factor takes what the first one leaves: an
    // exponent of 5 splits into -2 and -3, one of -1073 into 536 and 537.
    down_b[j] = std::ldexp(1.0, -unit[j].exponent + unit[j].exponent / 2);
    mean[j] *= inv_rows;
    // A sum beyond the doubles: the mean of the column in its unit.
    if (centred && !(std::fabs(mean[j]) <= DBL_MAX) && largest[j] <= DBL_MAX) {
      // Two values of 1e308 already sum to infinity although their mean is 1e308. Scaled before
      // they are added they stay in range, and the unit takes the mean back. A column that really
      // holds an infinity is excluded by the test on its largest magnitude.
      double sum = 0.0;
      for (int64_t i = 0; i < v.rows; ++i) {
        sum += static_cast<double>(base[i * v.row_stride + static_cast<int64_t>(j) * v.col_stride]) * down_a[j] *
               down_b[j];
      }
      mean[j] = unit[j].of(sum * inv_rows);
    }
  }
  // Each value and the mean taken into the column's unit first: exact, and their difference
  // cannot leave the doubles.
  std::vector<double> shift(p);
  // Without centring the means were never accumulated, so the shift is 0 and the same pass gives
  // the plain norm.
  for (size_t j = 0; j < p; ++j) shift[j] = mean[j] * down_a[j] * down_b[j];
  for (int64_t i = 0; i < v.rows; ++i) {
    const T* row = base + i * v.row_stride;
    for (size_t j = 0; j < p; ++j) {
      const double a = static_cast<double>(row[static_cast<int64_t>(j) * v.col_stride]) * down_a[j] * down_b[j] - shift[j];
      norm[j] += a * a;
    }
  }
  for (size_t j = 0; j < p; ++j) {
    // Returning to the data's scale can exceed the doubles even though the sum of squares did not;
    // CoefficientSizes caps such a size for X.
    norm[j] = unit[j].of(std::sqrt(norm[j]));
    if (!centred) continue;
    // A column constant once centred is zero in the fit; one with a real spread is its
    // centred norm with what centring rounded off it. (Squares that fell below the doubles in
    // the column's unit leave a spread far below the rounding of its mean: constant.)
    norm[j] = numerics::constant_once_centred(norm[j], mean[j], v.rows)
                  ? 0.0
                  : numerics::centred_column_size(norm[j], mean[j], v.rows);
  }
  return norm;
}

}  // namespace

// ---------------------------------------------------------------- units

numerics::DataUnit view_unit(const qmx_matrix_view_t& view) noexcept {
  // A null or empty view gets the default unit, so its data pointer is not read.
  if (view.data == nullptr || view.rows <= 0 || view.cols <= 0) return {};
  if (view.dtype == QMX_DTYPE_F32) return numerics::data_unit_of(max_abs_typed<float>(view));
  if (view.dtype == QMX_DTYPE_F64) return numerics::data_unit_of(max_abs_typed<double>(view));
  return {};
}

// Turns the dtype and the flag into template arguments, so the uncentred variant skips the summing
// for the mean. A dtype other than F32 or F64 yields an empty vector, not one of p zeros.
std::vector<double> column_sizes(const qmx_matrix_view_t& view, bool centred) {
  if (view.dtype == QMX_DTYPE_F32) {
    return centred ? column_sizes_typed<float, true>(view) : column_sizes_typed<float, false>(view);
  }
  if (view.dtype == QMX_DTYPE_F64) {
    return centred ? column_sizes_typed<double, true>(view) : column_sizes_typed<double, false>(view);
  }
  return {};
}

// Sizes are kept per column for X but folded into one quantity for all targets of Y, each side
// centred as the configuration asks. roundings_ grows with the shape of the fit: 20 rows, 10
// columns, 1 target and 2 components give 20 + 10 + 1 + 8 = 39. The component count is widened to
// 64 bits before it is multiplied.
CoefficientSizes::CoefficientSizes(const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, const Config& config)
    : x_(column_sizes(X, config.center_x != 0)),
      roundings_(X.rows + X.cols + Y.cols + 4 * int64_t{config.n_components}) {
  // A size beyond the doubles stays a size, so that a zero score still contributes 0.
  for (double& v : x_) v = std::min(v, DBL_MAX);
  const std::vector<double> y = column_sizes(Y, config.center_y != 0);
  y_ = numerics::norm_in_unit(y.data(), y.size());
}

// ---------------------------------------------------------------- checks

qmx_status_t check_request(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, const char* method) {
  if (const qmx_status_t s = check_model_view(&ctx, X, "X"); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_model_view(&ctx, Y, "Y"); s != QMX_STATUS_OK) return s;
  // A Y without rows is not caught here but by the row comparison below, so 5 rows of X against 0
  // of Y are reported as a shape mismatch.
  if (X.rows == 0 || X.cols == 0 || Y.cols == 0) return invalid(ctx, "%s matrices must be non-empty", method);
  if (X.rows != Y.rows) {
    ctx.set_errorf("X rows (%lld) must match Y rows (%lld)", static_cast<ll>(X.rows), static_cast<ll>(Y.rows));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  return QMX_STATUS_OK;
}

// Folds refer to samples by row number, so a plan made for another row count would not fit these
// matrices.
qmx_status_t check_plan_rows(Context& ctx, const ValidationPlan& plan, int64_t x_rows) {
  if (plan.n_samples != x_rows) {
    ctx.set_errorf("validation plan n_samples (%lld) must match X rows (%lld)", static_cast<ll>(plan.n_samples),
                   static_cast<ll>(x_rows));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  return QMX_STATUS_OK;
}

qmx_status_t check_request(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                           const ValidationPlan& plan, const char* method) {
  // The matrices are checked before the plan, so a request wrong in both respects is reported for
  // its matrices.
  if (const qmx_status_t s = check_request(ctx, X, Y, method); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_plan_rows(ctx, plan, X.rows); s != QMX_STATUS_OK) return s;
  if (plan.folds.empty()) return invalid(ctx, "%s requires at least one validation fold", method);
  return QMX_STATUS_OK;
}

// This bounds the count by the number of columns; limits set by the rows are not tested here.
qmx_status_t check_n_components(Context& ctx, const Config& config, int64_t p) {
  if (config.n_components < 1 || config.n_components > p) {
    ctx.set_errorf("n_components must be in [1, %lld]; got %d", static_cast<ll>(p), config.n_components);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

qmx_status_t check_n_iterations(Context& ctx, int n_iterations) {
  if (n_iterations < 1) {
    ctx.set_errorf("n_iterations must be >= 1; got %d", n_iterations);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// The lower end is the component count because a subset of fewer columns cannot carry that many
// components. The count itself must be checked first: 12 components with p = 10 would leave no
// valid value, and the message would blame min_features.
qmx_status_t check_min_features(Context& ctx, int min_features, int n_components, int64_t p) {
  if (min_features < n_components || min_features > p) {
    ctx.set_errorf("min_features must be in [n_components, %lld]; got %d", static_cast<ll>(p), min_features);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// Results store these extents as int32_t, so an extent of 3000000000, above 2147483647, is refused
// before a cast could change it.
qmx_status_t check_result_storage(Context& ctx, std::initializer_list<int64_t> extents, const char* method) {
  for (const int64_t e : extents) {
    if (e > INT32_MAX) return invalid(ctx, "%s matrix dimensions exceed int32 result storage", method);
  }
  return QMX_STATUS_OK;
}

// ---------------------------------------------------------------- copies

qmx_status_t copy_columns(Context& ctx, const qmx_matrix_view_t& X, const std::vector<int64_t>& subset,
                          const char* method, std::vector<double>& out) {
  if (subset.empty()) return invalid(ctx, "%s column selection must not be empty", method);
  const auto k = static_cast<int64_t>(subset.size());
  int64_t size = 0;
  // The product is checked before the resize, since an overflowed size would give a buffer smaller
  // than the copy needs.
  if (!checked_mul(X.rows, k, &size)) return invalid(ctx, "%s subset matrix shape is too large", method);
  out.resize(static_cast<size_t>(size));
  // Columns before the first bad index are copied; a non-finite value among them is
  // reported first, exactly as a column-by-column walk would meet it.
  const int64_t p = X.cols;
  const auto first_bad = std::find_if(subset.begin(), subset.end(), [p](int64_t c) { return c < 0 || c >= p; });
  // For the subset {4, 99, 2} with p = 10, good is 1: column 4 is copied and tested for non-finite
  // values, and the index error is reported only if it passes.
  const auto good = static_cast<int64_t>(first_bad - subset.begin());
  // Whatever is not F32 is read as double, so views of other types must be refused before they get
  // here.
  const bool finite_values = X.dtype == QMX_DTYPE_F32
                                 ? copy_columns_typed<float>(X, subset.data(), good, k, out.data())
                                 : copy_columns_typed<double>(X, subset.data(), good, k, out.data());
  if (!finite_values) return invalid(ctx, "%s X contains NaN or Inf", method);
  if (good < k) return invalid(ctx, "%s column index out of range", method);
  return QMX_STATUS_OK;
}

// Fills out row by row in the order of the two lists: rows {1, 3} and columns {0, 2} give the
// elements (1,0), (1,2), (3,0), (3,2). Repeated indices are copied again. Indices and values are
// tested as they are met, so after a failure out has its full size but only the elements before
// the fault are written.
qmx_status_t copy_rows_columns(Context& ctx, const qmx_matrix_view_t& X, const std::vector<int64_t>& rows,
                               const std::vector<int64_t>& cols, const char* prefix, std::vector<double>& out) {
  if (rows.empty() || cols.empty()) return invalid(ctx, "%s matrix must not be empty", prefix);
  const auto m = static_cast<int64_t>(rows.size()), k = static_cast<int64_t>(cols.size());
  int64_t size = 0;
  if (!checked_mul(m, k, &size)) return invalid(ctx, "%s matrix shape is too large", prefix);
  out.resize(static_cast<size_t>(size));
  double* o = out.data();
  for (const int64_t r : rows) {
    if (r < 0 || r >= X.rows) return invalid(ctx, "%s row index out of range", prefix);
    for (const int64_t c : cols) {
      if (c < 0 || c >= X.cols) return invalid(ctx, "%s column index out of range", prefix);
      const double v = element_as_double(X, r, c);
      if (!finite(v)) return invalid(ctx, "%s X contains NaN or Inf", prefix);
      *o++ = v;
    }
  }
  return QMX_STATUS_OK;
}

qmx_status_t copy_rows_checked(Context& ctx, const qmx_matrix_view_t& view, const std::vector<int64_t>& rows,
                               const char* name, std::vector<double>& out) {
  // Takes all columns of the view. Unlike copy_rows_columns, an empty row list is accepted here
  // and leaves out empty.
  const int64_t cols = view.cols;
  int64_t size = 0;
  if (!checked_mul(static_cast<int64_t>(rows.size()), cols, &size)) {
    return invalid(ctx, "%s row selection shape is too large", name);
  }
  out.resize(static_cast<size_t>(size));
  double* o = out.data();
  for (const int64_t r : rows) {
    if (r < 0 || r >= view.rows) return invalid(ctx, "%s row index out of range", name);
    for (int64_t c = 0; c < cols; ++c) {
      const double v = element_as_double(view, r, c);
      if (!finite(v)) return invalid(ctx, "%s contains NaN or Inf", name);
      *o++ = v;
    }
  }
  return QMX_STATUS_OK;
}

// ---------------------------------------------------------------- scores

qmx_status_t subset_rmse(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                         const ValidationPlan& plan, const std::vector<int64_t>& subset, const char* method,
                         double& rmse) {
  // Scores the subset with the component count as configured: a numerical failure goes straight
  // back to the caller, without the retries of HeldSubsetScore, and rmse is then left as it was.
  std::vector<double> columns;
  if (const qmx_status_t s = copy_columns(ctx, X, subset, method, columns); s != QMX_STATUS_OK) return s;
  const qmx_matrix_view_t view = rowmajor_f64_view(columns.data(), X.rows, static_cast<int64_t>(subset.size()));
  CrossValidationResult cv;
  if (const qmx_status_t s = cross_validate_regression(ctx, config, view, Y, plan, cv); s != QMX_STATUS_OK) return s;
  rmse = cv.metrics.rmse;
  return QMX_STATUS_OK;
}

HeldSubsetScore::HeldSubsetScore(const Config& asked, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                 const ValidationPlan& plan, const char* method) noexcept
    : asked_(asked), X_(X), Y_(Y), plan_(plan), method_(method) {
  if (plan.folds.empty()) return;
  size_t fewest = plan.folds.front().train.size();
  // The smallest training part limits the whole cross-validation, because the folds share one
  // component count: training sizes of 40, 38 and 41 give 38.
  for (const ValidationFold& fold : plan.folds) fewest = std::min(fewest, fold.train.size());
  train_rows_ = static_cast<int64_t>(fewest);
}

// Tells a failure of the data as a whole from one caused by a narrow subset, by fitting the
// configuration as asked on all of X and Y. Success is remembered, so later calls return at once;
// a failure is returned to the caller and not remembered.
qmx_status_t HeldSubsetScore::whole_data(Context& ctx) {
  if (whole_held_) return QMX_STATUS_OK;
  ModelHolder model;
  const qmx_status_t s = fit_model(&ctx, asked_, X_, Y_, model);
  whole_held_ = s == QMX_STATUS_OK;
  return s;
}

// Runs attempt with the configured component count and lowers it by one after each numerical
// failure, provided the whole data can be fitted; if they cannot, that error is returned. With 5
// components and a shape of 3 the attempts use 3, 2, then 1, and if the last fails too, none is
// set and the status is OK. Callers must therefore read none before using what attempt was to
// produce.
template <class Attempt>
qmx_status_t HeldSubsetScore::at_held_count(Context& ctx, const Config& config, int64_t shape, Attempt&& attempt,
                                            bool& none) {
  none = false;
  Config held = config;
  // A shape of 0 means no limit is known beforehand, so the first attempt uses the configured
  // count. Starting from the limit spares attempts that could not succeed.
  if (shape >= 1 && held.n_components > shape) {
    if (const qmx_status_t w = whole_data(ctx); w != QMX_STATUS_OK) return w;
    held.n_components = static_cast<int32_t>(shape);
  }
  for (;;) {
    const qmx_status_t s = attempt(held);
    // Success and errors of other kinds both end the search; fewer components are tried for
    // numerical failures alone.
    if (s != QMX_STATUS_NUMERICAL_FAILURE) return s;
    if (const qmx_status_t w = whole_data(ctx); w != QMX_STATUS_OK) return w;
    if (held.n_components <= 1) {
      none = true;
      return QMX_STATUS_OK;
    }
    --held.n_components;
  }
}

// The copy goes into columns_, a member, so repeated scoring can reuse its storage; the view
// passed on is valid until the next copy.
qmx_status_t HeldSubsetScore::operator()(Context& ctx, const Config& config, const std::vector<int64_t>& subset,
                                         double& rmse) {
  if (const qmx_status_t s = copy_columns(ctx, X_, subset, method_, columns_); s != QMX_STATUS_OK) return s;
  return score_copied(ctx, config, rowmajor_f64_view(columns_.data(), X_.rows, static_cast<int64_t>(subset.size())),
                      rmse);
}

// The subset must hold all rows of X_ in their order, since the plan's folds pick rows from it and
// from Y_ alike.
qmx_status_t HeldSubsetScore::score_copied(Context& ctx, const Config& config, const qmx_matrix_view_t& subset,
                                           double& rmse) {
  bool none = false;
  // Each fold's fit takes at most min(its rows, the subset's width) components; a fold of fewer
  // than two rows refuses whatever the count.
  const qmx_status_t s = at_held_count(
      ctx, config, train_rows_ >= 2 ? std::min(train_rows_, subset.cols) : 0,
      [&](const Config& held) {
        // A fresh result for each attempt keeps anything a failed one left behind out of the next,
        // and rmse is written on success alone.
        CrossValidationResult cv;
        const qmx_status_t c = cross_validate_regression(ctx, held, subset, Y_, plan_, cv);
        if (c == QMX_STATUS_OK) rmse = cv.metrics.rmse;
        return c;
      },
      none);
  // A subset that holds no component is left out of the search.
  if (s == QMX_STATUS_OK && none) rmse = std::numeric_limits<double>::infinity();
  return s;
}

// Takes Y as an argument because the fit may use a row sample, as in SCARS; the check after a
// failure still fits the full X_ and Y_. No starting limit is passed, so the count falls only when
// a fit fails.
qmx_status_t HeldSubsetScore::coefficient_scores(Context& ctx, const Config& config, const qmx_matrix_view_t& subset,
                                                 const qmx_matrix_view_t& Y, std::vector<double>& scores) {
  bool none = false;
  const qmx_status_t s = at_held_count(
      ctx, config, 0, [&](const Config& held) { return compute_subset_scores(ctx, held, subset, Y, method_, scores); },
      none);
  // One zero per column keeps the length callers index by, and ties all columns in the ranking.
  if (s == QMX_STATUS_OK && none) scores.assign(static_cast<size_t>(subset.cols), 0.0);
  return s;
}

qmx_status_t HeldSubsetScore::coefficient_scores(Context& ctx, const Config& config, const std::vector<int64_t>& subset,
                                                 std::vector<double>& scores) {
  if (const qmx_status_t s = copy_columns(ctx, X_, subset, method_, columns_); s != QMX_STATUS_OK) return s;
  return coefficient_scores(
      ctx, config, rowmajor_f64_view(columns_.data(), X_.rows, static_cast<int64_t>(subset.size())), Y_, scores);
}

qmx_status_t HeldSubsetScore::fit(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                  const qmx_matrix_view_t& Y, ModelHolder& model, bool& none) {
  const qmx_status_t s = at_held_count(
      ctx, config, 0, [&](const Config& held) { return fit_model(&ctx, held, X, Y, model); }, none);
  // Drops whatever the last failed attempt left in the holder, so a caller that is told none holds
  // no model.
  if (none) model.reset();
  return s;
}

// Reduces a row-major rows x q coefficient matrix to one score per feature, its largest magnitude
// over the targets. With q = 2, feature 1 reads entries 2 and 3, and the values -3 and 2 give a
// score of 3. A feature whose coefficients are all NaN scores 0.
void coefficient_magnitudes(const std::vector<double>& coefficients, int64_t rows, int64_t q,
                            std::vector<double>& scores) {
  scores.assign(static_cast<size_t>(rows), 0.0);
  for (int64_t j = 0; j < rows; ++j) {
    double s = 0.0;
    for (int64_t t = 0; t < q; ++t) {
      const double a = std::fabs(coefficients[static_cast<size_t>(j * q + t)]);
      if (a > s) s = a;  // false for NaN
    }
    scores[static_cast<size_t>(j)] = s;
  }
}

qmx_status_t compute_subset_scores(Context& ctx, const Config& config, const qmx_matrix_view_t& subset,
                                   const qmx_matrix_view_t& Y, const char* method, std::vector<double>& scores) {
  ModelHolder model;
  if (const qmx_status_t s = fit_model(&ctx, config, subset, Y, model); s != QMX_STATUS_OK) return s;
  const int64_t k = subset.cols, q = Y.cols;
  // The holder is tested before it is dereferenced, and the size because coefficient_magnitudes
  // indexes k * q entries without a bounds check.
  if (!model || model->coefficients.size() != static_cast<size_t>(k * q)) {
    ctx.set_errorf("%s fitted model returned inconsistent coefficients", method);
    return QMX_STATUS_INTERNAL_ERROR;
  }
  coefficient_magnitudes(model->coefficients, k, q, scores);
  return QMX_STATUS_OK;
}

// ---------------------------------------------------------------- ranking

int compare_descending(double a, double b) noexcept {
  // Swapping the arguments reverses the order for numbers, but would also bring NaN to the front,
  // so pairs with a NaN keep their order. For 5 and 3 the swapped call compares 3 with 5, and 5
  // comes first.
  if (std::isnan(a) || std::isnan(b)) return compare_nan_last(a, b);
  return compare_nan_last(b, a);
}

void rank_active(std::vector<int64_t>& indices, std::initializer_list<const double*> keys) {
  // The index is the last key, so the order is total and a plain sort gives the one
  // result a stable sort would.
  std::sort(indices.begin(), indices.end(), [keys](int64_t a, int64_t b) {
    // A later key matters only where the earlier ones tie: keys {1, 1, 2} and {5, 7, 0} rank the
    // indices as 2, 1, 0. Keys are read at the index values themselves, so each array must reach
    // the largest index in the list.
    for (const double* key : keys) {
      if (const int c = compare_descending(key[a], key[b]); c != 0) return c < 0;
    }
    return a < b;
  });
}

// Ranks all positions by a single key, with ties in index order: scores {0.2, 0.9, 0.2} give 1, 0,
// 2.
std::vector<int64_t> rank_descending(const std::vector<double>& scores) {
  std::vector<int64_t> order(scores.size());
  std::iota(order.begin(), order.end(), int64_t{0});
  rank_active(order, {scores.data()});
  return order;
}

}  // namespace qmx::core::selection

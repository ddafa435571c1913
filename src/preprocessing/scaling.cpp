// Baseline centring and the logarithmic transform: kernels, typed interface and the
// estimator's state thunks.
#include "preprocessing/scaling.hpp"

#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "core/alloc.hpp"
#include "core/finite.hpp"
#include "preprocessing/typed_entries.hpp"

using qmx::pp::guard;
using qmx::pp::ViewOrder;

// ---- Baseline centring kernel ----------------------------------------------------------

namespace {

// The mean of column j of finite values whose plain sum overflows: summed scaled down by a
// power of two (2^k >= 2 rows, so the sum stays below half the largest double), divided,
// and scaled back. The exact mean lies within the largest double, so a rounding beyond it
// is held to it.
double scaled_column_mean(const double* X, int64_t rows, int64_t cols, int64_t j) noexcept {
  // With 1000 rows ilogb gives 9, so k is 11 and each term is divided by 2048: a thousand terms of
  // the largest double then sum to less than half of it. At least one row is needed, since ilogb
  // has no usable answer for zero; the fit refuses that case beforehand.
  const int k = std::ilogb(static_cast<double>(rows)) + 2;
  double sum = 0.0;
  for (int64_t i = 0; i < rows; ++i) sum += std::scalbn(X[i * cols + j], -k);
  const double mean = std::scalbn(sum / static_cast<double>(rows), k);
  // Only rounding in the last scaling can leave the range here, so the sign of the infinite mean
  // picks which end it is held to. That holds for finite input only: a NaN in the column would
  // also come out as a number of the largest magnitude.
  return qmx::core::is_finite(mean) ? mean : std::copysign(DBL_MAX, mean);
}

}  // namespace

qmx_pp_baseline_state_t* qmx_pp_baseline_state_new() noexcept {
  // The zeroed block is already a valid unfitted state: fitted is 0 and means is null, which the
  // release and the first fit both pass to free without harm.
  return static_cast<qmx_pp_baseline_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_baseline_state_t)));
}

void qmx_pp_baseline_state_free(qmx_pp_baseline_state_t* state) noexcept {
  if (state == nullptr) return;
  std::free(state->means);
  std::free(state);
}

int32_t qmx_pp_baseline_state_is_fitted(const qmx_pp_baseline_state_t* state) noexcept {
  return state != nullptr && state->fitted != 0 ? 1 : 0;
}

// The means are built in a fresh array and the state is touched only at the end, so a refused or
// failed fit leaves an earlier one usable. The values must be finite, because the kernel does not
// test them.
qmx_status_t qmx_pp_baseline_state_fit(qmx_pp_baseline_state_t* state, const double* X, int64_t rows,
                                       int64_t cols) noexcept {
  if (state == nullptr || X == nullptr) return QMX_STATUS_NULL_POINTER;
  // A mean needs at least one row, as the sums are divided by the row count.
  if (rows < 1 || cols < 1) return QMX_STATUS_INVALID_ARGUMENT;
  double* means = qmx::core::xmalloc_array<double>(cols);
  if (means == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  for (int64_t j = 0; j < cols; ++j) means[j] = 0.0;
  // Rows outer: every column is summed in row order.
  const double* x = X;
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) means[j] += *x++;
  }
  for (int64_t j = 0; j < cols; ++j) {
    means[j] /= static_cast<double>(rows);
    // The slower second pass over one column runs only when its plain sum overflowed. Two rows of
    // 1.5e308 sum to infinity although their mean is 1.5e308; scaled by 1/8 they sum to 3.75e307,
    // which halves and scales back to 1.5e308.
    if (!qmx::core::is_finite(means[j])) means[j] = scaled_column_mean(X, rows, cols, j);
  }
  // The old array goes only now that nothing can fail any more; the width and the means change
  // together, because apply uses n_features as the length of means.
  std::free(state->means);
  state->means = means;
  state->n_features = cols;
  state->fitted = 1;
  return QMX_STATUS_OK;
}

namespace {

// Shared by both directions. An unfitted state is reported before any size is looked at, and zero
// rows pass, so the callers' loops simply do nothing. The width must equal the fitted one, or the
// means would be read past their end.
qmx_status_t baseline_check(const qmx_pp_baseline_state_t* state, const double* X, int64_t rows, int64_t cols,
                            const double* out) noexcept {
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (cols != state->n_features) return QMX_STATUS_SHAPE_MISMATCH;
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t qmx_pp_baseline_state_apply(const qmx_pp_baseline_state_t* state, const double* X, int64_t rows,
                                         int64_t cols, double* out) noexcept {
  if (const qmx_status_t s = baseline_check(state, X, rows, cols, out); s != QMX_STATUS_OK) return s;
  const double* mean = state->means;
  // Each output depends only on the input at the same position, so out may be X itself. An out
  // shifted forward into X would instead overwrite values still to be read.
  for (int64_t i = 0; i < rows; ++i, X += cols, out += cols) {
    for (int64_t j = 0; j < cols; ++j) out[j] = X[j] - mean[j];
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_baseline_state_inverse_apply(const qmx_pp_baseline_state_t* state, const double* X, int64_t rows,
                                                 int64_t cols, double* out) noexcept {
  if (const qmx_status_t s = baseline_check(state, X, rows, cols, out); s != QMX_STATUS_OK) return s;
  const double* mean = state->means;
  for (int64_t i = 0; i < rows; ++i, X += cols, out += cols) {
    // Adds back what apply subtracted: with a mean of 2, the value 5 is centred to 3 and returns
    // as 5. The round trip is exact only up to rounding.
    for (int64_t j = 0; j < cols; ++j) out[j] = mean[j] + X[j];
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_baseline_state_save(const qmx_pp_baseline_state_t* state, qmx_state_writer_s* writer) {
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  qmx_state_write_f64_array(writer, state->means, state->n_features);
  return QMX_STATUS_OK;
}

// Reads into a new array first, so a failed read keeps the state's present means. The caller's
// n_features becomes the width that apply later insists on.
qmx_status_t qmx_pp_baseline_state_load(qmx_pp_baseline_state_t* state, qmx_state_reader_s* reader,
                                        int64_t n_features) noexcept {
  double* means = nullptr;
  if (const qmx_status_t s = qmx_state_read_finite_f64_array_new(reader, n_features, &means, "means");
      s != QMX_STATUS_OK) {
    return s;
  }
  std::free(state->means);
  state->means = means;
  state->n_features = n_features;
  state->fitted = 1;
  return QMX_STATUS_OK;
}

// ---- Logarithm kernel ----------------------------------------------------------------

qmx_pp_log_state_t* qmx_pp_log_state_new(int32_t auto_offset, double base, double offset, double min_value) noexcept {
  auto* state = static_cast<qmx_pp_log_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_log_state_t)));
  if (state == nullptr) return nullptr;
  state->base = base;
  state->offset = offset;
  // Any nonzero flag is stored as 1.
  state->auto_offset = auto_offset != 0 ? 1 : 0;
  state->min_value = min_value;
  return state;
}

void qmx_pp_log_state_free(qmx_pp_log_state_t* state) noexcept { std::free(state); }

int32_t qmx_pp_log_state_is_fitted(const qmx_pp_log_state_t* state) noexcept {
  return state != nullptr && state->fitted != 0 ? 1 : 0;
}

// Learns one offset for the whole matrix, not one per column, and keeps no width, so apply takes
// any number of columns. Without auto_offset, or with an empty matrix, the given offset is adopted
// and X is not read, so it may then be null.
qmx_status_t qmx_pp_log_state_fit(qmx_pp_log_state_t* state, const double* X, int64_t rows, int64_t cols) noexcept {
  if (state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  double fitted_offset = state->offset;
  if (state->auto_offset != 0 && rows > 0 && cols > 0) {
    if (X == nullptr) return QMX_STATUS_NULL_POINTER;
    // A NaN value would leave the offset arbitrary, an infinite one make it infinite.
    if (const qmx_status_t s = qmx::pp::check_finite_values(X, rows * cols); s != QMX_STATUS_OK) return s;
    // The minimum starts from a real element, which the test for an empty matrix above guarantees
    // to exist, and is taken over values with the given offset already added.
    double m = X[0] + state->offset;
    const double* x = X;
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t j = 0; j < cols; ++j) {
        const double v = *x++ + state->offset;
        if (v < m) m = v;
      }
    }
    // Moves the smallest value up to min_value. With offset 1, min_value 0.5 and a smallest entry
    // of -4, m is -3 and the fitted offset 4.5, which takes -4 to 0.5. A minimum of exactly 0 is
    // moved too, as its logarithm is infinite; a positive one leaves the offset alone.
    if (m <= 0.0) fitted_offset = state->offset + (state->min_value - m);
    // An offset and min_value that are finite, with such a minimum, can overflow it: no
    // transform of that state would be finite.
    if (!qmx::core::is_finite(fitted_offset) && qmx::core::is_finite(state->offset) &&
        qmx::core::is_finite(state->min_value)) {
      // Returned before the state is written, so an earlier fit survives. A NaN offset or
      // min_value does not end here, since the test asks that both be finite.
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
  }
  state->fitted_offset = fitted_offset;
  state->fitted = 1;
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_log_apply(const qmx_pp_log_state_t* state, const double* X, int64_t rows, int64_t cols,
                              double* out) noexcept {
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  // An empty matrix succeeds even on a state whose automatic offset has not been fitted.
  if (rows == 0 || cols == 0) return QMX_STATUS_OK;
  double offset = state->offset;
  // Only the automatic offset needs a fit; with a given offset the transform works on a new state.
  if (state->auto_offset != 0) {
    if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
    offset = state->fitted_offset;
  }
  const double log_floor = std::log(state->min_value);
  // A base of 0 stands for the natural logarithm, and so does the double nearest e; both skip the
  // division. A NaN base counts as a change of base and makes every output NaN.
  const bool change_base = state->base != 0.0 && state->base != 2.718281828459045;
  const double log_base = change_base ? std::log(state->base) : 1.0;
  for (int64_t i = 0; i < rows; ++i, X += cols, out += cols) {
    for (int64_t j = 0; j < cols; ++j) {
      const double v = X[j] + offset;
      // The floor replaces only values at or below zero; a positive value smaller than min_value
      // keeps its own, lower logarithm. NaN fails the comparison and passes through the logarithm
      // as NaN.
      double y = v <= 0.0 ? log_floor : std::log(v);
      // The floor is divided as well, so it is in the same base as the rest: min_value 0.01 with
      // base 10 gives -2.
      if (change_base) y /= log_base;
      out[j] = y;
    }
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_log_state_save(const qmx_pp_log_state_t* state, qmx_state_writer_s* writer) {
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  // Only the learned offset is written. The base, offset, min_value and auto_offset must come from
  // the state that the load is given.
  qmx_state_write_f64(writer, state->fitted_offset);
  return QMX_STATUS_OK;
}

// Expects a state already made with its parameters, since the saved value is checked against the
// offset. The state is written only after both checks, so a refused buffer leaves it as it was.
// The feature count is unused because one offset serves all columns.
qmx_status_t qmx_pp_log_state_load(qmx_pp_log_state_t* state, qmx_state_reader_s* reader,
                                   int64_t /*n_features*/) noexcept {
  double value = 0.0;
  if (qmx_state_read_finite_f64(reader, &value, "fitted_offset") == 0) return QMX_STATUS_CORRUPT_BUFFER;
  // Without auto_offset the offset is a parameter, not learned: a different one is foreign.
  if (state->auto_offset == 0 && !(value == state->offset)) return QMX_STATUS_CORRUPT_BUFFER;
  state->fitted_offset = value;
  state->fitted = 1;
  return QMX_STATUS_OK;
}

// ---- Typed interface -------------------------------------------------------------------

extern "C" QMX_API qmx_status_t qmx_transform_baseline_center_create(qmx_pp_baseline_handle_t** out) {
  return qmx::pp::create_boxed<qmx_pp_baseline_handle_t, qmx_pp_baseline_state_t>(
      out, true, [] { return qmx_pp_baseline_state_new(); }, qmx_pp_baseline_state_free);
}

extern "C" QMX_API void qmx_transform_baseline_center_destroy(qmx_pp_baseline_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_baseline_state_free);
}

extern "C" QMX_API qmx_status_t qmx_transform_baseline_center_fit(qmx_pp_baseline_handle_t* handle,
                                                                  qmx_matrix_view_t X) {
  // The baseline kernel reads every value without testing for NaN or infinity, so this fit
  // declares kValues, unlike the logarithm's.
  return qmx::pp::fit_boxed(handle, X, qmx_pp_baseline_state_fit, qmx::pp::FitReads::kValues);
}

QMX_TYPED_TRANSFORM(qmx_transform_baseline_center_transform, qmx_pp_baseline_handle_t) {
  return qmx::pp::transform_boxed(ViewOrder::kB, handle, X, out, qmx_pp_baseline_state_apply);
}

extern "C" QMX_API qmx_status_t qmx_transform_baseline_center_inverse_transform(qmx_pp_baseline_handle_t* handle,
                                                                                qmx_matrix_view_t X,
                                                                                qmx_matrix_view_t out) {
  return qmx::pp::transform_boxed(ViewOrder::kB, handle, X, out, qmx_pp_baseline_state_inverse_apply).status;
}

extern "C" QMX_API qmx_status_t qmx_transform_baseline_center_is_fitted(const qmx_pp_baseline_handle_t* handle,
                                                                        int32_t* out) {
  return qmx::pp::is_fitted_boxed(handle, out, qmx_pp_baseline_state_is_fitted);
}

extern "C" QMX_API qmx_status_t qmx_transform_log_transform_create(qmx_pp_log_handle_t** out, double base,
                                                                   double offset, int32_t auto_offset,
                                                                   double min_value) {
  // NaN passes both tests: only values known to be unusable are refused.
  const bool params_ok = !(base < 0.0) && base != 1.0 && !(min_value <= 0.0);
  // Base 1 is refused because its logarithm, 0, would be the divisor, while base 0 passes as the
  // natural logarithm. A min_value of 0 or less has no finite logarithm to serve as the floor.
  return qmx::pp::create_boxed<qmx_pp_log_handle_t, qmx_pp_log_state_t>(
      out, params_ok, [&] { return qmx_pp_log_state_new(auto_offset, base, offset, min_value); },
      qmx_pp_log_state_free);
}

extern "C" QMX_API void qmx_transform_log_transform_destroy(qmx_pp_log_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_log_state_free);
}

extern "C" QMX_API qmx_status_t qmx_transform_log_transform_fit(qmx_pp_log_handle_t* handle, qmx_matrix_view_t X) {
  // The kernel reads the values only for its automatic offset, and tests them there.
  return qmx::pp::fit_boxed(handle, X, qmx_pp_log_state_fit, qmx::pp::FitReads::kShape);
}

QMX_TYPED_TRANSFORM(qmx_transform_log_transform_transform, qmx_pp_log_handle_t) {
  // Create passes a NaN base, offset or min_value, which reaches every output.
  return qmx::pp::transform_boxed(
      ViewOrder::kB, handle, X, out, qmx_pp_log_apply,
      qmx::pp::output_params(&qmx_pp_log_state_t::base, &qmx_pp_log_state_t::offset, &qmx_pp_log_state_t::min_value));
}

extern "C" QMX_API qmx_status_t qmx_transform_log_transform_is_fitted(const qmx_pp_log_handle_t* handle, int32_t* out) {
  return qmx::pp::is_fitted_boxed(handle, out, qmx_pp_log_state_is_fitted);
}

// ---- State thunks of the estimator adapters --------------------------------------------

namespace qmx::estimator {

// The save and load thunks share one name and are told apart by the handle's type. They follow
// handle->state without a null test, so the handle must hold a state.
qmx_status_t kernel_save(const qmx_pp_baseline_handle_t* handle, qmx_state_writer_s* writer) {
  return qmx_pp_baseline_state_save(handle->state, writer);
}

qmx_status_t kernel_load(qmx_pp_baseline_handle_t* handle, qmx_state_reader_s* reader, int64_t n_features) noexcept {
  return qmx_pp_baseline_state_load(handle->state, reader, n_features);
}

qmx_status_t kernel_save(const qmx_pp_log_handle_t* handle, qmx_state_writer_s* writer) {
  return qmx_pp_log_state_save(handle->state, writer);
}

qmx_status_t kernel_load(qmx_pp_log_handle_t* handle, qmx_state_reader_s* reader, int64_t n_features) noexcept {
  return qmx_pp_log_state_load(handle->state, reader, n_features);
}

}  // namespace qmx::estimator

// Crop and the resample transformer: stateless width-changing kernels and their typed
// interface.
#include "preprocessing/resampling.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/alloc.hpp"
#include "preprocessing/typed_entries.hpp"

namespace {

// Copies `rows` rows of `width` values; rows are contiguous in both arrays. memmove so
// that a row moving left within the same buffer stays intact.
void copy_rows(const double* X, int64_t x_stride, int64_t offset, int64_t rows, int64_t width, double* out) noexcept {
  if (width == 0) return;
  const size_t bytes = static_cast<size_t>(width) * sizeof(double);
  // Rows go in ascending order, which matters when out is X: each destination starts at or before
  // its source and ends before the next row's source. With stride 5, offset 1 and width 3, row 1
  // moves from elements 6..8 to 3..5, while row 2 still waits at 11..13.
  for (int64_t i = 0; i < rows; ++i) std::memmove(out + i * width, X + i * x_stride + offset, bytes);
}

// End of the crop window for `cols` input columns (the start is the state's).
int64_t crop_end(const qmx_pp_crop_state_t* state, int64_t cols) noexcept {
  // An end of -1 means up to the last column, and an end past the input is clipped: end 10 on 6
  // columns gives 6.
  return (state->end == -1 || state->end > cols) ? cols : state->end;
}

// 0, 1/(n-1) * j, ..., 1: n equally spaced points of [0, 1] (n >= 2).
void unit_grid(double* g, int64_t n) noexcept {
  // Needs n >= 2, since n = 1 would divide by zero.
  const double step = 1.0 / static_cast<double>(n - 1);
  g[0] = 0.0;
  for (int64_t j = 1; j < n - 1; ++j) g[j] = step * static_cast<double>(j);
  // Set outright rather than as step * (n - 1), which may round away from 1, so grids of different
  // lengths share both end points exactly.
  g[n - 1] = 1.0;
}

}  // namespace

// ---- crop --------------------------------------------------------------------------------

qmx_pp_crop_state_t* qmx_pp_crop_state_new(int64_t start, int64_t end) noexcept {
  // As start is at least 0, the second test also refuses every negative end other than -1, along
  // with empty windows such as 4..4.
  if (start < 0 || (end != -1 && start >= end)) return nullptr;
  auto* state = static_cast<qmx_pp_crop_state_t*>(qmx::core::xmalloc(sizeof(qmx_pp_crop_state_t)));
  if (state == nullptr) return nullptr;
  state->start = start;
  state->end = end;
  return state;
}

void qmx_pp_crop_state_free(qmx_pp_crop_state_t* state) noexcept { std::free(state); }

// Gives 0 rather than an error when the window starts at or past the last column.
// qmx_pp_crop_apply is stricter: it refuses a start beyond cols.
int64_t qmx_pp_crop_output_cols_helper(const qmx_pp_crop_state_t* state, int64_t n_features) noexcept {
  if (state == nullptr || n_features <= 0 || state->start >= n_features) return 0;
  const int64_t e = crop_end(state, n_features);
  return state->start >= e ? 0 : e - state->start;
}

qmx_status_t qmx_pp_crop_apply(const qmx_pp_crop_state_t* state, const double* X, int64_t rows, int64_t cols,
                               int64_t out_cols, double* out) noexcept {
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (cols < 0 || out_cols < 0 || rows < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (cols < state->start) return QMX_STATUS_INVALID_ARGUMENT;
  const int64_t e = crop_end(state, cols);
  // Reached with start equal to cols: start 6 on 6 columns clips the end to 6, an empty window
  // that is valid only with out_cols 0.
  if (state->start >= e) return out_cols == 0 ? QMX_STATUS_OK : QMX_STATUS_SHAPE_MISMATCH;
  if (out_cols != e - state->start) return QMX_STATUS_SHAPE_MISMATCH;
  copy_rows(X, cols, state->start, rows, out_cols, out);
  return QMX_STATUS_OK;
}

// ---- resample transformer ----------------------------------------------------------------

qmx_pp_resample_state_t* qmx_pp_resample_state_new(int64_t num_samples) noexcept {
  // Either -1, which keeps the input width, or at least 2, because unit_grid divides by one less
  // than the count.
  if (num_samples != -1 && num_samples < 2) return nullptr;
  auto* state = static_cast<qmx_pp_resample_state_t*>(qmx::core::xmalloc(sizeof(qmx_pp_resample_state_t)));
  if (state == nullptr) return nullptr;
  state->num_samples = num_samples;
  return state;
}

void qmx_pp_resample_state_free(qmx_pp_resample_state_t* state) noexcept { std::free(state); }

int64_t qmx_pp_resample_output_cols_helper(const qmx_pp_resample_state_t* state, int64_t n_features) noexcept {
  if (state == nullptr) return 0;
  // qmx_pp_resample_apply accepts only this width as its out_cols, so callers size the output from
  // it.
  return state->num_samples == -1 ? n_features : state->num_samples;
}

qmx_status_t qmx_pp_resample_apply(const qmx_pp_resample_state_t* state, const double* X, int64_t rows, int64_t cols,
                                   int64_t out_cols, double* out) noexcept {
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 0 || out_cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  const int64_t m = state->num_samples == -1 ? cols : state->num_samples;
  if (out_cols != m) return QMX_STATUS_SHAPE_MISMATCH;
  if (rows == 0 || m == 0) return QMX_STATUS_OK;
  // At equal widths both grids coincide, so a copy gives the values without rounding. Being ahead
  // of the cols < 2 test, it also lets single-column rows through.
  if (state->num_samples == -1 || m == cols) {
    if (out != X) copy_rows(X, cols, 0, rows, cols, out);
    return QMX_STATUS_OK;
  }
  // One column has no interval to interpolate in, and its grid would divide by zero.
  if (cols < 2) return QMX_STATUS_INVALID_ARGUMENT;

  double* x = qmx::core::xmalloc_array<double>(cols);
  double* t = qmx::core::xmalloc_array<double>(m);
  int64_t* index = qmx::core::xmalloc_array<int64_t>(m);
  // Freeing a null pointer does nothing, so one branch covers any mix of failed allocations.
  if (x == nullptr || t == nullptr || index == nullptr) {
    std::free(x);
    std::free(t);
    std::free(index);
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  unit_grid(x, cols);
  unit_grid(t, m);
  // Right end of each target point's source interval: the first x_i >= t_k, kept in [1, cols - 1].
  for (int64_t k = 0; k < m; ++k) {
    // The positions depend only on the two widths, so one search serves all rows. For cols 3 and m
    // 5, x is 0, 0.5, 1 and t is 0, 0.25, 0.5, 0.75, 1: the search gives 0, 1, 1, 2, 2, and the
    // clamp lifts the first to 1 so that i - 1 stays a valid index.
    const int64_t i = std::lower_bound(x, x + cols, t[k]) - x;
    index[k] = std::clamp<int64_t>(i, 1, cols - 1);
  }
  // Input values are still read after output is written, so here out must not overlap X, unlike in
  // the copy above.
  for (int64_t r = 0; r < rows; ++r) {
    const double* y = X + r * cols;
    double* o = out + r * m;
    for (int64_t k = 0; k < m; ++k) {
      const int64_t i = index[k];
      // The line through the interval's two ends, taken at t_k. With the grids above, the row 10,
      // 20, 40 becomes 10, 15, 20, 30, 40; at t = 0.75 that is (40 - 20) / 0.5 * 0.25 + 20 = 30.
      o[k] = (y[i] - y[i - 1]) / (x[i] - x[i - 1]) * (t[k] - x[i - 1]) + y[i - 1];
    }
  }
  std::free(x);
  std::free(t);
  std::free(index);
  return QMX_STATUS_OK;
}

// ---- typed interface ---------------------------------------------------------------------

extern "C" QMX_API qmx_status_t qmx_transform_crop_create(qmx_pp_crop_handle_t** out, int64_t start, int64_t end) {
  // No separate parameter test is made here: qmx_pp_crop_state_new checks the window itself and
  // returns null for a bad one.
  return qmx::pp::create_boxed<qmx_pp_crop_handle_t, qmx_pp_crop_state_t>(
      out, true, [&] { return qmx_pp_crop_state_new(start, end); }, qmx_pp_crop_state_free,
      QMX_STATUS_INVALID_ARGUMENT);
}

extern "C" QMX_API void qmx_transform_crop_destroy(qmx_pp_crop_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_crop_state_free);
}

extern "C" QMX_API int64_t qmx_transform_crop_output_cols(const qmx_pp_crop_handle_t* handle, int64_t n_features) {
  return handle == nullptr ? 0 : qmx_pp_crop_output_cols_helper(handle->state, n_features);
}

QMX_TYPED_TRANSFORM(qmx_transform_crop_transform, qmx_pp_crop_handle_t) {
  return qmx::pp::transform_boxed_width(handle, X, out, qmx_pp_crop_apply);
}

extern "C" QMX_API qmx_status_t qmx_transform_resample_transformer_create(qmx_pp_resample_handle_t** out,
                                                                          int64_t num_samples) {
  return qmx::pp::create_boxed<qmx_pp_resample_handle_t, qmx_pp_resample_state_t>(
      out, true, [&] { return qmx_pp_resample_state_new(num_samples); }, qmx_pp_resample_state_free,
      QMX_STATUS_INVALID_ARGUMENT);
}

extern "C" QMX_API void qmx_transform_resample_transformer_destroy(qmx_pp_resample_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_resample_state_free);
}

extern "C" QMX_API int64_t qmx_transform_resample_transformer_output_cols(const qmx_pp_resample_handle_t* handle,
                                                                          int64_t n_features) {
  // A null handle reports 0 columns, since this entry has no status to return.
  return handle == nullptr ? 0 : qmx_pp_resample_output_cols_helper(handle->state, n_features);
}

QMX_TYPED_TRANSFORM(qmx_transform_resample_transformer_transform, qmx_pp_resample_handle_t) {
  return qmx::pp::transform_boxed_width(handle, X, out, qmx_pp_resample_apply);
}

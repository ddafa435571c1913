/*
 * Computes derivatives along each row of a row-major matrix by one of four kernels: repeated plain
 * differences, a centred first derivative, that first derivative applied twice, and a smoothed
 * difference across a gap. A kernel's parameters are checked and stored by its state constructor,
 * read by its apply function and released by its free function. The plain difference shortens the
 * rows, so its state must learn the width through fit or load before apply accepts data; the other
 * three keep the width and need no fit. The exported functions wrap the states in handles and pass
 * these kernels to shared typed helpers.
 */
#include "preprocessing/derivatives.hpp"

#include <cstdlib>
#include <cstring>

#include "core/alloc.hpp"
#include "numerics/repeated_sum.hpp"
#include "preprocessing/typed_entries.hpp"

namespace {

using qmx::core::xmalloc_array;

// Allocates a zero-filled T without running a constructor, so T has to be a plain struct for which
// all-zero bytes are valid. The states are released with std::free, which runs no destructor
// either. Callers test the result for null.
template <class T>
T* new_state() noexcept {
  return static_cast<T*>(qmx::core::xcalloc(1, sizeof(T)));
}

bool valid_edge_order(int32_t edge_order) noexcept { return edge_order == 1 || edge_order == 2; }

// Moving average over 2h + 1 samples, the row extended by repeating its end values.
// Each window is summed left to right; the runs of repeated end values go through the
// repeated-block sum, so a segment far longer than the row costs no more than the row.
void moving_average(const double* x, int64_t n, int32_t segment, double* s) noexcept {
  // A window of one sample is the sample itself, so the row is copied. Here and below, s must not
  // overlap x: later windows still read samples whose averages have already been stored.
  if (segment == 1) {
    std::memcpy(s, x, static_cast<size_t>(n) * sizeof(double));
    return;
  }
  // The state constructor admits only odd segments, so the window has h samples on each side of i:
  // segment 5 gives h = 2 and the window i - 2 to i + 2.
  const int64_t h = segment / 2;
  const double divisor = static_cast<double>(segment);
  for (int64_t i = 0; i < n; ++i) {
    double sum = 0.0;
    // The whole window lies inside the row, so no end value is repeated.
    if (i >= h && i + h < n) {
      for (int64_t j = i - h; j <= i + h; ++j) sum += x[j];
    } else {
      // The window is cut into the part inside the row and the parts beyond each end. With n = 4,
      // h = 3 and i = 1 it spans -2 to 4: first = 0 and last = 3, so x[0] is added 2 extra times,
      // the four samples once, and x[3] once more, which makes the 7 terms that the divisor
      // counts.
      const int64_t first = i - h > 0 ? i - h : 0;
      const int64_t last = i + h < n - 1 ? i + h : n - 1;
      // The running sum goes in and comes back, which keeps the left-to-right order of addition.
      // The repeat count is 0 when the window does not cross this end.
      sum = qmx::numerics::repeated_block_sum(sum, &x[0], 1, first - (i - h));
      for (int64_t j = first; j <= last; ++j) sum += x[j];
      sum = qmx::numerics::repeated_block_sum(sum, &x[n - 1], 1, (i + h) - last);
    }
    s[i] = sum / divisor;
  }
}

// (s[i + g] - s[i - g]) / (2 g delta), indices clamped to the row.
void gap_difference(const double* s, int64_t n, int32_t gap, double delta, double* d) noexcept {
  // The divisor stays at the full width 2 g delta even where an index is clamped, which matches a
  // row extended by its end values. For 0, 1, 2, 3 with gap 1 and delta 1, the first entry is (1 -
  // 0) / 2 = 0.5 while the inner ones are 1.
  const double denominator = 2.0 * static_cast<double>(gap) * delta;
  for (int64_t i = 0; i < n; ++i) {
    // The sum is formed in 64 bits, so a large gap cannot overflow it. Once gap reaches n - 1,
    // both indices clamp for each i and the row becomes one constant, (last - first) /
    // denominator.
    const int64_t hi = i + gap < n ? i + gap : n - 1;
    const int64_t lo = i - gap > 0 ? i - gap : 0;
    d[i] = (s[hi] - s[lo]) / denominator;
  }
}

// One row of the first derivative into d (d must not alias x).
void first_derivative_row(const double* x, int64_t n, double delta, int32_t edge_order, double* d) noexcept {
  const double two_delta = 2.0 * delta;
  // Runs zero times for a row of two samples, which leaves only the two end formulas.
  for (int64_t i = 1; i + 1 < n; ++i) d[i] = (x[i + 1] - x[i - 1]) / two_delta;
  // Reads x[1] and x[n - 2], so it needs two samples; the other branch needs three.
  // check_first_derivative_sizes refuses shorter rows before this function is reached.
  if (edge_order == 1) {
    d[0] = (x[1] - x[0]) / delta;
    d[n - 1] = (x[n - 1] - x[n - 2]) / delta;
  } else {
    // Second-order one-sided differences: exact on quadratics.
    d[0] = (-3.0 * x[0] + 4.0 * x[1] - x[2]) / two_delta;
    // Mirror image of the left-end formula with the signs reversed. For the squares 0, 1, 4 and
    // delta 1 the left end gives (0 + 4 - 4) / 2 = 0 and the right end (12 - 4 + 0) / 2 = 4, the
    // slopes of x squared at 0 and 2.
    d[n - 1] = (3.0 * x[n - 1] - 4.0 * x[n - 2] + x[n - 3]) / two_delta;
  }
}

// The shared size tests of the first and second derivative; `done` when there is no work.
qmx_status_t check_first_derivative_sizes(const void* state, const double* X, int64_t rows, int64_t cols,
                                          const double* out, int32_t edge_order, bool* done) noexcept {
  *done = false;
  // Has to come first: for a null state the callers pass edge_order 0, which has no meaning in the
  // width test below.
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  // An empty matrix succeeds before the width is judged, so 0 rows of 1 column is not an error.
  // The status alone cannot tell the caller to skip the work, hence the separate flag.
  if (rows == 0 || cols == 0) {
    *done = true;
    return QMX_STATUS_OK;
  }
  // These are the fewest samples the end formulas read: three for edge order 2, two for edge order
  // 1.
  if ((edge_order == 2 && cols <= 2) || (edge_order == 1 && cols == 1)) return QMX_STATUS_INVALID_ARGUMENT;
  return QMX_STATUS_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// derivate

qmx_pp_derivate_state_t* qmx_pp_derivate_state_new(int32_t order, double delta) noexcept {
  // A negative delta is accepted and flips the sign of odd orders. The upper limit on order
  // depends on the width, so it is tested in fit and load.
  if (order < 1 || delta == 0.0) return nullptr;
  auto* state = new_state<qmx_pp_derivate_state_t>();
  if (state == nullptr) return nullptr;
  state->order = order;
  state->delta = delta;
  state->fitted = 0;
  state->n_features = 0;
  return state;
}

void qmx_pp_derivate_state_free(qmx_pp_derivate_state_t* state) noexcept { std::free(state); }

int32_t qmx_pp_derivate_state_is_fitted(const qmx_pp_derivate_state_t* state) noexcept {
  return state != nullptr && state->fitted != 0 ? 1 : 0;
}

// Learns only the width; the values and the row count are ignored.
qmx_status_t qmx_pp_derivate_state_fit(qmx_pp_derivate_state_t* state, const double* /*X*/, int64_t /*rows*/,
                                       int64_t cols) noexcept {
  if (state == nullptr) return QMX_STATUS_NULL_POINTER;
  // Each difference shortens the row by one, so order 2 needs at least 3 columns. A refused width
  // returns before the state is touched, so an earlier fit stays in force.
  if (state->order >= cols) return QMX_STATUS_INVALID_ARGUMENT;
  state->n_features = cols;
  state->fitted = 1;
  return QMX_STATUS_OK;
}

// Gives 0 instead of a negative or meaningless width when nothing would remain. Order 0 is
// answered with n_features, although the state constructor refuses that order.
int64_t qmx_pp_derivate_output_cols_helper(int32_t order, int64_t n_features) noexcept {
  if (order < 0 || n_features < 1 || order >= n_features) return 0;
  return n_features - order;
}

// Reads state without a null test, so the caller must check it, as kernel_output_cols does.
int64_t qmx_pp_derivate_state_output_cols(const qmx_pp_derivate_state_t* state, int64_t n_features) noexcept {
  return qmx_pp_derivate_output_cols_helper(state->order, n_features);
}

qmx_status_t qmx_pp_derivate_state_apply(const qmx_pp_derivate_state_t* state, const double* X, int64_t rows,
                                         int64_t cols, int64_t out_cols, double* out) noexcept {
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  // Tested before the widths, because n_features is still 0 in a state that was never fitted and
  // would otherwise show up as a shape mismatch.
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  if (rows < 0 || cols < 0 || out_cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (cols != state->n_features) return QMX_STATUS_SHAPE_MISMATCH;
  // The output width must match exactly: 10 columns at order 3 need out_cols = 7.
  if (out_cols != cols - state->order) return QMX_STATUS_SHAPE_MISMATCH;
  if (rows == 0 || cols == 0 || out_cols == 0) return QMX_STATUS_OK;

  // The divisor is delta to the power order, applied once after all differences: delta 0.5 and
  // order 2 give 0.25.
  double scale = 1.0;
  for (int32_t k = 0; k < state->order; ++k) scale *= state->delta;
  // One row of scratch space, refilled for each row, because the differences overwrite their input
  // and X is const.
  double* work = xmalloc_array<double>(cols);
  if (work == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  for (int64_t r = 0; r < rows; ++r) {
    std::memcpy(work, X + r * cols, static_cast<size_t>(cols) * sizeof(double));
    // Makes order passes, each one entry shorter than the last. Going upwards in place works
    // because work[i + 1] is read before the next step replaces it. For 1, 4, 9, 16 at order 2 the
    // first pass leaves 3, 5, 7 and the second 2, 2, which fills the two output columns.
    for (int64_t len = cols; len > cols - state->order; --len) {
      for (int64_t i = 0; i + 1 < len; ++i) work[i] = work[i + 1] - work[i];
    }
    // Output rows are packed at out_cols, not at the input's stride cols.
    double* dst = out + r * out_cols;
    for (int64_t j = 0; j < out_cols; ++j) dst[j] = work[j] / scale;
  }
  std::free(work);
  return QMX_STATUS_OK;
}

// Writes nothing itself and only confirms that there is a fit to save; load receives the width as
// an argument.
qmx_status_t qmx_pp_derivate_state_save(const qmx_pp_derivate_state_t* state, qmx_state_writer_s* /*writer*/) noexcept {
  if (state == nullptr || state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_derivate_state_load(qmx_pp_derivate_state_t* state, qmx_state_reader_s* /*reader*/,
                                        int64_t n_features) noexcept {
  // Holds a loaded width to the same rule as fit, so a fitted state has n_features above order and
  // apply has at least one output column. Order and delta are not restored here: they must already
  // be in the state.
  if (state == nullptr || n_features <= state->order) return QMX_STATUS_CORRUPT_BUFFER;
  state->n_features = n_features;
  state->fitted = 1;
  return QMX_STATUS_OK;
}

// ---------------------------------------------------------------------------------------
// first and second derivative

qmx_pp_first_derivative_state_t* qmx_pp_first_derivative_state_new(double delta, int32_t edge_order) noexcept {
  if (delta == 0.0 || !valid_edge_order(edge_order)) return nullptr;
  auto* state = new_state<qmx_pp_first_derivative_state_t>();
  if (state == nullptr) return nullptr;
  state->delta = delta;
  state->edge_order = edge_order;
  return state;
}

void qmx_pp_first_derivative_state_free(qmx_pp_first_derivative_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_pp_first_derivative_state_apply(const qmx_pp_first_derivative_state_t* state, const double* X,
                                                 int64_t rows, int64_t cols, double* out) noexcept {
  bool done = false;
  // The edge order is read only when state is non-null, since this argument is evaluated before
  // the null test inside the call.
  const qmx_status_t s =
      check_first_derivative_sizes(state, X, rows, cols, out, state != nullptr ? state->edge_order : 0, &done);
  if (s != QMX_STATUS_OK || done) return s;
  // The row is built aside and copied, so out may be X.
  double* work = xmalloc_array<double>(cols);
  if (work == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  for (int64_t r = 0; r < rows; ++r) {
    first_derivative_row(X + r * cols, cols, state->delta, state->edge_order, work);
    std::memcpy(out + r * cols, work, static_cast<size_t>(cols) * sizeof(double));
  }
  std::free(work);
  return QMX_STATUS_OK;
}

qmx_pp_second_derivative_state_t* qmx_pp_second_derivative_state_new(double delta, int32_t edge_order) noexcept {
  if (delta == 0.0 || !valid_edge_order(edge_order)) return nullptr;
  auto* state = new_state<qmx_pp_second_derivative_state_t>();
  if (state == nullptr) return nullptr;
  state->delta = delta;
  state->edge_order = edge_order;
  return state;
}

void qmx_pp_second_derivative_state_free(qmx_pp_second_derivative_state_t* state) noexcept { std::free(state); }

// Applies the first derivative twice, so away from the ends the result is (x[i + 2] - 2 x[i] + x[i
// - 2]) / (4 delta^2). With edge order 2 and delta 1 the squares 0, 1, 4, 9, 16 become 0, 2, 4, 6,
// 8 and then 2 in each column.
qmx_status_t qmx_pp_second_derivative_state_apply(const qmx_pp_second_derivative_state_t* state, const double* X,
                                                  int64_t rows, int64_t cols, double* out) noexcept {
  bool done = false;
  const qmx_status_t s =
      check_first_derivative_sizes(state, X, rows, cols, out, state != nullptr ? state->edge_order : 0, &done);
  if (s != QMX_STATUS_OK || done) return s;
  int64_t count = 0;
  // The intermediate result covers the whole matrix, not one row, so its element count is checked
  // for overflow, which is reported as out of memory.
  if (!qmx::core::checked_mul(rows, cols, &count)) return QMX_STATUS_OUT_OF_MEMORY;
  double* first = xmalloc_array<double>(count);
  if (first == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  // Delta and edge order already passed the same tests when this state was created, so a null here
  // means that the allocation failed.
  qmx_pp_first_derivative_state_t* d1 = qmx_pp_first_derivative_state_new(state->delta, state->edge_order);
  if (d1 == nullptr) {
    std::free(first);
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  // The first pass finishes in its own buffer before out is written, so out may be X. The second
  // pass is skipped if the first fails, and both paths reach the two frees below.
  qmx_status_t status = qmx_pp_first_derivative_state_apply(d1, X, rows, cols, first);
  if (status == QMX_STATUS_OK) status = qmx_pp_first_derivative_state_apply(d1, first, rows, cols, out);
  qmx_pp_first_derivative_state_free(d1);
  std::free(first);
  return status;
}

// ---------------------------------------------------------------------------------------
// Norris-Williams

qmx_pp_norris_williams_state_t* qmx_pp_norris_williams_state_new(int32_t segment, int32_t gap,
                                                                 int32_t derivative_order, double delta) noexcept {
  // An even segment has no centre sample, and the moving average depends on one.
  if (segment < 1 || segment % 2 == 0 || gap < 1 || (derivative_order != 1 && derivative_order != 2) ||
      delta == 0.0) {
    return nullptr;
  }
  auto* state = new_state<qmx_pp_norris_williams_state_t>();
  if (state == nullptr) return nullptr;
  state->segment = segment;
  state->gap = gap;
  state->derivative_order = derivative_order;
  state->delta = delta;
  return state;
}

void qmx_pp_norris_williams_state_free(qmx_pp_norris_williams_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_pp_norris_williams_state_apply(const qmx_pp_norris_williams_state_t* state, const double* X,
                                                int64_t rows, int64_t cols, double* out) noexcept {
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  // There is no minimum width: in a single column both gap indices clamp to the same sample and
  // the difference is 0.
  if (rows == 0 || cols == 0) return QMX_STATUS_OK;
  int64_t both = 0;
  // One allocation holds two row buffers, the smoothed row s followed by the differences d, so a
  // single free releases both.
  if (!qmx::core::checked_mul(cols, 2, &both)) return QMX_STATUS_OUT_OF_MEMORY;
  double* work = xmalloc_array<double>(both);
  if (work == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  double* s = work;
  double* d = work + cols;
  for (int64_t r = 0; r < rows; ++r) {
    moving_average(X + r * cols, cols, state->segment, s);
    gap_difference(s, cols, state->gap, state->delta, d);
    // The second order smooths and differences the first result again, which divides by 2 g delta
    // twice. The buffers swap roles, so neither helper reads the array it is writing.
    if (state->derivative_order == 2) {
      moving_average(d, cols, state->segment, s);
      gap_difference(s, cols, state->gap, state->delta, d);
    }
    // The row of X has been fully read by now, so writing the result over it is harmless when out
    // is X.
    std::memcpy(out + r * cols, d, static_cast<size_t>(cols) * sizeof(double));
  }
  std::free(work);
  return QMX_STATUS_OK;
}

// ---------------------------------------------------------------------------------------
// Typed interface

using qmx::pp::create_boxed;
using qmx::pp::destroy_boxed;
using qmx::pp::transform_boxed;
using qmx::pp::ViewOrder;

// Create passes a NaN delta, which makes every output NaN.
template <class State>
constexpr auto finite_delta() noexcept {
  return qmx::pp::output_params(&State::delta);
}

extern "C" QMX_API qmx_status_t qmx_transform_derivative_create(qmx_pp_derivate_handle_t** out, int32_t order,
                                                                double delta) {
  // The flag repeats the tests of the state constructor, whose null result does not tell a bad
  // argument from a failed allocation. A change to one set of tests has to be made in the other.
  return create_boxed<qmx_pp_derivate_handle, qmx_pp_derivate_state_t>(
      out, order >= 1 && delta != 0.0, [&] { return qmx_pp_derivate_state_new(order, delta); },
      qmx_pp_derivate_state_free);
}

extern "C" QMX_API void qmx_transform_derivative_destroy(qmx_pp_derivate_handle_t* handle) {
  destroy_boxed(handle, qmx_pp_derivate_state_free);
}

extern "C" QMX_API qmx_status_t qmx_transform_derivative_fit(qmx_pp_derivate_handle_t* handle, qmx_matrix_view_t X) {
  // Declares that only the shape of X is read, which holds as long as the fit kernel ignores its
  // data pointer.
  return qmx::pp::fit_boxed(handle, X, qmx_pp_derivate_state_fit, qmx::pp::FitReads::kShape);
}

// The output is shorter than the input: rows are compared here, widths by the kernel.
QMX_TYPED_TRANSFORM(qmx_transform_derivative_transform, qmx_pp_derivate_handle_t) {
  return qmx::pp::transform_boxed_width(handle, X, out, qmx_pp_derivate_state_apply,
                                        finite_delta<qmx_pp_derivate_state_t>());
}

// Needs no handle, so a caller can size the output from the order and width alone; 0 means that
// the pair leaves no columns.
extern "C" QMX_API int64_t qmx_transform_derivative_output_cols(int32_t order, int64_t n_features) {
  return qmx_pp_derivate_output_cols_helper(order, n_features);
}

extern "C" QMX_API qmx_status_t qmx_transform_first_derivative_create(qmx_pp_first_derivative_handle_t** out,
                                                                      double delta, int32_t edge_order) {
  return create_boxed<qmx_pp_first_derivative_handle, qmx_pp_first_derivative_state_t>(
      out, delta != 0.0 && valid_edge_order(edge_order),
      [&] { return qmx_pp_first_derivative_state_new(delta, edge_order); }, qmx_pp_first_derivative_state_free);
}

extern "C" QMX_API void qmx_transform_first_derivative_destroy(qmx_pp_first_derivative_handle_t* handle) {
  destroy_boxed(handle, qmx_pp_first_derivative_state_free);
}

QMX_TYPED_TRANSFORM(qmx_transform_first_derivative_transform, qmx_pp_first_derivative_handle_t) {
  return transform_boxed(ViewOrder::kB, handle, X, out, qmx_pp_first_derivative_state_apply,
                         finite_delta<qmx_pp_first_derivative_state_t>());
}

extern "C" QMX_API qmx_status_t qmx_transform_second_derivative_create(qmx_pp_second_derivative_handle_t** out,
                                                                       double delta, int32_t edge_order) {
  return create_boxed<qmx_pp_second_derivative_handle, qmx_pp_second_derivative_state_t>(
      out, delta != 0.0 && valid_edge_order(edge_order),
      [&] { return qmx_pp_second_derivative_state_new(delta, edge_order); }, qmx_pp_second_derivative_state_free);
}

extern "C" QMX_API void qmx_transform_second_derivative_destroy(qmx_pp_second_derivative_handle_t* handle) {
  destroy_boxed(handle, qmx_pp_second_derivative_state_free);
}

QMX_TYPED_TRANSFORM(qmx_transform_second_derivative_transform, qmx_pp_second_derivative_handle_t) {
  return transform_boxed(ViewOrder::kB, handle, X, out, qmx_pp_second_derivative_state_apply,
                         finite_delta<qmx_pp_second_derivative_state_t>());
}

extern "C" QMX_API qmx_status_t qmx_transform_norris_williams_create(qmx_pp_norris_williams_handle_t** out,
                                                                     int32_t segment, int32_t gap,
                                                                     int32_t derivative_order, double delta) {
  // The same limits as in the state constructor, which states them in the negated form; the two
  // must stay in step.
  const bool ok = segment >= 1 && segment % 2 == 1 && gap >= 1 && (derivative_order == 1 || derivative_order == 2) &&
                  delta != 0.0;
  return create_boxed<qmx_pp_norris_williams_handle, qmx_pp_norris_williams_state_t>(
      out, ok, [&] { return qmx_pp_norris_williams_state_new(segment, gap, derivative_order, delta); },
      qmx_pp_norris_williams_state_free);
}

extern "C" QMX_API void qmx_transform_norris_williams_destroy(qmx_pp_norris_williams_handle_t* handle) {
  destroy_boxed(handle, qmx_pp_norris_williams_state_free);
}

QMX_TYPED_TRANSFORM(qmx_transform_norris_williams_transform, qmx_pp_norris_williams_handle_t) {
  return transform_boxed(ViewOrder::kB, handle, X, out, qmx_pp_norris_williams_state_apply,
                         finite_delta<qmx_pp_norris_williams_state_t>());
}

// ---------------------------------------------------------------------------------------
// State thunks

namespace qmx::estimator {

// A handle whose state is null is left to the save kernel, which answers that it is not fitted.
qmx_status_t kernel_save(const qmx_pp_derivate_handle_t* handle, qmx_state_writer_s* writer) noexcept {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx_pp_derivate_state_save(handle->state, writer);
}

// A null state inside the handle is reported by the load kernel as a corrupt buffer.
qmx_status_t kernel_load(qmx_pp_derivate_handle_t* handle, qmx_state_reader_s* reader, int64_t n_features) noexcept {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx_pp_derivate_state_load(handle->state, reader, n_features);
}

// There is no status to return here, so a null handle or state gives 0, the same answer as an
// order too large for the width.
int64_t kernel_output_cols(const qmx_pp_derivate_handle_t* handle, int64_t n_features) noexcept {
  if (handle == nullptr || handle->state == nullptr) return 0;
  return qmx_pp_derivate_state_output_cols(handle->state, n_features);
}

}  // namespace qmx::estimator

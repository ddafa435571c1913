/*
 * Distorts the rows of a matrix at random, either by multiplying a row by a piecewise linear gain
 * curve or by resampling it at displaced axis positions. A constructor checks its parameters and
 * stores them with the engine pointer and an optional private axis; the apply functions read that
 * state and change nothing in it but the engine's position. Each apply first calls warp_start,
 * which settles every refusal and the scratch memory, then handles rows in order: draw, build the
 * curve or query positions, write the output row. The exported functions at the end wrap each
 * state in a handle and pass the matching constructor, kernel and free function to shared helpers.
 */
#include "augmentation/warps.hpp"

#include <cstdlib>
#include <cstring>

#include "augmentation/draws.hpp"
#include "augmentation/frame.hpp"
#include "augmentation/kernel_support.hpp"
#include "augmentation/signal.hpp"
#include "core/c_scratch.hpp"
#include "virazo/augmentation.h"

using qmx::core::CArray;

namespace {

// Builds a state from `init` with its own copy of the axis (none for a null axis). Null for
// a null engine, refused parameters, an axis that is empty, not finite or decreasing (rows
// are resampled along it), or no memory.
template <class State>
State* warp_state_new(qmx_rng_pcg64* rng, bool params_ok, const double* axis, int64_t n, State init) noexcept {
  // The caller works out params_ok from its own bounds, so this one template serves all four state
  // types.
  if (rng == nullptr || !params_ok) return nullptr;
  CArray<double> copy;
  // With a null axis n is not looked at, and the state keeps axis_len 0.
  if (axis != nullptr) {
    if (n < 1 || !qmx::aug::axis_sorted(axis, n)) return nullptr;
    copy = CArray<double>(n, false);
    if (!copy) return nullptr;
    std::memcpy(copy.get(), axis, static_cast<size_t>(n) * sizeof(double));
  }
  // Until release below, copy still owns this memory and the state only points to it.
  init.axis = copy.get();
  init.axis_len = axis != nullptr ? n : 0;
  State* state = qmx::aug::malloc_state(init);
  // Ownership moves only once the state exists. If malloc_state fails, copy frees the array on
  // return; without the release, a successful state would be left pointing at freed memory.
  if (state != nullptr) copy.release();
  return state;
}

template <class State>
void warp_state_free(State* state) noexcept {
  if (state == nullptr) return;
  // The axis goes first because its pointer lives inside the state. It may be null, which
  // std::free ignores. The engine is borrowed and stays with the caller.
  std::free(state->axis);
  std::free(state);
}

// What one apply works with: the axis (the state's, or the column index), a copy of the row
// being resampled when out is X, and `work_len` doubles for the kernel.
struct Frame {
  // Owns the single allocation that row_copy and work point into, as does axis when it is the
  // column index, so those pointers last only as long as the Frame.
  CArray<double> buffer;
  const double* axis = nullptr;
  double* row_copy = nullptr;  // null when out is not X
  double* work = nullptr;
};

// The common checks and scratch, all before any draw: 2, 1, 0 with *empty, 3 for an axis of
// another length, 9 for no scratch. `resamples`: the kernel reads the whole input row for
// each output value, so out == X needs a copy of the row.
template <class State>
qmx_status_t warp_start(const State* state, const double* X, int64_t rows, int64_t cols, const double* out,
                        int64_t work_len, bool resamples, Frame* f, bool* empty) noexcept {
  const bool have = state != nullptr && state->rng != nullptr && X != nullptr && out != nullptr;
  // An empty matrix comes back as an OK status with *empty set and no scratch, so callers must
  // test both before touching the Frame.
  if (const qmx_status_t s = qmx::aug::kernel_start(have, rows, cols, empty); s != QMX_STATUS_OK || *empty) return s;
  if (state->axis != nullptr && state->axis_len != cols) return QMX_STATUS_SHAPE_MISMATCH;
  // The index is written only when the state has no axis. For 5 columns, no axis, out equal to X
  // and a shift kernel, the total is 5 + 5 + 5 = 15 doubles; with a stored axis and a separate out
  // it is 5.
  const int64_t index_len = state->axis == nullptr ? cols : 0;
  const int64_t copy_len = resamples && out == X ? cols : 0;
  int64_t total = 0;
  // A sum too large for 64 bits is reported like a failed allocation, since no such buffer could
  // exist.
  if (!qmx::core::checked_add(index_len, copy_len, &total) || !qmx::core::checked_add(total, work_len, &total)) {
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  f->buffer = CArray<double>(total, false);
  if (!f->buffer) return QMX_STATUS_OUT_OF_MEMORY;
  double* p = f->buffer.get();
  if (state->axis != nullptr) {
    f->axis = state->axis;
  } else {
    // Without an axis, positions count columns: 4 columns give 0, 1, 2, 3, and a shift of 0.5 then
    // means half a column.
    for (int64_t j = 0; j < cols; ++j) p[j] = static_cast<double>(j);
    f->axis = p;
    p += cols;
  }
  // The buffer is laid out as index, row copy, work. p steps over each part that is present, so
  // these steps must match the lengths summed above.
  if (copy_len > 0) {
    f->row_copy = p;
    p += cols;
  }
  f->work = p;
  return QMX_STATUS_OK;
}

// The input row to resample: X's own, or a copy when out overwrites it.
const double* input_row(const Frame& f, const double* x, int64_t cols) noexcept {
  // Call this for each row before writing its output. The copy is reused, so the returned pointer
  // holds this row only until the next call.
  if (f.row_copy == nullptr) return x;
  std::memcpy(f.row_copy, x, static_cast<size_t>(cols) * sizeof(double));
  return f.row_copy;
}

// At least two control points, and no more per row than kMaxPerRow: each row draws one value
// per point.
bool control_points_ok(int32_t n) noexcept { return n > 1 && qmx::aug::within_row_limit(n); }

// K control points evenly spaced from the first to the last axis value.
void control_points(const double* a, int64_t cols, int64_t K, double* cp) noexcept {
  // control_points_ok guarantees K of at least 2, so the divisor is never zero. An axis from 1000
  // to 1100 with K = 5 gives a step of 25 and points at 1000, 1025, 1050, 1075 and 1100.
  const double step = (a[cols - 1] - a[0]) / static_cast<double>(K - 1);
  // Each point is computed from k rather than by adding step repeatedly, so rounding errors do not
  // build up along the axis.
  for (int64_t k = 0; k < K; ++k) cp[k] = static_cast<double>(k) * step + a[0];
}

}  // namespace

qmx_aug_magnitude_warp_state* qmx_aug_magnitude_warp_state_new(qmx_rng_pcg64* rng, int32_t n_control_points,
                                                               const double* axis, int64_t axis_length, double gain_lo,
                                                               double gain_hi) noexcept {
  // A NaN bound makes the comparison false and is refused, while equal bounds pass. The trailing
  // nullptr and 0 are placeholders that warp_state_new fills in, and the initializer order must
  // follow the struct's fields.
  return warp_state_new(rng, control_points_ok(n_control_points) && gain_lo <= gain_hi, axis, axis_length,
                        qmx_aug_magnitude_warp_state{rng, n_control_points, gain_lo, gain_hi, nullptr, 0});
}

qmx_aug_local_warp_state* qmx_aug_local_warp_state_new(qmx_rng_pcg64* rng, int32_t n_control_points, const double* axis,
                                                       int64_t axis_length, double max_shift) noexcept {
  // Zero is accepted; a negative or NaN max_shift fails the comparison. The apply draws from
  // -max_shift to max_shift, so a negative value would turn that interval round.
  return warp_state_new(rng, control_points_ok(n_control_points) && max_shift >= 0.0, axis, axis_length,
                        qmx_aug_local_warp_state{rng, n_control_points, max_shift, nullptr, 0});
}

qmx_aug_wavelength_shift_state* qmx_aug_wavelength_shift_state_new(qmx_rng_pcg64* rng, const double* axis,
                                                                   int64_t axis_length, double shift_lo,
                                                                   double shift_hi) noexcept {
  // Both bounds may be negative, which moves features towards lower axis values; only their order
  // matters here.
  return warp_state_new(rng, shift_lo <= shift_hi, axis, axis_length,
                        qmx_aug_wavelength_shift_state{rng, shift_lo, shift_hi, nullptr, 0});
}

qmx_aug_wavelength_stretch_state* qmx_aug_wavelength_stretch_state_new(qmx_rng_pcg64* rng, const double* axis,
                                                                       int64_t axis_length, double stretch_lo,
                                                                       double stretch_hi) noexcept {
  // The lower bound must be above zero because the apply divides by the drawn factor: zero would
  // give infinite or NaN positions, and a negative factor would mirror the row about the mean.
  return warp_state_new(rng, stretch_lo <= stretch_hi && stretch_lo > 0.0, axis, axis_length,
                        qmx_aug_wavelength_stretch_state{rng, stretch_lo, stretch_hi, nullptr, 0});
}

void qmx_aug_magnitude_warp_state_free(qmx_aug_magnitude_warp_state* state) noexcept { warp_state_free(state); }
void qmx_aug_local_warp_state_free(qmx_aug_local_warp_state* state) noexcept { warp_state_free(state); }
void qmx_aug_wavelength_shift_state_free(qmx_aug_wavelength_shift_state* state) noexcept { warp_state_free(state); }
void qmx_aug_wavelength_stretch_state_free(qmx_aug_wavelength_stretch_state* state) noexcept { warp_state_free(state); }

// Each row's values are drawn as the row comes: nothing else draws in between, so the
// values are those of drawing every row's first, and no rows x K table is needed.

qmx_status_t qmx_aug_magnitude_warp_state_apply(const qmx_aug_magnitude_warp_state* state, const double* X,
                                                int64_t rows, int64_t cols, double* out) noexcept {
  bool empty = false;
  Frame f;
  // K is needed to size the scratch before warp_start has checked state, hence the null test here;
  // warp_start then reports the null pointer.
  const int64_t K = state != nullptr ? state->n_control_points : 0;
  // The work area holds K points, K gains and a curve of cols values: K = 3 and 100 columns need
  // 106 doubles. No row copy is requested, because each output value depends only on the input
  // value in the same place.
  if (const qmx_status_t s = warp_start(state, X, rows, cols, out, 2 * K + cols, false, &f, &empty);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  double* cp = f.work;
  double* gains = cp + K;
  double* curve = gains + K;
  // The points depend only on the axis and K, so one computation serves all rows.
  control_points(f.axis, cols, K, cp);
  for (int64_t i = 0; i < rows; ++i) {
    // The draws run row by row and in order of k. Changing that order would change the output for
    // a given engine state.
    for (int64_t k = 0; k < K; ++k) gains[k] = qmx_aug_uniform(state->rng, state->gain_lo, state->gain_hi);
    // Spreads the K gains over all columns. With gains 0.9 at position 0 and 1.1 at position 10,
    // the curve is 1.0 at position 5.
    qmx_aug_interp_linear(f.axis, cols, cp, gains, K, curve);
    const double* x = X + i * cols;
    double* o = out + i * cols;
    for (int64_t j = 0; j < cols; ++j) o[j] = x[j] * curve[j];
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_aug_local_warp_state_apply(const qmx_aug_local_warp_state* state, const double* X, int64_t rows,
                                            int64_t cols, double* out) noexcept {
  bool empty = false;
  Frame f;
  const int64_t K = state != nullptr ? state->n_control_points : 0;
  // Asks for a row copy when out is X, since an output value may come from columns already
  // overwritten.
  if (const qmx_status_t s = warp_start(state, X, rows, cols, out, 2 * K + cols, true, &f, &empty);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  double* cp = f.work;
  double* shift = cp + K;
  double* query = shift + K;
  control_points(f.axis, cols, K, cp);
  const double* a = f.axis;
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t k = 0; k < K; ++k) shift[k] = qmx_aug_uniform(state->rng, -state->max_shift, state->max_shift);
    // A positive displacement moves features towards higher axis values.
    qmx_aug_interp_linear(a, cols, cp, shift, K, query);
    // query holds the interpolated displacements until this loop turns them into read positions in
    // place. A displacement of 2 makes the output at 10 read the input at 8, so a peak at 8
    // appears at 10.
    for (int64_t j = 0; j < cols; ++j) query[j] = a[j] - query[j];
    const double* x = input_row(f, X + i * cols, cols);
    // The read positions need not ascend. With displacements -8 at 0 and 8 at 10, position a reads
    // from 8 - 0.6a, which runs backwards.
    qmx_aug_interp_linear(query, cols, a, x, cols, out + i * cols);
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_aug_wavelength_shift_state_apply(const qmx_aug_wavelength_shift_state* state, const double* X,
                                                  int64_t rows, int64_t cols, double* out) noexcept {
  bool empty = false;
  Frame f;
  if (const qmx_status_t s = warp_start(state, X, rows, cols, out, cols, true, &f, &empty);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  const double* a = f.axis;
  double* query = f.work;
  for (int64_t i = 0; i < rows; ++i) {
    // One draw per row, so the whole row moves by the same amount.
    const double s = qmx_aug_uniform(state->rng, state->shift_lo, state->shift_hi);
    // With the column index as axis and s = 1.5, output column 4 reads position 2.5, the average
    // of input columns 2 and 3. Columns 0 and 1 read below the axis start and take the first
    // value.
    for (int64_t j = 0; j < cols; ++j) query[j] = a[j] - s;
    const double* x = input_row(f, X + i * cols, cols);
    qmx_aug_interp_linear(query, cols, a, x, cols, out + i * cols);
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_aug_wavelength_stretch_state_apply(const qmx_aug_wavelength_stretch_state* state, const double* X,
                                                    int64_t rows, int64_t cols, double* out) noexcept {
  bool empty = false;
  Frame f;
  if (const qmx_status_t s = warp_start(state, X, rows, cols, out, cols, true, &f, &empty);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  const double* a = f.axis;
  double* query = f.work;
  // The state stores only the axis, so its mean is computed on each apply, once ahead of the rows.
  double sum = 0.0;
  for (int64_t j = 0; j < cols; ++j) sum += a[j];
  // cols is above zero here because warp_start has already sent empty matrices back. This is the
  // mean of the axis values, which on an unevenly spaced axis differs from the middle of its
  // range.
  const double m = sum / static_cast<double>(cols);
  for (int64_t i = 0; i < rows; ++i) {
    // A factor above 1 spreads features away from the mean.
    const double factor = qmx_aug_uniform(state->rng, state->stretch_lo, state->stretch_hi);
    // The mean maps to itself. With m = 100 and factor 2, the output at 110 reads 105, so a
    // feature at 105 lands at 110. With factor 0.5 it reads 120, and positions falling past an end
    // take the end value.
    for (int64_t j = 0; j < cols; ++j) query[j] = (a[j] - m) / factor + m;
    const double* x = input_row(f, X + i * cols, cols);
    qmx_aug_interp_linear(query, cols, a, x, cols, out + i * cols);
  }
  return QMX_STATUS_OK;
}

// ---- exported ----

struct qmx_augmentation_magnitude_warp_s : qmx::aug::Handle<qmx_aug_magnitude_warp_state> {};
// Each warp has its own handle type, so C++ code cannot pass one warp's handle to another's apply
// or destroy by mistake.
struct qmx_augmentation_local_warp_s : qmx::aug::Handle<qmx_aug_local_warp_state> {};
struct qmx_augmentation_wavelength_shift_s : qmx::aug::Handle<qmx_aug_wavelength_shift_state> {};
struct qmx_augmentation_wavelength_stretch_s : qmx::aug::Handle<qmx_aug_wavelength_stretch_state> {};

using qmx::aug::draw_range_ok;
using qmx::aug::Kind;
using qmx::aug::ok_if;

// The axis goes to the kernel's constructor, which keeps its own copy.

extern "C" QMX_API qmx_status_t qmx_augmentation_magnitude_warp_create(qmx_augmentation_magnitude_warp_s** out,
                                                                       qmx_rng_pcg64* rng, int32_t n_control_points,
                                                                       double gain_lo, double gain_hi,
                                                                       const double* wavelengths, int64_t n) {
  // The first lambda checks the gain range and the second builds the state. n_control_points is
  // not part of the range check; the constructor refuses a bad count by returning null. Note that
  // the constructor takes the axis before the bounds.
  return qmx::aug::create_handle(
      Kind::kMagnitudeWarp, out, rng, {wavelengths, n}, [&] { return ok_if(draw_range_ok(gain_lo, gain_hi)); },
      [&] { return qmx_aug_magnitude_warp_state_new(rng, n_control_points, wavelengths, n, gain_lo, gain_hi); },
      qmx_aug_magnitude_warp_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_magnitude_warp_apply(qmx_augmentation_magnitude_warp_s* handle,
                                                                      qmx_matrix_view_t X, qmx_matrix_view_t out) {
  // The kernel named here must take the same state type as the handle holds.
  return qmx::aug::apply_handle(Kind::kMagnitudeWarp, handle, X, nullptr, out,
                                qmx::aug::state_kernel(qmx_aug_magnitude_warp_state_apply));
}

extern "C" QMX_API void qmx_augmentation_magnitude_warp_destroy(qmx_augmentation_magnitude_warp_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_magnitude_warp_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_local_warp_create(qmx_augmentation_local_warp_s** out,
                                                                   qmx_rng_pcg64* rng, int32_t n_control_points,
                                                                   double max_shift, const double* wavelengths,
                                                                   int64_t n) {
  // The range checked is the interval the kernel draws from, so a negative max_shift shows up as
  // reversed bounds: -2 becomes 2 to -2.
  return qmx::aug::create_handle(
      Kind::kLocalWarp, out, rng, {wavelengths, n}, [&] { return ok_if(draw_range_ok(-max_shift, max_shift)); },
      [&] { return qmx_aug_local_warp_state_new(rng, n_control_points, wavelengths, n, max_shift); },
      qmx_aug_local_warp_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_local_warp_apply(qmx_augmentation_local_warp_s* handle,
                                                                  qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kLocalWarp, handle, X, nullptr, out,
                                qmx::aug::state_kernel(qmx_aug_local_warp_state_apply));
}

extern "C" QMX_API void qmx_augmentation_local_warp_destroy(qmx_augmentation_local_warp_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_local_warp_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_wavelength_shift_create(qmx_augmentation_wavelength_shift_s** out,
                                                                         qmx_rng_pcg64* rng, double shift_lo,
                                                                         double shift_hi, const double* wavelengths,
                                                                         int64_t n) {
  return qmx::aug::create_handle(
      Kind::kWavelengthShift, out, rng, {wavelengths, n}, [&] { return ok_if(draw_range_ok(shift_lo, shift_hi)); },
      [&] { return qmx_aug_wavelength_shift_state_new(rng, wavelengths, n, shift_lo, shift_hi); },
      qmx_aug_wavelength_shift_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_wavelength_shift_apply(qmx_augmentation_wavelength_shift_s* handle,
                                                                        qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kWavelengthShift, handle, X, nullptr, out,
                                qmx::aug::state_kernel(qmx_aug_wavelength_shift_state_apply));
}

extern "C" QMX_API void qmx_augmentation_wavelength_shift_destroy(qmx_augmentation_wavelength_shift_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_wavelength_shift_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_wavelength_stretch_create(qmx_augmentation_wavelength_stretch_s** out,
                                                                           qmx_rng_pcg64* rng, double stretch_lo,
                                                                           double stretch_hi, const double* wavelengths,
                                                                           int64_t n) {
  // The range check is shared with warps whose bounds may be negative, so the demand for a
  // positive lower bound rests with the constructor, which returns null otherwise.
  return qmx::aug::create_handle(
      Kind::kWavelengthStretch, out, rng, {wavelengths, n},
      [&] { return ok_if(draw_range_ok(stretch_lo, stretch_hi)); },
      [&] { return qmx_aug_wavelength_stretch_state_new(rng, wavelengths, n, stretch_lo, stretch_hi); },
      qmx_aug_wavelength_stretch_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_wavelength_stretch_apply(qmx_augmentation_wavelength_stretch_s* handle,
                                                                          qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kWavelengthStretch, handle, X, nullptr, out,
                                qmx::aug::state_kernel(qmx_aug_wavelength_stretch_state_apply));
}

// Passing this warp's own free function matters, as it releases the axis copy along with the
// state. The engine given at creation is left to its owner.
extern "C" QMX_API void qmx_augmentation_wavelength_stretch_destroy(qmx_augmentation_wavelength_stretch_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_wavelength_stretch_state_free);
}

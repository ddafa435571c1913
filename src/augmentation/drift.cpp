/*
 * Adds random baseline and scale variation to row-major spectra: a straight line or a polynomial
 * added to a row, or one factor multiplied through it. A state keeps the ranges and a borrowed
 * generator, which must outlive it; every non-empty apply draws fresh per-row values, so repeated
 * calls move along the same random stream. The kernels check their arguments, draw into scratch
 * buffers and only then write the output. The exported functions wrap those states in handles,
 * pairing each create with its range test, constructor and matching free.
 */
#include "augmentation/drift.hpp"

#include <cstdlib>
#include <cstring>

#include "augmentation/draws.hpp"
#include "augmentation/frame.hpp"
#include "augmentation/kernel_support.hpp"
#include "core/c_scratch.hpp"
#include "virazo/augmentation.h"

using qmx::core::CArray;

qmx_aug_linear_drift_state* qmx_aug_linear_drift_state_new(qmx_rng_pcg64* rng, double offset_min, double offset_max,
                                                           double slope_min, double slope_max) noexcept {
  return qmx::aug::malloc_state(qmx_aug_linear_drift_state{rng, offset_min, offset_max, slope_min, slope_max});
}

qmx_aug_path_length_state* qmx_aug_path_length_state_new(qmx_rng_pcg64* rng, double path_length_std,
                                                         double min_path_length) noexcept {
  return qmx::aug::malloc_state(qmx_aug_path_length_state{rng, path_length_std, min_path_length});
}

qmx_aug_poly_drift_state* qmx_aug_poly_drift_state_new(qmx_rng_pcg64* rng, int32_t degree, const double* coeff_min,
                                                       const double* coeff_max) noexcept {
  // The degree comes first because it decides how many entries are read from both arrays.
  if (degree < 0 || !qmx::aug::within_row_limit(degree) || coeff_min == nullptr || coeff_max == nullptr) {
    return nullptr;
  }
  // The degree is widened before the addition, so the sum is done in 64 bits. Degree 3 gives four
  // coefficients, k = 0 to 3.
  const int64_t n = int64_t{degree} + 1;
  for (int64_t k = 0; k < n; ++k) {
    // Equal bounds pass and pin that coefficient to one value.
    if (!(coeff_max[k] >= coeff_min[k])) return nullptr;
  }
  // The copies stay owned by these locals until the state exists, so an early return leaks neither
  // of them.
  CArray<double> lo(n, false);
  CArray<double> hi(n, false);
  if (!lo || !hi) return nullptr;
  std::memcpy(lo.get(), coeff_min, static_cast<size_t>(n) * sizeof(double));
  std::memcpy(hi.get(), coeff_max, static_cast<size_t>(n) * sizeof(double));
  // The state only borrows the two pointers at this point; if its allocation fails, lo and hi
  // still free the arrays.
  auto* state = qmx::aug::malloc_state(qmx_aug_poly_drift_state{rng, degree, lo.get(), hi.get()});
  if (state == nullptr) return nullptr;
  // Ownership moves to the state here. Without both releases the arrays would be freed on return
  // and the state would keep dangling pointers.
  lo.release();
  hi.release();
  return state;
}

void qmx_aug_linear_drift_state_free(qmx_aug_linear_drift_state* state) noexcept { std::free(state); }
void qmx_aug_path_length_state_free(qmx_aug_path_length_state* state) noexcept { std::free(state); }

// The two coefficient arrays go before the struct that holds their addresses. The null test is
// needed because the members are read through state, unlike in the two frees above, which can hand
// null straight to std::free.
void qmx_aug_poly_drift_state_free(qmx_aug_poly_drift_state* state) noexcept {
  if (state == nullptr) return;
  std::free(state->coeff_min);
  std::free(state->coeff_max);
  std::free(state);
}

qmx_status_t qmx_aug_linear_drift_state_apply(const qmx_aug_linear_drift_state* state, const double* X, int64_t rows,
                                              int64_t cols, double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = qmx::aug::state_kernel_start(state, X, rows, cols, out, &empty); s != QMX_STATUS_OK) {
    return s;
  }
  // This stands before the empty return, so a reversed range is reported even for a matrix with no
  // elements.
  if (state->offset_min > state->offset_max || state->slope_min > state->slope_max) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (empty) return QMX_STATUS_OK;
  // All offsets, then all slopes; the slope buffer is allocated only after the offsets are drawn.
  CArray<double> offset(rows, false);
  if (!offset) return QMX_STATUS_OUT_OF_MEMORY;
  // One offset per row, all drawn in a single block. Drawing offset and slope row by row instead
  // would give different spectra for the same seed.
  qmx_aug_rng_uniform_fill(state->rng, offset.get(), static_cast<uint64_t>(rows), state->offset_min, state->offset_max);
  CArray<double> slope(rows, false);
  if (!slope) return QMX_STATUS_OUT_OF_MEMORY;
  qmx_aug_rng_uniform_fill(state->rng, slope.get(), static_cast<uint64_t>(rows), state->slope_min, state->slope_max);
  // Centred on the middle column, so the line's mean over a row is the offset.
  const double centre = static_cast<double>(cols - 1) * 0.5;
  for (int64_t i = 0; i < rows; ++i) {
    const double* x = X + i * cols;
    double* o = out + i * cols;
    const double b = offset.get()[i];
    const double m = slope.get()[i];
    // The slope is per column, not per wavelength. With 5 columns centre is 2, so m = 0.5 adds -1,
    // -0.5, 0, 0.5 and 1 on top of the offset; with 4 columns centre is 1.5 and falls between two
    // columns.
    for (int64_t j = 0; j < cols; ++j) o[j] = (static_cast<double>(j) - centre) * m + (x[j] + b);
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_aug_path_length_state_apply(const qmx_aug_path_length_state* state, const double* X, int64_t rows,
                                             int64_t cols, double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = qmx::aug::state_kernel_start(state, X, rows, cols, out, &empty);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  CArray<double> z(rows, false);
  if (!z) return QMX_STATUS_OUT_OF_MEMORY;
  // A single normal draw per row, so the whole spectrum is scaled alike and its shape is kept.
  qmx_pcg64_engine_standard_normal_fill(state->rng, z.get(), static_cast<uint64_t>(rows));
  for (int64_t i = 0; i < rows; ++i) {
    // With a deviation of 0.1, a draw of -1.5 gives 0.85; a floor of 0.9 then lifts the factor to
    // 0.9, while a floor of 0.5 leaves it at 0.85.
    const double candidate = 1.0 + z.get()[i] * state->path_length_std;
    // The candidate is kept unless it lies below the floor.
    const double factor = candidate < state->min_path_length ? state->min_path_length : candidate;
    const double* x = X + i * cols;
    double* o = out + i * cols;
    for (int64_t j = 0; j < cols; ++j) o[j] = x[j] * factor;
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_aug_poly_drift_state_apply(const qmx_aug_poly_drift_state* state, const double* X, int64_t rows,
                                            int64_t cols, double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = qmx::aug::state_kernel_start(state, X, rows, cols, out, &empty);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  const int64_t terms = int64_t{state->degree} + 1;
  CArray<double> axis(cols, false);
  CArray<double> coeff(terms, rows, false);
  // Both buffers are secured before the first draw, so running out of memory leaves the generator
  // where it was.
  if (!axis || !coeff) return QMX_STATUS_OUT_OF_MEMORY;
  double* t = axis.get();
  // A single column would make the step below divide by zero, so it is placed at the left end of
  // the axis.
  if (cols == 1) {
    t[0] = -1.0;
  } else {
    // Five columns give a step of 0.5 and the axis -1, -0.5, 0, 0.5, 1. The axis follows column
    // numbers, so uneven wavelength spacing has no effect.
    const double step = 2.0 / static_cast<double>(cols - 1);
    for (int64_t j = 0; j < cols; ++j) t[j] = static_cast<double>(j) * step - 1.0;
  }
  // Coefficient-major: every row's constant term first, then every linear term, and so on.
  for (int64_t k = 0; k < terms; ++k) {
    // Block k starts at k * rows, so row i finds its coefficient for t^k at k * rows + i. The
    // evaluation loop below depends on this layout.
    qmx_aug_rng_uniform_fill(state->rng, coeff.get() + k * rows, static_cast<uint64_t>(rows), state->coeff_min[k],
                             state->coeff_max[k]);
  }
  for (int64_t i = 0; i < rows; ++i) {
    const double* x = X + i * cols;
    double* o = out + i * cols;
    for (int64_t j = 0; j < cols; ++j) {
      // The power is built up as the terms are added: p starts at 1 for the constant and gains one
      // factor of t per term. Coefficients 1, 2, 3 at t = 0.5 give 1 + 1 + 0.75 = 2.75.
      double sum = 0.0;
      double p = 1.0;
      for (int64_t k = 0; k < terms; ++k) {
        sum += coeff.get()[k * rows + i] * p;
        p *= t[j];
      }
      o[j] = sum + x[j];
    }
  }
  return QMX_STATUS_OK;
}

// ---- exported ----

struct qmx_augmentation_linear_drift_s : qmx::aug::Handle<qmx_aug_linear_drift_state> {};
// Every handle is a type of its own over the shared template, so the compiler rejects passing one
// augmenter's handle to another's apply or destroy.
struct qmx_augmentation_path_length_s : qmx::aug::Handle<qmx_aug_path_length_state> {};
struct qmx_augmentation_poly_drift_s : qmx::aug::Handle<qmx_aug_poly_drift_state> {};

using qmx::aug::draw_range_ok;
using qmx::aug::Kind;
using qmx::aug::ok_if;

extern "C" QMX_API qmx_status_t qmx_augmentation_linear_drift_create(qmx_augmentation_linear_drift_s** out,
                                                                     qmx_rng_pcg64* rng, double offset_min,
                                                                     double offset_max, double slope_min,
                                                                     double slope_max) {
  return qmx::aug::create_handle(
      Kind::kLinearDrift, out, rng, {},
      [&] {
        // A NaN bound fails the ordering comparisons. The constructor does not test the ranges, so
        // this is where a bad one is caught at creation.
        return ok_if(offset_min <= offset_max && slope_min <= slope_max && draw_range_ok(offset_min, offset_max) &&
                     draw_range_ok(slope_min, slope_max));
      },
      [&] { return qmx_aug_linear_drift_state_new(rng, offset_min, offset_max, slope_min, slope_max); },
      qmx_aug_linear_drift_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_linear_drift_apply(qmx_augmentation_linear_drift_s* handle,
                                                                    qmx_matrix_view_t X, qmx_matrix_view_t out) {
  // The null stands where the edge augmenters pass their wavelengths view; drift works from column
  // positions alone.
  return qmx::aug::apply_handle(Kind::kLinearDrift, handle, X, nullptr, out,
                                qmx::aug::state_kernel(qmx_aug_linear_drift_state_apply));
}

extern "C" QMX_API void qmx_augmentation_linear_drift_destroy(qmx_augmentation_linear_drift_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_linear_drift_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_path_length_create(qmx_augmentation_path_length_s** out,
                                                                    qmx_rng_pcg64* rng, double path_length_std,
                                                                    double min_path_length) {
  // A deviation of zero is accepted and makes each candidate exactly 1, whereas a negative or NaN
  // one is refused. The floor is not tested: one above 1 simply raises every smaller candidate to
  // it.
  return qmx::aug::create_handle(
      Kind::kPathLength, out, rng, {}, [&] { return ok_if(path_length_std >= 0.0); },
      [&] { return qmx_aug_path_length_state_new(rng, path_length_std, min_path_length); },
      qmx_aug_path_length_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_path_length_apply(qmx_augmentation_path_length_s* handle,
                                                                   qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kPathLength, handle, X, nullptr, out,
                                qmx::aug::state_kernel(qmx_aug_path_length_state_apply));
}

extern "C" QMX_API void qmx_augmentation_path_length_destroy(qmx_augmentation_path_length_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_path_length_state_free);
}

namespace {

// Tests in order: the degree (at most kMaxPerRow, before the arrays are read), then the
// arrays (2), then every bound pair and its range.
qmx_status_t check_poly_bounds(int32_t degree, const double* coeff_min, const double* coeff_max) noexcept {
  // The constructor repeats these tests but can only answer null; testing here gives the caller
  // separate statuses for a bad value and a missing array.
  if (degree < 0 || !qmx::aug::within_row_limit(degree)) return QMX_STATUS_INVALID_ARGUMENT;
  if (coeff_min == nullptr || coeff_max == nullptr) return QMX_STATUS_NULL_POINTER;
  // The bound is inclusive, so degree 0 still tests its one constant term.
  for (int64_t k = 0; k <= degree; ++k) {
    if (!(coeff_min[k] <= coeff_max[k]) || !draw_range_ok(coeff_min[k], coeff_max[k])) {
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  return QMX_STATUS_OK;
}

}  // namespace

extern "C" QMX_API qmx_status_t qmx_augmentation_poly_drift_create(qmx_augmentation_poly_drift_s** out,
                                                                   qmx_rng_pcg64* rng, int32_t degree,
                                                                   const double* coeff_min, const double* coeff_max) {
  // The state takes copies of both bound arrays, so the caller may free or reuse its own once this
  // returns.
  return qmx::aug::create_handle(
      Kind::kPolyDrift, out, rng, {}, [&] { return check_poly_bounds(degree, coeff_min, coeff_max); },
      [&] { return qmx_aug_poly_drift_state_new(rng, degree, coeff_min, coeff_max); }, qmx_aug_poly_drift_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_poly_drift_apply(qmx_augmentation_poly_drift_s* handle,
                                                                  qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kPolyDrift, handle, X, nullptr, out,
                                qmx::aug::state_kernel(qmx_aug_poly_drift_state_apply));
}

extern "C" QMX_API void qmx_augmentation_poly_drift_destroy(qmx_augmentation_poly_drift_s* handle) {
  // The matching free matters here, since this state owns two arrays that freeing the struct alone
  // would leak.
  qmx::aug::destroy_handle(handle, qmx_aug_poly_drift_state_free);
}

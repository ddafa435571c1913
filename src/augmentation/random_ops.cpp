/*
 * Changes spectra by random arithmetic: one operand per value, or one bent line per row added in
 * units of that row's spread. The constructors return null for parameters the kernels cannot work
 * with, and the kernels rely on that. Each kernel takes its uniforms from the generator passed to
 * the call in a fixed order, so the same seed and shape give the same operands. The exported
 * functions wrap state and generator in a handle and reach the kernels through generator_kernel.
 */
#include "augmentation/random_ops.hpp"

#include <cstdlib>

#include "augmentation/draws.hpp"
#include "augmentation/frame.hpp"
#include "augmentation/kernel_support.hpp"
#include "core/c_scratch.hpp"
#include "virazo/augmentation.h"

using qmx::core::CArray;

namespace {

// The largest single-precision value.
constexpr double kFloatMax = 3.4028234663852886e38;

}  // namespace

qmx_aug_random_x_op_state* qmx_aug_random_x_op_state_new(uint32_t op_kind, double operator_range_min,
                                                         double operator_range_max) noexcept {
  // Refusing values above 2 here is what lets the kernel's switch treat its default case as
  // subtraction.
  if (op_kind > 2 || operator_range_min > operator_range_max) return nullptr;
  return qmx::aug::malloc_state(qmx_aug_random_x_op_state{op_kind, operator_range_min, operator_range_max});
}

qmx_aug_rotate_translate_state* qmx_aug_rotate_translate_state_new(double p_range, double y_factor) noexcept {
  // The apply divides each row's peak by y_factor.
  if (y_factor == 0.0) return nullptr;
  return qmx::aug::malloc_state(qmx_aug_rotate_translate_state{p_range, y_factor});
}

void qmx_aug_random_x_op_state_free(qmx_aug_random_x_op_state* state) noexcept { std::free(state); }
void qmx_aug_rotate_translate_state_free(qmx_aug_rotate_translate_state* state) noexcept { std::free(state); }

qmx_status_t qmx_aug_random_x_op_state_apply(const qmx_aug_random_x_op_state* state, qmx_rng_pcg64* rng,
                                             const double* X, int64_t rows, int64_t cols, double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = qmx::aug::engine_kernel_start(state, rng, X, out, rows, cols, &empty);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  const double lo = state->operator_range_min;
  // A uniform u becomes u * span + lo: for the range 0.9 to 1.1, u = 0.25 gives 0.95.
  const double span = state->operator_range_max - lo;
  const int64_t n = rows * cols;
  // The matrix is walked as one flat run with one draw per value, so a value's operand depends on
  // its row-major position. Each X[k] is read before out[k] is written, which allows out to be X.
  for (int64_t k = 0; k < n; ++k) {
    const double e = qmx_pcg64_engine_next_double(rng) * span + lo;
    double v = X[k];
    switch (state->op_kind) {
      case 0:
        v = v * e;
        break;
      case 1:
        v = v + e;
        break;
      default:
        v = v - e;
        break;
    }
    // Clamped to what single precision can hold; NaN passes through.
    if (v > kFloatMax) v = kFloatMax;
    // Infinities are caught by these two tests as well and come out as the finite limit of their
    // sign.
    if (v < -kFloatMax) v = -kFloatMax;
    out[k] = v;
  }
  return QMX_STATUS_OK;
}

// Adds to each row a line bent at a random pivot and raised by a random lift, both scaled by the
// row's spread. All the random values are drawn before the first row is written.
qmx_status_t qmx_aug_rotate_translate_state_apply(const qmx_aug_rotate_translate_state* state, qmx_rng_pcg64* rng,
                                                  const double* X, int64_t rows, int64_t cols, double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = qmx::aug::engine_kernel_start(state, rng, X, out, rows, cols, &empty);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  CArray<double> axis(cols, false);
  CArray<double> per_row(rows, 4, false);
  if (!axis || !per_row) return QMX_STATUS_OUT_OF_MEMORY;
  double* t = axis.get();
  // Column positions run from 0 to 1: five columns give 0, 0.25, 0.5, 0.75 and 1. A single column
  // is set to 0, since the formula would divide 0 by 0.
  for (int64_t j = 0; j < cols; ++j) t[j] = cols == 1 ? 0.0 : static_cast<double>(j) / static_cast<double>(cols - 1);

  // Four whole arrays in turn: left slopes, right slopes, pivots, translations.
  double* left = per_row.get();
  double* right = left + rows;
  double* pivot = right + rows;
  double* lift_u = pivot + rows;
  // Slopes lie between -a and a. With p_range 0.5, a is 0.1 and a uniform of 0.75 gives a slope of
  // 0.05.
  const double a = state->p_range / 5.0;
  // These four loops must stay separate and in this order. Drawing the four values row by row
  // would hand the same stream out differently and change the output for a seed.
  for (int64_t i = 0; i < rows; ++i) left[i] = qmx_pcg64_engine_next_double(rng) * (a + a) - a;
  for (int64_t i = 0; i < rows; ++i) right[i] = qmx_pcg64_engine_next_double(rng) * (a + a) - a;
  for (int64_t i = 0; i < rows; ++i) pivot[i] = qmx_pcg64_engine_next_double(rng);
  for (int64_t i = 0; i < rows; ++i) lift_u[i] = qmx_pcg64_engine_next_double(rng);

  for (int64_t i = 0; i < rows; ++i) {
    const double* x = X + i * cols;
    // Peak and spread both come from the untouched row, so they must be found before the write
    // loop in case out is X.
    double peak = x[0];
    for (int64_t j = 1; j < cols; ++j) {
      if (x[j] > peak) peak = x[j];
    }
    const double spread = qmx::aug::row_population_std(x, cols);
    const double g = peak / state->y_factor;
    // The lift is a random share of peak / y_factor: peak 2, y_factor 4 and a draw of 0.6 give
    // 0.3. When the quotient is not above 0, as for an all-negative row with a positive y_factor,
    // there is no lift.
    const double lift = (g > 0.0 ? g : 0.0) * lift_u[i];
    const double p = pivot[i];
    double* o = out + i * cols;
    for (int64_t j = 0; j < cols; ++j) {
      // A broken line through the pivot: the left slope at and before it.
      const double slope = p >= t[j] ? left[i] : right[i];
      // At the pivot the slope term is 0 on both sides, so the two halves meet at the lift. With p
      // = 0.5, t = 0.75, slope 0.1, lift 0.3 and spread 2 the value rises by 0.65. A row with
      // spread 0 stays as it was.
      o[j] = ((t[j] - p) * slope + lift) * spread + x[j];
    }
  }
  return QMX_STATUS_OK;
}

// ---- exported ----

struct qmx_augmentation_random_x_op_s : qmx::aug::Handle<qmx_aug_random_x_op_state> {};
struct qmx_augmentation_rotate_translate_s : qmx::aug::Handle<qmx_aug_rotate_translate_state> {};

using qmx::aug::Kind;

extern "C" QMX_API qmx_status_t qmx_augmentation_random_x_op_create(qmx_augmentation_random_x_op_s** out,
                                                                    qmx_rng_pcg64* rng, int32_t op_kind,
                                                                    double operator_range_min,
                                                                    double operator_range_max) {
  return qmx::aug::create_handle(
      Kind::kRandomXOp, out, rng, {},
      [&] { return qmx::aug::ok_if(qmx::aug::draw_range_ok(operator_range_min, operator_range_max)); },
      [&] {
        // The cast turns a negative op_kind into a large unsigned number, so the constructor's
        // single test against 2 refuses it too.
        return qmx_aug_random_x_op_state_new(static_cast<uint32_t>(op_kind), operator_range_min, operator_range_max);
      },
      qmx_aug_random_x_op_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_random_x_op_apply(qmx_augmentation_random_x_op_s* handle,
                                                                   qmx_matrix_view_t X, qmx_matrix_view_t out) {
  // These states hold no generator, so generator_kernel is used, which fits kernels that take it
  // as their second argument.
  return qmx::aug::apply_handle(Kind::kRandomXOp, handle, X, nullptr, out,
                                qmx::aug::generator_kernel(qmx_aug_random_x_op_state_apply));
}

extern "C" QMX_API void qmx_augmentation_random_x_op_destroy(qmx_augmentation_random_x_op_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_random_x_op_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_rotate_translate_create(qmx_augmentation_rotate_translate_s** out,
                                                                         qmx_rng_pcg64* rng, double p_range,
                                                                         double y_factor) {
  // The test step accepts everything; a y_factor of 0 is refused by the constructor returning
  // null.
  return qmx::aug::create_handle(
      Kind::kRotateTranslate, out, rng, {}, [] { return QMX_STATUS_OK; },
      [&] { return qmx_aug_rotate_translate_state_new(p_range, y_factor); }, qmx_aug_rotate_translate_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_rotate_translate_apply(qmx_augmentation_rotate_translate_s* handle,
                                                                        qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kRotateTranslate, handle, X, nullptr, out,
                                qmx::aug::generator_kernel(qmx_aug_rotate_translate_state_apply));
}

extern "C" QMX_API void qmx_augmentation_rotate_translate_destroy(qmx_augmentation_rotate_translate_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_rotate_translate_state_free);
}

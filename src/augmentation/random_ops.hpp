// Augmenters that change spectra by random arithmetic rather than a physical model: a
// random operand per value (multiply, add or subtract, clamped to the single-precision
// range), and a random tilt about a pivot plus a lift, in units of each spectrum's spread.
// The states do not hold the generator; it is passed to every apply.
#pragma once

#include <cstdint>

#include "rng/pcg64.hpp"
#include "virazo/common.h"

struct qmx_aug_random_x_op_state {
  uint32_t op_kind;  // 0 multiply, 1 add, 2 subtract
  double operator_range_min;
  double operator_range_max;
};

struct qmx_aug_rotate_translate_state {
  double p_range;
  double y_factor;
};

// Null for op_kind above 2 or operator_range_min > operator_range_max (a NaN bound passes),
// and when memory runs out.
qmx_aug_random_x_op_state* qmx_aug_random_x_op_state_new(uint32_t op_kind, double operator_range_min,
                                                         double operator_range_max) noexcept;
// Null when y_factor is exactly 0 (NaN accepted; p_range untested), and when memory runs out.
qmx_aug_rotate_translate_state* qmx_aug_rotate_translate_state_new(double p_range, double y_factor) noexcept;
void qmx_aug_random_x_op_state_free(qmx_aug_random_x_op_state* state) noexcept;
void qmx_aug_rotate_translate_state_free(qmx_aug_rotate_translate_state* state) noexcept;

// X and out contiguous row-major rows x cols (out may be X). 2 a null pointer, 1 a negative
// extent, 0 without drawing for an empty matrix; rotate-translate 9 when its scratch cannot
// be allocated (out unchanged).
qmx_status_t qmx_aug_random_x_op_state_apply(const qmx_aug_random_x_op_state* state, qmx_rng_pcg64* rng,
                                             const double* X, int64_t rows, int64_t cols, double* out) noexcept;
qmx_status_t qmx_aug_rotate_translate_state_apply(const qmx_aug_rotate_translate_state* state, qmx_rng_pcg64* rng,
                                                  const double* X, int64_t rows, int64_t cols, double* out) noexcept;

// Wavelength warps: a multiplicative gain curve through random control points (magnitude
// warp), a displacement of the axis through random control points (local warp), a uniform
// shift of the axis and a stretch about its mean. Each state keeps the borrowed engine and,
// optionally, its own copy of the axis; without one the column index serves. Resampling is
// linear with the end values held flat. out may be X (the axis warps then read a copy of
// the row).
#pragma once

#include <cstdint>

#include "rng/pcg64.hpp"
#include "virazo/common.h"

struct qmx_aug_magnitude_warp_state {
  qmx_rng_pcg64* rng;
  int32_t n_control_points;
  double gain_lo, gain_hi;
  double* axis;  // owned copy, or null
  int64_t axis_len;
};

struct qmx_aug_local_warp_state {
  qmx_rng_pcg64* rng;
  int32_t n_control_points;
  double max_shift;
  double* axis;
  int64_t axis_len;
};

struct qmx_aug_wavelength_shift_state {
  qmx_rng_pcg64* rng;
  double shift_lo, shift_hi;
  double* axis;
  int64_t axis_len;
};

struct qmx_aug_wavelength_stretch_state {
  qmx_rng_pcg64* rng;
  double stretch_lo, stretch_hi;
  double* axis;
  int64_t axis_len;
};

// Null for a null engine, the parameters the C header refuses, a given axis (non-null) with
// length < 1, a non-finite value or a value below the one before, or no memory. A null
// axis means none.
qmx_aug_magnitude_warp_state* qmx_aug_magnitude_warp_state_new(qmx_rng_pcg64* rng, int32_t n_control_points,
                                                               const double* axis, int64_t axis_length, double gain_lo,
                                                               double gain_hi) noexcept;
qmx_aug_local_warp_state* qmx_aug_local_warp_state_new(qmx_rng_pcg64* rng, int32_t n_control_points, const double* axis,
                                                       int64_t axis_length, double max_shift) noexcept;
qmx_aug_wavelength_shift_state* qmx_aug_wavelength_shift_state_new(qmx_rng_pcg64* rng, const double* axis,
                                                                   int64_t axis_length, double shift_lo,
                                                                   double shift_hi) noexcept;
qmx_aug_wavelength_stretch_state* qmx_aug_wavelength_stretch_state_new(qmx_rng_pcg64* rng, const double* axis,
                                                                       int64_t axis_length, double stretch_lo,
                                                                       double stretch_hi) noexcept;
void qmx_aug_magnitude_warp_state_free(qmx_aug_magnitude_warp_state* state) noexcept;
void qmx_aug_local_warp_state_free(qmx_aug_local_warp_state* state) noexcept;
void qmx_aug_wavelength_shift_state_free(qmx_aug_wavelength_shift_state* state) noexcept;
void qmx_aug_wavelength_stretch_state_free(qmx_aug_wavelength_stretch_state* state) noexcept;

// 2 a null pointer; 1 a negative extent; 0 without drawing for an empty matrix; 3 a stored
// axis of another length than cols; 9 no scratch, before any draw.
qmx_status_t qmx_aug_magnitude_warp_state_apply(const qmx_aug_magnitude_warp_state* state, const double* X,
                                                int64_t rows, int64_t cols, double* out) noexcept;
qmx_status_t qmx_aug_local_warp_state_apply(const qmx_aug_local_warp_state* state, const double* X, int64_t rows,
                                            int64_t cols, double* out) noexcept;
qmx_status_t qmx_aug_wavelength_shift_state_apply(const qmx_aug_wavelength_shift_state* state, const double* X,
                                                  int64_t rows, int64_t cols, double* out) noexcept;
qmx_status_t qmx_aug_wavelength_stretch_state_apply(const qmx_aug_wavelength_stretch_state* state, const double* X,
                                                    int64_t rows, int64_t cols, double* out) noexcept;

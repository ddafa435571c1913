// Environmental augmenters on a wavelength axis in nm: a change of water activity moves and
// scales the water bands (moisture); a change of temperature shifts, scales and broadens
// bands, over the whole axis or in six water and C-H regions (temperature). Both take the
// caller's engine and the axis at apply time; out may be X.
#pragma once

#include <cstdint>

#include "rng/pcg64.hpp"
#include "virazo/common.h"

struct qmx_aug_moisture_state {
  double water_activity_delta;
  int32_t use_aw_range;  // 0 or 1
  double aw_low;
  double aw_high;
  double reference_water_activity;
  double free_water_fraction;
  double bound_water_shift;
  double moisture_content;
  int32_t enable_shift;  // 0 or 1
  int32_t enable_intensity;
};

struct qmx_aug_temperature_state {
  double temperature_delta;
  int32_t use_temp_range;  // 0 or 1
  double temp_low;
  double temp_high;
  int32_t enable_shift;  // 0 or 1
  int32_t enable_intensity;
  int32_t enable_broadening;
  int32_t region_specific;
};

// Null when the range flag is set and low > high, or no memory.
qmx_aug_moisture_state* qmx_aug_moisture_state_new(int32_t use_aw_range, int32_t enable_shift, int32_t enable_intensity,
                                                   double water_activity_delta, double aw_low, double aw_high,
                                                   double reference_water_activity, double free_water_fraction,
                                                   double bound_water_shift, double moisture_content) noexcept;
qmx_aug_temperature_state* qmx_aug_temperature_state_new(int32_t use_temp_range, int32_t enable_shift,
                                                         int32_t enable_intensity, int32_t enable_broadening,
                                                         int32_t region_specific, double temperature_delta,
                                                         double temp_low, double temp_high) noexcept;
void qmx_aug_moisture_state_free(qmx_aug_moisture_state* state) noexcept;
void qmx_aug_temperature_state_free(qmx_aug_temperature_state* state) noexcept;

// 2 a null pointer; 1 a negative extent, or (temperature) a broadening that would smooth
// beyond kMaxPerRow columns (temperature_over_reach), before anything is drawn or allocated;
// 0 without drawing for an empty matrix; 9 when the per-row change vector cannot be
// allocated (nothing written) or, after X has been copied to out, a scratch vector or
// (temperature) a smoothing filter for a row.
qmx_status_t qmx_aug_moisture_apply_impl(const qmx_aug_moisture_state* state, qmx_rng_pcg64* engine, const double* X,
                                         int64_t rows, int64_t cols, const double* wavelengths, double* out) noexcept;
qmx_status_t qmx_aug_temperature_apply_impl(const qmx_aug_temperature_state* state, qmx_rng_pcg64* engine,
                                            const double* X, int64_t rows, int64_t cols, const double* wavelengths,
                                            double* out) noexcept;

namespace qmx::aug {

// The parameter bounding the largest change a call can broaden with, "temp_high" with the
// range and "temperature_delta" without, when the Gaussian smoothing of that change would
// reach beyond kMaxPerRow columns on the axis w (n values; null reaches no region); else
// null. Only what broadens counts: the flag, a change above 0, and in region mode only the
// regions the axis reaches.
const char* temperature_over_reach(int32_t use_temp_range, int32_t enable_broadening, int32_t region_specific,
                                   double temperature_delta, double temp_high, const double* w, int64_t n) noexcept;

}  // namespace qmx::aug

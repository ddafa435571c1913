// Physical sources of spectral variation: an MSC-type gain and offset (scatter sim), a batch
// or instrument drift of offset, slope and gain (batch effect), an EMSC-model distortion with
// a polynomial baseline, instrumental line broadening by a Gaussian of a given full width at
// half maximum, and particle-size scattering. Kernels take the caller's engine at apply time;
// out may be X.
#pragma once

#include <cstdint>

#include "rng/pcg64.hpp"
#include "virazo/common.h"

struct qmx_aug_scatter_sim_state {
  double a_low, a_high;  // offsets
  double b_low, b_high;  // gains
};

struct qmx_aug_batch_effect_state {
  double offset_std;
  double slope_std;
  double gain_std;
  uint32_t variation_scope;  // 0 per row, 1 per call
};

struct qmx_aug_emsc_distort_state {
  double mult_low, mult_high;
  double add_low, add_high;
  int32_t polynomial_order;
  double polynomial_strength;
  double correlation;
};

struct qmx_aug_instrument_broaden_state {
  double fwhm;
  int32_t use_fwhm_range;  // 0 or 1
  double fwhm_low, fwhm_high;
  uint32_t variation_scope;  // 0 per row, 1 per call
};

struct qmx_aug_particle_size_state {
  double mean_size_um;
  double size_variation_um;
  int32_t use_size_range;  // 0 or 1
  double size_range_low_um;
  double size_range_high_um;
  double reference_size_um;
  double wavelength_exponent;
  double size_effect_strength;
  int32_t include_path_length;  // 0 or 1
  double path_length_sensitivity;
};

// Each is null for the parameters its kernel refuses (see the C header) or no memory.
qmx_aug_scatter_sim_state* qmx_aug_scatter_sim_state_new(double a_low, double a_high, double b_low,
                                                         double b_high) noexcept;
qmx_aug_batch_effect_state* qmx_aug_batch_effect_state_new(uint32_t variation_scope, double offset_std,
                                                           double slope_std, double gain_std) noexcept;
qmx_aug_emsc_distort_state* qmx_aug_emsc_distort_state_new(int32_t polynomial_order, double mult_low, double mult_high,
                                                           double add_low, double add_high, double polynomial_strength,
                                                           double correlation) noexcept;
qmx_aug_instrument_broaden_state* qmx_aug_instrument_broaden_state_new(int32_t use_fwhm_range, uint32_t variation_scope,
                                                                       double fwhm, double fwhm_low,
                                                                       double fwhm_high) noexcept;
qmx_aug_particle_size_state* qmx_aug_particle_size_state_new(int32_t use_size_range, int32_t include_path_length,
                                                             double mean_size_um, double size_variation_um,
                                                             double size_range_low_um, double size_range_high_um,
                                                             double reference_size_um, double wavelength_exponent,
                                                             double size_effect_strength,
                                                             double path_length_sensitivity) noexcept;
void qmx_aug_scatter_sim_state_free(qmx_aug_scatter_sim_state* state) noexcept;
void qmx_aug_batch_effect_state_free(qmx_aug_batch_effect_state* state) noexcept;
void qmx_aug_emsc_distort_state_free(qmx_aug_emsc_distort_state* state) noexcept;
void qmx_aug_instrument_broaden_state_free(qmx_aug_instrument_broaden_state* state) noexcept;
void qmx_aug_particle_size_state_free(qmx_aug_particle_size_state* state) noexcept;

// 2 a null state, engine, X, out or required axis (batch effect and broadening take none as
// null); 1 a negative extent; 0 without drawing for an empty matrix; 9 no scratch (rows
// already written stay written). Broadening also gives 1 at a row whose filter cannot be made
// (a sigma that is not positive, not finite or too wide), 1 before any draw for widths that
// would smooth beyond kMaxPerRow columns (broaden_over_reach), and 9 when the axis steps
// cannot be sorted for lack of memory (before any draw).
qmx_status_t qmx_aug_scatter_sim_apply_impl(const qmx_aug_scatter_sim_state* state, qmx_rng_pcg64* engine,
                                            const double* X, int64_t rows, int64_t cols, double* out) noexcept;
qmx_status_t qmx_aug_batch_effect_apply_impl(const qmx_aug_batch_effect_state* state, qmx_rng_pcg64* engine,
                                             const double* X, int64_t rows, int64_t cols, const double* wavelengths,
                                             double* out) noexcept;
qmx_status_t qmx_aug_emsc_distort_apply_impl(const qmx_aug_emsc_distort_state* state, qmx_rng_pcg64* engine,
                                             const double* X, int64_t rows, int64_t cols, const double* wavelengths,
                                             double* out) noexcept;
qmx_status_t qmx_aug_instrument_broaden_apply_impl(const qmx_aug_instrument_broaden_state* state, qmx_rng_pcg64* engine,
                                                   const double* X, int64_t rows, int64_t cols,
                                                   const double* wavelengths, double* out) noexcept;
qmx_status_t qmx_aug_particle_size_apply_impl(const qmx_aug_particle_size_state* state, qmx_rng_pcg64* engine,
                                              const double* X, int64_t rows, int64_t cols, const double* wavelengths,
                                              double* out) noexcept;

namespace qmx::aug {

// The axis step broadening widths are measured in: the median of the steps w[j+1] - w[j] (the
// mean of the middle two for an even count), 1 with fewer than two columns or no axis. False
// when the steps' scratch cannot be made.
bool broaden_axis_step(const double* w, int64_t cols, double* d) noexcept;

// The parameter bounding the widest broadening a call can draw, "fwhm_high" with the range
// and "fwhm" without, when its Gaussian filter on an axis of step d would reach beyond
// kMaxPerRow columns; else null.
const char* broaden_over_reach(int32_t use_fwhm_range, double fwhm, double fwhm_high, double d) noexcept;

}  // namespace qmx::aug

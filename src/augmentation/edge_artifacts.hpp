// Edge artifact augmenters: what happens at the ends of a spectrometer's range. Detector
// roll-off (noise and a baseline rise where the response falls off), stray light (added in
// transmittance, stronger at both edges, on absorbance spectra), edge curvature (a smile,
// frown or lopsided curve growing towards the edges) and truncated peaks (a Gaussian band
// centred just outside the range). The kernels take the caller's engine and, all but stray
// light, the wavelength axis (nm) at apply time; out may be X.
#pragma once

#include <cstdint>

#include "rng/pcg64.hpp"
#include "virazo/common.h"

struct qmx_aug_detector_rolloff_state {
  uint32_t detector_model;  // 0 .. 4, see the detector table
  double effect_strength;
  double noise_amplification;
  int32_t include_baseline_distortion;  // 0 or 1
};

struct qmx_aug_stray_light_state {
  double stray_light_fraction;
  double edge_enhancement;
  double edge_width;
  int32_t include_peak_truncation;  // 0 or 1
};

struct qmx_aug_edge_curvature_state {
  double curvature_strength;
  uint32_t curvature_type;  // 0 random, 1 smile, 2 frown, 3 asymmetric
  double asymmetry;
  double edge_focus;
};

struct qmx_aug_truncated_peak_state {
  double peak_probability;
  double amplitude_min;
  double amplitude_max;
  double width_min;
  double width_max;
  int32_t left_edge;  // 0 or 1
  int32_t right_edge;
};

// Null for a model above 4 (a negative one included) or no memory.
qmx_aug_detector_rolloff_state* qmx_aug_detector_rolloff_state_new(uint32_t detector_model,
                                                                   int32_t include_baseline_distortion,
                                                                   double effect_strength,
                                                                   double noise_amplification) noexcept;
// Null for a negative fraction, an edge width below 0 or above 0.5, or no memory.
qmx_aug_stray_light_state* qmx_aug_stray_light_state_new(int32_t include_peak_truncation, double stray_light_fraction,
                                                         double edge_enhancement, double edge_width) noexcept;
// Null for a type above 3, an edge focus outside [0, 1] or an asymmetry outside [-1, 1]
// (NaN counts as outside), or no memory.
qmx_aug_edge_curvature_state* qmx_aug_edge_curvature_state_new(uint32_t curvature_type, double curvature_strength,
                                                               double asymmetry, double edge_focus) noexcept;
// Null unless 0 <= probability <= 1, amplitude_min <= amplitude_max and
// 0 < width_min <= width_max (NaN refused), or no memory.
qmx_aug_truncated_peak_state* qmx_aug_truncated_peak_state_new(int32_t left_edge, int32_t right_edge,
                                                               double peak_probability, double amplitude_min,
                                                               double amplitude_max, double width_min,
                                                               double width_max) noexcept;
void qmx_aug_detector_rolloff_state_free(qmx_aug_detector_rolloff_state* state) noexcept;
void qmx_aug_stray_light_state_free(qmx_aug_stray_light_state* state) noexcept;
void qmx_aug_edge_curvature_state_free(qmx_aug_edge_curvature_state* state) noexcept;
void qmx_aug_truncated_peak_state_free(qmx_aug_truncated_peak_state* state) noexcept;

// 2 a null state, engine, X, wavelengths (where taken) or out; 1 a negative extent; 0
// without drawing for an empty matrix; roll-off 1 for a stored model above 4; 9 no scratch
// (nothing written).
qmx_status_t qmx_aug_detector_rolloff_state_apply(const qmx_aug_detector_rolloff_state* state, qmx_rng_pcg64* engine,
                                                  const double* X, int64_t rows, int64_t cols,
                                                  const double* wavelengths, double* out) noexcept;
qmx_status_t qmx_aug_stray_light_state_apply(const qmx_aug_stray_light_state* state, qmx_rng_pcg64* engine,
                                             const double* X, int64_t rows, int64_t cols, double* out) noexcept;
qmx_status_t qmx_aug_edge_curvature_state_apply(const qmx_aug_edge_curvature_state* state, qmx_rng_pcg64* engine,
                                                const double* X, int64_t rows, int64_t cols, const double* wavelengths,
                                                double* out) noexcept;
qmx_status_t qmx_aug_truncated_peak_state_apply(const qmx_aug_truncated_peak_state* state, qmx_rng_pcg64* engine,
                                                const double* X, int64_t rows, int64_t cols, const double* wavelengths,
                                                double* out) noexcept;

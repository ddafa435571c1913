// Band and channel augmenters: runs of neighbouring columns replaced by noise (dead band),
// set to zero or bridged by a line (band mask), given a random gain and offset (band
// perturb) or clipped at their 90th percentile (local clip); single channels dropped
// (channel dropout); a Gaussian blur of random width (gauss jitter) and unsharp masking.
// Dead band takes the caller's engine at apply time, the others keep it in their state.
// A band of centre c and width w covers [max(0, c - w/2), min(cols, c + w/2)), w/2
// truncated; out may be X.
#pragma once

#include <cstdint>

#include "rng/pcg64.hpp"
#include "virazo/common.h"

struct qmx_aug_dead_band_state {
  int32_t n_bands;
  int32_t width_low;
  int32_t width_high;
  double noise_std;
  double probability;
  uint32_t variation_scope;  // 0 per row, 1 per call
};

struct qmx_aug_band_mask_state {
  qmx_rng_pcg64* rng;
  int32_t n_bands_lo;
  int32_t n_bands_hi;
  int32_t bw_lo;
  int32_t bw_hi;
  uint32_t mode;  // 0 zero, 1 interp
};

struct qmx_aug_band_perturb_state {
  qmx_rng_pcg64* rng;
  int32_t n_bands;
  int32_t bw_lo;
  int32_t bw_hi;
  double gain_lo, gain_hi;
  double offset_lo, offset_hi;
};

struct qmx_aug_channel_dropout_state {
  qmx_rng_pcg64* rng;
  double dropout_prob;
  uint32_t mode;  // 0 zero, 1 interp
};

struct qmx_aug_gauss_jitter_state {
  qmx_rng_pcg64* rng;
  double sigma_lo, sigma_hi;
  int32_t kernel_width;  // odd, cut to the taps a sigma up to sigma_hi can make nonzero
};

struct qmx_aug_local_clip_state {
  qmx_rng_pcg64* rng;
  int32_t n_regions;
  int32_t width_lo;
  int32_t width_hi;
};

struct qmx_aug_unsharp_mask_state {
  qmx_rng_pcg64* rng;
  double amount_lo, amount_hi;
  double sigma;
  int32_t kernel_width;  // odd, cut to the taps sigma makes nonzero
  double* kernel;        // kernel_width taps (owned)
};

// Each is null for the parameters its kernel refuses (see the C header), a null engine where
// the state keeps one, or no memory; also for a count of bands or regions above kMaxPerRow, and
// a kernel whose nonzero taps reach beyond kMaxPerRow columns. An even kernel_width is stored
// as the next odd one, cut to the taps its sigma can make nonzero (gauss_kernel_cut).
qmx_aug_dead_band_state* qmx_aug_dead_band_state_new(int32_t n_bands, int32_t width_low, int32_t width_high,
                                                     uint32_t variation_scope, double noise_std,
                                                     double probability) noexcept;
qmx_aug_band_mask_state* qmx_aug_band_mask_state_new(qmx_rng_pcg64* rng, int32_t n_bands_lo, int32_t n_bands_hi,
                                                     int32_t bw_lo, int32_t bw_hi, uint32_t mode) noexcept;
qmx_aug_band_perturb_state* qmx_aug_band_perturb_state_new(qmx_rng_pcg64* rng, int32_t n_bands, int32_t bw_lo,
                                                           int32_t bw_hi, double gain_lo, double gain_hi,
                                                           double offset_lo, double offset_hi) noexcept;
qmx_aug_channel_dropout_state* qmx_aug_channel_dropout_state_new(qmx_rng_pcg64* rng, uint32_t mode,
                                                                 double dropout_prob) noexcept;
qmx_aug_gauss_jitter_state* qmx_aug_gauss_jitter_state_new(qmx_rng_pcg64* rng, int32_t kernel_width, double sigma_lo,
                                                           double sigma_hi) noexcept;
qmx_aug_local_clip_state* qmx_aug_local_clip_state_new(qmx_rng_pcg64* rng, int32_t n_regions, int32_t width_lo,
                                                       int32_t width_hi) noexcept;
qmx_aug_unsharp_mask_state* qmx_aug_unsharp_mask_state_new(qmx_rng_pcg64* rng, int32_t kernel_width, double amount_lo,
                                                           double amount_hi, double sigma) noexcept;
void qmx_aug_dead_band_state_free(qmx_aug_dead_band_state* state) noexcept;
void qmx_aug_band_mask_state_free(qmx_aug_band_mask_state* state) noexcept;
void qmx_aug_band_perturb_state_free(qmx_aug_band_perturb_state* state) noexcept;
void qmx_aug_channel_dropout_state_free(qmx_aug_channel_dropout_state* state) noexcept;
void qmx_aug_gauss_jitter_state_free(qmx_aug_gauss_jitter_state* state) noexcept;
void qmx_aug_local_clip_state_free(qmx_aug_local_clip_state* state) noexcept;
void qmx_aug_unsharp_mask_state_free(qmx_aug_unsharp_mask_state* state) noexcept;

// 2 a null pointer; 1 a negative extent, or (band mask, band perturb, local clip) a table of
// rows x bands draws too large to size, before X is copied; 0 without drawing for an empty
// matrix (after copying X for the kernels that start from a copy); 9 no scratch, before any
// draw.
qmx_status_t qmx_aug_dead_band_apply_impl(const qmx_aug_dead_band_state* state, qmx_rng_pcg64* engine, const double* X,
                                          int64_t rows, int64_t cols, double* out) noexcept;
qmx_status_t qmx_aug_band_mask_state_apply(const qmx_aug_band_mask_state* state, const double* X, int64_t rows,
                                           int64_t cols, double* out) noexcept;
qmx_status_t qmx_aug_band_perturb_state_apply(const qmx_aug_band_perturb_state* state, const double* X, int64_t rows,
                                              int64_t cols, double* out) noexcept;
qmx_status_t qmx_aug_channel_dropout_state_apply(const qmx_aug_channel_dropout_state* state, const double* X,
                                                 int64_t rows, int64_t cols, double* out) noexcept;
qmx_status_t qmx_aug_gauss_jitter_state_apply(const qmx_aug_gauss_jitter_state* state, const double* X, int64_t rows,
                                              int64_t cols, double* out) noexcept;
qmx_status_t qmx_aug_local_clip_state_apply(const qmx_aug_local_clip_state* state, const double* X, int64_t rows,
                                            int64_t cols, double* out) noexcept;
qmx_status_t qmx_aug_unsharp_mask_state_apply(const qmx_aug_unsharp_mask_state* state, const double* X, int64_t rows,
                                              int64_t cols, double* out) noexcept;

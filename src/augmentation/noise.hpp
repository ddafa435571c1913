// Noise augmenters: additive Gaussian noise relative to each spectrum's spread,
// heteroscedastic noise growing with the absolute signal, a random gain per spectrum, and
// sparse spikes at random channels. Each state borrows the caller's generator; kernels work
// on contiguous row-major doubles (out may be X) and never throw.
#pragma once

#include <cstdint>

#include "rng/pcg64.hpp"
#include "virazo/common.h"

struct qmx_aug_gaussian_noise_state {
  qmx_rng_pcg64* rng;
  double sigma;
};

struct qmx_aug_hetero_noise_state {
  qmx_rng_pcg64* rng;
  double noise_base;
  double noise_signal_dep;
};

struct qmx_aug_multiplicative_noise_state {
  qmx_rng_pcg64* rng;
  double sigma_gain;
};

struct qmx_aug_spike_noise_state {
  qmx_rng_pcg64* rng;
  int32_t n_spikes_min;
  int32_t n_spikes_max;
  double amplitude_min;
  double amplitude_max;
};

// The constructors store their arguments unchanged (the exported creates test them) and
// return null only when memory runs out.
qmx_aug_gaussian_noise_state* qmx_aug_gaussian_noise_state_new(qmx_rng_pcg64* rng, double sigma) noexcept;
qmx_aug_hetero_noise_state* qmx_aug_hetero_noise_state_new(qmx_rng_pcg64* rng, double noise_base,
                                                           double noise_signal_dep) noexcept;
qmx_aug_multiplicative_noise_state* qmx_aug_multiplicative_noise_state_new(qmx_rng_pcg64* rng,
                                                                           double sigma_gain) noexcept;
qmx_aug_spike_noise_state* qmx_aug_spike_noise_state_new(qmx_rng_pcg64* rng, int32_t n_spikes_min, int32_t n_spikes_max,
                                                         double amplitude_min, double amplitude_max) noexcept;

void qmx_aug_gaussian_noise_state_free(qmx_aug_gaussian_noise_state* state) noexcept;
void qmx_aug_hetero_noise_state_free(qmx_aug_hetero_noise_state* state) noexcept;
void qmx_aug_multiplicative_noise_state_free(qmx_aug_multiplicative_noise_state* state) noexcept;
void qmx_aug_spike_noise_state_free(qmx_aug_spike_noise_state* state) noexcept;

// Common codes: 2 a null state, generator, X or out; 1 a negative extent; 0 without drawing
// for an empty matrix; 9 a failed scratch allocation (out then unchanged, except that spike
// noise may already hold its copy of X).

// out = X + z * (std_i * sigma), z = r * c standard normals in row-major order, std_i the
// population standard deviation of row i.
qmx_status_t qmx_aug_gaussian_noise_state_apply(const qmx_aug_gaussian_noise_state* state, const double* X,
                                                int64_t rows, int64_t cols, double* out) noexcept;
// out = (|x| * noise_signal_dep + noise_base) * z + x, one normal per element.
qmx_status_t qmx_aug_hetero_noise_state_apply(const qmx_aug_hetero_noise_state* state, const double* X, int64_t rows,
                                              int64_t cols, double* out) noexcept;
// out = x * (z_i * sigma_gain + 1), one normal per row.
qmx_status_t qmx_aug_multiplicative_noise_state_apply(const qmx_aug_multiplicative_noise_state* state, const double* X,
                                                      int64_t rows, int64_t cols, double* out) noexcept;
// Adds up to n_spikes per row at distinct random columns. Also 1 for n_spikes_min < 0,
// n_spikes_max < n_spikes_min, n_spikes_max above kMaxPerRow, amplitude_min > amplitude_max,
// or a position table (rows x n_spikes_max) whose size does not fit in memory arithmetic;
// those tests come before X is copied or anything is drawn.
qmx_status_t qmx_aug_spike_noise_state_apply(const qmx_aug_spike_noise_state* state, const double* X, int64_t rows,
                                             int64_t cols, double* out) noexcept;

// Stateless wavelet transforms of spectra on the wavelet engine: one Haar level, one level
// of any family and mode, multilevel universal-threshold denoising, and per-band features.
// Kernels take contiguous row-major arrays, return status codes and never throw.
#pragma once

#include <cstdint>

#include "preprocessing/typed_transform.hpp"
#include "virazo/transform_wavelet.h"

struct qmx_pp_haar_state_t {
  int32_t placeholder;  // 0; the kernel has no parameter
};

struct qmx_pp_wavelet_state_t {
  int32_t family;
  int32_t mode;
};

namespace qmx::pp {
inline constexpr int32_t kThresholdSoft = 0;
inline constexpr int32_t kThresholdHard = 1;
inline constexpr int32_t kNoiseMedian = 0;
inline constexpr int32_t kNoiseStd = 1;
inline constexpr int32_t kEntropyEnergy = 0;
inline constexpr int32_t kEntropyHistogram = 1;
}  // namespace qmx::pp

struct qmx_pp_wavelet_denoise_state_t {
  int32_t family;
  int32_t mode;
  int32_t level;
  int32_t threshold_mode;   // kThresholdSoft or kThresholdHard
  int32_t noise_estimator;  // kNoiseMedian or kNoiseStd
};

struct qmx_pp_wavelet_features_state_t {
  int32_t family;
  int32_t mode;
  int32_t max_level;
  int32_t entropy;  // kEntropyEnergy or kEntropyHistogram
};

struct qmx_pp_haar_handle : qmx::pp::Box<qmx_pp_haar_state_t> {};
struct qmx_pp_wavelet_handle : qmx::pp::Box<qmx_pp_wavelet_state_t> {};
struct qmx_pp_wavelet_denoise_handle : qmx::pp::Box<qmx_pp_wavelet_denoise_state_t> {};
struct qmx_pp_wavelet_features_handle : qmx::pp::Box<qmx_pp_wavelet_features_state_t> {};

// --- Haar: one periodization level, [cA | cD] per row --------------------------------------

qmx_pp_haar_state_t* qmx_pp_haar_state_new() noexcept;
void qmx_pp_haar_state_free(qmx_pp_haar_state_t* state) noexcept;
// 2 null pointer, 1 rows < 0 or cols < 1, 0 for rows = 0 (nothing further tested),
// 3 out_cols != 2 ceil(cols/2). out must not overlap X.
qmx_status_t qmx_pp_haar_state_apply(const qmx_pp_haar_state_t* state, const double* X, int64_t rows, int64_t cols,
                                     int64_t out_cols, double* out) noexcept;

// --- Wavelet: one level of any family and mode, [cA | cD] per row -------------------------

// Stores both codes unchanged (the engine refuses unknown ones at apply); null without memory.
qmx_pp_wavelet_state_t* qmx_pp_wavelet_state_new(int32_t family, int32_t mode) noexcept;
void qmx_pp_wavelet_state_free(qmx_pp_wavelet_state_t* state) noexcept;
int32_t qmx_pp_wavelet_state_family(const qmx_pp_wavelet_state_t* state) noexcept;
int32_t qmx_pp_wavelet_state_mode(const qmx_pp_wavelet_state_t* state) noexcept;
// As the Haar kernel with out_cols = 2 x the engine's output length; an engine status
// (1 for an unknown mode) ends the call.
qmx_status_t qmx_pp_wavelet_state_apply(const qmx_pp_wavelet_state_t* state, const double* X, int64_t rows,
                                        int64_t cols, int64_t out_cols, double* out) noexcept;

// --- Wavelet denoise ------------------------------------------------------------------------

// Null when level < 0 or without memory; the other codes are tested by the typed create.
qmx_pp_wavelet_denoise_state_t* qmx_pp_wavelet_denoise_state_new(int32_t family, int32_t mode, int32_t level,
                                                                 int32_t threshold_mode,
                                                                 int32_t noise_estimator) noexcept;
void qmx_pp_wavelet_denoise_state_free(qmx_pp_wavelet_denoise_state_t* state) noexcept;
// out has X's shape and may be X. 2 null pointer, 1 rows < 0 or cols < 1, 9 no memory,
// or an engine status (rows before the failing one stay written).
qmx_status_t qmx_pp_wavelet_denoise_state_apply(const qmx_pp_wavelet_denoise_state_t* state, const double* X,
                                                int64_t rows, int64_t cols, double* out) noexcept;

// --- Wavelet features: mean, std, energy, entropy of each band ----------------------------

// Null when max_level < 0, entropy outside 0 .. 1, or without memory.
qmx_pp_wavelet_features_state_t* qmx_pp_wavelet_features_state_new(int32_t family, int32_t mode,
                                                                   int32_t max_level) noexcept;
qmx_pp_wavelet_features_state_t* qmx_pp_wavelet_features_state_new_ex(int32_t family, int32_t mode, int32_t max_level,
                                                                      int32_t entropy) noexcept;
void qmx_pp_wavelet_features_state_free(qmx_pp_wavelet_features_state_t* state) noexcept;
// J = min(max_level, the family's maximum level for cols); 0 for a null state or cols < 1.
int32_t qmx_pp_wavelet_features_actual_level(const qmx_pp_wavelet_features_state_t* state, int64_t cols) noexcept;
// 4 (J + 1); 4 for a null state or cols < 1.
int64_t qmx_pp_wavelet_features_output_size(const qmx_pp_wavelet_features_state_t* state, int64_t cols) noexcept;
// 2 null pointer, 1 rows < 0 or cols < 1, 3 out_cols != 4 (J + 1) (even for rows = 0),
// 9 no memory, or an engine status.
qmx_status_t qmx_pp_wavelet_features_state_apply(const qmx_pp_wavelet_features_state_t* state, const double* X,
                                                 int64_t rows, int64_t cols, int64_t out_cols, double* out) noexcept;

namespace qmx::pp {

// The k-th smallest (0-based) of v[0 .. n-1] by quickselect around the middle element;
// reorders v. Three-way partitioning keeps it in bounds whatever the values (NaN included).
double select_kth(double* v, int64_t n, int64_t k) noexcept;

}  // namespace qmx::pp

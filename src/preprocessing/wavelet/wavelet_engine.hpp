// The wavelet engine: single-level discrete wavelet transform and its inverse, the
// multilevel decomposition and reconstruction with their length and workspace rules, and
// the filter banks of four orthogonal wavelets. Conventions follow PyWavelets (filter
// banks, output lengths, maximum level, coarsest-first coefficient order); the symmetric
// extension reflects only once and every reconstruction is cut to the forward lengths.
// Plain routines: raw doubles, 64-bit sizes, status codes, no state between calls.
#pragma once

#include <cstdint>

#include "core/simd.hpp"
#include "virazo/common.h"

// Wavelet family codes; any other code is refused.
enum qmx_wavelet_family_t : int32_t {
  QMX_WAVELET_HAAR = 0,
  QMX_WAVELET_DB4 = 1,
  QMX_WAVELET_SYM4 = 2,
  QMX_WAVELET_COIF1 = 3,
};

// Signal-extension modes; the transforms refuse any other code, the length rules treat
// every non-zero code as non-periodic.
enum qmx_wavelet_mode_t : int32_t {
  QMX_WAVELET_PERIODIZATION = 0,
  QMX_WAVELET_SYMMETRIC = 1,
  QMX_WAVELET_ZERO = 2,
};

namespace qmx::wavelet {

inline constexpr int32_t kFamilyCount = 4;
inline constexpr int32_t kModeCount = 3;
// 1/sqrt(2) rounded to double: both haar taps.
inline constexpr double kHaarTap = 0.7071067811865476;

inline bool family_is_valid(int32_t family) noexcept { return static_cast<uint32_t>(family) < kFamilyCount; }
inline bool mode_is_valid(int32_t mode) noexcept { return static_cast<uint32_t>(mode) < kModeCount; }

// The four filters of a family, L taps each; null for an unknown family.
struct FilterBank {
  int32_t length;
  const double* dec_lo;
  const double* dec_hi;
  const double* rec_lo;
  const double* rec_hi;
};
const FilterBank* filter_bank(int32_t family) noexcept;

// qmx_wavelet_dwt built for a named instruction set (every build gives the same bits).
qmx_status_t dwt(simd::Isa isa, const double* x, int64_t n, int32_t family, int32_t mode, double* cA,
                 double* cD) noexcept;

}  // namespace qmx::wavelet

// 0 and the code ("haar"/"db1" 0, "db4" 1, "sym4" 2, "coif1" 3; exact spelling); -1 for
// a null argument or another name.
int32_t qmx_wavelet_family_from_name(const char* name, int32_t* out) noexcept;
// 0 and the code ("periodization" 0, "symmetric" 1, "zero" 2); -1 otherwise.
int32_t qmx_wavelet_mode_from_name(const char* name, int32_t* out) noexcept;

// L, or 0 for an unknown family.
int32_t qmx_wavelet_filter_length(int32_t family) noexcept;
// Copy L taps into each non-null destination; nothing for an unknown family.
void qmx_wavelet_dec_filters(int32_t family, double* lo, double* hi) noexcept;
void qmx_wavelet_rec_filters(int32_t family, double* lo, double* hi) noexcept;

// ceil(n/2) in periodization, floor((n + L - 1)/2) otherwise; 0 when n <= 0 or the family
// is unknown.
int64_t qmx_wavelet_dwt_output_length(int64_t n, int32_t family, int32_t mode) noexcept;
// The number of k >= 1 with floor(n / 2^k) >= L - 1; 0 for an unknown family or n < L - 1.
int32_t qmx_wavelet_dwt_max_level(int64_t n, int32_t family) noexcept;

// One level: output-length values into each of cA and cD.
// 2 null pointer, 1 n <= 0 or unknown family or mode.
qmx_status_t qmx_wavelet_dwt(const double* x, int64_t n, int32_t family, int32_t mode, double* cA,
                             double* cD) noexcept;
// One inverse level from N coefficients per band into n_out values; a null cD stands for
// zeros. 2 null cA/out, 1 N < 1, n_out < 1 or unknown family or mode, 9 no scratch.
qmx_status_t qmx_wavelet_idwt(const double* cA, const double* cD, int64_t N, int64_t n_out, int32_t family,
                              int32_t mode, double* out) noexcept;

// A level above qmx_wavelet_dwt_max_level(n, family) is refused with 1 by every multilevel
// routine below (level 0, the signal itself, is always valid): within that bound every
// intermediate length fits the workspaces and the symmetric extension needs one reflection.

// lengths (level + 1 entries, coarsest approximation first) and their total. An unknown
// family gives zeros for level >= 1. 2 null pointer, 1 n < 1, level < 0 or above the maximum.
qmx_status_t qmx_wavelet_wavedec_lengths(int64_t n, int32_t family, int32_t mode, int32_t level, int64_t* total,
                                         int64_t* lengths) noexcept;
// Doubles of workspace a decomposition needs: 0 for level 0, else twice the output length of n.
qmx_status_t qmx_wavelet_wavedec_workspace_length(int64_t n, int32_t family, int32_t mode, int32_t level,
                                                  int64_t* out) noexcept;
// Multilevel decomposition of x into coeffs (capacity doubles), bands back to back
// (cA_J, cD_J, ..., cD_1); lengths and offsets get level + 1 entries. 3 capacity below the
// total, 9 missing or short workspace.
qmx_status_t qmx_wavelet_wavedec_with_workspace(const double* x, int64_t n, int32_t family, int32_t mode,
                                                int32_t level, double* coeffs, int64_t* lengths, int64_t* offsets,
                                                int64_t capacity, double* work, int64_t work_length) noexcept;
// The same with a workspace allocated (and freed) by the call.
qmx_status_t qmx_wavelet_wavedec(const double* x, int64_t n, int32_t family, int32_t mode, int32_t level,
                                 double* coeffs, int64_t* lengths, int64_t* offsets, int64_t capacity) noexcept;
// Doubles of workspace a reconstruction of n values needs: 2n for level >= 1, else 0.
// Without a family, the level is bounded by the largest maximum of any family (haar's).
qmx_status_t qmx_wavelet_waverec_workspace_length(int64_t n, int32_t level, int64_t* out) noexcept;
// Multilevel reconstruction of exactly n values from a layout made by the decomposition.
// 3 when a band length does not follow the forward rule for n, 9 missing or short workspace.
qmx_status_t qmx_wavelet_waverec_with_workspace(const double* coeffs, const int64_t* lengths, const int64_t* offsets,
                                                int32_t level, int32_t family, int32_t mode, int64_t n, double* out,
                                                double* work, int64_t work_length) noexcept;
qmx_status_t qmx_wavelet_waverec(const double* coeffs, const int64_t* lengths, const int64_t* offsets, int32_t level,
                                 int32_t family, int32_t mode, int64_t n, double* out) noexcept;

// The wavelet analysis as it stood before its interior outputs went a block of lanes at a
// time: the single-level kernels and the multilevel loop, kept so the tests can hold the
// vectorised engine to the same bits.
#pragma once

#include <cstdint>
#include <cstring>

#include "preprocessing/wavelet/wavelet_engine.hpp"

namespace previous_wavelet {

using qmx::wavelet::family_is_valid;
using qmx::wavelet::FilterBank;
using qmx::wavelet::kHaarTap;
using qmx::wavelet::mode_is_valid;

inline bool level_too_deep(int64_t n, int32_t family, int32_t level) noexcept {
  return level >= 1 && family_is_valid(family) && level > qmx_wavelet_dwt_max_level(n, family);
}

// Mathematical modulo: the result lies in [0, m) for any k.
inline int64_t wrap(int64_t k, int64_t m) noexcept {
  const int64_t r = k % m;
  return r < 0 ? r + m : r;
}

// x extended beyond 0 .. n-1: half-sample mirror reflected once (a second reflection
// would be needed only beyond the maximum level; such samples count as zero), or zeros.
inline double extended(const double* x, int64_t n, int64_t i, bool symmetric) noexcept {
  if (i >= 0 && i < n) return x[i];
  if (!symmetric) return 0.0;
  if (i < 0) {
    const int64_t q = -1 - i;
    return q < n ? x[q] : 0.0;
  }
  const int64_t k = n - 1 - (i - n);
  return k >= 0 ? x[k] : 0.0;
}

// Non-periodic analysis: cA[o] = sum_t dec_lo[t] x(2o + 1 - t), t ascending. The interior
// outputs read x directly; the taps are a compile-time length so the loop unrolls.
template <int L>
inline void dwt_nonperiodic(const FilterBank& f, const double* x, int64_t n, bool symmetric, double* cA,
                     double* cD) noexcept {
  const int64_t N = (n + L - 1) >> 1;
  double lo[L];
  double hi[L];
  for (int t = 0; t < L; ++t) {
    lo[t] = f.dec_lo[t];
    hi[t] = f.dec_hi[t];
  }
  // Interior: 2o + 2 - L >= 0 and 2o + 1 <= n - 1.
  const int64_t o_first = (L - 2) / 2;
  const int64_t o_end = n >= 2 ? (n - 2) / 2 + 1 : 0;
  auto edge = [&](int64_t o) {
    double a = 0.0;
    double d = 0.0;
    for (int t = 0; t < L; ++t) {
      const double v = extended(x, n, 2 * o + 1 - t, symmetric);
      a += lo[t] * v;
      d += hi[t] * v;
    }
    cA[o] = a;
    cD[o] = d;
  };
  if (o_first >= o_end) {
    for (int64_t o = 0; o < N; ++o) edge(o);
    return;
  }
  for (int64_t o = 0; o < o_first; ++o) edge(o);
  for (int64_t o = o_first; o < o_end; ++o) {
    const double* p = x + 2 * o + 1;
    double a = 0.0;
    double d = 0.0;
    for (int t = 0; t < L; ++t) {
      const double v = p[-t];
      a += lo[t] * v;
      d += hi[t] * v;
    }
    cA[o] = a;
    cD[o] = d;
  }
  for (int64_t o = o_end; o < N; ++o) edge(o);
}

// Periodization analysis: cA[j] = sum_m dec_lo[L-1-m] xp(2j - L/2 + 1 + m), m ascending,
// over x made periodic with an even period (odd n repeats its last sample).
template <int L>
inline void dwt_periodic(const FilterBank& f, const double* x, int64_t n, double* cA, double* cD) noexcept {
  const int64_t N = (n + 1) >> 1;
  const int64_t period = n + (n & 1);
  double lo[L];
  double hi[L];
  for (int m = 0; m < L; ++m) {
    lo[m] = f.dec_lo[L - 1 - m];
    hi[m] = f.dec_hi[L - 1 - m];
  }
  for (int64_t j = 0; j < N; ++j) {
    const int64_t s = 2 * j - L / 2 + 1;
    double a = 0.0;
    double d = 0.0;
    if (s >= 0 && s + L - 1 <= n - 1) {
      const double* p = x + s;
      for (int m = 0; m < L; ++m) {
        a += lo[m] * p[m];
        d += hi[m] * p[m];
      }
    } else {
      for (int m = 0; m < L; ++m) {
        const int64_t k = wrap(s + m, period);
        const double v = x[k < n ? k : n - 1];
        a += lo[m] * v;
        d += hi[m] * v;
      }
    }
    cA[j] = a;
    cD[j] = d;
  }
}

// Closed-form haar in periodization: pairs, and for odd n the last sample paired with itself.
inline void dwt_haar_periodic(const double* x, int64_t n, double* cA, double* cD) noexcept {
  const int64_t pairs = n / 2;
  for (int64_t j = 0; j < pairs; ++j) {
    const double x0 = x[2 * j];
    const double x1 = x[2 * j + 1];
    cA[j] = (x1 + x0) * kHaarTap;
    cD[j] = (x0 - x1) * kHaarTap;
  }
  if (n & 1) {
    cA[pairs] = (x[n - 1] + x[n - 1]) * kHaarTap;
    cD[pairs] = 0.0;
  }
}

template <int L>
inline void dwt_fixed(const FilterBank& f, const double* x, int64_t n, int32_t mode, double* cA, double* cD) noexcept {
  if (mode == QMX_WAVELET_PERIODIZATION) {
    dwt_periodic<L>(f, x, n, cA, cD);
  } else {
    dwt_nonperiodic<L>(f, x, n, mode == QMX_WAVELET_SYMMETRIC, cA, cD);
  }
}

// One analysis level after the argument checks.
inline void dwt_checked(const double* x, int64_t n, int32_t family, int32_t mode, double* cA, double* cD) noexcept {
  const FilterBank& f = *qmx::wavelet::filter_bank(family);
  if (family == QMX_WAVELET_HAAR) {
    if (mode == QMX_WAVELET_PERIODIZATION) {
      dwt_haar_periodic(x, n, cA, cD);
    } else {
      dwt_fixed<2>(f, x, n, mode, cA, cD);
    }
  } else if (f.length == 8) {
    dwt_fixed<8>(f, x, n, mode, cA, cD);
  } else {
    dwt_fixed<6>(f, x, n, mode, cA, cD);
  }
}

inline qmx_status_t dwt(const double* x, int64_t n, int32_t family, int32_t mode, double* cA, double* cD) noexcept {
  if (cA == nullptr || cD == nullptr || x == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n <= 0 || !family_is_valid(family)) return QMX_STATUS_INVALID_ARGUMENT;
  if (!mode_is_valid(mode)) return QMX_STATUS_INVALID_ARGUMENT;
  dwt_checked(x, n, family, mode, cA, cD);
  return QMX_STATUS_OK;
}

inline qmx_status_t wavedec_with_workspace(const double* x, int64_t n, int32_t family, int32_t mode,
                                                int32_t level, double* coeffs, int64_t* lengths, int64_t* offsets,
                                                int64_t capacity, double* work, int64_t work_length) noexcept {
  if (x == nullptr || coeffs == nullptr || lengths == nullptr || offsets == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n <= 0 || level < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (level_too_deep(n, family, level)) return QMX_STATUS_INVALID_ARGUMENT;
  if (level == 0) {
    lengths[0] = n;
    if (capacity < n) return QMX_STATUS_SHAPE_MISMATCH;
    offsets[0] = 0;
    std::memmove(coeffs, x, static_cast<size_t>(n) * sizeof(double));
    return QMX_STATUS_OK;
  }
  int64_t total = 0;
  if (const qmx_status_t s = qmx_wavelet_wavedec_lengths(n, family, mode, level, &total, lengths);
      s != QMX_STATUS_OK) {
    return s;
  }
  offsets[0] = 0;
  for (int32_t i = 1; i <= level; ++i) offsets[i] = offsets[i - 1] + lengths[i - 1];
  if (capacity < total) return QMX_STATUS_SHAPE_MISMATCH;
  if (!family_is_valid(family)) return QMX_STATUS_INVALID_ARGUMENT;
  const int64_t L = qmx_wavelet_filter_length(family);
  if (mode != QMX_WAVELET_PERIODIZATION && n + L - 1 < 2) return QMX_STATUS_INVALID_ARGUMENT;
  const int64_t H = qmx_wavelet_dwt_output_length(n, family, mode);
  if (work == nullptr || work_length / 2 < H) return QMX_STATUS_OUT_OF_MEMORY;
  // The first level's transform refuses an unknown mode.
  if (!mode_is_valid(mode)) return QMX_STATUS_INVALID_ARGUMENT;

  // Level k transforms the previous approximation; its detail goes straight to its band
  // and its approximation to the free workspace half, except at the deepest level, whose
  // approximation is the first band.
  const double* src = x;
  int64_t len = n;
  double* halves[2] = {work, work + H};
  for (int32_t k = 1; k <= level; ++k) {
    double* approx = k == level ? coeffs + offsets[0] : halves[(k - 1) & 1];
    dwt_checked(src, len, family, mode, approx, coeffs + offsets[level + 1 - k]);
    src = approx;
    len = lengths[level + 1 - k];
  }
  return QMX_STATUS_OK;
}

}  // namespace previous_wavelet

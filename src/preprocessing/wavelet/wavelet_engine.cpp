// Wavelet engine: filter banks, one-level transforms and the multilevel layout.
#include "preprocessing/wavelet/wavelet_engine.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "core/alloc.hpp"
#include "core/simd.hpp"

namespace qmx::wavelet {

namespace {

template <size_t L>
using Taps = std::array<double, L>;

// The other three filters follow from dec_lo: rec_lo reverses it, rec_hi alternates its
// signs, dec_hi reverses rec_hi. Negation and reordering are exact.
template <size_t L>
constexpr Taps<L> reversed(const Taps<L>& f) {
  Taps<L> r{};
  for (size_t k = 0; k < L; ++k) r[k] = f[L - 1 - k];
  return r;
}
template <size_t L>
constexpr Taps<L> alternated(const Taps<L>& f) {
  Taps<L> r{};
  for (size_t k = 0; k < L; ++k) r[k] = (k % 2 == 0) ? f[k] : -f[k];
  return r;
}

template <size_t L>
struct Family {
  Taps<L> dec_lo;
  Taps<L> dec_hi;
  Taps<L> rec_lo;
  Taps<L> rec_hi;
};
template <size_t L>
constexpr Family<L> make_family(const Taps<L>& dec_lo) {
  const Taps<L> rec_hi = alternated(dec_lo);
  return Family<L>{dec_lo, reversed(rec_hi), reversed(dec_lo), rec_hi};
}

constexpr Family<2> k_haar = make_family<2>({kHaarTap, kHaarTap});

// Daubechies, four vanishing moments (PyWavelets' db4 dec_lo).
constexpr Family<8> k_db4 = make_family<8>({-0.010597401785069032, 0.0328830116668852, 0.030841381835560764,
                                            -0.18703481171909309, -0.027983769416859854, 0.6308807679298589,
                                            0.7148465705529157, 0.2303778133088965});

// Symlet, four vanishing moments (PyWavelets' sym4 dec_lo).
constexpr Family<8> k_sym4 = make_family<8>({-0.07576571478927333, -0.02963552764599851, 0.49761866763201545,
                                             0.8037387518059161, 0.29785779560527736, -0.09921954357684722,
                                             -0.012603967262037833, 0.0322231006040427});

// Coiflet 1 from its closed form with s = sqrt(7):
// (-3 + s, 1 - s, 14 - 2s, 14 + 2s, 5 + s, 1 - s) / (16 sqrt(2)), each correctly rounded.
constexpr Family<6> k_coif1 = make_family<6>({-0.015655728135791993, -0.07273261951252645, 0.3848648468648577,
                                              0.8525720202116004, 0.33789766245748176, -0.07273261951252645});

// Static-storage banks: the compile-time tables above stay the only copy.
const FilterBank k_banks[kFamilyCount] = {
    {2, k_haar.dec_lo.data(), k_haar.dec_hi.data(), k_haar.rec_lo.data(), k_haar.rec_hi.data()},
    {8, k_db4.dec_lo.data(), k_db4.dec_hi.data(), k_db4.rec_lo.data(), k_db4.rec_hi.data()},
    {8, k_sym4.dec_lo.data(), k_sym4.dec_hi.data(), k_sym4.rec_lo.data(), k_sym4.rec_hi.data()},
    {6, k_coif1.dec_lo.data(), k_coif1.dec_hi.data(), k_coif1.rec_lo.data(), k_coif1.rec_hi.data()},
};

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

using simd::kLanes;

// Blocks of lanes outputs read 2 * lanes consecutive samples per pair of taps. The odd and
// the even samples of such a run are one unpack each; for four lanes that unpack leaves
// the outputs in the order (0, 2, 1, 3), put back by one permute at the store.
template <class V>
QMX_ALWAYS_INLINE V odd_samples(V a, V b) noexcept {
  if constexpr (kLanes<V> == 2) {
    return __builtin_shufflevector(a, b, 1, 3);
  } else {
    return __builtin_shufflevector(a, b, 1, 5, 3, 7);
  }
}
template <class V>
QMX_ALWAYS_INLINE V even_samples(V a, V b) noexcept {
  if constexpr (kLanes<V> == 2) {
    return __builtin_shufflevector(a, b, 0, 2);
  } else {
    return __builtin_shufflevector(a, b, 0, 4, 2, 6);
  }
}
// Two taps of a block of outputs from one run of 2 * lanes samples: the first tap reads
// the odd samples of the run (kOddFirst) or the even ones, the second tap the others.
// Each lane adds the first tap's product, then the second's.
template <class V, bool kOddFirst>
QMX_ALWAYS_INLINE void add_tap_pair(const double* run, double lo0, double hi0, double lo1, double hi1, V& a,
                                    V& d) noexcept {
  const V first = simd::load<V>(run);
  const V second = simd::load<V>(run + kLanes<V>);
  const V v0 = kOddFirst ? odd_samples(first, second) : even_samples(first, second);
  const V v1 = kOddFirst ? even_samples(first, second) : odd_samples(first, second);
  a = a + simd::splat<V>(lo0) * v0;
  d = d + simd::splat<V>(hi0) * v0;
  a = a + simd::splat<V>(lo1) * v1;
  d = d + simd::splat<V>(hi1) * v1;
}

template <class V>
QMX_ALWAYS_INLINE void store_outputs(double* p, V v) noexcept {
  if constexpr (kLanes<V> == 2) {
    simd::store<V>(p, v);
  } else {
    simd::store<V>(p, __builtin_shufflevector(v, v, 0, 2, 1, 3));
  }
}

// Non-periodic analysis: cA[o] = sum_t dec_lo[t] x(2o + 1 - t), t ascending. The interior
// outputs read x directly, a block of them at a time (each lane its own sum, taps in the
// same order); the taps are a compile-time length so the loop unrolls.
template <class V, int L>
QMX_ALWAYS_INLINE void dwt_nonperiodic(const FilterBank& f, const double* x, int64_t n, bool symmetric, double* cA,
                                       double* cD) noexcept {
  constexpr int64_t B = kLanes<V>;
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
  int64_t o = o_first;
  for (; o + B <= o_end; o += B) {
    // Tap t reads x[2o + 1 - t]: the odd samples of the run from 2o - t, tap t + 1 the even.
    V a = simd::zero<V>();
    V d = simd::zero<V>();
#pragma GCC unroll 4
    for (int t = 0; t < L; t += 2) add_tap_pair<V, true>(x + 2 * o - t, lo[t], hi[t], lo[t + 1], hi[t + 1], a, d);
    store_outputs(cA + o, a);
    store_outputs(cD + o, d);
  }
  for (; o < o_end; ++o) {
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
  for (o = o_end; o < N; ++o) edge(o);
}

// Periodization analysis: cA[j] = sum_m dec_lo[L-1-m] xp(2j - L/2 + 1 + m), m ascending,
// over x made periodic with an even period (odd n repeats its last sample). Windows wholly
// inside the signal go a block of outputs at a time, as in the non-periodic interior.
template <class V, int L>
QMX_ALWAYS_INLINE void dwt_periodic(const FilterBank& f, const double* x, int64_t n, double* cA, double* cD) noexcept {
  constexpr int64_t B = kLanes<V>;
  const int64_t N = (n + 1) >> 1;
  const int64_t period = n + (n & 1);
  double lo[L];
  double hi[L];
  for (int m = 0; m < L; ++m) {
    lo[m] = f.dec_lo[L - 1 - m];
    hi[m] = f.dec_hi[L - 1 - m];
  }
  auto wrapped = [&](int64_t j) {
    const int64_t s = 2 * j - L / 2 + 1;
    double a = 0.0;
    double d = 0.0;
    for (int m = 0; m < L; ++m) {
      const int64_t k = wrap(s + m, period);
      const double v = x[k < n ? k : n - 1];
      a += lo[m] * v;
      d += hi[m] * v;
    }
    cA[j] = a;
    cD[j] = d;
  };
  // Inside: s >= 0 and s + L - 1 <= n - 1, that is L/2 - 1 <= 2j <= n - L/2 - 1.
  const int64_t j_first = std::min<int64_t>(N, (L / 2) / 2);
  const int64_t j_end = n - L / 2 - 1 >= 0 ? std::max(j_first, std::min(N, (n - L / 2 - 1) / 2 + 1)) : j_first;
  for (int64_t j = 0; j < j_first; ++j) wrapped(j);
  int64_t j = j_first;
  for (; j + B <= j_end; j += B) {
    // Tap m reads x[2j - L/2 + 1 + m]: the even samples of the run from there, tap m + 1 the odd.
    V a = simd::zero<V>();
    V d = simd::zero<V>();
#pragma GCC unroll 4
    for (int m = 0; m < L; m += 2) {
      add_tap_pair<V, false>(x + 2 * j - L / 2 + 1 + m, lo[m], hi[m], lo[m + 1], hi[m + 1], a, d);
    }
    store_outputs(cA + j, a);
    store_outputs(cD + j, d);
  }
  for (; j < j_end; ++j) {
    const double* p = x + 2 * j - L / 2 + 1;
    double a = 0.0;
    double d = 0.0;
    for (int m = 0; m < L; ++m) {
      a += lo[m] * p[m];
      d += hi[m] * p[m];
    }
    cA[j] = a;
    cD[j] = d;
  }
  for (j = j_end; j < N; ++j) wrapped(j);
}

// Closed-form haar in periodization: pairs, and for odd n the last sample paired with itself.
void dwt_haar_periodic(const double* x, int64_t n, double* cA, double* cD) noexcept {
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

// Non-periodic synthesis: out[i] = sum_k (a(j) rec_lo[k] + d(j) rec_hi[k]) over k ascending
// with j = i + L - 2 - k even and inside the upsampled band (a(j) = cA[j/2]).
template <int L>
void idwt_nonperiodic(const FilterBank& f, const double* cA, const double* cD, int64_t N, int64_t n_out,
                      double* out) noexcept {
  const double* lo = f.rec_lo;
  const double* hi = f.rec_hi;
  for (int64_t i = 0; i < n_out; ++i) {
    const int k0 = static_cast<int>(i & 1);
    // Band index for k = k0; it falls by one for each further tap of the same parity.
    const int64_t top = (i + L - 2 - k0) / 2;
    double s = 0.0;
    if (cD != nullptr && top - (L / 2 - 1) >= 0 && top <= N - 1) {
      for (int k = k0, idx = 0; k < L; k += 2, ++idx) {
        const int64_t b = top - idx;
        s += cA[b] * lo[k] + cD[b] * hi[k];
      }
    } else {
      for (int k = k0, idx = 0; k < L; k += 2, ++idx) {
        const int64_t b = top - idx;
        if (b < 0 || b > N - 1) continue;
        const double d = cD != nullptr ? cD[b] : 0.0;
        s += cA[b] * lo[k] + d * hi[k];
      }
    }
    out[i] = s;
  }
}

// Periodization synthesis: every coefficient pair scatters L products into a periodic
// buffer of 2N values, b[(2i + 1 - L/2 + m) mod 2N] = (rec_hi[m] cD[i] + rec_lo[m] cA[i]) + b,
// i then m ascending; out[j] = b[j mod 2N]. Each position only ever adds its own terms, so
// the positions at or beyond n_out are dropped instead of buffered and out serves as b.
template <int L>
void idwt_periodic(const FilterBank& f, const double* cA, const double* cD, int64_t N, int64_t n_out,
                   double* out) noexcept {
  const double* lo = f.rec_lo;
  const double* hi = f.rec_hi;
  const int64_t period = 2 * N;
  const int64_t kept = n_out < period ? n_out : period;
  std::memset(out, 0, static_cast<size_t>(kept) * sizeof(double));
  for (int64_t i = 0; i < N; ++i) {
    const double a = cA[i];
    const double d = cD != nullptr ? cD[i] : 0.0;
    const int64_t first = 2 * i + 1 - L / 2;
    if (first >= 0 && first + L - 1 < kept) {
      double* b = out + first;
      for (int m = 0; m < L; ++m) b[m] = (hi[m] * d + lo[m] * a) + b[m];
    } else {
      for (int m = 0; m < L; ++m) {
        const int64_t pos = wrap(first + m, period);
        if (pos < kept) out[pos] = (hi[m] * d + lo[m] * a) + out[pos];
      }
    }
  }
  for (int64_t j = kept; j < n_out; ++j) out[j] = out[j - period];
}

template <class V, int L>
QMX_ALWAYS_INLINE void dwt_fixed(const FilterBank& f, const double* x, int64_t n, int32_t mode, double* cA,
                                 double* cD) noexcept {
  if (mode == QMX_WAVELET_PERIODIZATION) {
    dwt_periodic<V, L>(f, x, n, cA, cD);
  } else {
    dwt_nonperiodic<V, L>(f, x, n, mode == QMX_WAVELET_SYMMETRIC, cA, cD);
  }
}

template <int L>
void idwt_fixed(const FilterBank& f, const double* cA, const double* cD, int64_t N, int64_t n_out, int32_t mode,
                double* out) noexcept {
  if (mode == QMX_WAVELET_PERIODIZATION) {
    idwt_periodic<L>(f, cA, cD, N, n_out, out);
  } else {
    idwt_nonperiodic<L>(f, cA, cD, N, n_out, out);
  }
}

// One analysis level after the argument checks.
template <class V>
QMX_ALWAYS_INLINE void dwt_level(const double* x, int64_t n, int32_t family, int32_t mode, double* cA,
                                 double* cD) noexcept {
  const FilterBank& f = k_banks[family];
  if (family == QMX_WAVELET_HAAR) {
    if (mode == QMX_WAVELET_PERIODIZATION) {
      dwt_haar_periodic(x, n, cA, cD);
    } else {
      dwt_fixed<V, 2>(f, x, n, mode, cA, cD);
    }
  } else if (f.length == 8) {
    dwt_fixed<V, 8>(f, x, n, mode, cA, cD);
  } else {
    dwt_fixed<V, 6>(f, x, n, mode, cA, cD);
  }
}

void dwt_baseline(const double* x, int64_t n, int32_t family, int32_t mode, double* cA, double* cD) noexcept {
  dwt_level<simd::V2>(x, n, family, mode, cA, cD);
}

QMX_TARGET_AVX2 void dwt_avx2(const double* x, int64_t n, int32_t family, int32_t mode, double* cA,
                              double* cD) noexcept {
  dwt_level<simd::V4>(x, n, family, mode, cA, cD);
}

void dwt_checked(const double* x, int64_t n, int32_t family, int32_t mode, double* cA, double* cD,
                 simd::Isa isa) noexcept {
  if (isa == simd::Isa::kAvx2) {
    dwt_avx2(x, n, family, mode, cA, cD);
  } else {
    dwt_baseline(x, n, family, mode, cA, cD);
  }
}

// One synthesis level after the argument checks; out must not overlap cA or cD.
void idwt_checked(const double* cA, const double* cD, int64_t N, int64_t n_out, int32_t family, int32_t mode,
                  double* out) noexcept {
  const FilterBank& f = k_banks[family];
  switch (f.length) {
    case 2:
      idwt_fixed<2>(f, cA, cD, N, n_out, mode, out);
      break;
    case 6:
      idwt_fixed<6>(f, cA, cD, N, n_out, mode, out);
      break;
    default:
      idwt_fixed<8>(f, cA, cD, N, n_out, mode, out);
      break;
  }
}

// The deepest level the layout rules allow for a known family (level 0 always passes).
bool level_too_deep(int64_t n, int32_t family, int32_t level) noexcept {
  return level >= 1 && family_is_valid(family) && level > qmx_wavelet_dwt_max_level(n, family);
}

}  // namespace

const FilterBank* filter_bank(int32_t family) noexcept { return family_is_valid(family) ? &k_banks[family] : nullptr; }

qmx_status_t dwt(simd::Isa isa, const double* x, int64_t n, int32_t family, int32_t mode, double* cA,
                 double* cD) noexcept {
  if (cA == nullptr || cD == nullptr || x == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n <= 0 || !family_is_valid(family)) return QMX_STATUS_INVALID_ARGUMENT;
  if (!mode_is_valid(mode)) return QMX_STATUS_INVALID_ARGUMENT;
  dwt_checked(x, n, family, mode, cA, cD, isa);
  return QMX_STATUS_OK;
}

}  // namespace qmx::wavelet

using qmx::wavelet::family_is_valid;
using qmx::wavelet::mode_is_valid;

int32_t qmx_wavelet_family_from_name(const char* name, int32_t* out) noexcept {
  if (name == nullptr || out == nullptr) return -1;
  struct Entry {
    const char* name;
    int32_t code;
  };
  static constexpr Entry kNames[] = {
      {"haar", QMX_WAVELET_HAAR}, {"db1", QMX_WAVELET_HAAR},    {"db4", QMX_WAVELET_DB4},
      {"sym4", QMX_WAVELET_SYM4}, {"coif1", QMX_WAVELET_COIF1},
  };
  for (const Entry& e : kNames) {
    if (std::strcmp(name, e.name) == 0) {
      *out = e.code;
      return 0;
    }
  }
  return -1;
}

int32_t qmx_wavelet_mode_from_name(const char* name, int32_t* out) noexcept {
  if (name == nullptr || out == nullptr) return -1;
  static constexpr const char* kNames[] = {"periodization", "symmetric", "zero"};
  for (int32_t code = 0; code < qmx::wavelet::kModeCount; ++code) {
    if (std::strcmp(name, kNames[code]) == 0) {
      *out = code;
      return 0;
    }
  }
  return -1;
}

int32_t qmx_wavelet_filter_length(int32_t family) noexcept {
  const qmx::wavelet::FilterBank* f = qmx::wavelet::filter_bank(family);
  return f != nullptr ? f->length : 0;
}

void qmx_wavelet_dec_filters(int32_t family, double* lo, double* hi) noexcept {
  const qmx::wavelet::FilterBank* f = qmx::wavelet::filter_bank(family);
  if (f == nullptr) return;
  const size_t bytes = static_cast<size_t>(f->length) * sizeof(double);
  if (lo != nullptr) std::memcpy(lo, f->dec_lo, bytes);
  if (hi != nullptr) std::memcpy(hi, f->dec_hi, bytes);
}

void qmx_wavelet_rec_filters(int32_t family, double* lo, double* hi) noexcept {
  const qmx::wavelet::FilterBank* f = qmx::wavelet::filter_bank(family);
  if (f == nullptr) return;
  const size_t bytes = static_cast<size_t>(f->length) * sizeof(double);
  if (lo != nullptr) std::memcpy(lo, f->rec_lo, bytes);
  if (hi != nullptr) std::memcpy(hi, f->rec_hi, bytes);
}

int64_t qmx_wavelet_dwt_output_length(int64_t n, int32_t family, int32_t mode) noexcept {
  if (n <= 0 || !family_is_valid(family)) return 0;
  if (mode == QMX_WAVELET_PERIODIZATION) return (n >> 1) + (n & 1);
  // (n + L - 1) >> 1 without overflowing near INT64_MAX.
  const int64_t L = qmx_wavelet_filter_length(family);
  return (n >> 1) + (((n & 1) + L - 1) >> 1);
}

int32_t qmx_wavelet_dwt_max_level(int64_t n, int32_t family) noexcept {
  const int64_t L = qmx_wavelet_filter_length(family);
  if (L <= 1 || n <= 0 || n < L - 1) return 0;
  int32_t level = 0;
  for (int64_t m = n >> 1; m >= L - 1; m >>= 1) ++level;
  return level;
}

qmx_status_t qmx_wavelet_dwt(const double* x, int64_t n, int32_t family, int32_t mode, double* cA,
                             double* cD) noexcept {
  return qmx::wavelet::dwt(qmx::simd::native_isa(), x, n, family, mode, cA, cD);
}

qmx_status_t qmx_wavelet_idwt(const double* cA, const double* cD, int64_t N, int64_t n_out, int32_t family,
                              int32_t mode, double* out) noexcept {
  if (cA == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (N < 1 || n_out < 1) return QMX_STATUS_INVALID_ARGUMENT;
  if (!family_is_valid(family) || !mode_is_valid(mode)) return QMX_STATUS_INVALID_ARGUMENT;
  // 2N must be countable for the periodic buffer.
  if (N > INT64_MAX / 2) return QMX_STATUS_INVALID_ARGUMENT;
  qmx::wavelet::idwt_checked(cA, cD, N, n_out, family, mode, out);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_wavelet_wavedec_lengths(int64_t n, int32_t family, int32_t mode, int32_t level, int64_t* total,
                                         int64_t* lengths) noexcept {
  if (total == nullptr || lengths == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 1 || level < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (qmx::wavelet::level_too_deep(n, family, level)) return QMX_STATUS_INVALID_ARGUMENT;
  if (level == 0) {
    lengths[0] = n;
    *total = n;
    return QMX_STATUS_OK;
  }
  if (!family_is_valid(family)) {
    for (int32_t i = 0; i <= level; ++i) lengths[i] = 0;
    *total = 0;
    return QMX_STATUS_OK;
  }
  // len_k for k = 1 .. J; lengths[i] = len_(J+1-i), lengths[0] = len_J.
  int64_t len = n;
  int64_t sum = 0;
  for (int32_t k = 1; k <= level; ++k) {
    len = qmx_wavelet_dwt_output_length(len, family, mode);
    lengths[level + 1 - k] = len;
    if (!qmx::core::checked_add(sum, len, &sum)) return QMX_STATUS_INVALID_ARGUMENT;
  }
  lengths[0] = len;
  if (!qmx::core::checked_add(sum, len, total)) return QMX_STATUS_INVALID_ARGUMENT;
  return QMX_STATUS_OK;
}

qmx_status_t qmx_wavelet_wavedec_workspace_length(int64_t n, int32_t family, int32_t mode, int32_t level,
                                                  int64_t* out) noexcept {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n <= 0 || level < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (qmx::wavelet::level_too_deep(n, family, level)) return QMX_STATUS_INVALID_ARGUMENT;
  if (level == 0) {
    *out = 0;
    return QMX_STATUS_OK;
  }
  if (!family_is_valid(family)) return QMX_STATUS_INVALID_ARGUMENT;
  const int64_t L = qmx_wavelet_filter_length(family);
  if (mode != QMX_WAVELET_PERIODIZATION && n + L - 1 < 2) return QMX_STATUS_INVALID_ARGUMENT;
  // Within the maximum level the output length is at most n, so twice it fits when n does.
  int64_t twice = 0;
  if (!qmx::core::checked_mul(qmx_wavelet_dwt_output_length(n, family, mode), 2, &twice)) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  *out = twice;
  return QMX_STATUS_OK;
}

qmx_status_t qmx_wavelet_wavedec_with_workspace(const double* x, int64_t n, int32_t family, int32_t mode,
                                                int32_t level, double* coeffs, int64_t* lengths, int64_t* offsets,
                                                int64_t capacity, double* work, int64_t work_length) noexcept {
  if (x == nullptr || coeffs == nullptr || lengths == nullptr || offsets == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n <= 0 || level < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (qmx::wavelet::level_too_deep(n, family, level)) return QMX_STATUS_INVALID_ARGUMENT;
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
  const qmx::simd::Isa isa = qmx::simd::native_isa();
  for (int32_t k = 1; k <= level; ++k) {
    double* approx = k == level ? coeffs + offsets[0] : halves[(k - 1) & 1];
    qmx::wavelet::dwt_checked(src, len, family, mode, approx, coeffs + offsets[level + 1 - k], isa);
    src = approx;
    len = lengths[level + 1 - k];
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_wavelet_wavedec(const double* x, int64_t n, int32_t family, int32_t mode, int32_t level,
                                 double* coeffs, int64_t* lengths, int64_t* offsets, int64_t capacity) noexcept {
  if (x == nullptr || coeffs == nullptr || lengths == nullptr || offsets == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n <= 0 || level < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (level == 0) {
    return qmx_wavelet_wavedec_with_workspace(x, n, family, mode, 0, coeffs, lengths, offsets, capacity, nullptr, 0);
  }
  int64_t work_length = 0;
  if (const qmx_status_t s = qmx_wavelet_wavedec_workspace_length(n, family, mode, level, &work_length);
      s != QMX_STATUS_OK) {
    return s;
  }
  double* work = qmx::core::xmalloc_array<double>(work_length);
  if (work == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  const qmx_status_t s =
      qmx_wavelet_wavedec_with_workspace(x, n, family, mode, level, coeffs, lengths, offsets, capacity, work,
                                         work_length);
  std::free(work);
  return s;
}

qmx_status_t qmx_wavelet_waverec_workspace_length(int64_t n, int32_t level, int64_t* out) noexcept {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (level < 0 || n < 1) return QMX_STATUS_INVALID_ARGUMENT;
  if (qmx::wavelet::level_too_deep(n, QMX_WAVELET_HAAR, level)) return QMX_STATUS_INVALID_ARGUMENT;
  if (level == 0) {
    *out = 0;
    return QMX_STATUS_OK;
  }
  if (!qmx::core::checked_mul(n, 2, out)) return QMX_STATUS_INVALID_ARGUMENT;
  return QMX_STATUS_OK;
}

qmx_status_t qmx_wavelet_waverec_with_workspace(const double* coeffs, const int64_t* lengths, const int64_t* offsets,
                                                int32_t level, int32_t family, int32_t mode, int64_t n, double* out,
                                                double* work, int64_t work_length) noexcept {
  if (coeffs == nullptr || lengths == nullptr || offsets == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (level < 0 || n < 1) return QMX_STATUS_INVALID_ARGUMENT;
  if (qmx::wavelet::level_too_deep(n, family, level)) return QMX_STATUS_INVALID_ARGUMENT;
  if (level == 0) {
    std::memmove(out, coeffs + offsets[0], static_cast<size_t>(n) * sizeof(double));
    return QMX_STATUS_OK;
  }
  if (level > 63) return QMX_STATUS_INVALID_ARGUMENT;
  // Forward lengths e_0 = n, e_k = output length of e_(k-1).
  int64_t expected[64];
  expected[0] = n;
  for (int32_t k = 1; k <= level; ++k) expected[k] = qmx_wavelet_dwt_output_length(expected[k - 1], family, mode);
  if (lengths[0] != expected[level]) return QMX_STATUS_SHAPE_MISMATCH;
  if (work == nullptr || work_length / 2 < n) return QMX_STATUS_OUT_OF_MEMORY;

  // The approximation alternates between the workspace halves; the first step reads cA_J
  // from its band and the last one writes out.
  const double* approx = coeffs + offsets[0];
  int64_t len = lengths[0];
  double* halves[2] = {work, work + n};
  for (int32_t i = 1; i <= level; ++i) {
    if (lengths[i] != len) return QMX_STATUS_SHAPE_MISMATCH;
    const int64_t n_out = expected[level - i];
    if (len < 1 || n_out < 1) return QMX_STATUS_INVALID_ARGUMENT;
    double* dst = i == level ? out : halves[i & 1];
    if (const qmx_status_t s = qmx_wavelet_idwt(approx, coeffs + offsets[i], len, n_out, family, mode, dst);
        s != QMX_STATUS_OK) {
      return s;
    }
    approx = dst;
    len = n_out;
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_wavelet_waverec(const double* coeffs, const int64_t* lengths, const int64_t* offsets, int32_t level,
                                 int32_t family, int32_t mode, int64_t n, double* out) noexcept {
  if (coeffs == nullptr || lengths == nullptr || offsets == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (level < 0 || n < 1) return QMX_STATUS_INVALID_ARGUMENT;
  if (level == 0) return qmx_wavelet_waverec_with_workspace(coeffs, lengths, offsets, 0, family, mode, n, out, nullptr, 0);
  int64_t work_length = 0;
  if (!qmx::core::checked_mul(n, 2, &work_length)) return QMX_STATUS_INVALID_ARGUMENT;
  double* work = qmx::core::xmalloc_array<double>(work_length);
  if (work == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  const qmx_status_t s =
      qmx_wavelet_waverec_with_workspace(coeffs, lengths, offsets, level, family, mode, n, out, work, work_length);
  std::free(work);
  return s;
}

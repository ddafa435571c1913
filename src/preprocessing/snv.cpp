// SNV, robust SNV and local SNV kernels and their typed interface.
#include "preprocessing/snv.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/alloc.hpp"
#include "core/output_guard.hpp"
#include "core/simd.hpp"
#include "numerics/repeated_sum.hpp"
#include "preprocessing/typed_entries.hpp"

namespace {

using qmx::core::xmalloc_array;

namespace simd = qmx::simd;

using qmx::core::LaneTest;
using qmx::core::NoLaneTest;

// Output pass of one SNV row that centres or divides, a vector of lanes at a time so the
// divisions pipeline; `test` sees every value written.
template <class V, class Test>
QMX_ALWAYS_INLINE void snv_write_values(const double* x, int64_t n, double mean, double sd, bool center, bool divide,
                                        double* out, Test& test) noexcept {
  constexpr int kW = simd::kLanes<V>;
  const V shift = simd::splat<V>(center ? mean : 0.0);
  int64_t j = 0;
  if (divide) {
    const V sdv = simd::splat<V>(sd);
    if (center) {
      for (; j + kW <= n; j += kW) {
        const V v = (simd::load<V>(x + j) - shift) / sdv;
        test.lanes(v);
        simd::store<V>(out + j, v);
      }
      for (; j < n; ++j) test.one(out[j] = (x[j] - mean) / sd);
    } else {
      for (; j + kW <= n; j += kW) {
        const V v = simd::load<V>(x + j) / sdv;
        test.lanes(v);
        simd::store<V>(out + j, v);
      }
      for (; j < n; ++j) test.one(out[j] = x[j] / sd);
    }
  } else {
    for (; j + kW <= n; j += kW) {
      const V v = simd::load<V>(x + j) - shift;
      test.lanes(v);
      simd::store<V>(out + j, v);
    }
    for (; j < n; ++j) test.one(out[j] = x[j] - mean);
  }
}

// Output pass of one SNV row; a row `proven` finite (see snv_moments) is not tested, and a
// copied row is left to the caller's scan.
template <class V>
QMX_ALWAYS_INLINE void snv_write_row(const double* x, int64_t n, double mean, double sd, bool center, bool divide,
                                     bool proven, double* out, LaneTest<V>& test) noexcept {
  if (!center && !divide) {
    if (out != x) std::memcpy(out, x, static_cast<size_t>(n) * sizeof(double));
    test.scalar_bad = true;
  } else if (proven) {
    NoLaneTest none;
    snv_write_values<V>(x, n, mean, sd, center, divide, out, none);
  } else {
    snv_write_values<V>(x, n, mean, sd, center, divide, out, test);
  }
}

// Columns j and j + 1 of the lanes' rows (row r starts at p + r * n) as two vectors. Four
// lanes are built from 16-byte loads and in-lane unpacks, which avoids the cross-lane
// shuffles of a full transpose; their lanes then hold rows 0, 2, 1, 3.
template <class V>
QMX_ALWAYS_INLINE void column_pair(const double* p, int64_t n, V& c0, V& c1) noexcept {
  if constexpr (simd::kLanes<V> == 2) {
    const V a = simd::load<V>(p);
    const V b = simd::load<V>(p + n);
    c0 = __builtin_shufflevector(a, b, 0, 2);
    c1 = __builtin_shufflevector(a, b, 1, 3);
  } else {
    const V a = __builtin_shufflevector(simd::load<simd::V2>(p), simd::load<simd::V2>(p + n), 0, 1, 2, 3);
    const V b = __builtin_shufflevector(simd::load<simd::V2>(p + 2 * n), simd::load<simd::V2>(p + 3 * n), 0, 1, 2, 3);
    c0 = __builtin_shufflevector(a, b, 0, 4, 2, 6);
    c1 = __builtin_shufflevector(a, b, 1, 5, 3, 7);
  }
}
// The row of each lane of column_pair's vectors.
template <class V>
constexpr int lane_row(int lane) noexcept {
  return simd::kLanes<V> == 2 ? lane : (lane == 1 ? 2 : lane == 2 ? 1 : lane);
}

// s[r] = the sum, left to right from 0.0, of row r's values (kSquares: of their squared
// deviations from mean[r]) for B consecutive rows starting at x. When B is a multiple of the
// lanes, each lane carries one row's own chain of sums, two columns at a time, and the chains
// of several rows overlap in the pipeline; a last odd column is added on its own.
// side_job(j, count) runs after the sums of columns j .. j + count - 1.
template <class V, int B, bool kSquares, class SideJob>
QMX_ALWAYS_INLINE void snv_row_sums(const double* x, int64_t n, const double* mean, double* s,
                                    const SideJob& side_job) noexcept {
  constexpr int kW = simd::kLanes<V>;
  int64_t j = 0;
  if constexpr (B % kW == 0) {
    constexpr int kGroups = B / kW;
    V acc[kGroups];
    V centre[kGroups];
#pragma GCC unroll 8
    for (int g = 0; g < kGroups; ++g) {
      acc[g] = simd::zero<V>();
      if constexpr (kSquares) {
#pragma GCC unroll 4
        for (int l = 0; l < kW; ++l) centre[g][l] = mean[g * kW + lane_row<V>(l)];
      }
    }
    for (; j + 2 <= n; j += 2) {
#pragma GCC unroll 8
      for (int g = 0; g < kGroups; ++g) {
        V c0;
        V c1;
        column_pair<V>(x + g * kW * n + j, n, c0, c1);
        if constexpr (kSquares) {
          const V d0 = c0 - centre[g];
          acc[g] = acc[g] + d0 * d0;
          const V d1 = c1 - centre[g];
          acc[g] = acc[g] + d1 * d1;
        } else {
          acc[g] = acc[g] + c0;
          acc[g] = acc[g] + c1;
        }
      }
      side_job(j, 2);
    }
#pragma GCC unroll 8
    for (int g = 0; g < kGroups; ++g) {
#pragma GCC unroll 4
      for (int l = 0; l < kW; ++l) s[g * kW + lane_row<V>(l)] = acc[g][l];
    }
  } else {
    for (int r = 0; r < B; ++r) s[r] = 0.0;
  }
  for (; j < n; ++j) {
#pragma GCC unroll 8
    for (int r = 0; r < B; ++r) {
      if constexpr (kSquares) {
        const double d = x[r * n + j] - mean[r];
        s[r] += d * d;
      } else {
        s[r] += x[r * n + j];
      }
    }
    side_job(j, 1);
  }
}

// n - ddof, the divisor of the variance (tested >= 1 as an integer); ddof may be negative at
// kernel level, and only a huge negative one overflows.
inline int64_t snv_dof(const qmx_pp_snv_state_t& st, int64_t n) noexcept {
  int64_t dof = 0;
  if (__builtin_sub_overflow(n, static_cast<int64_t>(st.ddof), &dof)) dof = INT64_MAX;
  return dof;
}

// What the output pass of B rows needs: each row's mean and deviation, and whether it divides.
template <int B>
struct RowScales {
  double mean[B];
  double sd[B];
  bool divide[B];
  bool proven[B];              // every output of the row is finite, shown by its moments
  bool centre_and_divide_all;  // every row is (x - mean) / sd
  bool all_proven;             // every row is proven
};

struct NoSideJob {
  QMX_ALWAYS_INLINE void operator()(int64_t, int) const noexcept {}
};

// The output pass of four rows that are each (x - mean) / sd, two columns at a time as the
// row sums of the next block call for them, so its divisions overlap those sums.
template <class Test>
struct CentreDivideRows {
  const double* x;
  double* out;
  int64_t n;
  const double* mean;
  const double* sd;
  Test* test;
  QMX_ALWAYS_INLINE void operator()(int64_t j, int count) const noexcept {
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
      const double* xr = x + r * n + j;
      double* o = out + r * n + j;
      if (count == 2) {
        const simd::V2 v =
            (simd::load<simd::V2>(xr) - simd::splat<simd::V2>(mean[r])) / simd::splat<simd::V2>(sd[r]);
        test->lanes(v);
        simd::store<simd::V2>(o, v);
      } else {
        test->one(o[0] = (xr[0] - mean[r]) / sd[r]);
      }
    }
  }
};

// Moments of B consecutive rows starting at x. The side jobs run during the mean and the
// deviation sums; the second runs only when there are deviations to sum.
template <class V, int B, class MeanJob, class DeviationJob>
QMX_ALWAYS_INLINE void snv_moments(const qmx_pp_snv_state_t& st, const double* x, int64_t n, RowScales<B>& m,
                                   const MeanJob& mean_job, const DeviationJob& deviation_job) noexcept {
  for (int r = 0; r < B; ++r) {
    m.mean[r] = 0.0;
    m.sd[r] = 0.0;
    m.divide[r] = false;
    m.proven[r] = false;
  }
  const double dn = static_cast<double>(n);
  if (st.with_mean != 0 || st.with_std != 0) {
    double sum[B];
    snv_row_sums<V, B, false>(x, n, nullptr, sum, mean_job);
    for (int r = 0; r < B; ++r) m.mean[r] = sum[r] / dn;
  }
  m.centre_and_divide_all = false;
  m.all_proven = false;
  const int64_t dof = snv_dof(st, n);
  if (st.with_std != 0 && dof >= 1) {
    double ss[B];
    snv_row_sums<V, B, true>(x, n, m.mean, ss, deviation_job);
    const double ddn = static_cast<double>(dof);
    m.centre_and_divide_all = st.with_mean != 0;
    m.all_proven = m.centre_and_divide_all;
    for (int r = 0; r < B; ++r) {
      m.sd[r] = std::sqrt(ss[r] / ddn);
      m.divide[r] = m.sd[r] != 0.0;  // a NaN deviation divides too, so NaN propagates
      m.centre_and_divide_all = m.centre_and_divide_all && m.divide[r];
      // A finite ss proves every output d / sd of a centred row finite, d = x - mean computed
      // as the output pass computes it. ss sums the rounded d^2 >= 0 from 0, and rounding is
      // monotone, so ss >= each rounded d^2: all are finite, hence every d. With sd != 0,
      // ss / ddn rounds to at least 2^-1074, so sd >= 2^-537. If |d| < 2^-511, |d| / sd
      // < 2^26. Otherwise d^2 is normal and rounds to at least d^2 (1 - u), so
      // |d| <= sqrt(ss / (1 - u)); when ss / ddn rounds to a normal q >= (ss / ddn)(1 - u),
      // sd >= sqrt(q)(1 - u) and |d| / sd <= sqrt(ddn) / (1 - u)^2 < 2^32 (ddn <= 2^63);
      // when it rounds below 2^-1022, ss < ddn 2^-1022 (1 + u), |d| < 2^-479 and
      // |d| / sd < 2^58. Every quotient is finite, whatever the input held.
      m.proven[r] = st.with_mean != 0 && m.divide[r] && std::isfinite(ss[r]);
      m.all_proven = m.all_proven && m.proven[r];
    }
  }
}

template <class V, int B>
QMX_ALWAYS_INLINE void snv_write_rows(const qmx_pp_snv_state_t& st, const double* x, int64_t n,
                                      const RowScales<B>& m, double* out, LaneTest<V>& test) noexcept {
  for (int r = 0; r < B; ++r) {
    snv_write_row<V>(x + r * n, n, m.mean[r], m.sd[r], st.with_mean != 0, m.divide[r], m.proven[r], out + r * n,
                     test);
  }
}

// Eight rows side by side: two blocks of four lanes, or four of two.
constexpr int kSnvBlock = 8;

// Blocks of rows in a software pipeline: while the moments of one block are summed, the
// previous block's output rows are divided (its first four rows during the mean sums, its
// last four during the deviation sums), so the sums hide under the divisions that bound
// this transform. Every value is computed as the plain pass computes it. True when every
// value written was found finite as it was written.
template <class V>
QMX_ALWAYS_INLINE bool snv_apply_lanes(const qmx_pp_snv_state_t& st, const double* X, int64_t rows, int64_t cols,
                                       double* out) noexcept {
  constexpr int B = kSnvBlock;
  const int64_t n = cols;
  LaneTest<V> test;
  LaneTest<simd::V2> side_test;
  int64_t i = 0;
  if (rows >= B) {
    RowScales<B> cur;
    RowScales<B> next;
    snv_moments<V, B>(st, X, n, cur, NoSideJob{}, NoSideJob{});
    for (; i + B <= rows; i += B) {
      const double* x = X + i * n;
      double* o = out + i * n;
      const bool has_next = i + 2 * B <= rows;
      if (has_next && cur.all_proven) {
        NoLaneTest none;
        const CentreDivideRows<NoLaneTest> first{x, o, n, cur.mean, cur.sd, &none};
        const CentreDivideRows<NoLaneTest> last{x + 4 * n, o + 4 * n, n, cur.mean + 4, cur.sd + 4, &none};
        snv_moments<V, B>(st, x + B * n, n, next, first, last);
      } else if (has_next && cur.centre_and_divide_all) {
        const CentreDivideRows<LaneTest<simd::V2>> first{x, o, n, cur.mean, cur.sd, &side_test};
        const CentreDivideRows<LaneTest<simd::V2>> last{x + 4 * n, o + 4 * n, n, cur.mean + 4, cur.sd + 4,
                                                        &side_test};
        snv_moments<V, B>(st, x + B * n, n, next, first, last);
      } else {
        snv_write_rows<V, B>(st, x, n, cur, o, test);
        if (has_next) snv_moments<V, B>(st, x + B * n, n, next, NoSideJob{}, NoSideJob{});
      }
      if (has_next) cur = next;
    }
  }
  for (; i < rows; ++i) {
    RowScales<1> m;
    snv_moments<V, 1>(st, X + i * n, n, m, NoSideJob{}, NoSideJob{});
    snv_write_rows<V, 1>(st, X + i * n, n, m, out + i * n, test);
  }
  return test.all_finite() && side_test.all_finite();
}

bool snv_apply_baseline(const qmx_pp_snv_state_t& st, const double* X, int64_t rows, int64_t cols,
                        double* out) noexcept {
  return snv_apply_lanes<simd::V2>(st, X, rows, cols, out);
}

QMX_TARGET_AVX2 bool snv_apply_avx2(const qmx_pp_snv_state_t& st, const double* X, int64_t rows, int64_t cols,
                                    double* out) noexcept {
  return snv_apply_lanes<simd::V4>(st, X, rows, cols, out);
}

// Shared first tests of the three row kernels: 2 for null pointers, 1 for a negative size;
// `*empty` when there is nothing to do.
qmx_status_t check_row_kernel_args(const void* state, const double* X, int64_t rows, int64_t cols, const double* out,
                                   bool* empty) noexcept {
  *empty = false;
  if (state == nullptr || X == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  *empty = rows == 0 || cols == 0;
  return QMX_STATUS_OK;
}

// quickselect as the median needs it: afterwards a[h] is the h-th smallest (0-based) and
// every value before it is no larger. Median-of-three pivot at left + 1, Lomuto partition.
void quickselect(double* a, int64_t m, int64_t h) noexcept {
  int64_t left = 0;
  int64_t right = m - 1;
  while (left < right) {
    if (right == left + 1) {
      if (a[left] > a[right]) std::swap(a[left], a[right]);
      return;
    }
    const int64_t mid = left + (right - left) / 2;
    if (a[left] > a[mid]) std::swap(a[left], a[mid]);
    if (a[left] > a[right]) std::swap(a[left], a[right]);
    if (a[mid] > a[right]) std::swap(a[mid], a[right]);
    std::swap(a[mid], a[left + 1]);
    const double pivot = a[left + 1];
    int64_t store = left + 1;
    for (int64_t k = left + 2; k <= right; ++k) {
      if (a[k] < pivot) std::swap(a[++store], a[k]);
    }
    std::swap(a[left + 1], a[store]);
    const int64_t j = store;
    if (j == h) return;
    if (h < j) {
      right = j - 1;
    } else {
      left = j + 1;
    }
  }
}

// Median of |x_j - center| scaled by k; 1 when that product is exactly 0.
double robust_scale(const double* x, int64_t n, double center, double k, double* scratch) noexcept {
  for (int64_t j = 0; j < n; ++j) scratch[j] = std::fabs(x[j] - center);
  const double s = qmx::pp::median_destructive(scratch, n) * k;
  return s == 0.0 ? 1.0 : s;
}

// Value at row position i (which may lie outside 0 .. n-1) under the padding mode.
double padded_value(const double* x, int64_t n, int64_t i, const qmx_pp_lsnv_state_t& st) noexcept {
  if (i >= 0 && i < n) return x[i];
  switch (st.pad_mode) {
    case 0: {  // reflect without repeating the edge sample, periodic beyond the row
      if (n == 1) return x[0];
      const int64_t period = 2 * n - 2;
      const int64_t t = ((i % period) + period) % period;
      return t < n ? x[t] : x[period - t];
    }
    case 1:
      return i < 0 ? x[0] : x[n - 1];
    default:
      return st.constant_value;
  }
}

// One row of local SNV seen as its padded row: position p of the padded row holds the
// value at row position p - half.
struct PaddedRow {
  const double* x;
  int64_t n;
  int64_t half;
  const qmx_pp_lsnv_state_t& st;
  // Reflect mode, n >= 2: one period (2n - 2 values from row position 0) less the centre
  // they were last taken about, and their squares; filled on first use for each centre.
  int64_t period;
  double* cycle;
  double* cycle_sq;
  double cycle_centre;

  double at(int64_t p) const noexcept {
    const int64_t i = p - half;
    return i >= 0 && i < n ? x[i] : padded_value(x, n, i, st);
  }

  // Adds v - c and (v - c)^2 for the padded positions [from, to) to s and q in position
  // order, as the plain loop would; runs of a repeated value or of whole periods go through
  // the repeated-block sum, so a window far longer than the row costs no more than a few
  // passes over it.
  void accumulate(int64_t from, int64_t to, double c, double& s, double& q) noexcept {
    const auto add = [&](double v) {
      const double d = v - c;
      s = s + d;
      q = q + d * d;
    };
    int64_t p = from;
    if (period > 0) {
      // Reflection: the padded row repeats one period; t is p's place in it.
      int64_t t = (((p - half) % period) + period) % period;
      while (p < to) {
        if (t == 0 && to - p >= period) {
          if (!(cycle_centre == c)) {
            for (int64_t j = 0; j < period; ++j) {
              cycle[j] = (j < n ? x[j] : x[period - j]) - c;
              cycle_sq[j] = cycle[j] * cycle[j];
            }
            cycle_centre = c;
          }
          const int64_t reps = (to - p) / period;
          s = qmx::numerics::repeated_block_sum(s, cycle, period, reps);
          q = qmx::numerics::repeated_block_sum(q, cycle_sq, period, reps);
          p += reps * period;
          continue;
        }
        add(t < n ? x[t] : x[period - t]);
        ++p;
        if (++t == period) t = 0;
      }
      return;
    }
    while (p < to) {
      const int64_t i = p - half;
      if (i >= 0 && i < n) {
        const int64_t end = to < half + n ? to : half + n;
        for (; p < end; ++p) add(x[p - half]);
        continue;
      }
      // A single-sample row under reflection, or the runs before and after the row in edge
      // and constant mode.
      const int64_t run = (st.pad_mode != 0 && i < 0 ? (half < to ? half : to) : to) - p;
      const double d = padded_value(x, n, i, st) - c;
      if (run == 1) {
        s = s + d;
        q = q + d * d;
      } else {
        const double d2 = d * d;
        s = qmx::numerics::repeated_block_sum(s, &d, 1, run);
        q = qmx::numerics::repeated_block_sum(q, &d2, 1, run);
      }
      p += run;
    }
  }
};

}  // namespace

namespace qmx::pp {

double median_destructive(double* values, int64_t m) noexcept {
  if (m < 1) return 0.0;
  if (m == 1) return values[0];
  const int64_t h = m / 2;
  quickselect(values, m, h);
  if (m % 2 == 1) return values[h];
  double lower = values[0];
  for (int64_t i = 1; i < h; ++i) {
    if (values[i] > lower) lower = values[i];
  }
  return (values[h] + lower) * 0.5;
}

}  // namespace qmx::pp

// --- SNV -------------------------------------------------------------------------------

qmx_pp_snv_state_t* qmx_pp_snv_state_new(int32_t with_mean, int32_t with_std, int32_t ddof) noexcept {
  auto* st = static_cast<qmx_pp_snv_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_snv_state_t)));
  if (st == nullptr) return nullptr;
  st->with_mean = with_mean != 0 ? 1 : 0;
  st->with_std = with_std != 0 ? 1 : 0;
  st->ddof = ddof;
  return st;
}

void qmx_pp_snv_state_free(qmx_pp_snv_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_pp_snv_apply(const qmx_pp_snv_state_t* state, const double* X, int64_t rows, int64_t cols,
                              double* out) noexcept {
  return qmx::pp::snv_apply_tested(state, X, rows, cols, out, qmx::simd::native_isa()).status;
}

qmx_status_t qmx::pp::snv_apply(const qmx_pp_snv_state_t* state, const double* X, int64_t rows, int64_t cols,
                                double* out, qmx::simd::Isa isa) noexcept {
  return snv_apply_tested(state, X, rows, cols, out, isa).status;
}

qmx::core::KernelResult qmx::pp::snv_apply_tested(const qmx_pp_snv_state_t* state, const double* X, int64_t rows,
                                                  int64_t cols, double* out, qmx::simd::Isa isa) noexcept {
  bool empty = false;
  if (const qmx_status_t s = check_row_kernel_args(state, X, rows, cols, out, &empty); s != QMX_STATUS_OK || empty) {
    return s;
  }
  const bool finite = (isa == qmx::simd::Isa::kAvx2 ? snv_apply_avx2 : snv_apply_baseline)(*state, X, rows, cols, out);
  return {QMX_STATUS_OK, finite ? qmx::core::Written::kAllFinite : qmx::core::Written::kUnknown};
}

namespace {
qmx::core::KernelResult snv_apply_native(const qmx_pp_snv_state_t* state, const double* X, int64_t rows,
                                         int64_t cols, double* out) noexcept {
  return qmx::pp::snv_apply_tested(state, X, rows, cols, out, qmx::simd::native_isa());
}
}  // namespace

// --- Robust SNV ------------------------------------------------------------------------

qmx_pp_rnv_state_t* qmx_pp_rnv_state_new(int32_t with_center, int32_t with_scale, double k) noexcept {
  auto* st = static_cast<qmx_pp_rnv_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_rnv_state_t)));
  if (st == nullptr) return nullptr;
  st->with_center = with_center != 0 ? 1 : 0;
  st->with_scale = with_scale != 0 ? 1 : 0;
  st->k = k;
  return st;
}

void qmx_pp_rnv_state_free(qmx_pp_rnv_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_pp_rnv_apply(const qmx_pp_rnv_state_t* state, const double* X, int64_t rows, int64_t cols,
                              double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = check_row_kernel_args(state, X, rows, cols, out, &empty); s != QMX_STATUS_OK || empty) {
    return s;
  }
  double* scratch = xmalloc_array<double>(cols);
  if (scratch == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  const bool center = state->with_center != 0;
  const bool scale = state->with_scale != 0;
  for (int64_t i = 0; i < rows; ++i) {
    const double* x = X + i * cols;
    double* o = out + i * cols;
    if (center) {
      std::memcpy(scratch, x, static_cast<size_t>(cols) * sizeof(double));
      const double med = qmx::pp::median_destructive(scratch, cols);
      if (scale) {
        const double s = robust_scale(x, cols, med, state->k, scratch);
        for (int64_t j = 0; j < cols; ++j) o[j] = (x[j] - med) / s;
      } else {
        for (int64_t j = 0; j < cols; ++j) o[j] = x[j] - med;
      }
    } else if (scale) {
      // Without centring the scale is the median of |x| itself, not a deviation.
      const double s = robust_scale(x, cols, 0.0, state->k, scratch);
      for (int64_t j = 0; j < cols; ++j) o[j] = x[j] / s;
    } else if (o != x) {
      std::memcpy(o, x, static_cast<size_t>(cols) * sizeof(double));
    }
  }
  std::free(scratch);
  return QMX_STATUS_OK;
}

// --- Local SNV -------------------------------------------------------------------------

qmx_pp_lsnv_state_t* qmx_pp_lsnv_state_new(int32_t window, int32_t pad_mode, double constant_value) noexcept {
  if (window <= 2 || window % 2 == 0 || static_cast<uint32_t>(pad_mode) > 2) return nullptr;
  auto* st = static_cast<qmx_pp_lsnv_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_lsnv_state_t)));
  if (st == nullptr) return nullptr;
  st->window = window;
  st->pad_mode = pad_mode;
  st->constant_value = constant_value;
  return st;
}

void qmx_pp_lsnv_state_free(qmx_pp_lsnv_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_pp_lsnv_apply(const qmx_pp_lsnv_state_t* state, const double* X, int64_t rows, int64_t cols,
                               double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = check_row_kernel_args(state, X, rows, cols, out, &empty); s != QMX_STATUS_OK || empty) {
    return s;
  }
  const int64_t window = state->window;
  const int64_t half = window / 2;
  // A block of outputs reads the prefix sums S, Q only at its own positions k and k + window:
  // four arrays of at most cols values, the row's outputs (written to out once the row is
  // done, as later blocks read the row around them), and one reflect period (2 cols - 2
  // values) and its squares. Sized by the row, not by the window. A count that cannot exist
  // is a bad argument, not a failed allocation.
  int64_t total = 0;
  size_t bytes = 0;
  if (!qmx::core::checked_mul(cols, 9, &total) || !qmx::core::checked_bytes(total, sizeof(double), &bytes)) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const int64_t period = state->pad_mode == 0 && cols > 1 ? 2 * cols - 2 : 0;
  total = 5 * cols + 2 * period;
  double* block = xmalloc_array<double>(total);
  if (block == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  double* S_lo = block;
  double* Q_lo = S_lo + cols;
  double* S_hi = Q_lo + cols;
  double* Q_hi = S_hi + cols;
  double* y = Q_hi + cols;
  double* cycle = y + cols;
  double* cycle_sq = cycle + period;
  const double w = static_cast<double>(window);
  // A window whose centred sum of squares is below 2^-8 of the prefix sums it came from may
  // have lost that many bits to their difference (a value far from the rest nearby, a flat
  // window beside a step): it is summed again on its own.
  const double lost = 0x1p-8 / w;
  // Outputs go in blocks of `window` positions; each block's windows take their sums about a
  // centre amid their values, so that an offset of the row, or its baseline, cancels before
  // anything is squared.
  const int64_t outputs_per_block = window < cols ? window : cols;
  for (int64_t r = 0; r < rows; ++r) {
    const double* x = X + r * cols;
    PaddedRow row{x, cols, half, *state, period, cycle, cycle_sq, std::nan("")};
    for (int64_t k0 = 0; k0 < cols; k0 += outputs_per_block) {
      const int64_t nb = std::min(outputs_per_block, cols - k0);
      // The centre: the block's middle value, which every window of the block holds, so that
      // no window's mean lies further from it than its values do. Windows longer than the row
      // are mostly padding, which that value may lie far from: there the middle window's mean,
      // taken about that value (the mean of a flat window exactly).
      const int64_t mid = k0 + (nb - 1) / 2;
      double c = x[mid];
      if (window > cols) {
        double s_mid = 0.0;
        double q_mid = 0.0;
        row.accumulate(mid, mid + window, c, s_mid, q_mid);
        c = c + s_mid / w;
      }
      // S(t) and Q(t) sum the padded positions k0 .. k0 + t - 1 less c, left to right: the
      // block's window k0 + i covers t = i .. i + window - 1, so it reads S(i) and
      // S(i + window) (nb <= window).
      double s = 0.0;
      double q = 0.0;
      const auto add = [&](double v) {
        const double d = v - c;
        s = s + d;
        q = q + d * d;
      };
      for (int64_t t = 0; t < nb; ++t) {
        S_lo[t] = s;
        Q_lo[t] = q;
        add(row.at(k0 + t));
      }
      row.accumulate(k0 + nb, k0 + window, c, s, q);
      for (int64_t t = 0;; ++t) {
        S_hi[t] = s;
        Q_hi[t] = q;
        if (t + 1 == nb) break;
        add(row.at(k0 + window + t));
      }
      for (int64_t i = 0; i < nb; ++i) {
        double centre = c;
        double mean = (S_hi[i] - S_lo[i]) / w;
        double var = (Q_hi[i] - Q_lo[i]) / w - mean * mean;
        // A window whose sums lost too many bits is summed again on its own: about its centre
        // value, which it holds (every value of a flat window), then about its mean where that
        // value lies far out in it. `mean` and `var` are its moments about `centre`.
        const auto resum = [&](double about) {
          const int64_t k = k0 + i;
          double s1 = 0.0;
          double q1 = 0.0;
          row.accumulate(k, k + window, about, s1, q1);
          centre = about;
          mean = s1 / w;
          var = q1 / w - mean * mean;
          return q1;
        };
        if (!(var >= Q_hi[i] * lost)) {
          const double carried = resum(x[k0 + i]);
          if (!(var >= carried * lost)) resum(centre + mean);
        }
        const double dk = x[k0 + i] - centre;
        const double sd = std::sqrt(var);
        if (!(var < 0.0) && sd != 0.0) {
          y[k0 + i] = (dk - mean) / sd;
        } else {
          y[k0 + i] = dk - mean;  // rounding made the variance negative, or the window is flat
        }
      }
    }
    std::memcpy(out + r * cols, y, static_cast<size_t>(cols) * sizeof(double));
  }
  std::free(block);
  return QMX_STATUS_OK;
}

// --- Typed interface -------------------------------------------------------------------

extern "C" QMX_API qmx_status_t qmx_transform_snv_create(qmx_pp_snv_handle_t** out, int32_t with_mean,
                                                         int32_t with_std, int32_t ddof) {
  return qmx::pp::create_boxed<qmx_pp_snv_handle_t, qmx_pp_snv_state_t>(
      out, ddof >= 0, [&] { return qmx_pp_snv_state_new(with_mean, with_std, ddof); }, qmx_pp_snv_state_free);
}

extern "C" QMX_API void qmx_transform_snv_destroy(qmx_pp_snv_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_snv_state_free);
}

QMX_TYPED_TRANSFORM(qmx_transform_snv_transform, qmx_pp_snv_handle_t) {
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kA, handle, X, out, snv_apply_native);
}

extern "C" QMX_API qmx_status_t qmx_transform_robust_snv_create(qmx_pp_rnv_handle_t** out, int32_t with_center,
                                                                int32_t with_scale, double k) {
  return qmx::pp::create_boxed<qmx_pp_rnv_handle_t, qmx_pp_rnv_state_t>(
      out, true, [&] { return qmx_pp_rnv_state_new(with_center, with_scale, k); }, qmx_pp_rnv_state_free);
}

extern "C" QMX_API void qmx_transform_robust_snv_destroy(qmx_pp_rnv_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_rnv_state_free);
}

QMX_TYPED_TRANSFORM(qmx_transform_robust_snv_transform, qmx_pp_rnv_handle_t) {
  // Any k is taken, NaN too: a scale of NaN makes every output NaN.
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kB, handle, X, out, qmx_pp_rnv_apply,
                                  qmx::pp::output_params(&qmx_pp_rnv_state_t::k));
}

extern "C" QMX_API qmx_status_t qmx_transform_local_snv_create(qmx_pp_lsnv_handle_t** out, int32_t window,
                                                               int32_t pad_mode, double constant_value) {
  const bool params_ok = window >= 3 && window % 2 != 0 && static_cast<uint32_t>(pad_mode) <= 2;
  return qmx::pp::create_boxed<qmx_pp_lsnv_handle_t, qmx_pp_lsnv_state_t>(
      out, params_ok, [&] { return qmx_pp_lsnv_state_new(window, pad_mode, constant_value); },
      qmx_pp_lsnv_state_free);
}

extern "C" QMX_API void qmx_transform_local_snv_destroy(qmx_pp_lsnv_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_lsnv_state_free);
}

QMX_TYPED_TRANSFORM(qmx_transform_local_snv_transform, qmx_pp_lsnv_handle_t) {
  // The constant padding reaches the output, any value create passed.
  return qmx::pp::transform_boxed(
      qmx::pp::ViewOrder::kA, handle, X, out, qmx_pp_lsnv_apply,
      [](const qmx_pp_lsnv_state_t* s) { return s->pad_mode != 2 || qmx::core::is_finite(s->constant_value); });
}

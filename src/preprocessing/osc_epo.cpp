// OSC and EPO kernels, their typed interface and state thunks.
#include "preprocessing/osc_epo.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "core/alloc.hpp"
#include "core/c_scratch.hpp"
#include "core/finite.hpp"
#include "core/simd.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/centring.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/qr.hpp"
#include "numerics/rounding_bounds.hpp"
#include "preprocessing/osc_krylov.hpp"
#include "preprocessing/typed_entries.hpp"

using qmx::core::Scratch;
using qmx::pp::osc::osc_krylov;
using qmx::pp::osc::sum_of_squares;
using qmx::pp::osc::times;
using qmx::pp::osc::transpose_times;

namespace {

// Norms, score energies and standard deviations below these, in the units the fit works in
// (the data divided by their power-of-two unit), count as zero.
using qmx::pp::kOscTiny;
constexpr double kEpoMinSpread = 1e-20;
// Where the rounding of w_o's projection off v could move its scores by more than this part
// of them, w_o is taken off v again.
constexpr double kRoundingShows = 0x1p-30;
// The loop's own step forms w_o as q less its part along v. For the first component that is
// the Lanczos recurrence's first step, (S v - (v^T S v) v) / (v^T S v) with S = Xs^T Xs; later,
// q's part off v shrinks from component to component (to 1e-17 of q and below, while the
// components themselves stay well above their rounding), and the subtraction loses as many
// of q's digits. The loop's step is taken while w_o keeps at least this share of |q| (at
// most 8 bits lost); past it every component of the fit comes from the recurrence.
constexpr double kOwnStepKeeps = 0x1p-8;


// The largest magnitude of n values, or -1 when one of them is not finite: the check of a
// fit's X and the measure of its unit in one pass. Per lane a running maximum (the largest
// is the same in any order) and a running test |x| <= DBL_MAX, which NaN fails too.
using M2 = long __attribute__((vector_size(16)));
using M4 = long __attribute__((vector_size(32)));

template <class V>
QMX_ALWAYS_INLINE double largest_if_finite(const double* x, int64_t n) noexcept {
  using M = std::conditional_t<qmx::simd::kLanes<V> == 2, M2, M4>;
  constexpr int kLanes = qmx::simd::kLanes<V>;
  const M magnitude = M{} + 0x7fffffffffffffffL;
  const V largest_double = qmx::simd::splat<V>(DBL_MAX);
  V m0 = qmx::simd::zero<V>(), m1 = m0;
  M ok0 = M{} - 1, ok1 = ok0;
  int64_t i = 0;
  for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
    const V a = reinterpret_cast<V>(reinterpret_cast<M>(qmx::simd::load<V>(x + i)) & magnitude);
    const V b = reinterpret_cast<V>(reinterpret_cast<M>(qmx::simd::load<V>(x + i + kLanes)) & magnitude);
    m0 = a > m0 ? a : m0;
    m1 = b > m1 ? b : m1;
    ok0 &= a <= largest_double;
    ok1 &= b <= largest_double;
  }
  double m = 0.0;
  bool finite = true;
  for (int l = 0; l < kLanes; ++l) {
    m = m0[l] > m ? m0[l] : m;
    m = m1[l] > m ? m1[l] : m;
    finite = finite && ok0[l] != 0 && ok1[l] != 0;
  }
  for (; i < n; ++i) {
    const double a = std::fabs(x[i]);
    finite = finite && a <= DBL_MAX;
    m = a > m ? a : m;
  }
  return finite ? m : -1.0;
}

double largest_if_finite_baseline(const double* x, int64_t n) noexcept {
  return largest_if_finite<qmx::simd::V2>(x, n);
}

QMX_TARGET_AVX2 double largest_if_finite_avx2(const double* x, int64_t n) noexcept {
  return largest_if_finite<qmx::simd::V4>(x, n);
}

// One pass over n values for their Frobenius norm: the largest and smallest magnitudes, and
// the sums of the plain squares in the four lanes numerics::norm_in_unit keeps (value i in
// lane i mod 4, the tail in lane 0), in the same order.
struct SquaresPass {
  double largest, smallest;
  double s[4];
};

template <class V>
QMX_ALWAYS_INLINE SquaresPass squares_pass(const double* x, int64_t n) noexcept {
  using qmx::simd::load;
  using M = std::conditional_t<qmx::simd::kLanes<V> == 2, M2, M4>;
  constexpr int kLanes = qmx::simd::kLanes<V>;
  constexpr int kBlocks = 4 / kLanes;
  const M magnitude = M{} + 0x7fffffffffffffffL;
  V hi[kBlocks], lo[kBlocks], sq[kBlocks];
  for (int b = 0; b < kBlocks; ++b) {
    hi[b] = qmx::simd::zero<V>();
    lo[b] = qmx::simd::splat<V>(HUGE_VAL);
    sq[b] = qmx::simd::zero<V>();
  }
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int b = 0; b < kBlocks; ++b) {
      const V v = load<V>(x + i + b * kLanes);
      const V a = reinterpret_cast<V>(reinterpret_cast<M>(v) & magnitude);
      hi[b] = a > hi[b] ? a : hi[b];
      lo[b] = a < lo[b] ? a : lo[b];
      sq[b] = sq[b] + v * v;
    }
  }
  SquaresPass out{0.0, HUGE_VAL, {}};
  for (int b = 0; b < kBlocks; ++b) {
    for (int l = 0; l < kLanes; ++l) {
      out.largest = hi[b][l] > out.largest ? hi[b][l] : out.largest;
      out.smallest = lo[b][l] < out.smallest ? lo[b][l] : out.smallest;
      out.s[b * kLanes + l] = sq[b][l];
    }
  }
  for (; i < n; ++i) {
    const double a = std::fabs(x[i]);
    out.largest = a > out.largest ? a : out.largest;
    out.smallest = a < out.smallest ? a : out.smallest;
    out.s[0] += x[i] * x[i];
  }
  return out;
}

SquaresPass squares_pass_baseline(const double* x, int64_t n) noexcept {
  return squares_pass<qmx::simd::V2>(x, n);
}

QMX_TARGET_AVX2 SquaresPass squares_pass_avx2(const double* x, int64_t n) noexcept {
  return squares_pass<qmx::simd::V4>(x, n);
}

// Centres the columns of X (values in their own unit, their largest magnitude near 1) in
// place, with their means and sample standard deviations (ddof 1). A column constant once
// centred, its spread within what centring rounds off its mean, is made exactly zero and
// takes the deviation 1, so that it passes through in the data's units; a column with a real
// spread keeps it, however small beside its mean or beside the other columns, so that one
// column in units of its own is scaled as in those units. `ss` is scratch of cols values.
void centre_columns(double* X, int64_t rows, int64_t cols, double* mean, double* sd, double* ss) noexcept {
  for (int64_t j = 0; j < cols; ++j) mean[j] = 0.0;
  qmx::core::pls::add_rows_into(mean, X, rows, cols);
  for (int64_t j = 0; j < cols; ++j) mean[j] /= static_cast<double>(rows);
  for (int64_t j = 0; j < cols; ++j) ss[j] = 0.0;
  qmx::core::pls::subtract_from_rows(X, rows, cols, mean, false, ss);
  qmx::numerics::zero_constant_columns(X, rows, cols, mean, ss, nullptr);
  const double dof = static_cast<double>(rows - 1);
  for (int64_t j = 0; j < cols; ++j) {
    if (ss[j] >= DBL_MIN) {
      sd[j] = std::sqrt(ss[j] / dof);
    } else {
      // A zeroed column, or a spread whose squares fall below the doubles' normal range: its
      // norm in its own unit.
      const double norm = qmx::numerics::column_norm_from_squares(X, rows, cols, j, ss[j]);
      sd[j] = norm > 0.0 ? norm / std::sqrt(dof) : 1.0;
    }
  }
}

// The two passes of the EPO slopes over the rows x cols X, as v = X[r][j] times a then b (the
// unit's two factors): mu[j] += v (kSum), or b[j] += (v - mu[j]) * dc[r]. Four rows at a
// time and two columns per step; each column's sum still takes its rows in order and every
// value its own operations, so the bits are those of the plain loops. With a >= 1 the first
// product is exact (a power of two scaling up, which rounds only where the whole product
// overflows too), so one multiplication by a b (kOne: passed as a) rounds as the two do.
template <bool kSum, bool kOne, class V>
inline void epo_columns(const double* X, int64_t cols, int64_t j, int kRows, V a, V b, const double* dc,
                        const double* mu, double* out) {
  V acc = qmx::simd::load<V>(out + j);
  V m{};
  if constexpr (!kSum) m = qmx::simd::load<V>(mu + j);
  for (int k = 0; k < kRows; ++k) {
    V v = qmx::simd::load<V>(X + k * cols + j) * a;
    if constexpr (!kOne) v = v * b;
    if constexpr (kSum) {
      acc = acc + v;
    } else {
      acc = acc + (v - m) * dc[k];
    }
  }
  qmx::simd::store<V>(out + j, acc);
}

template <bool kSum, bool kOne>
void epo_pass(const double* X, int64_t rows, int64_t cols, double fa, double fb, const double* dc, const double* mu,
              double* out) {
  using qmx::simd::V2;
  const V2 a2 = qmx::simd::splat<V2>(fa), b2 = qmx::simd::splat<V2>(fb);
  for (int64_t r = 0; r < rows; r += 4) {
    const int k = rows - r < 4 ? static_cast<int>(rows - r) : 4;
    const double* x = X + r * cols;
    const double* c = kSum ? nullptr : dc + r;
    int64_t j = 0;
    for (; j + 2 <= cols; j += 2) epo_columns<kSum, kOne, V2>(x, cols, j, k, a2, b2, c, mu, out);
    if (j < cols) epo_columns<kSum, kOne, double>(x, cols, j, k, fa, fb, c, mu, out);
  }
}

template <bool kSum>
void epo_pass(const double* X, int64_t rows, int64_t cols, const qmx::numerics::PowerOfTwo& down, const double* dc,
              const double* mu, double* out) {
  if (down.a >= 1.0 && down.a * down.b <= DBL_MAX) {
    epo_pass<kSum, true>(X, rows, cols, down.a * down.b, 1.0, dc, mu, out);
  } else {
    epo_pass<kSum, false>(X, rows, cols, down.a, down.b, dc, mu, out);
  }
}

// X (and y, when given) in their power-of-two units as OSC works on them, into xs (and ys):
// scaled, centred and divided by their sample deviations, whose in-unit values land in mean
// and sd (`ss` scratch of p values); unscaled, as they are. Returns the sum of squares of
// what centring rounded off the scaled columns that kept a spread. The same X gives the same
// xs bit for bit, so a fit can form it again.
double osc_standardise(const double* X, const double* y, int64_t rows, int64_t p, bool scale,
                       qmx::numerics::DataUnit x_unit, qmx::numerics::DataUnit y_unit, double* xs, double* ys,
                       double* mean, double* sd, double* ss) noexcept {
  double centring_squares = 0.0;
  qmx::numerics::to_unit(X, static_cast<size_t>(rows * p), x_unit, xs);
  if (ys != nullptr) qmx::numerics::to_unit(y, static_cast<size_t>(rows), y_unit, ys);
  if (!scale) {
    for (int64_t j = 0; j < p; ++j) {
      mean[j] = 0.0;
      sd[j] = 1.0;
    }
    return 0.0;
  }
  centre_columns(xs, rows, p, mean, sd, ss);
  if (ys != nullptr) {
    double y_mean = 0.0;
    double y_sd = 1.0;
    double y_ss = 0.0;
    centre_columns(ys, rows, 1, &y_mean, &y_sd, &y_ss);
    qmx::core::pls::divide_rows_by(xs, rows, p, sd);
    for (int64_t r = 0; r < rows; ++r) ys[r] = ys[r] / y_sd;
  } else {
    qmx::core::pls::divide_rows_by(xs, rows, p, sd);
  }
  // What centring rounded off each scaled column that kept a spread (a constant one is
  // exactly zero and carries nothing).
  for (int64_t j = 0; j < p; ++j) {
    if (ss[j] == 0.0) continue;
    const double share = qmx::numerics::centring_share(mean[j] / sd[j], rows);
    centring_squares += share * share;
  }
  return centring_squares;
}

}  // namespace

// ---- OSC -----------------------------------------------------------------------------------

double qmx::pp::osc_norm_in_unit(const double* x, int64_t n) noexcept {
  const SquaresPass pass = qmx::simd::native_isa() == qmx::simd::Isa::kAvx2 ? squares_pass_avx2(x, n)
                                                                          : squares_pass_baseline(x, n);
  // Values within 2^20 of 1 whose squares are zero or normal numbers: multiplying them by
  // their unit's power of two moves every square, partial sum and the root exactly, so the
  // plain sums give the norm in unit bit for bit. Zeros among them call for a look at the
  // others for tiny ones.
  bool plain = pass.largest >= 0x1p-20 && pass.largest <= 0x1p20 && pass.smallest >= 0.0;
  if (plain && pass.smallest < 0x1p-440) {
    for (int64_t i = 0; i < n && plain; ++i) {
      const double a = std::fabs(x[i]);
      plain = a == 0.0 || a >= 0x1p-440;
    }
  }
  const double norm = std::sqrt((pass.s[0] + pass.s[1]) + (pass.s[2] + pass.s[3]));
  if (plain && norm <= DBL_MAX) return norm;
  return qmx::numerics::norm_in_unit(x, static_cast<size_t>(n));
}

qmx_pp_osc_state_t* qmx_pp_osc_state_new(int32_t n_components, int32_t scale) noexcept {
  if (n_components <= 0) return nullptr;
  auto* s = static_cast<qmx_pp_osc_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_osc_state_t)));
  if (s == nullptr) return nullptr;
  s->n_components = n_components;
  s->scale = scale != 0 ? 1 : 0;
  return s;
}

namespace {

void osc_release_arrays(qmx_pp_osc_state_t* s) noexcept {
  std::free(s->mean);
  std::free(s->scale_factors);
  std::free(s->weights);
  std::free(s->loadings);
  s->mean = s->scale_factors = s->weights = s->loadings = nullptr;
}

}  // namespace

void qmx_pp_osc_state_free(qmx_pp_osc_state_t* state) noexcept {
  if (state == nullptr) return;
  osc_release_arrays(state);
  std::free(state);
}

int32_t qmx_pp_osc_state_is_fitted(const qmx_pp_osc_state_t* state) noexcept {
  return state != nullptr && state->fitted != 0 ? 1 : 0;
}

qmx_status_t qmx_pp_osc_state_fit(qmx_pp_osc_state_t* state, const double* X, const double* y, int64_t rows,
                                  int64_t cols, double x_largest, qmx::core::CountRefusal* refusal) noexcept {
  if (X == nullptr || y == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 2 || cols < 1) return QMX_STATUS_INVALID_ARGUMENT;
  // Each component costs a degree of freedom of the rows (beyond the centring and the
  // y direction) and of the columns: a count past that is refused before anything is sized.
  const int64_t room = std::min(rows - 2, cols - 1);
  if (state->n_components > room) {
    if (refusal != nullptr) *refusal = {room, state->n_components, -1};
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const int64_t A = state->n_components;
  const int64_t p = cols;

  Scratch mean(p, false);
  Scratch sd(p, false);
  Scratch Xs(rows, p, false);
  Scratch ys(rows, false);
  Scratch v(p, false);
  Scratch w(p, false);
  Scratch q(p, false);
  Scratch w_o(p, false);
  Scratch q_o(p, false);
  Scratch t(rows, false);
  Scratch t_o(rows, false);
  Scratch W(p, A, true);
  Scratch P(p, A, true);
  if (!mean || !sd || !Xs || !ys || !v || !w || !q || !w_o || !q_o || !t || !t_o || !W || !P) {
    return QMX_STATUS_OUT_OF_MEMORY;
  }

  // The fit works in the units of X and of y: each divided by the power of two nearest its
  // largest magnitude, which is exact, so that no square or product leaves the normal range
  // at either end of the doubles and X or y times 2^k runs the very same steps. Every test
  // below then reads its threshold as is (scaled, the working copies are pure numbers
  // anyway); the means and scale factors go back to the units of X at the end.
  const qmx::numerics::DataUnit x_unit = qmx::numerics::data_unit_of(x_largest);
  const qmx::numerics::DataUnit y_unit = qmx::numerics::data_unit(y, static_cast<size_t>(rows));
  double* xs = Xs.get();
  const double centring_squares = osc_standardise(X, y, rows, p, state->scale != 0, x_unit, y_unit, xs, ys.get(),
                                                  mean.get(), sd.get(), w.get());
  if (state->scale != 0) {
    // Means and scale factors in the units of X. A factor below the normal range (data
    // near the smallest doubles) would keep fewer digits than the correction needs, and no
    // saved state carries one; beyond the largest double there is no factor at all.
    for (int64_t j = 0; j < p; ++j) {
      mean.get()[j] = x_unit.of(mean.get()[j]);
      sd.get()[j] = x_unit.of(sd.get()[j]);
      if (!(sd.get()[j] >= DBL_MIN && sd.get()[j] <= DBL_MAX)) return QMX_STATUS_NUMERICAL_FAILURE;
    }
  }

  // The y direction of the scaled data, fixed for the whole fit.
  transpose_times(xs, rows, p, ys.get(), v.get());
  const double v_norm = std::sqrt(sum_of_squares(v.get(), p));
  // X holds no covariance with y (a constant X holds none at all): not even the first
  // component can be formed.
  if (v_norm < kOscTiny) {
    if (refusal != nullptr) refusal->component = 0;
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  for (int64_t j = 0; j < p; ++j) v.get()[j] = v.get()[j] / v_norm;

  // The size of the data the loop works on, for the rounding its scores carry: the working
  // columns and what centring rounded off them, which the deflated copy keeps.
  const double x_size = qmx::numerics::norm_of_pair(
      qmx::pp::osc_norm_in_unit(xs, rows * p), std::sqrt(centring_squares));
  // A component the data do not hold: the count is refused, naming the component, rather
  // than answered with fewer.
  const auto vanished = [&](int64_t c) {
    if (refusal != nullptr) refusal->component = c;
    return QMX_STATUS_NUMERICAL_FAILURE;
  };
  // w_o before its scaling: the part of q off v.
  const auto part_off_v = [&]() {
    double vq = 0.0;
    for (int64_t j = 0; j < p; ++j) vq += v.get()[j] * q.get()[j];
    for (int64_t j = 0; j < p; ++j) w_o.get()[j] = q.get()[j] - vq * v.get()[j];
    return std::sqrt(sum_of_squares(w_o.get(), p));
  };
  // w_o less its part along the unit vector d.
  const auto take_off = [&](const double* d) {
    double dw = 0.0;
    for (int64_t j = 0; j < p; ++j) dw += d[j] * w_o.get()[j];
    for (int64_t j = 0; j < p; ++j) w_o.get()[j] = w_o.get()[j] - dw * d[j];
  };
  const auto unit_scores = [&](double wo_norm) {
    for (int64_t j = 0; j < p; ++j) w_o.get()[j] = w_o.get()[j] / wo_norm;
    times(xs, rows, p, w_o.get(), t_o.get());
    return sum_of_squares(t_o.get(), rows);
  };
  int64_t k = 0;
  bool krylov = false;
  for (int64_t c = 0; c < A; ++c) {
    // Scores along the current covariance direction and their loadings.
    transpose_times(xs, rows, p, ys.get(), w.get());
    const double w_norm = std::sqrt(sum_of_squares(w.get(), p));
    if (w_norm < kOscTiny) return vanished(c);
    for (int64_t j = 0; j < p; ++j) w.get()[j] = w.get()[j] / w_norm;
    times(xs, rows, p, w.get(), t.get());
    const double tt = sum_of_squares(t.get(), rows);
    if (tt < kOscTiny) return vanished(c);
    transpose_times(xs, rows, p, t.get(), q.get());
    for (int64_t j = 0; j < p; ++j) q.get()[j] = q.get()[j] / tt;
    // The part of the loading orthogonal to the y direction, and its scores.
    double wo_norm = part_off_v();
    if (c > 0 && !(wo_norm >= kOwnStepKeeps * std::sqrt(sum_of_squares(q.get(), p)))) {
      krylov = true;
      break;
    }
    if (!(wo_norm > 0.0)) return vanished(c);
    double toto = unit_scores(wo_norm);
    // q is v but for a part off it that shrinks from component to component (and is small
    // from the first beside a far row, which outweighs the other directions by orders). w_o,
    // that part, keeps along v what rounding leaves, which t_o = Xs w_o takes back through
    // Xs v, |t| in size. Where that share could show, w_o is taken off v again and off w, the
    // current covariance direction (v itself in exact arithmetic), so that t_o stays
    // orthogonal to y: otherwise each component drains a little of Xs^T y, the next one
    // drains more, and deep counts lose the y direction to rounding.
    double vw = 0.0;
    for (int64_t j = 0; j < p; ++j) vw += v.get()[j] * w_o.get()[j];
    if (std::fabs(vw) * std::sqrt(tt) > kRoundingShows * std::sqrt(toto)) {
      take_off(v.get());
      take_off(w.get());
      wo_norm = std::sqrt(sum_of_squares(w_o.get(), p));
      if (!(wo_norm > 0.0)) return vanished(c);
      toto = unit_scores(wo_norm);
    }
    // The component is judged by what it removes: its score against the rounding of Xs w_o
    // (w_o of unit length).
    if (std::sqrt(toto) <= qmx::numerics::rounding_level(x_size, rows + p + 4 * (c + 1))) return vanished(c);
    transpose_times(xs, rows, p, t_o.get(), q_o.get());
    for (int64_t j = 0; j < p; ++j) q_o.get()[j] = q_o.get()[j] / toto;
    // Deflate the orthogonal component.
    for (int64_t r = 0; r < rows; ++r) {
      const double tr = t_o.get()[r];
      for (int64_t j = 0; j < p; ++j) xs[r * p + j] -= tr * q_o.get()[j];
    }
    for (int64_t j = 0; j < p; ++j) {
      W.get()[j * A + c] = w_o.get()[j];
      P.get()[j * A + c] = q_o.get()[j];
    }
    k = c + 1;
  }
  if (krylov) {
    // Every component from the recurrence, on the standardised X formed again (the loop
    // has deflated its copy).
    if (k > 0) {
      osc_standardise(X, nullptr, rows, p, state->scale != 0, x_unit, y_unit, xs, nullptr, w.get(), q.get(),
                      q_o.get());
    }
    int64_t component = -1;
    const qmx_status_t s = osc_krylov(xs, rows, p, state->scale != 0, A, v.get(), x_size, W.get(), P.get(), &component);
    if (s == QMX_STATUS_NUMERICAL_FAILURE) return vanished(component);
    if (s != QMX_STATUS_OK) return s;
    k = A;
  }

  osc_release_arrays(state);
  state->mean = mean.release();
  state->scale_factors = sd.release();
  if (k > 0) {
    state->weights = W.release();
    state->loadings = P.release();
    state->stride = static_cast<int32_t>(A);
  } else {
    state->stride = 0;
  }
  state->n_components_fitted = static_cast<int32_t>(k);
  state->n_features = p;
  state->fitted = 1;
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_osc_state_apply(const qmx_pp_osc_state_t* state, const double* X, int64_t rows, int64_t cols,
                                    double* out) noexcept {
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (cols != state->n_features) return QMX_STATUS_SHAPE_MISMATCH;
  if (rows == 0 || cols == 0) return QMX_STATUS_OK;
  const int64_t p = cols;
  const int64_t k = state->n_components_fitted;
  const int64_t stride = state->stride;
  const double* mean = state->mean;
  const double* sd = state->scale_factors;
  // Row by row: each row's score on a component depends on that row alone, so the
  // components are removed in order without a buffer of scores.
  for (int64_t r = 0; r < rows; ++r) {
    double* o = out + r * p;
    const double* x = X + r * p;
    // Without scaling the row stays in X's units: it is corrected in its own unit, where
    // no score or product leaves the normal range, and returned to X's.
    const qmx::numerics::DataUnit unit =
        state->scale != 0 ? qmx::numerics::DataUnit{} : qmx::numerics::data_unit(x, static_cast<size_t>(p));
    for (int64_t j = 0; j < p; ++j) o[j] = (x[j] - mean[j]) / sd[j];
    if (unit.exponent != 0) qmx::numerics::to_unit(o, static_cast<size_t>(p), unit, o);
    for (int64_t c = 0; c < k; ++c) {
      double t = 0.0;
      for (int64_t j = 0; j < p; ++j) t += o[j] * state->weights[j * stride + c];
      for (int64_t j = 0; j < p; ++j) o[j] = o[j] - state->loadings[j * stride + c] * t;
    }
    for (int64_t j = 0; j < p; ++j) o[j] = sd[j] * o[j] + mean[j];
    if (unit.exponent != 0) {
      const qmx::numerics::PowerOfTwo up(unit.exponent);
      for (int64_t j = 0; j < p; ++j) o[j] = up(o[j]);
    }
  }
  return QMX_STATUS_OK;
}

namespace {

// p x k values of a p x stride matrix, feature by feature, as one counted array.
void write_components(qmx_state_writer_s* writer, const double* M, int64_t p, int64_t k, int64_t stride) {
  qmx_state_write_i64(writer, p * k);
  for (int64_t j = 0; j < p; ++j) {
    for (int64_t c = 0; c < k; ++c) qmx_state_write_f64(writer, M[j * stride + c]);
  }
}

}  // namespace

qmx_status_t qmx_pp_osc_state_save(const qmx_pp_osc_state_t* state, qmx_state_writer_s* writer) {
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  const int64_t p = state->n_features;
  const int64_t k = state->n_components_fitted;
  qmx_state_write_f64_array(writer, state->mean, p);
  qmx_state_write_f64_array(writer, state->scale_factors, p);
  qmx_state_write_i64(writer, k);
  write_components(writer, state->weights, p, k, state->stride);
  write_components(writer, state->loadings, p, k, state->stride);
  return QMX_STATUS_OK;
}

int64_t qmx::pp::osc_first_unfitted_factor(const double* factors, int64_t p, int32_t scale) noexcept {
  for (int64_t j = 0; j < p; ++j) {
    if (scale != 0 ? !(factors[j] >= DBL_MIN) : factors[j] != 1.0) return j;
  }
  return -1;
}

qmx_status_t qmx_pp_osc_state_load(qmx_pp_osc_state_t* state, qmx_state_reader_s* reader,
                                   int64_t n_features) noexcept {
  const int64_t p = n_features;
  double* mean = nullptr;
  double* factors = nullptr;
  double* weights = nullptr;
  double* loadings = nullptr;
  auto fail = [&](qmx_status_t s) {
    std::free(mean);
    std::free(factors);
    std::free(weights);
    std::free(loadings);
    return s;
  };
  if (const qmx_status_t s = qmx_state_read_finite_f64_array_new(reader, p, &mean, "mean"); s != QMX_STATUS_OK) {
    return fail(s);
  }
  if (const qmx_status_t s = qmx_state_read_finite_f64_array_new(reader, p, &factors, "scale_factors");
      s != QMX_STATUS_OK) {
    return fail(s);
  }
  int64_t k = 0;
  if (qmx_state_read_i64(reader, &k) == 0) return fail(QMX_STATUS_CORRUPT_BUFFER);
  if (k < 0 || k > state->n_components || k >= p) return fail(QMX_STATUS_CORRUPT_BUFFER);
  if (qmx::pp::osc_first_unfitted_factor(factors, p, state->scale) >= 0) return fail(QMX_STATUS_CORRUPT_BUFFER);
  if (state->scale == 0) {
    for (int64_t j = 0; j < p; ++j) {
      if (mean[j] != 0.0) return fail(QMX_STATUS_CORRUPT_BUFFER);
    }
  }
  if (k > 0) {
    int64_t values = 0;
    if (!qmx::core::checked_mul(p, k, &values)) return fail(QMX_STATUS_CORRUPT_BUFFER);
    if (const qmx_status_t s = qmx_state_read_finite_f64_array_new(reader, values, &weights, "weights");
        s != QMX_STATUS_OK) {
      return fail(s);
    }
    if (const qmx_status_t s = qmx_state_read_finite_f64_array_new(reader, values, &loadings, "loadings");
        s != QMX_STATUS_OK) {
      return fail(s);
    }
  } else if (qmx_state_read_f64_array(reader, nullptr, 0) == 0 || qmx_state_read_f64_array(reader, nullptr, 0) == 0) {
    return fail(QMX_STATUS_CORRUPT_BUFFER);
  }
  osc_release_arrays(state);
  state->mean = mean;
  state->scale_factors = factors;
  state->weights = weights;
  state->loadings = loadings;
  state->n_components_fitted = static_cast<int32_t>(k);
  state->stride = static_cast<int32_t>(k);
  state->n_features = p;
  state->fitted = 1;
  return QMX_STATUS_OK;
}

// ---- EPO -----------------------------------------------------------------------------------

qmx_pp_epo_state_t* qmx_pp_epo_state_new(int32_t scale) noexcept {
  auto* s = static_cast<qmx_pp_epo_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_epo_state_t)));
  if (s == nullptr) return nullptr;
  s->scale = scale != 0 ? 1 : 0;
  return s;
}

void qmx_pp_epo_state_free(qmx_pp_epo_state_t* state) noexcept {
  if (state == nullptr) return;
  std::free(state->mean);
  std::free(state->coef);
  std::free(state);
}

int32_t qmx_pp_epo_state_is_fitted(const qmx_pp_epo_state_t* state) noexcept {
  return state != nullptr && state->fitted != 0 ? 1 : 0;
}

qmx_status_t qmx_pp_epo_state_fit(qmx_pp_epo_state_t* state, const double* X, const double* d, int64_t rows,
                                  int64_t cols, double x_largest) noexcept {
  if (X == nullptr || d == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 2 || cols < 1) return QMX_STATUS_INVALID_ARGUMENT;
  Scratch mean(cols, true);
  Scratch coef(cols, true);
  if (!mean || !coef) return QMX_STATUS_OUT_OF_MEMORY;
  // The fit works in the units of X and of d: each divided by the power of two nearest its
  // largest magnitude, which is exact, so that neither the spread of d (a sum of squares)
  // nor a product leaves the normal range at either end of the doubles, and X or d times
  // 2^k runs the very same steps. The means and slopes go back to the data's units at the
  // end.
  const qmx::numerics::DataUnit x_unit = qmx::numerics::data_unit_of(x_largest);
  const qmx::numerics::DataUnit d_unit = qmx::numerics::data_unit(d, static_cast<size_t>(rows));
  const qmx::numerics::PowerOfTwo x_down(-x_unit.exponent);
  const qmx::numerics::PowerOfTwo d_down(-d_unit.exponent);
  double* mu = mean.get();
  double d_mean = 0.0;
  if (state->scale != 0) {
    epo_pass<true>(X, rows, cols, x_down, nullptr, nullptr, mu);
    for (int64_t j = 0; j < cols; ++j) mu[j] /= static_cast<double>(rows);
    for (int64_t r = 0; r < rows; ++r) d_mean += d_down(d[r]);
    d_mean /= static_cast<double>(rows);
  }
  double S = 0.0;
  for (int64_t r = 0; r < rows; ++r) {
    const double dc = d_down(d[r]) - d_mean;
    S += dc * dc;
  }
  if (S < kEpoMinSpread) return QMX_STATUS_NUMERICAL_FAILURE;
  // Least-squares slope of each column on d.
  double* b = coef.get();
  Scratch centred_d(rows, false);
  if (!centred_d) return QMX_STATUS_OUT_OF_MEMORY;
  for (int64_t r = 0; r < rows; ++r) centred_d.get()[r] = d_down(d[r]) - d_mean;
  epo_pass<false>(X, rows, cols, x_down, centred_d.get(), mu, b);
  for (int64_t j = 0; j < cols; ++j) b[j] /= S;
  // Slopes are in X's units per d's. Beyond the largest double, or below the normal range
  // (too few digits for values of d in its units), they have no answer.
  const qmx::numerics::DataUnit slope_unit{x_unit.exponent - d_unit.exponent};
  for (int64_t j = 0; j < cols; ++j) {
    mu[j] = x_unit.of(mu[j]);
    const double slope = slope_unit.of(b[j]);
    if (!(std::fabs(slope) <= DBL_MAX) || (b[j] != 0.0 && std::fabs(slope) < DBL_MIN)) {
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    b[j] = slope;
  }
  d_mean = d_unit.of(d_mean);
  std::free(state->mean);
  std::free(state->coef);
  state->mean = mean.release();
  state->coef = coef.release();
  state->d_mean = d_mean;
  state->n_features = cols;
  state->fitted = 1;
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_epo_state_apply(const qmx_pp_epo_state_t* state, const double* X, int64_t rows, int64_t cols,
                                    double* out) noexcept {
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (cols != state->n_features) return QMX_STATUS_SHAPE_MISMATCH;
  if (rows == 0 || cols == 0) return QMX_STATUS_OK;
  if (state->scale == 0) {
    if (out != X) std::memmove(out, X, static_cast<size_t>(rows) * static_cast<size_t>(cols) * sizeof(double));
    return QMX_STATUS_OK;
  }
  const double* mu = state->mean;
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t j = 0; j < cols; ++j) out[r * cols + j] = (X[r * cols + j] - mu[j]) + mu[j];
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_epo_state_apply_with_d(const qmx_pp_epo_state_t* state, const double* X, const double* d,
                                           int64_t rows, int64_t cols, double* out) noexcept {
  if (state == nullptr || X == nullptr || d == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (cols != state->n_features) return QMX_STATUS_SHAPE_MISMATCH;
  if (rows == 0 || cols == 0) return QMX_STATUS_OK;
  const double* b = state->coef;
  for (int64_t r = 0; r < rows; ++r) {
    const double dc = d[r] - state->d_mean;
    for (int64_t j = 0; j < cols; ++j) out[r * cols + j] = X[r * cols + j] - b[j] * dc;
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_epo_state_save(const qmx_pp_epo_state_t* state, qmx_state_writer_s* writer) {
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  qmx_state_write_f64_array(writer, state->mean, state->n_features);
  qmx_state_write_f64(writer, state->d_mean);
  qmx_state_write_f64_array(writer, state->coef, state->n_features);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_epo_state_load(qmx_pp_epo_state_t* state, qmx_state_reader_s* reader,
                                   int64_t n_features) noexcept {
  double* mean = nullptr;
  double* coef = nullptr;
  auto fail = [&](qmx_status_t s) {
    std::free(mean);
    std::free(coef);
    return s;
  };
  if (const qmx_status_t s = qmx_state_read_finite_f64_array_new(reader, n_features, &mean, "mean");
      s != QMX_STATUS_OK) {
    return fail(s);
  }
  double d_mean = 0.0;
  if (qmx_state_read_finite_f64(reader, &d_mean, "d_mean") == 0) return fail(QMX_STATUS_CORRUPT_BUFFER);
  if (const qmx_status_t s = qmx_state_read_finite_f64_array_new(reader, n_features, &coef, "coef");
      s != QMX_STATUS_OK) {
    return fail(s);
  }
  if (state->scale == 0) {
    if (!(d_mean == 0.0)) return fail(QMX_STATUS_CORRUPT_BUFFER);
    for (int64_t j = 0; j < n_features; ++j) {
      if (mean[j] != 0.0) return fail(QMX_STATUS_CORRUPT_BUFFER);
    }
  }
  std::free(state->mean);
  std::free(state->coef);
  state->mean = mean;
  state->coef = coef;
  state->d_mean = d_mean;
  state->n_features = n_features;
  state->fitted = 1;
  return QMX_STATUS_OK;
}

// ---- typed interface -----------------------------------------------------------------------

namespace {

// Fit with one value of y (or d) per row: null handle or vector 2, the single-view tests,
// a length other than X's rows 3, a value of X or of the vector that is not finite 1, then
// the kernel, given X's largest magnitude from the same pass as X's check.
template <class H, class Fit>
qmx_status_t fit_with_vector(H* handle, const double* v, int64_t n_v, const qmx_matrix_view_t& X, Fit fit) noexcept {
  if (handle == nullptr || v == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::pp::guard([&]() -> qmx_status_t {
    if (const qmx_status_t s = qmx::pp::check_fit_view(X); s != QMX_STATUS_OK) return s;
    if (n_v != X.rows) return QMX_STATUS_SHAPE_MISMATCH;
    const auto* x = static_cast<const double*>(X.data);
    const int64_t n = X.rows * X.cols;
    const double x_largest = qmx::simd::native_isa() == qmx::simd::Isa::kAvx2 ? largest_if_finite_avx2(x, n)
                                                                            : largest_if_finite_baseline(x, n);
    if (x_largest < 0.0) return QMX_STATUS_INVALID_ARGUMENT;
    if (const qmx_status_t s = qmx::pp::check_finite_values(v, n_v); s != QMX_STATUS_OK) return s;
    return fit(handle->state, x, v, X.rows, X.cols, x_largest);
  });
}

// Neither correction can be undone from the corrected spectra.
template <class H>
qmx_status_t no_inverse(const H* handle) noexcept {
  return handle == nullptr ? QMX_STATUS_NULL_POINTER : QMX_STATUS_UNSUPPORTED;
}

}  // namespace

extern "C" QMX_API qmx_status_t qmx_transform_osc_create(qmx_pp_osc_handle_t** out, int32_t n_components,
                                                         int32_t scale) {
  return qmx::pp::create_boxed<qmx_pp_osc_handle_t, qmx_pp_osc_state_t>(
      out, n_components >= 1, [&] { return qmx_pp_osc_state_new(n_components, scale); }, qmx_pp_osc_state_free);
}

extern "C" QMX_API void qmx_transform_osc_destroy(qmx_pp_osc_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_osc_state_free);
}

qmx_status_t qmx::pp::osc_fit(qmx_pp_osc_handle_t* handle, const double* y, int64_t n_y, qmx_matrix_view_t X,
                              core::CountRefusal* refusal) noexcept {
  return fit_with_vector(handle, y, n_y, X,
                         [refusal](qmx_pp_osc_state_t* state, const double* x, const double* v, int64_t rows,
                                   int64_t cols, double x_largest) {
                           return qmx_pp_osc_state_fit(state, x, v, rows, cols, x_largest, refusal);
                         });
}

extern "C" QMX_API qmx_status_t qmx_transform_osc_fit(qmx_pp_osc_handle_t* handle, const double* y, int64_t n_y,
                                                      qmx_matrix_view_t X) {
  return qmx::pp::osc_fit(handle, y, n_y, X, nullptr);
}

extern "C" QMX_API qmx_status_t qmx_transform_osc_is_fitted(const qmx_pp_osc_handle_t* handle, int32_t* out) {
  return qmx::pp::is_fitted_boxed(handle, out, qmx_pp_osc_state_is_fitted);
}

QMX_TYPED_TRANSFORM(qmx_transform_osc_transform, qmx_pp_osc_handle_t) {
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kB, handle, X, out, qmx_pp_osc_state_apply);
}

extern "C" QMX_API qmx_status_t qmx_transform_osc_inverse_transform(qmx_pp_osc_handle_t* handle, qmx_matrix_view_t,
                                                                    qmx_matrix_view_t) {
  return no_inverse(handle);
}

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_epo_create(qmx_pp_epo_handle_t** out, int32_t scale) {
  return qmx::pp::create_boxed<qmx_pp_epo_handle_t, qmx_pp_epo_state_t>(
      out, true, [&] { return qmx_pp_epo_state_new(scale); }, qmx_pp_epo_state_free);
}

extern "C" QMX_API void qmx_domain_adaptation_epo_destroy(qmx_pp_epo_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_epo_state_free);
}

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_epo_fit(qmx_pp_epo_handle_t* handle, const double* d,
                                                              int64_t n_d, qmx_matrix_view_t X) {
  return fit_with_vector(handle, d, n_d, X, qmx_pp_epo_state_fit);
}

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_epo_is_fitted(const qmx_pp_epo_handle_t* handle,
                                                                    int32_t* out) {
  return qmx::pp::is_fitted_boxed(handle, out, qmx_pp_epo_state_is_fitted);
}

QMX_TYPED_TRANSFORM(qmx_domain_adaptation_epo_transform, qmx_pp_epo_handle_t) {
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kB, handle, X, out, qmx_pp_epo_state_apply);
}

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_epo_transform_with_d(qmx_pp_epo_handle_t* handle,
                                                                           const double* d, int64_t n_d,
                                                                           qmx_matrix_view_t X,
                                                                           qmx_matrix_view_t out) {
  if (handle == nullptr || d == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::pp::guard([&]() -> qmx_status_t {
    if (const qmx_status_t s = qmx::pp::check_views_order_b(X, out); s != QMX_STATUS_OK) return s;
    if (n_d != X.rows) return QMX_STATUS_SHAPE_MISMATCH;
    // d is an input as X is.
    const qmx::pp::OutputGuard finite(X, out, qmx::core::all_finite(d, static_cast<size_t>(n_d)));
    return finite.check(qmx_pp_epo_state_apply_with_d(handle->state, static_cast<const double*>(X.data), d, X.rows,
                                                      X.cols, static_cast<double*>(out.data)));
  });
}

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_epo_inverse_transform(qmx_pp_epo_handle_t* handle,
                                                                            qmx_matrix_view_t, qmx_matrix_view_t) {
  return no_inverse(handle);
}

// ---- state thunks --------------------------------------------------------------------------

namespace qmx::estimator {

qmx_status_t kernel_save(const qmx_pp_osc_handle_t* handle, qmx_state_writer_s* writer) {
  return qmx_pp_osc_state_save(handle->state, writer);
}

qmx_status_t kernel_load(qmx_pp_osc_handle_t* handle, qmx_state_reader_s* reader, int64_t n_features) noexcept {
  return qmx_pp_osc_state_load(handle->state, reader, n_features);
}

qmx_status_t kernel_save(const qmx_pp_epo_handle_t* handle, qmx_state_writer_s* writer) {
  return qmx_pp_epo_state_save(handle->state, writer);
}

qmx_status_t kernel_load(qmx_pp_epo_handle_t* handle, qmx_state_reader_s* reader, int64_t n_features) noexcept {
  return qmx_pp_epo_state_load(handle->state, reader, n_features);
}

}  // namespace qmx::estimator

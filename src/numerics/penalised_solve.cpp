#include "numerics/penalised_solve.hpp"

#include <cfloat>
#include <cmath>

#include "numerics/banded.hpp"

namespace qmx::numerics {

namespace {

constexpr double kEps = 2.220446049250313e-16;  // 2^-52

// Every answer is within kTolerance max|x| of the exact solution. The banded answer stands,
// bit for bit, whenever its error is known to be within that.
// Without a first-difference term its error comes mostly from the last two pivots, whose
// relative error is about kEps times their cancellation ratio (main / pivot), larger when
// few points hold the weight (n sum w^2 / (sum w)^2 up to n) or the smooth components lose
// digits as well: against exact references on spectra-like rows it stayed below 900 times
// that product wherever it exceeded 1e-7 max|x|, so kGrowth leaves a margin of four. With a
// first-difference term, or when the product is too large, a step of refinement measures
// the error: the residual taken from differences of z (exact on straight lines, so it does
// not carry lam-sized rounding), solved with the same factors. That measurement is within
// 1e-4 of the true error up to 1e-6 max|x| (2.5e-4 up to 3e-6) over 266000 such systems, so
// an error measured at most kSure stands. One measured between kSure and kTolerance stands
// when the refined answer's own measured error, added twice, still leaves it within
// kTolerance. Otherwise, while the pivots keep more than kRefinable of relative accuracy,
// the answer is refined and measured again, up to kRefinements times.
constexpr double kTolerance = kKeepTolerance;
constexpr double kSure = kKeepSure;
constexpr double kGrowth = 4096.0;
constexpr double kRefinable = 1e-4;
constexpr int kRefinements = 2;

// Largest |v_i| of n values `stride` apart, or -1 when some v_i is NaN or infinite.
double max_abs(const double* v, int64_t n, int64_t stride = 1) noexcept {
  double m = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double a = std::fabs(v[i * stride]);
    if (!(a <= DBL_MAX)) return -1.0;
    if (a > m) m = a;
  }
  return m;
}

// max_abs of each column of the n x width row-major block v, into m (width values), for
// kVec vectors of lanes from column j. Only the order of the comparisons differs, and a
// maximum does not depend on it.
template <class V, int kVec>
QMX_ALWAYS_INLINE void column_max_abs_strip(const double* v, int64_t n, int64_t width, int64_t j,
                                            double* m) noexcept {
  using Mask = decltype(V{} < V{});
  const V zero = simd::zero<V>();
  const V big = simd::splat<V>(DBL_MAX);
  V top[kVec];
  Mask finite[kVec];
#pragma GCC unroll 4
  for (int k = 0; k < kVec; ++k) {
    top[k] = zero;
    finite[k] = zero == zero;
  }
  for (int64_t i = 0; i < n; ++i) {
    const double* row = v + i * width + j;
#pragma GCC unroll 4
    for (int k = 0; k < kVec; ++k) {
      const V x = simd::load<V>(row + k * simd::kLanes<V>);
      const V a = x < zero ? -x : x;  // -0 stays -0, which no maximum takes
      finite[k] &= a <= big;
      top[k] = a > top[k] ? a : top[k];
    }
  }
  const V none = simd::splat<V>(-1.0);
#pragma GCC unroll 4
  for (int k = 0; k < kVec; ++k) {
    simd::store<V>(m + j + k * simd::kLanes<V>, finite[k] == Mask{} ? none : top[k]);
  }
}

// The residual finish measures, rhs - (diag(w) + lam D2^T D2 + lam_1 D1^T D1) z, for the
// columns of n x width blocks, kVec vectors of lanes from column j: s = D2 z (two zeros
// padding each side) and u = D1 z (one zero each side) are carried along the rows.
template <class V, int kVec>
QMX_ALWAYS_INLINE void residual_strip(const double* z, const double* rhs, const double* w, int64_t n, int64_t width,
                                      double lam, double lam_1, int64_t j, double* r) noexcept {
  constexpr int64_t L = simd::kLanes<V>;
  const V zero = simd::zero<V>();
  const V two = simd::splat<V>(2.0);
  const V vlam = simd::splat<V>(lam);
  const V vlam_1 = simd::splat<V>(lam_1);
  V sa[kVec], sb[kVec], ua[kVec];  // s_i, s_{i+1}, u_i
#pragma GCC unroll 4
  for (int k = 0; k < kVec; ++k) sa[k] = sb[k] = ua[k] = zero;
  for (int64_t i = 0; i < n; ++i) {
    const double* z0 = z + i * width + j;
    const V wi = simd::splat<V>(w[i]);
#pragma GCC unroll 4
    for (int k = 0; k < kVec; ++k) {
      const V zi = simd::load<V>(z0 + k * L);
      const V zi1 = i + 1 < n ? simd::load<V>(z0 + width + k * L) : zero;
      const V sc = i + 2 < n ? (zi - two * zi1) + simd::load<V>(z0 + 2 * width + k * L) : zero;
      const V ub = i + 1 < n ? zi1 - zi : zero;
      const V second = (sc - two * sb[k]) + sa[k];
      const V first_diff = ua[k] - ub;
      const V b = simd::load<V>(rhs + i * width + j + k * L);
      simd::store<V>(r + i * width + j + k * L, ((b - wi * zi) - vlam * second) - vlam_1 * first_diff);
      sa[k] = sb[k];
      sb[k] = sc;
      ua[k] = ub;
    }
  }
}

template <class V>
QMX_ALWAYS_INLINE void column_max_abs_kernel(const double* v, int64_t n, int64_t width, double* m) noexcept {
  constexpr int64_t L = simd::kLanes<V>;
  int64_t j = 0;
  for (; j + 4 * L <= width; j += 4 * L) column_max_abs_strip<V, 4>(v, n, width, j, m);
  for (; j + L <= width; j += L) column_max_abs_strip<V, 1>(v, n, width, j, m);
  for (; j < width; ++j) m[j] = max_abs(v + j, n, width);
}

template <class V>
QMX_ALWAYS_INLINE void residual_kernel(const double* z, const double* rhs, const double* w, int64_t n, int64_t width,
                                       double lam, double lam_1, double* r) noexcept {
  constexpr int64_t L = simd::kLanes<V>;
  int64_t j = 0;
  for (; j + 4 * L <= width; j += 4 * L) residual_strip<V, 4>(z, rhs, w, n, width, lam, lam_1, j, r);
  for (; j + L <= width; j += L) residual_strip<V, 1>(z, rhs, w, n, width, lam, lam_1, j, r);
  // The last columns one at a time, as plain doubles.
  for (; j < width; ++j) {
    double sa = 0.0, sb = 0.0, ua = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      const double* z0 = z + i * width + j;
      const double zi = z0[0];
      const double zi1 = i + 1 < n ? z0[width] : 0.0;
      const double sc = i + 2 < n ? (zi - 2.0 * zi1) + z0[2 * width] : 0.0;
      const double ub = i + 1 < n ? zi1 - zi : 0.0;
      const double second = (sc - 2.0 * sb) + sa;
      const double first_diff = ua - ub;
      r[i * width + j] = ((rhs[i * width + j] - w[i] * zi) - lam * second) - lam_1 * first_diff;
      sa = sb;
      sb = sc;
      ua = ub;
    }
  }
}

void column_max_abs_baseline(const double* v, int64_t n, int64_t width, double* m) noexcept {
  column_max_abs_kernel<simd::V2>(v, n, width, m);
}

QMX_TARGET_AVX2 void column_max_abs_avx2(const double* v, int64_t n, int64_t width, double* m) noexcept {
  column_max_abs_kernel<simd::V4>(v, n, width, m);
}

void column_max_abs(const double* v, int64_t n, int64_t width, double* m, simd::Isa isa) noexcept {
  (isa == simd::Isa::kAvx2 ? column_max_abs_avx2 : column_max_abs_baseline)(v, n, width, m);
}

void residual_baseline(const double* z, const double* rhs, const double* w, int64_t n, int64_t width, double lam,
                       double lam_1, double* r) noexcept {
  residual_kernel<simd::V2>(z, rhs, w, n, width, lam, lam_1, r);
}

QMX_TARGET_AVX2 void residual_avx2(const double* z, const double* rhs, const double* w, int64_t n, int64_t width,
                                   double lam, double lam_1, double* r) noexcept {
  residual_kernel<simd::V4>(z, rhs, w, n, width, lam, lam_1, r);
}

// Rows of the stacked problem, six values each: entries at the band columns j, j + 1 and
// j + 2 of the row's frame, its coefficients on the line terms 1 and t, its right-hand side.
constexpr int kWidth = 6;
constexpr int kLine = 3;  // first line coefficient
constexpr int kRhs = 5;

// A Givens rotation taking (a, b), b != 0, to (r, 0), scaled so that nothing overflows.
void givens(double a, double b, double* c, double* s, double* r) noexcept {
  if (std::fabs(a) >= std::fabs(b)) {
    const double t = b / a;
    const double u = std::sqrt(1.0 + t * t);
    *c = 1.0 / u;
    *s = *c * t;
    *r = a * u;
  } else {
    const double t = a / b;
    const double u = std::sqrt(1.0 + t * t);
    *s = 1.0 / u;
    *c = *s * t;
    *r = b * u;
  }
}

// Rotates the pair so that r[k] becomes 0; entries before k are 0 in both.
void rotate(double* p, double* r, int k) noexcept {
  if (r[k] == 0.0) return;
  double c = 0.0, s = 0.0, rr = 0.0;
  givens(p[k], r[k], &c, &s, &rr);
  p[k] = rr;
  r[k] = 0.0;
  for (int i = k + 1; i < kWidth; ++i) {
    const double pi = p[i];
    const double ri = r[i];
    p[i] = c * pi + s * ri;
    r[i] = c * ri - s * pi;
  }
}

void copy_row(const double* from, double* to) noexcept {
  for (int i = 0; i < kWidth; ++i) to[i] = from[i];
}

// Moves a row without an entry at its frame's first column into the next column's frame.
void shift_row(double* r) noexcept {
  r[0] = r[1];
  r[1] = r[2];
  r[2] = 0.0;
}

}  // namespace

PenalisedSolver::PenalisedSolver(const PenalisedSystem& system, double* scratch) noexcept
    : sys_(system),
      main_(scratch),
      d_(scratch + system.n),
      lower_(scratch + 2 * system.n),
      rows_(scratch + 4 * system.n),
      line_(scratch + 10 * system.n) {}

void PenalisedSolver::set_row(const double* x) noexcept {
  x_ = x;
  scale_ = max_abs(x, sys_.n);
}

qmx_status_t PenalisedSolver::solve(const double* w, const double* rhs, double* z) noexcept {
  factor(w);
  return solve_factored(rhs, z);
}

qmx_status_t PenalisedSolver::factor(const double* w) noexcept {
  const int64_t n = sys_.n;
  w_ = w;
  for (int64_t i = 0; i < n; ++i) main_[i] = w[i] + sys_.penalty_main[i];
  factored_ = qmx_banded5_factor_into(lower_, d_, main_, sys_.penalty_off1, sys_.penalty_off2, n);
  if (sys_.lam_1 == 0.0) {  // the pivot bound's weight spread, n sum w^2 / (sum w)^2
    double sum = 0.0;
    double sum_sq = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      sum += w[i];
      sum_sq += w[i] * w[i];
    }
    spread_ = static_cast<double>(n) * (sum_sq / (sum * sum));
  }
  return factored_;
}

qmx_status_t PenalisedSolver::solve_factored(const double* rhs, double* z) noexcept {
  if (factored_ == QMX_STATUS_OK) qmx_banded5_solve_into(lower_, d_, sys_.n, rhs, z);
  return finish(rhs, z);
}

// Refinement and the stable solve use rows_ and line_ only, so the factors stay for the
// next row.
qmx_status_t PenalisedSolver::finish(const double* rhs, double* z) noexcept {
  const int64_t n = sys_.n;
  const double* w = w_;
  kept_banded_ = true;
  const double scale = scale_;
  if (scale < 0.0) return factored_;  // NaN or Inf in the row: nothing to be accurate about
  if (factored_ == QMX_STATUS_OK && banded_is_accurate(w, rhs, z, scale)) return QMX_STATUS_OK;
  kept_banded_ = false;
  if (stable_solve(w, x_, line_) != QMX_STATUS_OK) return QMX_STATUS_NUMERICAL_FAILURE;
  for (int64_t i = 0; i < n; ++i) z[i] = line_[i];
  return QMX_STATUS_OK;
}

double PenalisedSolver::lost_digits() const noexcept {
  const int64_t n = sys_.n;
  double cancellation = 0.0;
  for (int64_t i = n - 2; i < n; ++i) {
    const double ratio = main_[i] / d_[i];
    if (!(d_[i] > 0.0 && ratio <= DBL_MAX)) return -1.0;
    if (ratio > cancellation) cancellation = ratio;
  }
  return kEps * cancellation;
}

bool PenalisedSolver::bound_stands(double lost, double zmax, double scale) const noexcept {
  // A lost line can leave z far too small; the row's own size then stands in.
  const double size = zmax > scale ? zmax : scale;
  return lost * kGrowth * spread_ * size <= kSure * scale;
}

bool PenalisedSolver::banded_is_accurate(const double* w, const double* rhs, double* z, double scale) noexcept {
  const int64_t n = sys_.n;
  const double lost = lost_digits();
  if (lost < 0.0) return false;
  // The bound holds without a first-difference term only. Weight held by few points
  // (n sum w^2 / (sum w)^2 up to n) leaves the line to them, and the error grows with it.
  if (sys_.lam_1 == 0.0) {
    const double zmax = max_abs(z, n);
    if (zmax < 0.0) return false;
    if (bound_stands(lost, zmax, scale)) return true;
  }
  if (!(lost <= kRefinable)) return false;

  // r = rhs - (diag(w) + lam D2^T D2 + lam_1 D1^T D1) z, the block residual's for one
  // column; `banded` keeps the banded answer while a refined one tells whether it stands.
  double* banded = rows_;
  double* r = line_;
  double first = 0.0;  // the banded answer's measured error
  for (int round = 0;; ++round) {
    residual_baseline(z, rhs, w, n, 1, sys_.lam, sys_.lam_1, r);
    qmx_banded5_solve_into(lower_, d_, n, r, r);
    const double error = max_abs(r, n);
    if (!(error >= 0.0)) return false;
    if (round == 0) {
      first = error;
      if (first <= kTolerance * scale) {
        if (banded_stands_as_measured(first, scale)) return true;
        for (int64_t i = 0; i < n; ++i) banded[i] = z[i];
      }
    } else if (round == 1 && banded_stands_after_step(first, error, scale)) {
      // The banded answer is off by at most the step plus what the refined one still misses.
      for (int64_t i = 0; i < n; ++i) z[i] = banded[i];
      return true;
    } else if (error <= kSure * scale) {
      return true;
    }
    // The factors still carry most digits: the step corrects z, measured again next round.
    if (round == kRefinements) return false;
    for (int64_t i = 0; i < n; ++i) z[i] = z[i] + r[i];
  }
}

// banded_is_accurate up to its first measurement, lane by lane: every value below is the one
// its loops compute for that column alone.
void PenalisedSolver::measure_columns(const double* x, const double* rhs, const double* z, int64_t width,
                                      double* work, bool* kept, simd::Isa isa) const noexcept {
  const int64_t n = sys_.n;
  for (int64_t j = 0; j < width; ++j) kept[j] = false;
  if (factored_ != QMX_STATUS_OK || width <= 0) return;
  const double lost = lost_digits();
  if (lost < 0.0) return;
  const double* w = w_;
  double* scale = work;
  double* zmax = scale + width;  // -1 marks a z that finish sends to the stable solve
  double* error = zmax + width;
  double* r = error + width;  // n x width
  column_max_abs(x, n, width, scale, isa);
  for (int64_t j = 0; j < width; ++j) zmax[j] = 0.0;
  if (sys_.lam_1 == 0.0) {
    column_max_abs(z, n, width, zmax, isa);
    for (int64_t j = 0; j < width; ++j) {
      if (scale[j] < 0.0 || zmax[j] < 0.0) continue;
      kept[j] = bound_stands(lost, zmax[j], scale[j]);
    }
  }
  if (!(lost <= kRefinable)) return;

  (isa == simd::Isa::kAvx2 ? residual_avx2 : residual_baseline)(z, rhs, w, n, width, sys_.lam, sys_.lam_1, r);
  qmx_banded5_solve_columns_in_place(lower_, d_, n, r, width, isa);
  column_max_abs(r, n, width, error, isa);
  for (int64_t j = 0; j < width; ++j) {
    if (kept[j] || scale[j] < 0.0 || zmax[j] < 0.0 || !(error[j] >= 0.0)) continue;
    kept[j] = error[j] <= kTolerance * scale[j] && banded_stands_as_measured(error[j], scale[j]);
  }
}

// z = v + c0 + c1 t with t running from -1 to 1 and v_{n-2} = v_{n-1} = 0. Then D2 z = D2 v,
// and the stacked rows (sqrt(lam) D2 ; sqrt(w) I ; sqrt(lam_1) D1) over (v, c0, c1) are
// reduced by Givens rotations in the order of their first column: at column j the penalty
// row j takes in the weight row j, the first-difference row j and the carried remainders
// of earlier columns; what remains is carried to column j + 1 (at most two rows, kept
// triangular), and a remainder with no band entry left goes into the 2 x 2 line triangle.
// The penalty rows are exact multiples of (1, -2, 1), so a huge lam cannot blur the line.
qmx_status_t PenalisedSolver::stable_solve(const double* w, const double* x, double* z) noexcept {
  const int64_t n = sys_.n;
  const int64_t m = n - 2;
  const double span = static_cast<double>(n - 1);
  const auto t = [n, span](int64_t i) { return static_cast<double>(2 * i - (n - 1)) / span; };
  const double root_lam = std::sqrt(sys_.lam);
  const double root_lam_1 = sys_.lam_1 > 0.0 ? std::sqrt(sys_.lam_1) : 0.0;

  double line0[kWidth] = {};  // the line triangle: (c0, c1 | q) and (c1 | q)
  double line1[kWidth] = {};
  const auto into_line = [&](double* r) {
    rotate(line0, r, kLine);
    rotate(line1, r, kLine + 1);
  };
  double a[kWidth] = {};  // carried row leading at column j
  double b[kWidth] = {};  // carried row leading at column j + 1 (frame j + 1 after a step)
  bool has_a = false;
  bool has_b = false;
  // Takes r into an empty carried row (true), or rotates r's entry k into the carried row.
  const auto carry = [](double* held, bool& has, double* r, int k) {
    if (!has) {
      copy_row(r, held);
      has = true;
      return true;
    }
    rotate(held, r, k);
    return false;
  };
  // Files a remainder in the frame of the next column: into the carried triangle, or the line.
  const auto settle = [&](double* r) {
    if (r[0] != 0.0 && carry(a, has_a, r, 0)) return;
    if (r[1] != 0.0 && carry(b, has_b, r, 1)) return;
    into_line(r);
  };

  for (int64_t j = 0; j < m; ++j) {
    double* cur = rows_ + kWidth * j;
    cur[0] = root_lam;
    cur[1] = j + 1 < m ? -2.0 * root_lam : 0.0;
    cur[2] = j + 2 < m ? root_lam : 0.0;
    cur[3] = cur[4] = cur[5] = 0.0;
    double in[3][kWidth];
    int k = 0;
    if (has_a) copy_row(a, in[k++]);
    if (w[j] > 0.0) {
      const double r = std::sqrt(w[j]);
      double* row = in[k++];
      row[0] = r;
      row[1] = row[2] = 0.0;
      row[3] = r;
      row[4] = r * t(j);
      row[5] = r * x[j];
    }
    if (root_lam_1 > 0.0) {
      double* row = in[k++];
      row[0] = -root_lam_1;
      row[1] = j + 1 < m ? root_lam_1 : 0.0;
      row[2] = 0.0;
      row[3] = 0.0;
      row[4] = root_lam_1 * (t(j + 1) - t(j));
      row[5] = root_lam_1 * (x[j + 1] - x[j]);
    }
    for (int i = 0; i < k; ++i) rotate(cur, in[i], 0);
    // What is left has no entry at column j.
    has_a = false;
    double old_b[kWidth];
    const bool had_b = has_b;
    copy_row(b, old_b);
    has_b = false;
    for (int i = 0; i < k; ++i) {
      shift_row(in[i]);
      settle(in[i]);
    }
    if (had_b) {
      shift_row(old_b);
      settle(old_b);
    }
  }
  // Past the last band column only line coefficients remain.
  if (has_a) into_line(a);
  if (has_b) into_line(b);
  for (int64_t i = m; i < n; ++i) {
    if (!(w[i] > 0.0)) continue;
    const double r = std::sqrt(w[i]);
    double row[kWidth] = {0.0, 0.0, 0.0, r, r * t(i), r * x[i]};
    into_line(row);
  }
  if (root_lam_1 > 0.0) {
    double row[kWidth] = {0.0, 0.0, 0.0, 0.0, root_lam_1 * (t(m + 1) - t(m)), root_lam_1 * (x[m + 1] - x[m])};
    into_line(row);
  }

  // Too few weights leave the line undetermined: its triangle is singular, exactly or to
  // rounding. The level is also set by the first-difference rows (size 2 sqrt(lam_1)), which
  // say nothing of the line's height but blur what the weights say of it by their rounding.
  const double a00 = line0[kLine];
  const double a01 = line0[kLine + 1];
  const double a11 = line1[kLine + 1];
  const double rounding = static_cast<double>(n) * kEps;
  if (!(std::fabs(a00) > rounding * 2.0 * root_lam_1) ||
      !(std::fabs(a11) > rounding * (std::fabs(a00) + std::fabs(a01)))) {
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  const double c1 = line1[kRhs] / a11;
  const double c0 = (line0[kRhs] - a01 * c1) / a00;
  z[m] = c0 + c1 * t(m);
  z[m + 1] = c0 + c1 * t(m + 1);
  double v1 = 0.0;  // v_{j+1}
  double v2 = 0.0;  // v_{j+2}
  for (int64_t j = m - 1; j >= 0; --j) {
    const double* r = rows_ + kWidth * j;
    const double v = ((((r[kRhs] - r[1] * v1) - r[2] * v2) - r[3] * c0) - r[4] * c1) / r[0];
    z[j] = v + (c0 + c1 * t(j));
    v2 = v1;
    v1 = v;
  }
  return max_abs(z, n) < 0.0 ? QMX_STATUS_NUMERICAL_FAILURE : QMX_STATUS_OK;
}

}  // namespace qmx::numerics

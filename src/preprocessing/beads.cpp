// BEADS baseline (Ning, Selesnick and Duval, 2014): majorise-minimise iterations on a
// banded system for the sparse peak signal x; the baseline is the low-pass part of the
// residual. Kernel and typed interface.
#include "preprocessing/beads.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/alloc.hpp"
#include "numerics/penalised_solve.hpp"
#include "preprocessing/poly_baselines.hpp"

namespace {

constexpr double kEps = 2.220446049250313e-16;  // pivot floor of every solve
// How far a refined step's x may be from the exact solve's, relative to the row's (or x's,
// if larger) largest |value|: half of the 1e-6 the answer must meet, as the measurement adds
// two estimates that each see most of the error.
constexpr double kTolerance = 0.5 * qmx::numerics::kKeepTolerance;

// High-pass filter H = B A^-1 of order 1 with cut-off 0.005 cycles per sample: A and B are
// tridiagonal Toeplitz; A's entries are 2 + 2t and -1 + t with
// t = (1 - cos w) / (1 + cos w), w = 2 pi 0.005.
constexpr double kADiag = 2.0004935614056483;
constexpr double kAOff = -0.999753219297176;
constexpr double kBDiag = 2.0;
constexpr double kBOff = -1.0;

// Asymmetry ratio r = 6 and smoothing constants eps0 = eps1 = 1e-6 of the penalties.
constexpr double kEps0 = 1e-6;
constexpr double kEps1 = 1e-6;
constexpr double kNegSlope = 6.0;         // r
constexpr double kQuadratic = 1750000.0;  // (1 + r) / (4 eps0)
constexpr double kLinear = -2.5;          // (1 - r) / 2
constexpr double kConstant = 1.75e-6;     // eps0 (1 + r) / 4

// Element (i, j) of an n x n band matrix with `ku` super-diagonals: row ku + i - j of the
// band layout, column j.
inline double& band(double* a, int64_t ku, int64_t n, int64_t i, int64_t j) noexcept { return a[(ku + i - j) * n + j]; }
inline double band(const double* a, int64_t ku, int64_t n, int64_t i, int64_t j) noexcept {
  return a[(ku + i - j) * n + j];
}

inline int64_t max3(int64_t a, int64_t b, int64_t c) noexcept {
  const int64_t m = a > b ? a : b;
  return m > c ? m : c;
}
inline int64_t min3(int64_t a, int64_t b, int64_t c) noexcept {
  const int64_t m = a < b ? a : b;
  return m < c ? m : c;
}

// Thomas algorithm for the tridiagonal Toeplitz matrix (diag, off); c and d are work
// vectors of n; rhs may be out. 1 when n < 1 or a pivot is at most kEps in size.
qmx_status_t solve_tridiagonal_constant(const double* rhs, int64_t n, double* c, double* d, double* out, double off,
                                        double diag) noexcept {
  if (n < 1 || std::fabs(diag) <= kEps) return QMX_STATUS_INVALID_ARGUMENT;
  if (n == 1) {
    out[0] = rhs[0] / diag;
    return QMX_STATUS_OK;
  }
  c[0] = off / diag;
  d[0] = rhs[0] / diag;
  for (int64_t i = 1; i < n; ++i) {
    const double pivot = diag - c[i - 1] * off;
    if (std::fabs(pivot) <= kEps) return QMX_STATUS_INVALID_ARGUMENT;
    c[i] = off / pivot;
    d[i] = (rhs[i] - d[i - 1] * off) / pivot;
  }
  out[n - 1] = d[n - 1];
  for (int64_t i = n - 2; i >= 0; --i) out[i] = d[i] - c[i] * out[i + 1];
  return QMX_STATUS_OK;
}

// d1 = |D1 x| (n - 1 values), d2 = |D2 x| (n - 2 values).
void abs_diffs(const double* x, int64_t n, double* d1, double* d2) noexcept {
  for (int64_t i = 0; i + 1 < n; ++i) d1[i] = std::fabs(x[i + 1] - x[i]);
  for (int64_t i = 0; i + 2 < n; ++i) d2[i] = std::fabs(x[i + 2] - 2.0 * x[i + 1] + x[i]);
}

// out = A B for band matrices, in band layout with kl_A + kl_B sub- and ku_A + ku_B
// super-diagonals, zero outside the matrix.
void band_dot_banded(const double* A, int64_t kl_a, int64_t ku_a, const double* B, int64_t kl_b, int64_t ku_b,
                     int64_t n, double* out) noexcept {
  const int64_t kl = kl_a + kl_b;
  const int64_t ku = ku_a + ku_b;
  std::memset(out, 0, static_cast<size_t>((kl + ku + 1) * n) * sizeof(double));
  for (int64_t j = 0; j < n; ++j) {
    const int64_t i_hi = j + kl < n - 1 ? j + kl : n - 1;
    for (int64_t i = j - ku > 0 ? j - ku : 0; i <= i_hi; ++i) {
      const int64_t k_lo = max3(i - kl_a, j - ku_b, 0);
      const int64_t k_hi = min3(i + ku_a, j + kl_b, n - 1);
      double s = 0.0;
      for (int64_t k = k_lo; k <= k_hi; ++k) s += band(A, ku_a, n, i, k) * band(B, ku_b, n, k, j);
      band(out, ku, n, i, j) = s;
    }
  }
}

// y = A x for a band matrix.
void band_matvec(const double* A, int64_t kl, int64_t ku, int64_t n, const double* x, double* y) noexcept {
  for (int64_t i = 0; i < n; ++i) {
    const int64_t k_lo = i - kl > 0 ? i - kl : 0;
    const int64_t k_hi = i + ku < n - 1 ? i + ku : n - 1;
    double s = 0.0;
    for (int64_t k = k_lo; k <= k_hi; ++k) s += band(A, ku, n, i, k) * x[k];
    y[i] = s;
  }
}

// Back substitution with the eliminated G.
qmx_status_t back_substitute9(const double* G, int64_t n, const double* rhs, double* v) noexcept {
  constexpr int64_t kW = 4;
  for (int64_t k = n - 1; k >= 0; --k) {
    const int64_t last = k + kW < n - 1 ? k + kW : n - 1;
    double s = rhs[k];
    for (int64_t j = k + 1; j <= last; ++j) s -= band(G, kW, n, k, j) * v[j];
    const double pivot = band(G, kW, n, k, k);
    if (std::fabs(pivot) <= kEps) return QMX_STATUS_INVALID_ARGUMENT;
    v[k] = s / pivot;
  }
  return QMX_STATUS_OK;
}

// Solves G v = rhs (G with four sub- and four super-diagonals) by Gaussian elimination
// without pivoting; rhs is overwritten, v may be rhs. G is left eliminated, its lower band
// holding the multipliers, for resolve_band9. 1 on a pivot of at most kEps.
qmx_status_t solve_band9(double* G, int64_t n, double* rhs, double* v) noexcept {
  constexpr int64_t kW = 4;
  for (int64_t k = 0; k < n; ++k) {
    const double pivot = band(G, kW, n, k, k);
    if (std::fabs(pivot) <= kEps) return QMX_STATUS_INVALID_ARGUMENT;
    const int64_t last = k + kW < n - 1 ? k + kW : n - 1;
    for (int64_t i = k + 1; i <= last; ++i) {
      const double f = band(G, kW, n, i, k) / pivot;
      for (int64_t j = k + 1; j <= last; ++j) band(G, kW, n, i, j) -= f * band(G, kW, n, k, j);
      rhs[i] -= f * rhs[k];
      band(G, kW, n, i, k) = f;  // no later step reads this entry
    }
  }
  return back_substitute9(G, n, rhs, v);
}

// Solves with the G that solve_band9 eliminated; rhs is overwritten, v may be rhs.
void resolve_band9(const double* G, int64_t n, double* rhs, double* v) noexcept {
  constexpr int64_t kW = 4;
  for (int64_t k = 0; k < n; ++k) {
    const int64_t last = k + kW < n - 1 ? k + kW : n - 1;
    for (int64_t i = k + 1; i <= last; ++i) rhs[i] -= band(G, kW, n, i, k) * rhs[k];
  }
  back_substitute9(G, n, rhs, v);
}

// Smoothed asymmetric penalty of one value.
double theta(double t) noexcept {
  if (t > kEps0) return t;
  if (t < -kEps0) return -kNegSlope * t;
  return kQuadratic * (t * t) + kLinear * t + kConstant;
}

// Smoothed absolute value of a (non-negative) difference.
double phi(double v) noexcept { return v - kEps1 * std::log(v + kEps1); }

// Largest |v_i|; NaN when some v_i is NaN.
double largest_magnitude(const double* v, int64_t n) noexcept {
  double m = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double a = std::fabs(v[i]);
    if (std::isnan(a)) return a;
    if (a > m) m = a;
  }
  return m;
}

// Scratch of one call: band matrices and twenty-four vectors of n, in one block.
struct BeadsWork {
  double* block = nullptr;
  double* A;    // 3n, tridiagonal
  double* B;    // 3n, tridiagonal
  double* BtB;  // 5n
  double* M;    // 5n
  double* AM;   // 7n
  double* G;    // 9n
  double* c;    // starting parabola
  double* yd;   // row minus parabola
  double* x;    // peak signal
  double* d;    // right-hand side of the MM step
  double* v;    // its solution
  double* g;    // |D1 x|
  double* h;    // |D2 x|
  double* t;    // vector being filtered
  double* u;    // A^-1 t
  double* e;    // B u
  double* tc;   // Thomas work
  double* td;   // Thomas work
  double* a1;   // A 1
  // The step check: M's parts (lam_1 / (g + eps1), lam_2 / (h + eps1), 3.5 lam_0 / |x|),
  // s0 = A^-1 1 and s1 = A^-1 t with B s0 and B s1, and three vectors of the residual.
  double* wa;
  double* wb;
  double* wc;
  double* s0;
  double* s1;
  double* bs0;
  double* bs1;
  double* y;
  double* r;
  double* dv;
  double* banded;  // the last step's v as solved, while a refined one tells whether it stands

  ~BeadsWork() { std::free(block); }

  bool init(int64_t n) noexcept {
    int64_t total = 0;
    if (!qmx::core::checked_mul(n, 32 + 24, &total)) return false;
    block = static_cast<double*>(qmx::core::xcalloc(static_cast<size_t>(total), sizeof(double)));
    if (block == nullptr) return false;
    double* p = block;
    const auto take = [&](int64_t k) {
      double* r = p;
      p += k * n;
      return r;
    };
    A = take(3);
    B = take(3);
    BtB = take(5);
    M = take(5);
    AM = take(7);
    G = take(9);
    for (double** vec : {&c, &yd, &x, &d, &v, &g, &h, &t, &u, &e, &tc, &td, &a1, &wa, &wb, &wc, &s0, &s1, &bs0, &bs1,
                         &y, &r, &dv, &banded}) {
      *vec = take(1);
    }
    return true;
  }
};

// Majorising system of one MM step: M from the current x, g and h, then
// G = B^T B + A M A.
void build_system(BeadsWork& w, const qmx_pp_beads_state_t& st, int64_t n) noexcept {
  std::memset(w.M, 0, static_cast<size_t>(5 * n) * sizeof(double));
  for (int64_t i = 0; i + 1 < n; ++i) {  // lam_1 D1^T diag(1 / (g + eps1)) D1
    const double a = st.lam_1 * (1.0 / (w.g[i] + kEps1));
    w.wa[i] = a;
    band(w.M, 2, n, i, i) += a;
    band(w.M, 2, n, i + 1, i + 1) += a;
    band(w.M, 2, n, i, i + 1) -= a;
    band(w.M, 2, n, i + 1, i) -= a;
  }
  static constexpr double kD2[3] = {1.0, -2.0, 1.0};
  for (int64_t i = 0; i + 2 < n; ++i) {  // lam_2 D2^T diag(1 / (h + eps1)) D2
    const double b = st.lam_2 * (1.0 / (w.h[i] + kEps1));
    w.wb[i] = b;
    for (int64_t r = 0; r < 3; ++r) {
      for (int64_t s = 0; s < 3; ++s) band(w.M, 2, n, i + r, i + s) += b * kD2[r] * kD2[s];
    }
  }
  const double k_gamma = 3.5 * st.lam_0;  // 2 lam_0 (1 + r) / 4
  for (int64_t i = 0; i < n; ++i) {
    const double ax = std::fabs(w.x[i]);
    w.wc[i] = k_gamma / (ax > kEps0 ? ax : kEps0);
    band(w.M, 2, n, i, i) += w.wc[i];
  }
  band_dot_banded(w.A, 1, 1, w.M, 2, 2, n, w.AM);
  band_dot_banded(w.AM, 3, 3, w.A, 1, 1, n, w.G);
  for (int64_t j = 0; j < n; ++j) {
    const int64_t i_lo = j - 2 > 0 ? j - 2 : 0;
    const int64_t i_hi = j + 2 < n - 1 ? j + 2 : n - 1;
    for (int64_t i = i_lo; i <= i_hi; ++i) band(w.G, 4, n, i, j) = band(w.BtB, 2, n, i, j) + band(w.G, 4, n, i, j);
  }
}

// w.e = H w.t = B A^-1 w.t.
qmx_status_t high_pass(BeadsWork& w, int64_t n) noexcept {
  const qmx_status_t s = solve_tridiagonal_constant(w.t, n, w.tc, w.td, w.u, kAOff, kADiag);
  if (s != QMX_STATUS_OK) return s;
  band_matvec(w.B, 1, 1, n, w.u, w.e);
  return QMX_STATUS_OK;
}

// The straight lines that D1 and D2 leave free, as v with A v = 1 (s0) and A v = t (s1),
// t_i = i - (n - 1) / 2, and the parts of every step's Gram matrix on them that the step does
// not change.
struct LineBasis {
  double bb00 = 0.0;  // (B s0).(B s0)
  double bb01 = 0.0;  // (B s0).(B s1)
  double bb11 = 0.0;  // (B s1).(B s1)
};

double centred_index(int64_t i, int64_t n) noexcept {
  return static_cast<double>(i) - 0.5 * static_cast<double>(n - 1);
}

qmx_status_t line_basis(BeadsWork& w, int64_t n, LineBasis* basis) noexcept {
  for (int64_t i = 0; i < n; ++i) {
    w.s0[i] = 1.0;
    w.s1[i] = centred_index(i, n);
  }
  qmx_status_t s = solve_tridiagonal_constant(w.s0, n, w.tc, w.td, w.s0, kAOff, kADiag);
  if (s == QMX_STATUS_OK) s = solve_tridiagonal_constant(w.s1, n, w.tc, w.td, w.s1, kAOff, kADiag);
  if (s != QMX_STATUS_OK) return s;
  band_matvec(w.B, 1, 1, n, w.s0, w.bs0);
  band_matvec(w.B, 1, 1, n, w.s1, w.bs1);
  *basis = LineBasis{};
  for (int64_t i = 0; i < n; ++i) {
    basis->bb00 += w.bs0[i] * w.bs0[i];
    basis->bb01 += w.bs0[i] * w.bs1[i];
    basis->bb11 += w.bs1[i] * w.bs1[i];
  }
  return QMX_STATUS_OK;
}

// Measures the last step's solution w.v against its system built from the parts,
// G = B^T B + A (D1^T diag(wa) D1 + D2^T diag(wb) D2 + diag(wc)) A. A residual taken that way
// carries no rounding of G's large entries; solved with the eliminated G it gives the error
// of v, except along the lines D1 and D2 leave free, whose weight in the formed G is lost to
// that rounding once lam_1 or lam_2 is large; there the residual's two moments give it. A v
// whose two errors together move x by at most kTolerance of the larger of `row_size` and
// max|x| stands as it is. Otherwise it is corrected, along the free lines by the moments
// while that error is over tolerance, elsewhere by a refinement step, and measured again; 7
// once corrections stop helping: after kRefinements of them, a round whose error is not
// below the one two rounds before (the rounds alternate between the two kinds of correction),
// or kMaxRefinements in all. With a large lam_2 against lam_1 the eliminated G holds few
// digits on the smooth shapes near the free lines, so each pair of corrections may gain only
// a digit; where they stop helping (the residual then carries more rounding than the
// tolerance allows, or the factors none of the shape) it answers 7. Each estimate alone is
// within 1% of the true error wherever both see it, so the sum is about twice it: the solved
// v stands, bit for bit, whenever that sum, or once corrected the first correction plus
// twice the corrected v's sum, or once corrected over more rounds its distance from the
// accurate v plus twice that v's sum, shows it within 1e-6 of max|row| (the keep rule of the
// penalised solves).
qmx_status_t check_step(BeadsWork& w, const LineBasis& basis, int64_t n, double row_size) noexcept {
  constexpr int kRefinements = 6;
  constexpr int kMaxRefinements = 64;
  double earlier[2] = {0.0, 0.0};  // the measured errors of the last two rounds
  double tolerance = 0.0;
  double step = 0.0;  // how far the first correction moved x: exactly max|A dv| or |c0| + |c1| reach
  double sc = 0.0, sct = 0.0, sctt = 0.0, sa = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double t = centred_index(i, n);
    sc += w.wc[i];
    sct += w.wc[i] * t;
    sctt += (w.wc[i] * t) * t;
  }
  for (int64_t i = 0; i + 1 < n; ++i) sa += w.wa[i];  // D1 t = 1 and D2 t = 0
  const double g00 = basis.bb00 + sc;
  const double g01 = basis.bb01 + sct;
  const double g11 = (basis.bb11 + sa) + sctt;
  const double det = g00 * g11 - g01 * g01;
  const double reach = 0.5 * static_cast<double>(n - 1);  // largest |t|
  for (int round = 0;; ++round) {
    // y = A v; p = wa (D1 y) into r, q = wb (D2 y) into dv; then M y in place of y.
    band_matvec(w.A, 1, 1, n, w.v, w.y);
    if (round == 0) {
      const double x_size = largest_magnitude(w.y, n);
      tolerance = kTolerance * (x_size > row_size ? x_size : row_size);
    }
    for (int64_t k = 0; k + 1 < n; ++k) w.r[k] = w.wa[k] * (w.y[k + 1] - w.y[k]);
    for (int64_t k = 0; k + 2 < n; ++k) w.dv[k] = w.wb[k] * ((w.y[k] - 2.0 * w.y[k + 1]) + w.y[k + 2]);
    for (int64_t i = 0; i < n; ++i) {
      double my = w.wc[i] * w.y[i];
      if (i >= 1) my += w.r[i - 1];
      if (i + 1 < n) my -= w.r[i];
      if (i + 2 < n) my += w.dv[i];
      if (i >= 1 && i + 1 < n) my -= 2.0 * w.dv[i - 1];
      if (i >= 2) my += w.dv[i - 2];
      w.y[i] = my;
    }
    band_matvec(w.A, 1, 1, n, w.y, w.r);
    band_matvec(w.BtB, 2, 2, n, w.v, w.dv);
    double m0 = 0.0, m1 = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      w.r[i] = (w.d[i] - w.dv[i]) - w.r[i];
      m0 += w.s0[i] * w.r[i];
      m1 += w.s1[i] * w.r[i];
    }
    // The error along the free lines: the moments solved with their Gram matrix; it moves x
    // by c0 + c1 t.
    const double c0 = (g11 * m0 - g01 * m1) / det;
    const double c1 = (g00 * m1 - g01 * m0) / det;
    const double along_lines = std::fabs(c0) + std::fabs(c1) * reach;
    std::memcpy(w.dv, w.r, static_cast<size_t>(n) * sizeof(double));
    resolve_band9(w.G, n, w.dv, w.dv);
    band_matvec(w.A, 1, 1, n, w.dv, w.y);
    const double rest = largest_magnitude(w.y, n);
    const double measured = along_lines + rest;
    if (round == 1 && qmx::numerics::banded_stands_after_step(step, measured, row_size)) {
      std::memcpy(w.v, w.banded, static_cast<size_t>(n) * sizeof(double));
      return QMX_STATUS_OK;
    }
    if (measured <= tolerance) {
      // Corrected over more rounds, the solved v stands by how far the accurate one is from it.
      if (round >= 2) {
        for (int64_t i = 0; i < n; ++i) w.dv[i] = w.v[i] - w.banded[i];
        band_matvec(w.A, 1, 1, n, w.dv, w.y);
        if (qmx::numerics::banded_stands_after_step(largest_magnitude(w.y, n), measured, row_size)) {
          std::memcpy(w.v, w.banded, static_cast<size_t>(n) * sizeof(double));
        }
      }
      return QMX_STATUS_OK;
    }
    if (round == 0) {
      if (qmx::numerics::banded_stands_as_measured(measured, row_size)) return QMX_STATUS_OK;
      std::memcpy(w.banded, w.v, static_cast<size_t>(n) * sizeof(double));
      step = along_lines <= tolerance ? rest : along_lines;
    }
    if (round >= kRefinements && !(measured < earlier[round % 2])) return QMX_STATUS_NUMERICAL_FAILURE;
    if (round == kMaxRefinements) return QMX_STATUS_NUMERICAL_FAILURE;
    earlier[round % 2] = measured;
    if (along_lines <= tolerance) {
      for (int64_t i = 0; i < n; ++i) w.v[i] = w.v[i] + w.dv[i];
    } else {
      for (int64_t i = 0; i < n; ++i) w.v[i] = (w.v[i] + c0 * w.s0[i]) + c1 * w.s1[i];
    }
  }
}

// One row: y (n values) to out (may be y).
qmx_status_t beads_row(BeadsWork& w, const qmx_pp_beads_state_t& st, const LineBasis& basis, const double* y,
                       int64_t n, double* out) noexcept {
  // Starting baseline: the parabola through (-1, y0), (0, min y), (1, y_{n-1}).
  double lowest = y[0];
  for (int64_t i = 1; i < n; ++i) {
    if (y[i] < lowest) lowest = y[i];
  }
  const double alpha = ((y[n - 1] - lowest) + (y[0] - lowest)) / 2.0;
  const double beta = alpha - (y[0] - lowest);
  const double span = static_cast<double>(n - 1);
  for (int64_t m = 0; m < n; ++m) {
    const double u = (2.0 * static_cast<double>(m)) / span - 1.0;
    w.c[m] = alpha * (u * u) + beta * u + lowest;
    w.yd[m] = y[m] - w.c[m];
  }

  // d = B^T B A^-1 yd - lam_0 A^T v0, v0 all (1 - r) / 2.
  qmx_status_t s = solve_tridiagonal_constant(w.yd, n, w.tc, w.td, w.u, kAOff, kADiag);
  if (s != QMX_STATUS_OK) return s;
  band_matvec(w.BtB, 2, 2, n, w.u, w.d);
  const double k_d = -kLinear * st.lam_0;
  for (int64_t i = 0; i < n; ++i) w.d[i] = w.d[i] + k_d * w.a1[i];

  std::memcpy(w.x, w.yd, static_cast<size_t>(n) * sizeof(double));
  abs_diffs(w.x, n, w.g, w.h);
  double previous = 0.0;
  const int64_t max_iter = st.max_iter;
  for (int64_t it = 0; it <= max_iter; ++it) {
    build_system(w, st, n);
    std::memcpy(w.v, w.d, static_cast<size_t>(n) * sizeof(double));
    s = solve_band9(w.G, n, w.v, w.v);
    if (s != QMX_STATUS_OK) return s;
    band_matvec(w.A, 1, 1, n, w.v, w.x);

    // Cost of the new x; its differences also feed the next step's majoriser.
    abs_diffs(w.x, n, w.g, w.h);
    for (int64_t i = 0; i < n; ++i) w.t[i] = w.yd[i] - w.x[i];
    s = high_pass(w, n);
    if (s != QMX_STATUS_OK) return s;
    double fit = 0.0;
    for (int64_t i = 0; i < n; ++i) fit += w.e[i] * w.e[i];
    double sparsity = 0.0;
    for (int64_t i = 0; i < n; ++i) sparsity += theta(w.x[i]);
    double first = 0.0;
    for (int64_t i = 0; i + 1 < n; ++i) first += phi(w.g[i]);
    double second = 0.0;
    for (int64_t i = 0; i + 2 < n; ++i) second += phi(w.h[i]);
    const double cost = 0.5 * fit + st.lam_0 * sparsity + st.lam_1 * first + st.lam_2 * second;
    const double scale = std::fabs(previous) > kEps ? std::fabs(previous) : kEps;
    if (std::fabs(cost - previous) / scale < st.tol) break;
    previous = cost;
  }

  // The last step's x gives the baseline: its solve is checked against the exact solution of
  // its system (and refined if need be). A row holding NaN or Inf is left unchecked.
  if (const double size = largest_magnitude(y, n); size <= DBL_MAX) {
    s = check_step(w, basis, n, size);
    if (s != QMX_STATUS_OK) return s;
    band_matvec(w.A, 1, 1, n, w.v, w.x);
  }

  // Baseline = c + q - H q with q = yd - x.
  for (int64_t i = 0; i < n; ++i) w.t[i] = w.yd[i] - w.x[i];
  s = high_pass(w, n);
  if (s != QMX_STATUS_OK) return s;
  for (int64_t i = 0; i < n; ++i) {
    const double baseline = (w.c[i] + w.t[i]) - w.e[i];
    out[i] = y[i] - baseline;
  }
  return QMX_STATUS_OK;
}

bool beads_params_ok(double lam_0, double lam_1, double lam_2, int32_t max_iter, double tol) noexcept {
  return lam_0 > 0.0 && lam_1 > 0.0 && lam_2 > 0.0 && max_iter >= 0 && tol >= 0.0 &&
         qmx::pp::beads_penalty_overflow(lam_0, lam_1, lam_2) == nullptr;
}

}  // namespace

namespace qmx::pp {

// The majoriser's weights 1 / (|D1 x| + eps1), 1 / (|D2 x| + eps1) and 1 / max(|x|, eps0) are
// at most 1e6, so the rows of M sum to at most 1e6 (4 lam_1 + 16 lam_2 + 3.5 lam_0) in size;
// the rows of A sum to 4, so no entry of A M A, nor of G, exceeds 17 times that.
const char* beads_penalty_overflow(double lam_0, double lam_1, double lam_2) noexcept {
  constexpr double kWeight = 1.0 / kEps0;
  constexpr double kSpread = 17.0;
  const double terms[3] = {kSpread * (kWeight * (3.5 * lam_0)), kSpread * (kWeight * (4.0 * lam_1)),
                           kSpread * (kWeight * (16.0 * lam_2))};
  static constexpr const char* kNames[3] = {"lam_0", "lam_1", "lam_2"};
  if (std::isfinite((terms[0] + terms[1]) + terms[2])) return nullptr;
  int largest = 0;
  for (int i = 1; i < 3; ++i) {
    if (!(terms[i] <= terms[largest])) largest = i;
  }
  return kNames[largest];
}

}  // namespace qmx::pp

qmx_pp_beads_state_t* qmx_pp_beads_state_new(double lam_0, double lam_1, double lam_2, int32_t max_iter,
                                             double tol) noexcept {
  if (!beads_params_ok(lam_0, lam_1, lam_2, max_iter, tol)) return nullptr;
  auto* st = static_cast<qmx_pp_beads_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_beads_state_t)));
  if (st == nullptr) return nullptr;
  *st = qmx_pp_beads_state_t{lam_0, lam_1, lam_2, max_iter, tol};
  return st;
}

void qmx_pp_beads_state_free(qmx_pp_beads_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_pp_beads_state_apply(const qmx_pp_beads_state_t* state, const double* X, int64_t rows, int64_t cols,
                                      double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = qmx::pp::baseline_row_args(state, X, rows, cols, out, &empty);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  if (cols <= 2) return QMX_STATUS_INVALID_ARGUMENT;
  const int64_t n = cols;
  BeadsWork w;
  if (!w.init(n)) return QMX_STATUS_OUT_OF_MEMORY;
  for (int64_t j = 0; j < n; ++j) {
    for (int64_t i = (j > 0 ? j - 1 : 0); i <= (j + 1 < n ? j + 1 : n - 1); ++i) {
      band(w.A, 1, n, i, j) = i == j ? kADiag : kAOff;
      band(w.B, 1, n, i, j) = i == j ? kBDiag : kBOff;
    }
  }
  band_dot_banded(w.B, 1, 1, w.B, 1, 1, n, w.BtB);  // B is symmetric: B^T B = B B
  for (int64_t i = 0; i < n; ++i) w.t[i] = 1.0;
  band_matvec(w.A, 1, 1, n, w.t, w.a1);
  LineBasis basis;
  if (const qmx_status_t s = line_basis(w, n, &basis); s != QMX_STATUS_OK) return s;
  for (int64_t r = 0; r < rows; ++r) {
    if (const qmx_status_t s = beads_row(w, *state, basis, X + r * n, n, out + r * n); s != QMX_STATUS_OK) return s;
  }
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_transform_beads_create(qmx_pp_beads_handle_t** out, double lam_0, double lam_1,
                                                           double lam_2, int32_t max_iter, double tol) {
  return qmx::pp::create_boxed<qmx_pp_beads_handle_t, qmx_pp_beads_state_t>(
      out, beads_params_ok(lam_0, lam_1, lam_2, max_iter, tol),
      [&] { return qmx_pp_beads_state_new(lam_0, lam_1, lam_2, max_iter, tol); }, qmx_pp_beads_state_free);
}

extern "C" QMX_API void qmx_transform_beads_destroy(qmx_pp_beads_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_beads_state_free);
}

extern "C" QMX_API qmx_status_t qmx_transform_beads_transform(qmx_pp_beads_handle_t* handle, qmx_matrix_view_t X,
                                                              qmx_matrix_view_t out) {
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kB, handle, X, out, qmx_pp_beads_state_apply);
}

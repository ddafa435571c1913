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
#include "numerics/accuracy_check.hpp"
#include "numerics/data_unit.hpp"
#include "preprocessing/poly_baselines.hpp"
#include "preprocessing/typed_entries.hpp"

namespace {

constexpr double kEps = 2.220446049250313e-16;  // pivot floor of every solve
using qmx::numerics::AccuracyCheck;
using qmx::numerics::gamma_rounding;
using qmx::numerics::kUnitRoundoff;

// High-pass filter H = B A^-1 of order 1 with cut-off 0.005 cycles per sample: A and B are
// tridiagonal Toeplitz; A's entries are 2 + 2t and -1 + t with
// t = (1 - cos w) / (1 + cos w), w = 2 pi 0.005.
constexpr double kADiag = 2.0004935614056483;
constexpr double kAOff = -0.999753219297176;
constexpr double kBDiag = 2.0;
constexpr double kBOff = -1.0;

// Asymmetry ratio r = 6 and smoothing constants eps0 = eps1 = 1e-6 of the penalties. eps0 and
// eps1 round off |x| and its differences near 0, values in the row's units: every row is
// worked on in its own unit (beads_row), where these constants hold as written.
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

// Scratch of one call: band matrices and forty-three vectors of n, in one block.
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
  // The x-space check: A u, B u, its residual parts, the correction and its image, and the
  // square roots of the majoriser's weights.
  double* ux;
  double* bu;
  double* hx;
  double* rx;
  double* ev;
  double* r2x;
  double* xb;
  double* root_a;
  double* root_b;
  double* root_c;
  double* gy;  // residual_from_parts's scratch
  double* gp;
  double* gq;
  // The conjugate corrections: the correction's residual, the two-level correction of it,
  // the search direction, G times each, and the next iterate.
  double* res;
  double* zz;
  double* pd;
  double* gz;
  double* gpd;
  double* trial;

  ~BeadsWork() { std::free(block); }

  bool init(int64_t n) noexcept {
    int64_t total = 0;
    if (!qmx::core::checked_mul(n, 32 + 43, &total)) return false;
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
    for (double** vec : {&c,  &yd, &x,  &d,  &v,  &g,      &h,      &t,     &u,      &e,  &tc, &td,
                         &a1, &wa, &wb, &wc, &s0, &s1,     &bs0,    &bs1,   &y,      &r,  &dv, &banded,
                         &ux, &bu, &hx, &rx, &ev, &r2x, &xb, &root_a, &root_b, &root_c, &gy, &gp, &gq,
                         &res, &zz, &pd, &gz, &gpd, &trial}) {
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

// The last step's system G v = d, G = B^T B + A M A, M = D1^T diag(wa) D1 +
// D2^T diag(wb) D2 + diag(wc), is checked where its answer x = A v lives: x* solves
// H x = A^-1 d with H = (B A^-1)^T (B A^-1) + M, and H >= diag(wc), so min wc is a smallest
// eigenvalue of H that needs no proof (the sparsity weights hold it well away from zero,
// where G's own, through A's smallest eigenvalue of about 1e-3 squared, is not). A
// candidate u (in v) is measured by the residual of its image ux = A u,
//   A^-1 d - A^-1 B^T B u - M ux,
// taken with its rounding bounded as the shared check asks: local roundings (n1, through
// H^-1) and roundings that enter as (B A^-1)^T, D1^T diag(wa)^(1/2), D2^T diag(wb)^(1/2) or
// diag(wc)^(1/2) of a small vector (n2, at most its 2-norm through H^-1/2); ux for A^-1 of
// it enters as B A^-1 of the difference, whose norm is at most 4 / (A's smallest eigenvalue).
struct StepResidual {
  double local = 0.0;       // the largest local rounding of an entry
  double structured = 0.0;  // the 2-norm bound of the structured ones
  double size = 0.0;        // max |ux|
};

// A's smallest eigenvalue is above 2.0004935614056483 - 2 * 0.999753219297176.
constexpr double kAInverseNorm = 1.0 / ((kADiag + 2.0 * kAOff) * (1.0 - 0x1p-40));

// rx = base - A^-1 (B^T B u) - M ux for ux = fl(A u), with base d (first) or `given` (in x);
// its roundings into `out`. 1 when A's solve fails.
qmx_status_t step_residual(BeadsWork& w, int64_t n, const double* u, const double* given, double* rx,
                           StepResidual* out) noexcept {
  constexpr double u_r = kUnitRoundoff;
  const double g2 = gamma_rounding(2);
  const double g5 = gamma_rounding(5);
  const double root_n = std::sqrt(static_cast<double>(n));
  StepResidual res;
  // ux = A u, bu = B u, hx = B bu (= B^T B u): each product's rounding, gamma_2 of its
  // terms; ux's enters as B A^-1 of it, bu's as (B A^-1)^T, hx's locally, through A^-1.
  double ux_round = 0.0, bu_round = 0.0, hx_round = 0.0;
  band_matvec(w.A, 1, 1, n, u, w.ux);
  band_matvec(w.B, 1, 1, n, u, w.bu);
  band_matvec(w.B, 1, 1, n, w.bu, w.hx);
  for (int64_t i = 0; i < n; ++i) {
    const double left = i > 0 ? std::fabs(u[i - 1]) : 0.0;
    const double right = i + 1 < n ? std::fabs(u[i + 1]) : 0.0;
    ux_round = std::fmax(ux_round, kADiag * std::fabs(u[i]) + (-kAOff) * (left + right));
    bu_round = std::fmax(bu_round, 2.0 * std::fabs(u[i]) + (left + right));
    const double bleft = i > 0 ? std::fabs(w.bu[i - 1]) : 0.0;
    const double bright = i + 1 < n ? std::fabs(w.bu[i + 1]) : 0.0;
    hx_round = std::fmax(hx_round, 2.0 * std::fabs(w.bu[i]) + (bleft + bright));
    res.size = std::fmax(res.size, std::fabs(w.ux[i]));
  }
  // hx = d - B^T B u (first) and then A^-1 of it: the subtraction's rounding, local, and the
  // solve's, whose backward error is gamma_5 |A| (|L||U| = |A| for these positive pivots).
  double sub_round = 0.0;
  if (given == nullptr) {
    for (int64_t i = 0; i < n; ++i) {
      w.hx[i] = w.d[i] - w.hx[i];
      sub_round = std::fmax(sub_round, u_r * std::fabs(w.hx[i]));
    }
  }
  if (const qmx_status_t s = solve_tridiagonal_constant(w.hx, n, w.tc, w.td, w.hx, kAOff, kADiag);
      s != QMX_STATUS_OK) {
    return s;
  }
  double solved = 0.0;
  for (int64_t i = 0; i < n; ++i) solved = std::fmax(solved, std::fabs(w.hx[i]));
  // M ux from the differences of ux; each difference's rounding and each weight's product
  // enter as D^T diag(weight)^(1/2) of at most sqrt(weight) times them.
  double diff_round = 0.0, sum_round = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double xi = w.ux[i];
    const double d1_prev = i >= 1 ? w.ux[i] - w.ux[i - 1] : 0.0;
    const double d1_next = i + 1 < n ? w.ux[i + 1] - w.ux[i] : 0.0;
    const double p_prev = i >= 1 ? w.wa[i - 1] * d1_prev : 0.0;
    const double p_next = i + 1 < n ? w.wa[i] * d1_next : 0.0;
    double q_terms[3] = {0.0, 0.0, 0.0};  // wb_k (D2 ux)_k for k = i - 2, i - 1, i
    for (int k = 0; k < 3; ++k) {
      const int64_t at = i - 2 + k;
      if (at < 0 || at + 2 >= n) continue;
      const double d2 = (w.ux[at] - 2.0 * w.ux[at + 1]) + w.ux[at + 2];
      q_terms[k] = w.wb[at] * d2;
      if (k == 2) {
        const double spread = (std::fabs(w.ux[at]) + 2.0 * std::fabs(w.ux[at + 1])) + std::fabs(w.ux[at + 2]);
        diff_round = std::fmax(diff_round, w.root_b[at] * (g2 * spread + u_r * std::fabs(d2)));
      }
    }
    if (i + 1 < n) diff_round = std::fmax(diff_round, w.root_a[i] * (2.0 * u_r * std::fabs(d1_next)));
    diff_round = std::fmax(diff_round, w.root_c[i] * (u_r * std::fabs(xi)));
    const double wcx = w.wc[i] * xi;
    const double my = ((wcx + (p_prev - p_next)) + ((q_terms[2] - 2.0 * q_terms[1]) + q_terms[0]));
    const double base = given != nullptr ? given[i] : w.hx[i];
    const double subtracted = given != nullptr ? w.hx[i] : 0.0;
    rx[i] = given != nullptr ? (base - subtracted) - my : base - my;
    const double terms = ((std::fabs(wcx) + std::fabs(p_prev)) + std::fabs(p_next)) +
                         ((std::fabs(q_terms[0]) + 2.0 * std::fabs(q_terms[1])) + std::fabs(q_terms[2]));
    sum_round = std::fmax(sum_round, g5 * terms + u_r * ((std::fabs(base) + std::fabs(subtracted)) + std::fabs(rx[i])));
  }
  res.local = sum_round + kAInverseNorm * ((g2 * hx_round + sub_round) + 4.0 * g5 * solved);
  res.structured =
      root_n * ((4.0 * kAInverseNorm) * (g2 * ux_round) + g2 * bu_round + diff_round);
  *out = res;
  return QMX_STATUS_OK;
}

// The shared check of the candidate w.v with the correction w.ev (both in v): the residual of
// A v into w.rx, and the correction's own, of its image A ev, into w.r2x.
qmx_status_t measure_step(BeadsWork& w, int64_t n, AccuracyCheck* check, double* x_size) noexcept {
  StepResidual first, second;
  qmx_status_t s = step_residual(w, n, w.v, nullptr, w.rx, &first);
  if (s == QMX_STATUS_OK) s = step_residual(w, n, w.ev, w.rx, w.r2x, &second);
  if (s != QMX_STATUS_OK) return s;
  *x_size = first.size;
  const double root_n = std::sqrt(static_cast<double>(n));
  const double correction = qmx::numerics::max_abs(w.ux, n);  // the last image taken: A ev
  const double r2 = qmx::numerics::max_abs(w.r2x, n);
  *check = AccuracyCheck{-1.0, 0.0, 0.0};
  if (correction < 0.0 || r2 < 0.0) return QMX_STATUS_OK;
  check->correction = correction;
  check->n1 = qmx::numerics::kBoundSlack * root_n * ((r2 + first.local) + second.local);
  check->n2 = qmx::numerics::kBoundSlack * (first.structured + second.structured);
  if (!(check->n1 <= DBL_MAX && check->n2 <= DBL_MAX)) *check = AccuracyCheck{-1.0, 0.0, 0.0};
  return QMX_STATUS_OK;
}

// w.gp = A M A u and w.gq = B^T B u, G's product taken from its parts so that it carries no
// rounding of G's large entries; gy is scratch.
void product_parts(BeadsWork& w, int64_t n, const double* u) noexcept {
  // gy = A u; gp = wa (D1 gy), gq = wb (D2 gy); then M gy in place of gy.
  band_matvec(w.A, 1, 1, n, u, w.gy);
  for (int64_t k = 0; k + 1 < n; ++k) w.gp[k] = w.wa[k] * (w.gy[k + 1] - w.gy[k]);
  for (int64_t k = 0; k + 2 < n; ++k) w.gq[k] = w.wb[k] * ((w.gy[k] - 2.0 * w.gy[k + 1]) + w.gy[k + 2]);
  for (int64_t i = 0; i < n; ++i) {
    double my = w.wc[i] * w.gy[i];
    if (i >= 1) my += w.gp[i - 1];
    if (i + 1 < n) my -= w.gp[i];
    if (i + 2 < n) my += w.gq[i];
    if (i >= 1 && i + 1 < n) my -= 2.0 * w.gq[i - 1];
    if (i >= 2) my += w.gq[i - 2];
    w.gy[i] = my;
  }
  band_matvec(w.A, 1, 1, n, w.gy, w.gp);
  band_matvec(w.BtB, 2, 2, n, u, w.gq);
}

// out = (base - B^T B u) - A M A u; out may be base.
void residual_from_parts(BeadsWork& w, int64_t n, const double* base, const double* u, double* out) noexcept {
  product_parts(w, n, u);
  for (int64_t i = 0; i < n; ++i) out[i] = (base[i] - w.gq[i]) - w.gp[i];
}

// out = G u = B^T B u + A M A u.
void product_from_parts(BeadsWork& w, int64_t n, const double* u, double* out) noexcept {
  product_parts(w, n, u);
  for (int64_t i = 0; i < n; ++i) out[i] = w.gq[i] + w.gp[i];
}

double dot(const double* a, const double* b, int64_t n) noexcept {
  double s = 0.0;
  for (int64_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// G's Gram matrix on the free lines' basis (s0, s1).
struct LineGram {
  double g00 = 0.0;
  double g01 = 0.0;
  double g11 = 0.0;
  double det = 0.0;
};

// z, a correction for the residual `res` (G z = res, nearly): a refinement step with the
// eliminated G, then, on what that step leaves of the residual, the exact correction along the
// free lines of D1 and D2 (A^-1 of 1 and t), whose weight in the formed G is lost to rounding
// once lam_1 or lam_2 is large. dv and y are scratch.
void two_level(BeadsWork& w, const LineGram& lines, int64_t n, const double* res, double* z) noexcept {
  std::memcpy(w.dv, res, static_cast<size_t>(n) * sizeof(double));
  resolve_band9(w.G, n, w.dv, w.dv);
  residual_from_parts(w, n, res, w.dv, w.y);
  double m0 = 0.0, m1 = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    m0 += w.s0[i] * w.y[i];
    m1 += w.s1[i] * w.y[i];
  }
  double c0 = (lines.g11 * m0 - lines.g01 * m1) / lines.det;
  double c1 = (lines.g00 * m1 - lines.g01 * m0) / lines.det;
  if (!(std::isfinite(c0) && std::isfinite(c1))) c0 = c1 = 0.0;
  for (int64_t i = 0; i < n; ++i) z[i] = (w.dv[i] + c0 * w.s0[i]) + c1 * w.s1[i];
}

// w.ev, a close solution of G e = w.r: conjugate directions in G's inner product, each from
// the two-level correction of what is left, while the residual r - G e keeps shrinking (at
// most kBeadsMaxRefinements directions). The eliminated G may lose more smooth shapes than the
// two free lines, and a two-level correction then overshoots them by nearly their own size,
// which leaves nearly as large a residual however often it is repeated; the directions take
// them out.
void conjugate_correction(BeadsWork& w, const LineGram& lines, int64_t n) noexcept {
  const size_t bytes = static_cast<size_t>(n) * sizeof(double);
  std::memset(w.ev, 0, bytes);
  std::memcpy(w.res, w.r, bytes);
  double left = qmx::numerics::max_abs(w.res, n);
  double pgp = 0.0;  // the last direction's p^T G p
  for (int j = 0; j < qmx::numerics::kBeadsMaxRefinements && left > 0.0; ++j) {
    two_level(w, lines, n, w.res, w.zz);
    product_from_parts(w, n, w.zz, w.gz);
    if (j == 0) {
      std::memcpy(w.pd, w.zz, bytes);
      std::memcpy(w.gpd, w.gz, bytes);
    } else {
      const double beta = -dot(w.zz, w.gpd, n) / pgp;
      if (!std::isfinite(beta)) return;
      for (int64_t i = 0; i < n; ++i) {
        w.pd[i] = w.zz[i] + beta * w.pd[i];
        w.gpd[i] = w.gz[i] + beta * w.gpd[i];
      }
    }
    pgp = dot(w.pd, w.gpd, n);
    const double alpha = dot(w.pd, w.res, n) / pgp;
    if (!std::isfinite(alpha)) return;
    for (int64_t i = 0; i < n; ++i) w.trial[i] = w.ev[i] + alpha * w.pd[i];
    residual_from_parts(w, n, w.r, w.trial, w.zz);
    const double now = qmx::numerics::max_abs(w.zz, n);  // -1 when not finite
    if (!(now >= 0.0 && now < left)) return;
    left = now;
    std::memcpy(w.ev, w.trial, bytes);
    std::memcpy(w.res, w.zz, bytes);
  }
}

// Checks the last step's solution w.v (the elimination's, kept bit for bit when shown within
// 1e-6 of the larger of max|row| and max|x|) and corrects it until it is shown so. Each round
// measures the candidate with a correction and then applies that correction. The first rounds
// take the two-level correction, which settles most rows in a round or two; once they stop
// narrowing the bound (after kBeadsRefinements rounds, a round whose bound is not below the
// last one's, or kBeadsMaxRefinements in all), up to kBeadsRefinements more rounds take the
// conjugate correction, from the same candidate. 7 once those stop narrowing the bound too,
// or when something measured is not finite.
qmx_status_t check_step(BeadsWork& w, const LineBasis& basis, int64_t n, double row_size) noexcept {
  using qmx::numerics::kBeadsMaxRefinements;
  using qmx::numerics::kBeadsRefinements;
  double earlier = INFINITY;  // the last round's bound
  double smallest_wc = INFINITY;
  double sc = 0.0, sct = 0.0, sctt = 0.0, sa = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double t = centred_index(i, n);
    sc += w.wc[i];
    sct += w.wc[i] * t;
    sctt += (w.wc[i] * t) * t;
    smallest_wc = std::fmin(smallest_wc, w.wc[i]);
    w.root_c[i] = std::sqrt(w.wc[i]);
  }
  for (int64_t i = 0; i + 1 < n; ++i) {
    sa += w.wa[i];  // D1 t = 1 and D2 t = 0
    w.root_a[i] = std::sqrt(w.wa[i]);
  }
  for (int64_t i = 0; i + 2 < n; ++i) w.root_b[i] = std::sqrt(w.wb[i]);
  LineGram lines;
  lines.g00 = basis.bb00 + sc;
  lines.g01 = basis.bb01 + sct;
  lines.g11 = (basis.bb11 + sa) + sctt;
  lines.det = lines.g00 * lines.g11 - lines.g01 * lines.g01;
  int conjugate = -1;  // the conjugate rounds taken, -1 before the first
  for (int round = 0;; ++round) {
    residual_from_parts(w, n, w.d, w.v, w.r);
    if (conjugate < 0) {
      two_level(w, lines, n, w.r, w.ev);
    } else {
      conjugate_correction(w, lines, n);
    }
    AccuracyCheck check;
    double x_size = 0.0;
    if (const qmx_status_t s = measure_step(w, n, &check, &x_size); s != QMX_STATUS_OK) return s;
    const double tolerance = qmx::numerics::kTolerance * (x_size > row_size ? x_size : row_size);
    const double bound = check.bound(smallest_wc);
    if (round == 0) {
      if (bound <= tolerance) return QMX_STATUS_OK;
      std::memcpy(w.banded, w.v, static_cast<size_t>(n) * sizeof(double));
      band_matvec(w.A, 1, 1, n, w.banded, w.xb);
    } else {
      // The solved v stands if its x is within tolerance of this round's by the bound.
      band_matvec(w.A, 1, 1, n, w.v, w.y);
      const double apart = qmx::numerics::max_abs_difference(w.xb, w.y, n);
      if (check.through(apart).bound(smallest_wc) <= tolerance) {
        std::memcpy(w.v, w.banded, static_cast<size_t>(n) * sizeof(double));
        return QMX_STATUS_OK;
      }
      if (bound <= tolerance) return QMX_STATUS_OK;
    }
    if (check.correction < 0.0) return QMX_STATUS_NUMERICAL_FAILURE;
    if (conjugate < 0) {
      if ((round >= kBeadsRefinements && !(bound < earlier)) || round == kBeadsMaxRefinements) {
        conjugate = 0;  // measured again, with the conjugate correction
        earlier = INFINITY;
        continue;
      }
    } else {
      if (conjugate > 0 && !(bound < earlier)) return QMX_STATUS_NUMERICAL_FAILURE;
      if (++conjugate == kBeadsRefinements) return QMX_STATUS_NUMERICAL_FAILURE;
    }
    earlier = bound;
    for (int64_t i = 0; i < n; ++i) w.v[i] = w.v[i] + w.ev[i];
  }
}

bool beads_params_ok(double lam_0, double lam_1, double lam_2, int32_t max_iter, double tol) noexcept {
  return lam_0 > 0.0 && lam_1 > 0.0 && lam_2 > 0.0 && max_iter >= 0 && tol >= 0.0 &&
         qmx::pp::beads_penalty_overflow(lam_0, lam_1, lam_2) == nullptr;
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

  // The row's unit: the power of two nearest its largest peak above that parabola (of the row
  // itself when it is the parabola). The steps work in it, on c / unit and yd / unit with the
  // penalties / unit, and the baseline is scaled back, so that the smoothing constants, the
  // logarithm's argument and the cost's floor hold as written in the row's unit: a row times
  // 2^k with the penalties times 2^k gives its output times 2^k, and a row whose unit is 1
  // is worked on as it stands. Penalties that leave the range the state allows in that unit
  // give 1, as they would at create.
  const double peaks = qmx::numerics::max_abs_of(w.yd, static_cast<size_t>(n));
  const qmx::numerics::DataUnit unit =
      peaks > 0.0 ? qmx::numerics::data_unit_of(peaks) : qmx::numerics::data_unit(y, static_cast<size_t>(n));
  qmx_pp_beads_state_t st_u = st;  // the penalties in the row's unit
  if (unit.exponent != 0) {
    st_u.lam_0 = unit.of(st.lam_0, -1);
    st_u.lam_1 = unit.of(st.lam_1, -1);
    st_u.lam_2 = unit.of(st.lam_2, -1);
    if (!beads_params_ok(st_u.lam_0, st_u.lam_1, st_u.lam_2, st_u.max_iter, st_u.tol)) {
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    for (int64_t m = 0; m < n; ++m) {
      w.c[m] = unit.of(w.c[m], -1);
      w.yd[m] = unit.of(w.yd[m], -1);
    }
  }

  // d = B^T B A^-1 yd - lam_0 A^T v0, v0 all (1 - r) / 2.
  qmx_status_t s = solve_tridiagonal_constant(w.yd, n, w.tc, w.td, w.u, kAOff, kADiag);
  if (s != QMX_STATUS_OK) return s;
  band_matvec(w.BtB, 2, 2, n, w.u, w.d);
  const double k_d = -kLinear * st_u.lam_0;
  for (int64_t i = 0; i < n; ++i) w.d[i] = w.d[i] + k_d * w.a1[i];

  std::memcpy(w.x, w.yd, static_cast<size_t>(n) * sizeof(double));
  abs_diffs(w.x, n, w.g, w.h);
  double previous = 0.0;
  const int64_t max_iter = st_u.max_iter;
  for (int64_t it = 0; it <= max_iter; ++it) {
    build_system(w, st_u, n);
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
    const double cost = 0.5 * fit + st_u.lam_0 * sparsity + st_u.lam_1 * first + st_u.lam_2 * second;
    const double scale = std::fabs(previous) > kEps ? std::fabs(previous) : kEps;
    if (std::fabs(cost - previous) / scale < st_u.tol) break;
    previous = cost;
  }

  // The last step's x gives the baseline: its solve is checked against the exact solution of
  // its system (and refined if need be). A row holding NaN or Inf is left unchecked.
  if (const double size = qmx::numerics::max_abs(y, n); size >= 0.0) {
    s = check_step(w, basis, n, unit.of(size, -1));
    if (s != QMX_STATUS_OK) return s;
    band_matvec(w.A, 1, 1, n, w.v, w.x);
  }

  // Baseline = c + q - H q with q = yd - x.
  for (int64_t i = 0; i < n; ++i) w.t[i] = w.yd[i] - w.x[i];
  s = high_pass(w, n);
  if (s != QMX_STATUS_OK) return s;
  for (int64_t i = 0; i < n; ++i) {
    const double baseline = (w.c[i] + w.t[i]) - w.e[i];
    out[i] = y[i] - (unit.exponent != 0 ? unit.of(baseline) : baseline);
  }
  return QMX_STATUS_OK;
}

}  // namespace

namespace qmx::pp {

// The majoriser's weights 1 / (|D1 x| + eps1), 1 / (|D2 x| + eps1) and 1 / max(|x|, eps0) are
// at most 1e6 (the steps work in the row's unit, with the penalties in it), so the rows of M
// sum to at most 1e6 (4 lam_1 + 16 lam_2 + 3.5 lam_0) in size; the rows of A sum to 4, so no
// entry of A M A, nor of G, exceeds 17 times that.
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

QMX_TYPED_TRANSFORM(qmx_transform_beads_transform, qmx_pp_beads_handle_t) {
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kB, handle, X, out, qmx_pp_beads_state_apply);
}

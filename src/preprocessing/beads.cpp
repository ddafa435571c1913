// BEADS baseline (Ning, Selesnick and Duval, 2014): majorise-minimise iterations on a
// banded system for the sparse peak signal x; the baseline is the low-pass part of the
// residual. Kernel and typed interface.
#include "preprocessing/beads.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/alloc.hpp"
#include "preprocessing/poly_baselines.hpp"

namespace {

constexpr double kEps = 2.220446049250313e-16;  // pivot floor of every solve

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

// Solves G v = rhs (G with four sub- and four super-diagonals) by Gaussian elimination
// without pivoting; G and rhs are overwritten, v may be rhs. 1 on a pivot of at most kEps.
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
    }
  }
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

// Smoothed asymmetric penalty of one value.
double theta(double t) noexcept {
  if (t > kEps0) return t;
  if (t < -kEps0) return -kNegSlope * t;
  return kQuadratic * (t * t) + kLinear * t + kConstant;
}

// Smoothed absolute value of a (non-negative) difference.
double phi(double v) noexcept { return v - kEps1 * std::log(v + kEps1); }

// Scratch of one call: band matrices and thirteen vectors of n, in one block.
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

  ~BeadsWork() { std::free(block); }

  bool init(int64_t n) noexcept {
    int64_t total = 0;
    if (!qmx::core::checked_mul(n, 32 + 13, &total)) return false;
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
    for (double** vec : {&c, &yd, &x, &d, &v, &g, &h, &t, &u, &e, &tc, &td, &a1}) *vec = take(1);
    return true;
  }
};

// Majorising system of one MM step: M from the current x, g and h, then
// G = B^T B + A M A.
void build_system(BeadsWork& w, const qmx_pp_beads_state_t& st, int64_t n) noexcept {
  std::memset(w.M, 0, static_cast<size_t>(5 * n) * sizeof(double));
  for (int64_t i = 0; i + 1 < n; ++i) {  // lam_1 D1^T diag(1 / (g + eps1)) D1
    const double a = st.lam_1 * (1.0 / (w.g[i] + kEps1));
    band(w.M, 2, n, i, i) += a;
    band(w.M, 2, n, i + 1, i + 1) += a;
    band(w.M, 2, n, i, i + 1) -= a;
    band(w.M, 2, n, i + 1, i) -= a;
  }
  static constexpr double kD2[3] = {1.0, -2.0, 1.0};
  for (int64_t i = 0; i + 2 < n; ++i) {  // lam_2 D2^T diag(1 / (h + eps1)) D2
    const double b = st.lam_2 * (1.0 / (w.h[i] + kEps1));
    for (int64_t r = 0; r < 3; ++r) {
      for (int64_t s = 0; s < 3; ++s) band(w.M, 2, n, i + r, i + s) += b * kD2[r] * kD2[s];
    }
  }
  const double k_gamma = 3.5 * st.lam_0;  // 2 lam_0 (1 + r) / 4
  for (int64_t i = 0; i < n; ++i) {
    const double ax = std::fabs(w.x[i]);
    band(w.M, 2, n, i, i) += k_gamma / (ax > kEps0 ? ax : kEps0);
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

// One row: y (n values) to out (may be y).
qmx_status_t beads_row(BeadsWork& w, const qmx_pp_beads_state_t& st, const double* y, int64_t n, double* out) noexcept {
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
  for (int64_t r = 0; r < rows; ++r) {
    if (const qmx_status_t s = beads_row(w, *state, X + r * n, n, out + r * n); s != QMX_STATUS_OK) return s;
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

#include "preprocessing/savitzky_golay.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/alloc.hpp"
#include "core/c_scratch.hpp"
#include "core/output_guard.hpp"
#include "numerics/padding.hpp"
#include "numerics/qr.hpp"
#include "numerics/savgol_weights.hpp"
#include "preprocessing/typed_entries.hpp"

namespace {

using qmx::core::xmalloc_array;
using qmx::pp::SavgolMode;

using qmx::core::Scratch;

double factorial(int32_t k) noexcept {
  double f = 1.0;
  for (int32_t i = 2; i <= k; ++i) f *= static_cast<double>(i);
  return f;
}

// Rows (1, t, t^2, .., t^p) for the positions t_k = t0 + k * dt, k = 0 .. n-1.
void fill_vandermonde(double* V, int64_t n, int32_t polyorder, int64_t t0, int64_t dt) noexcept {
  const int64_t width = static_cast<int64_t>(polyorder) + 1;
  for (int64_t k = 0; k < n; ++k) {
    const double t = static_cast<double>(t0 + k * dt);
    double power = 1.0;
    for (int64_t i = 0; i < width; ++i) {
      V[k * width + i] = power;
      power *= t;
    }
  }
}

enum class Solve { kDone, kFailed, kNoMemory };

// Doubles of the raw solve's scratch: V and its copy, tau and y.
int64_t raw_weights_doubles(int64_t n, int64_t width) noexcept { return 2 * n * width + 2 * width; }

// The weights as first built here, from a QR of the Vandermonde matrix of the raw offsets:
// z = (V^T V)^-1 s e_deriv through V = QR, then w = V z, stored from offset +h down to -h.
// Accurate for the usual windows and degrees, but the raw powers lose accuracy as both grow.
Solve raw_vandermonde_weights(const qmx_pp_savgol_state_t* st, double* weights) noexcept {
  const int64_t n = st->window_length;
  const int64_t width = static_cast<int64_t>(st->polyorder) + 1;
  const int64_t cells = n * width;  // bounded by the work budget
  Scratch buffer(raw_weights_doubles(n, width), false);
  if (!buffer) return Solve::kNoMemory;
  double* V = buffer.get();
  double* V_copy = V + cells;
  double* tau = V_copy + cells;
  double* y = tau + width;
  // Offsets from +h down to -h, the order the weights are stored in.
  fill_vandermonde(V, n, st->polyorder, st->half_width, -1);
  for (int64_t c = 0; c < cells; ++c) V_copy[c] = V[c];
  if (qmx_householder_qr(V, n, width, tau) != QMX_STATUS_OK) return Solve::kFailed;

  // R^T y = s e_deriv by forward substitution (R is the upper triangle of V).
  const double s = factorial(st->deriv) / std::pow(st->delta, st->deriv);
  for (int64_t i = 0; i < width; ++i) {
    double acc = i == st->deriv ? s : 0.0;
    for (int64_t k = 0; k < i; ++k) acc -= V[k * width + i] * y[k];
    y[i] = acc / V[i * width + i];
  }
  // R z = y; the rank test of the back substitution refuses a degenerate system.
  if (qmx_back_solve_R(V, n, width, y, y) != QMX_STATUS_OK) return Solve::kFailed;
  for (int64_t k = 0; k < n; ++k) {
    double w = 0.0;
    for (int64_t i = 0; i < width; ++i) w += y[i] * V_copy[k * width + i];
    weights[k] = w;
  }
  return Solve::kDone;
}

// Minimum-norm weights w with sum_m w_m P(m) = P^(deriv)(0) / delta^deriv for every
// polynomial of degree <= polyorder. The well-conditioned solve gives them; where the raw
// Vandermonde solve agrees with it to 1e-12, its weights are kept, so filters that were
// right keep their exact results.
bool compute_weights(qmx_pp_savgol_state_t* st) noexcept {
  const int64_t n = st->window_length;
  if (st->polyorder < st->deriv) {
    for (int64_t k = 0; k < n; ++k) st->weights[k] = 0.0;
    return true;
  }
  Scratch accurate(n, false);
  if (!accurate) return false;
  const Solve raw = raw_vandermonde_weights(st, st->weights);
  if (raw == Solve::kNoMemory) return false;
  const double scale = 1.0 / std::pow(st->delta, st->deriv);
  if (!qmx::numerics::savgol_weights(n, st->polyorder, st->deriv, scale, accurate.get())) return false;
  // The accurate weights run from offset -h up to +h.
  for (int64_t k = 0; k < n / 2; ++k) std::swap(accurate.get()[k], accurate.get()[n - 1 - k]);
  if (raw == Solve::kDone && qmx::numerics::savgol_weights_agree(st->weights, accurate.get(), n)) return true;
  for (int64_t k = 0; k < n; ++k) st->weights[k] = accurate.get()[k];
  return true;
}

int64_t pad_mode_of(int32_t mode) noexcept {
  switch (static_cast<SavgolMode>(mode)) {
    case SavgolMode::kMirror:
      return 3;
    case SavgolMode::kNearest:
      return 2;
    case SavgolMode::kWrap:
      return 4;
    default:
      return 1;  // constant: the caller fills
  }
}

// Edge outputs of modes 0 to 3: the window sum with out-of-row samples mapped or filled.
void edge_outputs(const qmx_pp_savgol_state_t* st, const double* x, int64_t cols, int64_t k_begin, int64_t k_end,
                  double* y) noexcept {
  const int64_t h = st->half_width;
  const uint32_t pad = static_cast<uint32_t>(pad_mode_of(st->mode));
  const double* w = st->weights;  // w[h - m] is the weight of offset m
  for (int64_t k = k_begin; k < k_end; ++k) {
    double s = 0.0;
    for (int64_t m = -h; m <= h; ++m) {
      const int64_t i = k + m;
      double v;
      if (i >= 0 && i < cols) {
        v = x[i];
      } else if (st->mode == static_cast<int32_t>(SavgolMode::kConstant)) {
        v = st->cval;
      } else {
        v = x[qmx_pad_resolve_index_near(i, cols, pad)];
      }
      s += w[h - m] * v;
    }
    y[k] = s;
  }
}

// The polynomial edge fits of mode 4. They were first made on the raw positions
// 0 .. window_length - 1, whose powers lose accuracy as window and degree grow; the Legendre
// basis of the offsets scaled to [-1, 1] does not. A state keeps the raw fits where their
// results agree with the scaled ones to 1e-12, so edges that were right keep their exact
// values. Either fit is factorised once, when the state is made; a row only solves with it.
struct EdgeFit {
  const double* A = nullptr;    // window_length x (polyorder + 1), factorised
  const double* tau = nullptr;  // polyorder + 1
  const double* E = nullptr;    // Legendre: 2h x (polyorder + 1), the basis differentiated at the left, then right, edge outputs
  double* b = nullptr;          // window_length: right-hand side, then the coefficients
  double* dc = nullptr;         // polyorder + 1: the differentiated coefficients of the raw fit
  int64_t n = 0;
  int64_t width = 0;
};

// Doubles of an edge-fit block at window n, p = polyorder + 1: the basis, its scalars and, for
// the Legendre fit, the table.
int64_t edge_fit_doubles(int64_t n, int64_t p, bool legendre) noexcept {
  const int64_t cells = n * p;  // bounded by the work budget
  return cells + p + (legendre ? (n - 1) * p : 0);
}

// The fit laid over a block; `work` holds window_length + polyorder + 1 doubles.
EdgeFit edge_fit_over(const qmx_pp_savgol_state_t* st, const double* block, double* work) noexcept {
  EdgeFit fit;
  fit.n = st->window_length;
  fit.width = static_cast<int64_t>(st->polyorder) + 1;
  fit.A = block;
  fit.tau = block + fit.n * fit.width;
  fit.E = fit.tau + fit.width;
  fit.b = work;
  fit.dc = work + fit.n;
  return fit;
}

// The least-squares coefficients of the right-hand side in fit.b, in place.
qmx_status_t solve_in_place(const EdgeFit& fit) noexcept {
  if (qmx_apply_qt(fit.A, fit.n, fit.width, fit.tau, fit.b) != QMX_STATUS_OK) return QMX_STATUS_NUMERICAL_FAILURE;
  if (qmx_back_solve_R(fit.A, fit.n, fit.width, fit.b, fit.b) != QMX_STATUS_OK) return QMX_STATUS_NUMERICAL_FAILURE;
  return QMX_STATUS_OK;
}

// The raw fit's outputs at positions t_first .. t_first + h - 1, from its coefficients in fit.b.
void raw_edge_values(const qmx_pp_savgol_state_t* st, const EdgeFit& fit, int64_t t_first, double* y) noexcept {
  // d^deriv/dt^deriv of sum c_a t^a: c_a * a! / (a - deriv)! moves to degree a - deriv.
  const int64_t deriv = st->deriv;
  const int64_t top = fit.width - 1 - deriv;  // degree of the derivative; < 0: it is 0
  for (int64_t a = deriv; a < fit.width; ++a) {
    double falling = 1.0;
    for (int64_t q = 0; q < deriv; ++q) falling *= static_cast<double>(a - q);
    fit.dc[a - deriv] = fit.b[a] * falling;
  }
  const double scale = deriv == 0 ? 1.0 : std::pow(st->delta, static_cast<double>(deriv));
  const int64_t h = st->half_width;
  for (int64_t j = 0; j < h; ++j) {
    const double t = static_cast<double>(t_first + j);
    double v = 0.0;
    if (top >= 0) {
      v = fit.dc[top];
      for (int64_t a = top - 1; a >= 0; --a) v = v * t + fit.dc[a];
    }
    y[j] = deriv == 0 ? v : v / scale;
  }
}

// The Legendre fit's h outputs of the left (right false) or right edge, from fit.b.
void legendre_edge_values(const qmx_pp_savgol_state_t* st, const EdgeFit& fit, bool right, double* y) noexcept {
  const int64_t h = st->half_width;
  const double* E = fit.E + (right ? h * fit.width : 0);
  const double scale = st->deriv == 0 ? 1.0 : std::pow(st->delta, static_cast<double>(st->deriv));
  for (int64_t j = 0; j < h; ++j) {
    double v = 0.0;
    for (int64_t k = 0; k < fit.width; ++k) v += fit.b[k] * E[j * fit.width + k];
    y[j] = st->deriv == 0 ? v : v / scale;
  }
}

// Both edges of the fit of one unit window (column k of the two edge operators, since the
// edge outputs are linear in the window): y[0 .. h-1] left, y[h .. 2h-1] right.
qmx_status_t unit_column(const qmx_pp_savgol_state_t* st, const EdgeFit& fit, bool legendre, int64_t k,
                         double* y) noexcept {
  for (int64_t r = 0; r < fit.n; ++r) fit.b[r] = 0.0;
  fit.b[k] = 1.0;
  if (const qmx_status_t s = solve_in_place(fit); s != QMX_STATUS_OK) return s;
  const int64_t h = st->half_width;
  if (legendre) {
    legendre_edge_values(st, fit, false, y);
    legendre_edge_values(st, fit, true, y + h);
  } else {
    raw_edge_values(st, fit, 0, y);
    raw_edge_values(st, fit, fit.n - h, y + h);
  }
  return QMX_STATUS_OK;
}

// The raw fit's edges are kept only where they agree with the Legendre fit's, to 1e-12 of the
// Legendre operator's largest entry, on every column of the two edge operators. No fixed set
// of columns stands for the rest: the difference is mostly rounding, largest near the ends of
// the window but at no set place (at window 591, degree 6, on the fourth column), and an a
// priori bound on a solve over n samples grows with n * 2^-53, past 1e-12 for long windows.
// Comparing every column solves both fits for each of the window's unit columns, about
// 2 x window^2 x (degree + 2) units of the state's work count, so it is made only while the
// state's whole count stays within the budget of every state; beyond it the raw edges are not
// checked and the Legendre fit, accurate at every window, is taken, so that making a state
// stays bounded whatever its parameters. A fit whose solve is refused needs no comparison: at
// every window up to 501 the raw fit solves only below a degree whose comparison the budget
// holds, so no state of those windows changes.

// True when the fit's back substitution refuses every right-hand side: its rank test reads the
// diagonal of R alone, so a zero right-hand side tells.
bool solve_refused(const EdgeFit& fit) noexcept {
  for (int64_t i = 0; i < fit.width; ++i) fit.b[i] = 0.0;
  return qmx_back_solve_R(fit.A, fit.n, fit.width, fit.b, fit.b) != QMX_STATUS_OK;
}

// The Legendre operator is kept between the two passes below while it takes no more than at
// window 501 (2 MB), as it always was; longer windows solve each Legendre column again.
constexpr int64_t kKeptOperatorDoubles = int64_t{501} * 500;

// Doubles of the Legendre operator kept between the passes at window n (0: none kept).
int64_t kept_operator_doubles(int64_t n) noexcept { return n * (n - 1) <= kKeptOperatorDoubles ? n * (n - 1) : 0; }

// True when the raw fit's columns all agree with the Legendre fit's to 1e-12 of the largest
// Legendre entry (a NaN disagrees), or when the Legendre fit cannot solve and the raw one
// stands as it always has. `op` holds kept_operator_doubles(n) doubles (or is unused),
// `legendre_column` and `raw_column` 2h each.
bool raw_edges_agree(const qmx_pp_savgol_state_t* st, const EdgeFit& raw_fit, const EdgeFit& legendre_fit, double* op,
                     double* legendre_column, double* raw_column) noexcept {
  if (solve_refused(legendre_fit)) return true;
  if (solve_refused(raw_fit)) return false;
  const int64_t n = st->window_length;
  if (!qmx::numerics::savgol_edge_comparison_served(n, raw_fit.width - 1)) return false;
  const int64_t h2 = 2 * static_cast<int64_t>(st->half_width);
  const bool kept = kept_operator_doubles(n) > 0;
  // The threshold needs the largest entry of the whole Legendre operator: a first pass.
  double largest = 0.0;
  for (int64_t k = 0; k < n; ++k) {
    double* column = kept ? op + k * h2 : legendre_column;
    if (unit_column(st, legendre_fit, true, k, column) != QMX_STATUS_OK) return true;
    for (int64_t j = 0; j < h2; ++j) largest = std::fmax(largest, std::fabs(column[j]));
  }
  // Then the raw columns, from both ends inward, where the difference is usually largest, so
  // that a disagreement is mostly found at once.
  for (int64_t i = 0; i < n; ++i) {
    const int64_t k = i % 2 == 0 ? i / 2 : n - 1 - i / 2;
    const double* want = kept ? op + k * h2 : legendre_column;
    if (!kept && unit_column(st, legendre_fit, true, k, legendre_column) != QMX_STATUS_OK) return true;
    if (unit_column(st, raw_fit, false, k, raw_column) != QMX_STATUS_OK) return false;
    for (int64_t j = 0; j < h2; ++j) {
      if (!(std::fabs(raw_column[j] - want[j]) <= 1e-12 * largest)) return false;
    }
  }
  return true;
}

enum class EdgeChoice { kCompared, kRaw, kLegendre };

// Doubles of make_edge_fit's work space: the solves' right-hand side and coefficients, the
// derivative table, one column of each edge operator and, when comparing, the Legendre
// operator kept between the comparison's passes.
int64_t edge_work_doubles(int64_t n, int64_t p, int64_t d, bool compared) noexcept {
  return n + p + (d + 1) * p + 2 * (n - 1) + (compared ? kept_operator_doubles(n) : 0);
}

// Makes the state's edge fit (mode 4, h > 0, deriv <= polyorder): factorises both bases and
// keeps the one chosen (kCompared: by raw_edges_agree). False when memory runs out.
bool make_edge_fit(qmx_pp_savgol_state_t* st, EdgeChoice choice) noexcept {
  const int64_t n = st->window_length;
  const int64_t h = st->half_width;
  const int64_t p = static_cast<int64_t>(st->polyorder) + 1;
  const int64_t d = st->deriv;
  Scratch raw_block(edge_fit_doubles(n, p, false), false);
  if (!raw_block) return false;
  fill_vandermonde(raw_block.get(), n, st->polyorder, 0, 1);
  if (qmx_householder_qr(raw_block.get(), n, p, raw_block.get() + n * p) != QMX_STATUS_OK) return false;
  // Degree 0: both bases are the column of ones, so both fits are the same computation (the
  // Legendre one only adds its +0 start) and the raw fit stands without a comparison.
  if (choice == EdgeChoice::kRaw || (choice == EdgeChoice::kCompared && p == 1)) {
    st->edge_legendre = 0;
    st->edge_fit = raw_block.release();
    return true;
  }

  Scratch legendre_block(edge_fit_doubles(n, p, true), false);
  Scratch work(edge_work_doubles(n, p, d, choice == EdgeChoice::kCompared), false);
  if (!legendre_block || !work) return false;
  const EdgeFit raw = edge_fit_over(st, raw_block.get(), work.get());
  const EdgeFit legendre = edge_fit_over(st, legendre_block.get(), work.get());
  double* D = work.get() + n + p;
  double* legendre_column = D + (d + 1) * p;
  double* raw_column = legendre_column + 2 * h;
  double* op = raw_column + 2 * h;

  qmx::numerics::savgol_legendre_basis(n, st->polyorder, legendre_block.get());
  if (qmx_householder_qr(legendre_block.get(), n, p, legendre_block.get() + n * p) != QMX_STATUS_OK) return false;
  // The left edge outputs sit at offsets -h .. -1 of the first window, the right ones at
  // 1 .. h of the last.
  double* E = legendre_block.get() + n * p + p;
  for (int64_t j = 0; j < 2 * h; ++j) {
    const double offset = static_cast<double>(j < h ? j - h : j - h + 1);
    qmx::numerics::savgol_legendre_derivatives(n, st->polyorder, st->deriv, offset, D);
    for (int64_t k = 0; k < p; ++k) E[j * p + k] = D[d * p + k];
  }

  const bool keep_raw =
      choice == EdgeChoice::kCompared && raw_edges_agree(st, raw, legendre, op, legendre_column, raw_column);
  st->edge_legendre = keep_raw ? 0 : 1;
  st->edge_fit = keep_raw ? raw_block.release() : legendre_block.release();
  return true;
}

// The h outputs at each end of mode 4 on a state whose derivative is above its degree: the
// fitted polynomial's derivative is 0, so no fit is made.
void zero_edges(const qmx_pp_savgol_state_t* st, double* y_left, double* y_right) noexcept {
  const double v = 0.0 / std::pow(st->delta, static_cast<double>(st->deriv));
  for (int64_t j = 0; j < st->half_width; ++j) {
    y_left[j] = v;
    y_right[j] = v;
  }
}

qmx_status_t fit_edge(const qmx_pp_savgol_state_t* st, const EdgeFit& fit, const double* window, bool right,
                      double* y) noexcept {
  for (int64_t k = 0; k < fit.n; ++k) fit.b[k] = window[k];
  if (const qmx_status_t s = solve_in_place(fit); s != QMX_STATUS_OK) return s;
  if (st->edge_legendre != 0) {
    legendre_edge_values(st, fit, right, y);
  } else {
    raw_edge_values(st, fit, right ? fit.n - st->half_width : 0, y);
  }
  return QMX_STATUS_OK;
}

qmx_pp_savgol_state_t* make_state(int32_t window_length, int32_t polyorder, int32_t deriv, double delta, int32_t mode,
                                  double cval, EdgeChoice choice) noexcept {
  if (window_length < 1 || window_length % 2 == 0 || polyorder < 0 || polyorder >= window_length || deriv < 0 ||
      delta == 0.0) {
    return nullptr;
  }
  if (!qmx::numerics::savgol_parameters_served(window_length, polyorder)) return nullptr;
  auto* st = static_cast<qmx_pp_savgol_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_savgol_state_t)));
  if (st == nullptr) return nullptr;
  st->window_length = window_length;
  st->polyorder = polyorder;
  st->deriv = deriv;
  st->delta = delta;
  st->mode = mode;
  st->cval = cval;
  st->half_width = (window_length - 1) / 2;
  st->weights = xmalloc_array<double>(window_length);
  const bool edges = mode == static_cast<int32_t>(SavgolMode::kInterp) && st->half_width > 0 && deriv <= polyorder;
  if (st->weights == nullptr || !compute_weights(st) || (edges && !make_edge_fit(st, choice))) {
    qmx_pp_savgol_state_free(st);
    return nullptr;
  }
  return st;
}

}  // namespace

int64_t qmx::pp::savgol_state_bytes(int32_t window_length, int32_t polyorder, int32_t deriv, int32_t mode) noexcept {
  const int64_t n = window_length;
  const int64_t p = int64_t{polyorder} + 1;
  const int64_t h = (n - 1) / 2;
  int64_t doubles = n;  // the weights
  if (deriv <= polyorder) {
    const int64_t d = deriv;
    // compute_weights: the accurate weights beside the raw solve's scratch, then beside the
    // well-conditioned solve's.
    const int64_t raw_solve = raw_weights_doubles(n, p);
    const int64_t accurate_solve = qmx::numerics::savgol_weights_work_doubles(n, polyorder, deriv);
    int64_t solves = n + std::max(raw_solve, accurate_solve);
    if (mode == static_cast<int32_t>(SavgolMode::kInterp) && h > 0) {
      // make_edge_fit: the raw block, then the Legendre block and the work space beside it.
      int64_t edges = edge_fit_doubles(n, p, false);
      if (p > 1) edges += edge_fit_doubles(n, p, true) + edge_work_doubles(n, p, d, true);
      solves = std::max(solves, edges);
    }
    doubles += solves;
  }
  return static_cast<int64_t>(sizeof(qmx_pp_savgol_state_t)) + doubles * static_cast<int64_t>(sizeof(double));
}

int64_t qmx::pp::savgol_state_kept_bytes(const qmx_pp_savgol_state_t& state) noexcept {
  int64_t doubles = state.window_length;
  if (state.edge_fit != nullptr) {
    doubles += edge_fit_doubles(state.window_length, int64_t{state.polyorder} + 1, state.edge_legendre != 0);
  }
  return static_cast<int64_t>(sizeof(qmx_pp_savgol_state_t)) + doubles * static_cast<int64_t>(sizeof(double));
}

qmx_pp_savgol_state_t* qmx_pp_savgol_state_new(int32_t window_length, int32_t polyorder, int32_t deriv, double delta,
                                               int32_t mode, double cval) noexcept {
  return make_state(window_length, polyorder, deriv, delta, mode, cval, EdgeChoice::kCompared);
}

qmx_pp_savgol_state_t* qmx::testing::savgol_state_with_edge_fit(int32_t window_length, int32_t polyorder,
                                                                int32_t deriv, double delta, bool legendre) noexcept {
  return make_state(window_length, polyorder, deriv, delta, static_cast<int32_t>(SavgolMode::kInterp), 0.0,
                    legendre ? EdgeChoice::kLegendre : EdgeChoice::kRaw);
}

void qmx_pp_savgol_state_free(qmx_pp_savgol_state_t* state) noexcept {
  if (state == nullptr) return;
  std::free(state->edge_fit);
  std::free(state->weights);
  std::free(state);
}

// --- Sliding dot product ------------------------------------------------------------------

namespace {

namespace simd = qmx::simd;

using NoTest = qmx::core::NoLaneTest;

// Tests the values a row's passes write, as they are written: they are added up in lanes
// and the total tested once, since a floating-point sum is finite only when every term is
// (NaN and infinities propagate; a total of finite values that overflows says only "not
// shown finite", and the caller then reads the output itself). One add a vector.
template <class V>
struct SumTest {
  V total = simd::zero<V>();
  double scalar_total = 0.0;
  QMX_ALWAYS_INLINE void lanes(V v) noexcept { total = total + v; }
  QMX_ALWAYS_INLINE void one(double x) noexcept { scalar_total = scalar_total + x; }
  QMX_ALWAYS_INLINE bool all_finite() const noexcept {
    qmx::core::LaneTest<V> test;
    test.lanes(total);
    test.one(scalar_total);
    return test.all_finite();
  }
};

// kVecs vectors of outputs per pass: enough independent sums to cover the add latency, few
// enough that they and the broadcast tap stay in registers.
template <class V, int kVecs, int TapStep, int XStep, class Test>
QMX_ALWAYS_INLINE void sliding_dot_pass(const double* base, double* y, const double* taps, int64_t L,
                                        Test& test) noexcept {
  constexpr int kW = simd::kLanes<V>;
  V acc[kVecs];
#pragma GCC unroll 8
  for (int i = 0; i < kVecs; ++i) acc[i] = simd::zero<V>();
  for (int64_t j = 0; j < L; ++j) {
    const V w = simd::splat<V>(taps[j * TapStep]);
    const double* p = base + j * XStep;
#pragma GCC unroll 8
    for (int i = 0; i < kVecs; ++i) acc[i] = acc[i] + w * simd::load<V>(p + i * kW);
  }
#pragma GCC unroll 8
  for (int i = 0; i < kVecs; ++i) simd::store<V>(y + i * kW, acc[i]);
  if constexpr (!std::is_same_v<Test, NoTest>) {
    if constexpr (kVecs == 8) {
      // A tree into fresh values, so the sums stay in registers and add little latency.
      const V s0 = acc[0] + acc[4];
      const V s1 = acc[1] + acc[5];
      const V s2 = acc[2] + acc[6];
      const V s3 = acc[3] + acc[7];
      test.lanes((s0 + s2) + (s1 + s3));
    } else {
      static_assert(kVecs == 1);
      test.lanes(acc[0]);
    }
  }
}

template <class V, int TapStep, int XStep, class Test>
QMX_ALWAYS_INLINE void sliding_dot_lanes(const double* x, double* y, int64_t k_begin, int64_t k_end,
                                         const double* taps, int64_t L, int64_t first, Test& test) noexcept {
  constexpr int kW = simd::kLanes<V>;
  constexpr int kVecs = 8;
  constexpr int64_t kBlock = kVecs * kW;
  int64_t k = k_begin;
  // An output's value does not depend on the pass or lane that computes it, so the last
  // outputs are one more whole pass ending at k_end, rewriting some outputs with the same
  // values, rather than a tail of narrower passes whose sums wait on each other.
  if (k_end - k_begin >= kBlock) {
    for (; k + kBlock <= k_end; k += kBlock) {
      sliding_dot_pass<V, kVecs, TapStep, XStep>(x + k + first, y + k, taps, L, test);
    }
    if (k < k_end) {
      sliding_dot_pass<V, kVecs, TapStep, XStep>(x + k_end - kBlock + first, y + k_end - kBlock, taps, L, test);
    }
    return;
  }
  for (; k + kW <= k_end; k += kW) sliding_dot_pass<V, 1, TapStep, XStep>(x + k + first, y + k, taps, L, test);
  if (k < k_end && k_end - k_begin >= kW) {
    sliding_dot_pass<V, 1, TapStep, XStep>(x + k_end - kW + first, y + k_end - kW, taps, L, test);
    return;
  }
  for (; k < k_end; ++k) {
    double s = 0.0;
    const double* base = x + k + first;
    for (int64_t j = 0; j < L; ++j) s += taps[j * TapStep] * base[j * XStep];
    y[k] = s;
    test.one(s);
  }
}

template <int TapStep, int XStep, bool kTest>
bool sliding_dot_baseline(const double* x, double* y, int64_t k_begin, int64_t k_end, const double* taps, int64_t L,
                          int64_t first) noexcept {
  std::conditional_t<kTest, SumTest<simd::V2>, NoTest> test;
  sliding_dot_lanes<simd::V2, TapStep, XStep>(x, y, k_begin, k_end, taps, L, first, test);
  if constexpr (kTest) return test.all_finite();
  return false;
}

template <int TapStep, int XStep, bool kTest>
QMX_TARGET_AVX2 bool sliding_dot_avx2(const double* x, double* y, int64_t k_begin, int64_t k_end,
                                      const double* taps, int64_t L, int64_t first) noexcept {
  std::conditional_t<kTest, SumTest<simd::V4>, NoTest> test;
  sliding_dot_lanes<simd::V4, TapStep, XStep>(x, y, k_begin, k_end, taps, L, first, test);
  if constexpr (kTest) return test.all_finite();
  return false;
}

}  // namespace

template <int TapStep, int XStep>
void qmx::pp::sliding_dot(const double* x, double* y, int64_t k_begin, int64_t k_end, const double* taps, int64_t L,
                          int64_t first, qmx::simd::Isa isa) noexcept {
  if (isa == simd::Isa::kAvx2) {
    sliding_dot_avx2<TapStep, XStep, false>(x, y, k_begin, k_end, taps, L, first);
  } else {
    sliding_dot_baseline<TapStep, XStep, false>(x, y, k_begin, k_end, taps, L, first);
  }
}

template void qmx::pp::sliding_dot<-1, 1>(const double*, double*, int64_t, int64_t, const double*, int64_t, int64_t,
                                          qmx::simd::Isa) noexcept;
template void qmx::pp::sliding_dot<1, 1>(const double*, double*, int64_t, int64_t, const double*, int64_t, int64_t,
                                         qmx::simd::Isa) noexcept;
template void qmx::pp::sliding_dot<1, -1>(const double*, double*, int64_t, int64_t, const double*, int64_t, int64_t,
                                          qmx::simd::Isa) noexcept;

namespace {

// sliding_dot<-1, 1> for the filter's rows, true when every value written was shown finite.
using SlidingDotTested = bool (*)(const double*, double*, int64_t, int64_t, const double*, int64_t, int64_t);
SlidingDotTested sliding_dot_tested() noexcept {
  return qmx::simd::native_isa() == simd::Isa::kAvx2 ? sliding_dot_avx2<-1, 1, true>
                                                      : sliding_dot_baseline<-1, 1, true>;
}

}  // namespace

namespace {

// The filter's rows; with kTest, also whether every value written was shown finite as it was
// written (the edge values are read back at once, while they are in cache).
template <bool kTest>
qmx::core::KernelResult savgol_rows(const qmx_pp_savgol_state_t* state, const double* X, int64_t rows, int64_t cols,
                                    double* out) noexcept {
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (rows == 0 || cols == 0) return {QMX_STATUS_OK, qmx::core::Written::kAllFinite};
  if (cols < state->window_length) return QMX_STATUS_INVALID_ARGUMENT;
  if (static_cast<uint32_t>(state->mode) > 4) return QMX_STATUS_INVALID_ARGUMENT;

  const int64_t n = state->window_length;
  const int64_t h = state->half_width;
  const bool interp = state->mode == static_cast<int32_t>(SavgolMode::kInterp) && h > 0;
  const bool zero_ends = interp && state->deriv > state->polyorder;
  // Mode 4 needs the edge fit made with the state.
  if (interp && !zero_ends && state->edge_fit == nullptr) return QMX_STATUS_INVALID_ARGUMENT;
  const bool in_place = out == X;
  Scratch work;
  if (in_place) {
    work = Scratch(cols, false);
    if (!work) return QMX_STATUS_OUT_OF_MEMORY;
  }
  // The right-hand side and coefficients of the edge solves; the fit itself is the state's.
  Scratch fit_memory;
  EdgeFit fit;
  if (interp && !zero_ends) {
    fit_memory = Scratch(n + state->polyorder + 1, false);
    if (!fit_memory) return QMX_STATUS_OUT_OF_MEMORY;
    fit = edge_fit_over(state, state->edge_fit, fit_memory.get());
  }

  // Sum over offsets m = -h .. h in increasing order: weights read from the end backwards.
  const double* taps = state->weights + 2 * h;
  const SlidingDotTested tested_rows = kTest ? sliding_dot_tested() : nullptr;
  bool finite = true;
  for (int64_t r = 0; r < rows; ++r) {
    const double* x = X + r * cols;
    double* y = in_place ? work.get() : out + r * cols;
    if constexpr (kTest) {
      finite &= tested_rows(x, y, h, cols - h, taps, n, -h);
    } else {
      qmx::pp::sliding_dot<-1, 1>(x, y, h, cols - h, taps, n, -h);
    }
    if (zero_ends) {
      zero_edges(state, y, y + cols - h);
    } else if (interp) {
      if (const qmx_status_t s = fit_edge(state, fit, x, false, y); s != QMX_STATUS_OK) return s;
      if (const qmx_status_t s = fit_edge(state, fit, x + cols - n, true, y + cols - h); s != QMX_STATUS_OK) {
        return s;
      }
    } else if (h > 0) {
      edge_outputs(state, x, cols, 0, h, y);
      edge_outputs(state, x, cols, cols - h, cols, y);
    }
    if constexpr (kTest) {
      // The edge values as the passes' (a sum, tested once).
      double edges = 0.0;
      for (int64_t j = 0; j < h; ++j) edges = edges + y[j] + y[cols - h + j];
      finite &= edges - edges == 0.0;
    }
    if (in_place) std::memcpy(out + r * cols, y, static_cast<size_t>(cols) * sizeof(double));
  }
  return {QMX_STATUS_OK, kTest && finite ? qmx::core::Written::kAllFinite : qmx::core::Written::kUnknown};
}

qmx::core::KernelResult savgol_apply_tested(const qmx_pp_savgol_state_t* state, const double* X, int64_t rows,
                                            int64_t cols, double* out) noexcept {
  return savgol_rows<true>(state, X, rows, cols, out);
}

}  // namespace

qmx_status_t qmx_pp_savgol_state_apply(const qmx_pp_savgol_state_t* state, const double* X, int64_t rows,
                                       int64_t cols, double* out) noexcept {
  return savgol_rows<false>(state, X, rows, cols, out).status;
}

// ---------------------------------------------------------------------------------------
// Typed interface

extern "C" QMX_API qmx_status_t qmx_transform_savitzky_golay_create(qmx_pp_savgol_handle_t** out,
                                                                    int32_t window_length, int32_t polyorder,
                                                                    int32_t deriv, double delta, int32_t mode,
                                                                    double cval) {
  // A derivative divides by delta^deriv: a delta that is not finite, or whose power
  // underflows to 0, would make every output NaN or infinite.
  const bool scale_ok = deriv == 0 || (std::isfinite(delta) && std::pow(delta, deriv) != 0.0);
  const bool ok = window_length >= 1 && window_length % 2 == 1 && polyorder >= 0 && polyorder < window_length &&
                  deriv >= 0 && delta != 0.0 && scale_ok && mode >= 0 && mode <= 4 &&
                  qmx::numerics::savgol_parameters_served(window_length, polyorder);
  return qmx::pp::create_boxed<qmx_pp_savgol_handle, qmx_pp_savgol_state_t>(
      out, ok,
      [&](qmx_status_t* status) {
        qmx_pp_savgol_state_t* state = qmx_pp_savgol_state_new(window_length, polyorder, deriv, delta, mode, cval);
        for (int32_t k = 0; state != nullptr && k < window_length; ++k) {
          if (!std::isfinite(state->weights[k])) {  // a filter that could only answer NaN or inf
            qmx_pp_savgol_state_free(state);
            state = nullptr;
            *status = QMX_STATUS_INVALID_ARGUMENT;
          }
        }
        return state;
      },
      qmx_pp_savgol_state_free);
}

extern "C" QMX_API void qmx_transform_savitzky_golay_destroy(qmx_pp_savgol_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_savgol_state_free);
}

QMX_TYPED_TRANSFORM(qmx_transform_savitzky_golay_transform, qmx_pp_savgol_handle_t) {
  // Create passes any cval, the constant mode's padding (a derivative's delta must be finite).
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kB, handle, X, out, savgol_apply_tested,
                                  [](const qmx_pp_savgol_state_t* s) {
                                    return s->mode != static_cast<int32_t>(SavgolMode::kConstant) ||
                                           qmx::core::is_finite(s->cval);
                                  });
}

#include "preprocessing/savitzky_golay.hpp"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/alloc.hpp"
#include "core/c_scratch.hpp"
#include "numerics/padding.hpp"
#include "numerics/qr.hpp"
#include "numerics/savgol_weights.hpp"

namespace {

using qmx::core::xmalloc_array;
using qmx::pp::SavgolMode;

using Scratch = qmx::core::CScratch;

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

// The weights as first built here, from a QR of the Vandermonde matrix of the raw offsets:
// z = (V^T V)^-1 s e_deriv through V = QR, then w = V z, stored from offset +h down to -h.
// Accurate for the usual windows and degrees, but the raw powers lose accuracy as both grow.
Solve raw_vandermonde_weights(const qmx_pp_savgol_state_t* st, double* weights) noexcept {
  const int64_t n = st->window_length;
  const int64_t width = static_cast<int64_t>(st->polyorder) + 1;
  const int64_t cells = n * width;  // bounded by savgol_system_fits
  Scratch buffer;
  buffer.p = xmalloc_array<double>(2 * cells + 2 * width);
  if (buffer.p == nullptr) return Solve::kNoMemory;
  double* V = buffer.p;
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
  Scratch accurate;
  accurate.p = xmalloc_array<double>(n);
  if (accurate.p == nullptr) return false;
  const Solve raw = raw_vandermonde_weights(st, st->weights);
  if (raw == Solve::kNoMemory) return false;
  const double scale = 1.0 / std::pow(st->delta, st->deriv);
  if (!qmx::numerics::savgol_weights(n, st->polyorder, st->deriv, scale, accurate.p)) return false;
  // The accurate weights run from offset -h up to +h.
  for (int64_t k = 0; k < n / 2; ++k) std::swap(accurate.p[k], accurate.p[n - 1 - k]);
  if (raw == Solve::kDone && qmx::numerics::savgol_weights_agree(st->weights, accurate.p, n)) return true;
  for (int64_t k = 0; k < n; ++k) st->weights[k] = accurate.p[k];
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
        v = x[qmx_pad_resolve_index(i, cols, pad)];
      }
      s += w[h - m] * v;
    }
    y[k] = s;
  }
}

// The polynomial edge fits of mode 4, prepared once per call (the positions are the same
// for every row). The fits were first made on the raw positions 0 .. window_length - 1,
// whose powers lose accuracy as window and degree grow; the Legendre basis of the offsets
// scaled to [-1, 1] does not. A call keeps the raw fits when their results agree with the
// scaled ones to 1e-12, so edges that were right keep their exact values.
struct EdgeFit {
  double* V = nullptr;     // window_length x (polyorder + 1), raw powers, factorised
  double* tau = nullptr;   // polyorder + 1
  double* b = nullptr;     // window_length: right-hand side, then the coefficients
  double* dc = nullptr;    // polyorder + 1: the differentiated coefficients
  double* B = nullptr;     // window_length x (polyorder + 1), Legendre basis, factorised
  double* tau_B = nullptr; // polyorder + 1
  double* E = nullptr;     // 2h x (polyorder + 1): the basis differentiated at the left, then right, edge outputs
  int64_t n = 0;
  int64_t width = 0;
  bool scaled = false;     // the rows use the Legendre fits
};

// Coefficients of the least-squares fit of `window` in the factorised basis A.
qmx_status_t solve_fit(const double* A, const double* tau, const EdgeFit& fit, const double* window) noexcept {
  for (int64_t k = 0; k < fit.n; ++k) fit.b[k] = window[k];
  if (qmx_apply_qt(A, fit.n, fit.width, tau, fit.b) != QMX_STATUS_OK) return QMX_STATUS_NUMERICAL_FAILURE;
  if (qmx_back_solve_R(A, fit.n, fit.width, fit.b, fit.b) != QMX_STATUS_OK) return QMX_STATUS_NUMERICAL_FAILURE;
  return QMX_STATUS_OK;
}

// The raw-position fit: outputs at positions t_first .. t_first + h - 1.
qmx_status_t fit_edge_raw(const qmx_pp_savgol_state_t* st, const EdgeFit& fit, const double* window, int64_t t_first,
                          double* y) noexcept {
  if (const qmx_status_t s = solve_fit(fit.V, fit.tau, fit, window); s != QMX_STATUS_OK) return s;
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
  return QMX_STATUS_OK;
}

// The Legendre fit: the h outputs of the left (right false) or right edge.
qmx_status_t fit_edge_scaled(const qmx_pp_savgol_state_t* st, const EdgeFit& fit, const double* window, bool right,
                             double* y) noexcept {
  if (const qmx_status_t s = solve_fit(fit.B, fit.tau_B, fit, window); s != QMX_STATUS_OK) return s;
  const int64_t h = st->half_width;
  const double* E = fit.E + (right ? h * fit.width : 0);
  const double scale = st->deriv == 0 ? 1.0 : std::pow(st->delta, static_cast<double>(st->deriv));
  for (int64_t j = 0; j < h; ++j) {
    double v = 0.0;
    for (int64_t k = 0; k < fit.width; ++k) v += fit.b[k] * E[j * fit.width + k];
    y[j] = st->deriv == 0 ? v : v / scale;
  }
  return QMX_STATUS_OK;
}

qmx_status_t fit_edge(const qmx_pp_savgol_state_t* st, const EdgeFit& fit, const double* window, bool right,
                      double* y) noexcept {
  if (fit.scaled) return fit_edge_scaled(st, fit, window, right, y);
  return fit_edge_raw(st, fit, window, right ? fit.n - st->half_width : 0, y);
}

// Windows up to this length compare the two fits; longer ones, whose raw powers are far
// from 1e-12 accuracy anyway, take the scaled fits without the window^2 comparison.
constexpr int64_t kLongestComparedWindow = 501;

// Factorises both bases and chooses the one the rows use, by fitting every unit window with
// both: the edge outputs are linear in the window, so these are the two edge operators.
qmx_status_t prepare_edge_fit(const qmx_pp_savgol_state_t* st, EdgeFit& fit, Scratch& memory) noexcept {
  const int64_t n = st->window_length;
  const int64_t h = st->half_width;
  const int64_t p = static_cast<int64_t>(st->polyorder) + 1;
  // A derivative above the degree is zero: its table is never built.
  const bool zero = st->deriv > st->polyorder;
  const int64_t d_rows = zero ? 0 : static_cast<int64_t>(st->deriv) + 1;
  const int64_t cells = n * p;  // bounded when the state was made
  const bool compare = n <= kLongestComparedWindow;
  // V, B, tau, tau_B, dc, b, E, the derivative table, and for the comparison a unit window,
  // the scaled operator (2h x n) and one column of the raw one (2h).
  const int64_t probes = compare ? n + 2 * h * n + 2 * h : 0;
  memory.p = xmalloc_array<double>(2 * cells + 3 * p + n + 2 * h * p + d_rows * p + probes);
  if (memory.p == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  fit.n = n;
  fit.width = p;
  fit.V = memory.p;
  fit.B = fit.V + cells;
  fit.tau = fit.B + cells;
  fit.tau_B = fit.tau + p;
  fit.dc = fit.tau_B + p;
  fit.b = fit.dc + p;
  fit.E = fit.b + n;
  double* D = fit.E + 2 * h * p;
  double* unit = D + d_rows * p;
  double* scaled_op = unit + n;
  double* raw_column = scaled_op + 2 * h * n;

  fill_vandermonde(fit.V, n, st->polyorder, 0, 1);
  if (qmx_householder_qr(fit.V, n, p, fit.tau) != QMX_STATUS_OK) return QMX_STATUS_NUMERICAL_FAILURE;
  qmx::numerics::savgol_legendre_basis(n, st->polyorder, fit.B);
  if (qmx_householder_qr(fit.B, n, p, fit.tau_B) != QMX_STATUS_OK) return QMX_STATUS_NUMERICAL_FAILURE;
  // The left edge outputs sit at offsets -h .. -1 of the first window, the right ones at
  // 1 .. h of the last.
  for (int64_t j = 0; j < 2 * h; ++j) {
    const double offset = static_cast<double>(j < h ? j - h : j - h + 1);
    if (!zero) qmx::numerics::savgol_legendre_derivatives(n, st->polyorder, st->deriv, offset, D);
    for (int64_t k = 0; k < p; ++k) fit.E[j * p + k] = zero ? 0.0 : D[(d_rows - 1) * p + k];
  }

  if (!compare) {
    fit.scaled = true;
    return QMX_STATUS_OK;
  }
  for (int64_t k = 0; k < n; ++k) unit[k] = 0.0;
  bool scaled_ok = true;
  double largest = 0.0;
  for (int64_t k = 0; k < n && scaled_ok; ++k) {
    unit[k] = 1.0;
    double* left = scaled_op + k * 2 * h;
    scaled_ok = fit_edge_scaled(st, fit, unit, false, left) == QMX_STATUS_OK &&
                fit_edge_scaled(st, fit, unit, true, left + h) == QMX_STATUS_OK;
    for (int64_t j = 0; j < 2 * h; ++j) largest = std::fmax(largest, std::fabs(left[j]));
    unit[k] = 0.0;
  }
  // Without the scaled fit, the raw one stands as it always has.
  if (!scaled_ok) return QMX_STATUS_OK;
  bool raw_agrees = true;
  for (int64_t k = 0; k < n && raw_agrees; ++k) {
    unit[k] = 1.0;
    raw_agrees = fit_edge_raw(st, fit, unit, 0, raw_column) == QMX_STATUS_OK &&
                 fit_edge_raw(st, fit, unit, n - h, raw_column + h) == QMX_STATUS_OK;
    const double* want = scaled_op + k * 2 * h;
    for (int64_t j = 0; j < 2 * h && raw_agrees; ++j) {
      // Written so that a NaN disagrees.
      raw_agrees = std::fabs(raw_column[j] - want[j]) <= 1e-12 * largest;
    }
    unit[k] = 0.0;
  }
  fit.scaled = !raw_agrees;
  return QMX_STATUS_OK;
}

}  // namespace

namespace qmx::pp {

bool savgol_system_fits(int32_t window_length, int32_t polyorder) noexcept {
  int64_t cells = 0;
  int64_t total = 0;
  size_t bytes = 0;
  const int64_t width = static_cast<int64_t>(polyorder) + 1;
  return qmx::core::checked_mul(window_length, width, &cells) && qmx::core::checked_mul(cells, 2, &total) &&
         qmx::core::checked_add(total, 2 * width, &total) && qmx::core::checked_bytes(total, sizeof(double), &bytes);
}

}  // namespace qmx::pp

qmx_pp_savgol_state_t* qmx_pp_savgol_state_new(int32_t window_length, int32_t polyorder, int32_t deriv, double delta,
                                               int32_t mode, double cval) noexcept {
  if (window_length < 1 || window_length % 2 == 0 || polyorder < 0 || polyorder >= window_length || deriv < 0 ||
      delta == 0.0) {
    return nullptr;
  }
  if (!qmx::pp::savgol_system_fits(window_length, polyorder)) return nullptr;
  if (deriv <= polyorder && !qmx::numerics::savgol_degree_in_reach(window_length, polyorder)) return nullptr;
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
  if (st->weights == nullptr || !compute_weights(st)) {
    qmx_pp_savgol_state_free(st);
    return nullptr;
  }
  return st;
}

void qmx_pp_savgol_state_free(qmx_pp_savgol_state_t* state) noexcept {
  if (state == nullptr) return;
  std::free(state->weights);
  std::free(state);
}

qmx_status_t qmx_pp_savgol_state_apply(const qmx_pp_savgol_state_t* state, const double* X, int64_t rows,
                                       int64_t cols, double* out) noexcept {
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (rows == 0 || cols == 0) return QMX_STATUS_OK;
  if (cols < state->window_length) return QMX_STATUS_INVALID_ARGUMENT;
  if (static_cast<uint32_t>(state->mode) > 4) return QMX_STATUS_INVALID_ARGUMENT;

  const bool in_place = out == X;
  Scratch work;
  if (in_place) {
    work.p = xmalloc_array<double>(cols);
    if (work.p == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  }
  const bool interp = state->mode == static_cast<int32_t>(SavgolMode::kInterp);
  const int64_t n = state->window_length;
  const int64_t h = state->half_width;
  EdgeFit fit;
  Scratch fit_memory;
  if (interp && h > 0) {
    if (const qmx_status_t s = prepare_edge_fit(state, fit, fit_memory); s != QMX_STATUS_OK) return s;
  }

  // Sum over offsets m = -h .. h in increasing order: weights read from the end backwards.
  const double* taps = state->weights + 2 * h;
  for (int64_t r = 0; r < rows; ++r) {
    const double* x = X + r * cols;
    double* y = in_place ? work.p : out + r * cols;
    qmx::pp::sliding_dot<-1, 1>(x, y, h, cols - h, taps, n, -h);
    if (h > 0) {
      if (interp) {
        if (const qmx_status_t s = fit_edge(state, fit, x, false, y); s != QMX_STATUS_OK) return s;
        if (const qmx_status_t s = fit_edge(state, fit, x + cols - n, true, y + cols - h); s != QMX_STATUS_OK) {
          return s;
        }
      } else {
        edge_outputs(state, x, cols, 0, h, y);
        edge_outputs(state, x, cols, cols - h, cols, y);
      }
    }
    if (in_place) std::memcpy(out + r * cols, y, static_cast<size_t>(cols) * sizeof(double));
  }
  return QMX_STATUS_OK;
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
                  qmx::pp::savgol_system_fits(window_length, polyorder) &&
                  (deriv > polyorder || qmx::numerics::savgol_degree_in_reach(window_length, polyorder));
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

extern "C" QMX_API qmx_status_t qmx_transform_savitzky_golay_transform(qmx_pp_savgol_handle_t* handle,
                                                                       qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kB, handle, X, out, qmx_pp_savgol_state_apply);
}

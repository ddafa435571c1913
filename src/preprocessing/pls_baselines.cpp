// Penalised least-squares baselines (AsLS, airPLS, arPLS, IAsLS): kernels and their
// typed interface.
#include "preprocessing/pls_baselines.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "core/alloc.hpp"
#include "numerics/accuracy_check.hpp"
#include "numerics/banded.hpp"
#include "numerics/penalised_solve.hpp"
#include "numerics/rounding_bounds.hpp"
#include "preprocessing/poly_baselines.hpp"
#include "preprocessing/typed_entries.hpp"

namespace {

// exp() of anything larger overflows; airPLS clamps its exponents here.
constexpr double kMaxExponent = 709.7827128933839;

using qmx::pp::penalty_finite;

bool asls_params_ok(double lam, double p, int32_t max_iter, double tol) noexcept {
  return lam > 0.0 && penalty_finite(lam, 0.0) && p > 0.0 && p < 1.0 && max_iter >= 0 && tol >= 0.0;
}
bool reweighted_params_ok(double lam, int32_t max_iter, double tol) noexcept {
  return lam > 0.0 && penalty_finite(lam, 0.0) && max_iter >= 0 && tol >= 0.0;
}
bool iasls_params_ok(double lam, double p, double lam_1, int32_t polyorder, int32_t diff_order, int32_t max_iter,
                     double tol) noexcept {
  return asls_params_ok(lam, p, max_iter, tol) && lam_1 > 0.0 && penalty_finite(lam, lam_1) && polyorder >= 0 &&
         diff_order == 2;
}

// The tests every penalised kernel starts with; `*done` when the call ends here (an
// error, or an empty matrix that needs nothing written).
qmx_status_t penalised_args(const void* state, const double* X, int64_t rows, int64_t cols, const double* out,
                            bool* done) noexcept {
  bool empty = false;
  const qmx_status_t s = qmx::pp::baseline_row_args(state, X, rows, cols, out, &empty);
  *done = s != QMX_STATUS_OK || empty;
  if (*done) return s;
  if (cols <= 2) {
    *done = true;
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// Whether every (x_i - c) - z_i is finite.
bool differences_finite(const double* x, double c, const double* z, int64_t n) noexcept {
  bool finite = true;
  for (int64_t i = 0; i < n; ++i) finite &= std::fabs((x[i] - c) - z[i]) <= DBL_MAX;
  return finite;
}

// Scratch of one call: the penalty bands P (built once), the solver's scratch, the scaled
// row and `n_vectors` rows of n for the method.
class PenalisedWork {
 public:
  PenalisedWork() = default;
  ~PenalisedWork() { std::free(block_); }
  PenalisedWork(const PenalisedWork&) = delete;
  PenalisedWork& operator=(const PenalisedWork&) = delete;

  qmx_status_t init(int64_t n, double lam, int n_vectors) noexcept {
    n_ = n;
    int64_t total = 0;
    if (!qmx::core::checked_mul(n, 4 + qmx::numerics::PenalisedSolver::kScratchPerValue + n_vectors, &total)) {
      return QMX_STATUS_OUT_OF_MEMORY;
    }
    block_ = qmx::core::xmalloc_array<double>(total);
    if (block_ == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
    pmain_ = block_;
    off1_ = pmain_ + n;
    off2_ = off1_ + n;
    scratch_ = off2_ + n;
    scaled_ = scratch_ + qmx::numerics::PenalisedSolver::kScratchPerValue * n;
    vectors_ = scaled_ + n;
    qmx_second_diff_penalty_pent5(n, pmain_, off1_, off2_, lam);
    system_ = qmx::numerics::PenalisedSystem{n, lam, 0.0, pmain_, off1_, off2_};
    solver_ = qmx::numerics::PenalisedSolver(system_, scratch_);
    return QMX_STATUS_OK;
  }

  // Adds lam_1 D1^T D1 to the penalty: lam_1 on the first and last diagonal entries, 2 lam_1
  // on the others, -lam_1 on the first off-diagonal.
  void add_first_difference(double lam_1) noexcept {
    for (int64_t i = 0; i < n_; ++i) pmain_[i] = pmain_[i] + (i == 0 || i == n_ - 1 ? lam_1 : 2.0 * lam_1);
    for (int64_t i = 0; i + 1 < n_; ++i) off1_[i] = off1_[i] - lam_1;
    system_.lam_1 = lam_1;
    solver_ = qmx::numerics::PenalisedSolver(system_, scratch_);
  }

  double* vector(int k) noexcept { return vectors_ + k * n_; }

  // A row as the method works on it: (x - centre) 2^-exponent, its largest |value| in [0.5, 1).
  struct ScaledRow {
    const double* x;
    int exponent;
    bool finite;
    double centre;
  };

  // The row x the next solves are for, scaled by a power of two into [0.5, 1): every step of
  // a method (solves, reweighting, stopping tests) then sees the same values whatever the
  // row's magnitude, none near overflow, and the baseline is that of the scaled row scaled
  // back. A row of zeros, or one holding NaN or Inf, is taken as it is. With `centred`, a
  // row whose differences from its first value are exact is first taken less that value:
  // the solves would otherwise work at the level's magnitude and lose the shape's digits,
  // while a method whose penalty and weights ignore a constant gives the same correction
  // about any level.
  ScaledRow begin_row(const double* x, bool centred) noexcept {
    ScaledRow row{x, 0, false, 0.0};
    double size = qmx::numerics::max_abs(x, n_);  // -1 for NaN or Inf
    row.finite = size >= 0.0;
    if (centred && row.finite) row.centre = level(x);
    if (row.centre != 0.0) {
      for (int64_t i = 0; i < n_; ++i) scaled_[i] = x[i] - row.centre;
      row.x = scaled_;
      size = qmx::numerics::max_abs(scaled_, n_);
    }
    if (size > 0.0) std::frexp(size, &row.exponent);
    if (row.exponent != 0) {
      qmx::numerics::scale_by_power(row.x, n_, -row.exponent, scaled_);
      row.x = scaled_;
    }
    solver_.set_row(row.x);
    return row;
  }

  // z solves (diag(weights) + P) z = rhs, rhs = weights x (+ the first-difference term);
  // 7 when that is singular to working precision. rhs must not overlap z.
  qmx_status_t solve(const double* weights, const double* rhs, double* z) noexcept {
    return solver_.solve(weights, rhs, z);
  }

 private:
  // x[0] where every x - x[0] is exact (so a row on any level reaches the solves as the
  // same values, whatever its level: a row far from zero always is, its values within a
  // factor two of x[0]), else 0: a row whose differences would round keeps its values.
  double level(const double* x) const noexcept {
    const double c = x[0];
    for (int64_t i = 1; i < n_; ++i) {
      if (qmx::numerics::two_sum(x[i], -c).lo != 0.0) return 0.0;
    }
    return c;
  }

  int64_t n_ = 0;
  double* block_ = nullptr;
  double* pmain_ = nullptr;
  double* off1_ = nullptr;
  double* off2_ = nullptr;
  double* scratch_ = nullptr;
  double* scaled_ = nullptr;
  double* vectors_ = nullptr;
  qmx::numerics::PenalisedSystem system_;
  qmx::numerics::PenalisedSolver solver_;
};

// Runs `row(x, z)` for each row in order on the row scaled into [0.5, 1) (less its level
// when `centred`), scales its baseline z back and writes out = x - z after it succeeds. A
// finite row whose baseline or correction overflows has no answer: 7, the row left unwritten.
template <class Row>
qmx_status_t correct_rows(PenalisedWork& work, const double* X, int64_t rows, int64_t cols, double* out, double* z,
                          bool centred, Row row) noexcept {
  for (int64_t r = 0; r < rows; ++r) {
    const double* x = X + r * cols;
    const PenalisedWork::ScaledRow scaled = work.begin_row(x, centred);
    if (const qmx_status_t s = row(scaled.x, z); s != QMX_STATUS_OK) return s;
    if (scaled.exponent != 0) qmx::numerics::scale_by_power(z, cols, scaled.exponent, z);
    // z is the baseline about the row's level: out = (x - level) - z, x - level exact.
    const double c = scaled.centre;
    if (scaled.finite && !differences_finite(x, c, z, cols)) return QMX_STATUS_NUMERICAL_FAILURE;
    double* o = out + r * cols;
    for (int64_t i = 0; i < cols; ++i) o[i] = (x[i] - c) - z[i];
  }
  return QMX_STATUS_OK;
}

void fill(double* v, int64_t n, double value) noexcept {
  for (int64_t i = 0; i < n; ++i) v[i] = value;
}

// Asymmetric weights: p above the curve, 1 - p on or below it.
void asymmetric_weights(const double* x, const double* z, int64_t n, double p, double q, double* w) noexcept {
  for (int64_t i = 0; i < n; ++i) w[i] = x[i] > z[i] ? p : q;
}

}  // namespace

namespace qmx::pp {

bool penalty_finite(double lam, double lam_1) noexcept { return std::isfinite(lam * 6.0 + 2.0 * lam_1); }

bool arpls_weights(const double* d, int64_t n, double* w) noexcept {
  int64_t m = 0;
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    if (d[i] < 0.0) {
      ++m;
      sum += d[i];
    }
  }
  if (m < 2) return false;
  const double mu = sum / static_cast<double>(m);
  double ss = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    if (d[i] < 0.0) {
      const double e = d[i] - mu;
      ss += e * e;
    }
  }
  double sigma = std::sqrt(ss / static_cast<double>(m - 1));
  if (!(sigma > 0.0)) sigma = DBL_MIN;
  const double shift = 2.0 * sigma - mu;
  const double scale = 2.0 / sigma;
  for (int64_t i = 0; i < n; ++i) {
    const double o = (d[i] - shift) * scale;
    if (o > 700.0) {
      w[i] = 0.0;
    } else if (o < -700.0) {
      w[i] = 1.0;
    } else {
      w[i] = 1.0 / (1.0 + std::exp(o));
    }
  }
  return true;
}

}  // namespace qmx::pp

// --- AsLS ------------------------------------------------------------------------------

qmx_pp_asls_state_t* qmx_pp_asls_state_new(double lam, double p, int32_t max_iter, double tol) noexcept {
  if (!asls_params_ok(lam, p, max_iter, tol)) return nullptr;
  auto* st = static_cast<qmx_pp_asls_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_asls_state_t)));
  if (st == nullptr) return nullptr;
  *st = qmx_pp_asls_state_t{lam, p, max_iter, tol};
  return st;
}

void qmx_pp_asls_state_free(qmx_pp_asls_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_pp_asls_state_apply(const qmx_pp_asls_state_t* state, const double* X, int64_t rows, int64_t cols,
                                     double* out) noexcept {
  bool done = false;
  if (const qmx_status_t s = penalised_args(state, X, rows, cols, out, &done); done) return s;
  const int64_t n = cols;
  PenalisedWork work;
  if (const qmx_status_t s = work.init(n, state->lam, 4); s != QMX_STATUS_OK) return s;
  double* w = work.vector(0);
  double* wn = work.vector(1);
  double* rhs = work.vector(2);
  double* z = work.vector(3);
  const double p = state->p;
  const double q = 1.0 - p;
  const int64_t max_iter = state->max_iter;
  const double tol = state->tol;
  return correct_rows(work, X, rows, cols, out, z, true, [&](const double* x, double* zz) noexcept {
    fill(w, n, 1.0);
    for (int64_t k = 0; k <= max_iter; ++k) {
      for (int64_t i = 0; i < n; ++i) rhs[i] = w[i] * x[i];
      if (const qmx_status_t s = work.solve(w, rhs, zz); s != QMX_STATUS_OK) return s;
      asymmetric_weights(x, zz, n, p, q, wn);
      if (qmx_relative_l2_diff(w, wn, n) < tol) break;
      std::swap(w, wn);
    }
    return QMX_STATUS_OK;
  });
}

// --- airPLS ----------------------------------------------------------------------------

qmx_pp_airpls_state_t* qmx_pp_airpls_state_new(double lam, int32_t max_iter, double tol) noexcept {
  if (!reweighted_params_ok(lam, max_iter, tol)) return nullptr;
  auto* st = static_cast<qmx_pp_airpls_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_airpls_state_t)));
  if (st == nullptr) return nullptr;
  *st = qmx_pp_airpls_state_t{lam, max_iter, tol};
  return st;
}

void qmx_pp_airpls_state_free(qmx_pp_airpls_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_pp_airpls_state_apply(const qmx_pp_airpls_state_t* state, const double* X, int64_t rows, int64_t cols,
                                       double* out) noexcept {
  bool done = false;
  if (const qmx_status_t s = penalised_args(state, X, rows, cols, out, &done); done) return s;
  const int64_t n = cols;
  PenalisedWork work;
  if (const qmx_status_t s = work.init(n, state->lam, 3); s != QMX_STATUS_OK) return s;
  double* w = work.vector(0);
  double* rhs = work.vector(1);
  double* z = work.vector(2);
  const int64_t max_iter = state->max_iter;
  const double tol = state->tol;
  // Its stopping test reads the row's sum of |x|, which a level changes: the row as given.
  return correct_rows(work, X, rows, cols, out, z, false, [&](const double* x, double* zz) noexcept {
    double s_abs = 0.0;
    for (int64_t i = 0; i < n; ++i) s_abs += std::fabs(x[i]);
    fill(w, n, 1.0);
    for (int64_t j = 1;; ++j) {
      for (int64_t i = 0; i < n; ++i) rhs[i] = w[i] * x[i];
      if (const qmx_status_t s = work.solve(w, rhs, zz); s != QMX_STATUS_OK) return s;
      int64_t m = 0;
      double t = 0.0;  // sum of the negative residuals
      for (int64_t i = 0; i < n; ++i) {
        const double d = x[i] - zz[i];
        if (d < 0.0) {
          ++m;
          t += d;
        }
      }
      const double r = s_abs > 0.0 ? -t / s_abs : 0.0;
      if (m < 2 || tol > r || j > max_iter) break;
      // Points above the baseline drop out; those below weigh more the deeper they sit,
      // and more sharply as the iterations go on.
      const double steep = static_cast<double>(j < 50 ? j : 50);
      for (int64_t i = 0; i < n; ++i) {
        const double d = x[i] - zz[i];
        if (d < 0.0) {
          double g = d * steep / t;
          if (g < 0.0) g = 0.0;
          if (g > kMaxExponent) g = kMaxExponent;
          w[i] = std::exp(g);
        } else {
          w[i] = 0.0;
        }
      }
    }
    return QMX_STATUS_OK;
  });
}

// --- arPLS -----------------------------------------------------------------------------

qmx_pp_arpls_state_t* qmx_pp_arpls_state_new(double lam, int32_t max_iter, double tol) noexcept {
  if (!reweighted_params_ok(lam, max_iter, tol)) return nullptr;
  auto* st = static_cast<qmx_pp_arpls_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_arpls_state_t)));
  if (st == nullptr) return nullptr;
  *st = qmx_pp_arpls_state_t{lam, max_iter, tol};
  return st;
}

void qmx_pp_arpls_state_free(qmx_pp_arpls_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_pp_arpls_state_apply(const qmx_pp_arpls_state_t* state, const double* X, int64_t rows, int64_t cols,
                                      double* out) noexcept {
  bool done = false;
  if (const qmx_status_t s = penalised_args(state, X, rows, cols, out, &done); done) return s;
  const int64_t n = cols;
  PenalisedWork work;
  if (const qmx_status_t s = work.init(n, state->lam, 5); s != QMX_STATUS_OK) return s;
  double* w = work.vector(0);
  double* wn = work.vector(1);
  double* rhs = work.vector(2);
  double* d = work.vector(3);
  double* z = work.vector(4);
  const int64_t max_iter = state->max_iter;
  const double tol = state->tol;
  return correct_rows(work, X, rows, cols, out, z, true, [&](const double* x, double* zz) noexcept {
    fill(w, n, 1.0);
    for (int64_t k = 0; k <= max_iter; ++k) {
      for (int64_t i = 0; i < n; ++i) rhs[i] = w[i] * x[i];
      if (const qmx_status_t s = work.solve(w, rhs, zz); s != QMX_STATUS_OK) return s;
      for (int64_t i = 0; i < n; ++i) d[i] = x[i] - zz[i];
      if (!qmx::pp::arpls_weights(d, n, wn)) break;
      if (qmx_relative_l2_diff(w, wn, n) < tol) break;
      std::swap(w, wn);
    }
    return QMX_STATUS_OK;
  });
}

// --- IAsLS -----------------------------------------------------------------------------

qmx_pp_iasls_state_t* qmx_pp_iasls_state_new_ex(double lam, double p, double lam_1, int32_t polyorder,
                                                int32_t diff_order, int32_t max_iter, double tol) noexcept {
  if (!iasls_params_ok(lam, p, lam_1, polyorder, diff_order, max_iter, tol)) return nullptr;
  auto* st = static_cast<qmx_pp_iasls_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_iasls_state_t)));
  if (st == nullptr) return nullptr;
  *st = qmx_pp_iasls_state_t{lam, p, lam_1, polyorder, diff_order, max_iter, tol};
  return st;
}

qmx_pp_iasls_state_t* qmx_pp_iasls_state_new(double lam, double p, int32_t polyorder, int32_t max_iter,
                                             double tol) noexcept {
  return qmx_pp_iasls_state_new_ex(lam, p, 1e-4, polyorder, 2, max_iter, tol);
}

void qmx_pp_iasls_state_free(qmx_pp_iasls_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_pp_iasls_state_apply(const qmx_pp_iasls_state_t* state, const double* X, int64_t rows, int64_t cols,
                                      double* out) noexcept {
  bool done = false;
  if (const qmx_status_t s = penalised_args(state, X, rows, cols, out, &done); done) return s;
  if (state->diff_order != 2 || cols < static_cast<int64_t>(state->polyorder) + 1) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const int64_t n = cols;
  PenalisedWork work;
  if (const qmx_status_t s = work.init(n, state->lam, 6); s != QMX_STATUS_OK) return s;
  qmx::pp::PolyBasis basis;
  if (const qmx_status_t s = basis.init(n, state->polyorder); s != QMX_STATUS_OK) return s;

  // A0 = lam D2^T D2 + lam_1 D1^T D1, shared by every solve of the call.
  const double lam_1 = state->lam_1;
  work.add_first_difference(lam_1);

  double* w = work.vector(0);
  double* wn = work.vector(1);
  double* w2 = work.vector(2);
  double* g = work.vector(3);
  double* rhs = work.vector(4);
  double* z = work.vector(5);
  const double p = state->p;
  const double q = 1.0 - p;
  const int64_t max_iter = state->max_iter;
  const double tol = state->tol;
  return correct_rows(work, X, rows, cols, out, z, true, [&](const double* x, double* zz) noexcept {
    // Start from the asymmetric weights of a polynomial fit.
    if (const qmx_status_t s = basis.fit(x, zz); s != QMX_STATUS_OK) return s;
    asymmetric_weights(x, zz, n, p, q, w);
    // g = lam_1 D1^T D1 x keeps the first-difference term on the right-hand side.
    g[0] = lam_1 * (x[0] - x[1]);
    for (int64_t i = 1; i + 1 < n; ++i) g[i] = lam_1 * (2.0 * x[i] - x[i - 1] - x[i + 1]);
    g[n - 1] = lam_1 * (x[n - 1] - x[n - 2]);
    for (int64_t k = 0; k <= max_iter; ++k) {
      for (int64_t i = 0; i < n; ++i) {
        w2[i] = w[i] * w[i];
        rhs[i] = w2[i] * x[i] + g[i];
      }
      if (const qmx_status_t s = work.solve(w2, rhs, zz); s != QMX_STATUS_OK) return s;
      asymmetric_weights(x, zz, n, p, q, wn);
      if (qmx_relative_l2_diff(w, wn, n) < tol) break;
      std::swap(w, wn);
    }
    return QMX_STATUS_OK;
  });
}

// --- typed interface -------------------------------------------------------------------

extern "C" QMX_API qmx_status_t qmx_transform_asls_create(qmx_pp_asls_handle_t** out, double lam, double p,
                                                          int32_t max_iter, double tol) {
  return qmx::pp::create_boxed<qmx_pp_asls_handle_t, qmx_pp_asls_state_t>(
      out, asls_params_ok(lam, p, max_iter, tol), [&] { return qmx_pp_asls_state_new(lam, p, max_iter, tol); },
      qmx_pp_asls_state_free);
}

extern "C" QMX_API void qmx_transform_asls_destroy(qmx_pp_asls_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_asls_state_free);
}

QMX_TYPED_TRANSFORM(qmx_transform_asls_transform, qmx_pp_asls_handle_t) {
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kB, handle, X, out, qmx_pp_asls_state_apply);
}

extern "C" QMX_API qmx_status_t qmx_transform_airpls_create(qmx_pp_airpls_handle_t** out, double lam, int32_t max_iter,
                                                            double tol) {
  return qmx::pp::create_boxed<qmx_pp_airpls_handle_t, qmx_pp_airpls_state_t>(
      out, reweighted_params_ok(lam, max_iter, tol), [&] { return qmx_pp_airpls_state_new(lam, max_iter, tol); },
      qmx_pp_airpls_state_free);
}

extern "C" QMX_API void qmx_transform_airpls_destroy(qmx_pp_airpls_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_airpls_state_free);
}

QMX_TYPED_TRANSFORM(qmx_transform_airpls_transform, qmx_pp_airpls_handle_t) {
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kB, handle, X, out, qmx_pp_airpls_state_apply);
}

extern "C" QMX_API qmx_status_t qmx_transform_arpls_create(qmx_pp_arpls_handle_t** out, double lam, int32_t max_iter,
                                                           double tol) {
  return qmx::pp::create_boxed<qmx_pp_arpls_handle_t, qmx_pp_arpls_state_t>(
      out, reweighted_params_ok(lam, max_iter, tol), [&] { return qmx_pp_arpls_state_new(lam, max_iter, tol); },
      qmx_pp_arpls_state_free);
}

extern "C" QMX_API void qmx_transform_arpls_destroy(qmx_pp_arpls_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_arpls_state_free);
}

QMX_TYPED_TRANSFORM(qmx_transform_arpls_transform, qmx_pp_arpls_handle_t) {
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kB, handle, X, out, qmx_pp_arpls_state_apply);
}

extern "C" QMX_API qmx_status_t qmx_transform_iasls_create_ex(qmx_pp_iasls_handle_t** out, double lam, double p,
                                                              double lam_1, int32_t polyorder, int32_t diff_order,
                                                              int32_t max_iter, double tol) {
  return qmx::pp::create_boxed<qmx_pp_iasls_handle_t, qmx_pp_iasls_state_t>(
      out, iasls_params_ok(lam, p, lam_1, polyorder, diff_order, max_iter, tol),
      [&] { return qmx_pp_iasls_state_new_ex(lam, p, lam_1, polyorder, diff_order, max_iter, tol); },
      qmx_pp_iasls_state_free);
}

extern "C" QMX_API qmx_status_t qmx_transform_iasls_create(qmx_pp_iasls_handle_t** out, double lam, double p,
                                                           int32_t polyorder, int32_t max_iter, double tol) {
  return qmx_transform_iasls_create_ex(out, lam, p, 1e-4, polyorder, 2, max_iter, tol);
}

extern "C" QMX_API void qmx_transform_iasls_destroy(qmx_pp_iasls_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_iasls_state_free);
}

QMX_TYPED_TRANSFORM(qmx_transform_iasls_transform, qmx_pp_iasls_handle_t) {
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kB, handle, X, out, qmx_pp_iasls_state_apply);
}

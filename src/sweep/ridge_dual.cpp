#include "sweep/ridge_dual.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "numerics/centring.hpp"
#include "core/simd.hpp"
#include "numerics/qr.hpp"
#include "numerics/rounding_bounds.hpp"
#include "sweep/cross_products.hpp"

namespace qmx::core {
namespace {

namespace simd = qmx::simd;

// The rounding of an m x m triangle whose largest pivot is `largest`: a pivot within it is a
// singular direction (qmx_back_solve_R's test).
double triangle_rounding(int64_t m, double largest) {
  constexpr double kEpsilon = 2.220446049250313e-16;
  return (static_cast<double>(m) * kEpsilon) * largest;
}

// Column means of row-major M (rows x cols), each column summed in row order, times 1/rows;
// the columns of M are shifted by them.
std::vector<double> center_columns(std::vector<double>& M, int64_t rows, int64_t cols) {
  std::vector<double> mean(static_cast<size_t>(cols), 0.0);
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t j = 0; j < cols; ++j) mean[j] += M[r * cols + j];
  const double inv_n = 1.0 / static_cast<double>(rows);
  for (double& m : mean) m *= inv_n;
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t j = 0; j < cols; ++j) M[r * cols + j] -= mean[j];
  return mean;
}

// b <- Q b for the m x n factorisation (A, tau) of qmx_householder_qr: its reflections in
// the reverse of the order qmx_apply_qt takes them.
void apply_q(const double* A, int64_t m, int64_t n, const double* tau, double* b) {
  for (int64_t i = n; i-- > 0;) {
    if (tau[i] == 0.0) continue;
    double w = b[i];
    for (int64_t r = i + 1; r < m; ++r) w += A[r * n + i] * b[r];
    const double d = tau[i] * w;
    b[i] -= d;
    for (int64_t r = i + 1; r < m; ++r) b[r] -= A[r * n + i] * d;
  }
}

// min |U c - b|^2 + lambda |c|^2 for each of q right-hand sides B (m x q) and the upper
// triangle U (m x m, row-major), by Householder QR of [U; root I] in qmx_householder_qr's
// arithmetic: step i reflects row i and penalty rows 0 .. i, column i's only entries (below
// U's diagonal and in the later penalty rows it holds exact zeros, which change no sum), so a
// step costs its penalty rows, not the whole height. The later columns are taken as many at a
// time as V has lanes, each element's operations in the same order in every build. T, P (m x m)
// and R, E (m x q) are scratch; C (m x q) receives the solution. False where, without a
// penalty, the triangle left has a pivot within m eps of its largest (qmx_back_solve_R's
// test), or where the solution leaves the doubles.
template <class V>
QMX_ALWAYS_INLINE bool ridge_on_triangle_lanes(const double* U, int64_t m, double root, const double* B, int64_t q,
                                               double* T, double* P, double* R, double* E, double* C) {
  constexpr int64_t kLanes = simd::kLanes<V>;
  std::copy(U, U + m * m, T);
  std::fill(P, P + m * m, 0.0);
  for (int64_t r = 0; r < m; ++r) P[r * m + r] = root;
  std::copy(B, B + m * q, R);
  std::fill(E, E + m * q, 0.0);
  // The trailing columns' products of step i.
  std::vector<double> products(static_cast<size_t>(m));
  double* w = products.data();
  for (int64_t i = 0; i < m; ++i) {
    double* head = T + i * m;
    double sum_sq = head[i] * head[i];
    bool penalty_only = head[i] == 0.0;
    for (int64_t r = 0; r <= i; ++r) {
      sum_sq += P[r * m + i] * P[r * m + i];
      if (r < i && P[r * m + i] != 0.0) penalty_only = false;
    }
    const double norm = std::sqrt(sum_sq);
    const double x0 = head[i];
    if (norm == 0.0) continue;
    const double alpha = (x0 >= 0.0) ? -norm : norm;
    head[i] = alpha;
    const double beta = x0 - alpha;
    double t = 2.0 / ((alpha * -2.0) * beta) * beta * beta;
    const double inv_beta = 1.0 / beta;
    for (int64_t r = 0; r <= i; ++r) P[r * m + i] *= inv_beta;
    // A column that holds nothing but its penalty entry (an exact zero pivot: a zero row, or
    // the span centred rows lack) exchanges row i with penalty row i exactly: t and the
    // reflector's 1 rounded would leave eps of row i behind, which the pivot root divides.
    if (penalty_only) {
      t = 1.0;
      P[i * m + i] = 1.0;
    }
    const int64_t first = i + 1;
    const int64_t whole = first + (m - first) / kLanes * kLanes;
    for (int64_t j = first; j < m; ++j) w[j] = head[j];
    for (int64_t r = 0; r <= i; ++r) {
      const double* row = P + r * m;
      const double v = row[i];
      const V vv = simd::splat<V>(v);
      for (int64_t j = first; j < whole; j += kLanes) {
        simd::store<V>(w + j, simd::load<V>(w + j) + vv * simd::load<V>(row + j));
      }
      for (int64_t j = whole; j < m; ++j) w[j] += v * row[j];
    }
    for (int64_t j = first; j < m; ++j) {
      w[j] = w[j] * t;
      head[j] -= w[j];
    }
    for (int64_t r = 0; r <= i; ++r) {
      double* row = P + r * m;
      const double v = row[i];
      const V vv = simd::splat<V>(v);
      for (int64_t j = first; j < whole; j += kLanes) {
        simd::store<V>(row + j, simd::load<V>(row + j) - vv * simd::load<V>(w + j));
      }
      for (int64_t j = whole; j < m; ++j) row[j] -= v * w[j];
    }
    // The right-hand sides as qmx_apply_qt reflects them.
    for (int64_t k = 0; k < q; ++k) {
      double wk = R[i * q + k];
      for (int64_t r = 0; r <= i; ++r) wk += P[r * m + i] * E[r * q + k];
      const double d = t * wk;
      R[i * q + k] -= d;
      for (int64_t r = 0; r <= i; ++r) E[r * q + k] -= P[r * m + i] * d;
    }
  }
  // Without a penalty a pivot within m eps of the largest is a singular triangle; with one,
  // every pivot is at least the root (the penalty rows hold the triangle's least singular
  // value there), and only a solution beyond the doubles is refused.
  double max_diag = 0.0;
  for (int64_t i = 0; i < m; ++i) max_diag = std::fmax(max_diag, std::fabs(T[i * m + i]));
  const double tol = root > 0.0 ? 0.0 : triangle_rounding(m, max_diag);
  for (int64_t k = 0; k < q; ++k) {
    for (int64_t j = m - 1; j >= 0; --j) {
      const double* row = T + j * m;
      double s = R[j * q + k];
      for (int64_t c = j + 1; c < m; ++c) s -= row[c] * C[c * q + k];
      if (std::fabs(row[j]) <= tol) return false;
      C[j * q + k] = s / row[j];
      if (!std::isfinite(C[j * q + k])) return false;
    }
  }
  return true;
}

bool ridge_on_triangle_baseline(const double* U, int64_t m, double root, const double* B, int64_t q, double* T,
                                double* P, double* R, double* E, double* C) {
  return ridge_on_triangle_lanes<simd::V2>(U, m, root, B, q, T, P, R, E, C);
}

QMX_TARGET_AVX2 bool ridge_on_triangle_avx2(const double* U, int64_t m, double root, const double* B, int64_t q,
                                            double* T, double* P, double* R, double* E, double* C) {
  return ridge_on_triangle_lanes<simd::V4>(U, m, root, B, q, T, P, R, E, C);
}

bool ridge_on_triangle(const double* U, int64_t m, double root, const double* B, int64_t q, double* T, double* P,
                       double* R, double* E, double* C) {
  return (simd::native_isa() == simd::Isa::kAvx2 ? ridge_on_triangle_avx2 : ridge_on_triangle_baseline)(U, m, root, B,
                                                                                                      q, T, P, R, E, C);
}

bool design_consistent(const RidgeDualDesign& d) {
  const int64_t n = d.n_train;
  const int64_t p = d.n_features;
  const int64_t q = d.n_targets;
  return d.x_train.size() == element_count(n, p) && d.y_train.size() == element_count(n, q) &&
         d.gram.size() == element_count(n, n) && d.x_mean.size() == element_count(p, 1) &&
         d.y_mean.size() == element_count(q, 1) && d.x_scale.size() == element_count(p, 1);
}

}  // namespace

// The Gram matrix rounds as the sum of the working columns' squared sizes (their sums of
// squares over the scales, with what centring rounded off each), through the p products of
// an entry and the n steps of the solve; the least of those squares is the smallest column's.
double gram_carried_floor(const std::vector<double>& ss, const std::vector<double>& mean,
                          const std::vector<double>& scale, int64_t rows, bool centred, double* level) {
  double sizes = 0.0;
  double smallest = std::numeric_limits<double>::infinity();
  const auto cols = static_cast<int64_t>(ss.size());
  for (int64_t j = 0; j < cols; ++j) {
    if (!(ss[j] > 0.0)) continue;  // a zero column (constant once centred) keeps nothing
    const double square = ss[j] / (scale[j] * scale[j]);
    const double share = centred ? numerics::centring_share(mean[j], rows) / scale[j] : 0.0;
    sizes += square + share * share;
    smallest = std::min(smallest, square);
  }
  const double rounding = numerics::rounding_level(sizes, rows + cols + 4);
  if (level != nullptr) *level = rounding;
  return carried_penalty_floor(rounding, smallest);
}

qmx_status_t prepare_ridge_dual_design(Context* ctx, const Config& config, std::vector<double> X,
                                       std::vector<double> Y, uint64_t n, uint64_t p, uint64_t q,
                                       RidgeDualDesign& design, bool gram) {
  if (n == 0 || p == 0 || q == 0) {
    set_error(ctx, "sweep dual Ridge requires non-empty train matrices");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (!train_matrices_match(X, Y, n, p, q)) {
    set_error(ctx, "sweep dual Ridge received inconsistent train matrices");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const auto rows = static_cast<int64_t>(n);
  const auto cols = static_cast<int64_t>(p);
  const auto targets = static_cast<int64_t>(q);
  RidgeDualDesign next;
  next.n_train = rows;
  next.n_features = cols;
  next.n_targets = targets;
  next.x_train = std::move(X);
  next.y_train = std::move(Y);
  next.x_mean.assign(p, 0.0);
  next.y_mean.assign(q, 0.0);
  next.x_scale.assign(p, 1.0);
  const bool centre = config.ridge_fit_intercept != 0;
  const bool centre_x = centre && config.center_x != 0;
  if (centre_x) next.x_mean = center_columns(next.x_train, rows, cols);
  next.x_centred = centre_x;
  if (centre && config.center_y != 0) next.y_mean = center_columns(next.y_train, rows, targets);
  // Each column's sum of squares after centring, in row order.
  std::vector<double> ss;
  if (centre_x || config.scale_x != 0 || gram) {
    ss.assign(p, 0.0);
    for (int64_t r = 0; r < rows; ++r) {
      const double* x = next.x_train.data() + r * cols;
      for (int64_t j = 0; j < cols; ++j) ss[j] += x[j] * x[j];
    }
  }
  if (centre_x || config.scale_x != 0) {
    // A column constant once centred (its spread within what centring rounded off it) is
    // exactly zero: scale 1, coefficient 0, nothing in the Gram matrix.
    if (centre_x) {
      numerics::zero_constant_columns(next.x_train.data(), rows, cols, next.x_mean.data(), ss.data(), nullptr);
    }
    if (config.scale_x != 0) {
      // sqrt(sum of squares / n) after centring: the same scale as the moment route's.
      for (int64_t j = 0; j < cols; ++j) {
        const double s = std::sqrt(ss[j] / static_cast<double>(rows));
        next.x_scale[j] = s > 0.0 ? s : 1.0;
      }
      for (int64_t r = 0; r < rows; ++r) {
        double* x = next.x_train.data() + r * cols;
        for (int64_t j = 0; j < cols; ++j) x[j] /= next.x_scale[j];
      }
    }
  }
  if (gram) next.carried_floor = gram_carried_floor(ss, next.x_mean, next.x_scale, rows, centre_x, &next.gram_level);
  // gram(i, k) = sum over features j ascending of x(i, j) x(k, j): the cross-products of
  // the rows of x_train transposed, read in place.
  RowSource features;
  features.data = next.x_train.data();
  features.row_stride = 1;
  features.col_stride = cols;
  features.cols = rows;
  if (gram) {
    next.gram.assign(element_count(rows, rows), 0.0);
    symmetric_cross_products(features, cols, next.gram.data());
  }
  design = std::move(next);
  return QMX_STATUS_OK;
}

namespace {

// X^T v (p x q) for the design's rows X (n x p) and v (n x q), each entry summed over the rows
// in order.
std::vector<double> rows_transposed_times(const RidgeDualDesign& design, const std::vector<double>& v) {
  const int64_t n = design.n_train, p = design.n_features, q = design.n_targets;
  std::vector<double> out(element_count(p, q), 0.0);
  double* __restrict o = out.data();
  for (int64_t r = 0; r < n; ++r) {
    const double* __restrict x = design.x_train.data() + r * p;
    const double* a = v.data() + r * q;
    if (q == 1) {
      // One target: a row's multiple added to every entry at once.
      const double a0 = a[0];
      for (int64_t j = 0; j < p; ++j) o[j] += x[j] * a0;
      continue;
    }
    for (int64_t j = 0; j < p; ++j)
      for (int64_t k = 0; k < q; ++k) o[j * q + k] += x[j] * a[k];
  }
  return out;
}

// Whether the Gram matrix's fit alpha (beta = x_train^T alpha) carries a penalty its system
// cannot vouch for in every direction. Directions the Gram matrix rounds away may still be
// served where alpha does not reach them (the span centred rows lack holds none of it), or
// lost where an operator mixed small units into large columns, however large each column is.
// Measured on the fit: the residual y - X beta - lambda alpha, taken from the rows, whose
// products do not square the columns, solved through the same system for alpha's correction;
// a correction that moves beta by more than a millionth of itself leaves the penalty not
// carried.
bool gram_fit_carried(const RidgeDualDesign& design, double lambda, const SquareQr& qr, const std::vector<double>& alpha,
                      const std::vector<double>& beta) {
  const int64_t n = design.n_train, p = design.n_features, q = design.n_targets;
  std::vector<double> residual(element_count(n, q));
  for (int64_t r = 0; r < n; ++r) {
    const double* x = design.x_train.data() + r * p;
    for (int64_t k = 0; k < q; ++k) {
      double fitted = 0.0;
      for (int64_t j = 0; j < p; ++j) fitted += x[j] * beta[j * q + k];
      residual[r * q + k] = (design.y_train[r * q + k] - fitted) - lambda * alpha[r * q + k];
    }
  }
  std::vector<double> correction;
  if (solve_factored(qr, residual, static_cast<uint64_t>(q), correction) != QMX_STATUS_OK) return false;
  const std::vector<double> moved = rows_transposed_times(design, correction);
  constexpr double kShare = 0x1p-20;
  for (int64_t k = 0; k < q; ++k) {
    double change = 0.0, size = 0.0;
    for (int64_t j = 0; j < p; ++j) {
      change += moved[j * q + k] * moved[j * q + k];
      size += beta[j * q + k] * beta[j * q + k];
    }
    if (std::sqrt(change) > kShare * std::sqrt(size)) return false;
  }
  return true;
}

}  // namespace

qmx_status_t solve_dual_alpha(Context* /*ctx*/, const RidgeDualDesign& design, double lambda, std::vector<double>& alpha,
                              std::vector<double>* beta) {
  const int64_t n = design.n_train > 0 ? design.n_train : 0;
  if (design.gram.size() != element_count(n, n)) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (lambda < design.carried_floor) return kPenaltyNotCarried;
  std::vector<double> system = design.gram;
  for (int64_t i = 0; i < n; ++i) system[i * n + i] += lambda;
  const int64_t q = design.n_targets > 0 ? design.n_targets : 0;
  SquareQr qr;
  qmx_status_t s = design.y_train.size() == element_count(n, q) ? factor_square_qr(system, static_cast<uint64_t>(n), qr)
                                                                 : QMX_STATUS_INVALID_ARGUMENT;
  if (s == QMX_STATUS_OK) s = solve_factored(qr, design.y_train, static_cast<uint64_t>(q), alpha);
  // With a penalty the exact system is regular: what the Gram matrix leaves singular, the rows
  // may still determine.
  if (s != QMX_STATUS_OK) return s == QMX_STATUS_NUMERICAL_FAILURE && lambda > 0.0 ? kPenaltyNotCarried : s;
  const int64_t p = design.n_features;
  // Every singular value of the penalised system is at least lambda less the Gram matrix's
  // rounding: at the moment route's margin above that rounding, the system carries them all.
  const double level = design.gram_level;
  const bool whole = lambda - level >= carried_system_level(level, lambda);
  if (design.x_train.size() != element_count(n, p) || (whole && beta == nullptr)) return QMX_STATUS_OK;
  std::vector<double> b = rows_transposed_times(design, alpha);
  if (!whole && !gram_fit_carried(design, lambda, qr, alpha, b)) return kPenaltyNotCarried;
  if (beta != nullptr) *beta = std::move(b);
  return QMX_STATUS_OK;
}

qmx_status_t fit_ridge_from_dual_design(Context* ctx, const RidgeDualDesign& design, double lambda,
                                        RidgeMomentFit& fit) {
  if (!std::isfinite(lambda) || lambda < 0.0) {
    set_error(ctx, "sweep ridge lambda must be finite and >= 0");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (!design_consistent(design)) {
    set_error(ctx, "sweep dual Ridge design is inconsistent");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> alpha, beta;
  if (const qmx_status_t s = solve_dual_alpha(ctx, design, lambda, alpha, &beta); s != QMX_STATUS_OK) {
    set_error(ctx, s == kPenaltyNotCarried ? "sweep dual Ridge penalty is not carried by the Gram matrix"
                                           : "sweep dual Ridge solve failed");
    return s;
  }
  const int64_t p = design.n_features;
  const int64_t q = design.n_targets;
  RidgeMomentFit next = affine_fit_from_scaled(beta, p, q, design.x_mean, design.x_scale, design.y_mean);
  fit = std::move(next);
  return QMX_STATUS_OK;
}

double rows_carried_floor(const RidgeRowsFactor& factor) {
  const auto m = static_cast<int64_t>(factor.wide ? factor.q_tau.size() : factor.kept.size());
  if (!factor.ready || m == 0 || factor.triangle.size() != element_count(m, m)) {
    return -std::numeric_limits<double>::infinity();
  }
  double largest = 0.0;
  for (int64_t i = 0; i < m; ++i) largest = std::fmax(largest, std::fabs(factor.triangle[i * m + i]));
  const double tol = triangle_rounding(m, largest);
  double smallest = std::numeric_limits<double>::infinity();
  for (int64_t i = 0; i < m; ++i) {
    const double d = std::fabs(factor.triangle[i * m + i]);
    if (d != 0.0 && d <= tol) smallest = std::min(smallest, d * d);
  }
  if (std::isinf(smallest)) return -std::numeric_limits<double>::infinity();
  // Such a direction moves the fit by about its rounding times the triangle's size over the
  // penalty: the same margin as the Gram matrix's floor, in the triangle's squared units.
  return carried_penalty_floor(tol * largest, smallest);
}

bool rows_fit_carried(const RidgeRowsFactor& factor, double lambda) {
  if (!(lambda < rows_carried_floor(factor))) return true;
  if (!(lambda > 0.0)) return false;
  const auto m = static_cast<int64_t>(factor.wide ? factor.q_tau.size() : factor.kept.size());
  const auto q = m > 0 ? static_cast<int64_t>(factor.rhs.size()) / m : 0;
  double largest = 0.0;
  for (int64_t i = 0; i < m; ++i) largest = std::fmax(largest, std::fabs(factor.triangle[i * m + i]));
  const double tol = triangle_rounding(m, largest);
  // In one direction's terms the fit moves with a pivot d as d / (d^2 + lambda): from d = 0 it
  // is furthest at d = min(tol, sqrt(lambda)), so those two ends bound what the rounding leaves.
  const double root = std::sqrt(lambda);
  const double reach = std::fmin(tol, root);
  std::vector<double> at_zero = factor.triangle, at_reach = factor.triangle;
  for (int64_t i = 0; i < m; ++i) {
    const double d = factor.triangle[i * m + i];
    if (d == 0.0 || std::fabs(d) > tol) continue;
    at_zero[i * m + i] = 0.0;
    at_reach[i * m + i] = std::copysign(reach, d);
  }
  std::vector<double> T(element_count(m, m)), P(element_count(m, m)), R(element_count(m, q)), E(element_count(m, q)),
      C0(element_count(m, q)), C1(element_count(m, q));
  if (!ridge_on_triangle(at_zero.data(), m, root, factor.rhs.data(), q, T.data(), P.data(), R.data(), E.data(),
                         C0.data()) ||
      !ridge_on_triangle(at_reach.data(), m, root, factor.rhs.data(), q, T.data(), P.data(), R.data(), E.data(),
                         C1.data())) {
    return false;
  }
  // The margin of the floors: the fit keeps all but about a millionth of itself.
  constexpr double kShare = 0x1p-20;
  for (int64_t k = 0; k < q; ++k) {
    double moved = 0.0, size0 = 0.0, size1 = 0.0;
    for (int64_t a = 0; a < m; ++a) {
      const double c0 = C0[a * q + k], c1 = C1[a * q + k];
      moved += (c1 - c0) * (c1 - c0);
      size0 += c0 * c0;
      size1 += c1 * c1;
    }
    if (!(std::sqrt(moved) <= kShare * std::sqrt(std::fmax(size0, size1)))) return false;
  }
  return true;
}

qmx_status_t fit_ridge_from_rows(Context* ctx, const RidgeDualDesign& design, double lambda, RidgeMomentFit& fit,
                                 RidgeRowsFactor* factor) {
  if (!std::isfinite(lambda) || lambda < 0.0) {
    set_error(ctx, "sweep ridge lambda must be finite and >= 0");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const int64_t n = design.n_train, p = design.n_features, q = design.n_targets;
  RidgeRowsFactor own;
  RidgeRowsFactor& f = factor != nullptr ? *factor : own;
  // Once factored, the rows themselves are not read again (the caller may release them).
  if (n < 1 || p < 1 || q < 1 || (!f.ready && design.x_train.size() != element_count(n, p)) ||
      design.y_train.size() != element_count(n, q) || design.x_mean.size() != element_count(p, 1) ||
      design.y_mean.size() != element_count(q, 1) || design.x_scale.size() != element_count(p, 1)) {
    set_error(ctx, "sweep Ridge row design is inconsistent");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const auto failed = [&](qmx_status_t s) {
    set_error(ctx, "sweep ridge solve failed");
    return s;
  };
  if (!f.ready) {
    // A column the design left exactly zero (constant once centred) takes no part: coefficient
    // 0, the others those of the design without it, as on the moment route.
    f.kept.clear();
    for (int64_t j = 0; j < p; ++j) {
      for (int64_t i = 0; i < n; ++i) {
        if (design.x_train[static_cast<size_t>(i * p + j)] != 0.0) {
          f.kept.push_back(j);
          break;
        }
      }
    }
    const auto k = static_cast<int64_t>(f.kept.size());
    if (k > 0) {
      // Householder QR is stable column by column; with the rows taken largest first it is so
      // row by row (Powell and Reid; Cox and Higham): a far row leaves the others their digits,
      // and the fit does not depend on the order the rows came in.
      std::vector<double> size(static_cast<size_t>(n), 0.0);
      for (int64_t i = 0; i < n; ++i) {
        for (const int64_t j : f.kept) {
          size[i] = std::max(size[i], std::fabs(design.x_train[static_cast<size_t>(i * p + j)]));
        }
      }
      f.order.resize(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) f.order[i] = i;
      std::stable_sort(f.order.begin(), f.order.end(), [&](int64_t a, int64_t b) { return size[a] > size[b]; });
      const auto W_at = [&](int64_t r, int64_t c) {
        return design.x_train[static_cast<size_t>(f.order[r] * p + f.kept[c])];
      };
      // The penalty enters only after a QR of the rows, which every lambda of the design shares:
      // at least as many rows as columns, W = Q R and the Ridge fit on R with Q^T y; fewer, W =
      // R^T Q^T from the QR of W^T (k x n), whose reflections act on each row of W alone, the
      // coefficients b = Q c in the rows' span (|b| = |c|) and c the Ridge fit on R^T (n x n),
      // taken in reverse order of rows and columns so that it is upper triangular too.
      // Centred rows sum to zero: n of them span at most n - 1 directions, and the last
      // column of the transpose's QR is the others' span exactly. Its pivot is rounding, which
      // a small penalty would divide by: it is set to its exact 0, so that every penalty fits
      // only what the rows hold. n = k rows of that kind take the same form.
      f.wide = n < k || (design.x_centred && n == k);
      const int64_t m = f.wide ? n : k;
      f.triangle.assign(element_count(m, m), 0.0);
      f.rhs.resize(element_count(m, q));
      std::vector<double> column(static_cast<size_t>(n));
      if (f.wide) {
        f.Wt.resize(element_count(k, n));
        for (int64_t r = 0; r < n; ++r) {
          for (int64_t c = 0; c < k; ++c) f.Wt[c * n + r] = W_at(r, c);
        }
        f.q_tau.resize(static_cast<size_t>(n));
        if (const qmx_status_t s = qmx_householder_qr(f.Wt.data(), k, n, f.q_tau.data()); s != QMX_STATUS_OK) {
          return failed(s);
        }
        for (int64_t a = 0; a < n; ++a) {
          for (int64_t b = a; b < n; ++b) f.triangle[a * n + b] = f.Wt[(n - 1 - b) * n + (n - 1 - a)];
        }
        if (design.x_centred) f.triangle[0] = 0.0;
        for (int64_t r = 0; r < n; ++r) {
          for (int64_t t = 0; t < q; ++t) f.rhs[r * q + t] = design.y_train[static_cast<size_t>(f.order[n - 1 - r] * q + t)];
        }
      } else {
        // Every entry is written before the QR reads it: no zero fill of n x k values first.
        const auto W_owner = std::make_unique_for_overwrite<double[]>(element_count(n, k));
        double* W = W_owner.get();
        for (int64_t r = 0; r < n; ++r) {
          for (int64_t c = 0; c < k; ++c) W[r * k + c] = W_at(r, c);
        }
        std::vector<double> tau(static_cast<size_t>(k));
        if (const qmx_status_t s = qmx_householder_qr(W, n, k, tau.data()); s != QMX_STATUS_OK) {
          return failed(s);
        }
        for (int64_t a = 0; a < k; ++a) {
          for (int64_t b = a; b < k; ++b) f.triangle[a * k + b] = W[a * k + b];
        }
        for (int64_t t = 0; t < q; ++t) {
          for (int64_t r = 0; r < n; ++r) column[r] = design.y_train[static_cast<size_t>(f.order[r] * q + t)];
          if (const qmx_status_t s = qmx_apply_qt(W, n, k, tau.data(), column.data()); s != QMX_STATUS_OK) {
            return failed(s);
          }
          for (int64_t r = 0; r < k; ++r) f.rhs[r * q + t] = column[r];
        }
      }
    }
    f.ready = true;
  }
  const auto k = static_cast<int64_t>(f.kept.size());
  // Without a penalty such a column leaves the system singular, as every route finds it.
  if (lambda == 0.0 && k < p) return failed(QMX_STATUS_NUMERICAL_FAILURE);
  std::vector<double> beta(element_count(p, q), 0.0);
  if (k > 0) {
    const int64_t m = f.wide ? n : k;
    // T and P (m x m), R, E and C (m x q): the solve writes each before it reads it.
    const size_t square = element_count(m, m), block = element_count(m, q);
    if (f.work.size() < 2 * square + 3 * block) f.work.resize(2 * square + 3 * block);
    double* T = f.work.data();
    double* P = T + square;
    double* R = P + square;
    double* E = R + block;
    double* C = E + block;
    if (!ridge_on_triangle(f.triangle.data(), m, std::sqrt(lambda), f.rhs.data(), q, T, P, R, E, C)) {
      return failed(QMX_STATUS_NUMERICAL_FAILURE);
    }
    std::vector<double> full(static_cast<size_t>(f.wide ? k : 0));
    for (int64_t t = 0; t < q; ++t) {
      if (f.wide) {
        for (int64_t a = 0; a < n; ++a) full[a] = C[(n - 1 - a) * q + t];
        std::fill(full.begin() + n, full.end(), 0.0);
        apply_q(f.Wt.data(), k, n, f.q_tau.data(), full.data());
        for (int64_t col = 0; col < k; ++col) beta[static_cast<size_t>(f.kept[col] * q + t)] = full[col];
      } else {
        for (int64_t col = 0; col < k; ++col) beta[static_cast<size_t>(f.kept[col] * q + t)] = C[col * q + t];
      }
    }
  }
  fit = affine_fit_from_scaled(beta, p, q, design.x_mean, design.x_scale, design.y_mean);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core

#include "numerics/savgol_weights.hpp"

#include <cmath>
#include <cstdlib>

#include "core/alloc.hpp"
#include "core/c_scratch.hpp"
#include "numerics/qr.hpp"

namespace qmx::numerics {

namespace {

// Measured against exact rational weights, the error of this routine first passes 1e-11
// near degree 6 * sqrt(window) (and only above degree 27 for any window); 5 * sqrt(window)
// keeps a margin.
constexpr int64_t kDegreeSquaredPerWindow = 25;

// The per-position part of the work count, in units of the solves' window x (degree + 1)^2.
constexpr int64_t kPerPositionWork = 112;

}  // namespace

bool savgol_degree_in_reach(int64_t window, int64_t degree) noexcept {
  return degree * degree <= kDegreeSquaredPerWindow * window;
}

bool savgol_parameters_served(int64_t window, int64_t degree) noexcept {
  if (window < 1 || degree < 0 || !savgol_degree_in_reach(window, degree)) return false;
  // window x (degree + 1) x (degree + 113) <= budget, without forming a product that could
  // overflow: each factor is tested against what the budget leaves for it.
  const int64_t terms = degree + 1;
  if (terms > kSavgolWorkBudget || terms + kPerPositionWork > kSavgolWorkBudget / terms) return false;
  return window <= kSavgolWorkBudget / (terms * (terms + kPerPositionWork));
}

bool savgol_edge_comparison_served(int64_t window, int64_t degree) noexcept {
  if (!savgol_parameters_served(window, degree)) return false;
  // Served: window and degree + 2 are both below the budget, so these products fit in 64 bits.
  const int64_t terms = degree + 1;
  const int64_t work = window * terms * (terms + kPerPositionWork) + 2 * window * window * (terms + 1);
  return work <= kSavgolWorkBudget;
}

qmx_status_t check_savgol_degree(core::Context* ctx, const char* prefix, int32_t window, int32_t degree) noexcept {
  if (!savgol_degree_in_reach(window, degree)) {
    core::set_errorf(ctx,
                     "%sSavitzky-Golay polynomial degree %d is too high for accurate weights at window length %d",
                     prefix, degree, window);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (!savgol_parameters_served(window, degree)) {
    core::set_errorf(ctx,
                     "%sSavitzky-Golay window length %d with polynomial degree %d exceeds the work limit of window "
                     "length x (degree + 1) x (degree + 113) <= %lld",
                     prefix, window, degree, static_cast<long long>(kSavgolWorkBudget));
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

void savgol_legendre_basis(int64_t window, int32_t degree, double* B) noexcept {
  const int64_t p = int64_t{degree} + 1;
  const int64_t h = (window - 1) / 2;
  const double hd = h > 0 ? static_cast<double>(h) : 1.0;
  // (k + 1) P_{k+1} = (2k + 1) x P_k - k P_{k-1}.
  for (int64_t r = 0; r < window; ++r) {
    const double x = static_cast<double>(r - h) / hd;
    double* row = B + r * p;
    row[0] = 1.0;
    if (p > 1) row[1] = x;
    for (int64_t k = 1; k + 1 < p; ++k) {
      row[k + 1] = (static_cast<double>(2 * k + 1) * x * row[k] - static_cast<double>(k) * row[k - 1]) /
                   static_cast<double>(k + 1);
    }
  }
}

void savgol_legendre_derivatives(int64_t window, int32_t degree, int32_t deriv, double offset, double* D) noexcept {
  const int64_t p = int64_t{degree} + 1;
  const int64_t h = (window - 1) / 2;
  const double hd = h > 0 ? static_cast<double>(h) : 1.0;
  const double x = offset / hd;
  // The recurrence differentiated j times, with d/dm = (1 / h) d/dx folded into each row
  // (row j holds P_k^(j)(x) / h^j), so no power of h over- or underflows:
  // (k + 1) P_{k+1}^(j) = (2k + 1) (x P_k^(j) + j P_k^(j-1)) - k P_{k-1}^(j).
  for (int64_t j = 0; j <= deriv; ++j) {
    double* Dj = D + j * p;
    const double* below = j == 0 ? nullptr : Dj - p;
    Dj[0] = j == 0 ? 1.0 : 0.0;
    if (p > 1) Dj[1] = j == 0 ? x : (j == 1 ? 1.0 / hd : 0.0);
    for (int64_t k = 1; k + 1 < p; ++k) {
      const double lower = j == 0 ? 0.0 : static_cast<double>(j) * below[k] / hd;
      Dj[k + 1] = (static_cast<double>(2 * k + 1) * (x * Dj[k] + lower) - static_cast<double>(k) * Dj[k - 1]) /
                  static_cast<double>(k + 1);
    }
  }
}

int64_t savgol_weights_work_doubles(int64_t window, int32_t degree, int32_t deriv) noexcept {
  // B (window x p), tau and y (p each), the derivative table D ((deriv + 1) x p); past
  // 64 bits, a count no allocation can take.
  const int64_t p = int64_t{degree} + 1;
  int64_t cells = 0;
  int64_t table = 0;
  int64_t total = 0;
  if (!core::checked_mul(window, p, &cells) || !core::checked_mul(int64_t{deriv} + 1, p, &table) ||
      !core::checked_add(cells, table, &total) || !core::checked_add(total, 2 * p, &total)) {
    return INT64_MAX;
  }
  return total;
}

bool savgol_weights(int64_t window, int32_t degree, int32_t deriv, double scale, double* w) noexcept {
  const int64_t n = window;
  if (deriv > degree) {
    for (int64_t k = 0; k < n; ++k) w[k] = 0.0;
    return true;
  }
  const int64_t p = int64_t{degree} + 1;
  const int64_t d = deriv;
  const int64_t cells = n * p;  // the work space's size fits in 64 bits
  core::Scratch scratch(savgol_weights_work_doubles(n, degree, deriv), false);
  if (!scratch) return false;
  double* B = scratch.get();
  double* tau = B + cells;
  double* y = tau + p;
  double* D = y + p;

  savgol_legendre_basis(n, degree, B);
  savgol_legendre_derivatives(n, degree, deriv, 0.0, D);
  if (qmx_householder_qr(B, n, p, tau) != QMX_STATUS_OK) return false;

  // The weights are Q y with R^T y = scale * (the deriv-th derivatives of the basis at 0):
  // the minimum-norm solution of B^T w = that vector, without forming B^T B.
  const double* c = D + d * p;
  for (int64_t i = 0; i < p; ++i) {
    double acc = scale * c[i];
    for (int64_t k = 0; k < i; ++k) acc -= B[k * p + i] * y[k];
    y[i] = acc / B[i * p + i];
  }
  for (int64_t k = 0; k < n; ++k) w[k] = k < p ? y[k] : 0.0;
  // Q = H_0 H_1 ... H_{p-1}: the reflectors applied last to first.
  for (int64_t i = p - 1; i >= 0; --i) {
    if (tau[i] == 0.0) continue;
    double s = w[i];
    for (int64_t r = i + 1; r < n; ++r) s += B[r * p + i] * w[r];
    s *= tau[i];
    w[i] -= s;
    for (int64_t r = i + 1; r < n; ++r) w[r] -= B[r * p + i] * s;
  }
  return true;
}

bool savgol_weights_agree(const double* kept, const double* accurate, int64_t window) noexcept {
  double largest = 0.0;
  for (int64_t k = 0; k < window; ++k) largest = std::fmax(largest, std::fabs(accurate[k]));
  for (int64_t k = 0; k < window; ++k) {
    // Written so that a NaN in either array disagrees.
    if (!(std::fabs(kept[k] - accurate[k]) <= 1e-12 * largest)) return false;
  }
  return true;
}

}  // namespace qmx::numerics

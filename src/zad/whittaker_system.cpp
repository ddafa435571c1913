#include "zad/whittaker_system.hpp"

#include <cfloat>
#include <cmath>

#include "numerics/banded.hpp"

namespace qmx::core::zad {

namespace {

constexpr double kEps = 2.220446049250313e-16;  // 2^-52
constexpr double kTolerance = 1e-6;              // of max|x|, for every answer

// Largest |v_i|; infinite when some v_i is NaN or infinite.
double max_abs(const double* v, int64_t n) noexcept {
  double m = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double a = std::fabs(v[i]);
    if (!(a <= DBL_MAX)) return INFINITY;
    if (a > m) m = a;
  }
  return m;
}

// The banded LDL^T's backward error is at most 4.5 eps |L||D||L^T|, whose rows sum to at
// most 15 (1 + 6 lambda) (|l_ik| d_k |l_jk| is below sqrt(W_ii W_jj)); through W^-1, of
// infinity-norm below 5/3, that puts its answer within 128 eps (1 + 6 lambda) of itself.
double banded_error_factor(double lambda) noexcept { return 128.0 * kEps * (1.0 + 6.0 * lambda); }

}  // namespace

WhittakerSystem::WhittakerSystem(int64_t p, double lambda)
    : p_(p), lambda_(lambda), work_(static_cast<size_t>((6 + numerics::PenalisedSolver::kScratchPerValue) * p + 2)) {
  double* main = work_.data();
  double* off1 = main + p;
  double* off2 = off1 + p;
  ones_ = off2 + p;
  double* scratch = ones_ + p;
  residual_ = scratch + numerics::PenalisedSolver::kScratchPerValue * p;
  error_ = residual_ + p + 2;
  qmx_second_diff_penalty_pent5(p, main, off1, off2, lambda);
  for (int64_t i = 0; i < p; ++i) ones_[i] = 1.0;
  solver_ = numerics::PenalisedSolver(numerics::PenalisedSystem{p, lambda, 0.0, main, off1, off2}, scratch);
  // Every solve has the same unit weights, so W is factorised once.
  factored_ = solver_.factor(ones_) == QMX_STATUS_OK;
  // An answer is at most 5/3 max|x| in size, so the factor times that must stay in tolerance.
  banded_suffices_ = factored_ && banded_error_factor(lambda) * (5.0 / 3.0) <= kTolerance;
}

qmx_status_t WhittakerSystem::solve(const double* x, double* z) noexcept {
  solver_.set_row(x);
  return solver_.solve_factored(x, z);
}

qmx_status_t WhittakerSystem::finish(const double* x, double* z) noexcept {
  solver_.set_row(x);
  return solver_.finish(x, z);
}

bool WhittakerSystem::accurate(const double* x, const double* z) noexcept {
  const int64_t p = p_;
  const double x_size = max_abs(x, p);
  if (!(x_size > 0.0)) return x_size == 0.0 && max_abs(z, p) == 0.0;
  // x and z are taken scaled by a power of two, exactly, so that no row is too large for
  // the residual; x then spans [0.5, 1).
  int exponent = 0;
  std::frexp(x_size, &exponent);
  const double unit = std::ldexp(1.0, -exponent);
  // s = D z padded with two zeros on each side, then r = x - z - lambda D^T s in its place
  // (r_i reads s_i .. s_{i+2}, none of which a later r_j needs).
  double* s = residual_;
  s[0] = s[1] = s[p] = s[p + 1] = 0.0;
  for (int64_t k = 0; k + 2 < p; ++k) s[k + 2] = (z[k] * unit - 2.0 * (z[k + 1] * unit)) + z[k + 2] * unit;
  const double smax = max_abs(s, p + 2);
  double* r = residual_;
  for (int64_t i = 0; i < p; ++i) {
    r[i] = (x[i] * unit - z[i] * unit) - lambda_ * ((s[i + 2] - 2.0 * s[i + 1]) + s[i]);
  }
  // The error's own solve: a banded answer, refined or not, is off by at most
  // banded_error_factor of itself; the stable solve answers only for kTolerance max|r|,
  // which a residual of lambda-sized rounding can make large.
  bool banded = banded_suffices_;
  if (banded) {
    qmx_banded5_solve_into(lower(), pivots(), p, r, error_);
  } else {
    if (solve(r, error_) != QMX_STATUS_OK) return false;
    banded = solver_.kept_banded();
  }
  const double error = max_abs(error_, p);
  const double solve_error = banded ? banded_error_factor(lambda_) * error : kTolerance * max_abs(r, p);
  // The residual's rounding: each difference s_k is off by at most 4 eps max|z|, which
  // reaches the error through W^-1 lambda D^T (of 2-norm at most sqrt(lambda) / 2); the
  // rest is at most 6 eps (lambda max|s| + max|x| + max|z|) an entry, through W^-1.
  const double xmax = x_size * unit;
  const double zmax = max_abs(z, p) * unit;
  const double rounding =
      kEps * (2.0 * std::sqrt(lambda_ * static_cast<double>(p)) * zmax + 10.0 * (lambda_ * smax + xmax + zmax));
  return error + solve_error + rounding <= kTolerance * xmax;
}

}  // namespace qmx::core::zad

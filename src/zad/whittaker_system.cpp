#include "zad/whittaker_system.hpp"

#include "numerics/banded.hpp"

namespace qmx::core::zad {

namespace {

// Doubles of the integrated check's scratch per value of the row.
constexpr int64_t kCheckPerValue = 6;

}  // namespace

WhittakerSystem::WhittakerSystem(int64_t p, double lambda)
    : work_(static_cast<size_t>((4 + numerics::PenalisedSolver::kScratchPerValue + kCheckPerValue) * p)),
      p_(p),
      lambda_(lambda) {
  double* main = work_.data();
  double* off1 = main + p;
  double* off2 = off1 + p;
  double* ones = off2 + p;
  double* scratch = ones + p;
  qmx_second_diff_penalty_pent5(p, main, off1, off2, lambda);
  for (int64_t i = 0; i < p; ++i) ones[i] = 1.0;
  second_bound_ = numerics::second_difference_bound(ones, p, lambda, 0.0, 1.0);
  solver_ = numerics::PenalisedSolver(numerics::PenalisedSystem{p, lambda, 0.0, main, off1, off2}, scratch);
  // Every solve has the same unit weights, so W is factorised once.
  factored_ = solver_.factor(ones) == QMX_STATUS_OK;
  // An answer is at most 5/3 max|x| in size, so the proven factor times that must stay in
  // tolerance.
  banded_suffices_ = factored_ && numerics::PenalisedSolver::constant_weight_error_factor(lambda) * (5.0 / 3.0) <=
                                     numerics::kTolerance;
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
  solver_.set_row(x);
  return solver_.accurate(x, z);
}

bool WhittakerSystem::shown_accurate(const double* x, const double* z) noexcept {
  if (accurate(x, z)) return true;
  const double size = numerics::max_abs(x, p_);
  if (!(size > 0.0)) return false;
  const double* ones = work_.data() + 3 * p_;
  double* scratch = work_.data() + (4 + numerics::PenalisedSolver::kScratchPerValue) * p_;
  return numerics::integrated_bound(ones, x, z, nullptr, p_, lambda_, 0.0, second_bound_, scratch) <=
         numerics::kTolerance * size;
}

}  // namespace qmx::core::zad

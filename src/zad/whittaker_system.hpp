// The Whittaker smoother's system W z = x of the ZAD operator, W = I + lambda D^T D with D the
// (p - 2) x p second difference, for rows of p >= 3 values. Its solves are the penalised
// solver's with unit weights: within 1e-6 max|x| of the exact solution at any finite
// lambda, the banded LDL^T's bits wherever that answer is shown accurate. Past lambda near 1e10
// that factorisation, like the dense elimination, loses the straight line the penalty
// leaves free.
#pragma once

#include <cstdint>
#include <vector>

#include "numerics/penalised_solve.hpp"
#include "virazo/common.h"

namespace qmx::core::zad {

class WhittakerSystem {
 public:
  // p at least 3 and lambda above 0. Throws std::bad_alloc.
  WhittakerSystem(int64_t p, double lambda);
  // Whether the banded LDL^T of W, lower() and pivots() (as qmx_banded5_factor_into
  // writes them), is within 1e-6 max|x| for every x: lambda up to about 3e6, where the
  // factors' backward error bounds its answers' error. Many right-hand sides can then be
  // solved together with those factors.
  bool banded_suffices() const noexcept { return banded_suffices_; }
  // Whether the banded LDL^T of W exists (no zero pivot), for finish() to judge.
  bool factored() const noexcept { return factored_; }
  const double* lower() const noexcept { return solver_.lower(); }
  const double* pivots() const noexcept { return solver_.pivots(); }
  WhittakerSystem(const WhittakerSystem&) = delete;
  WhittakerSystem& operator=(const WhittakerSystem&) = delete;

  // z = W^-1 x for p values x; z must not overlap x. 0, or 7 when the system is singular
  // to working precision.
  qmx_status_t solve(const double* x, double* z) noexcept;
  // The same answer as solve(x, z), bit for bit, for z already holding the banded solve of
  // x with lower() and pivots() (when factored()): kept, refined or redone as solve would.
  // W is factorised once, so many x (columns solved side by side) share it.
  qmx_status_t finish(const double* x, double* z) noexcept;
  // finish's first check for `width` such columns side by side (x and z p x width,
  // row-major): kept[j] when finish would leave column j of z as it is; the others still
  // need finish. `work` holds measure_scratch(width) doubles.
  int64_t measure_scratch(int64_t width) const noexcept { return solver_.measure_scratch(width); }
  void measure_columns(const double* x, const double* z, int64_t width, double* work, bool* kept,
                       simd::Isa isa) const noexcept {
    solver_.measure_columns(x, x, z, width, work, kept, isa);
  }

  // Whether z, from some other solve of W z = x, is shown within 1e-6 max|x| of the exact
  // solution by the check the solver makes of its own banded answers (W's smallest
  // eigenvalue is at least 1).
  bool accurate(const double* x, const double* z) noexcept;

  // Whether z, a candidate that need not come from any solve (an answer with values held
  // at the largest double), is shown within 1e-6 max|x| of the exact solution: by accurate()
  // or, where W is too stiff for its factors to show it, by the integrated check, which needs
  // none. x as the operator solves it, max|x| in [0.5, 1) (or 0).
  bool shown_accurate(const double* x, const double* z) noexcept;

 private:
  std::vector<double> work_;  // penalty bands, unit weights, solver scratch, check scratch
  int64_t p_;
  double lambda_;
  double second_bound_;  // of the integrated check, for W's smallest eigenvalue of at least 1
  bool factored_;
  bool banded_suffices_;
  numerics::PenalisedSolver solver_;
};

}  // namespace qmx::core::zad

// A chain of strict-linear operators applied in double-double arithmetic (about 106 bits):
// the value the chain gives the stored doubles, far inside the rounding that the doubles'
// own route leaves, so that an output the doubles computed can be told from the rounding of
// computing it. The taps are the operators' own (doubles); the detrend's abscissae and the
// Whittaker system are formed exactly. Past lambda 2^20 the Whittaker solve is refined
// against its residual taken in the same arithmetic, whose penalty part leaves the free
// straight line alone, so its error stays far below the doubles' own (at lambda 1e14 too).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "numerics/rounding_bounds.hpp"
#include "sweep/operator_bank.hpp"

namespace qmx::core::zad {

class CompensatedChain {
 public:
  using Real = numerics::DoubleDouble;

  // The chain's operators for rows of p values; entries of other kinds (an encoding node)
  // are skipped. ok() is false when an operator does not build for p (its own transform
  // refuses it first).
  CompensatedChain(std::span<const OperatorEntry> ops, int64_t p);
  bool ok() const noexcept { return ok_; }

  // The chain applied to the row x (p doubles) into `out` (p values).
  void apply(const double* x, Real* out);
  // The chain applied to a row of p values in place.
  void apply(Real* row);

  // M itself (p x p, row-major, row r the chain applied to the r-th unit row), each entry
  // rounded to a double.
  std::vector<double> operator_matrix();

  // The diagonal of M^T S M (M the chain's p x p matrix, x -> x M) of a symmetric S (p x p,
  // row-major), each rounded to a double.
  std::vector<double> quadratic_diagonal(const std::vector<double>& S);

 private:
  struct Step {
    enum Kind { kKernel, kZero, kDetrend, kWhittaker } kind = kKernel;
    std::vector<double> taps;     // kernel
    int64_t k = 0;                // detrend basis columns
    std::vector<Real> V, Ginv;    // detrend: p x k basis, k x k inverse normal matrix
    double lambda = 0.0;          // Whittaker
    std::vector<Real> e, f, dinv;  // Whittaker LDL^T: sub-diagonals and reciprocal pivots
    int refinements = 0;
  };

  void apply_step(const Step& s, Real* row);
  void whittaker_solve(const Step& s, const Real* x, Real* z);

  std::vector<Step> steps_;
  int64_t p_ = 0;
  bool ok_ = true;
  std::vector<Real> a_, b_, c_;  // row scratch
};

}  // namespace qmx::core::zad

// What a chain's output carries of the rounding of applying the chain to X. A chain whose
// exact output is zero in some column (a derivative of a detrended short row, a detrend that
// interpolates) leaves the transform's rounding there, a few units of the row's size: a fit
// centres and scales it to unit spread as if it were signal, and its value moves with the
// rows' order. Such a column is judged against the rounding the chain's application carries,
// from the rows it was applied to, and cleared to the exact zero.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "sweep/moment_stats.hpp"
#include "sweep/operator_bank.hpp"

namespace qmx::core::zad {

// A bound on how far the chain stretches a row, and the roundings on its longest path: the
// value a chain writes at (i, k) is within rounding_level(gross |x_i|_max, roundings) of its
// exact value. `exact` when every operator is the identity (nothing is rounded). Entries of
// other kinds (an encoding node) are skipped; parameters are the checked ones of a chain
// that has just been applied.
struct ChainRounding {
  double gross = 1.0;
  int64_t roundings = 0;
  bool exact = true;
};
ChainRounding chain_rounding(std::span<const OperatorEntry> ops, int64_t p);

// `out` (n x p, row-major) is the chain applied to the rows `row(i, j)`, whose largest
// magnitude is `top`. Every column whose every value is within the rounding the chain's
// application to its row carries (each operator's taps, basis or system taken by magnitude,
// in the row's own units column by column) is set to the exact zero. A pass over `out`
// against the bound of `top` finds the candidates; the value-by-value bound runs only for
// them.
template <class Row>
void clear_rounding_columns(std::span<const OperatorEntry> ops, int64_t n, int64_t p, double top, Row row,
                            double* out);

// The two passes: the candidate columns (not yet zero, every value within the bound of the
// rows' largest magnitude `top`; false when there is none), then the bound of each value
// from the rows' magnitudes `magnitude` (n x p, overwritten) for the candidates.
bool rounding_column_candidates(const ChainRounding& r, int64_t n, int64_t p, double top, const double* out,
                                std::vector<uint8_t>& candidate);
void clear_candidate_columns(std::span<const OperatorEntry> ops, const ChainRounding& r, int64_t n, int64_t p,
                             std::vector<double>& magnitude, const std::vector<uint8_t>& candidate, double* out);

// The same judgement on moment records: `all` and `folds` are the chain's transforms of the
// records whose whole-rows record is `input`. A column whose transformed sum of squares
// (about the shift) is within the rounding of forming it from `input` through the chain
// is cleared to the exact zero in `all` and every fold record, and their centred parts are
// rebuilt.
void clear_rounding_moment_columns(std::span<const OperatorEntry> ops, const MomentStats& input, MomentStats& all,
                                   std::vector<MomentStats>& folds);

template <class Row>
void clear_rounding_columns(std::span<const OperatorEntry> ops, int64_t n, int64_t p, double top, Row row,
                            double* out) {
  if (n < 1 || p < 1) return;
  const ChainRounding r = chain_rounding(ops, p);
  if (r.exact) return;
  std::vector<uint8_t> candidate;
  if (!rounding_column_candidates(r, n, p, top, out, candidate)) return;
  std::vector<double> magnitude(static_cast<size_t>(n * p));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < p; ++j) magnitude[i * p + j] = std::fabs(row(i, j));
  }
  clear_candidate_columns(ops, r, n, p, magnitude, candidate, out);
}

}  // namespace qmx::core::zad

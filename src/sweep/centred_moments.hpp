// Which columns of a moment record are constant once centred. A centred moment
// cxx(k, k) = xtx(k, k) - (x_sum[k] x_sum[k]) (1/n) is formed from the record's sums about its
// reference row, a row of the data. A column constant over the data equals that row in every
// row, so its sums, and its centred moment, are exactly zero. A column constant over a
// training fold but not over the data (its one other value held out) is not: its sums are
// the full ones less the held-out ones, and its centred moment comes out as the rounding of
// those sums, its scale as noise, and a fit scaled by it divides by noise. A centred moment
// within the rounding its sums carry is that of a column constant once centred: its centred
// row and column are exactly zero, its scale is 1, and its coefficient is 0 (the fit of the
// other columns is the fit without it). An exact zero always lies within the bound.
//
// The rounding is bounded from how the sums were formed: sums over the record's rows in
// order (a sum of n products is within gamma_n of the sum of their magnitudes, Higham's dot
// product bound, and sum |x| <= sqrt(n sum x^2)), or, for a training fold downdated as full
// minus held-out, the rounding of both records' sums plus that of the subtraction. The
// centring itself (a product, a reciprocal, a product and a difference) adds its own few
// roundings. A column constant in exact arithmetic always lies within the bound; a column
// within it has a centred moment at most twice the bound, which the record cannot resolve.
// The sums are those of the record's deviations from its reference row as the record holds
// them, so the bound is in the units of the column's spread, not of its offset.
#pragma once

#include <cstdint>
#include <vector>

#include "sweep/moment_stats.hpp"

namespace qmx::core {

// Per column, 1 where the column is constant once centred; empty when no column is, so that
// a record of ordinary data takes the paths it always took.
using ConstantColumns = std::vector<char>;

// Bounds on the absolute rounding error of one column's sum of squares (the X'X diagonal)
// and of its column sum, both about the record's reference row.
struct RawSumRounding {
  double squares = 0.0;
  double sum = 0.0;
};

// The rounding of a column's sums accumulated over `rows` rows in order, `raw` being the
// computed sum of squares (gradual underflow included: each square may lose 2^-1075 more).
RawSumRounding accumulated_rounding(double raw, int64_t rows) noexcept;

// The rounding of the differences full - held_out of such sums, given the computed
// differences: both records' rounding plus that of each subtraction.
RawSumRounding downdated_rounding(const RawSumRounding& full, const RawSumRounding& held_out, double raw_difference,
                                  double sum_difference) noexcept;

// Whether `centred`, formed as raw - (sum sum) (1/n) from a raw sum of squares and a column
// sum of n rows carrying `rounding`, lies within the rounding it carries. A NaN is not, nor is
// anything when the bound itself leaves the doubles.
bool centred_moment_vanished(double centred, double sum, int64_t n, const RawSumRounding& rounding) noexcept;

// A diagonal read in place: entry k at data[k * stride], of a record over `rows` rows.
struct MomentDiagonal {
  const double* data = nullptr;
  int64_t stride = 1;
  int64_t rows = 0;
};

// The columns of a record of n rows and p columns (column sums x_sum and X'X diagonal `raw`,
// both about the reference row, centred diagonal `centred`) that are constant once centred. Without `held_out` the raw sums
// were accumulated over the record's own rows; with it, they are those of `full` less those of
// `held_out`, each accumulated over its rows (the record's own `raw` then holds the computed
// differences).
ConstantColumns constant_centred_columns(int64_t n, int64_t p, const double* x_sum, MomentDiagonal raw,
                                         MomentDiagonal centred, const MomentDiagonal* full = nullptr,
                                         const MomentDiagonal* held_out = nullptr);

// For a record whose sums were accumulated over its own rows (compute_moments,
// compute_moments_subset). Empty when the record's sizes do not match.
ConstantColumns constant_centred_columns(const MomentStats& stats);

// For a training record `train` = subtract_moments(full, held_out).
ConstantColumns constant_centred_columns(const MomentStats& train, const MomentStats& full,
                                         const MomentStats& held_out);

// The columns kept when `constant` marks some (all p when it is empty), in order.
std::vector<int64_t> kept_columns(const ConstantColumns& constant, int64_t p);

}  // namespace qmx::core

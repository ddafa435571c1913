// What centring leaves in a column, and the size of centred data against which a fit's
// rounding is judged (see numerics::constant_once_centred and numerics::centring_share).
#pragma once

#include <cstdint>

#include "core/c_scratch.hpp"

namespace qmx::numerics {

// The norm of column j of the row-major rows x cols matrix X from its sum of squares `ss`
// when that kept its bits, else summed again in the column's own unit.
double column_norm_from_squares(const double* X, int64_t rows, int64_t cols, int64_t j, double ss) noexcept;

// Whether every row of the row-major rows x cols X equals its first, value for value: its
// exactly centred values are all zero, whatever the means' rounding leaves of them.
bool rows_all_equal(const double* X, int64_t rows, int64_t cols) noexcept;

// Makes exactly zero every column of the centred rows x cols X (means `mean`, centred sums
// of squares `ss`) that is constant once centred, its sum of squares set to 0 and, when
// `constant` is given, its entry set to 1. Returns whether any column was zeroed.
bool zero_constant_columns(double* X, int64_t rows, int64_t cols, const double* mean, double* ss,
                           char* constant) noexcept;

// The size of a centred column for rounding levels: its centred norm and what centring
// rounded off it (mean over the column's scale when it is scaled), in quadrature.
double centred_column_size(double centred_norm, double mean, int64_t rows) noexcept;

// zero_constant_columns, then each column's size for rounding levels (centred_column_size of
// its centred norm; 0 for a column constant once centred) into `sizes`, which may be `ss`.
// Returns whether any column was zeroed.
bool size_centred_columns(double* X, int64_t rows, int64_t cols, const double* mean, double* ss, double* sizes,
                          char* constant) noexcept;

// The size of centred data for rounding levels: the centred values' norm and what centring
// rounded off each column, in quadrature; and the bound on that rounding (a column's values
// all off by the rounding of its mean: a direction of its own along the ones, which no
// component of the data is).
struct CentredSize {
  double norm = 0.0;
  double centring = 0.0;
};

// A column-centred copy of the row-major n x p X (each column's sum / n subtracted); null
// when it cannot be allocated. With `size`, the copy's CentredSize is written there; with
// `mean`, the p means.
core::Scratch centred_copy(const double* X, int64_t n, int64_t p, CentredSize* size = nullptr,
                           double* mean = nullptr) noexcept;

// The model core's measure of a score on centred n x p data of size `size`: the rounding
// level after n + p sums and 4 roundings per component before it (component j, zero-based),
// beside what centring rounded off. A score of component j within it is one the data do not
// hold.
double centred_score_level(const CentredSize& size, int64_t n, int64_t p, int64_t j) noexcept;

}  // namespace qmx::numerics

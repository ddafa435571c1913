// Training records that keep their digits where a row lies far from the rest: the measure of
// what a subtraction of records leaves, the merge of two records, and where a data set's fold
// records take their sums once a subtraction would lose digits.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "sweep/moment_stats.hpp"
#include "virazo/common.h"

namespace qmx::core {

// A subtraction keeps the digits of the record it leaves where, for every column of X and of
// Y, the sums it subtracts from (the full record's sum of squares about its shift, the raw one
// about the origin) are at most this many times the result's own (its sum of squares about
// its mean, the raw one about the origin): it loses at most ten of the result's bits. Folds of
// ordinary rows leave n_t / n of the spread, less the first row's distance from the mean; a
// row far from the rest (an outlier, a standard, a row in other units) held out, or taken as
// the shift of rows that lack it, leaves the result a vanishing part of what was subtracted.
inline constexpr double kSubtractionSpread = 0x1p10;

// Whether every training record all - held_out[f] of records about the same shifts keeps its
// digits (kSubtractionSpread), read from the records' diagonals and column sums alone.
bool fold_subtractions_keep_digits(const MomentStats& all, const std::vector<MomentStats>& held_out);

// The same for one training record `left` formed from `full` (full's X'X in full_xtx, p x p;
// the diagonal of left's, about its shift, at left_diagonal[k * stride]).
bool subtraction_keeps_digits(const MomentStats& full, const double* full_xtx, const MomentStats& left,
                              const double* left_diagonal, int64_t stride);

// The statistics of the rows of `a` and of `b` together, about their mean (the origin on a side
// where a's sums are about it): each record's sums moved onto that point, then added (the
// pairwise update of Chan, Golub and LeVeque). No sum about a point far from the rows it sums
// enters where each record's shift lies among its own rows. 1 with "moment merge received
// inconsistent records" for records of other sizes or sides.
qmx_status_t merge_moments(Context* ctx, const MomentStats& a, const MomentStats& b, MomentStats& out);

// Where the records of a data set's folds take their sums once a subtraction would lose
// digits: every record about its own rows (a subset about its first listed row, then about
// its mean), so that a training record merged from the other folds' ones sums no row's
// distance from a point outside it.
inline SumsAbout own_rows(SumsAbout about) {
  about.listed_first = true;
  about.own_mean = true;
  return about;
}

}  // namespace qmx::core

// What a chain's output carries of the rounding of applying the chain to X. A chain whose
// exact output is zero in some column (a derivative of a detrended short row, a detrend that
// interpolates) leaves the transform's rounding there, a few units of the row's size: a fit
// centres and scales it to unit spread as if it were signal, and its value moves with the
// rows' order. Such a column is cleared to the exact zero, but only where the chain's exact
// output on the stored values, evaluated again in double-double arithmetic, lies within the
// rounding the values carry (their own units through the chain, each operator taken by
// magnitude at its own size). An a-priori bound only picks the columns worth evaluating: a
// Whittaker step at a large lambda, stretched by its system's condition, would otherwise take
// the small values it leaves (real ones, which a difference or a detrend brings out) for
// rounding.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sweep/moment_stats.hpp"
#include "sweep/operator_bank.hpp"

namespace qmx::core::zad {

// Bounds on how far the chain stretches a row, and the roundings on its longest path: the
// value a chain writes at (i, k) is within rounding_level(gross |x_i|_max, roundings) of its
// exact value, and that exact value is at most `size` |x_i|_max (each Whittaker solve taken
// at its smoother's size, not its system's condition). `exact` when every operator is the
// identity (nothing is rounded). Entries of other kinds (an encoding node) are skipped;
// parameters are the checked ones of a chain that has just been applied.
struct ChainRounding {
  double gross = 1.0;
  double size = 1.0;
  int64_t roundings = 0;
  bool exact = true;
};
ChainRounding chain_rounding(std::span<const OperatorEntry> ops, int64_t p);

// The per-row work of the column judgement: the chain's exact output on a row and the
// rounding its values carry there (defined in the source).
class RowJudge;
struct RowJudgeDeleter {
  void operator()(RowJudge* judge) const noexcept;
};
using RowJudgePtr = std::unique_ptr<RowJudge, RowJudgeDeleter>;

// The columns worth evaluating (`open`, not yet zero, every value within the a-priori bound of
// the sizes' largest value `top`; false when there is none), the judge of a chain (null
// when an operator does not build), and the judgement of one row: `open` keeps the columns
// whose exact output on the row x (p values, whose values carry rounding of sizes w,
// overwritten) lies within what the doubles carry of it: that rounding through the chain,
// or the error of the doubles' own output `computed`, where that is larger. `extra` counts
// roundings the values carry beyond their own storage (a centring, a scatter correction).
bool rounding_column_candidates(const ChainRounding& r, int64_t extra, int64_t n, int64_t p, double top,
                                const double* out, std::vector<int64_t>& open);
RowJudgePtr make_row_judge(std::span<const OperatorEntry> ops, int64_t p, const ChainRounding& r, int64_t extra);
void narrow_to_rounding(RowJudge& judge, const double* x, double* w, const double* computed,
                        std::vector<int64_t>& open);

// `out` (n x p, row-major) is the chain applied to the rows value(i, j), whose values carry
// rounding of sizes size(i, j) (at least |value(i, j)|; `extra` as above), the largest of
// them `top`. Every column whose exact output lies within what the doubles carry of it on
// every row is set to the exact zero.
template <class Value, class Size>
void clear_rounding_columns(std::span<const OperatorEntry> ops, int64_t n, int64_t p, double top, int64_t extra,
                            Value value, Size size, double* out) {
  if (n < 1 || p < 1) return;
  const ChainRounding r = chain_rounding(ops, p);
  if (r.exact) return;
  std::vector<int64_t> open;
  if (!rounding_column_candidates(r, extra, n, p, top, out, open)) return;
  const RowJudgePtr judge = make_row_judge(ops, p, r, extra);
  if (!judge) return;
  std::vector<double> x(static_cast<size_t>(p)), w(static_cast<size_t>(p));
  for (int64_t i = 0; i < n && !open.empty(); ++i) {
    for (int64_t j = 0; j < p; ++j) {
      x[j] = value(i, j);
      w[j] = size(i, j);
    }
    narrow_to_rounding(*judge, x.data(), w.data(), out + i * p, open);
  }
  for (const int64_t k : open) {
    for (int64_t i = 0; i < n; ++i) out[i * p + k] = 0.0;
  }
}

// Whether the chain output `out` (n x p) of rows whose values carry rounding of sizes
// size(i, j) (`top`, `extra` as above) varies across the rows by no more than that rounding
// carried through the chain, in every column: such an output holds nothing a fit can use.
// The first form finds whether every value lies within the a-priori bound of the first row
// (false when some value does not); the second measures the rounding of every value for
// the rows' sizes `sizes` (n x p, overwritten).
bool spread_candidate(const ChainRounding& r, int64_t extra, int64_t n, int64_t p, double top, const double* out);
bool spread_within_rounding(std::span<const OperatorEntry> ops, const ChainRounding& r, int64_t extra, int64_t n,
                            int64_t p, std::vector<double>& sizes, const double* out);

template <class Size>
bool varies_within_rounding(std::span<const OperatorEntry> ops, int64_t n, int64_t p, double top, int64_t extra,
                            Size size, const double* out) {
  if (n < 1 || p < 1) return false;
  const ChainRounding r = chain_rounding(ops, p);
  if (!spread_candidate(r, extra, n, p, top, out)) return false;
  std::vector<double> sizes(static_cast<size_t>(n * p));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < p; ++j) sizes[i * p + j] = size(i, j);
  }
  return spread_within_rounding(ops, r, extra, n, p, sizes, out);
}

// The same judgement on moment records: `all` and `folds` are the chain's transforms of the
// records whose whole-rows record is `input`. A column whose transformed sum of squares
// (about the shift), evaluated again in double-double arithmetic from `input`'s sums, is
// within what the doubles carry of it (the rounding of forming those sums, the rows' share
// of the chain's, or the error of `all`'s own value) is cleared to the exact zero in `all`
// and every fold record, and their centred parts are rebuilt.
void clear_rounding_moment_columns(std::span<const OperatorEntry> ops, const MomentStats& input, MomentStats& all,
                                   std::vector<MomentStats>& folds);

}  // namespace qmx::core::zad

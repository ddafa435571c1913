// What every variable-selection method shares: the opening checks, the column copy, the
// cross-validated subset score, the coefficient score, the SplitMix64 draws, the ranking
// order and the failure wrapper. Routines that report take the method's message name
// ("CARS", "SCARS", ...) and put it into their texts, so each method reads as its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <utility>
#include <vector>

#include "core/boundary.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "models/model.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/rounding_bounds.hpp"
#include "rng/splitmix64.hpp"
#include "virazo/common.h"

namespace qmx::core::selection {

// Empties a result vector and gives its storage back.
template <class T>
void release(std::vector<T>& v) noexcept {
  std::vector<T>().swap(v);
}

// ---------------------------------------------------------------- checks

// The opening of every method with a validation plan, in contract order: X view and type
// (F64 or F32), Y view and type, "<method> matrices must be non-empty", X rows against Y
// rows, the plan's sample count against X rows, "<method> requires at least one
// validation fold".
qmx_status_t check_request(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                           const ValidationPlan& plan, const char* method);
// The same for methods without a plan: views, non-empty, X rows against Y rows.
qmx_status_t check_request(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, const char* method);
// The plan's sample count against X rows, for methods whose fold-count rule is their own.
qmx_status_t check_plan_rows(Context& ctx, const ValidationPlan& plan, int64_t x_rows);

// The configuration's component count in [1, p].
qmx_status_t check_n_components(Context& ctx, const Config& config, int64_t p);
// An iteration count of at least 1.
qmx_status_t check_n_iterations(Context& ctx, int n_iterations);
// A subset-size bound in [n_components, p].
qmx_status_t check_min_features(Context& ctx, int min_features, int n_components, int64_t p);
// Result records keep counts in 32 bits: every listed extent must fit.
qmx_status_t check_result_storage(Context& ctx, std::initializer_list<int64_t> extents, const char* method);

// ---------------------------------------------------------------- copies

// The n x k subset matrix X[:, subset], row-major doubles, tested while it is copied: an
// index out of range at position j is reported unless an earlier column held a NaN or
// infinity, and the other way round. On failure `out` holds nothing useful.
qmx_status_t copy_columns(Context& ctx, const qmx_matrix_view_t& X, const std::vector<int64_t>& subset,
                          const char* method, std::vector<double>& out);

// X[rows, cols] row-major, each row index, column index and value tested in reading order;
// texts begin with `prefix` ("SCARS sampled": "SCARS sampled matrix must not be empty",
// "... row index out of range", "... X contains NaN or Inf").
qmx_status_t copy_rows_columns(Context& ctx, const qmx_matrix_view_t& X, const std::vector<int64_t>& rows,
                               const std::vector<int64_t>& cols, const char* prefix, std::vector<double>& out);

// Every column of the listed rows of `view`, tested as copied; `name` heads the texts
// ("%s row selection shape is too large", "%s row index out of range", "%s contains NaN or Inf").
qmx_status_t copy_rows_checked(Context& ctx, const qmx_matrix_view_t& view, const std::vector<int64_t>& rows,
                               const char* name, std::vector<double>& out);

// ---------------------------------------------------------------- scores

// The subset score: the RMSE of the configured model's out-of-fold predictions over the
// plan, pooled over all n * q values, on X's `subset` columns. Lower is better.
qmx_status_t subset_rmse(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                         const ValidationPlan& plan, const std::vector<int64_t>& subset, const char* method,
                         double& rmse);

// The subset score with the components the subset holds, for searches that score subsets of
// their own drawing. A subset can hold fewer components than asked, or one of the plan's
// training folds can on it: a constant column, one constant but for a row the fold lacks,
// columns in units that leave the next direction within rounding. The cross-validation then
// refuses a component (7); the count is lowered one at a time until every fold serves it, and a
// subset that holds none is left out (+infinity). A training fold of fewer rows than the count
// (or a subset narrower than it) would refuse it outright (1): the score starts at the count the
// fold's shape allows instead. A count is lowered only once the whole data are known to hold
// the asked one (a plain fit at it, once): otherwise the count is past the data, and the whole
// data's refusal is the selection's. Subsets that serve the count they are given score exactly
// as subset_rmse scores them. Methods that also fit a subset for its coefficients take the same
// rule there: the subset is fitted at the count it holds.
class HeldSubsetScore {
 public:
  HeldSubsetScore(const Config& asked, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                  const ValidationPlan& plan, const char* method) noexcept;

  // For a caller that has fitted the whole data at the asked count itself (all of X's columns
  // against all of Y's rows).
  void whole_data_hold() noexcept { whole_held_ = true; }

  // 0 once the whole data hold the asked count (a plain fit at it, made once); else the whole
  // fit's refusal, which ends the selection.
  qmx_status_t whole_data(Context& ctx);

  // The score of `subset` at `config`'s count (the asked one, or one the method lowered to the
  // subset's width), lowered further where the subset holds fewer.
  qmx_status_t operator()(Context& ctx, const Config& config, const std::vector<int64_t>& subset, double& rmse);
  qmx_status_t operator()(Context& ctx, const std::vector<int64_t>& subset, double& rmse) {
    return (*this)(ctx, asked_, subset, rmse);
  }

  // The same score of a subset matrix the caller has copied already (n x k, row-major
  // doubles), for methods whose one copy also serves a fit.
  qmx_status_t score_copied(Context& ctx, const Config& config, const qmx_matrix_view_t& subset, double& rmse);

  // The coefficient score of every column of a copied subset matrix (compute_subset_scores)
  // against `Y` (the caller's, or the rows of it that go with the subset's rows), fitted at
  // `config`'s count and lowered where the subset holds fewer. A subset that holds no component
  // fits nothing but the intercept: every score 0. Subsets that serve the count score exactly
  // as compute_subset_scores scores them.
  qmx_status_t coefficient_scores(Context& ctx, const Config& config, const qmx_matrix_view_t& subset,
                                  const qmx_matrix_view_t& Y, std::vector<double>& scores);
  // The same of X's `subset` columns (copied and checked here) against the caller's Y.
  qmx_status_t coefficient_scores(Context& ctx, const Config& config, const std::vector<int64_t>& subset,
                                  std::vector<double>& scores);

  // The configured model fitted on copied rows (`X` m x k, `Y` m x q, row-major doubles) at
  // `config`'s count, lowered where they hold fewer; `none` tells that they hold none (no model).
  qmx_status_t fit(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                   ModelHolder& model, bool& none);

 private:
  // Runs attempt(config) at `config`'s count, or at `shape` where that is smaller (the most
  // components the attempt's fits take without refusing outright; 0: no such bound), and,
  // while it refuses a component (7), at one fewer; either lowering only once the whole data
  // hold the asked count. `none` tells that not even one was held.
  template <class Attempt>
  qmx_status_t at_held_count(Context& ctx, const Config& config, int64_t shape, Attempt&& attempt, bool& none);

  const Config& asked_;
  qmx_matrix_view_t X_, Y_;
  const ValidationPlan& plan_;
  const char* method_;
  bool whole_held_ = false;
  int64_t train_rows_ = 0;  // rows of the plan's smallest training fold
  std::vector<double> columns_;
};

// score[j] = the largest |coefficient| of row j of a rows x q coefficient matrix, from 0;
// a NaN never raises it.
void coefficient_magnitudes(const std::vector<double>& coefficients, int64_t rows, int64_t q,
                            std::vector<double>& scores);

// The coefficient score of every column of an already copied subset matrix (dense F64):
// the configured model is fitted against the caller's Y and its coefficient magnitudes
// taken; k scores in subset order.
qmx_status_t compute_subset_scores(Context& ctx, const Config& config, const qmx_matrix_view_t& subset,
                                   const qmx_matrix_view_t& Y, const char* method, std::vector<double>& scores);

// ---------------------------------------------------------------- units

// The unit of a view's values: the power of two nearest their largest magnitude (NaN passed
// over; unit 1 for values all zero or not finite).
numerics::DataUnit view_unit(const qmx_matrix_view_t& view) noexcept;

// The size of every column of a valid F64 or F32 view as a fit sees it (empty for other
// types): `centred`, its centred norm with what centring rounded off it
// (numerics::centred_column_size), 0 for a column constant once centred
// (numerics::constant_once_centred), which the fit makes zero; else its Euclidean norm. Each
// summed in the column's own unit, so that a column times 2^k has exactly 2^k times its size.
std::vector<double> column_sizes(const qmx_matrix_view_t& view, bool centred);

// What a coefficient's rounding is judged against. A coefficient b_j of a fit on X's column
// j adds b_j x_j to the fitted values; it has vanished when that contribution, |b_j| times
// the column's size, is within the rounding level of Y (the fit's sums over n rows, p
// columns and q targets, and 4 roundings per component). Both sizes are of the data the
// configured fit works on: centred columns (with what centring rounded off each) where it
// centres, the values as given where it does not; scaling leaves |b_j| times the size as it
// is. Column by column, so that one column in units of its own decides as it does in any
// other.
class CoefficientSizes {
 public:
  CoefficientSizes(const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, const Config& config);

  // Whether a coefficient score (a largest |coefficient| over the targets) of X's column j
  // is within rounding of zero; a NaN score is not.
  bool vanished(double score, int64_t j) const noexcept {
    return numerics::within_rounding(score * x_[static_cast<size_t>(j)], y_, roundings_);
  }

 private:
  std::vector<double> x_;
  double y_ = 0.0;
  int64_t roundings_ = 0;
};

// ---------------------------------------------------------------- ranking

// -1 when score a ranks before score b (the higher first), 1 when after, 0 when equal. A
// NaN ranks after every number, so the order stays a strict weak order.
int compare_descending(double a, double b) noexcept;

// Orders the feature indices by keys[0][f], ties by keys[1][f], ..., then the lower index
// first. Each key is a full-width array indexed by feature.
void rank_active(std::vector<int64_t>& indices, std::initializer_list<const double*> keys);

// Indices 0 .. m-1 in ranking order of `scores`.
std::vector<int64_t> rank_descending(const std::vector<double>& scores);

// ---------------------------------------------------------------- random draws

// The stream is SplitMix64 started at the caller's seed as it is (0 included).
using Stream = rng::SplitMix64;

inline uint64_t draw(Stream& s) noexcept { return s.next(); }
// (output >> 11) * 2^-53, in [0, 1).
inline double draw_uniform(Stream& s) noexcept { return s.next_double(); }
// output mod m, for m >= 1.
inline uint64_t draw_below(Stream& s, uint64_t m) noexcept { return s.next() % m; }
// The state after `count` further draws, without computing them.
inline void skip_draws(Stream& s, uint64_t count) noexcept { s.state += count * rng::kSplitMix64Gamma; }

// ---------------------------------------------------------------- failure wrapper

// Runs a method's algorithm after its checks: an escaping std::bad_alloc becomes 9 "out
// of memory while <operation>", any other exception 255 "unexpected exception while
// <operation>"; any failure resets the record, success empties the error text so that
// inner messages do not outlive a good run.
template <class Reset, class Body>
qmx_status_t run_operation(Context& ctx, const char* operation, Reset&& reset, Body&& body) noexcept {
  const qmx_status_t s = guarded_operation(&ctx, operation, reset, std::forward<Body>(body));
  if (s == QMX_STATUS_OK) {
    ctx.clear_error();
  } else {
    reset();
  }
  return s;
}

// run_operation with "running <method> selection".
template <class Reset, class Body>
qmx_status_t run_selection(Context& ctx, const char* method, Reset&& reset, Body&& body) noexcept {
  char operation[160];
  std::snprintf(operation, sizeof operation, "running %s selection", method);
  return run_operation(ctx, operation, std::forward<Reset>(reset), std::forward<Body>(body));
}

}  // namespace qmx::core::selection

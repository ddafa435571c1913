// CARS: each iteration fits the configured model on the active features, keeps the
// features with the largest coefficient magnitudes (an exponentially falling count) and
// scores the kept subset by cross-validation; the best-scoring kept subset wins.
#include "selection/cars_selection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/view.hpp"
#include "selection/selection_frame.hpp"

namespace qmx::core {

namespace {

// Shrinking search over feature subsets, with its state held in ShrinkingSearch. Each pass of
// run_cars copies the active columns, fits them to get one score per column, stores those scores
// with place_scores and lets keep rank, cut and cross-validate the subset, which becomes the next
// active set. place_scores must come before keep, which ranks by the row it returns, and
// iterations must run upward from 0. finish comes last, since it moves the tables out of the
// search.
constexpr const char* kMethod = "CARS";

qmx_status_t check_parameters(Context& ctx, const Config& config, int64_t p, int64_t q, int n_iterations,
                              int min_features) {
  if (const qmx_status_t s = selection::check_n_iterations(ctx, n_iterations); s != QMX_STATUS_OK) return s;
  // The cap is tested before the n_iterations x p score table is allocated: at 100000 iterations
  // and p = 1000 that table already takes 800 MB of doubles.
  if (n_iterations > kCarsMaxIterations) {
    ctx.set_errorf("n_iterations must be <= %d; got %d", kCarsMaxIterations, n_iterations);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (const qmx_status_t s = selection::check_n_components(ctx, config, p); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = selection::check_min_features(ctx, min_features, config.n_components, p);
      s != QMX_STATUS_OK) {
    return s;
  }
  return selection::check_result_storage(ctx, {q, p}, kMethod);
}

qmx_status_t run_cars(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                      const ValidationPlan& plan, int n_iterations, int min_features, CarsSelectionResult& out) {
  ShrinkingSearch search(config, X, Y, plan, n_iterations, min_features, kMethod);
  std::vector<double> columns, scores;
  for (int i = 0; i < n_iterations; ++i) {
    // A reference to the search's own list: after keep it shows the next, smaller set, so it must
    // not be paired with this iteration's scores beyond that call.
    const std::vector<int64_t>& active = search.active();
    if (const qmx_status_t s = selection::copy_columns(ctx, X, active, kMethod, columns); s != QMX_STATUS_OK) return s;
    // The view points into `columns`, which the next iteration refills, so it is valid for this
    // iteration only.
    const qmx_matrix_view_t subset = rowmajor_f64_view(columns.data(), X.rows, static_cast<int64_t>(active.size()));
    if (const qmx_status_t s = search.held().coefficient_scores(ctx, config, subset, Y, scores); s != QMX_STATUS_OK) {
      return s;
    }
    // The first iteration fits every column.
    if (i == 0) search.held().whole_data_hold();
    const double* weights = nullptr;
    if (const qmx_status_t s = search.place_scores(ctx, i, scores, weights); s != QMX_STATUS_OK) return s;
    if (const qmx_status_t s = search.keep(ctx, i, {weights}); s != QMX_STATUS_OK) return s;
  }
  return search.finish(ctx, out);
}

}  // namespace

void CarsSelectionResult::reset() noexcept {
  n_features = 0;
  n_targets = 0;
  n_components = 0;
  n_iterations = 0;
  min_features = 0;
  best_iteration = -1;
  best_rmse = 0.0;
  selection::release(coefficient_scores);
  selection::release(rmse_by_iteration);
  selection::release(retained_counts);
  selection::release(selected_indices);
}

// `config` is kept by reference and must outlive the search. The score table gets its full size
// here and is not resized, so row pointers from place_scores stay valid until finish. An infinite
// starting best lets the first finite score win.
ShrinkingSearch::ShrinkingSearch(const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                 const ValidationPlan& plan, int n_iterations, int min_features, const char* method)
    : config_(config),
      X_(X),
      Y_(Y),
      n_iterations_(n_iterations),
      min_features_(min_features),
      method_(method),
      held_(config, X, Y, plan, method),
      active_(static_cast<size_t>(X.cols)),
      coefficient_scores_(static_cast<size_t>(n_iterations) * static_cast<size_t>(X.cols), 0.0),
      best_rmse_(std::numeric_limits<double>::infinity()) {
  std::iota(active_.begin(), active_.end(), int64_t{0});
  rmse_by_iteration_.reserve(static_cast<size_t>(n_iterations));
  retained_counts_.reserve(static_cast<size_t>(n_iterations));
}

// Scatters scores from active positions to original columns. With p = 5, i = 2 and active {1,4},
// the row starts at element 10 and the scores land in elements 11 and 14.
qmx_status_t ShrinkingSearch::place_scores(Context& ctx, int i, const std::vector<double>& scores, const double*& row) {
  if (scores.size() != active_.size()) {
    ctx.set_errorf("%s active score count is inconsistent", method_);
    return QMX_STATUS_INTERNAL_ERROR;
  }
  double* weights = coefficient_scores_.data() + static_cast<size_t>(i) * static_cast<size_t>(X_.cols);
  for (size_t j = 0; j < active_.size(); ++j) weights[active_[j]] = scores[j];
  row = weights;
  return QMX_STATUS_OK;
}

qmx_status_t ShrinkingSearch::keep(Context& ctx, int i, std::initializer_list<const double*> keys) {
  const int64_t r = cars_kept_count(X_.cols, min_features_, n_iterations_, i, static_cast<int64_t>(active_.size()));
  // Ranking works on a copy, so `active_` is unchanged if scoring fails.
  kept_ = active_;
  selection::rank_active(kept_, keys);
  kept_.resize(static_cast<size_t>(r));
  // Ranking leaves the survivors in score order; sorting restores the ascending order that
  // active() and the selected indices promise.
  std::sort(kept_.begin(), kept_.end());
  double rmse = 0.0;
  if (const qmx_status_t s = held_(ctx, kept_, rmse); s != QMX_STATUS_OK) return s;
  retained_counts_.push_back(r);
  rmse_by_iteration_.push_back(rmse);
  // An infinite score cannot win either. If no iteration has a score below infinity,
  // best_iteration_ stays -1 and finish reports the failure.
  if (rmse < best_rmse_) {
    best_rmse_ = rmse;
    best_iteration_ = i;
    best_subset_ = kept_;
  }
  // The swap must follow the copy into best_subset_. `kept_` now holds the old set, which the next
  // call overwrites.
  active_.swap(kept_);
  return QMX_STATUS_OK;
}

qmx_status_t ShrinkingSearch::no_candidate(Context& ctx) const {
  ctx.set_errorf("%s did not produce a candidate subset", method_);
  return QMX_STATUS_INTERNAL_ERROR;
}

// With p = 100, min_features = 10 and 3 iterations the counts are 100, 32 (31.6 rounded up) and
// 10. Iteration 0 has exponent 0 and so keeps every column. A single iteration goes straight to
// min_features, which also avoids dividing by n_iterations - 1 = 0.
int64_t cars_kept_count(int64_t p, int min_features, int n_iterations, int i, int64_t n_active) {
  int64_t r = min_features;
  if (n_iterations > 1) {
    // Both ratios in doubles and the product rounded up as computed: a product landing
    // just above an integer keeps one feature more, and results depend on it.
    const double ratio = static_cast<double>(min_features) / static_cast<double>(p);
    const double exponent = static_cast<double>(i) / static_cast<double>(n_iterations - 1);
    r = static_cast<int64_t>(std::ceil(static_cast<double>(p) * std::pow(ratio, exponent)));
  }
  r = std::min(r, p);
  r = std::max(r, static_cast<int64_t>(min_features));
  // Applied last, so it overrides the min_features floor: the result never exceeds n_active, and
  // keep's resize can only shorten its list.
  return std::min(r, n_active);
}

qmx_status_t select_by_cars(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                            const ValidationPlan& plan, int n_iterations, int min_features,
                            CarsSelectionResult& out) noexcept {
  out.reset();
  if (const qmx_status_t s = selection::check_request(ctx, X, Y, plan, kMethod); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_parameters(ctx, config, X.cols, Y.cols, n_iterations, min_features);
      s != QMX_STATUS_OK) {
    return s;
  }
  // The tables are allocated inside the callable given to the runner; this function is noexcept,
  // so an exception leaving it would end the program.
  return selection::run_selection(
      ctx, kMethod, [&out] { out.reset(); },
      [&] { return run_cars(ctx, config, X, Y, plan, n_iterations, min_features, out); });
}

}  // namespace qmx::core

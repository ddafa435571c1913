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

constexpr const char* kMethod = "CARS";

qmx_status_t check_parameters(Context& ctx, const Config& config, int64_t p, int64_t q, int n_iterations,
                              int min_features) {
  if (const qmx_status_t s = selection::check_n_iterations(ctx, n_iterations); s != QMX_STATUS_OK) return s;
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
  const int64_t n = X.rows, p = X.cols;
  std::vector<int64_t> active(static_cast<size_t>(p));
  std::iota(active.begin(), active.end(), int64_t{0});
  std::vector<double> coefficient_scores(static_cast<size_t>(n_iterations) * static_cast<size_t>(p), 0.0);
  std::vector<double> rmse_by_iteration, columns, scores;
  std::vector<int64_t> retained_counts, kept, best_subset;
  rmse_by_iteration.reserve(static_cast<size_t>(n_iterations));
  retained_counts.reserve(static_cast<size_t>(n_iterations));
  int32_t best_iteration = -1;
  double best_rmse = std::numeric_limits<double>::infinity();

  for (int i = 0; i < n_iterations; ++i) {
    const auto m = static_cast<int64_t>(active.size());
    if (const qmx_status_t s = selection::copy_columns(ctx, X, active, kMethod, columns); s != QMX_STATUS_OK) return s;
    const qmx_matrix_view_t subset = rowmajor_f64_view(columns.data(), n, m);
    if (const qmx_status_t s = selection::compute_subset_scores(ctx, config, subset, Y, kMethod, scores);
        s != QMX_STATUS_OK) {
      return s;
    }
    if (static_cast<int64_t>(scores.size()) != m) {
      ctx.set_error("CARS active score count is inconsistent");
      return QMX_STATUS_INTERNAL_ERROR;
    }
    // Row i is the iteration's weight vector: scores at the active columns, 0 elsewhere.
    double* weights = coefficient_scores.data() + static_cast<size_t>(i) * static_cast<size_t>(p);
    for (int64_t j = 0; j < m; ++j) weights[active[j]] = scores[j];

    const int64_t r = cars_kept_count(p, min_features, n_iterations, i, m);
    kept = active;
    selection::rank_active(kept, {weights});
    kept.resize(static_cast<size_t>(r));
    std::sort(kept.begin(), kept.end());

    double rmse = 0.0;
    if (const qmx_status_t s = selection::subset_rmse(ctx, config, X, Y, plan, kept, kMethod, rmse);
        s != QMX_STATUS_OK) {
      return s;
    }
    retained_counts.push_back(r);
    rmse_by_iteration.push_back(rmse);
    if (rmse < best_rmse) {  // strictly: ties keep the earlier iteration, NaN never wins
      best_rmse = rmse;
      best_iteration = i;
      best_subset = kept;
    }
    active.swap(kept);
  }
  if (best_iteration < 0) {
    ctx.set_error("CARS did not produce a candidate subset");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  out.n_features = static_cast<int32_t>(p);
  out.n_targets = static_cast<int32_t>(Y.cols);
  out.n_components = config.n_components;
  out.n_iterations = n_iterations;
  out.min_features = min_features;
  out.best_iteration = best_iteration;
  out.best_rmse = best_rmse;
  out.coefficient_scores = std::move(coefficient_scores);
  out.rmse_by_iteration = std::move(rmse_by_iteration);
  out.retained_counts = std::move(retained_counts);
  out.selected_indices = std::move(best_subset);
  return QMX_STATUS_OK;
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
  return selection::run_selection(
      ctx, kMethod, [&out] { out.reset(); },
      [&] { return run_cars(ctx, config, X, Y, plan, n_iterations, min_features, out); });
}

}  // namespace qmx::core

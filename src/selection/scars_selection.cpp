// SCARS: CARS's exponentially shrinking kept count, with each iteration's model fitted on
// a random row sample and the features ranked first by how consistently they scored
// across the iterations so far.
#include "selection/scars_selection.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "core/view.hpp"
#include "selection/cars_selection.hpp"
#include "selection/selection_frame.hpp"

namespace qmx::core {

namespace {

constexpr const char* kMethod = "SCARS";

qmx_status_t check_parameters(Context& ctx, const Config& config, int64_t n, int64_t p, int64_t q, int n_iterations,
                              int min_features, double sample_fraction) {
  if (const qmx_status_t s = selection::check_n_iterations(ctx, n_iterations); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = selection::check_n_components(ctx, config, p); s != QMX_STATUS_OK) return s;
  if (n < std::max(2, config.n_components)) {
    ctx.set_error("SCARS requires enough rows for the requested component count");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (const qmx_status_t s = selection::check_min_features(ctx, min_features, config.n_components, p);
      s != QMX_STATUS_OK) {
    return s;
  }
  if (!std::isfinite(sample_fraction) || !(sample_fraction > 0.0) || sample_fraction > 1.0) {
    ctx.set_error("sample_fraction must be finite and in (0, 1]");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return selection::check_result_storage(ctx, {n, p, q}, kMethod);
}

// min(n, max(2, n_components, ceil(n * fraction))): enough rows to fit, never more than n.
int32_t sample_count_for(int64_t n, int n_components, double sample_fraction) {
  const auto wanted = static_cast<int32_t>(std::ceil(static_cast<double>(n) * sample_fraction));
  return static_cast<int32_t>(std::min<int64_t>(n, std::max(std::max(2, n_components), wanted)));
}

qmx_status_t run_scars(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                       const ValidationPlan& plan, int n_iterations, int min_features, double sample_fraction,
                       uint64_t seed, ScarsSelectionResult& out) {
  const int64_t p = X.cols, q = Y.cols;
  const int32_t sample_count = sample_count_for(X.rows, config.n_components, sample_fraction);
  ShrinkingSearch search(config, X, Y, plan, n_iterations, min_features, kMethod);
  rng::SplitMix64 stream(seed);
  std::vector<double> acc(static_cast<size_t>(p), 0.0), stability(static_cast<size_t>(p), 0.0);
  // The sizes of the full data: a row sample's norms are a share of them, alike for X and Y.
  const selection::CoefficientSizes sizes(X, Y, config);
  std::vector<double> x_sample, y_sample, scores;
  for (int i = 0; i < n_iterations; ++i) {
    const std::vector<int64_t>& active = search.active();
    const auto m = static_cast<int64_t>(active.size());
    const std::vector<int64_t> rows = sample_rows(X.rows, sample_count, stream);
    if (const qmx_status_t s = selection::copy_rows_columns(ctx, X, rows, active, "SCARS sampled", x_sample);
        s != QMX_STATUS_OK) {
      return s;
    }
    // Y is copied with the rows, so its type no longer matters to the fit.
    if (const qmx_status_t s = selection::copy_rows_checked(ctx, Y, rows, "SCARS sampled Y", y_sample);
        s != QMX_STATUS_OK) {
      return s;
    }
    const qmx_matrix_view_t xv = rowmajor_f64_view(x_sample.data(), sample_count, m);
    const qmx_matrix_view_t yv = rowmajor_f64_view(y_sample.data(), sample_count, q);
    if (const qmx_status_t s = search.held().coefficient_scores(ctx, config, xv, yv, scores); s != QMX_STATUS_OK) {
      return s;
    }
    const double* weights = nullptr;
    if (const qmx_status_t s = search.place_scores(ctx, i, scores, weights); s != QMX_STATUS_OK) return s;
    // Each iteration's scores enter the running mean normalised to sum 1; an iteration
    // whose scores are all within rounding of zero adds nothing but still counts in the mean.
    double total = 0.0;
    bool vanished = true;
    for (int64_t j = 0; j < m; ++j) {
      total += scores[j];
      vanished = vanished && sizes.vanished(scores[j], active[j]);
    }
    if (!vanished) {
      for (int64_t j = 0; j < m; ++j) acc[active[j]] += scores[j] / total;
    }
    const auto iterations_so_far = static_cast<double>(i + 1);
    for (const int64_t f : active) stability[f] = acc[f] / iterations_so_far;
    if (const qmx_status_t s = search.keep(ctx, i, {stability.data(), weights}); s != QMX_STATUS_OK) return s;
  }
  if (const qmx_status_t s = search.finish(ctx, out); s != QMX_STATUS_OK) return s;
  for (int64_t f = 0; f < p; ++f) stability[f] = acc[f] / static_cast<double>(n_iterations);
  out.sample_count = sample_count;
  out.sample_fraction = sample_fraction;
  out.seed = seed;
  out.stability_scores = std::move(stability);
  return QMX_STATUS_OK;
}

}  // namespace

void ScarsSelectionResult::reset() noexcept {
  n_features = 0;
  n_targets = 0;
  n_components = 0;
  n_iterations = 0;
  min_features = 0;
  sample_count = 0;
  best_iteration = -1;
  sample_fraction = 0.0;
  seed = 0;
  best_rmse = 0.0;
  selection::release(coefficient_scores);
  selection::release(stability_scores);
  selection::release(rmse_by_iteration);
  selection::release(retained_counts);
  selection::release(selected_indices);
}

std::vector<int64_t> sample_rows(int64_t n, int64_t k, rng::SplitMix64& state) {
  std::vector<std::pair<uint64_t, int64_t>> keyed(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) keyed[static_cast<size_t>(i)] = {selection::draw(state), i};
  k = std::clamp<int64_t>(k, 0, n);
  // Pairs compare by output, then row: a total order, so the k smallest are one set.
  std::nth_element(keyed.begin(), keyed.begin() + k, keyed.end());
  std::vector<int64_t> rows(static_cast<size_t>(k));
  for (int64_t i = 0; i < k; ++i) rows[static_cast<size_t>(i)] = keyed[static_cast<size_t>(i)].second;
  std::sort(rows.begin(), rows.end());
  return rows;
}

qmx_status_t select_by_scars(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                             const ValidationPlan& plan, int n_iterations, int min_features, double sample_fraction,
                             uint64_t seed, ScarsSelectionResult& out) noexcept {
  out.reset();
  if (const qmx_status_t s = selection::check_request(ctx, X, Y, plan, kMethod); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s =
          check_parameters(ctx, config, X.rows, X.cols, Y.cols, n_iterations, min_features, sample_fraction);
      s != QMX_STATUS_OK) {
    return s;
  }
  return selection::run_selection(
      ctx, kMethod, [&out] { out.reset(); },
      [&] { return run_scars(ctx, config, X, Y, plan, n_iterations, min_features, sample_fraction, seed, out); });
}

}  // namespace qmx::core

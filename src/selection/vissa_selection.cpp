// VISSA: masks are drawn feature by feature from the current probabilities; only masks
// wide enough for the model are scored, and the best share of them sets the next
// probabilities.
#include "selection/vissa_selection.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/ordering.hpp"
#include "selection/selection_frame.hpp"
#include "selection/subset_search.hpp"

namespace qmx::core {

namespace {

// Searches for a feature subset by repeated random sampling, in which the better masks of one
// iteration steer the draws of the next. select_by_vissa checks the request and the parameters,
// then run_vissa loops: draw masks from prob, score them through HeldSubsetScore, rank them by
// RMSE, and turn the kept masks' frequencies into the new prob. Slot k of the masks buffer always
// belongs to rmse[k], and the ranking moves only indices. The result is written while the loop
// runs, so a guard in select_by_vissa has to empty it on failure.
constexpr const char* kMethod = "VISSA-PLS";

qmx_status_t invalid(Context& ctx, const char* message) {
  ctx.set_error(message);
  return QMX_STATUS_INVALID_ARGUMENT;
}

// Each range here supports a step of run_vissa, so the checks must come before it. The finite
// tests turn away NaN, which would slip through a plain comparison such as threshold < 0.0.
qmx_status_t check_parameters(Context& ctx, const Config& cfg, int64_t p, int n_iterations, int n_submodels,
                              double ratio_kept, double threshold, double floor_probability) {
  if (const qmx_status_t s = selection::check_n_iterations(ctx, n_iterations); s != QMX_STATUS_OK) return s;
  if (n_submodels < 1) {
    ctx.set_errorf("n_submodels must be >= 1; got %d", n_submodels);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (!std::isfinite(ratio_kept) || !(ratio_kept > 0.0) || ratio_kept > 1.0) {
    return invalid(ctx, "ratio_kept must be in (0, 1]");
  }
  if (!std::isfinite(threshold) || threshold < 0.0 || threshold > 1.0) return invalid(ctx, "threshold must be in [0, 1]");
  // A floor below 0.5 keeps it under 1 - floor, so the clamp in run_vissa has a real interval and
  // the starting value 0.5 lies inside it.
  if (!std::isfinite(floor_probability) || floor_probability < 0.0 || !(floor_probability < 0.5)) {
    return invalid(ctx, "floor_probability must be in [0, 0.5)");
  }
  if (const qmx_status_t s = selection::check_n_components(ctx, cfg, p); s != QMX_STATUS_OK) return s;
  if (p > INT32_MAX) return invalid(ctx, "VISSA-PLS feature count exceeds int32 result storage");
  return QMX_STATUS_OK;
}

qmx_status_t run_vissa(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                       const ValidationPlan& plan, int n_iterations, int n_submodels, double ratio_kept, double threshold,
                       double floor_probability, uint64_t seed, VissaSelectionResult& result) {
  const int64_t p = X.cols;
  const auto P = static_cast<size_t>(p);
  // Ten submodels at ratio 0.25 give 2.5, rounded to 3; three at 0.1 give 0.3, rounded to 0 and
  // raised to 1, so that at least one mask is always kept.
  const auto keep = std::max<int64_t>(1, static_cast<int64_t>(std::round(n_submodels * ratio_kept)));
  std::vector<double> prob(P, 0.5);
  result.best_rmse_by_iteration.assign(static_cast<size_t>(n_iterations), 0.0);
  result.mean_rmse_by_iteration.assign(static_cast<size_t>(n_iterations), 0.0);
  result.top_k_per_iteration.assign(static_cast<size_t>(n_iterations) * P, 0.0);
  double best_rmse = std::numeric_limits<double>::infinity();
  // One stream serves the whole run; it is not reseeded between iterations, which would repeat the
  // same draws.
  selection::Stream state(seed);

  // The scored masks of one iteration, packed; an unscored draw is overwritten.
  std::vector<uint8_t> masks(static_cast<size_t>(n_submodels) * P);
  std::vector<double> rmse;
  std::vector<int64_t> subset;
  std::vector<size_t> order;
  std::vector<double> counts(P);
  selection::HeldSubsetScore score(cfg, X, Y, plan, kMethod);
  for (int i = 0; i < n_iterations; ++i) {
    rmse.clear();
    for (int s = 0; s < n_submodels; ++s) {
      // The slot follows the number of scored masks, not s: if draw 1 is skipped, draw 2 is
      // written over it in slot 1.
      uint8_t* mask = masks.data() + rmse.size() * P;
      int64_t width = 0;
      for (size_t j = 0; j < P; ++j) {
        // A probability of 0.8 against a draw of 0.35 includes the feature.
        mask[j] = prob[j] > selection::draw_uniform(state) ? 1 : 0;
        width += mask[j];
      }
      if (width < cfg.n_components) continue;
      selection::mask_indices(mask, p, subset);
      double r = 0.0;
      // A scoring failure ends the whole run, unlike the skipped masks around it.
      if (const qmx_status_t st = score(ctx, subset, r); st != QMX_STATUS_OK) return st;
      // A mask whose columns hold no component is left out, as a mask too narrow for the count is,
      // so that the iteration's mean is taken over the masks it scored.
      if (std::isinf(r)) continue;
      // Adding the RMSE is what claims the slot; until then the next draw reuses it.
      rmse.push_back(r);
    }
    // At least one score is needed from here on: order[0] is read, and both rmse.size() and kept
    // are divisors.
    if (rmse.empty()) {
      ctx.set_errorf(
          "VISSA-PLS: all submodels in iteration %llu had fewer than n_components active features. Try raising "
          "floor_probability or n_submodels.",
          static_cast<unsigned long long>(i));
      return QMX_STATUS_NUMERICAL_FAILURE;
    }

    // Equal RMSEs keep their draw order; a NaN ranks last.
    order.resize(rmse.size());
    // The order holds slot numbers, so the sort leaves the masks and their RMSEs in place.
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&rmse](size_t a, size_t b) { return less_nan_last(rmse[a], rmse[b]); });
    // If keep is 5 but only 3 masks were scored, all 3 count.
    const size_t kept = std::min(static_cast<size_t>(keep), rmse.size());
    const double first = rmse[order[0]];
    double sum = 0.0;
    // The mean covers every scored mask, not just the kept ones, and a single NaN makes it NaN.
    for (const double r : rmse) sum += r;
    result.best_rmse_by_iteration[static_cast<size_t>(i)] = first;
    result.mean_rmse_by_iteration[static_cast<size_t>(i)] = sum / static_cast<double>(rmse.size());
    // With NaN ranked last, first is NaN only if every score is; the comparison is then false and
    // best_rmse stays as it was.
    if (best_rmse > first) best_rmse = first;

    std::fill(counts.begin(), counts.end(), 0.0);
    for (size_t k = 0; k < kept; ++k) {
      const uint8_t* mask = masks.data() + order[k] * P;
      for (size_t j = 0; j < P; ++j) counts[j] += mask[j];
    }
    const double reciprocal = 1.0 / static_cast<double>(kept);
    double* row = result.top_k_per_iteration.data() + static_cast<size_t>(i) * P;
    for (size_t j = 0; j < P; ++j) {
      // A feature in 3 of 4 kept masks gets 0.75. The row stores this raw frequency, while the
      // clamp below affects prob alone.
      row[j] = counts[j] * reciprocal;
      // With floor 0.05 a frequency of 0 becomes 0.05 and 1 becomes 0.95, so that a feature absent
      // from all kept masks can still be drawn later.
      prob[j] = std::min(1.0 - floor_probability, std::max(floor_probability, row[j]));
    }
  }

  for (size_t j = 0; j < P; ++j) {
    // The clamped value is tested, strictly: with floor 0.05, a threshold of 0.96 selects nothing
    // and one of 0.02 selects every feature.
    if (prob[j] > threshold) result.selected_indices.push_back(static_cast<int64_t>(j));
  }
  // The copy must come before the move on the next line, which gives up the contents of prob.
  result.final_probabilities = prob;
  result.inclusion_frequencies = std::move(prob);
  result.n_features = static_cast<int32_t>(p);
  result.n_targets = static_cast<int32_t>(Y.cols);
  result.n_components = cfg.n_components;
  result.n_iterations = n_iterations;
  result.n_submodels = n_submodels;
  result.ratio_kept = ratio_kept;
  result.threshold = threshold;
  result.floor_probability = floor_probability;
  result.seed = seed;
  result.best_rmse = best_rmse;
  return QMX_STATUS_OK;
}

}  // namespace

void VissaSelectionResult::reset() noexcept {
  n_features = 0;
  n_targets = 0;
  n_components = 0;
  n_iterations = 0;
  n_submodels = 0;
  ratio_kept = 0.0;
  threshold = 0.0;
  floor_probability = 0.0;
  seed = 0;
  best_rmse = 0.0;
  selection::release(final_probabilities);
  selection::release(inclusion_frequencies);
  selection::release(best_rmse_by_iteration);
  selection::release(mean_rmse_by_iteration);
  selection::release(top_k_per_iteration);
  selection::release(selected_indices);
}

qmx_status_t select_by_vissa(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                             const ValidationPlan& plan, int n_iterations, int n_submodels, double ratio_kept,
                             double threshold, double floor_probability, uint64_t seed, VissaSelectionResult& result) {
  // Emptying the record first means that a rejected request leaves no results of an earlier call
  // behind.
  result.reset();
  if (const qmx_status_t s = selection::check_request(ctx, X, Y, plan, kMethod); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s =
          check_parameters(ctx, cfg, X.cols, n_iterations, n_submodels, ratio_kept, threshold, floor_probability);
      s != QMX_STATUS_OK) {
    return s;
  }
  // From here an error return or an exception empties the partly filled record, unless keep() is
  // reached.
  selection::ResetUnlessKept<VissaSelectionResult> guard(result);
  const qmx_status_t s = run_vissa(ctx, cfg, X, Y, plan, n_iterations, n_submodels, ratio_kept, threshold,
                                   floor_probability, seed, result);
  if (s != QMX_STATUS_OK) return s;
  ctx.clear_error();
  // Must stay after the status check, since it is what lets the filled record survive the guard.
  guard.keep();
  return QMX_STATUS_OK;
}

}  // namespace qmx::core

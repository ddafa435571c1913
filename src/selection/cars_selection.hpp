// Competitive adaptive reweighted sampling: a deterministic shrinking search that keeps,
// iteration by iteration, an exponentially falling number of the features with the
// largest PLS coefficients, and selects the kept subset with the lowest cross-validated
// RMSE.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "selection/selection_frame.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct CarsSelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;
  int32_t n_iterations = 0;
  int32_t min_features = 0;
  int32_t best_iteration = -1;
  double best_rmse = 0.0;
  std::vector<double> coefficient_scores;  // n_iterations x p; 0 for features no longer active
  std::vector<double> rmse_by_iteration;   // subset score of each iteration's kept subset
  std::vector<int64_t> retained_counts;    // size of each iteration's kept subset
  std::vector<int64_t> selected_indices;   // the best kept subset, ascending

  // The empty record: counts 0, best_iteration -1, lists released.
  void reset() noexcept;
};

// The largest iteration count CARS accepts.
inline constexpr int kCarsMaxIterations = 100000;

// Features kept in iteration i of n_iterations: p * (min_features / p)^(i / (N - 1)),
// rounded up, within [min_features, p] and never above the n_active features left.
int64_t cars_kept_count(int64_t p, int min_features, int n_iterations, int i, int64_t n_active);

// The steps CARS and SCARS share around their own scoring of the active features: each
// iteration's scores land in its row of coefficient_scores, the features are ranked, the
// first r kept (r from cars_kept_count) and scored by cross-validation, and the kept
// subset with the lowest score is remembered (the first of equal scores; a NaN never wins).
class ShrinkingSearch {
 public:
  ShrinkingSearch(const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                  const ValidationPlan& plan, int n_iterations, int min_features, const char* method);

  // Features still in the search, ascending.
  const std::vector<int64_t>& active() const { return active_; }

  // The subset scores of the search, each at the count its subset holds; a method fits its
  // active features through it too.
  selection::HeldSubsetScore& held() noexcept { return held_; }

  // Puts one score per active feature into row i of coefficient_scores (zeros elsewhere)
  // and points `row` at it; 255 when the count is not the active count.
  qmx_status_t place_scores(Context& ctx, int i, const std::vector<double>& scores, const double*& row);

  // Ranks the active features by `keys` (full-width, each higher first, then the lower
  // index), keeps the first r of iteration i, scores them on all rows and makes them the
  // active set.
  qmx_status_t keep(Context& ctx, int i, std::initializer_list<const double*> keys);

  // Moves the run into the fields both records share; 255 when no iteration won.
  template <class Record>
  qmx_status_t finish(Context& ctx, Record& out);

 private:
  qmx_status_t no_candidate(Context& ctx) const;

  const Config& config_;
  qmx_matrix_view_t X_, Y_;
  int n_iterations_, min_features_;
  const char* method_;
  selection::HeldSubsetScore held_;
  std::vector<int64_t> active_, kept_, best_subset_, retained_counts_;
  std::vector<double> coefficient_scores_, rmse_by_iteration_;
  int32_t best_iteration_ = -1;
  double best_rmse_;
};

template <class Record>
qmx_status_t ShrinkingSearch::finish(Context& ctx, Record& out) {
  if (best_iteration_ < 0) return no_candidate(ctx);
  out.n_features = static_cast<int32_t>(X_.cols);
  out.n_targets = static_cast<int32_t>(Y_.cols);
  out.n_components = config_.n_components;
  out.n_iterations = n_iterations_;
  out.min_features = min_features_;
  out.best_iteration = best_iteration_;
  out.best_rmse = best_rmse_;
  out.coefficient_scores = std::move(coefficient_scores_);
  out.rmse_by_iteration = std::move(rmse_by_iteration_);
  out.retained_counts = std::move(retained_counts_);
  out.selected_indices = std::move(best_subset_);
  return QMX_STATUS_OK;
}

qmx_status_t select_by_cars(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                            const ValidationPlan& plan, int n_iterations, int min_features,
                            CarsSelectionResult& out) noexcept;

}  // namespace qmx::core

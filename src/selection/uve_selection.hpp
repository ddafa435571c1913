// Uninformative variable elimination: X is widened with noise columns that carry no
// information about Y, and a real feature is kept when its PLS coefficient is more stable
// over resamples of the rows than that of the most stable noise column.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct UveSelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_repeats = 0;         // folds of the plan
  int32_t n_noise_features = 0;  // noise_features, or p on the R-exact path
  int32_t selected_count = 0;
  uint64_t noise_seed = 0;
  double noise_threshold = 0.0;               // the largest noise score
  std::vector<double> real_stability_scores;  // p
  std::vector<double> noise_stability_scores;
  std::vector<int64_t> selected_indices;  // best first; ascending on the R-exact path

  // The empty record: scalars 0, vectors released.
  void reset() noexcept;
};

// The configuration's rng_kind that selects the path reproducing R's procedure.
inline constexpr int32_t kUveRExactRngKind = 2;

// Standard path: noise_features columns of standardised SplitMix64 noise, coefficient
// stability over the plan's folds, every real feature scoring above the best noise column,
// in ranking order. With config.rng_kind 2: p columns of R Mersenne-Twister noise, R's
// leave-one-out PLS on a fresh sample(n) per fold, ratios mean / sd, ascending selection.
qmx_status_t select_by_uve(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                           const ValidationPlan& plan, int noise_features, uint64_t noise_seed,
                           UveSelectionResult& result) noexcept;

namespace uve {

// The standard path's n x (p + noise_features) row-major matrix: X (widened, untested),
// then the noise columns, each standardised with n - 1. 1 when the shape overflows.
qmx_status_t build_augmented_matrix(Context& ctx, const qmx_matrix_view_t& X, int noise_features, uint64_t noise_seed,
                                    std::vector<double>& out);

// The R-exact path up to its statistics: the draws it made and what it fitted.
struct RExactResamples {
  std::vector<double> augmented;      // n x 2p row-major: X, then uniform noise
  std::vector<int32_t> permutations;  // folds x n: each resample's sample(n) - 1
  std::vector<int32_t> components;    // folds: the leave-one-out choice of each resample
  std::vector<double> coefficients;   // folds x 2p
};

// Draws the noise and resamples of the R-exact path and fits every resample. A failing
// final fit returns its status (255 for a missing or wrong-sized model) and adds no text.
qmx_status_t fit_r_exact_resamples(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                   const qmx_matrix_view_t& Y, const ValidationPlan& plan, uint64_t noise_seed,
                                   RExactResamples& out);

}  // namespace uve

}  // namespace qmx::core

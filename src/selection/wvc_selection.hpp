// WVC-PLS (weighted variable contribution) for one response: a PLS1 fit by NIPALS on the
// autoscaled X, after each component a score per feature from its loading weights
// weighted by what each component explains of y; the last component's scores rank the
// features. The thresholded form keeps the features reaching a threshold set by a fixed
// value or a multiple of the mean score.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct WvcSelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;
  int32_t top_k = 0;
  int32_t normalize = 0;
  std::vector<double> weights_w;          // p x a
  std::vector<double> loadings_p;         // p x a
  std::vector<double> y_loadings_q;       // a
  std::vector<double> wvc_scores;         // p x a: the score with components 0..c at j*a + c
  std::vector<double> final_scores;       // p
  std::vector<int64_t> selected_indices;  // top_k, best first

  // The empty record: scalars 0, vectors released.
  void reset() noexcept;
};

struct WvcThresholdSelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;
  int32_t min_selected = 0;
  int32_t normalize = 0;
  double score_threshold = 0.0;
  double threshold_factor = 0.0;
  double mean_score = 0.0;
  double effective_threshold = 0.0;
  std::vector<double> final_scores;       // p
  std::vector<int64_t> ranked_indices;    // p, best first
  std::vector<int64_t> selected_indices;  // in rank order

  // The empty record: scalars 0, vectors released.
  void reset() noexcept;
};

// No configuration, no plan: the method's own NIPALS. y is taken as given (not centred).
// Each column of X and y is taken in its own power-of-two unit; 7 where the y loadings
// leave the normal doubles in y's units.
qmx_status_t select_by_wvc(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, int n_components,
                           int top_k, bool normalize, WvcSelectionResult& result) noexcept;

// Keeps the features whose final score is at least max(mean score * threshold_factor,
// score_threshold) (the product only when strictly greater), topped up to min_selected
// from the ranking.
qmx_status_t select_by_wvc_threshold(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                     int n_components, bool normalize, double score_threshold, double threshold_factor,
                                     int min_selected, WvcThresholdSelectionResult& result) noexcept;

}  // namespace qmx::core

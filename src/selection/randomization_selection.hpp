// Randomization-test selection: a feature is kept when its PLS coefficient score on the
// real data is rarely reached by fits on data whose Y rows were randomly permuted.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct RandomizationSelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_permutations = 0;
  int32_t selected_count = 0;
  uint64_t randomization_seed = 0;
  double alpha = 0.0;
  std::vector<double> observed_scores;     // p
  std::vector<double> p_values;            // p: (exceedances + 1) / (n_permutations + 1)
  std::vector<int64_t> exceedance_counts;  // p
  std::vector<int64_t> selected_indices;   // p-value at most alpha, best first

  // The empty record: scalars 0, vectors released.
  void reset() noexcept;
};

// n_permutations + 1 fits of the configured model on the caller's X: one against Y, one
// against each permutation of Y's rows (as a row-major F64 matrix). The selection is
// ordered by p-value, then observed score (higher first), then index.
qmx_status_t select_by_randomization_test(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X,
                                          const qmx_matrix_view_t& Y, int n_permutations, uint64_t randomization_seed,
                                          double alpha, RandomizationSelectionResult& result) noexcept;

namespace selection {

// Permutation k of 0 .. n-1: SplitMix64 started at seed + (k + 1) * 0x9e3779b97f4a7c15,
// then Fisher-Yates from the back (for m = n down to 2, swap m - 1 with draw mod m).
void randomization_permutation(uint64_t seed, int64_t k, int64_t n, std::vector<int64_t>& perm);

}  // namespace selection

}  // namespace qmx::core

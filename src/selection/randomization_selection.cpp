// Randomization test: observed coefficient scores, exceedance counts over fits on
// row-permuted Y, smoothed p-values, and the features at or below alpha.
#include "selection/randomization_selection.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/alloc.hpp"
#include "core/view.hpp"
#include "models/fits.hpp"
#include "models/model.hpp"
#include "rng/splitmix64.hpp"
#include "selection/selection_frame.hpp"

namespace qmx::core {

namespace selection {

// Judges each feature by how often a fit on shuffled responses gives it a coefficient score at
// least as large as the real fit does. select_by_randomization_test empties the record, checks the
// arguments and runs run_randomization, which fits once on the real Y and then once per
// permutation, counting exceedances. The counts become p-values, and rank_selected orders those
// that pass alpha. Each permutation gets its own engine from the seed and its index k, so it can
// be reproduced without running the ones before it; the unsigned arithmetic may wrap, which is
// well defined.
void randomization_permutation(uint64_t seed, int64_t k, int64_t n, std::vector<int64_t>& perm) {
  rng::SplitMix64 engine(seed + static_cast<uint64_t>(k + 1) * rng::kSplitMix64Gamma);
  rng::shuffle_identity(n, engine, perm);
}

}  // namespace selection

namespace {

using ll = long long;

constexpr const char* kMethod = "randomization";

qmx_status_t internal(Context& ctx, const char* message) {
  ctx.set_error(message);
  return QMX_STATUS_INTERNAL_ERROR;
}

// The largest |coefficient| of each of the fitted model's features over its targets.
qmx_status_t coefficient_scores(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                std::vector<double>& scores) {
  ModelHolder model;
  if (const qmx_status_t s = fit_model(&ctx, cfg, X, Y, model); s != QMX_STATUS_OK) return s;
  // Checked before the product below is cast to an unsigned size, where a negative dimension would
  // turn into a huge one.
  if (!model || model->n_features <= 0 || model->n_targets <= 0) {
    return internal(ctx, "randomization fit returned invalid model dimensions");
  }
  const int64_t p = model->n_features, q = model->n_targets;
  if (model->coefficients.size() != static_cast<size_t>(p * q)) {
    return internal(ctx, "randomization fit returned inconsistent coefficients");
  }
  selection::coefficient_magnitudes(model->coefficients, p, q, scores);
  return QMX_STATUS_OK;
}

qmx_status_t check_parameters(Context& ctx, const Config& cfg, int64_t p, int64_t q, int n_permutations, double alpha) {
  if (const qmx_status_t s = selection::check_n_components(ctx, cfg, p); s != QMX_STATUS_OK) return s;
  if (n_permutations < 1) {
    ctx.set_errorf("n_permutations must be >= 1; got %d", n_permutations);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // The p-value denominator is n_permutations + 1, which would overflow an int at this value.
  if (n_permutations == INT32_MAX) {
    ctx.set_error("n_permutations is too large for p-value smoothing");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Both ends are allowed: 0 selects nothing, since a smoothed p-value is above 0, and 1 selects
  // every feature.
  if (!(std::isfinite(alpha) && alpha >= 0.0 && alpha <= 1.0)) {
    ctx.set_errorf("alpha must be finite and in [0, 1]; got %.17g", alpha);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return selection::check_result_storage(ctx, {q, p}, "randomization-selection");
}

// The features with p-value at most alpha: lower p-value first, then the higher observed
// score, then the lower index.
std::vector<int64_t> rank_selected(const std::vector<double>& p_values, const std::vector<double>& observed_scores,
                                   double alpha) {
  std::vector<int64_t> selected;
  // One key per feature, not per selected entry, because the ranking looks keys up by feature
  // index.
  std::vector<double> negated(p_values.size());
  for (size_t i = 0; i < p_values.size(); ++i) {
    // The bound is inclusive. With p-values 0.05, 0.01, 0.05, scores 2, 1, 3 and alpha 0.05, all
    // three pass and are ranked 1, 2, 0.
    if (alpha >= p_values[i]) selected.push_back(static_cast<int64_t>(i));
    negated[i] = -p_values[i];  // the ranking puts higher keys first
  }
  selection::rank_active(selected, {negated.data(), observed_scores.data()});
  return selected;
}

qmx_status_t run_randomization(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                               int n_permutations, uint64_t seed, double alpha, RandomizationSelectionResult& result) {
  std::vector<double> observed;
  if (const qmx_status_t s = coefficient_scores(ctx, cfg, X, Y, observed); s != QMX_STATUS_OK) return s;

  const int64_t n = Y.rows, q = Y.cols;
  int64_t cells = 0;
  // Done before the cell count sizes the buffer for the permuted responses.
  if (!checked_mul(n, q, &cells)) {
    ctx.set_errorf("%s matrix shape is too large", "Y");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> y;
  // A contiguous row-major copy lets the loop below find any source row at a multiple of q,
  // whatever the layout of the caller's view.
  if (const qmx_status_t s = copy_matrix_checked(&ctx, Y, "Y", y); s != QMX_STATUS_OK) return s;

  const size_t p = observed.size();
  std::vector<int64_t> counts(p, 0), perm;
  std::vector<double> permuted(static_cast<size_t>(cells)), scores;
  // Points into the buffer of `permuted`, which must therefore not be resized while the loop runs;
  // each round overwrites its cells in place.
  const qmx_matrix_view_t permuted_view = rowmajor_f64_view(permuted.data(), n, q);
  for (int k = 0; k < n_permutations; ++k) {
    selection::randomization_permutation(seed, k, n, perm);
    for (int64_t r = 0; r < n; ++r) {
      // Whole rows move, so the targets of one sample stay together while their link to X is
      // broken. With q = 2 and perm[0] = 3, cells 6 and 7 of y become cells 0 and 1.
      std::copy_n(y.data() + perm[r] * q, q, permuted.data() + r * q);
    }
    // One failed fit ends the test, since the denominator counts on every permutation having been
    // fitted.
    if (const qmx_status_t s = coefficient_scores(ctx, cfg, X, permuted_view, scores); s != QMX_STATUS_OK) return s;
    // Guards the loop below, which indexes both score vectors with the same i.
    if (scores.size() != p) return internal(ctx, "randomization fit returned invalid model dimensions");
    for (size_t i = 0; i < p; ++i) {
      // A tie counts as an exceedance, which raises the p-value and makes selection harder.
      if (scores[i] >= observed[i]) ++counts[i];  // false when either is NaN
    }
  }

  const double denominator = static_cast<double>(static_cast<int32_t>(n_permutations + 1));
  std::vector<double> p_values(p);
  // Adding one above and below counts the observed fit as one more arrangement: 4 exceedances in
  // 99 permutations give 5 / 100 = 0.05. The values run from 1 / (n_permutations + 1) to 1, so too
  // few permutations can put a small alpha out of reach.
  for (size_t i = 0; i < p; ++i) p_values[i] = static_cast<double>(counts[i] + 1) / denominator;
  std::vector<int64_t> selected = rank_selected(p_values, observed, alpha);

  result.n_features = static_cast<int32_t>(p);
  result.n_targets = static_cast<int32_t>(q);
  result.n_permutations = n_permutations;
  result.selected_count = static_cast<int32_t>(selected.size());
  result.randomization_seed = seed;
  result.alpha = alpha;
  // Moved only now, after the ranking has read the scores and p-values; the sizes above were also
  // taken before their vectors were given away.
  result.observed_scores = std::move(observed);
  result.p_values = std::move(p_values);
  result.exceedance_counts = std::move(counts);
  result.selected_indices = std::move(selected);
  return QMX_STATUS_OK;
}

}  // namespace

void RandomizationSelectionResult::reset() noexcept {
  n_features = 0;
  n_targets = 0;
  n_permutations = 0;
  selected_count = 0;
  randomization_seed = 0;
  alpha = 0.0;
  selection::release(observed_scores);
  selection::release(p_values);
  selection::release(exceedance_counts);
  selection::release(selected_indices);
}

qmx_status_t select_by_randomization_test(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X,
                                          const qmx_matrix_view_t& Y, int n_permutations, uint64_t randomization_seed,
                                          double alpha, RandomizationSelectionResult& result) noexcept {
  result.reset();
  if (const qmx_status_t s = selection::check_request(ctx, X, Y, "randomization-selection"); s != QMX_STATUS_OK) {
    return s;
  }
  if (const qmx_status_t s = check_parameters(ctx, cfg, X.cols, Y.cols, n_permutations, alpha); s != QMX_STATUS_OK) {
    return s;
  }
  // This function is noexcept, so an exception escaping it would end the program. The allocating
  // work therefore goes through run_selection, which is given the reset to apply to a partly
  // filled record.
  return selection::run_selection(
      ctx, kMethod, [&result] { result.reset(); },
      [&] { return run_randomization(ctx, cfg, X, Y, n_permutations, randomization_seed, alpha, result); });
}

}  // namespace qmx::core

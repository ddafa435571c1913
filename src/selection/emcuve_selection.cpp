// Ensemble UVE: members run one after another; only the score sums, the vote counts and
// the members' thresholds outlive a member.
#include "selection/emcuve_selection.hpp"

#include <cmath>

#include "rng/splitmix64.hpp"
#include "selection/selection_frame.hpp"
#include "selection/uve_selection.hpp"

namespace qmx::core {

namespace {

// Repeats UVE with a different noise seed per member and selects features by the share of members
// that chose them. select_by_emcuve checks the ensemble size and vote threshold itself, while the
// data, plan and noise count go unchanged to select_by_uve. run_emcuve adds up scores and votes
// over the members, then turns them into means and frequencies, applies the threshold and ranks
// what passes.
constexpr const char* kMethod = "EMCUVE";

qmx_status_t check_parameters(Context& ctx, int n_ensembles, double vote_threshold) {
  if (n_ensembles < 1) {
    ctx.set_errorf("n_ensembles must be >= 1; got %d", n_ensembles);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Zero is refused because every feature would meet it, even one without votes; 1 demands a
  // unanimous vote.
  if (!std::isfinite(vote_threshold) || !(vote_threshold > 0.0) || vote_threshold > 1.0) {
    ctx.set_errorf("vote_threshold must be finite and in (0, 1]; got %.17g", vote_threshold);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

qmx_status_t run_emcuve(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                        const ValidationPlan& plan, int noise_features, uint64_t noise_seed, int n_ensembles,
                        double vote_threshold, EmcuveSelectionResult& result) {
  std::vector<double> score_sum, votes;
  result.noise_thresholds.assign(static_cast<size_t>(n_ensembles), 0.0);
  for (int i = 0; i < n_ensembles; ++i) {
    // Member 0 uses noise_seed itself, so an ensemble of one runs UVE with the caller's own seed.
    // The arithmetic is unsigned, so overflow wraps modulo 2^64 and is well defined.
    const uint64_t seed = noise_seed + static_cast<uint64_t>(i) * rng::kSplitMix64Gamma;
    UveSelectionResult member;
    // One failing member ends the whole ensemble with that member's status; no average is formed
    // over the rest.
    if (const qmx_status_t s = select_by_uve(ctx, config, X, Y, plan, noise_features, seed, member);
        s != QMX_STATUS_OK) {
      return s;
    }
    // The first member supplies the shape and the length of both accumulators, which cover the
    // real features and not the noise columns.
    if (i == 0) {
      result.n_features = member.n_features;
      result.n_targets = member.n_targets;
      result.n_repeats = member.n_repeats;
      result.n_noise_features = member.n_noise_features;
      score_sum.assign(member.real_stability_scores.size(), 0.0);
      votes.assign(member.real_stability_scores.size(), 0.0);
    }
    result.noise_thresholds[static_cast<size_t>(i)] = member.noise_threshold;
    for (size_t j = 0; j < score_sum.size(); ++j) score_sum[j] += member.real_stability_scores[j];
    // Votes are whole numbers held in doubles, so the counts are exact.
    for (const int64_t j : member.selected_indices) votes[static_cast<size_t>(j)] += 1.0;
  }

  // Frequencies divide once, so a unanimous vote is exactly 1 for any member count (a
  // product with the rounded reciprocal falls short for 49 members and fails threshold 1).
  const double r = 1.0 / static_cast<double>(n_ensembles);
  const auto members = static_cast<double>(n_ensembles);
  result.mean_real_stability_scores.resize(score_sum.size());
  result.vote_frequencies.resize(votes.size());
  std::vector<int64_t>& selected = result.selected_indices;
  for (size_t j = 0; j < votes.size(); ++j) {
    result.mean_real_stability_scores[j] = score_sum[j] * r;
    result.vote_frequencies[j] = votes[j] / members;
    // Equality passes: with 4 members and a threshold of 0.5, 2 votes are enough. If no feature
    // passes, the list stays empty and the call still returns OK.
    if (result.vote_frequencies[j] >= vote_threshold) selected.push_back(static_cast<int64_t>(j));
  }
  // The result is in rank order, not ascending: frequency decides first, then mean score.
  // Frequencies {0.75, 1, 0.75} with means {2, 1, 3} give {1, 2, 0}. Both keys are indexed by
  // feature, so they need an entry for every feature, not just the selected ones.
  selection::rank_active(selected, {result.vote_frequencies.data(), result.mean_real_stability_scores.data()});
  result.n_ensembles = n_ensembles;
  result.selected_count = static_cast<int32_t>(selected.size());
  result.noise_seed = noise_seed;
  result.vote_threshold = vote_threshold;
  return QMX_STATUS_OK;
}

}  // namespace

void EmcuveSelectionResult::reset() noexcept {
  n_features = 0;
  n_targets = 0;
  n_repeats = 0;
  n_noise_features = 0;
  n_ensembles = 0;
  selected_count = 0;
  noise_seed = 0;
  vote_threshold = 0.0;
  selection::release(mean_real_stability_scores);
  selection::release(vote_frequencies);
  selection::release(noise_thresholds);
  selection::release(selected_indices);
}

qmx_status_t select_by_emcuve(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                              const qmx_matrix_view_t& Y, const ValidationPlan& plan, int noise_features,
                              uint64_t noise_seed, int n_ensembles, double vote_threshold,
                              EmcuveSelectionResult& result) noexcept {
  // Runs before the parameter checks, so a refused threshold or ensemble size also leaves an empty
  // record.
  result.reset();
  if (const qmx_status_t s = check_parameters(ctx, n_ensembles, vote_threshold); s != QMX_STATUS_OK) return s;
  return selection::run_selection(ctx, kMethod, [&result] { result.reset(); }, [&] {
    return run_emcuve(ctx, config, X, Y, plan, noise_features, noise_seed, n_ensembles, vote_threshold, result);
  });
}

}  // namespace qmx::core

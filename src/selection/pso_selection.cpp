// PSO-PLS: positions and personal bests are byte masks held flat, n_swarm x p; velocities
// are doubles in the same layout.
#include "selection/pso_selection.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "selection/selection_frame.hpp"
#include "selection/subset_search.hpp"

namespace qmx::core {

namespace {

// Searches for a column subset with low cross-validated error by moving a swarm of masks for a
// fixed number of iterations. select_by_pso empties the record, checks the arguments and hands
// over to run_pso, which builds one Swarm, initialises each particle and then moves them in turn.
// The Swarm holds the masks, velocities and best scores that the moves share. One random stream
// feeds all the draws, so the order of particles, features and draws is part of the result for a
// given seed.
constexpr const char* kMethod = "PSO-PLS";

qmx_status_t invalid(Context& ctx, const char* message) {
  ctx.set_error(message);
  return QMX_STATUS_INVALID_ARGUMENT;
}

// Both bounds are inclusive, and NaN or infinity is refused.
bool within(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

qmx_status_t check_parameters(Context& ctx, const Config& cfg, int64_t p, int n_swarm, int n_iterations, double w,
                              double c1, double c2, double v_max) {
  if (n_swarm < 2) {
    ctx.set_errorf("n_swarm must be >= 2; got %d", n_swarm);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (const qmx_status_t s = selection::check_n_iterations(ctx, n_iterations); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = selection::check_n_components(ctx, cfg, p); s != QMX_STATUS_OK) return s;
  if (!within(w, 0.0, 1.0)) return invalid(ctx, "inertia w must be in [0, 1]");
  if (!within(c1, 0.0, 4.0)) return invalid(ctx, "cognitive c1 must be in [0, 4]");
  if (!within(c2, 0.0, 4.0)) return invalid(ctx, "social c2 must be in [0, 4]");
  if (!std::isfinite(v_max) || !(v_max > 0.0)) return invalid(ctx, "v_max must be strictly positive");
  // The cast of the column count to the int32 n_features of the record relies on this bound.
  if (p > INT32_MAX) return invalid(ctx, "PSO-PLS feature count exceeds int32 result storage");
  return QMX_STATUS_OK;
}

// Sets randomly chosen clear entries until `minimum` are set; no draw when enough are.
void repair_mask(uint8_t* mask, int64_t p, int64_t minimum, selection::Stream& state) {
  int64_t set = 0;
  for (int64_t j = 0; j < p; ++j) set += mask[j];
  for (; set < minimum; ++set) {
    // The rank counts clear entries only. With mask 0 1 0 0 1 and minimum 3, two are set and the
    // draw is below 3; rank 1 passes entry 0, skips the set entry 1 and lands on entry 2. The
    // minimum must not exceed p, or no clear entry would be left to find.
    auto rank = static_cast<int64_t>(selection::draw_below(state, static_cast<uint64_t>(p - set)));
    int64_t j = 0;
    for (;; ++j) {
      // The short-circuit matters: the rank drops only at clear entries.
      if (mask[j] == 0 && rank-- == 0) break;
    }
    mask[j] = 1;
  }
}

// Keeps references to the context and configuration, so both must outlive it. Each particle needs
// initialise before its first move, which reads the personal best set there.
class Swarm {
 public:
  Swarm(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
        const ValidationPlan& plan, int n_swarm)
      : ctx_(ctx),
        cfg_(cfg),
        X_(X),
        p_(static_cast<size_t>(X.cols)),
        position_(static_cast<size_t>(n_swarm) * p_),
        velocity_(static_cast<size_t>(n_swarm) * p_, 0.0),
        personal_(static_cast<size_t>(n_swarm) * p_),
        personal_rmse_(static_cast<size_t>(n_swarm), kInf),
        global_(p_, 0),
        counts_(p_, 0),
        held_score_(cfg, X, Y, plan, kMethod) {}

  static constexpr double kInf = std::numeric_limits<double>::infinity();

  qmx_status_t initialise(int i, selection::Stream& state) {
    uint8_t* x = position(i);
    for (size_t j = 0; j < p_; ++j) x[j] = selection::draw_uniform(state) < 0.5 ? 1 : 0;
    repair_mask(x, X_.cols, cfg_.n_components, state);
    double rmse = kInf;
    if (const qmx_status_t s = score(x, rmse); s != QMX_STATUS_OK) return s;
    // Stored without a comparison, even at infinity, so the personal best is a repaired mask from
    // the start.
    std::copy(x, x + p_, personal(i));
    personal_rmse_[static_cast<size_t>(i)] = rmse;
    offer_global(x, rmse);
    return QMX_STATUS_OK;
  }

  // One move of particle i; `rmse` receives its new mask's score.
  qmx_status_t move(int i, double w, double c1, double c2, double v_max, selection::Stream& state, double& rmse) {
    uint8_t* x = position(i);
    const uint8_t* b = personal(i);
    double* v = velocity_.data() + static_cast<size_t>(i) * p_;
    for (size_t j = 0; j < p_; ++j) {
      // Three draws are taken for each feature whatever the outcome, which keeps the stream in
      // step; reordering them changes the result of a seed.
      const double r1 = selection::draw_uniform(state);
      const double r2 = selection::draw_uniform(state);
      const double r3 = selection::draw_uniform(state);
      const double xj = x[j];
      // The mask differences are -1, 0 or 1. With w 0.7, old velocity 0.5, c1 = c2 = 2, r1 0.5, r2
      // 0.25, a clear entry and both bests set, this gives 1 + 0.35 = 1.35, and the next line adds
      // 0.5 for 1.85, a chance of about 0.86.
      double vj = (r1 * c1) * (b[j] - xj) + w * v[j];
      vj = vj + (r2 * c2) * (global_[j] - xj);
      // Clamping keeps the chance away from 0 and 1, so a feature can still change: v_max 4 holds
      // it between about 0.018 and 0.982.
      vj = std::min(vj, v_max);
      if (vj < -v_max) vj = -v_max;
      v[j] = vj;
      const double s = 1.0 / (std::exp(-vj) + 1.0);
      x[j] = s > r3 ? 1 : 0;
    }
    // Repair changes the mask but not the velocities, so a forced feature gets no extra pull in
    // the next move.
    repair_mask(x, X_.cols, cfg_.n_components, state);
    // Counted after repair and before scoring, so a mask that turns out to hold no component still
    // enters the inclusion frequencies.
    for (size_t j = 0; j < p_; ++j) counts_[j] += x[j];
    rmse = kInf;
    if (const qmx_status_t s = score(x, rmse); s != QMX_STATUS_OK) return s;
    // Strictly lower: a tie keeps the older mask, and an infinite score never replaces anything.
    if (rmse < personal_rmse_[static_cast<size_t>(i)]) {
      std::copy(x, x + p_, personal(i));
      personal_rmse_[static_cast<size_t>(i)] = rmse;
    }
    // At once, so the particles after this one already follow the new best.
    offer_global(x, rmse);
    return QMX_STATUS_OK;
  }

  double global_rmse() const noexcept { return global_rmse_; }
  const std::vector<uint8_t>& global() const noexcept { return global_; }
  const std::vector<uint64_t>& counts() const noexcept { return counts_; }

 private:
  // Row i starts at i * p_, so with 100 features particle 2 starts at 200; the cast comes first so
  // that the product is not formed in int.
  uint8_t* position(int i) { return position_.data() + static_cast<size_t>(i) * p_; }
  uint8_t* personal(int i) { return personal_.data() + static_cast<size_t>(i) * p_; }

  qmx_status_t score(const uint8_t* mask, double& rmse) {
    // columns_ is a scratch list refilled for each mask, so only one score can be under way at a
    // time.
    selection::mask_indices(mask, X_.cols, columns_);
    return held_score_(ctx_, columns_, rmse);
  }

  void offer_global(const uint8_t* mask, double rmse) {
    // Until some mask scores below infinity, the global mask stays all zero and pulls towards
    // leaving features out.
    if (rmse < global_rmse_) {
      std::copy(mask, mask + p_, global_.begin());
      global_rmse_ = rmse;
    }
  }

  Context& ctx_;
  const Config& cfg_;
  qmx_matrix_view_t X_;
  // Must stay declared ahead of the vectors: members are initialised in declaration order, and
  // their sizes are computed from it.
  size_t p_;
  std::vector<uint8_t> position_;
  std::vector<double> velocity_;
  std::vector<uint8_t> personal_;
  std::vector<double> personal_rmse_;
  std::vector<uint8_t> global_;
  double global_rmse_ = kInf;
  std::vector<uint64_t> counts_;
  std::vector<int64_t> columns_;
  selection::HeldSubsetScore held_score_;
};

qmx_status_t run_pso(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                     const ValidationPlan& plan, int n_swarm, int n_iterations, double w, double c1, double c2,
                     double v_max, uint64_t seed, PsoSelectionResult& result) {
  Swarm swarm(ctx, cfg, X, Y, plan, n_swarm);
  selection::Stream state(seed);
  // The whole swarm is scored before anyone moves, so the first move already follows the best of
  // all initial masks.
  for (int i = 0; i < n_swarm; ++i) {
    if (const qmx_status_t s = swarm.initialise(i, state); s != QMX_STATUS_OK) return s;
  }
  result.best_rmse_by_iteration.assign(static_cast<size_t>(n_iterations), 0.0);
  result.mean_rmse_by_iteration.assign(static_cast<size_t>(n_iterations), 0.0);
  for (int t = 0; t < n_iterations; ++t) {
    double sum = 0.0;
    int scored = 0;
    for (int i = 0; i < n_swarm; ++i) {
      double rmse = 0.0;
      if (const qmx_status_t s = swarm.move(i, w, c1, c2, v_max, state, rmse); s != QMX_STATUS_OK) return s;
      // A mask whose columns hold no component is left out (+infinity) and takes no part in the mean.
      if (std::isinf(rmse)) continue;
      sum += rmse;
      ++scored;
    }
    // Without a scored particle the mean would be 0 / 0, so the run ends with an error instead.
    if (scored == 0) {
      ctx.set_errorf("PSO-PLS: no particle's columns held a component in iteration %d", t);
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    // This is the best so far, initial masks included, so the series never rises.
    result.best_rmse_by_iteration[static_cast<size_t>(t)] = swarm.global_rmse();
    // Divides by the scored particles only: scores 1.2, infinity and 1.8 give 1.5.
    result.mean_rmse_by_iteration[static_cast<size_t>(t)] = sum / scored;
  }

  // Each particle adds one mask per iteration: 10 particles over 50 iterations make 500 masks, and
  // a feature in 125 of them gets 0.25. The product is formed in 64 bits because two ints could
  // overflow.
  result.inclusion_frequencies =
      selection::shares(swarm.counts(), static_cast<double>(static_cast<int64_t>(n_iterations) * n_swarm));
  selection::mask_indices(swarm.global().data(), X.cols, result.selected_indices);
  result.best_rmse = swarm.global_rmse();
  result.n_features = static_cast<int32_t>(X.cols);
  result.n_targets = static_cast<int32_t>(Y.cols);
  result.n_components = cfg.n_components;
  result.n_swarm = n_swarm;
  result.n_iterations = n_iterations;
  result.seed = seed;
  result.w = w;
  result.c1 = c1;
  result.c2 = c2;
  result.v_max = v_max;
  return QMX_STATUS_OK;
}

}  // namespace

void PsoSelectionResult::reset() noexcept {
  n_features = 0;
  n_targets = 0;
  n_components = 0;
  n_swarm = 0;
  n_iterations = 0;
  seed = 0;
  w = 0.0;
  c1 = 0.0;
  c2 = 0.0;
  v_max = 0.0;
  best_rmse = 0.0;
  selection::release(inclusion_frequencies);
  selection::release(best_rmse_by_iteration);
  selection::release(mean_rmse_by_iteration);
  selection::release(selected_indices);
}

qmx_status_t select_by_pso(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                           const ValidationPlan& plan, int n_swarm, int n_iterations, double w, double c1, double c2,
                           double v_max, uint64_t seed, PsoSelectionResult& result) {
  // Emptied before any check, so a refused call does not leave the results of an earlier one.
  result.reset();
  if (const qmx_status_t s = selection::check_request(ctx, X, Y, plan, kMethod); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_parameters(ctx, cfg, X.cols, n_swarm, n_iterations, w, c1, c2, v_max);
      s != QMX_STATUS_OK) {
    return s;
  }
  // Covers both an error status and an exception from the run, either of which may leave the
  // record half filled; only reaching keep() below preserves it.
  selection::ResetUnlessKept<PsoSelectionResult> guard(result);
  if (const qmx_status_t s = run_pso(ctx, cfg, X, Y, plan, n_swarm, n_iterations, w, c1, c2, v_max, seed, result);
      s != QMX_STATUS_OK) {
    return s;
  }
  ctx.clear_error();
  guard.keep();
  return QMX_STATUS_OK;
}

}  // namespace qmx::core

// Shaving keeps no removal lists; everything else is the REP step loop.
#include "selection/shaving_selection.hpp"

#include <algorithm>
#include <cmath>

#include "selection/rep_selection.hpp"
#include "selection/selection_frame.hpp"

namespace qmx::core {

namespace {

// Checks a shaving request and hands the work to the shared removal loop, with a rule for how many
// columns to drop after a step. select_by_shaving empties the record, runs the checks, then calls
// run_removal_steps with shaved_count as that rule. The loop's findings stay in a local path until
// it succeeds; take_path then turns them into the record, which a failure leaves empty.
constexpr const char* kMethod = "shaving";

// ceil(size * shave_fraction), at least 1; the step loop caps it to keep min_features.
// The product is below size, so its ceiling fits the 32 bits it is counted in.
int64_t shaved_count(int64_t size, double shave_fraction) noexcept {
  // With a fraction of 0.25 and no cap in play, 10 columns lose ceil(2.5) = 3, the remaining 7
  // lose ceil(1.75) = 2, and the remaining 5 lose ceil(1.25) = 2.
  const auto e = static_cast<int32_t>(std::ceil(static_cast<double>(size) * shave_fraction));
  return std::max(e, int32_t{1});
}

}  // namespace

void ShavingSelectionResult::reset() noexcept {
  n_features = 0;
  n_targets = 0;
  n_components = 0;
  n_steps = 0;
  min_features = 0;
  best_step = -1;
  shave_fraction = 0.0;
  best_rmse = 0.0;
  selection::release(coefficient_scores);
  selection::release(rmse_by_step);
  selection::release(retained_counts);
  selection::release(selected_indices);
}

qmx_status_t select_by_shaving(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                               const qmx_matrix_view_t& Y, const ValidationPlan& plan, int n_steps, int min_features,
                               double shave_fraction, ShavingSelectionResult& out) noexcept {
  out.reset();
  if (const qmx_status_t s = selection::check_request(ctx, X, Y, plan, kMethod); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = selection::check_removal_steps(ctx, config, X.cols, n_steps, min_features);
      s != QMX_STATUS_OK) {
    return s;
  }
  // Both ends are excluded: a fraction of 1 would ask for the whole subset at once. NaN fails the
  // test too.
  if (!(std::isfinite(shave_fraction) && shave_fraction > 0.0 && shave_fraction < 1.0)) {
    ctx.set_error("shave_fraction must be finite and in (0, 1)");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (const qmx_status_t s = selection::check_result_storage(ctx, {X.cols, Y.cols}, kMethod); s != QMX_STATUS_OK) {
    return s;
  }
  return selection::run_selection(ctx, kMethod, [&out] { out.reset(); }, [&]() -> qmx_status_t {
    selection::RemovalPath path;
    const selection::RemovalCount proportional = [shave_fraction](int64_t size) {
      return shaved_count(size, shave_fraction);
    };
    if (const qmx_status_t s =
            selection::run_removal_steps(ctx, config, X, Y, plan, n_steps, min_features, proportional, kMethod, path);
        s != QMX_STATUS_OK) {
      return s;
    }
    // take_path is not handed the fraction, so it is recorded here.
    out.shave_fraction = shave_fraction;
    selection::take_path(path, config, X, Y, n_steps, min_features, out);
    return QMX_STATUS_OK;
  });
}

}  // namespace qmx::core

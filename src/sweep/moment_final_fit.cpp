// The final fit of one sweep candidate on all rows, by the route the sweep's own final fit
// takes, reported as a one-candidate sweep result.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "numerics/rounding_bounds.hpp"
#include "sweep/moment_cv.hpp"
#include "sweep/moment_stats.hpp"
#include "sweep/moment_sweep.hpp"
#include "sweep/pls_prefixes.hpp"
#include "sweep/ridge_dual.hpp"
#include "sweep/ridge_moments.hpp"
#include "sweep/sweep_data.hpp"

namespace qmx::core {

qmx_status_t run_moment_final_fit(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                  const qmx_matrix_view_t& Y, int32_t head_id, double param, SweepResult& result,
                                  const std::vector<double>* source_columns) {
  if (const qmx_status_t s = validate_sweep_xy(ctx, X, Y); s != QMX_STATUS_OK) return s;
  if (static_cast<uint32_t>(head_id) > 1u) {
    set_error(ctx, "sweep final fit head_id must be 0=Ridge or 1=PLS");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const bool pls = head_id == 1;
  // A model fitted through the pipeline describes preprocessed rows, yet raw rows are scored.
  if (pls && config.pipeline != nullptr) {
    set_error(ctx, "sweep final PLS fit does not support a preprocessing pipeline");
    return QMX_STATUS_UNSUPPORTED;
  }
  const int64_t n = X.rows, p = X.cols, q = Y.cols;
  // Rows about X's reference row where the head centres X (see rows_shift_with_centring).
  const std::vector<double> x_row = rows_shift_with_centring(config, !pls) ? reference_row(X) : std::vector<double>{};
  const auto rows =
      x_row.empty() ? nullptr : std::make_shared<const ReferenceRows>(ReferenceRows{x_row, {}});
  std::vector<double> Xc, Yc;
  if (const qmx_status_t s = copy_full(ctx, X, "X", Xc, x_row); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = copy_full(ctx, Y, "Y", Yc); s != QMX_STATUS_OK) return s;

  const double nan = std::numeric_limits<double>::quiet_NaN();
  result = SweepResult{};
  result.n_samples = n;
  result.n_features = p;
  result.n_targets = q;
  result.n_candidates = 1;
  result.selected_candidate_id = 0;
  result.selected_head_id = head_id;
  result.selected_param = param;
  result.selected_cv_rmse = nan;
  result.candidate_scores.assign(4, 0.0);
  set_candidate_row(result.candidate_scores, 0, head_id, param, nan);

  RidgeMomentFit fit;
  if (pls) {
    const double rounded = std::round(param);
    if (!(std::fabs(rounded - param) <= 1e-9) || rounded < 1.0 || rounded > static_cast<double>(std::min(n, p))) {
      set_error(ctx, "sweep final PLS components must be an integer in [1, min(p, n)]");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    const int c = static_cast<int>(rounded);
    const bool sourced = source_columns != nullptr && source_columns->size() == static_cast<size_t>(p);
    // As in the sweep, a record whose far row would bury the other rows' spread under its
    // squares is not formed: the fit reads the rows.
    if (q != 1 || config.solver != QMX_SOLVER_NIPALS || config.deflation != QMX_DEFLATION_REGRESSION ||
        !sums_carry_every_row(X, Y)) {
      // Each column's rounding level in a fit on the rows, as the sweep's final fit takes it.
      std::vector<double> levels;
      if (sourced) {
        levels = *source_columns;
        for (double& v : levels) v = numerics::rounding_level(v, n + p + 1);
      }
      if (const qmx_status_t s = fit_pls_materialized(ctx, config, Xc, Yc, static_cast<uint64_t>(n),
                                                      static_cast<uint64_t>(p), static_cast<uint64_t>(q), c, fit,
                                                      sourced ? &levels : nullptr);
          s != QMX_STATUS_OK) {
        return s;
      }
      take_rows_frame(fit, rows);
      result.n_pls_materialized_final_fits = 1;
    } else {
      MomentStats stats;
      if (const qmx_status_t s = compute_moments(ctx, X, Y, stats, sweep_sums_about(config, false, true));
          s != QMX_STATUS_OK) {
        return s;
      }
      if (sourced) stats.source_columns = *source_columns;
      std::vector<RidgeMomentFit> fits;
      if (const qmx_status_t s = fit_pls1_moment_prefixes(ctx, config, stats, c, fits); s != QMX_STATUS_OK) return s;
      fit = std::move(fits.back());
      result.n_pls_moment_candidates = 1;
      result.n_pls_moment_final_fits = 1;
      result.n_pls_moment_host_final_fits = 1;
    }
  } else {
    const double lambda = param;
    if (!std::isfinite(lambda) || lambda < 0.0) {
      set_error(ctx, "sweep final Ridge lambda must be finite and >= 0");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    // From the moments of all rows where n >= p and they carry the penalty; else from the
    // rows: the dual design where n < p, their QR where the penalty is not carried.
    qmx_status_t s = kPenaltyNotCarried;
    if (n >= p) {
      MomentStats stats;
      if (const qmx_status_t m = compute_moments(ctx, X, Y, stats, sweep_sums_about(config, true, false));
          m != QMX_STATUS_OK) {
        return m;
      }
      s = fit_ridge_from_moments(ctx, config, stats, lambda, fit);
      if (s != kPenaltyNotCarried) {
        result.n_ridge_moment_candidates = 1;
        result.n_ridge_moment_final_fits = 1;
        if (s != QMX_STATUS_OK) return s;
      }
    }
    if (s == kPenaltyNotCarried) {
      const bool dual = n < p;
      RidgeDualDesign design;
      if (prepare_ridge_dual_design(ctx, config, Xc, Yc, static_cast<uint64_t>(n), static_cast<uint64_t>(p),
                                    static_cast<uint64_t>(q), design, dual) != QMX_STATUS_OK) {
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      result.n_ridge_dual_materialized_candidates = 1;
      result.n_ridge_dual_materialized_final_fits = 1;
      s = dual ? fit_ridge_from_dual_design(ctx, design, lambda, fit) : kPenaltyNotCarried;
      if (s == kPenaltyNotCarried) s = fit_ridge_from_rows(ctx, design, lambda, fit);
      if (s != QMX_STATUS_OK) return s;
      take_rows_frame(fit, rows);
    }
  }
  result.predictions = predict_all(Xc.data(), n, p, fit, x_row);
  store_linear_fit(result, std::move(fit));
  set_error(ctx, nullptr);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core

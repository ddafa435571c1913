// VIP and selectivity ratio from a fitted model's weights, loadings and training scores.
#include "selection/variable_importance.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/status.hpp"
#include "core/view.hpp"
#include "models/metrics.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/rounding_bounds.hpp"
#include "selection/selection_frame.hpp"

namespace qmx::core {

namespace {

using ll = long long;
using ull = unsigned long long;

// Both measures need the training scores T.
qmx_status_t require_scores(Context& ctx, const Model& model) {
  if (model.store_scores == 0 || model.x_scores.empty()) {
    ctx.set_error("variable-importance metrics require store_scores=1 at fit time");
    return QMX_STATUS_UNSUPPORTED;
  }
  return validate_model_arrays(ctx, model);
}

// True when `v` holds exactly a * b values (false when a * b cannot exist).
bool has_length(const std::vector<double>& v, uint64_t a, uint64_t b) {
  uint64_t n = 0;
  return !__builtin_mul_overflow(a, b, &n) && v.size() == n;
}

qmx_status_t check_training_x(Context& ctx, const Model& model, const qmx_matrix_view_t& X) {
  if (const qmx_status_t s = validate_nonnull_view(X); s != QMX_STATUS_OK) {
    ctx.set_errorf("X matrix view is invalid: %s", status_to_string(s));
    return s;
  }
  if (X.dtype != QMX_DTYPE_F64 && X.dtype != QMX_DTYPE_F32) {
    ctx.set_error("X dtype must be f64 or f32");
    return QMX_STATUS_DTYPE_MISMATCH;
  }
  if (static_cast<uint64_t>(X.rows) != model.n_samples || X.cols != model.n_features) {
    ctx.set_errorf("X shape (%lld, %lld) must match fitted training shape (%lld, %d)", static_cast<ll>(X.rows),
                   static_cast<ll>(X.cols), static_cast<ll>(model.n_samples), model.n_features);
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  return QMX_STATUS_OK;
}

qmx_status_t vip_scores(Context& ctx, const Model& model, std::vector<double>& vip) {
  if (const qmx_status_t s = require_scores(ctx, model); s != QMX_STATUS_OK) return s;
  const auto n = static_cast<int64_t>(model.n_samples);
  const int64_t p = model.n_features, q = model.n_targets, a = model.n_components;
  const double* T = model.x_scores.data();
  const double* Q = model.y_loadings.data();
  const double* W = model.x_weights.data();
  // Per component: the Y variance it explains, SS = (t't)(q'q), and its squared weight norm.
  std::vector<double> ss(static_cast<size_t>(a)), ww(static_cast<size_t>(a));
  double total = 0.0, tt_max = 0.0, qq_max = 0.0, ww_max = 0.0;
  for (int64_t c = 0; c < a; ++c) {
    double tt = 0.0, qq = 0.0, w2 = 0.0;
    for (int64_t i = 0; i < n; ++i) tt += T[i * a + c] * T[i * a + c];
    for (int64_t m = 0; m < q; ++m) qq += Q[m * a + c] * Q[m * a + c];
    for (int64_t k = 0; k < p; ++k) w2 += W[k * a + c] * W[k * a + c];
    ss[c] = tt * qq;
    ww[c] = w2;
    total += ss[c];
    tt_max = std::max(tt_max, tt);
    qq_max = std::max(qq_max, qq);
    ww_max = std::max(ww_max, w2);
  }
  // Only the model is at hand, so vanishing is judged against the model's own vectors, on
  // their degree: the explained part of Y (norm sqrt(total)) against the longest score
  // times the longest Y-loading vector, a weight vector's norm against the longest weight
  // vector's, each with the rounding of the fit that made them.
  const int64_t roundings = n + p + q + 4 * a;
  if (numerics::within_rounding(std::sqrt(total), std::sqrt(tt_max) * std::sqrt(qq_max), roundings)) {
    ctx.set_error("Y variance explained by components vanished while computing VIP");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  std::vector<uint8_t> kept(static_cast<size_t>(a));
  for (int64_t c = 0; c < a; ++c) {
    kept[c] = numerics::within_rounding(std::sqrt(ww[c]), std::sqrt(ww_max), roundings) ? 0 : 1;
  }
  std::vector<double> out(static_cast<size_t>(p));
  for (int64_t k = 0; k < p; ++k) {
    double s = 0.0;
    for (int64_t c = 0; c < a; ++c) {
      // A vanished weight vector contributes nothing (it still counts in total).
      if (kept[c] != 0) s += W[k * a + c] * W[k * a + c] * ss[c] / ww[c];
    }
    out[k] = std::sqrt(s * static_cast<double>(p) / total);
  }
  vip = std::move(out);
  return QMX_STATUS_OK;
}

qmx_status_t selectivity_ratio(Context& ctx, const Model& model, const qmx_matrix_view_t& X, std::vector<double>& sr) {
  if (const qmx_status_t s = require_scores(ctx, model); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_training_x(ctx, model, X); s != QMX_STATUS_OK) return s;
  const int64_t n = X.rows, p = model.n_features, a = model.n_components;
  const double* T = model.x_scores.data();
  const double* P = model.x_loadings.data();
  std::vector<double> explained(static_cast<size_t>(p), 0.0), residual(static_cast<size_t>(p), 0.0);
  for (int64_t r = 0; r < n; ++r) {
    const double* t = T + r * a;
    for (int64_t k = 0; k < p; ++k) {
      const double x = element_as_double(X, r, k);
      if (!(std::fabs(x) <= DBL_MAX)) {
        ctx.set_errorf("X contains NaN or Inf at row %llu col %llu", static_cast<ull>(r), static_cast<ull>(k));
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      const double z = (x - model.x_mean[k]) / model.x_scale[k];
      // The part of z the model reproduces: row r of T P'.
      double e = 0.0;
      for (int64_t c = 0; c < a; ++c) e += t[c] * P[k * a + c];
      explained[k] += e * e;
      residual[k] += (z - e) * (z - e);
    }
  }
  // The floor on a squared residual is taken in the unit of its own column's sum of squares
  // (explained plus residual), which carries that column's units.
  for (int64_t k = 0; k < p; ++k) {
    const double floor = numerics::data_unit_of(explained[k] + residual[k]).of(kEpsilon);
    explained[k] /= std::max(residual[k], floor);
  }
  sr = std::move(explained);
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t validate_model_arrays(Context& ctx, const Model& model) {
  if (model.n_samples == 0 || model.n_features <= 0 || model.n_targets <= 0 || model.n_components <= 0) {
    ctx.set_error("fitted model dimensions are invalid for variable importance");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const auto n = model.n_samples, p = static_cast<uint64_t>(model.n_features),
             q = static_cast<uint64_t>(model.n_targets), a = static_cast<uint64_t>(model.n_components);
  if (!has_length(model.x_weights, p, a) || !has_length(model.x_loadings, p, a) ||
      !has_length(model.y_loadings, q, a) || !has_length(model.x_scores, n, a) || !has_length(model.x_mean, p, 1) ||
      !has_length(model.x_scale, p, 1)) {
    ctx.set_error("fitted model arrays are inconsistent for variable importance");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  return QMX_STATUS_OK;
}

qmx_status_t compute_vip_scores(Context& ctx, const Model& model, std::vector<double>& vip) noexcept {
  selection::release(vip);
  return selection::run_operation(
      ctx, "computing VIP scores", [&vip] { selection::release(vip); }, [&] { return vip_scores(ctx, model, vip); });
}

qmx_status_t compute_selectivity_ratio(Context& ctx, const Model& model, const qmx_matrix_view_t& X,
                                       std::vector<double>& sr) noexcept {
  selection::release(sr);
  return selection::run_operation(
      ctx, "computing selectivity ratio", [&sr] { selection::release(sr); },
      [&] { return selectivity_ratio(ctx, model, X, sr); });
}

}  // namespace qmx::core

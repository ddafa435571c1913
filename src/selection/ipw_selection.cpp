// IPW: a single fit, then a cheap weight iteration with one cross-validation per step.
#include "selection/ipw_selection.hpp"

#include <algorithm>
#include <cmath>

#include "models/fits.hpp"
#include "models/model.hpp"
#include "selection/first_minimum.hpp"
#include "selection/selection_frame.hpp"

namespace qmx::core {

namespace {

using ll = long long;

constexpr const char* kMethod = "IPW";

qmx_status_t check_parameters(Context& ctx, const Config& config, int64_t p, int64_t q, int n_iterations, int top_k,
                              double damping, double weight_floor) {
  if (const qmx_status_t s = selection::check_n_iterations(ctx, n_iterations); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = selection::check_n_components(ctx, config, p); s != QMX_STATUS_OK) return s;
  if (top_k < config.n_components || top_k > p) {
    ctx.set_errorf("top_k must be in [n_components, %lld]; got %d", static_cast<ll>(p), top_k);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (!(std::isfinite(damping) && damping >= 0.0 && damping < 1.0)) {
    ctx.set_error("damping must be finite and in [0, 1)");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (!(std::isfinite(weight_floor) && weight_floor > 0.0 && weight_floor < 1.0)) {
    ctx.set_error("weight_floor must be finite and in (0, 1)");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return selection::check_result_storage(ctx, {q, p}, kMethod);
}

// The base importance of every column: its largest |coefficient| in a fit on all of X.
qmx_status_t base_scores(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                         std::vector<double>& b) {
  ModelHolder model;
  if (const qmx_status_t s = fit_model(&ctx, config, X, Y, model); s != QMX_STATUS_OK) return s;
  const int64_t p = X.cols, q = Y.cols;
  if (!model || model->coefficients.size() != static_cast<size_t>(p * q)) {
    ctx.set_error("IPW fitted model returned inconsistent coefficients");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  selection::coefficient_magnitudes(model->coefficients, p, q, b);
  return QMX_STATUS_OK;
}

// One iteration's scores s = b * w scaled to a largest value of 1, then the damped,
// floored weights scaled likewise. The scores have collapsed when every one is within
// rounding of zero in its own column's terms.
qmx_status_t reweight(Context& ctx, const std::vector<double>& b, const selection::CoefficientSizes& sizes,
                      double damping, double weight_floor, std::vector<double>& w, double* s, double* w_row) {
  const size_t p = b.size();
  double M = 0.0;
  bool collapsed = true;
  for (size_t j = 0; j < p; ++j) {
    s[j] = b[j] * w[j];
    if (!std::isfinite(s[j])) {
      ctx.set_error("IPW score path contains NaN or Inf");
      return QMX_STATUS_INTERNAL_ERROR;
    }
    M = std::max(M, s[j]);
    collapsed = collapsed && sizes.vanished(s[j], static_cast<int64_t>(j));
  }
  if (collapsed) {
    ctx.set_error("IPW coefficient scores collapsed");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  double W = 0.0;
  for (size_t j = 0; j < p; ++j) {
    s[j] /= M;
    w[j] = std::max(damping * w[j] + (1.0 - damping) * s[j], weight_floor);
    W = std::max(W, w[j]);
  }
  for (size_t j = 0; j < p; ++j) w_row[j] = w[j] /= W;
  return QMX_STATUS_OK;
}

// Whether iteration t left the weights as it found them: row t of the weight path equals
// row t - 1, or the initial weights of 1 for t = 0.
bool settled(const std::vector<double>& weight_path, int t, size_t p) {
  const double* now = weight_path.data() + static_cast<size_t>(t) * p;
  if (t == 0) return std::all_of(now, now + p, [](double v) { return v == 1.0; });
  return std::equal(now, now + p, now - p);
}

qmx_status_t run_ipw(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                     const ValidationPlan& plan, int n_iterations, int top_k, double damping, double weight_floor,
                     IpwSelectionResult& out) {
  const auto p = static_cast<size_t>(X.cols);
  std::vector<double> b;
  if (const qmx_status_t s = base_scores(ctx, config, X, Y, b); s != QMX_STATUS_OK) return s;

  // The base scores came from a fit on all of the data at the asked count; a top_k subset can
  // hold fewer (an exactly repeated column among them) and is scored at the count it holds.
  selection::HeldSubsetScore held(config, X, Y, plan, kMethod);
  held.whole_data_hold();
  const selection::CoefficientSizes sizes(X, Y, config);
  std::vector<double> w(p, 1.0);
  out.score_path.assign(static_cast<size_t>(n_iterations) * p, 0.0);
  out.weight_path.assign(static_cast<size_t>(n_iterations) * p, 0.0);
  out.rmse_by_iteration.reserve(static_cast<size_t>(n_iterations));
  out.selected_by_iteration.reserve(static_cast<size_t>(n_iterations) * static_cast<size_t>(top_k));
  selection::FirstMinimum best;
  std::vector<int64_t> subset, best_subset;
  for (int t = 0; t < n_iterations; ++t) {
    const size_t row = static_cast<size_t>(t) * p;
    if (const qmx_status_t s =
            reweight(ctx, b, sizes, damping, weight_floor, w, out.score_path.data() + row,
                     out.weight_path.data() + row);
        s != QMX_STATUS_OK) {
      return s;
    }
    subset = selection::rank_descending(w);
    subset.resize(static_cast<size_t>(top_k));
    std::sort(subset.begin(), subset.end());
    out.selected_by_iteration.insert(out.selected_by_iteration.end(), subset.begin(), subset.end());
    double rmse = 0.0;
    if (const qmx_status_t s = held(ctx, subset, rmse); s != QMX_STATUS_OK) return s;
    out.rmse_by_iteration.push_back(rmse);
    if (best.offer(t, rmse)) best_subset = subset;
    if (settled(out.weight_path, t, p)) {
      // Unchanged weights are a fixed point of the update: every later iteration repeats
      // this one exactly (scores, weights, subset, RMSE), so it is copied, not recomputed.
      for (int u = t + 1; u < n_iterations; ++u) {
        const size_t to = static_cast<size_t>(u) * p;
        std::copy_n(out.score_path.data() + row, p, out.score_path.data() + to);
        std::copy_n(out.weight_path.data() + row, p, out.weight_path.data() + to);
        out.selected_by_iteration.insert(out.selected_by_iteration.end(), subset.begin(), subset.end());
        out.rmse_by_iteration.push_back(rmse);
      }
      break;
    }
  }
  if (best.index < 0) {
    ctx.set_error("IPW did not produce a candidate subset");
    return QMX_STATUS_INTERNAL_ERROR;
  }

  out.n_features = static_cast<int32_t>(p);
  out.n_targets = static_cast<int32_t>(Y.cols);
  out.n_components = config.n_components;
  out.n_iterations = n_iterations;
  out.top_k = top_k;
  out.best_iteration = best.index;
  out.damping = damping;
  out.weight_floor = weight_floor;
  out.best_rmse = best.value;
  out.ranking_indices = selection::rank_descending(w);
  out.selected_indices = std::move(best_subset);
  return QMX_STATUS_OK;
}

}  // namespace

void IpwSelectionResult::reset() noexcept {
  n_features = 0;
  n_targets = 0;
  n_components = 0;
  n_iterations = 0;
  top_k = 0;
  best_iteration = -1;
  damping = 0.0;
  weight_floor = 0.0;
  best_rmse = 0.0;
  selection::release(score_path);
  selection::release(weight_path);
  selection::release(rmse_by_iteration);
  selection::release(selected_by_iteration);
  selection::release(ranking_indices);
  selection::release(selected_indices);
}

qmx_status_t select_by_ipw(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                           const ValidationPlan& plan, int n_iterations, int top_k, double damping,
                           double weight_floor, IpwSelectionResult& out) noexcept {
  out.reset();
  if (const qmx_status_t s = selection::check_request(ctx, X, Y, plan, kMethod); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s =
          check_parameters(ctx, config, X.cols, Y.cols, n_iterations, top_k, damping, weight_floor);
      s != QMX_STATUS_OK) {
    return s;
  }
  return selection::run_selection(
      ctx, kMethod, [&out] { out.reset(); },
      [&] { return run_ipw(ctx, config, X, Y, plan, n_iterations, top_k, damping, weight_floor, out); });
}

}  // namespace qmx::core

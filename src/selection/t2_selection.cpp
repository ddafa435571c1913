// T2-PLS: Hotelling T2 of each feature's loading weights about their mean, the beta
// control limit per significance level, and one cross-validated subset per level.
#include "selection/t2_selection.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "models/fits.hpp"
#include "models/model.hpp"
#include "numerics/rounding_bounds.hpp"
#include "selection/first_minimum.hpp"
#include "selection/selection_frame.hpp"
#include "selection/threshold_subsets.hpp"

namespace qmx::core {

namespace selection {

namespace {

constexpr double kLentzTiny = 1e-300;
constexpr double kLentzTolerance = 3e-14;
constexpr int kLentzRounds = 200;
constexpr int kBisectionHalvings = 160;

double floor_tiny(double v) noexcept { return std::fabs(v) < kLentzTiny ? kLentzTiny : v; }

// The continued fraction of I_x(a, b), modified Lentz: even and odd steps per round, until
// a round's odd factor is within the tolerance of 1 (or the rounds run out).
double beta_continued_fraction(double a, double b, double x) noexcept {
  double c = 1.0;
  double d = 1.0 / floor_tiny(1.0 - (a + b) * x / (a + 1.0));
  double h = d;
  for (int m = 1; m <= kLentzRounds; ++m) {
    const double dm = m;
    const double m2 = 2.0 * dm;
    const double e = dm * (b - dm) * x / ((a - 1.0 + m2) * (a + m2));
    d = 1.0 / floor_tiny(1.0 + e * d);
    c = floor_tiny(1.0 + e / c);
    h = h * d * c;
    const double o = -(a + dm) * (a + b + dm) * x / ((a + m2) * (a + 1.0 + m2));
    d = 1.0 / floor_tiny(1.0 + o * d);
    c = floor_tiny(1.0 + o / c);
    const double delta = d * c;
    h = h * delta;
    if (std::fabs(delta - 1.0) <= kLentzTolerance) break;
  }
  return h;
}

}  // namespace

double regularized_incomplete_beta(double x, double a, double b) noexcept {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  const double bt =
      std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + std::log(x) * a + std::log1p(-x) * b);
  // The fraction converges fast below the mean; above it, the symmetry I_x(a, b) = 1 - I_{1-x}(b, a).
  if (x < (a + 1.0) / (a + b + 2.0)) return bt * beta_continued_fraction(a, b, x) / a;
  return 1.0 - bt * beta_continued_fraction(b, a, 1.0 - x) / b;
}

double beta_quantile(double target, double a, double b) noexcept {
  double lo = 0.0, hi = 1.0;
  for (int i = 0; i < kBisectionHalvings; ++i) {
    const double mid = (lo + hi) * 0.5;
    if (regularized_incomplete_beta(mid, a, b) < target) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return (lo + hi) * 0.5;
}

double t2_control_limit(int64_t p, int a, double alpha) noexcept {
  const double quantile =
      beta_quantile(1.0 - alpha, static_cast<double>(a) * 0.5, static_cast<double>(p - 1 - a) * 0.5);
  // (p - 1)^2 exactly while it fits in 53 bits.
  const double scale = static_cast<double>((p - 1) * (p - 1)) / static_cast<double>(p);
  return std::nearbyint(quantile * scale * 100.0) / 100.0;
}

namespace {

qmx_status_t singular(Context& ctx) {
  ctx.set_error("T2-PLS loading-weight covariance is singular");
  return QMX_STATUS_INVALID_ARGUMENT;
}

// Whether the a x a covariance S of the loading weights is singular. Eliminating S in
// component order leaves as component c's pivot the variance of its centred weights that
// the earlier components do not account for; it has vanished when it is within the
// rounding S carries there, gamma_k size_c^2 with size_c the root of the variance of the
// centred weights with what centring rounded off their mean (over sqrt(p - 1):
// `weight_sizes`). Component by component, so that a weight vector much shorter than the
// others is judged on its own size; a NaN pivot is singular too.
bool covariance_singular(const std::vector<double>& S, const std::vector<double>& weight_sizes, int64_t p,
                         int64_t a) {
  // The mean's and the cross-products' sums over the p features, 4 per eliminated component.
  const int64_t roundings = 2 * p + 4 * a;
  std::vector<double> A(S);
  for (int64_t c = 0; c < a; ++c) {
    const double pivot = A[c * a + c];
    const double size = weight_sizes[c] * weight_sizes[c];
    if (!(pivot > numerics::rounding_level(size, roundings))) return true;
    for (int64_t i = c + 1; i < a; ++i) {
      const double f = A[i * a + c] / pivot;
      for (int64_t j = c + 1; j < a; ++j) A[i * a + j] -= f * A[c * a + j];
    }
  }
  return false;
}

}  // namespace

qmx_status_t t2_scores(Context& ctx, const std::vector<double>& W, int64_t p, int64_t a, std::vector<double>& t2) {
  std::vector<double> mean(static_cast<size_t>(a), 0.0);
  for (int64_t j = 0; j < p; ++j) {
    for (int64_t c = 0; c < a; ++c) mean[c] += W[j * a + c];
  }
  for (double& v : mean) v = v / static_cast<double>(p);

  std::vector<double> S(static_cast<size_t>(a * a), 0.0), d(static_cast<size_t>(a));
  for (int64_t j = 0; j < p; ++j) {
    for (int64_t c = 0; c < a; ++c) d[c] = W[j * a + c] - mean[c];
    for (int64_t l = 0; l < a; ++l) {
      for (int64_t m = 0; m < a; ++m) S[l * a + m] = d[m] * d[l] + S[l * a + m];
    }
  }
  for (double& v : S) {
    v = v / static_cast<double>(p - 1);
    // Weights of a finished fit are finite; a covariance that is not cannot be inverted.
    if (!std::isfinite(v)) return singular(ctx);
  }
  // Each component's variance, and what centring rounded off its p weights over p - 1.
  std::vector<double> weight_sizes(static_cast<size_t>(a));
  const double root_p1 = std::sqrt(static_cast<double>(p - 1));
  for (int64_t c = 0; c < a; ++c) {
    weight_sizes[c] = numerics::norm_of_pair(std::sqrt(S[c * a + c]), numerics::centring_share(mean[c], p) / root_p1);
  }
  if (covariance_singular(S, weight_sizes, p, a)) return singular(ctx);
  // Singularity is decided above; the inversion fails only on a pivot of exactly 0.
  std::vector<double> B;
  if (!gauss_jordan_inverse(S, a, 0.0, B)) return singular(ctx);

  t2.assign(static_cast<size_t>(p), 0.0);
  for (int64_t j = 0; j < p; ++j) {
    for (int64_t c = 0; c < a; ++c) d[c] = W[j * a + c] - mean[c];
    double s = 0.0;
    for (int64_t l = 0; l < a; ++l) {
      for (int64_t m = 0; m < a; ++m) s += d[m] * (B[l * a + m] * d[l]);
    }
    t2[j] = std::nearbyint(100.0 * s) / 100.0;
  }
  return QMX_STATUS_OK;
}

}  // namespace selection

namespace {

constexpr const char* kMethod = "T2-PLS";

qmx_status_t check_parameters(Context& ctx, const Config& cfg, int64_t p, int64_t q, const std::vector<double>& alphas,
                              int min_selected) {
  if (alphas.empty()) {
    ctx.set_error("T2-PLS requires at least one alpha value");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  for (const double alpha : alphas) {
    if (!(std::isfinite(alpha) && alpha > 0.0 && alpha < 1.0)) {
      ctx.set_error("T2-PLS alpha values must be finite and in (0, 1)");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  const int a = cfg.n_components;
  if (a < 1 || a >= p - 1) {
    ctx.set_errorf("n_components must be in [1, %lld) for T2-PLS; got %d", static_cast<long long>(p - 1), a);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (const qmx_status_t s = selection::check_min_selected(ctx, min_selected, a, p); s != QMX_STATUS_OK) return s;
  return selection::check_path_storage(ctx, p, q, alphas.size(), kMethod);
}

qmx_status_t run_t2(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                    const ValidationPlan& plan, const std::vector<double>& alphas, int min_selected,
                    T2SelectionResult& result) {
  const int64_t p = X.cols, a = cfg.n_components;
  std::vector<double> t2;
  {
    ModelHolder model;
    if (const qmx_status_t s = fit_model(&ctx, cfg, X, Y, model); s != QMX_STATUS_OK) return s;
    if (!model || model->x_weights.size() != static_cast<size_t>(a * p)) {
      ctx.set_error("T2-PLS fitted model returned inconsistent weights");
      return QMX_STATUS_INTERNAL_ERROR;
    }
    if (const qmx_status_t s = selection::t2_scores(ctx, model->x_weights, p, a, t2); s != QMX_STATUS_OK) {
      return s;
    }
  }
  const std::vector<int64_t> ranking = selection::rank_descending(t2);

  std::vector<double> ucl_by_alpha;
  ucl_by_alpha.reserve(alphas.size());
  selection::SubsetPath path(p, alphas.size());
  // The whole data hold the count: the model above was fitted at it.
  selection::HeldSubsetScore subset_rmse(cfg, X, Y, plan, kMethod);
  subset_rmse.whole_data_hold();
  const auto score = [&](const std::vector<int64_t>& columns, double& r) { return subset_rmse(ctx, columns, r); };
  selection::FirstMinimum best;
  int64_t min_count = std::numeric_limits<int64_t>::max();
  int32_t min_index = -1;
  double min_rmse = 0.0;
  std::vector<int64_t> subset;
  for (size_t s = 0; s < alphas.size(); ++s) {
    const double ucl = selection::t2_control_limit(p, static_cast<int>(a), alphas[s]);
    ucl_by_alpha.push_back(ucl);
    subset.clear();
    for (int64_t j = 0; j < p; ++j) {
      if (t2[j] > ucl) subset.push_back(j);
    }
    selection::top_up(subset, ranking, min_selected);
    const auto count = static_cast<int64_t>(subset.size());
    double rmse = 0.0;
    if (const qmx_status_t st = path.add(subset, rmse, score); st != QMX_STATUS_OK) return st;
    const auto index = static_cast<int32_t>(s);
    best.offer(index, rmse);
    if (count < min_count || (count == min_count && rmse < min_rmse)) {
      min_count = count;
      min_index = index;
      min_rmse = rmse;
    }
  }
  if (best.index < 0 || min_index < 0) {
    ctx.set_error("T2-PLS did not produce a selected subset");
    return QMX_STATUS_INTERNAL_ERROR;
  }

  result.n_features = static_cast<int32_t>(p);
  result.n_targets = static_cast<int32_t>(Y.cols);
  result.n_components = static_cast<int32_t>(a);
  result.n_alphas = static_cast<int32_t>(alphas.size());
  result.min_selected = min_selected;
  result.best_error_index = best.index;
  result.min_set_index = min_index;
  result.best_rmse = best.value;
  result.min_set_rmse = min_rmse;
  result.selected_indices_best_error = path.subset(static_cast<size_t>(best.index));
  result.selected_indices_min_set = path.subset(static_cast<size_t>(min_index));
  result.t2_scores = std::move(t2);
  result.ucl_by_alpha = std::move(ucl_by_alpha);
  result.rmse_by_alpha = path.take_rmse();
  result.selected_counts = path.take_counts();
  result.selected_mask = path.take_masks();
  return QMX_STATUS_OK;
}

}  // namespace

void T2SelectionResult::reset() noexcept {
  n_features = 0;
  n_targets = 0;
  n_components = 0;
  n_alphas = 0;
  min_selected = 0;
  best_error_index = -1;
  min_set_index = -1;
  best_rmse = 0.0;
  min_set_rmse = 0.0;
  selection::release(t2_scores);
  selection::release(ucl_by_alpha);
  selection::release(rmse_by_alpha);
  selection::release(selected_counts);
  selection::release(selected_mask);
  selection::release(selected_indices_best_error);
  selection::release(selected_indices_min_set);
}

qmx_status_t select_by_t2(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                          const ValidationPlan& plan, const std::vector<double>& alpha_thresholds, int min_selected,
                          T2SelectionResult& result) noexcept {
  result.reset();
  if (const qmx_status_t s = selection::check_request(ctx, X, Y, plan, kMethod); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_parameters(ctx, cfg, X.cols, Y.cols, alpha_thresholds, min_selected);
      s != QMX_STATUS_OK) {
    return s;
  }
  return selection::run_selection(
      ctx, kMethod, [&result] { result.reset(); },
      [&] { return run_t2(ctx, cfg, X, Y, plan, alpha_thresholds, min_selected, result); });
}

}  // namespace qmx::core

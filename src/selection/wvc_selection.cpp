// WVC-PLS: a single-response NIPALS on the autoscaled X copy; after component c each
// feature scores sqrt(p * sum_c' r_c' w_jc'^2 s_c' / sum_c' s_c' r_c'), with s_c the y sum
// of squares component c explains and r_c = s_c / t_c't_c.
#include "selection/wvc_selection.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/alloc.hpp"
#include "models/model.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/rounding_bounds.hpp"
#include "selection/selection_frame.hpp"
#include "selection/successive_projections.hpp"
#include "selection/threshold_subsets.hpp"

namespace qmx::core {

namespace {

using ll = long long;

constexpr const char* kMethod = "WVC-PLS";
constexpr const char* kThresholdMethod = "thresholded WVC-PLS";
// Scores are free of units: a component whose largest score is at or below this is not
// normalised.
constexpr double kVanished = 2.220446049250313e-16;

qmx_status_t invalid(Context& ctx, const char* message) {
  ctx.set_error(message);
  return QMX_STATUS_INVALID_ARGUMENT;
}

qmx_status_t validate_request(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, int n_components,
                              int top_k) {
  if (const qmx_status_t s = check_model_view(&ctx, X, "X"); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_model_view(&ctx, Y, "Y"); s != QMX_STATUS_OK) return s;
  if (X.rows < 2 || X.cols < 2 || Y.cols != 1) {
    return invalid(ctx, "WVC-PLS requires at least 2 rows, 2 X columns and one numeric Y column");
  }
  if (X.rows != Y.rows) {
    ctx.set_errorf("X rows (%lld) must match Y rows (%lld)", static_cast<ll>(X.rows), static_cast<ll>(Y.rows));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  const int64_t p = X.cols;
  if (n_components < 1 || n_components >= p) {
    ctx.set_errorf("n_components must be in [1, %lld); got %d", static_cast<ll>(p), n_components);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (top_k < 1 || top_k > p) {
    ctx.set_errorf("top_k must be in [1, %lld]; got %d", static_cast<ll>(p), top_k);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (p > INT32_MAX) return invalid(ctx, "WVC-PLS dimensions exceed int32 result storage");
  return QMX_STATUS_OK;
}

// The whole view as row-major doubles; the first NaN or infinity in row-major order fails.
qmx_status_t copy_matrix(Context& ctx, const qmx_matrix_view_t& view, const char* name, std::vector<double>& out) {
  int64_t cells = 0;
  if (view.rows < 0 || view.cols < 0 || !checked_mul(view.rows, view.cols, &cells)) {
    ctx.set_errorf("%s matrix shape is too large", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (copy_matrix_checked(&ctx, view, name, out) != QMX_STATUS_OK) {
    ctx.set_errorf("%s contains NaN or Inf", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// Every column of the n x p Z divided by its unit, the power of two nearest its largest
// magnitude (in two factors: 2^1074 alone, for subnormal data, is beyond the doubles). Exact
// wherever the quotient is a normal number, and autoscaling takes the unit out again: the
// autoscaled values are the same, while no square of a column leaves the normal range.
void columns_to_unit(std::vector<double>& Z, int64_t n, int64_t p) {
  std::vector<double> top(static_cast<size_t>(p), 0.0), a(static_cast<size_t>(p)), b(static_cast<size_t>(p));
  pls::column_largest_into(top.data(), Z.data(), n, p);
  bool all_one = true;
  for (int64_t j = 0; j < p; ++j) {
    const int e = numerics::data_unit_of(top[j]).exponent;
    a[j] = std::ldexp(1.0, -e / 2);
    b[j] = std::ldexp(1.0, -e + e / 2);
    all_one = all_one && e == 0;
  }
  // Columns already in their unit keep their values.
  if (all_one) return;
  for (int64_t i = 0; i < n; ++i) {
    double* row = Z.data() + i * p;
    for (int64_t j = 0; j < p; ++j) row[j] = row[j] * a[j] * b[j];
  }
}

qmx_status_t run_wvc(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, int n_components, int top_k,
                     bool normalize, WvcSelectionResult& result) {
  const int64_t n = X.rows, p = X.cols, a = n_components;
  std::vector<double> E, f;
  if (const qmx_status_t s = copy_matrix(ctx, X, "X", E); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = copy_matrix(ctx, Y, "Y", f); s != QMX_STATUS_OK) return s;
  // The fit works in units: each column of X and y divided by the power of two nearest its
  // largest magnitude, which is exact, so that no square or product of the fit (the
  // denominator has degree 4 in y) leaves the normal range at either end of the doubles, and
  // data times 2^k take the very same steps. The scores are free of both units; the y
  // loadings go back to y's at the end.
  columns_to_unit(E, n, p);
  const numerics::DataUnit y_in = numerics::data_unit(f.data(), f.size());
  columns_to_unit(f, n, 1);
  const std::vector<double> sizes = selection::autoscale_columns(E, n, p);
  // What the vanishing tests measure against: E as the fit works on it (its centred, scaled
  // columns with what centring rounded off each; a deflated residual keeps it) and y as
  // copied (never centred).
  const double e_size = numerics::norm_in_unit(sizes.data(), sizes.size());
  const double y_size = numerics::norm_in_unit(f.data(), f.size());
  double denominator_level = 0.0;

  std::vector<double> W(static_cast<size_t>(p * a)), P(static_cast<size_t>(p * a)), q_load(static_cast<size_t>(a));
  std::vector<double> scores(static_cast<size_t>(p * a));
  std::vector<double> w(static_cast<size_t>(p)), t(static_cast<size_t>(n)), xtt(static_cast<size_t>(p)),
      p_load(static_cast<size_t>(p)), contribution(static_cast<size_t>(p), 0.0);
  const double p_count = static_cast<double>(p);
  double D = 0.0;
  pls::xt_times(E.data(), n, p, f.data(), w.data());
  for (int64_t c = 0; c < a; ++c) {
    // The sums over the rows, the columns and y, and 4 roundings per deflation before.
    const int64_t roundings = n + p + 1 + 4 * c;
    // E' f, and t' f below, carry gamma_k ||E|| ||y||; t = E w (||w|| = 1) gamma_k ||E||.
    const double cross_level = numerics::rounding_level(e_size * y_size, roundings);
    const double norm = std::sqrt(pls::dot(w.data(), w.data(), p));
    if (!(norm > cross_level)) return invalid(ctx, "WVC-PLS covariance vector collapsed");
    for (double& v : w) v /= norm;
    // The sign that makes the largest weight positive (the first of equal magnitudes).
    if (w[pls::argmax_abs(w.data(), p)] < 0.0) {
      for (double& v : w) v = -v;
    }
    pls::x_times_then_xt(E.data(), n, p, w.data(), t.data(), xtt.data());
    const double tt = pls::dot(t.data(), t.data(), n);
    if (!(std::sqrt(tt) > numerics::rounding_level(e_size, roundings))) {
      return invalid(ctx, "WVC-PLS score vector collapsed");
    }
    for (int64_t j = 0; j < p; ++j) p_load[j] = xtt[j] / tt;
    const double tf = pls::dot(t.data(), f.data(), n);
    const double q = tf / tt;
    const double s_c = tf * q;  // y's sum of squares explained by this component
    const double r_c = s_c / tt;
    for (int64_t j = 0; j < p; ++j) {
      W[j * a + c] = w[j];
      P[j * a + c] = p_load[j];
    }
    q_load[c] = q;

    D += s_c * r_c;
    // The denominator with every t' f at its rounding level: (t'f)^4 / (t't)^3 summed alike.
    const double s_level = cross_level * (cross_level / tt);
    denominator_level += s_level * (s_level / tt);
    if (!(std::fabs(D) > denominator_level)) return invalid(ctx, "WVC-PLS denominator collapsed");
    double largest = 0.0;
    for (int64_t j = 0; j < p; ++j) {
      contribution[j] += r_c * w[j] * w[j] * s_c;
      const double v = contribution[j] * p_count / D;
      const double score = v < 0.0 ? 0.0 : std::sqrt(v);  // a NaN stays NaN
      scores[j * a + c] = score;
      if (score > largest) largest = score;
    }
    if (normalize && largest > kVanished) {
      for (int64_t j = 0; j < p; ++j) scores[j * a + c] /= largest;
    }

    for (int64_t r = 0; r < n; ++r) f[r] -= t[r] * q;
    // The last residual is never read.
    if (c + 1 < a) pls::deflate_then_xt_times(E.data(), n, p, t.data(), p_load.data(), f.data(), w.data());
  }

  // Beyond the largest double, or with the largest below the normal range (where it keeps
  // too few digits), the y loadings have no answer in y's units.
  double largest_q = 0.0;
  for (const double q : q_load) largest_q = std::fabs(q) <= DBL_MAX ? std::fmax(largest_q, std::fabs(q)) : INFINITY;
  if (!(y_in.of(largest_q) <= DBL_MAX) || (largest_q > 0.0 && y_in.of(largest_q) < DBL_MIN)) {
    ctx.set_error("WVC-PLS y loadings leave the range of normal doubles in the units of y");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  for (double& q : q_load) q = y_in.of(q);

  std::vector<double> final_scores(static_cast<size_t>(p));
  for (int64_t j = 0; j < p; ++j) final_scores[j] = scores[j * a + a - 1];
  std::vector<int64_t> selected = selection::rank_descending(final_scores);
  selected.resize(static_cast<size_t>(top_k));

  result.n_features = static_cast<int32_t>(p);
  result.n_targets = 1;
  result.n_components = n_components;
  result.top_k = top_k;
  result.normalize = normalize ? 1 : 0;
  result.weights_w = std::move(W);
  result.loadings_p = std::move(P);
  result.y_loadings_q = std::move(q_load);
  result.wvc_scores = std::move(scores);
  result.final_scores = std::move(final_scores);
  result.selected_indices = std::move(selected);
  return QMX_STATUS_OK;
}

qmx_status_t run_wvc_threshold(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, int n_components,
                               bool normalize, double score_threshold, double threshold_factor, int min_selected,
                               WvcThresholdSelectionResult& result) {
  const int64_t p = X.cols;
  WvcSelectionResult inner;
  if (const qmx_status_t s = select_by_wvc(ctx, X, Y, n_components, static_cast<int>(p), normalize, inner);
      s != QMX_STATUS_OK) {
    return s;
  }
  double sum = 0.0;
  for (const double v : inner.final_scores) sum += v;
  const double mean_score = sum / static_cast<double>(p);
  const double scaled_mean = mean_score * threshold_factor;
  const double effective = scaled_mean > score_threshold ? scaled_mean : score_threshold;

  std::vector<int64_t> selected;
  for (const int64_t j : inner.selected_indices) {
    if (inner.final_scores[j] >= effective) selected.push_back(j);
  }
  selection::top_up(selected, inner.selected_indices, min_selected);

  result.n_features = inner.n_features;
  result.n_targets = inner.n_targets;
  result.n_components = n_components;
  result.min_selected = min_selected;
  result.normalize = normalize ? 1 : 0;
  result.score_threshold = score_threshold;
  result.threshold_factor = threshold_factor;
  result.mean_score = mean_score;
  result.effective_threshold = effective;
  result.final_scores = std::move(inner.final_scores);
  result.ranked_indices = std::move(inner.selected_indices);
  result.selected_indices = std::move(selected);
  return QMX_STATUS_OK;
}

}  // namespace

void WvcSelectionResult::reset() noexcept {
  n_features = 0;
  n_targets = 0;
  n_components = 0;
  top_k = 0;
  normalize = 0;
  selection::release(weights_w);
  selection::release(loadings_p);
  selection::release(y_loadings_q);
  selection::release(wvc_scores);
  selection::release(final_scores);
  selection::release(selected_indices);
}

void WvcThresholdSelectionResult::reset() noexcept {
  n_features = 0;
  n_targets = 0;
  n_components = 0;
  min_selected = 0;
  normalize = 0;
  score_threshold = 0.0;
  threshold_factor = 0.0;
  mean_score = 0.0;
  effective_threshold = 0.0;
  selection::release(final_scores);
  selection::release(ranked_indices);
  selection::release(selected_indices);
}

qmx_status_t select_by_wvc(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, int n_components,
                           int top_k, bool normalize, WvcSelectionResult& result) noexcept {
  result.reset();
  if (const qmx_status_t s = validate_request(ctx, X, Y, n_components, top_k); s != QMX_STATUS_OK) return s;
  return selection::run_selection(
      ctx, kMethod, [&result] { result.reset(); },
      [&] { return run_wvc(ctx, X, Y, n_components, top_k, normalize, result); });
}

qmx_status_t select_by_wvc_threshold(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                     int n_components, bool normalize, double score_threshold, double threshold_factor,
                                     int min_selected, WvcThresholdSelectionResult& result) noexcept {
  result.reset();
  if (const qmx_status_t s = validate_request(ctx, X, Y, n_components, 1); s != QMX_STATUS_OK) return s;
  if (!std::isfinite(score_threshold) || score_threshold < 0.0) {
    return invalid(ctx, "WVC threshold score_threshold must be finite and non-negative");
  }
  if (!std::isfinite(threshold_factor) || threshold_factor < 0.0) {
    return invalid(ctx, "WVC threshold_factor must be finite and non-negative");
  }
  if (min_selected < 1 || min_selected > X.cols) {
    ctx.set_errorf("min_selected must be in [1, %lld]; got %d", static_cast<ll>(X.cols), min_selected);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return selection::run_selection(
      ctx, kThresholdMethod, [&result] { result.reset(); },
      [&] {
        return run_wvc_threshold(ctx, X, Y, n_components, normalize, score_threshold, threshold_factor, min_selected,
                                 result);
      });
}

}  // namespace qmx::core

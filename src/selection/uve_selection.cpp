// UVE: real features against noise columns, on two paths. The standard path scores the
// augmented matrix by coefficient stability over the caller's folds. The R-exact path
// replays R's procedure draw for draw: uniform noise and one sample(n) per fold from R's
// Mersenne Twister, a leave-one-out choice of the component count per resample, and the
// ratio mean / sd of each coefficient over the resamples.
#include "selection/uve_selection.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/alloc.hpp"
#include "core/output_guard.hpp"
#include "core/view.hpp"
#include "models/fits.hpp"
#include "models/metrics.hpp"
#include "models/predict.hpp"
#include "rng/mersenne_twister.hpp"
#include "selection/coefficient_stability_selection.hpp"
#include "selection/selection_frame.hpp"

namespace qmx::core {

namespace {

using ll = long long;

constexpr const char* kMethod = "UVE";
constexpr double kMinDeviation = 2.220446049250313e-16;

qmx_status_t check_parameters(Context& ctx, const ValidationPlan& plan, int64_t p, int64_t q, int noise_features) {
  if (plan.folds.size() < 2) {
    ctx.set_error("UVE requires at least two Monte-Carlo folds");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (noise_features < 1) {
    ctx.set_errorf("noise_features must be >= 1; got %d", noise_features);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (const qmx_status_t s = selection::check_result_storage(ctx, {q, p}, kMethod); s != QMX_STATUS_OK) return s;
  if (p + noise_features > INT32_MAX) {
    ctx.set_error("UVE augmented feature count exceeds int32 storage");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// The first strict maximum of `scores`, from `start`: a NaN never replaces it.
double strict_maximum(const double* scores, int64_t count, double start) {
  double best = start;
  for (int64_t i = 0; i < count; ++i) {
    if (scores[i] > best) best = scores[i];
  }
  return best;
}

// X's columns 0..p-1 into the first p columns of the row-major n x width `out`.
void copy_x(const qmx_matrix_view_t& X, int64_t width, std::vector<double>& out) {
  for (int64_t i = 0; i < X.rows; ++i) {
    double* row = out.data() + i * width;
    for (int64_t j = 0; j < X.cols; ++j) row[j] = element_as_double(X, i, j);
  }
}

// ---------------------------------------------------------------- standard path

qmx_status_t run_standard(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                          const ValidationPlan& plan, int noise_features, uint64_t noise_seed,
                          UveSelectionResult& result) {
  const int64_t n = X.rows, p = X.cols, a = p + noise_features;
  StabilitySelectionResult stability;
  {
    std::vector<double> augmented;
    if (const qmx_status_t s = uve::build_augmented_matrix(ctx, X, noise_features, noise_seed, augmented);
        s != QMX_STATUS_OK) {
      return s;
    }
    if (const qmx_status_t s = select_by_coefficient_stability(ctx, config, rowmajor_f64_view(augmented.data(), n, a),
                                                               Y, plan, static_cast<int>(a), stability);
        s != QMX_STATUS_OK) {
      return s;
    }
  }
  const std::vector<double>& scores = stability.stability_scores;
  if (scores.size() != static_cast<size_t>(a)) {
    ctx.set_error("UVE stability score count does not match augmented feature count");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  result.real_stability_scores.assign(scores.begin(), scores.begin() + p);
  result.noise_stability_scores.assign(scores.begin() + p, scores.end());
  result.noise_threshold = strict_maximum(scores.data() + p + 1, noise_features - 1, scores[p]);
  for (const int64_t j : selection::rank_descending(result.real_stability_scores)) {
    if (result.real_stability_scores[j] > result.noise_threshold) result.selected_indices.push_back(j);
  }
  result.n_features = static_cast<int32_t>(p);
  result.n_targets = static_cast<int32_t>(Y.cols);
  result.n_repeats = static_cast<int32_t>(plan.folds.size());
  result.n_noise_features = noise_features;
  result.selected_count = static_cast<int32_t>(result.selected_indices.size());
  result.noise_seed = noise_seed;
  return QMX_STATUS_OK;
}

// ---------------------------------------------------------------- R-exact path

// A = max(1, min(n_components, n, p)): the largest component count of a resample, and
// the selection size when few features pass.
int64_t r_exact_components(const Config& config, int64_t n, int64_t p) {
  return std::max<int64_t>(1, std::min<int64_t>({config.n_components, n, p}));
}

// The fit R's orthogonal-scores PLS makes for one response: NIPALS with regression
// deflation, centred, unscaled; the caller's other settings stay.
Config r_exact_fit_config(const Config& config) {
  Config f = config;
  f.algorithm = QMX_ALGO_PLS_REGRESSION;
  f.solver = QMX_SOLVER_NIPALS;
  f.deflation = QMX_DEFLATION_REGRESSION;
  f.center_x = 1;
  f.scale_x = 0;
  f.center_y = 1;
  f.scale_y = 0;
  return f;
}

// `out` becomes the model a k-component fit would have made from the same data: NIPALS
// extracts each component without regard to how many follow, so the first k weights and
// loadings of a longer fit are that fit's, and its coefficients follow from them alone.
qmx_status_t leading_components(Context& ctx, const Model& full, int64_t k, Model& out) {
  const int64_t p = full.n_features, q = full.n_targets, K = full.n_components;
  out.n_features = full.n_features;
  out.n_targets = full.n_targets;
  out.n_components = static_cast<int32_t>(k);
  out.x_mean = full.x_mean;
  out.x_scale = full.x_scale;
  out.y_mean = full.y_mean;
  out.y_scale = full.y_scale;
  const auto take = [K, k](const std::vector<double>& from, int64_t rows, std::vector<double>& to) {
    to.resize(static_cast<size_t>(rows * k));
    for (int64_t r = 0; r < rows; ++r) std::copy_n(from.data() + r * K, k, to.data() + r * k);
  };
  take(full.x_weights, p, out.x_weights);
  take(full.x_loadings, p, out.x_loadings);
  take(full.y_loadings, q, out.y_loadings);
  return compute_rotations_and_coefficients(&ctx, out, p, q, k);
}

// A full fit whose leading components can stand for the shorter fits.
bool has_leading_components(const ModelHolder& model, int64_t K) {
  if (!model || model->has_recipe || model->n_components != K) return false;
  const auto pK = static_cast<size_t>(model->n_features) * static_cast<size_t>(K);
  return model->x_weights.size() == pK && model->x_loadings.size() == pK &&
         model->y_loadings.size() == static_cast<size_t>(model->n_targets) * static_cast<size_t>(K);
}

// Leave-one-out choice of the component count on the m training rows (row-major, width
// w). For k = 1..K the squared errors of each held-out row are summed in row order; a k
// whose fit or prediction fails on any row drops out; the first strictly smallest PRESS
// wins, 1 when none does. Each held-out row is fitted once with the largest k still in
// play and the shorter fits are read off its leading components; configurations that
// carry a preprocessing stage are fitted for every k.
class LeaveOneOut {
 public:
  LeaveOneOut(const Config& config, int64_t m, int64_t w)
      : fit_config_(r_exact_fit_config(config)),
        m_(m),
        w_(w),
        x_(static_cast<size_t>(std::max<int64_t>(m - 1, 0) * w)),
        y_(static_cast<size_t>(std::max<int64_t>(m - 1, 0))) {}

  int choose(Context& ctx, const double* X, const double* y, int K) {
    press_.assign(static_cast<size_t>(K), 0.0);
    alive_.assign(static_cast<size_t>(K), 1);
    const int64_t rows = m_ - 1;
    // The other rows in order: held-out row i leaves rows 0..i-1 at their positions and
    // rows i+1.. one position up, so moving to row i only rewrites position i - 1.
    if (rows > 0) {
      std::copy_n(X + w_, rows * w_, x_.data());
      std::copy_n(y + 1, rows, y_.data());
    }
    for (int64_t i = 0; i < m_; ++i) {
      if (i > 0) {
        std::copy_n(X + (i - 1) * w_, w_, x_.data() + (i - 1) * w_);
        y_[i - 1] = y[i - 1];
      }
      int kmax = K;
      while (kmax > 0 && !alive_[kmax - 1]) --kmax;
      if (kmax == 0) break;
      score_row(ctx, X + i * w_, y[i], kmax);
    }
    double best = std::numeric_limits<double>::infinity();
    int best_k = 1;
    for (int k = 1; k <= K; ++k) {
      if (alive_[k - 1] && press_[k - 1] < best) {
        best = press_[k - 1];
        best_k = k;
      }
    }
    return best_k;
  }

 private:
  qmx_status_t fit(Context& ctx, int k, ModelHolder& model) {
    fit_config_.n_components = k;
    const int64_t rows = m_ - 1;
    const qmx_status_t s = fit_model(&ctx, fit_config_, rowmajor_f64_view(x_.data(), rows, w_),
                                     rowmajor_f64_view(y_.data(), rows, 1), model);
    if (s != QMX_STATUS_OK) return s;
    return model ? QMX_STATUS_OK : QMX_STATUS_INTERNAL_ERROR;
  }

  // Adds held-out row x's squared error to the PRESS of every k still in play.
  void score_row(Context& ctx, const double* x, double y, int kmax) {
    ModelHolder full;
    const bool shared = fit(ctx, kmax, full) == QMX_STATUS_OK && has_leading_components(full, kmax);
    double prediction = 0.0;
    const qmx_matrix_view_t row = rowmajor_f64_view(const_cast<double*>(x), 1, w_);
    const qmx_matrix_view_t out = rowmajor_f64_view(&prediction, 1, 1);
    for (int k = 1; k <= kmax; ++k) {
      if (!alive_[k - 1]) continue;
      const Model* model = nullptr;
      ModelHolder own;
      if (shared && k == kmax) {
        model = full.get();
      } else if (shared) {
        if (leading_components(ctx, *full, k, prefix_) == QMX_STATUS_OK) model = &prefix_;
      } else if (fit(ctx, k, own) == QMX_STATUS_OK) {
        model = own.get();
      }
      if (model == nullptr || predict_into(&ctx, *model, row, out) != QMX_STATUS_OK) {
        alive_[k - 1] = 0;
        continue;
      }
      const double e = y - prediction;
      press_[k - 1] += e * e;
    }
  }

  Config fit_config_;
  int64_t m_, w_;
  std::vector<double> x_, y_;  // the m - 1 rows of the current fit
  std::vector<double> press_;
  std::vector<char> alive_;
  Model prefix_;
};

}  // namespace

namespace uve {

qmx_status_t build_augmented_matrix(Context& ctx, const qmx_matrix_view_t& X, int noise_features, uint64_t noise_seed,
                                    std::vector<double>& out) {
  const int64_t n = X.rows, p = X.cols, a = p + noise_features;
  int64_t cells = 0;
  if (!checked_mul(n, a, &cells)) {
    ctx.set_error("UVE augmented matrix shape is too large");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  out.assign(static_cast<size_t>(cells), 0.0);
  copy_x(X, a, out);

  // Noise 2u - 1 cell by cell, row by row: it depends on the seed, n and the noise width only.
  selection::Stream stream(noise_seed);
  for (int64_t i = 0; i < n; ++i) {
    double* noise = out.data() + i * a + p;
    for (int64_t c = 0; c < noise_features; ++c) noise[c] = 2.0 * selection::draw_uniform(stream) - 1.0;
  }

  // Standardise each noise column (n - 1); the passes run across a row so the columns
  // share them, and each column still sums down its rows in order.
  std::vector<double> mean(static_cast<size_t>(noise_features), 0.0), sd(static_cast<size_t>(noise_features), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    const double* noise = out.data() + i * a + p;
    for (int64_t c = 0; c < noise_features; ++c) mean[c] += noise[c];
  }
  for (double& v : mean) v /= static_cast<double>(n);
  for (int64_t i = 0; i < n; ++i) {
    double* noise = out.data() + i * a + p;
    for (int64_t c = 0; c < noise_features; ++c) {
      noise[c] -= mean[c];
      sd[c] += noise[c] * noise[c];
    }
  }
  for (double& v : sd) {
    v = n == 1 ? 1.0 : std::sqrt(v / static_cast<double>(n - 1));
    if (!std::isfinite(v) || v <= kMinDeviation) v = 1.0;
  }
  for (int64_t i = 0; i < n; ++i) {
    double* noise = out.data() + i * a + p;
    for (int64_t c = 0; c < noise_features; ++c) noise[c] /= sd[c];
  }
  return QMX_STATUS_OK;
}

qmx_status_t fit_r_exact_resamples(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                   const qmx_matrix_view_t& Y, const ValidationPlan& plan, uint64_t noise_seed,
                                   RExactResamples& out) {
  const int64_t n = X.rows, p = X.cols, w = 2 * p;
  const auto folds = static_cast<int64_t>(plan.folds.size());
  const int64_t m = std::min(n, static_cast<int64_t>(plan.folds[0].train.size()));
  const int64_t A = r_exact_components(config, n, p);
  int64_t cells = 0;
  if (!checked_mul(n, w, &cells)) throw std::length_error("UVE augmented matrix shape is too large");

  std::vector<double> y(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) y[i] = element_as_double(Y, i, 0);
  out.augmented.assign(static_cast<size_t>(cells), 0.0);
  copy_x(X, w, out.augmented);

  // runif(n * p) filled into the noise columns column by column, as matrix() does.
  rng::MtRState state;
  qmx_rng_mt_r_set_seed(&state, static_cast<int32_t>(static_cast<uint32_t>(noise_seed)));
  for (int64_t c = p; c < w; ++c) {
    for (int64_t i = 0; i < n; ++i) out.augmented[i * w + c] = qmx_rng_mt_r_unif(&state);
  }

  out.permutations.assign(static_cast<size_t>(folds * n), 0);
  out.components.assign(static_cast<size_t>(folds), 0);
  out.coefficients.assign(static_cast<size_t>(folds * w), 0.0);
  std::vector<double> x_train(static_cast<size_t>(m * w)), y_train(static_cast<size_t>(m));
  const int K = static_cast<int>(std::max<int64_t>(1, std::min(A, m - 1)));
  LeaveOneOut loo(config, m, w);
  Config final_config = r_exact_fit_config(config);
  for (int64_t r = 0; r < folds; ++r) {
    int32_t* perm = out.permutations.data() + r * n;
    qmx_rng_mt_r_sample(&state, static_cast<int32_t>(n), perm);
    for (int64_t i = 0; i < m; ++i) {
      std::copy_n(out.augmented.data() + perm[i] * w, w, x_train.data() + i * w);
      y_train[i] = y[perm[i]];
    }
    const int best_k = loo.choose(ctx, x_train.data(), y_train.data(), K);
    out.components[r] = best_k;
    final_config.n_components = best_k;
    ModelHolder model;
    const qmx_matrix_view_t x_view = rowmajor_f64_view(x_train.data(), m, w);
    const qmx_matrix_view_t y_view = rowmajor_f64_view(y_train.data(), m, 1);
    if (const qmx_status_t s = fit_model(&ctx, final_config, x_view, y_view, model); s != QMX_STATUS_OK) {
      // The fit names a missing value by its row in the resample; the caller's is perm[i].
      const auto caller_row = [perm](int64_t i) { return perm[i]; };
      place_refused_cell(&ctx, x_view, "X", caller_row);
      place_refused_cell(&ctx, y_view, "Y", caller_row);
      return s;
    }
    if (!model || model->coefficients.size() != static_cast<size_t>(w)) return QMX_STATUS_INTERNAL_ERROR;
    std::copy_n(model->coefficients.data(), w, out.coefficients.data() + r * w);
  }
  return QMX_STATUS_OK;
}

}  // namespace uve

namespace {

qmx_status_t select_by_uve_r_exact(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                   const qmx_matrix_view_t& Y, const ValidationPlan& plan, uint64_t noise_seed,
                                   UveSelectionResult& result) {
  uve::RExactResamples run;
  if (const qmx_status_t s = uve::fit_r_exact_resamples(ctx, config, X, Y, plan, noise_seed, run);
      s != QMX_STATUS_OK) {
    return s;
  }
  const int64_t n = X.rows, p = X.cols, w = 2 * p;
  const auto R = static_cast<int64_t>(plan.folds.size());
  const double* B = run.coefficients.data();

  // Mean and sample deviation by plain division, as R's arithmetic has them; the sums run
  // over the resamples in order.
  std::vector<double> mean(static_cast<size_t>(w), 0.0), ss(static_cast<size_t>(w), 0.0);
  for (int64_t r = 0; r < R; ++r) {
    for (int64_t j = 0; j < w; ++j) mean[j] += B[r * w + j];
  }
  for (double& v : mean) v /= static_cast<double>(R);
  for (int64_t r = 0; r < R; ++r) {
    for (int64_t j = 0; j < w; ++j) {
      const double d = B[r * w + j] - mean[j];
      ss[j] += d * d;
    }
  }
  std::vector<double> ratio(static_cast<size_t>(w));
  for (int64_t j = 0; j < w; ++j) {
    const double sd = std::sqrt(ss[j] / static_cast<double>(R - 1));
    ratio[j] = sd > 0.0 ? std::fabs(mean[j] / sd) : 0.0;  // a NaN deviation also gives 0
  }
  result.real_stability_scores.assign(ratio.begin(), ratio.begin() + p);
  result.noise_stability_scores.assign(ratio.begin() + p, ratio.end());
  result.noise_threshold = strict_maximum(ratio.data() + p, p, 0.0);

  std::vector<int64_t>& selected = result.selected_indices;
  for (int64_t j = 0; j < p; ++j) {
    if (ratio[j] > result.noise_threshold) selected.push_back(j);
  }
  // Few passing features: the A best are taken instead, whether they pass or not.
  const int64_t A = r_exact_components(config, n, p);
  if (static_cast<int64_t>(selected.size()) <= A + 1) {
    selected = selection::rank_descending(result.real_stability_scores);
    selected.resize(static_cast<size_t>(A));
    std::sort(selected.begin(), selected.end());
  }
  result.n_features = static_cast<int32_t>(p);
  result.n_targets = static_cast<int32_t>(Y.cols);
  result.n_repeats = static_cast<int32_t>(R);
  result.n_noise_features = static_cast<int32_t>(p);
  result.selected_count = static_cast<int32_t>(selected.size());
  result.noise_seed = noise_seed;
  return QMX_STATUS_OK;
}

}  // namespace

void UveSelectionResult::reset() noexcept {
  n_features = 0;
  n_targets = 0;
  n_repeats = 0;
  n_noise_features = 0;
  selected_count = 0;
  noise_seed = 0;
  noise_threshold = 0.0;
  selection::release(real_stability_scores);
  selection::release(noise_stability_scores);
  selection::release(selected_indices);
}

qmx_status_t select_by_uve(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                           const ValidationPlan& plan, int noise_features, uint64_t noise_seed,
                           UveSelectionResult& result) noexcept {
  result.reset();
  if (const qmx_status_t s = selection::check_request(ctx, X, Y, kMethod); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = selection::check_plan_rows(ctx, plan, X.rows); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_parameters(ctx, plan, X.cols, Y.cols, noise_features); s != QMX_STATUS_OK) {
    return s;
  }
  const auto reset = [&result] { result.reset(); };
  if (config.rng_kind == kUveRExactRngKind) {
    return selection::run_selection(
        ctx, kMethod, reset, [&] { return select_by_uve_r_exact(ctx, config, X, Y, plan, noise_seed, result); });
  }
  return selection::run_selection(ctx, kMethod, reset, [&] {
    return run_standard(ctx, config, X, Y, plan, noise_features, noise_seed, result);
  });
}

}  // namespace qmx::core

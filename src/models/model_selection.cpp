// Component-count selection: cross-validated metrics and fold RMSEs for every count
// 1 .. K, and the one-standard-error rule.
#include "models/model_selection.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "models/cross_validation.hpp"
#include "models/model.hpp"
#include "models/prefix_coefficients.hpp"

namespace qmx::core {

namespace {

using ll = long long;

// PLS regression fits whose first k components come out the same whatever count is asked
// for, and which finish through compute_rotations_and_coefficients: NIPALS, SIMPLS,
// orthogonal scores and the two kernel solvers.
bool components_nest(const Config& c) {
  if (c.algorithm != QMX_ALGO_PLS_REGRESSION && c.algorithm != QMX_ALGO_PLS_DA) return false;
  switch (c.solver) {
    case QMX_SOLVER_NIPALS:
    case QMX_SOLVER_SIMPLS:
    case QMX_SOLVER_ORTHOGONAL_SCORES:
    case QMX_SOLVER_KERNEL_ALGORITHM:
    case QMX_SOLVER_WIDE_KERNEL:
      return true;
    default:
      return false;
  }
}

qmx_status_t check_request(Context& ctx, const qmx_matrix_view_t& X, const ValidationPlan& plan, int K) {
  if (K < 1) {
    ctx.set_errorf("max_components must be >= 1; got %d", K);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (plan.folds.empty()) {
    ctx.set_error("component CV requires at least one validation fold");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (K > X.cols) {
    ctx.set_errorf("max_components (%d) must be <= X cols (%lld)", K, static_cast<ll>(X.cols));
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// Sizes the record for K counts; appending a count's results allocates nothing.
void begin_record(ComponentCvResult& out, int K, int32_t n_folds) {
  out.max_components = K;
  out.n_folds = n_folds;
  out.fold_rmse_matrix.assign(static_cast<size_t>(K) * static_cast<size_t>(n_folds), 0.0);
  out.metrics_by_component.reserve(static_cast<size_t>(K));
  out.metrics_matrix.reserve(static_cast<size_t>(K) * kMetricRowWidth);
}

// Adds the run of count k: its metrics, the best count so far, and the RMSE of each fold
// over its own rows and every target.
qmx_status_t record_count(Context& ctx, const qmx_matrix_view_t& Y, int32_t k, const CrossValidationResult& run,
                          double& best_rmse, ComponentCvResult& out) {
  out.metrics_by_component.push_back(run.metrics);
  double row[kMetricRowWidth];
  metric_row(run.metrics, row);
  out.metrics_matrix.insert(out.metrics_matrix.end(), row, row + kMetricRowWidth);
  if (run.metrics.rmse < best_rmse) {
    best_rmse = run.metrics.rmse;
    out.best_n_components = k;
  }
  const int64_t n = run.n_samples, q = run.n_targets;
  const auto n_folds = static_cast<size_t>(out.n_folds);
  for (size_t f = 0; f < n_folds; ++f) {
    const int64_t lo = run.fold_offsets[f], hi = run.fold_offsets[f + 1];
    double sum = 0.0;
    for (int64_t r = lo; r < hi; ++r) {
      const int64_t sample = run.test_order[static_cast<size_t>(r)];
      if (sample < 0 || sample >= n) {
        ctx.set_error("test index out of bounds in CV result");
        return QMX_STATUS_INTERNAL_ERROR;
      }
      for (int64_t m = 0; m < q; ++m) {
        const double d = run.predictions[static_cast<size_t>(sample * q + m)] - element_as_double(Y, sample, m);
        sum += d * d;
      }
    }
    const int64_t rows = hi - lo;
    out.fold_rmse_matrix[static_cast<size_t>(k - 1) * n_folds + f] =
        rows > 0 ? std::sqrt(sum / static_cast<double>(rows * q)) : 0.0;
  }
  return QMX_STATUS_OK;
}

// One cross-validation run per count, each fold refitted with that count.
qmx_status_t refit_counts(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                          const ValidationPlan& plan, int K, double& best_rmse, ComponentCvResult& out) {
  Config c = config;
  CrossValidationResult run;
  for (int k = 1; k <= K; ++k) {
    c.n_components = k;
    if (const qmx_status_t s = cross_validate_regression(ctx, c, X, Y, plan, run); s != QMX_STATUS_OK) return s;
    if (const qmx_status_t s = record_count(ctx, Y, k, run, best_rmse, out); s != QMX_STATUS_OK) return s;
  }
  return QMX_STATUS_OK;
}

// The coefficients one K-component fit finishes with when stopped after k components,
// for any k: the fits' closing step on the first k weight, loading and y-loading columns,
// with P^T W formed once (its leading k x k block is the same sums as P_k^T W_k).
class CountCoefficients {
 public:
  void begin(const Model& m) {
    p_ = m.n_features;
    q_ = m.n_targets;
    K_ = m.n_components;
    M_.resize(static_cast<size_t>(K_ * K_));
    block_.resize(static_cast<size_t>(K_ * K_));
    R_.resize(static_cast<size_t>(p_ * K_));
    loading_weight_products(m.x_loadings.data(), m.x_weights.data(), p_, K_, M_.data());
  }

  // The count-k coefficients into `B` (p x q); 7 when P_k^T W_k has a vanishing pivot.
  qmx_status_t coefficients(Context& ctx, const Model& m, int64_t k, std::vector<double>& B) {
    leading_block(M_.data(), K_, k, block_.data());
    if (!gauss_jordan_inverse(block_, k, kEpsilon, inv_)) {
      ctx.set_error("failed to invert P.T @ W while computing rotations");
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    B.resize(static_cast<size_t>(p_ * q_));
    prefix_coefficients(m.x_weights.data(), m.y_loadings.data(), m.x_scale.data(), m.y_scale.data(), p_, q_, K_, k,
                        inv_.data(), R_.data(), B.data());
    return QMX_STATUS_OK;
  }

 private:
  int64_t p_ = 0, q_ = 0, K_ = 0;
  std::vector<double> M_, block_, inv_, R_;
};

bool holds_all_components(const Model& m, int K) {
  const auto pK = static_cast<size_t>(m.n_features) * static_cast<size_t>(K);
  return m.n_components == K && m.x_weights.size() == pK && m.x_loadings.size() == pK &&
         m.y_loadings.size() == static_cast<size_t>(m.n_targets) * static_cast<size_t>(K);
}

// Where the refitting route would stop first: the lowest failing count, within it the
// lowest fold, and what that step left in the context.
struct FirstFailure {
  int count = 0;  // 0: none
  qmx_status_t status = QMX_STATUS_OK;
  std::string message;
};

// Fits every fold once with K components and scores each count k from the first k
// components. Fold by fold, its test rows are gathered once and every count predicts
// them; then the counts are scored in order. A failing (count, fold) is reported where
// the refitting route meets it first, after the scores of every lower count. `done` is
// false (nothing recorded) when a fold's K-component fit fails: only the refitting route
// then knows which counts would have succeeded.
qmx_status_t shared_fit_counts(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                               const qmx_matrix_view_t& Y, const ValidationPlan& plan, int K, double& best_rmse,
                               ComponentCvResult& out, bool& done) {
  return guarded_operation(
      &ctx, "running cross-validation", [] {},
      [&]() -> qmx_status_t {
        done = true;
        FoldRunner runner(X, Y, plan);
        if (const qmx_status_t s = runner.prepare(ctx); s != QMX_STATUS_OK) return s;
        Config full = config;
        full.n_components = K;
        std::vector<ModelHolder> models(plan.folds.size());
        for (size_t j = 0; j < plan.folds.size(); ++j) {
          if (runner.fit(ctx, full, j, models[j]) != QMX_STATUS_OK || !holds_all_components(*models[j], K)) {
            done = false;
            return QMX_STATUS_OK;
          }
        }
        // One run per count collects every fold's predictions with that count.
        std::vector<CrossValidationResult> runs(static_cast<size_t>(K));
        for (CrossValidationResult& run : runs) runner.start(run);
        FirstFailure first;
        CountCoefficients counts;
        std::vector<double> coefficients;
        for (size_t j = 0; j < plan.folds.size(); ++j) {
          // A later fold matters only below the failing count of an earlier one.
          const int limit = first.count > 0 ? first.count - 1 : K;
          if (limit == 0) break;
          Model& m = *models[j];
          counts.begin(m);
          qmx_status_t s = runner.load_test(ctx, j);
          int k = 1;
          for (; s == QMX_STATUS_OK && k <= limit; ++k) {
            if ((s = counts.coefficients(ctx, m, k, coefficients)) != QMX_STATUS_OK) break;
            // The fold model predicts with the count-k coefficients; everything else it
            // reads (means, recipe) does not depend on the count.
            m.coefficients.swap(coefficients);
            s = runner.predict_loaded(ctx, m, j, runs[static_cast<size_t>(k - 1)]);
            m.coefficients.swap(coefficients);
            if (s != QMX_STATUS_OK) break;
          }
          if (s != QMX_STATUS_OK) first = FirstFailure{k, s, ctx.error};
        }
        for (int k = 1; k <= K; ++k) {
          if (k == first.count) {
            ctx.set_error(first.message.c_str());
            return first.status;
          }
          CrossValidationResult& run = runs[static_cast<size_t>(k - 1)];
          if (const qmx_status_t s = runner.finish(ctx, run); s != QMX_STATUS_OK) return s;
          if (const qmx_status_t s = record_count(ctx, Y, k, run, best_rmse, out); s != QMX_STATUS_OK) return s;
        }
        return QMX_STATUS_OK;
      });
}

qmx_status_t run_prefixes(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                          const ValidationPlan& plan, int K, bool allow_shared, ComponentCvResult& out) noexcept {
  out.clear();
  return guarded_operation(
      &ctx, "running component-count CV", [&] { out.clear(); },
      [&] {
        if (const qmx_status_t s = check_request(ctx, X, plan, K); s != QMX_STATUS_OK) return s;
        begin_record(out, K, static_cast<int32_t>(plan.folds.size()));
        double best_rmse = std::numeric_limits<double>::infinity();
        bool done = false;
        qmx_status_t s = QMX_STATUS_OK;
        if (allow_shared && components_nest(config)) {
          s = shared_fit_counts(ctx, config, X, Y, plan, K, best_rmse, out, done);
        }
        if (!done) s = refit_counts(ctx, config, X, Y, plan, K, best_rmse, out);
        if (s != QMX_STATUS_OK) {
          out.clear();
          return s;
        }
        out.one_se_n_components = out.best_n_components;
        ctx.clear_error();
        return QMX_STATUS_OK;
      });
}

}  // namespace

ComponentCvResult& ComponentCvResult::operator=(ComponentCvResult&& other) noexcept {
  if (this != &other) {
    max_components = other.max_components;
    best_n_components = other.best_n_components;
    metrics_by_component = std::move(other.metrics_by_component);
    metrics_matrix = std::move(other.metrics_matrix);
    fold_rmse_matrix = std::move(other.fold_rmse_matrix);
    n_folds = other.n_folds;
    one_se_n_components = other.one_se_n_components;
    one_se_standard_error = other.one_se_standard_error;
    one_se_threshold = other.one_se_threshold;
    other.clear();
  }
  return *this;
}

void ComponentCvResult::clear() noexcept {
  max_components = 0;
  best_n_components = 0;
  metrics_by_component.clear();
  metrics_matrix.clear();
  fold_rmse_matrix.clear();
  n_folds = 0;
  one_se_n_components = 0;
  one_se_standard_error = 0.0;
  one_se_threshold = 0.0;
}

qmx_status_t cross_validate_component_prefixes(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                               const qmx_matrix_view_t& Y, const ValidationPlan& plan,
                                               int max_components, ComponentCvResult& out) noexcept {
  return run_prefixes(ctx, config, X, Y, plan, max_components, true, out);
}

namespace detail {
qmx_status_t cross_validate_component_prefixes_refit(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                                     const qmx_matrix_view_t& Y, const ValidationPlan& plan,
                                                     int max_components, ComponentCvResult& out) noexcept {
  return run_prefixes(ctx, config, X, Y, plan, max_components, false, out);
}
}  // namespace detail

qmx_status_t select_one_se_components(Context& ctx, ComponentCvResult& result) noexcept {
  const int32_t K = result.max_components;
  const int32_t F = result.n_folds;
  if (K < 1 || F < 2) {
    ctx.set_error("one-SE rule requires max_components >= 1 and n_folds >= 2");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const auto folds = static_cast<size_t>(F);
  if (result.fold_rmse_matrix.size() != static_cast<size_t>(K) * folds) {
    ctx.set_error("fold_rmse_matrix is not populated; run cross_validate_component_prefixes first");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const int32_t best = result.best_n_components <= 0 ? 1 : result.best_n_components;
  if (best > K) {
    ctx.set_errorf("best_n_components (%d) must be <= max_components (%d)", best, K);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const double* rmse = result.fold_rmse_matrix.data();
  const auto mean_of = [&](int32_t k) {
    const double* row = rmse + static_cast<size_t>(k - 1) * folds;
    double sum = 0.0;
    for (size_t f = 0; f < folds; ++f) sum += row[f];
    return sum / static_cast<double>(F);
  };
  const double m = mean_of(best);
  const double* best_row = rmse + static_cast<size_t>(best - 1) * folds;
  double ss = 0.0;
  for (size_t f = 0; f < folds; ++f) ss += (best_row[f] - m) * (best_row[f] - m);
  // Sample standard deviation of the best count's fold RMSEs over sqrt(n_folds).
  const double se = std::sqrt(ss / static_cast<double>(F - 1) / static_cast<double>(F));
  const double threshold = m + se;
  int32_t chosen = best;
  for (int32_t k = 1; k <= K; ++k) {
    if (mean_of(k) <= threshold) {
      chosen = k;
      break;
    }
  }
  result.one_se_standard_error = se;
  result.one_se_threshold = threshold;
  result.one_se_n_components = chosen;
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace qmx::core

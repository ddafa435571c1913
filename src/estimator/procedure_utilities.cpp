// Utilities and diagnostics run by id. Six forward to a method-result function and keep its
// status and message; the others call one service and build their own container.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "capi/method_result_frame.hpp"
#include "core/method_result.hpp"
#include "core/output_guard.hpp"
#include "core/view.hpp"
#include "estimator/model_adapter.hpp"
#include "estimator/procedure_runs.hpp"
#include "sampling/hotelling_t2.hpp"
#include "virazo/config.h"
#include "virazo/lowlevel_moments.h"
#include "virazo/metrics.h"
#include "virazo/model.h"
#include "virazo/model_diagnostics.h"
#include "virazo/model_selection.h"
#include "virazo/transform_conversion.h"
#include "virazo/zad_calibration.h"

namespace qmx::estimator {

namespace {

using detail::procedure_failed;

// Deleter for OwnedConfig: the handle comes from a C-style create call, so each early return on a
// refused status has to release it without naming it. unique_ptr skips the call for a null handle.
struct ConfigFree {
  void operator()(qmx_config_s* c) const noexcept { qmx_config_destroy(c); }
};
// Counterpart for a fitted model. It lets fit_diagnosed_model hand the handle to its caller
// through a reference, and the diagnostics call borrows it with get() before scope exit frees it.
struct ModelFree {
  void operator()(qmx_model_s* m) const noexcept { qmx_model_destroy(m); }
};
using OwnedConfig = std::unique_ptr<qmx_config_s, ConfigFree>;
using OwnedModel = std::unique_ptr<qmx_model_s, ModelFree>;

// A fresh configuration with the row's declared model parameters; a refusal passes on
// without a message of its own.
qmx_status_t configured(const Params& params, OwnedConfig& out) {
  qmx_config_s* raw = nullptr;
  if (const qmx_status_t s = qmx_config_create(&raw); s != QMX_STATUS_OK) return s;
  // Ownership moves to the caller's holder before any parameter is applied, so a refused parameter
  // still leaves the handle owned and freed. raw stays usable below as a borrowed pointer.
  out.reset(raw);
  return apply_config_params(params, raw);
}

// The model both PLS diagnostics procedures inspect: fitted on X and y with scores kept.
// The configuration is gone before the model is used.
qmx_status_t fit_diagnosed_model(qmx_context_s* ctx, const Params& params, const qmx_matrix_view_t& X,
                                 const qmx_matrix_view_t& y, OwnedModel& model) {
  OwnedConfig config;
  if (const qmx_status_t s = configured(params, config); s != QMX_STATUS_OK) return s;
  // Comes after the row's own parameters, so nothing applied by configured can override it.
  if (const qmx_status_t s = qmx_config_set_store_scores(config.get(), 1); s != QMX_STATUS_OK) return s;
  qmx_model_s* raw = nullptr;
  const qmx_status_t s = qmx_model_fit(ctx, config.get(), &X, &y, &raw);
  // Runs before the status is passed on: whatever the fit left in raw, even beside a failing
  // status, gets an owner. After a plain refusal raw is still null and the reset does nothing.
  model.reset(raw);
  return s;
}

// One row of 1 x n values and the scalar limit of a Q or T2 statistic, with a refused count
// noted.
using OutlierStatistic = qmx_status_t (*)(const qmx_matrix_view_t& X, int32_t n_components, double alpha,
                                          double* values, int64_t n_values, double* limit,
                                          core::CountRefusal* refusal) noexcept;

// What the data or alpha lack where a Q or T2 statistic refused them other than by its count,
// in the order the statistic checks; false for any other failure.
bool why_statistic_refused(qmx_status_t status, const qmx_matrix_view_t& X, double alpha, char* why, size_t size) {
  // Widened to long long to match the %lld conversions below, whatever integer type the view uses.
  const auto rows = static_cast<long long>(X.rows), cols = static_cast<long long>(X.cols);
  if (status == QMX_STATUS_CONVERGENCE_FAILED) {
    std::snprintf(why, size, "the singular value decomposition of the centred X did not converge");
  } else if (status != QMX_STATUS_INVALID_ARGUMENT) {
    // The remaining branches explain an invalid argument only; for another status the shape and
    // alpha say nothing about the cause.
    return false;
  } else if (X.rows < 2) {
    // The first cause that holds wins. For a 1 x 5 X with alpha 1.5 this message is given,
    // although alpha and the row-to-column ratio would fail their tests too.
    std::snprintf(why, size, "X needs at least 2 rows; got %lld", rows);
  } else if (!(alpha > 0.0 && alpha < 1.0)) {
    // The range test is written as a negation so that a NaN alpha lands here as well: both
    // comparisons are false for NaN, and the negation makes the branch true. The bounds 0 and 1
    // are themselves refused.
    std::snprintf(why, size, "alpha must be in (0, 1); got %.6g", alpha);
  } else if (X.rows < X.cols) {
    // The covariance of X's columns is decomposed on its tall route only.
    std::snprintf(why, size, "X needs at least as many rows as columns; got %lld rows and %lld columns", rows, cols);
  } else {
    // Nothing checked here accounts for the refusal. why is left unwritten, so the caller must not
    // read it after a false.
    return false;
  }
  return true;
}

// Common body of the Hotelling T2 and Q residuals rows, which differ only in the statistic called,
// the key its values are stored under (name) and the wording used for a refused component count
// (component). Failures are told apart in order: a non-finite cell, a refused count, a cause
// visible in the data or alpha, then the plain message.
qmx_status_t outlier_statistic(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                               qmx_method_result_s** out, OutlierStatistic statistic, const char* name,
                               const char* component) {
  const double alpha = params.get_double("alpha");
  const int32_t n_components = to_i32(params.get_int("n_components"));
  // The decomposition would fail on a NaN or an infinity without saying where it is.
  if (const qmx_status_t s = refuse_non_finite(ctx, *inputs.X, "X"); s != QMX_STATUS_OK) return s;
  // The view may borrow this buffer, so it is declared first and has to stay unchanged until the
  // last use of X. The other run functions pair their buffers and views in the same way.
  std::vector<double> scratch;
  const qmx_matrix_view_t X = contiguous_view(*inputs.X, scratch);
  // One value per row of X; the same X.rows is passed to the statistic as the length it may write.
  std::vector<double> values(static_cast<size_t>(X.rows), 0.0);
  double limit = 0.0;
  // Filled by the statistic only as a side channel to its status: a bound or component of 0 or
  // more marks the failure as one of the count.
  core::CountRefusal refusal;
  if (const qmx_status_t s = statistic(X, n_components, alpha, values.data(), X.rows, &limit, &refusal);
      s != QMX_STATUS_OK) {
    // A count past the bound or past what the data hold is named as the model core names it.
    if (refusal.bound >= 0 || refusal.component >= 0) {
      // Called for the message it leaves in ctx; its return value is dropped because
      // name_count_refusal takes s itself and supplies the status returned.
      procedure_failed(ctx, params, s);
      return core::name_count_refusal(ctx, s, refusal, component);
    }
    // Wide enough for the longest text: the row and column message has about 65 fixed characters
    // and two numbers of at most 20 characters each. snprintf would cut a longer one short, not
    // overrun.
    char why[160];
    if (why_statistic_refused(s, X, alpha, why, sizeof why)) return procedure_failed(ctx, params, s, why);
    return procedure_failed(ctx, params, s);
  }
  // Built only once the statistic has succeeded, so no failure path has a container to destroy and
  // *out is untouched on failure.
  auto result = capi::new_result();
  capi::put_row(*result, name, std::move(values));
  capi::put_scalar(*result, "ucl", limit);
  *out = result.release();
  return QMX_STATUS_OK;
}

}  // namespace

// Reduces a linear stack to one coefficient matrix and one intercept row. With a 100 x 3 X and a
// meta_intercept of length 2, base_intercepts needs 3 values and meta_weights 6, and the results
// are 100 x 2 and 1 x 2.
qmx_status_t run_linear_stack_compress(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                       qmx_method_result_s** out) {
  std::vector<double> scratch;
  const qmx_matrix_view_t X = contiguous_view(*inputs.X, scratch);
  std::vector<double> base = params.get_doubles("base_intercepts");
  std::vector<double> weights = params.get_doubles("meta_weights");
  std::vector<double> meta = params.get_doubles("meta_intercept");
  const auto p = static_cast<uint64_t>(X.cols);
  // The length of meta_intercept alone sets the number of outputs; the weights are checked against
  // it, and an empty one is refused below.
  const uint64_t q = meta.size();
  // Receives p * q. The overflow test stands before the comparison with weights.size(), as a
  // wrapped product could equal the length of a short array and let the view below reach past its
  // end.
  uint64_t pq = 0;
  if (base.size() != p || q == 0 || __builtin_mul_overflow(p, q, &pq) || weights.size() != pq) {
    set_error(ctx, "base_intercepts needs one value per X column and meta_weights X.cols x len(meta_intercept) values");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  const auto qi = static_cast<int64_t>(q);
  std::vector<double> coefficients(static_cast<size_t>(X.rows) * q, 0.0);
  std::vector<double> intercept(q, 0.0);
  // These views borrow the vectors' storage, so none of the five may be resized or moved from
  // until the call has returned. meta_weights is read row by row: one row per X column, one column
  // per output.
  const qmx_matrix_view_t base_v = core::rowmajor_f64_view(base.data(), 1, X.cols);
  const qmx_matrix_view_t weights_v = core::rowmajor_f64_view(weights.data(), X.cols, qi);
  const qmx_matrix_view_t meta_v = core::rowmajor_f64_view(meta.data(), 1, qi);
  const qmx_matrix_view_t coef_v = core::rowmajor_f64_view(coefficients.data(), X.rows, qi);
  const qmx_matrix_view_t icpt_v = core::rowmajor_f64_view(intercept.data(), 1, qi);
  if (const qmx_status_t s = qmx_ensemble_linear_stack_compress(&X, &base_v, &weights_v, &meta_v, &coef_v, &icpt_v);
      s != QMX_STATUS_OK) {
    // The arrays hold only finite values (their setter refuses others): a refused value is X's.
    const core::Cell at = core::first_non_finite(X);
    // The cell is named only when both signs agree: an invalid-argument status and a non-finite
    // value found in X. Any other combination gets the plain message, since the cell would not
    // explain it.
    if (s != QMX_STATUS_INVALID_ARGUMENT || !at.found()) return procedure_failed(ctx, params, s);
    char why[96];
    std::snprintf(why, sizeof why, "X contains NaN or Inf at row %llu col %llu",
                  static_cast<unsigned long long>(at.row), static_cast<unsigned long long>(at.col));
    return procedure_failed(ctx, params, s, why);
  }
  auto result = capi::new_result();
  // The vectors can be moved from now, as the views onto them are no longer used.
  capi::put_matrix(*result, "coefficients", std::move(coefficients), X.rows, qi);
  capi::put_matrix(*result, "intercept", std::move(intercept), 1, qi);
  *out = result.release();
  return QMX_STATUS_OK;
}

qmx_status_t run_approximate_press(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                   qmx_method_result_s** out) {
  const int32_t max_components = to_i32(params.get_int("max_components"));
  OwnedConfig config;
  if (const qmx_status_t s = configured(params, config); s != QMX_STATUS_OK) return s;
  std::vector<double> xs, ys;
  const qmx_matrix_view_t X = contiguous_view(*inputs.X, xs);
  const qmx_matrix_view_t y = contiguous_view(*inputs.y, ys);
  // The container and any error message come straight from the service, so nothing is wrapped
  // around its status here. config is still owned by this frame and outlives the call.
  return qmx_metrics_approximate_press_compute(ctx, config.get(), &X, &y, max_components, out);
}

qmx_status_t run_one_se_rule(qmx_context_s* ctx, const Params&, const FitInputs& inputs, qmx_method_result_s** out) {
  std::vector<double> scratch;
  const qmx_matrix_view_t X = contiguous_view(*inputs.X, scratch);
  // The service takes a bare pointer and two sizes with no stride, which is why X has to be made
  // contiguous first, even if the caller's view was not.
  return qmx_metrics_one_se_rule_compute(ctx, static_cast<const double*>(X.data), to_i32(X.rows), to_i32(X.cols),
                                         out);
}

qmx_status_t run_pls_diagnostics(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                 qmx_method_result_s** out) {
  std::vector<double> xs, ys;
  const qmx_matrix_view_t X = contiguous_view(*inputs.X, xs);
  const qmx_matrix_view_t y = contiguous_view(*inputs.y, ys);
  OwnedModel model;
  // The fit borrows the same contiguous views that are evaluated next, so the matrix is laid out
  // once for both steps.
  if (const qmx_status_t s = fit_diagnosed_model(ctx, params, X, y, model); s != QMX_STATUS_OK) return s;
  // The training matrix is also the one evaluated.
  return qmx_metrics_pls_diagnostics_compute(ctx, model.get(), &X, &X, out);
}

qmx_status_t run_pls_monitoring(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                qmx_method_result_s** out) {
  // One buffer per view: sharing one would let a later conversion overwrite the data an earlier
  // view points to.
  std::vector<double> xs, ys, ts;
  const qmx_matrix_view_t X = contiguous_view(*inputs.X, xs);
  const qmx_matrix_view_t y = contiguous_view(*inputs.y, ys);
  const qmx_matrix_view_t monitored = contiguous_view(*inputs.target_domain, ts);
  const double alpha = params.get_double("alpha");
  OwnedModel model;
  if (const qmx_status_t s = fit_diagnosed_model(ctx, params, X, y, model); s != QMX_STATUS_OK) return s;
  // The rows the model was fitted on go in beside the monitored ones. Only X and y take part in
  // the fit; the monitored matrix is seen by this call alone.
  return qmx_metrics_pls_monitoring_run(ctx, model.get(), &X, &monitored, alpha, out);
}

qmx_status_t run_regression_metrics(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                    qmx_method_result_s** out) {
  // Only the widths are checked here. The loop below passes X.rows as the length of both columns,
  // so y must already have as many rows as X on entry.
  if (inputs.X->cols != 1 || inputs.y->cols != 1) {
    set_error(ctx, "regression metrics take one prediction column (X) and one target (y)");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  using Metric = qmx_status_t (*)(const double*, const double*, int64_t, double*);
  // Each entry pairs a result key with a function of one shared signature. The value array and
  // both loops take their size from this table, so a metric is added by adding an entry.
  static constexpr std::pair<const char*, Metric> kMetrics[] = {
      {"rmse", qmx_metrics_regression_metrics_rmse}, {"mae", qmx_metrics_regression_metrics_mae},
      {"bias", qmx_metrics_regression_metrics_bias}, {"sep", qmx_metrics_regression_metrics_sep},
      {"rpd", qmx_metrics_regression_metrics_rpd},   {"rpiq", qmx_metrics_regression_metrics_rpiq},
      {"r2", qmx_metrics_regression_metrics_r2},     {"nrmse", qmx_metrics_regression_metrics_nrmse},
  };
  std::vector<double> xs, ys;
  const qmx_matrix_view_t X = contiguous_view(*inputs.X, xs);
  const qmx_matrix_view_t y = contiguous_view(*inputs.y, ys);
  const auto* y_pred = static_cast<const double*>(X.data);
  const auto* y_true = static_cast<const double*>(y.data);
  // All eight first: a failing metric leaves no container behind.
  std::array<double, std::size(kMetrics)> values{};
  for (size_t m = 0; m < std::size(kMetrics); ++m) {
    // The observed values go first and the predictions second. Both are const double*, so swapping
    // them would still compile but change the metrics that are not symmetric, such as r2.
    if (const qmx_status_t s = kMetrics[m].second(y_true, y_pred, X.rows, &values[m]); s != QMX_STATUS_OK) {
      return procedure_failed(ctx, params, s);
    }
  }
  auto result = capi::new_result();
  // Values are matched to keys by position in the table, so both loops must walk it in the same
  // order.
  for (size_t m = 0; m < std::size(kMetrics); ++m) capi::put_scalar(*result, kMetrics[m].first, values[m]);
  *out = result.release();
  return QMX_STATUS_OK;
}

qmx_status_t run_hotelling_t2(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                              qmx_method_result_s** out) {
  return outlier_statistic(ctx, params, inputs, out, sampling::hotelling_t2, "t2", "Hotelling T2 principal component");
}

qmx_status_t run_q_residuals(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                             qmx_method_result_s** out) {
  return outlier_statistic(ctx, params, inputs, out, sampling::q_residuals, "q", "Q residuals principal component");
}

qmx_status_t run_moments(qmx_context_s* ctx, const Params&, const FitInputs& inputs, qmx_method_result_s** out) {
  std::vector<double> xs, ys;
  const qmx_matrix_view_t X = contiguous_view(*inputs.X, xs);
  const qmx_matrix_view_t y = contiguous_view(*inputs.y, ys);
  return qmx_lowlevel_moments_compute(ctx, &X, &y, out);
}

qmx_status_t run_signal_type(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                             qmx_method_result_s** out) {
  std::vector<double> scratch;
  const qmx_matrix_view_t X = contiguous_view(*inputs.X, scratch);
  const double threshold = params.get_double("confidence_threshold");
  int32_t type = 0;
  double confidence = 0.0;
  char reason[256] = {};  // the detector's explanation is not returned
  if (const qmx_status_t s =
          qmx_transform_signal_type_detector(inputs.axis, inputs.n_axis, &type, &confidence, reason, threshold, X);
      s != QMX_STATUS_OK) {
    return procedure_failed(ctx, params, s);
  }
  auto result = capi::new_result();
  // A method result stores doubles, and every 32-bit unsigned value is exact in one. Going through
  // uint32_t makes a negative code a large positive number: -1 would be stored as 4294967295.
  capi::put_scalar(*result, "signal_type", static_cast<double>(static_cast<uint32_t>(type)));
  capi::put_scalar(*result, "confidence", confidence);
  *out = result.release();
  return QMX_STATUS_OK;
}

// Turns the row's lists into the typed arrays the sweep takes. Config, lists and matrix buffers
// are all locals that the call borrows, so they must live until it returns.
qmx_status_t run_sweep(qmx_context_s* ctx, const Params& params, const FitInputs& inputs, qmx_method_result_s** out) {
  OwnedConfig config;
  if (const qmx_status_t s = configured(params, config); s != QMX_STATUS_OK) return s;
  const std::vector<double> lambdas = params.get_doubles("ridge_lambdas");
  std::vector<int32_t> components;
  for (const int64_t k : params.get_ints("pls_components")) components.push_back(to_i32(k));
  std::vector<int32_t> folds;
  int32_t cv = 0;
  // Explicit fold ids take precedence: cv is then not read from the parameters and stays 0.
  // Without them the fold pointer is null and cv alone describes the folds.
  if (inputs.fold_ids != nullptr) {
    folds.reserve(static_cast<size_t>(inputs.n_fold_ids));
    for (int64_t i = 0; i < inputs.n_fold_ids; ++i) folds.push_back(to_i32(inputs.fold_ids[i]));
  } else {
    cv = to_i32(params.get_int("cv"));
  }
  // Adding one turns the parameter into a two-bit mask: 0 gives 1 (first bit), 1 gives 2 (second
  // bit) and 2 gives 3 (both bits).
  const int32_t heads_mask = to_i32(params.get_int("heads") + 1);
  std::vector<double> xs, ys;
  const qmx_matrix_view_t X = contiguous_view(*inputs.X, xs);
  const qmx_matrix_view_t y = contiguous_view(*inputs.y, ys);
  // An empty list is passed as an explicit null with length 0, because data() of an empty vector
  // need not be null.
  return qmx_model_selection_sweep_run(
      ctx, config.get(), &X, &y, cv, inputs.fold_ids != nullptr ? folds.data() : nullptr, inputs.n_fold_ids,
      lambdas.empty() ? nullptr : lambdas.data(), static_cast<int64_t>(lambdas.size()),
      components.empty() ? nullptr : components.data(), static_cast<int64_t>(components.size()), heads_mask, out);
}

qmx_status_t run_transfer_metrics(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                  qmx_method_result_s** out) {
  // The conversion is modulo 2^64, so a negative seed is still a definite one: -1 becomes 2^64 -
  // 1.
  const auto seed = static_cast<uint64_t>(params.get_int("seed"));
  const int32_t k_neighbors = to_i32(params.get_int("k_neighbors"));
  const int32_t n_components = to_i32(params.get_int("n_components"));
  // Each domain's eigen-solver would fail on a NaN or an infinity without saying where it is.
  if (const qmx_status_t s = refuse_non_finite(ctx, *inputs.X, "X"); s != QMX_STATUS_OK) return s;
  // Checked second, so when both matrices hold a bad value the message names X.
  if (const qmx_status_t s = refuse_non_finite(ctx, *inputs.target_domain, "target_domain"); s != QMX_STATUS_OK) {
    return s;
  }
  std::vector<double> xs, ts;
  const qmx_matrix_view_t source = contiguous_view(*inputs.X, xs);
  const qmx_matrix_view_t target = contiguous_view(*inputs.target_domain, ts);
  qmx_transfer_metrics_t record{};
  if (const qmx_status_t s =
          qmx_domain_adaptation_transfer_metrics_compute(source, target, n_components, k_neighbors, seed, &record);
      s != QMX_STATUS_OK) {
    return procedure_failed(ctx, params, s);
  }
  // A domain whose rows are all the same holds no component, and the kernel then computes only
  // the explained-variance shares; a method result has no "not computed", so name the domain.
  if (std::isnan(record.centroid_distance)) {
    // These two flags hide the matrix views of the same names within this block. A share of
    // exactly 0 marks the empty domain: with evr_source 0 and evr_target 0.9 the message names X
    // alone.
    const bool source = record.evr_source == 0.0, target = record.evr_target == 0.0;
    set_error(ctx, source && target ? "X and target_domain hold no component: the rows of each are all the same"
                   : source         ? "X holds no component: its rows are all the same"
                                    : "target_domain holds no component: its rows are all the same");
    // The kernel reported success here, so the failure status is set by hand; returning s would
    // let NaN values through as a valid result.
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  auto result = capi::new_result();
  capi::put_scalars(*result, {{"centroid_distance", record.centroid_distance},
                              {"cka_similarity", record.cka_similarity},
                              {"grassmann_distance", record.grassmann_distance},
                              {"rv_coefficient", record.rv_coefficient},
                              {"procrustes_disparity", record.procrustes_disparity},
                              {"trustworthiness", record.trustworthiness},
                              {"spread_distance", record.spread_distance},
                              {"evr_source", record.evr_source},
                              {"evr_target", record.evr_target}});
  *out = result.release();
  return QMX_STATUS_OK;
}

}  // namespace qmx::estimator

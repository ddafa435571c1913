// Method-result fits of models on PLS components that are not affine regressions of Y on X:
// the Gaussian process on PLS scores, the generalized linear model and the Cox
// proportional-hazards model.
#include <cstdint>
#include <utility>
#include <vector>

#include "capi/method_result_frame.hpp"
#include "models/extended/gpr_pls.hpp"
#include "models/extended/pls_cox.hpp"
#include "models/extended/pls_glm.hpp"
#include "virazo/estimators_fit.h"

using qmx::capi::fit_record;
using qmx::capi::MethodResult;
using qmx::capi::open_frame;
using qmx::capi::put_matrix;
using qmx::capi::put_row;
using qmx::capi::put_scalar;

namespace {

// The fixed iteration settings of the generalized fits.
constexpr int32_t kGlmMaxIter = 100;
// The Cox fit gets its own cap, half of the 100 iterations the GLM fit is allowed.
constexpr int32_t kCoxMaxIter = 50;
// Shared by the GLM and Cox fits, so changing it moves the stopping point of both; the Gaussian
// process fit takes no tolerance.
constexpr double kTolerance = 1e-10;

}  // namespace

// Fits a Gaussian process on PLS scores for a single response: alpha, predictions and predictive
// variance are all packed with one column. The callable that fits fills the record, and the one
// that packs empties it into the container.
extern "C" QMX_API qmx_status_t qmx_estimators_gpr_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                           const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                           double length_scale, double noise_level, uint64_t seed,
                                                           qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_gpr_pls_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  using qmx::core::GprPlsResult;
  return fit_record<GprPlsResult>(
      ctx, kName, out,
      [&](GprPlsResult& record) {
        return qmx::core::fit_gpr_pls(*ctx, *config, *X, *Y, length_scale, noise_level, seed, record);
      },
      [&](MethodResult& r, GprPlsResult& record) {
        // Shapes come from the record, so they describe what was fitted and not what the
        // configuration asked for.
        const int64_t p = record.n_features, n = record.n_samples, a = record.n_components;
        qmx::core::GpHeadResult& gp = record.gp_head;
        // The error has to be taken before the predictions are moved into the container below;
        // afterwards the record's vector no longer holds them.
        const double rmse = qmx::capi::in_sample_rmse(record.predictions, *Y);
        put_matrix(r, "rotation_r", std::move(record.rotation_r), p, a);
        put_matrix(r, "x_mean", std::move(record.x_mean), 1, p);
        put_matrix(r, "alpha", std::move(gp.alpha), n, 1);
        // n x n: moved, never copied.
        put_matrix(r, "L_lower", std::move(gp.L_lower), n, n);
        put_matrix(r, "training_scores", std::move(gp.training_scores), n, a);
        put_matrix(r, "predictions", std::move(record.predictions), n, 1);
        put_matrix(r, "predictive_variance", std::move(record.predictive_variance), n, 1);
        put_scalar(r, "length_scale", record.length_scale);
        put_scalar(r, "noise_level", record.noise_level);
        put_scalar(r, "n_components", record.n_components);
        put_scalar(r, "y_mean", gp.y_mean);
        put_scalar(r, "rmse", rmse);
        // The seed is a 64-bit integer while scalars are doubles, which hold every integer exactly
        // only up to 2^53, so it goes through seed_echo and not through a plain conversion.
        put_scalar(r, "seed", qmx::capi::seed_echo(seed));
      });
}

// Fits a generalized linear model on PLS components, then predicts the training rows from the
// fitted record, because the predictions come from a separate call and not from the fit.
extern "C" QMX_API qmx_status_t qmx_estimators_pls_glm_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                           const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                           int32_t poisson, qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_pls_glm_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  using qmx::core::GlmFamily;
  using qmx::core::PlsGlmResult;
  // Any non-zero value selects Poisson, so 2 and -1 act like 1.
  const GlmFamily family = poisson != 0 ? GlmFamily::Poisson : GlmFamily::Gaussian;
  return fit_record<PlsGlmResult>(
      ctx, kName, out,
      [&](PlsGlmResult& record) {
        // Of the configuration only the component count is handed on; iteration cap and tolerance
        // are the constants above.
        return qmx::core::fit_pls_glm(*ctx, config->n_components, family, kGlmMaxIter, kTolerance, *X, *Y, record);
      },
      [&](MethodResult& r, PlsGlmResult& record) {
        const int64_t p = record.n_features, q = record.n_targets;
        // Responses on the response scale: the inverse link of the linear predictor.
        std::vector<double> predictions;
        // Must run before the coefficients and the intercept are moved out of the record, since
        // the prediction is computed from that record.
        qmx::core::predict_pls_glm(record, *X, predictions);
        const double rmse = qmx::capi::in_sample_rmse(predictions, *Y);
        put_matrix(r, "coefficients", std::move(record.coefficients), p, q);
        put_matrix(r, "intercept", std::move(record.intercept), 1, q);
        put_matrix(r, "predictions", std::move(predictions), X->rows, q);
        put_scalar(r, "rmse", rmse);
        // Written from the chosen family and not from the argument, so a caller who passed 2 reads
        // back 1.0.
        put_scalar(r, "poisson", family == GlmFamily::Poisson ? 1.0 : 0.0);
        put_scalar(r, "n_components", record.n_components);
      });
}

// Fits a Cox model from one survival time and one event indicator per row of X. Unlike the other
// two fits here it stores no "rmse".
extern "C" QMX_API qmx_status_t qmx_estimators_pls_cox_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                           const qmx_matrix_view_t* X, const double* survival_times,
                                                           size_t survival_times_size, const int32_t* event_indicators,
                                                           size_t event_indicators_size, qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_pls_cox_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, survival_times, event_indicators, X});
      s != QMX_STATUS_OK) {
    return s;
  }
  // The sign is tested before the cast: -1 rows would become 18446744073709551615 as an unsigned
  // count. With 40 rows, 40 times and 39 indicators are refused, which keeps the two copies below
  // within the lengths the caller stated.
  if (X->rows < 0 || survival_times_size != static_cast<uint64_t>(X->rows) ||
      event_indicators_size != static_cast<uint64_t>(X->rows)) {
    return qmx::capi::refuse_shape(ctx, "survival/event sizes must equal X.rows");
  }
  using qmx::core::PlsCoxResult;
  return fit_record<PlsCoxResult>(
      ctx, kName, out,
      [&](PlsCoxResult& record) {
        // Owned copies of the caller's arrays; the size check above has already tied both lengths
        // to the row count.
        const std::vector<double> times(survival_times, survival_times + survival_times_size);
        const std::vector<int32_t> events(event_indicators, event_indicators + event_indicators_size);
        return qmx::core::fit_pls_cox(*ctx, config->n_components, kCoxMaxIter, kTolerance, *X, times, events, record);
      },
      [&](MethodResult& r, PlsCoxResult& record) {
        const int64_t p = record.n_features;
        // The log relative risk of every training row.
        std::vector<double> predictions;
        // Needs the record whole, so it comes before its coefficients and column means are moved
        // away.
        qmx::core::predict_pls_cox(record, *X, predictions);
        put_matrix(r, "coefficients", std::move(record.coefficients), p, 1);
        // The baseline hazard and the event times are stored without a shape argument, since their
        // length is not one of the sizes read here from the record or X.
        put_row(r, "baseline_hazard", std::move(record.baseline_hazard));
        put_row(r, "event_times", std::move(record.event_times));
        put_matrix(r, "x_mean", std::move(record.x_mean), 1, p);
        put_matrix(r, "predictions", std::move(predictions), X->rows, 1);
        put_scalar(r, "n_components", record.n_components);
      });
}

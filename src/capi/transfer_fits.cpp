// Method-result fits across instruments or domains: domain-invariant PLS, and direct and
// piecewise direct standardization of source spectra towards a target instrument.
#include <cstdint>
#include <utility>
#include <vector>

#include "capi/method_result_frame.hpp"
#include "core/config.hpp"
#include "core/view.hpp"
#include "models/di_pls.hpp"
#include "models/extended/calibration_transfer.hpp"
#include "models/predict.hpp"
#include "virazo/estimators_fit.h"

using qmx::capi::fit_record;
using qmx::capi::MethodResult;
using qmx::capi::new_result;
using qmx::capi::open_frame;
using qmx::capi::put_matrix;
using qmx::capi::put_scalar;
using qmx::capi::ResultHolder;
using qmx::capi::run_frame;

namespace {

// The transferred source rows as "predictions" and their in-sample error against the
// target rows as "rmse".
void pack_transfer(MethodResult& r, std::vector<double>& predictions, const qmx_matrix_view_t& X_source,
                   const qmx_matrix_view_t& X_target) {
  const double rmse = qmx::capi::in_sample_rmse(predictions, X_target);
  put_matrix(r, "predictions", std::move(predictions), X_source.rows, X_target.cols);
  put_scalar(r, "rmse", rmse);
}

}  // namespace

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_di_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                                 const qmx_matrix_view_t* X,
                                                                 const qmx_matrix_view_t* Y,
                                                                 const qmx_matrix_view_t* X_target, double di_lambda,
                                                                 qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_domain_adaptation_di_pls_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y, X_target}); s != QMX_STATUS_OK) return s;
  return run_frame(ctx, kName, out, [&](ResultHolder& result) {
    // The caller's record is never written: the routing goes into a private copy.
    qmx::core::Config routed = *config;
    routed.algorithm = QMX_ALGO_PLS_REGRESSION;
    routed.solver = QMX_SOLVER_SIMPLS;
    routed.deflation = QMX_DEFLATION_REGRESSION;
    routed.di_lambda = di_lambda;
    qmx::core::ModelHolder holder;
    if (const qmx_status_t s = qmx::core::fit_di_pls(ctx, routed, *X, *Y, *X_target, holder); s != QMX_STATUS_OK) {
      return s;
    }
    qmx::core::Model& m = *holder;
    const int64_t p = m.n_features, q = m.n_targets;
    std::vector<double> predictions(static_cast<size_t>(X->rows * q), 0.0);
    const qmx_matrix_view_t view = qmx::core::rowmajor_f64_view(predictions.data(), X->rows, q);
    if (const qmx_status_t s = qmx::core::predict_into(ctx, m, *X, view); s != QMX_STATUS_OK) return s;
    const double rmse = qmx::capi::in_sample_rmse(predictions, *Y);

    result = new_result();
    MethodResult& r = *result;
    put_scalar(r, "affine_predictor", 1.0);
    put_matrix(r, "coefficients", std::move(m.coefficients), p, q);
    put_matrix(r, "x_mean", std::move(m.x_mean), 1, p);
    put_matrix(r, "y_mean", std::move(m.y_mean), 1, q);
    if (!m.x_weights.empty()) put_matrix(r, "weights_w", std::move(m.x_weights), p, m.n_components);
    put_matrix(r, "predictions", std::move(predictions), X->rows, q);
    // The error is on the labelled source rows only, hence its own name.
    put_scalar(r, "rmse_source", rmse);
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_ds_fit(qmx_context_s* ctx, const qmx_matrix_view_t* X_source,
                                                             const qmx_matrix_view_t* X_target,
                                                             qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_domain_adaptation_ds_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {X_source, X_target}); s != QMX_STATUS_OK) return s;
  using qmx::core::DsResult;
  std::vector<double> predictions;
  return fit_record<DsResult>(
      ctx, kName, out,
      [&](DsResult& record) {
        if (const qmx_status_t s = qmx::core::fit_ds(*ctx, *X_source, *X_target, record); s != QMX_STATUS_OK) return s;
        // Applied before anything is packed: a map that does not fit the source's width
        // answers 3 without a message, and no container is made.
        return qmx::core::apply_ds(record, *X_source, predictions);
      },
      [&](MethodResult& r, DsResult& record) {
        const int64_t ps = X_source->cols, pt = X_target->cols;
        // One row per source column.
        put_matrix(r, "transformation", std::move(record.transform), ps, pt);
        put_matrix(r, "bias", std::move(record.bias), 1, pt);
        pack_transfer(r, predictions, *X_source, *X_target);
      });
}

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_pds_fit(qmx_context_s* ctx, const qmx_matrix_view_t* X_source,
                                                              const qmx_matrix_view_t* X_target,
                                                              int32_t window_half_width, qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_domain_adaptation_pds_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {X_source, X_target}); s != QMX_STATUS_OK) return s;
  using qmx::core::PdsResult;
  std::vector<double> predictions;
  return fit_record<PdsResult>(
      ctx, kName, out,
      [&](PdsResult& record) {
        if (const qmx_status_t s = qmx::core::fit_pds(*ctx, *X_source, *X_target, window_half_width, record);
            s != QMX_STATUS_OK) {
          return s;
        }
        // As for DS: 3 without a message when the map does not fit the source's width.
        return qmx::core::apply_pds(record, *X_source, predictions);
      },
      [&](MethodResult& r, PdsResult& record) {
        const int64_t ps = X_source->cols, pt = X_target->cols;
        // One row per target column.
        put_matrix(r, "transformation", std::move(record.transform), pt, ps);
        pack_transfer(r, predictions, *X_source, *X_target);
        put_scalar(r, "window_half_width", window_half_width);
      });
}

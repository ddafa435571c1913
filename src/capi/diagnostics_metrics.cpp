// Diagnostics of a fitted PLS model and the choice of its component count as method-result
// computations: T2, Q and DModX of new rows, monitoring limits with their alarms, the
// one-standard-error rule over a caller's fold errors, and the approximate PRESS.
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "capi/method_result_frame.hpp"
#include "core/output_guard.hpp"
#include "core/view.hpp"
#include "models/extended/extended_pls.hpp"
#include "models/extended/pls_diagnostics.hpp"
#include "models/extended/pls_monitoring.hpp"
#include "models/model_selection.hpp"
#include "virazo/model_diagnostics.h"

using qmx::capi::MethodResult;
using qmx::capi::new_result;
using qmx::capi::open_frame;
using qmx::capi::put_int32;
using qmx::capi::put_row;
using qmx::capi::put_scalar;
using qmx::capi::ResultHolder;
using qmx::capi::run_frame;
using qmx::core::ComponentCvResult;

namespace {

// Means of the rows of a rows x cols table, each summed in column order as the one-SE rule
// sums them, so the best count found here is the one the rule measures from.
std::vector<double> row_means(const std::vector<double>& table, int32_t rows, int32_t cols) {
  std::vector<double> means(static_cast<size_t>(rows));
  const auto width = static_cast<size_t>(cols);
  for (size_t k = 0; k < means.size(); ++k) {
    const double* row = table.data() + k * width;
    double sum = 0.0;
    for (size_t f = 0; f < width; ++f) sum += row[f];
    means[k] = sum / static_cast<double>(cols);
  }
  return means;
}

// The 1-based index of the first strictly smallest value.
int32_t first_smallest(const std::vector<double>& values) {
  size_t best = 0;
  for (size_t k = 1; k < values.size(); ++k) {
    if (values[k] < values[best]) best = k;
  }
  return static_cast<int32_t>(best + 1);
}

}  // namespace

extern "C" QMX_API qmx_status_t qmx_metrics_pls_diagnostics_compute(qmx_context_s* ctx, const qmx_model_s* model,
                                                                    const qmx_matrix_view_t* X,
                                                                    const qmx_matrix_view_t* X_reference,
                                                                    qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_metrics_pls_diagnostics_compute";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {model, X}); s != QMX_STATUS_OK) return s;
  return run_frame(ctx, kName, out, [&](ResultHolder& result) {
    std::vector<double> t2, q, dmodx;
    if (const qmx_status_t s = qmx::core::pls_hotelling_t2(*ctx, *model, *X, X_reference, t2); s != QMX_STATUS_OK) {
      return s;
    }
    if (const qmx_status_t s = qmx::core::pls_q_residuals(*ctx, *model, *X, q); s != QMX_STATUS_OK) return s;
    if (const qmx_status_t s = qmx::core::pls_dmodx(*ctx, *model, *X, X_reference, dmodx); s != QMX_STATUS_OK) {
      return s;
    }
    result = new_result();
    // One value per row of X, the length of the T2 series.
    const auto n = static_cast<int64_t>(t2.size());
    qmx::capi::put_matrix(*result, "t2", std::move(t2), 1, n);
    qmx::capi::put_matrix(*result, "q", std::move(q), 1, n);
    qmx::capi::put_matrix(*result, "dmodx", std::move(dmodx), 1, n);
    put_scalar(*result, "n_components", model->n_components);
    put_scalar(*result, "n_features", model->n_features);
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_metrics_pls_monitoring_run(qmx_context_s* ctx, const qmx_model_s* model,
                                                               const qmx_matrix_view_t* X_reference,
                                                               const qmx_matrix_view_t* X, double alpha,
                                                               qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_metrics_pls_monitoring_run";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {model, X_reference, X}); s != QMX_STATUS_OK) return s;
  return run_frame(ctx, kName, out, [&](ResultHolder& result) {
    qmx::core::MonitoringThresholds thresholds;
    if (const qmx_status_t s = qmx::core::pls_monitoring_fit(*ctx, *model, *X_reference, alpha, thresholds);
        s != QMX_STATUS_OK) {
      return s;
    }
    qmx::core::MonitoringResult monitored;
    if (const qmx_status_t s = qmx::core::pls_monitoring_evaluate(*ctx, *model, thresholds, *X, monitored);
        s != QMX_STATUS_OK) {
      return s;
    }
    result = new_result();
    MethodResult& r = *result;
    put_row(r, "t2", std::move(monitored.t2));
    put_row(r, "q", std::move(monitored.q));
    put_row(r, "t2_reference", std::move(thresholds.t2_reference));
    put_row(r, "q_reference", std::move(thresholds.q_reference));
    put_int32(r, "t2_alarms", std::move(monitored.t2_alarms));
    put_int32(r, "q_alarms", std::move(monitored.q_alarms));
    put_int32(r, "any_alarms", std::move(monitored.any_alarms));
    put_scalar(r, "t2_threshold", thresholds.t2_threshold);
    put_scalar(r, "q_threshold", thresholds.q_threshold);
    put_scalar(r, "alpha", thresholds.alpha);
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_metrics_one_se_rule_compute(qmx_context_s* ctx, const double* fold_rmse,
                                                                int32_t max_components, int32_t n_folds,
                                                                qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_metrics_one_se_rule_compute";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {fold_rmse}); s != QMX_STATUS_OK) return s;
  // Before anything is allocated: the table's size comes from these two.
  if (max_components < 1 || n_folds < 2) {
    return qmx::capi::refuse_value(ctx, "one-SE rule needs max_components>=1 and n_folds>=2");
  }
  return run_frame(ctx, kName, out, [&](ResultHolder& result) {
    ComponentCvResult cv;
    cv.max_components = max_components;
    cv.n_folds = n_folds;
    // Both factors are below 2^31, so the 64-bit product cannot overflow.
    const int64_t cells = int64_t{max_components} * int64_t{n_folds};
    cv.fold_rmse_matrix.assign(fold_rmse, fold_rmse + cells);
    std::vector<double> means = row_means(cv.fold_rmse_matrix, max_components, n_folds);
    // A missing fold error would leave its count's mean NaN, and the rule would choose among
    // the others as if it were not there. Every non-finite cell shows in its row's mean, so the
    // table is searched for the cell only when a mean is not finite.
    for (const double mean : means) {
      if (std::isfinite(mean)) continue;
      const qmx_matrix_view_t table =
          qmx::core::rowmajor_f64_view(const_cast<double*>(fold_rmse), max_components, n_folds);
      if (const qmx::core::Cell at = qmx::core::first_non_finite(table); at.found()) {
        ctx->set_errorf("fold_rmse contains NaN or Inf at row %llu col %llu",
                        static_cast<unsigned long long>(at.row), static_cast<unsigned long long>(at.col));
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      break;
    }
    cv.best_n_components = first_smallest(means);
    if (const qmx_status_t s = qmx::core::select_one_se_components(*ctx, cv); s != QMX_STATUS_OK) return s;
    result = new_result();
    MethodResult& r = *result;
    put_row(r, "mean_rmse_per_component", std::move(means));
    put_int32(r, "best_n_components", {cv.best_n_components});
    put_int32(r, "one_se_n_components", {cv.one_se_n_components});
    put_scalar(r, "one_se_standard_error", cv.one_se_standard_error);
    put_scalar(r, "one_se_threshold", cv.one_se_threshold);
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_metrics_approximate_press_compute(qmx_context_s* ctx, const qmx_config_s* config,
                                                                      const qmx_matrix_view_t* X,
                                                                      const qmx_matrix_view_t* Y,
                                                                      int32_t max_components,
                                                                      qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_metrics_approximate_press_compute";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  return qmx::capi::fit_record<qmx::core::ApproximatePressResult>(
      ctx, kName, out,
      [&](qmx::core::ApproximatePressResult& record) {
        return qmx::core::approximate_press(*ctx, *config, *X, *Y, max_components, record);
      },
      [](MethodResult& r, qmx::core::ApproximatePressResult& record) {
        const int64_t K = record.max_components;
        qmx::capi::put_matrix(r, "press_per_component", std::move(record.press_per_component), 1, K);
        qmx::capi::put_matrix(r, "rmse_per_component", std::move(record.rmse_per_component), 1, K);
        put_int32(r, "selected_n_components", {record.selected_n_components});
        put_scalar(r, "selected_n_components_d", record.selected_n_components);
      });
}

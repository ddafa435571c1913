// C interface of the regression figures of merit, Hotelling T2 and Q residuals. The kernels
// report allocation failure as 9 themselves; anything that still escapes becomes 255.
#include "core/boundary.hpp"
#include "core/view.hpp"
#include "sampling/hotelling_t2.hpp"
#include "sampling/nirs_metrics.hpp"
#include "sampling/q_residuals.hpp"
#include "virazo/metrics.h"

namespace {

using MetricKernel = qmx_status_t (*)(const double*, const double*, int64_t, double*) noexcept;

// Common path of the eight metric exports. The kernel writes its value straight to out, so a call
// refused by the tests here leaves *out as the caller had it. MetricKernel carries noexcept as
// part of its type, so a kernel declared without it does not convert and the call fails to
// compile.
qmx_status_t run_metric(const char* name, MetricKernel kernel, const double* y_true, const double* y_pred, int64_t n,
                        double* out) noexcept {
  // Pointers are tested before the count, so a null array passed with n = 0 reports the null
  // pointer and not the bad count.
  if (out == nullptr || y_pred == nullptr || y_true == nullptr) return QMX_STATUS_NULL_POINTER;
  // Zero and negative counts stop here, so a kernel sees at least one pair. If a metric needs more
  // samples than that, its kernel has to test for it.
  if (n < 1) return QMX_STATUS_INVALID_ARGUMENT;
  // The name passed on is the exported symbol's, which ties a failure to the function the C caller
  // used.
  return qmx::core::guarded(nullptr, name, qmx::core::Policy::kAllInternal,
                            [&] { return kernel(y_true, y_pred, n, out); });
}

using ControlKernel = qmx_status_t (*)(const double*, int64_t, int64_t, int32_t, double*, double*, double,
                                       qmx::core::CountRefusal*) noexcept;

// Common path of the two outlier statistics. Only the pointers, the view and the length of values
// are tested here; n_components and alpha reach the kernel unchecked. refusal is handed through as
// it comes and is null when the call arrives from the C exports.
qmx_status_t run_control_statistic(const char* name, ControlKernel kernel, const qmx_matrix_view_t& X,
                                   int32_t n_components, double alpha, double* values, int64_t n_values, double* limit,
                                   qmx::core::CountRefusal* refusal) noexcept {
  if (values == nullptr || limit == nullptr) return QMX_STATUS_NULL_POINTER;
  // This must come before the cast of X.data below. The kernel receives rows and cols but no
  // strides, so it can only index the data correctly if the rows are contiguous doubles.
  if (const qmx_status_t s = qmx::core::check_rowmajor_f64(X); s != QMX_STATUS_OK) return s;
  // The length must match exactly, not just suffice: with 100 rows, an n_values of 120 is refused
  // just like 80.
  if (n_values != X.rows) return QMX_STATUS_SHAPE_MISMATCH;
  return qmx::core::guarded(nullptr, name, qmx::core::Policy::kAllInternal, [&] {
    // The kernel takes limit before alpha, the reverse of this function's own order. values and
    // limit are both double pointers, so swapping those two would still compile.
    return kernel(static_cast<const double*>(X.data), X.rows, X.cols, n_components, values, limit, alpha, refusal);
  });
}

}  // namespace

// Entry for C++ callers that want the refusal record filled in. It passes the exported function's
// name, so a failure is labelled the same whichever way the call came in.
qmx_status_t qmx::sampling::hotelling_t2(const qmx_matrix_view_t& X, int32_t n_components, double alpha,
                                         double* values, int64_t n_values, double* limit,
                                         core::CountRefusal* refusal) noexcept {
  return run_control_statistic("qmx_outlier_detection_hotelling_t2", qmx_util_hotelling_t2_impl, X, n_components, alpha,
                               values, n_values, limit, refusal);
}

// Differs from hotelling_t2 only in the kernel and the name it passes; a change to the shared
// tests belongs in run_control_statistic, where both pick it up.
qmx_status_t qmx::sampling::q_residuals(const qmx_matrix_view_t& X, int32_t n_components, double alpha,
                                        double* values, int64_t n_values, double* limit,
                                        core::CountRefusal* refusal) noexcept {
  return run_control_statistic("qmx_outlier_detection_q_residuals", qmx_util_q_residuals_impl, X, n_components, alpha,
                               values, n_values, limit, refusal);
}

// y_true and y_pred have the same type here and in the kernels, so the compiler cannot catch a
// swap. Keep the order the same through the whole chain.
extern "C" QMX_API qmx_status_t qmx_metrics_regression_metrics_rmse(const double* y_true, const double* y_pred,
                                                                    int64_t n, double* out) {
  return run_metric("qmx_metrics_regression_metrics_rmse", qmx_metric_rmse_impl, y_true, y_pred, n, out);
}

extern "C" QMX_API qmx_status_t qmx_metrics_regression_metrics_mae(const double* y_true, const double* y_pred,
                                                                   int64_t n, double* out) {
  return run_metric("qmx_metrics_regression_metrics_mae", qmx_metric_mae_impl, y_true, y_pred, n, out);
}

extern "C" QMX_API qmx_status_t qmx_metrics_regression_metrics_bias(const double* y_true, const double* y_pred,
                                                                    int64_t n, double* out) {
  return run_metric("qmx_metrics_regression_metrics_bias", qmx_metric_bias_impl, y_true, y_pred, n, out);
}

extern "C" QMX_API qmx_status_t qmx_metrics_regression_metrics_sep(const double* y_true, const double* y_pred,
                                                                   int64_t n, double* out) {
  return run_metric("qmx_metrics_regression_metrics_sep", qmx_metric_sep_impl, y_true, y_pred, n, out);
}

extern "C" QMX_API qmx_status_t qmx_metrics_regression_metrics_rpd(const double* y_true, const double* y_pred,
                                                                   int64_t n, double* out) {
  return run_metric("qmx_metrics_regression_metrics_rpd", qmx_metric_rpd_impl, y_true, y_pred, n, out);
}

extern "C" QMX_API qmx_status_t qmx_metrics_regression_metrics_rpiq(const double* y_true, const double* y_pred,
                                                                    int64_t n, double* out) {
  return run_metric("qmx_metrics_regression_metrics_rpiq", qmx_metric_rpiq_impl, y_true, y_pred, n, out);
}

extern "C" QMX_API qmx_status_t qmx_metrics_regression_metrics_r2(const double* y_true, const double* y_pred, int64_t n,
                                                                  double* out) {
  return run_metric("qmx_metrics_regression_metrics_r2", qmx_metric_r2_impl, y_true, y_pred, n, out);
}

extern "C" QMX_API qmx_status_t qmx_metrics_regression_metrics_nrmse(const double* y_true, const double* y_pred,
                                                                     int64_t n, double* out) {
  return run_metric("qmx_metrics_regression_metrics_nrmse", qmx_metric_nrmse_impl, y_true, y_pred, n, out);
}

// The view arrives by value and is bound to a const reference inside, so the descriptor is the
// call's own copy while the data it points to stays the caller's. The C signature has no place for
// a refusal record, hence the null.
extern "C" QMX_API qmx_status_t qmx_outlier_detection_hotelling_t2(qmx_matrix_view_t X, int32_t n_components,
                                                                   double alpha, double* values, int64_t n_values,
                                                                   double* limit) {
  return qmx::sampling::hotelling_t2(X, n_components, alpha, values, n_values, limit, nullptr);
}

extern "C" QMX_API qmx_status_t qmx_outlier_detection_q_residuals(qmx_matrix_view_t X, int32_t n_components,
                                                                  double alpha, double* values, int64_t n_values,
                                                                  double* limit) {
  return qmx::sampling::q_residuals(X, n_components, alpha, values, n_values, limit, nullptr);
}

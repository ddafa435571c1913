// PLS regression on raw row-major arrays, for callers that want neither a context nor a
// configuration: SIMPLS with X and Y centred and scaled, results copied into the caller's
// arrays. It leaves no message anywhere.
#include <algorithm>

#include "core/boundary.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "core/view.hpp"
#include "models/fits.hpp"
#include "virazo/estimators_fit.h"

extern "C" QMX_API qmx_status_t qmx_estimators_pls_fit(const double* X, const double* Y, int32_t n_samples,
                                                       int32_t n_features, int32_t n_targets, int32_t n_components,
                                                       double* coefficients_out, double* x_mean_out,
                                                       double* y_mean_out, double* predictions_out) {
  if (X == nullptr || Y == nullptr || coefficients_out == nullptr || x_mean_out == nullptr || y_mean_out == nullptr) {
    return QMX_STATUS_NULL_POINTER;
  }
  if (n_samples < 2 || n_features < 1 || n_targets < 1 || n_components < 1) return QMX_STATUS_INVALID_ARGUMENT;
  return qmx::core::guarded("qmx_estimators_pls_fit", [&] {
    const int64_t n = n_samples, p = n_features, q = n_targets;
    // The fit only reads through the views.
    const qmx_matrix_view_t Xv = qmx::core::rowmajor_f64_view(const_cast<double*>(X), n, p);
    const qmx_matrix_view_t Yv = qmx::core::rowmajor_f64_view(const_cast<double*>(Y), n, q);
    qmx::core::Context ctx;
    qmx::core::Config config;
    config.algorithm = QMX_ALGO_PLS_REGRESSION;
    config.solver = QMX_SOLVER_SIMPLS;
    config.deflation = QMX_DEFLATION_REGRESSION;
    config.n_components = n_components;
    config.center_x = 1;
    config.scale_x = 1;
    config.center_y = 1;
    config.scale_y = 1;
    qmx::core::ModelHolder model;
    if (const qmx_status_t s = qmx::core::fit_model(&ctx, config, Xv, Yv, model); s != QMX_STATUS_OK) return s;

    std::copy_n(model->coefficients.data(), p * q, coefficients_out);
    std::copy_n(model->x_mean.data(), p, x_mean_out);
    std::copy_n(model->y_mean.data(), q, y_mean_out);
    if (predictions_out != nullptr) {
      // From the copied vectors, each sum started at the target's mean, features in order.
      for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = 0; j < q; ++j) {
          double s = y_mean_out[j];
          for (int64_t k = 0; k < p; ++k) s += (X[i * p + k] - x_mean_out[k]) * coefficients_out[k * q + j];
          predictions_out[i * q + j] = s;
        }
      }
    }
    return QMX_STATUS_OK;
  });
}

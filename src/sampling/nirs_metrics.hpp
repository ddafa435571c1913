// Regression figures of merit of predictions against reference values (RMSE, MAE, bias, SEP,
// RPD, RPIQ, R2, NRMSE). Plain kernels: no context, no message, status codes only; *out is
// written only on success. Sums run in index order; standard deviations divide by n.
#pragma once

#include <cstdint>

#include "virazo/common.h"

// Each: 2 for a null pointer, 1 for n < 1, else 0 (RPIQ also 9 when its sorted copy fails).
qmx_status_t qmx_metric_rmse_impl(const double* y_true, const double* y_pred, int64_t n, double* out) noexcept;
qmx_status_t qmx_metric_mae_impl(const double* y_true, const double* y_pred, int64_t n, double* out) noexcept;
qmx_status_t qmx_metric_bias_impl(const double* y_true, const double* y_pred, int64_t n, double* out) noexcept;
qmx_status_t qmx_metric_sep_impl(const double* y_true, const double* y_pred, int64_t n, double* out) noexcept;
qmx_status_t qmx_metric_rpd_impl(const double* y_true, const double* y_pred, int64_t n, double* out) noexcept;
qmx_status_t qmx_metric_rpiq_impl(const double* y_true, const double* y_pred, int64_t n, double* out) noexcept;
qmx_status_t qmx_metric_r2_impl(const double* y_true, const double* y_pred, int64_t n, double* out) noexcept;
qmx_status_t qmx_metric_nrmse_impl(const double* y_true, const double* y_pred, int64_t n, double* out) noexcept;

// The linear PLS-family fits that an estimator row reaches besides their C entries.
#pragma once

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/method_result.hpp"
#include "virazo/common.h"

namespace qmx::capi {

// qmx_estimators_ridge_pls_fit; with `column_units`, a positive penalty in X's columns' own
// units (core::fit_ridge_pls_in_column_units), as the ridge-PLS row's scale_x asks.
qmx_status_t ridge_pls_fit(qmx_context_s* ctx, const qmx_config_s* config, const qmx_matrix_view_t* X,
                           const qmx_matrix_view_t* Y, double ridge_lambda, bool column_units,
                           qmx_method_result_s** out) noexcept;

}  // namespace qmx::capi

// Domain-invariant PLS: a PLS regression on labelled source rows whose latent directions
// are kept from following the difference between the source and an unlabelled target
// domain. Not routed through fit_model: it takes the target rows as a third matrix.
#pragma once

#include "core/config.hpp"
#include "core/context.hpp"
#include "models/model.hpp"
#include "virazo/common.h"

namespace qmx::core {

// Empties `out`, checks the solver (1), deflation (0), di_lambda (>= 0, finite) and the
// column counts, then runs the legacy SIMPLS-based fit when di_pls_legacy is set and the
// regularised PLS1 otherwise. The model's x_mean is the target mean in the main fit.
qmx_status_t fit_di_pls(Context* ctx, const Config& config, const qmx_matrix_view_t& X_source,
                        const qmx_matrix_view_t& Y_source, const qmx_matrix_view_t& X_target, ModelHolder& out);

// The legacy form: SIMPLS whose every direction loses the share di_lambda / (1 +
// di_lambda) of its component along the source-minus-target mean spectrum. Called by
// fit_di_pls after its checks; fills `out` only on success.
qmx_status_t fit_di_pls_legacy(Context* ctx, const Config& config, const qmx_matrix_view_t& X_source,
                               const qmx_matrix_view_t& Y_source, const qmx_matrix_view_t& X_target,
                               ModelHolder& out);

}  // namespace qmx::core

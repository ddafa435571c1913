// Principal component regression: the leading right singular vectors of the centred and
// scaled X as weights, Y regressed on each (mutually orthogonal) score.
#pragma once

#include "core/config.hpp"
#include "core/context.hpp"
#include "models/model.hpp"
#include "virazo/common.h"

namespace qmx::core {

// Fits PCR (algorithm 10, solver 5, deflation 0) into a model that predicts like any PLS
// model; `out` is emptied first and filled only on success.
qmx_status_t fit_pcr_svd(Context* ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                         ModelHolder& out);

}  // namespace qmx::core

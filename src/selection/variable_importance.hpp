// Per-feature importance of a fitted PLS model: the variable importance in projection
// (VIP) and the selectivity ratio (SR). Both read the model's training scores, so the
// model must have been fitted with store_scores on; neither refits anything.
#pragma once

#include <vector>

#include "core/context.hpp"
#include "models/model.hpp"
#include "virazo/common.h"

namespace qmx::core {

// The model check both measures share: positive counts (else 1) and arrays of the lengths
// those counts imply (else 255).
qmx_status_t validate_model_arrays(Context& ctx, const Model& model);

// VIP[k] = sqrt(p * sum_c W[k][c]^2 SS[c] / ww[c] / sum_c SS[c]), SS[c] = (t_c't_c)(q_c'q_c).
// `vip` is emptied first and filled (p values) only on success.
qmx_status_t compute_vip_scores(Context& ctx, const Model& model, std::vector<double>& vip) noexcept;

// SR[k] = explained / residual variance of feature k of the centred and scaled training X
// under the model's reconstruction T P'. X must be the training matrix (n x p, F64 or F32,
// any strides). `sr` is emptied first and filled only on success.
qmx_status_t compute_selectivity_ratio(Context& ctx, const Model& model, const qmx_matrix_view_t& X,
                                       std::vector<double>& sr) noexcept;

}  // namespace qmx::core

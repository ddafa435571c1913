// ZAD chain Ridge-PLS: one preprocessing chain of strict-linear operators and the component
// count and ridge lambda of a Ridge-PLS head, chosen together by cross-validation over fold
// ids, refitted on all rows and handed back on the chain's output and in input space.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "core/method_result.hpp"
#include "sweep/operator_bank.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct ChainRidgePlsOptions {
  std::vector<double> ridge_lambdas;    // each finite and >= 0
  std::vector<int32_t> pls_components;
  bool center_x = true;
  bool center_y = true;
};

// Chains apply their operators left to right. Fold ids: one per row, fold count the largest
// id plus one; a negative id trains in every fold. On 0 the model's entries are in `out`; on
// any other status `out` is untouched and the context holds the message. Exhausted memory
// throws.
qmx_status_t fit_zad_chain_ridge_pls(Context& ctx, const std::vector<std::vector<OperatorEntry>>& chains,
                                     const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                     const std::vector<int32_t>& fold_ids, const ChainRidgePlsOptions& options,
                                     MethodResult& out);

}  // namespace qmx::core

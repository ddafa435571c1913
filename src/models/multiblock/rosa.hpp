// ROSA: a response regressed on an ordered list of X blocks one component at a time, each
// component won by the block whose candidate score explains most of the response residual;
// only the winner is deflated.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

// One affine predictor over the blocks' columns laid side by side, block 0 first:
// y = y_mean + (x - x_mean) * coefficients.
struct RosaResult {
  int32_t n_components = 0;                           // the requested count
  std::vector<int32_t> selected_block_per_component;  // one per requested component; 0 where none was fitted
  std::vector<double> y_mean;                         // q
  std::vector<double> x_mean;                         // P, block after block
  std::vector<double> coefficients;                   // P x q
  std::vector<double> predictions;                    // n x q, in-sample
};

// Blocks and Y must be finite F64 views sharing their row count, any strides; the
// configuration is not read. `out` is emptied on entry; a block that fails its copy leaves
// only the means of the blocks before it. When no block offers a candidate the fit stops
// early with status 0; where a block's dominant direction is tied within what its
// cross-product carries, 8. Nothing is caught.
qmx_status_t fit_rosa(Context& ctx, const Config& config, const std::vector<qmx_matrix_view_t>& blocks,
                      const qmx_matrix_view_t& Y, int32_t n_components, RosaResult& out);

}  // namespace qmx::core

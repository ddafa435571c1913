// SO-PLS: a response regressed on an ordered list of X blocks, each block first made
// orthogonal to the scores of the blocks fitted before it and then fitted by NIPALS PLS
// against what those blocks left of the response.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

// One affine predictor over the blocks' columns laid side by side, block 0 first:
// y = y_mean + (x - x_mean) * coefficients. The rows of a block in `coefficients` are its
// own PLS coefficients plus the corrections that the later blocks brought.
struct SoPlsResult {
  int32_t n_blocks = 0;
  std::vector<int32_t> n_components_per_block;  // the caller's counts, in block order
  std::vector<double> y_mean;                   // q
  std::vector<double> x_mean;                   // P, block after block
  std::vector<double> coefficients;             // P x q
  std::vector<double> predictions;              // n x q, in-sample
};

// Blocks and Y must be finite F64 views sharing their row count, any strides; the
// configuration is not read. `out` is emptied on entry; a block that fails its copy, or
// whose NIPALS meets a tied leading pair of X^T Y (8), ends the call with what the blocks
// before it accumulated. One block is NIPALS PLS on it as the core fits it (its refusals: 1 for a
// count past min(rows, columns), 7 naming the component the data run out at). Nothing is caught.
qmx_status_t fit_so_pls(Context& ctx, const Config& config, const std::vector<qmx_matrix_view_t>& blocks,
                        const qmx_matrix_view_t& Y, const std::vector<int32_t>& n_components_per_block,
                        SoPlsResult& out);

}  // namespace qmx::core

// Multiblock PLS over one X whose columns are cut, left to right, into consecutive blocks:
// either every column autoscaled and every block weighted by one over the square root of
// its width before an ordinary PLS regression, or a multiblock NIPALS with one weight
// vector per block and a super score that averages the block scores. Either way the result
// is an affine predictor on the raw columns of X.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

// A prediction for a raw row x is intercept + x * coefficients.
struct MbPlsResult {
  uint64_t n_samples = 0;
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;  // the configuration's count
  int32_t n_blocks = 0;
  std::vector<double> predictions;    // n x q, in-sample
  std::vector<double> coefficients;   // p x q, on raw X
  std::vector<double> intercept;      // q
  std::vector<double> x_mean;         // p
  std::vector<double> x_scale;        // p, ones on the NIPALS route
  std::vector<double> block_weights;  // one per block, ones on the NIPALS route
};

// The configuration's scale_x chooses the route: on, block scaling and the model fit
// (the whole configuration passed on with PLS regression, regression deflation, centring
// only; a preprocessing pipeline is refused); off, the multiblock NIPALS. X and Y may be
// F64 or F32, each its own, with any valid strides. `out` is emptied on entry and on every
// failure; running out of memory is caught (9), as is any other exception (255).
qmx_status_t fit_predict_mb_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                const qmx_matrix_view_t& Y, const int64_t* block_sizes, uint64_t n_blocks,
                                MbPlsResult& out);

}  // namespace qmx::core

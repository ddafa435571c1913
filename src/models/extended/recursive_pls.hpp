// Recursive (moving-window) PLS: every row from window_size on is predicted by a PLS model
// of the window_size rows just before it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct RecursivePlsResult {
  int64_t n_samples = 0;
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;  // the configuration's count
  int32_t window_size = 0;
  std::vector<double> predictions;  // n x q; 0 for rows without a preceding window
  std::vector<int32_t> in_window;   // n; 1 for every predicted row
};

// X (n x p) and Y (n x q) F64 with any valid strides. Each window is fitted by fit_model
// with the caller's configuration, its algorithm kept for PLS regression and PCR (else PLS
// regression), its solver kept for NIPALS, SIMPLS and SVD (else SIMPLS) and regression
// deflation. The record is empty after any failure; exceptions become 9 "out of memory in
// recursive PLS" and 255 "unexpected exception in recursive PLS".
qmx_status_t fit_predict_recursive_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                       const qmx_matrix_view_t& Y, int32_t window_size, RecursivePlsResult& out);

}  // namespace qmx::core

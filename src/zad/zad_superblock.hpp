// The ZAD superblock model: every strict-linear operator of a bank turns the spectra into one
// block; the blocks are kept, weighted by kernel-target alignment (MKL) or reduced to an
// active subset, set side by side, centred and RMS-scaled; a Ridge, PLS or Ridge-PLS head is
// chosen by cross-validation over fold ids and refitted on all rows, and the model is handed
// back in input space (every operator is linear).
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "core/method_result.hpp"
#include "sweep/operator_bank.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct SuperblockOptions {
  int32_t head = 0;        // 0 Ridge, 1 PLS, 2 Ridge-PLS
  int32_t block_mode = 0;  // 0 all blocks, 1 MKL weights, 2 active subset; others act as 0
  bool block_scaling = true;
  bool center_x = true;
  bool center_y = true;
  std::vector<double> alphas;          // Ridge penalties, or the Ridge-PLS ridge lambdas
  std::vector<int32_t> pls_components;  // PLS and Ridge-PLS component grid
  int32_t mkl_top_k = 6;
  int32_t active_top_m = 20;
  double active_diversity_threshold = 0.98;
  int32_t active_score_method = 0;  // 0 "norm", 1 "kta", other "blend"
  int32_t active_max_per_family = 0;  // <= 0: no limit
  bool keep_identity = true;
};

// Fold ids: one per row, fold count the largest id plus one; a negative id trains in every
// fold. On 0 the model's entries are in `out`; on any other status `out` is untouched and the
// context holds the message. Exhausted memory throws.
qmx_status_t fit_zad_superblock(Context& ctx, const std::vector<OperatorEntry>& operators, const qmx_matrix_view_t& X,
                                const qmx_matrix_view_t& Y, const std::vector<int32_t>& fold_ids,
                                const SuperblockOptions& options, MethodResult& out);

}  // namespace qmx::core

// OnPLS: joint components shared by two or more X blocks over the same rows, after each
// block has lost its own unique components, and the joint scores of new blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

// Per-block lists, block i of width p_i; row-major matrices with the component as the
// column. J = n_joint; U_i the requested unique count of block i and u_i <= U_i the count
// found. The fitted width of block i is the length of its x_mean.
struct OnPlsResult {
  int32_t n_blocks = 0;
  int32_t n_joint = 0;
  std::vector<int32_t> n_unique_per_block;                // U_i, as requested
  std::vector<std::vector<double>> joint_loadings;        // p_i x J
  std::vector<std::vector<double>> unique_loadings;       // p_i x U_i, zero from column u_i on
  std::vector<std::vector<double>> joint_scores;          // n x J, training rows
  std::vector<std::vector<double>> block_reconstruction;  // n x p_i: the centred block predicted from the others
  std::vector<std::vector<double>> x_mean;                // p_i
  std::vector<std::vector<double>> unique_weights;        // u_i x p_i, one weight after another
  std::vector<std::vector<double>> joint_weights;         // p_i x J
};

// Blocks must be finite F64 views sharing their row count, any strides; the configuration
// is not read. `out` is emptied on entry and filled once the components are found; only
// the reconstructions are missing when rescoring the blocks fails. Nothing is caught.
qmx_status_t fit_on_pls(Context& ctx, const Config& config, const std::vector<qmx_matrix_view_t>& blocks,
                        int32_t n_joint, const std::vector<int32_t>& n_unique_per_block, OnPlsResult& out);

// The joint scores of new blocks under a fitted record, one n' x J matrix per block: each
// block centred, stripped of its unique components, then scored and deflated component by
// component. Leaves the context's error text alone on success; on a count mismatch leaves
// `scores` untouched, after a later failure holds the blocks scored before it. Reads the
// counts, x_mean, the weights and the loadings of the record, which must be as a fit
// leaves it.
qmx_status_t on_pls_joint_scores(Context& ctx, const OnPlsResult& model, const std::vector<qmx_matrix_view_t>& blocks,
                                 std::vector<std::vector<double>>& scores);

}  // namespace qmx::core

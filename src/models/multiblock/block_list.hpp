// Pieces shared by the fits over a list of X blocks (SO-PLS, ROSA, OnPLS): the layout of
// the blocks' columns side by side, checked buffer sizes, the centred copy of a block, and
// the column norms that the multiblock fits' rounding levels read.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "models/multiblock/toolbox.hpp"
#include "virazo/common.h"

namespace qmx::core::multiblock {

// The blocks' columns laid side by side, block 0 first: block b occupies columns
// offset[b] to offset[b] + width[b] - 1 of `total`. A view with a negative extent counts
// as no columns (its copy refuses it later); a total beyond int64 raises std::bad_alloc.
struct ColumnLayout {
  std::vector<uint64_t> offset;
  std::vector<uint64_t> width;
  uint64_t total = 0;
};
ColumnLayout column_layout(const std::vector<qmx_matrix_view_t>& blocks);

// rows * cols as an element count; std::bad_alloc when no buffer can hold it, so that an
// impossible size never wraps into a small one.
uint64_t checked_size(uint64_t rows, uint64_t cols);

// X = the view copied under `name` (copy_matrix), mean = its column means, X centred by
// them, and `measured` (centre_measured) what the centred copy keeps of the data for the
// tests of vanishing. A failed copy returns its status with its message and leaves X as
// the copy left it.
qmx_status_t copy_centred(Context& ctx, const qmx_matrix_view_t& view, const char* name, std::vector<double>& X,
                          std::vector<double>& mean, Centred& measured);

// The Frobenius norm of each column of the rows x cols M, rows summed in order in M's unit
// (that of its largest magnitude).
void column_norms(const std::vector<double>& M, uint64_t rows, uint64_t cols, std::vector<double>& norms);

// The first of the a components of the NIPALS kernel's scores T (n x a) that holds no score
// (its score or first weight vanished, and it deflated nothing), or a when every one formed.
uint64_t first_empty_component(const std::vector<double>& T, uint64_t n, uint64_t a);

}  // namespace qmx::core::multiblock

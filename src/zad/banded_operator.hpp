// The banded form of the convolution-type operators: a sparse p x p matrix in compressed
// rows, built from the same kernels as the dense transform. It acts on moment statistics at
// a cost proportional to the band; a status of 10 tells the caller the kind has no banded
// form.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "sweep/operator_bank.hpp"
#include "virazo/common.h"

namespace qmx::core {

// A square operator A: row r stores the pairs (column, value) such that output column r
// of the dense transform is the sum of value * x[column]. The dense transform is X A^T.
// Columns increase within a row; every stored value is finite and not zero.
struct BandedLinearOperator {
  int64_t n_features = 0;
  std::vector<int32_t> row_offsets;  // p + 1 entries
  std::vector<int32_t> columns;
  std::vector<double> values;
};

// Builds the operator of `op` for p = n_features columns. On any failure `out` is empty
// (n_features 0, lists released) and the context holds the message; 10 for kinds without
// a banded form. Exhausted memory throws.
qmx_status_t build_zad_banded_operator(Context* ctx, const OperatorEntry& op, int64_t n_features,
                                       BandedLinearOperator& out);

}  // namespace qmx::core

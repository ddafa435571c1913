// The inputs of the ZAD stack and blender fits: checked dense copies of the caller's
// matrices, row gathers, and the fold assignment of rows with the held-out and training
// lists of every fold.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core::zad {

// `out` becomes the view's rows x cols values, row-major, F32 widened. Every refusal is 1,
// naming the matrix: "%s must be a finite F64/F32 matrix" (an invalid view or another data
// type), "%s must be non-empty", "%s contains NaN or Inf" (the first non-finite value).
qmx_status_t copy_matrix(Context& ctx, const qmx_matrix_view_t& view, const char* name, std::vector<double>& out);

// `out` becomes the rows.size() x p matrix whose row i is row rows[i] of the row-major X.
void extract_rows(std::span<const double> X, int64_t p, std::span<const int64_t> rows, std::vector<double>& out);

struct ZadFolds {
  int32_t cv = 0;                                // the fold count in use
  std::vector<int32_t> fold_ids;                 // one per row
  std::vector<std::vector<int64_t>> test_rows;   // per fold, ascending
  std::vector<std::vector<int64_t>> train_rows;  // per fold, the other rows, ascending
};

// The folds of n rows. Fold ids are used when the pointer is not null and n_fold_ids is not
// 0: one per row, non-negative; cv <= 0 becomes the largest id + 1, a cv of 1 is refused and
// every id must lie below cv. Without them cv must lie in [2, n] and row i goes to fold
// floor(i cv / n). Then every fold, in order, must hold a row and leave one. Every refusal
// is 1 with a message that starts with `subject`; `folds` changes only on success.
qmx_status_t assign_zad_folds(Context& ctx, const char* subject, int64_t n, int32_t cv, const int32_t* fold_ids,
                              int64_t n_fold_ids, ZadFolds& folds);

}  // namespace qmx::core::zad

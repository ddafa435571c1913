// Fold assignment of the cross-validated sweeps: the caller's fold ids, or contiguous
// blocks of near-equal size in row order, with every fold holding a row and leaving one.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct SweepFolds {
  int32_t count = 0;                            // K
  std::vector<int32_t> fold_of_row;             // n
  std::vector<std::vector<int64_t>> test_rows;  // K lists of ascending rows
  int64_t n_train_min = 0;                      // the smallest n - n_test(f)
};

// Folds of n rows. Fold ids are used when the pointer is not null and n_fold_ids is not 0:
// they must number n and be non-negative; K is cv when cv >= 1, else the largest id + 1,
// and must lie in [2, n] with every id below it. Without ids cv must lie in [2, n] and row
// i goes to fold floor(i K / n). Every message starts with `subject` ("sweep", ...);
// `folds` changes only on success.
qmx_status_t assign_sweep_folds(Context* ctx, const char* subject, int64_t n, int32_t cv, const int32_t* fold_ids,
                                int64_t n_fold_ids, SweepFolds& folds);

// The ascending rows of every fold but `fold`.
std::vector<int64_t> sweep_train_rows(const SweepFolds& folds, int32_t fold);

}  // namespace qmx::core

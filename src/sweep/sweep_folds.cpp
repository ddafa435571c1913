/*
 * Turns caller-supplied fold ids, or a row count and fold count, into one fold number per row,
 * then derives the fold sizes, the test row lists and the smallest training size from those
 * numbers. Both sources go through the same size checks. Training rows are not stored; they are
 * gathered on request by scanning the fold numbers.
 */
#include "sweep/sweep_folds.hpp"

#include <algorithm>
#include <utility>

namespace qmx::core {

qmx_status_t assign_sweep_folds(Context* ctx, const char* subject, int64_t n, int32_t cv, const int32_t* fold_ids,
                                int64_t n_fold_ids, SweepFolds& folds) {
  SweepFolds next;
  int64_t K = 0;
  if (fold_ids != nullptr && n_fold_ids != 0) {
    if (n_fold_ids != n) {
      set_errorf(ctx, "%s fold_ids length must equal n_samples", subject);
      return QMX_STATUS_SHAPE_MISMATCH;
    }
    next.fold_of_row.assign(fold_ids, fold_ids + n);
    int64_t largest = -1;
    for (const int32_t id : next.fold_of_row) {
      if (id < 0) {
        set_errorf(ctx, "%s fold_ids must be non-negative", subject);
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      largest = std::max<int64_t>(largest, id);
    }
    // Widening to 64 bits keeps largest + 1 from overflowing. Ids 0, 2, 2 with cv 0 give K = 3,
    // and the empty fold 1 is then refused below.
    K = cv >= 1 ? cv : largest + 1;
    if (K < 2 || K > n) {
      set_errorf(ctx, "%s inferred/provided cv must be in [2, n_samples]", subject);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    // Must come before the counting below, which indexes sizes by id unchecked.
    if (largest >= K) {
      set_errorf(ctx, "%s fold_ids contain id >= cv", subject);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  } else {
    if (cv < 2 || cv > n) {
      set_errorf(ctx, "%s cv must be in [2, n_samples] when fold_ids are not provided", subject);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    K = cv;
    next.fold_of_row.resize(static_cast<size_t>(n));
    // i K < n^2 can exceed 64 bits only for row counts no view can hold; widen anyway.
    for (int64_t i = 0; i < n; ++i) {
      // For n = 10 and K = 3, rows 0-3, 4-6 and 7-9 form folds 0, 1 and 2. K <= n leaves no fold
      // empty.
      next.fold_of_row[i] =
          static_cast<int32_t>(static_cast<unsigned __int128>(i) * static_cast<uint64_t>(K) / static_cast<uint64_t>(n));
    }
  }
  next.count = static_cast<int32_t>(K);
  std::vector<int64_t> sizes(static_cast<size_t>(K), 0);
  for (const int32_t f : next.fold_of_row) ++sizes[f];
  int64_t largest_fold = 0;
  for (int64_t f = 0; f < K; ++f) {
    if (sizes[f] == 0) {
      set_errorf(ctx, "%s requires every fold to contain at least one row", subject);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    // Reached only when fold 0 holds all rows; otherwise an empty earlier fold is reported first.
    if (sizes[f] == n) {
      set_errorf(ctx, "%s fold would leave an empty train set", subject);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    largest_fold = std::max(largest_fold, sizes[f]);
  }
  next.test_rows.resize(static_cast<size_t>(K));
  for (int64_t f = 0; f < K; ++f) next.test_rows[f].reserve(static_cast<size_t>(sizes[f]));
  for (int64_t i = 0; i < n; ++i) next.test_rows[next.fold_of_row[i]].push_back(i);
  next.n_train_min = n - largest_fold;
  folds = std::move(next);
  return QMX_STATUS_OK;
}

std::vector<int64_t> sweep_train_rows(const SweepFolds& folds, int32_t fold) {
  const size_t n = folds.fold_of_row.size();
  std::vector<int64_t> rows;
  // The fold must lie in [0, count), as test_rows is indexed unchecked.
  rows.reserve(n - folds.test_rows[fold].size());
  for (size_t i = 0; i < n; ++i) {
    if (folds.fold_of_row[i] != fold) rows.push_back(static_cast<int64_t>(i));
  }
  return rows;
}

}  // namespace qmx::core

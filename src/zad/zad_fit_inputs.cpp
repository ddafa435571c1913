/*
 * Turns the caller's views into dense row-major doubles, gathers chosen rows out of such a matrix,
 * and splits rows into cross-validation folds. A matrix is refused for its type and shape first,
 * and its values are checked during the copy. Fold assignment takes the caller's ids or makes
 * contiguous blocks, counts the fold sizes, and builds the row lists only once those sizes pass.
 * It works on a local result that is moved out at the end, so a refusal leaves the caller's folds
 * as they were.
 */
#include "zad/zad_fit_inputs.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/view.hpp"
#include "models/extended/finite_copy.hpp"

namespace qmx::core::zad {

qmx_status_t copy_matrix(Context& ctx, const qmx_matrix_view_t& view, const char* name, std::vector<double>& out) {
  if (validate_nonnull_view(view) != QMX_STATUS_OK || (view.dtype != QMX_DTYPE_F64 && view.dtype != QMX_DTYPE_F32)) {
    ctx.set_errorf("%s must be a finite F64/F32 matrix", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (view.rows < 1 || view.cols < 1) {
    ctx.set_errorf("%s must be non-empty", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // The view is known good here, so the copy can only stop at a non-finite value.
  return copy_finite_matrix(ctx, view, name, FiniteCopyTypes::kF64OrF32, out);
}

void extract_rows(std::span<const double> X, int64_t p, std::span<const int64_t> rows, std::vector<double>& out) {
  out.resize(rows.size() * static_cast<size_t>(p));
  double* dst = out.data();
  for (const int64_t r : rows) {
    // With p = 0 there is nothing to copy and the pointers may be null, which memcpy does not
    // allow.
    if (p > 0) std::memcpy(dst, X.data() + r * p, static_cast<size_t>(p) * sizeof(double));
    dst += p;
  }
}

qmx_status_t assign_zad_folds(Context& ctx, const char* subject, int64_t n, int32_t cv, const int32_t* fold_ids,
                              int64_t n_fold_ids, ZadFolds& folds) {
  const auto refuse = [&](const char* rule) {
    ctx.set_errorf("%s %s", subject, rule);
    return QMX_STATUS_INVALID_ARGUMENT;
  };
  ZadFolds next;
  int64_t K = 0;
  if (fold_ids != nullptr && n_fold_ids != 0) {
    if (n_fold_ids != n) return refuse("fold_ids length must match n_samples");
    next.fold_ids.assign(fold_ids, fold_ids + n);
    int64_t largest = -1;
    for (const int32_t id : next.fold_ids) {
      if (id < 0) return refuse("fold_ids must be non-negative");
      largest = std::max<int64_t>(largest, id);
    }
    // An inferred count can include ids that no row uses: ids 0, 2, 2 give K = 3, and fold 1 is
    // then refused below as empty.
    K = cv <= 0 ? largest + 1 : cv;
    if (K == 1) return refuse("requires at least two folds");
    if (largest >= K) return refuse("fold id is outside cv range");
  } else {
    if (cv < 2 || cv > n) return refuse("cv must be in [2, n_samples]");
    K = cv;
    next.fold_ids.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      // The 128-bit product keeps i * K from overflowing. Fold sizes differ by at most one row: n
      // = 5 and K = 2 give 0, 0, 0, 1, 1.
      next.fold_ids[i] =
          static_cast<int32_t>(static_cast<unsigned __int128>(i) * static_cast<uint64_t>(K) / static_cast<uint64_t>(n));
    }
  }
  // More folds than rows leave one of the first n + 1 folds empty, and that refusal comes
  // first in fold order: counting those folds is enough, whatever the inferred count.
  const int64_t checked = std::min(K, n + 1);
  std::vector<int64_t> sizes(static_cast<size_t>(checked), 0);
  for (const int32_t f : next.fold_ids) {
    if (f < checked) ++sizes[f];
  }
  for (int64_t f = 0; f < checked; ++f) {
    if (sizes[f] == 0) return refuse("requires every fold to contain rows");
    if (sizes[f] == n) return refuse("fold would leave an empty train set");
  }
  next.cv = static_cast<int32_t>(K);
  next.test_rows.resize(static_cast<size_t>(K));
  next.train_rows.resize(static_cast<size_t>(K));
  // K is at most n here, since a larger count was refused above, so `sizes` has an entry for every
  // fold.
  for (int64_t f = 0; f < K; ++f) {
    next.test_rows[f].reserve(static_cast<size_t>(sizes[f]));
    next.train_rows[f].reserve(static_cast<size_t>(n - sizes[f]));
  }
  for (int64_t i = 0; i < n; ++i) {
    const int32_t fold = next.fold_ids[i];
    for (int64_t f = 0; f < K; ++f) (f == fold ? next.test_rows[f] : next.train_rows[f]).push_back(i);
  }
  folds = std::move(next);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core::zad

// The exported face of the splitters: handles, split calls, the fold calls and the
// dispatcher. No context and no messages; every exception becomes 255.
#include <algorithm>
#include <cstdlib>

#include "core/boundary.hpp"
#include "core/view.hpp"
#include "sampling/binned_strat_group_kfold.hpp"
#include "sampling/kbins_stratified.hpp"
#include "sampling/kennard_stone.hpp"
#include "sampling/kmeans.hpp"
#include "sampling/split_common.hpp"
#include "sampling/split_splitter.hpp"
#include "sampling/spxy.hpp"
#include "sampling/spxy_fold.hpp"
#include "sampling/spxy_g_fold.hpp"
#include "sampling/systematic_circular.hpp"
#include "virazo/splitters.h"

// A handle boxes the kernel state it owns.
struct qmx_split_ks_handle_t {
  // Not null in a handle that came from create, because box refuses a null state before it
  // allocates the handle. The split calls rely on this and test only the handle.
  qmx_split_ks_state_t* state;
};
struct qmx_split_spxy_handle_t {
  qmx_split_spxy_state_t* state;
};
struct qmx_split_spxy_fold_handle_t {
  // The fold calls read n_splits and y_metric straight from this state, so the limits tested at
  // creation still hold at split time.
  qmx_split_spxy_fold_state_t* state;
};
struct qmx_split_spxy_g_fold_handle_t {
  qmx_split_spxy_g_fold_state_t* state;
};
struct qmx_split_kmeans_handle_t {
  qmx_split_kmeans_state_t* state;
};
struct qmx_split_kbins_handle_t {
  qmx_split_kbins_state_t* state;
};
struct qmx_split_bsgk_handle_t {
  // Its n_splits is read both by the shared n_splits_of and by the fold range test, so the field
  // must keep that name.
  qmx_split_bsgk_state_t* state;
};
struct qmx_split_syscirc_handle_t {
  qmx_split_syscirc_state_t* state;
};
struct qmx_split_splt_handle_t {
  qmx_split_splt_state_t* state;
};

namespace {

using qmx::core::guarded;
using qmx::core::Policy;

// Both ends are excluded, so 0.0 and 1.0 are refused. NaN fails both comparisons and is refused
// too.
bool fraction_ok(double test_size) { return test_size > 0.0 && test_size < 1.0; }
// Both ends are included: in_range(v, 0, 2) accepts 0, 1 and 2.
bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Boxes a freshly made state into a new handle; 9 when either allocation failed.
template <class Handle, class State>
qmx_status_t box(Handle** out, State* state, void (*free_state)(State*)) {
  // Nothing has been taken over yet, so there is nothing to release.
  if (state == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  // This is raw memory and no constructor runs, so the handle structs must stay plain. The block
  // is given back with std::free in unbox.
  auto* handle = static_cast<Handle*>(qmx::core::xmalloc(sizeof(Handle)));
  if (handle == nullptr) {
    // The state has no other owner at this point; without this call it would leak when the handle
    // cannot be allocated.
    free_state(state);
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  // The state is stored before the handle is published through out, so the caller never receives a
  // half-filled handle.
  handle->state = state;
  *out = handle;
  return QMX_STATUS_OK;
}

// Undoes box. A null handle does nothing, so a caller may destroy the pointer that a failed create
// left cleared. The state must go first, since its address is read from the handle.
template <class Handle, class State>
void unbox(Handle* handle, void (*free_state)(State*)) {
  if (handle == nullptr) return;
  free_state(handle->state);
  std::free(handle);
}

// The shared create frame: null out-pointer 2, out-pointer cleared, parameters tested (1),
// then the state and its handle.
template <class Handle, class State, class MakeState>
qmx_status_t create(const char* name, Handle** out, bool params_ok, MakeState make_state,
                    void (*free_state)(State*)) {
  // make_state is passed as a callable so that the state is built only after the tests pass, and
  // inside the guard. params_ok, by contrast, is already computed by the caller, which is fine for
  // plain comparisons.
  return guarded(nullptr, name, Policy::kAllInternal, [&]() -> qmx_status_t {
    // A null out is reported ahead of bad parameters, as nothing can be cleared without it.
    if (out == nullptr) return QMX_STATUS_NULL_POINTER;
    *out = nullptr;
    // out is already cleared here, so after a refused parameter the caller holds null and not a
    // stale handle.
    if (!params_ok) return QMX_STATUS_INVALID_ARGUMENT;
    return box(out, make_state(), free_state);
  });
}

// X (and the y of SPXY and the SPXY folds): valid, F64, contiguous rows.
qmx_status_t check_matrix_view(const qmx_matrix_view_t& v) { return qmx::core::check_rowmajor_f64(v); }

// A single-column y.
qmx_status_t check_column_view(const qmx_matrix_view_t& v) {
  // The order of these tests decides which status a view with several faults gets. For 5 rows and
  // 3 columns with col_stride 1, a row_stride of 3 passes the stride tests and ends as a shape
  // mismatch, while a row_stride of 4 is reported as a stride error first.
  if (const qmx_status_t s = qmx::core::validate_nonnull_view(v); s != QMX_STATUS_OK) return s;
  if (v.dtype != QMX_DTYPE_F64) return QMX_STATUS_DTYPE_MISMATCH;
  if (v.col_stride != 1) return QMX_STATUS_STRIDE_INVALID;
  if (v.rows > 0 && v.cols < 1) return QMX_STATUS_SHAPE_MISMATCH;
  // For an accepted column with rows this means a row_stride of 1, which is why the kernels can be
  // given just a pointer and a count. With zero rows the row_stride is not looked at.
  if (v.rows > 0 && v.row_stride != v.cols) return QMX_STATUS_STRIDE_INVALID;
  // Applies to empty views as well: zero rows are accepted here only together with exactly one
  // column.
  if (v.cols != 1) return QMX_STATUS_SHAPE_MISMATCH;
  return QMX_STATUS_OK;
}

// The cast is only valid after check_matrix_view or check_column_view has confirmed the F64 type,
// so call it after them.
const double* data_of(const qmx_matrix_view_t& v) { return static_cast<const double*>(v.data); }

// The fold count of the three fold splitters.
template <class Handle>
qmx_status_t n_splits_of(const Handle* handle, int32_t* out) {
  // Runs without the guard, as it only tests two pointers and copies an integer. It works for a
  // handle type whose state has an n_splits field.
  if (handle == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = handle->state->n_splits;
  return QMX_STATUS_OK;
}

// The fold-id step of the fold calls: the assignment into one id per row, then (only when it
// succeeded) the caller's record cleared and the fold extracted.
template <class Assign>
qmx_status_t split_fold_from_ids(int64_t n, int32_t fold, qmx_split_result_t* result, Assign assign,
                                 qmx_status_t (*extract)(const int32_t*, int64_t, int32_t, qmx_split_result_t*)) {
  // One id per row, needed only for this call. Since the ids are not kept in the handle, each fold
  // call computes the whole assignment again: going through 5 folds runs it 5 times. The folds fit
  // together only if X, y and groups stay the same between those calls.
  qmx::sampling::Scratch<int32_t> fold_ids;
  if (!fold_ids.allocate(n)) return QMX_STATUS_OUT_OF_MEMORY;
  // Returning here leaves the caller's record untouched, as does a failed allocation above. The
  // plain split calls differ: they clear the record before their kernel runs, so a kernel failure
  // there comes after the old content is gone.
  if (const qmx_status_t s = assign(fold_ids.get()); s != QMX_STATUS_OK) return s;
  qmx_split_result_clear(result);
  return extract(fold_ids.get(), n, fold, result);
}

}  // namespace

extern "C" QMX_API void qmx_split_result_destroy(qmx_split_result_t* result) { qmx_split_result_free(result); }

// ---- Kennard-Stone ----

extern "C" QMX_API qmx_status_t qmx_model_selection_kennard_stone_create(qmx_split_ks_handle_t** out,
                                                                        double test_size) {
  // The fraction is tested here and again for each run through the dispatcher, which calls this
  // function too.
  return create(
      "qmx_model_selection_kennard_stone_create", out, fraction_ok(test_size),
      [&] { return qmx_split_ks_state_new(test_size); }, qmx_split_ks_state_free);
}

extern "C" QMX_API void qmx_model_selection_kennard_stone_destroy(qmx_split_ks_handle_t* handle) {
  unbox(handle, qmx_split_ks_state_free);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_kennard_stone_split(const qmx_split_ks_handle_t* handle,
                                                                       qmx_matrix_view_t X,
                                                                       qmx_split_result_t* result) {
  return guarded(nullptr, "qmx_model_selection_kennard_stone_split", Policy::kAllInternal, [&]() -> qmx_status_t {
    // Tested before the handle is read below, and before the view, so a missing record is reported
    // even when X is also bad.
    if (handle == nullptr || result == nullptr) return QMX_STATUS_NULL_POINTER;
    if (const qmx_status_t s = check_matrix_view(X); s != QMX_STATUS_OK) return s;
    // Placed after the tests, so a refused call leaves the record as it was; from here on the
    // earlier split is lost even if the kernel fails.
    qmx_split_result_clear(result);
    return qmx_split_ks_apply(handle->state, data_of(X), X.rows, X.cols, result);
  });
}

// ---- SPXY ----

extern "C" QMX_API qmx_status_t qmx_model_selection_spxy_create(qmx_split_spxy_handle_t** out, double test_size) {
  return create(
      "qmx_model_selection_spxy_create", out, fraction_ok(test_size),
      [&] { return qmx_split_spxy_state_new(test_size); }, qmx_split_spxy_state_free);
}

extern "C" QMX_API void qmx_model_selection_spxy_destroy(qmx_split_spxy_handle_t* handle) {
  unbox(handle, qmx_split_spxy_state_free);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_spxy_split(const qmx_split_spxy_handle_t* handle,
                                                               qmx_matrix_view_t X, qmx_matrix_view_t y,
                                                               qmx_split_result_t* result) {
  return guarded(nullptr, "qmx_model_selection_spxy_split", Policy::kAllInternal, [&]() -> qmx_status_t {
    if (handle == nullptr || result == nullptr) return QMX_STATUS_NULL_POINTER;
    if (const qmx_status_t s = check_matrix_view(X); s != QMX_STATUS_OK) return s;
    // y goes through the matrix test, not the column test, so it may have several columns; y.cols
    // is passed to the kernel for that reason.
    if (const qmx_status_t s = check_matrix_view(y); s != QMX_STATUS_OK) return s;
    // The kernel is told only X.rows, so a shorter y would be read past its end without this test.
    if (X.rows != y.rows) return QMX_STATUS_SHAPE_MISMATCH;
    qmx_split_result_clear(result);
    return qmx_split_spxy_apply(handle->state, data_of(X), X.rows, X.cols, data_of(y), y.cols, result);
  });
}

// ---- SPXY fold ----

extern "C" QMX_API qmx_status_t qmx_model_selection_spxy_fold_create(qmx_split_spxy_fold_handle_t** out,
                                                                     int32_t n_splits, int32_t y_metric) {
  // At least two folds are required. y_metric 0 is the value that makes the fold call ignore y; 1
  // and 2 make it use y.
  return create(
      "qmx_model_selection_spxy_fold_create", out, n_splits >= 2 && in_range(y_metric, 0, 2),
      [&] { return qmx_split_spxy_fold_state_new(n_splits, y_metric); }, qmx_split_spxy_fold_state_free);
}

extern "C" QMX_API void qmx_model_selection_spxy_fold_destroy(qmx_split_spxy_fold_handle_t* handle) {
  unbox(handle, qmx_split_spxy_fold_state_free);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_spxy_fold_n_splits(const qmx_split_spxy_fold_handle_t* handle,
                                                                       int32_t* out) {
  return n_splits_of(handle, out);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_spxy_fold_split_fold(const qmx_split_spxy_fold_handle_t* handle,
                                                                         qmx_matrix_view_t X, qmx_matrix_view_t y,
                                                                         int32_t fold, qmx_split_result_t* result) {
  return guarded(nullptr, "qmx_model_selection_spxy_fold_split_fold", Policy::kAllInternal, [&]() -> qmx_status_t {
    if (handle == nullptr || result == nullptr) return QMX_STATUS_NULL_POINTER;
    const qmx_split_spxy_fold_state_t* state = handle->state;
    // Folds count from zero: with n_splits 5, folds 0 to 4 are accepted and 5 is refused. This
    // comes before the views, so a bad fold is reported first.
    if (fold < 0 || fold >= state->n_splits) return QMX_STATUS_INVALID_ARGUMENT;
    if (const qmx_status_t s = check_matrix_view(X); s != QMX_STATUS_OK) return s;
    // With metric 0 the y view is not examined at all, so its type, strides and row count may be
    // anything, including an empty descriptor.
    const bool uses_y = state->y_metric != 0;
    if (uses_y) {
      if (const qmx_status_t s = check_matrix_view(y); s != QMX_STATUS_OK) return s;
      if (X.rows != y.rows) return QMX_STATUS_SHAPE_MISMATCH;
    }
    return split_fold_from_ids(
        X.rows, fold, result,
        [&](int32_t* ids) {
          // The pointer and the column count switch together, so the kernel gets either a checked
          // y or null with zero columns, never a mix.
          return qmx_split_spxy_fold_assign(state, data_of(X), X.rows, X.cols, uses_y ? data_of(y) : nullptr,
                                            uses_y ? y.cols : 0, ids);
        },
        qmx_split_spxy_fold_extract);
  });
}

// ---- SPXY group fold ----

extern "C" QMX_API qmx_status_t qmx_model_selection_spxy_g_fold_create(qmx_split_spxy_g_fold_handle_t** out,
                                                                       int32_t n_splits, int32_t y_metric,
                                                                       int32_t aggregation) {
  // Beyond the limits of the ungrouped fold splitter, aggregation must be 0 or 1.
  return create(
      "qmx_model_selection_spxy_g_fold_create", out,
      n_splits >= 2 && in_range(y_metric, 0, 2) && in_range(aggregation, 0, 1),
      [&] { return qmx_split_spxy_g_fold_state_new(n_splits, y_metric, aggregation); },
      qmx_split_spxy_g_fold_state_free);
}

extern "C" QMX_API void qmx_model_selection_spxy_g_fold_destroy(qmx_split_spxy_g_fold_handle_t* handle) {
  unbox(handle, qmx_split_spxy_g_fold_state_free);
}

extern "C" QMX_API qmx_status_t
qmx_model_selection_spxy_g_fold_n_splits(const qmx_split_spxy_g_fold_handle_t* handle, int32_t* out) {
  return n_splits_of(handle, out);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_spxy_g_fold_split_fold(
    const qmx_split_spxy_g_fold_handle_t* handle, qmx_matrix_view_t X, qmx_matrix_view_t y, const int64_t* groups,
    int64_t n_groups, int32_t fold, qmx_split_result_t* result) {
  return guarded(nullptr, "qmx_model_selection_spxy_g_fold_split_fold", Policy::kAllInternal, [&]() -> qmx_status_t {
    // groups is required whatever y_metric is, unlike y, which metric 0 leaves unread.
    if (handle == nullptr || result == nullptr || groups == nullptr) return QMX_STATUS_NULL_POINTER;
    const qmx_split_spxy_g_fold_state_t* state = handle->state;
    if (fold < 0 || fold >= state->n_splits) return QMX_STATUS_INVALID_ARGUMENT;
    if (const qmx_status_t s = check_matrix_view(X); s != QMX_STATUS_OK) return s;
    // n_groups is the length of the groups array, one entry per row, not the number of distinct
    // groups: 6 rows in 2 groups need n_groups 6.
    if (n_groups != X.rows) return QMX_STATUS_SHAPE_MISMATCH;
    const bool uses_y = state->y_metric != 0;
    if (uses_y) {
      if (const qmx_status_t s = check_matrix_view(y); s != QMX_STATUS_OK) return s;
      if (X.rows != y.rows) return QMX_STATUS_SHAPE_MISMATCH;
    }
    return split_fold_from_ids(
        X.rows, fold, result,
        [&](int32_t* ids) {
          // ids comes from split_fold_from_ids and has room for X.rows entries, the same count
          // passed here; the two must stay equal.
          return qmx_split_spxy_g_fold_assign(state, data_of(X), X.rows, X.cols, uses_y ? data_of(y) : nullptr,
                                              uses_y ? y.cols : 0, groups, ids);
        },
        qmx_split_spxy_g_fold_extract);
  });
}

// ---- k-means ----

extern "C" QMX_API qmx_status_t qmx_model_selection_kmeans_create(qmx_split_kmeans_handle_t** out, double test_size,
                                                                  uint64_t seed, int32_t max_iter) {
  // A max_iter of 0 is accepted; only negatives are refused. The state takes seed, max_iter and
  // test_size in that order, not the order of this signature, and implicit number conversions
  // would let a mix-up compile.
  return create(
      "qmx_model_selection_kmeans_create", out, fraction_ok(test_size) && max_iter >= 0,
      [&] { return qmx_split_kmeans_state_new(seed, max_iter, test_size); }, qmx_split_kmeans_state_free);
}

extern "C" QMX_API void qmx_model_selection_kmeans_destroy(qmx_split_kmeans_handle_t* handle) {
  unbox(handle, qmx_split_kmeans_state_free);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_kmeans_split(const qmx_split_kmeans_handle_t* handle,
                                                                 qmx_matrix_view_t X, qmx_split_result_t* result) {
  return guarded(nullptr, "qmx_model_selection_kmeans_split", Policy::kAllInternal, [&]() -> qmx_status_t {
    if (handle == nullptr || result == nullptr) return QMX_STATUS_NULL_POINTER;
    if (const qmx_status_t s = check_matrix_view(X); s != QMX_STATUS_OK) return s;
    qmx_split_result_clear(result);
    return qmx_split_kmeans_apply(handle->state, data_of(X), X.rows, X.cols, result);
  });
}

// ---- k-bins stratified ----

extern "C" QMX_API qmx_status_t qmx_model_selection_kbins_stratified_create(qmx_split_kbins_handle_t** out,
                                                                            double test_size, uint64_t seed,
                                                                            int32_t n_bins, int32_t strategy) {
  // At least two bins and a strategy of 0 or 1. seed needs no test, and the state again takes
  // test_size last although it comes first here.
  return create(
      "qmx_model_selection_kbins_stratified_create", out,
      fraction_ok(test_size) && n_bins >= 2 && in_range(strategy, 0, 1),
      [&] { return qmx_split_kbins_state_new(seed, n_bins, strategy, test_size); }, qmx_split_kbins_state_free);
}

extern "C" QMX_API void qmx_model_selection_kbins_stratified_destroy(qmx_split_kbins_handle_t* handle) {
  unbox(handle, qmx_split_kbins_state_free);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_kbins_stratified_split(const qmx_split_kbins_handle_t* handle,
                                                                           qmx_matrix_view_t y,
                                                                           qmx_split_result_t* result) {
  return guarded(nullptr, "qmx_model_selection_kbins_stratified_split", Policy::kAllInternal, [&]() -> qmx_status_t {
    if (handle == nullptr || result == nullptr) return QMX_STATUS_NULL_POINTER;
    // This splitter works from y alone, so the view must be a single column; the kernel then gets
    // only the data and the row count.
    if (const qmx_status_t s = check_column_view(y); s != QMX_STATUS_OK) return s;
    qmx_split_result_clear(result);
    return qmx_split_kbins_apply(handle->state, data_of(y), y.rows, result);
  });
}

// ---- binned stratified group k-fold ----

extern "C" QMX_API qmx_status_t qmx_model_selection_binned_strat_group_kfold_create(qmx_split_bsgk_handle_t** out,
                                                                                    int32_t n_splits, int32_t n_bins,
                                                                                    int32_t strategy, int32_t shuffle,
                                                                                    uint64_t seed) {
  // shuffle and seed go to the state untested, so any integer is accepted for them. There is no
  // test_size: the test share follows from the number of folds.
  return create(
      "qmx_model_selection_binned_strat_group_kfold_create", out,
      n_splits >= 2 && n_bins >= 2 && in_range(strategy, 0, 1),
      [&] { return qmx_split_bsgk_state_new(n_splits, n_bins, strategy, shuffle, seed); },
      qmx_split_bsgk_state_free);
}

extern "C" QMX_API void qmx_model_selection_binned_strat_group_kfold_destroy(qmx_split_bsgk_handle_t* handle) {
  unbox(handle, qmx_split_bsgk_state_free);
}

extern "C" QMX_API qmx_status_t
qmx_model_selection_binned_strat_group_kfold_n_splits(const qmx_split_bsgk_handle_t* handle, int32_t* out) {
  return n_splits_of(handle, out);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_binned_strat_group_kfold_split_fold(
    const qmx_split_bsgk_handle_t* handle, qmx_matrix_view_t y, const int64_t* groups, int64_t n_groups,
    int32_t fold, qmx_split_result_t* result) {
  return guarded(nullptr, "qmx_model_selection_binned_strat_group_kfold_split_fold", Policy::kAllInternal,
                 [&]() -> qmx_status_t {
                   if (handle == nullptr || result == nullptr || groups == nullptr) return QMX_STATUS_NULL_POINTER;
                   const qmx_split_bsgk_state_t* state = handle->state;
                   // Reads the state, so it has to follow the null test on the handle. As in the
                   // SPXY folds, a bad fold is reported before a bad view.
                   if (fold < 0 || fold >= state->n_splits) return QMX_STATUS_INVALID_ARGUMENT;
                   if (const qmx_status_t s = check_column_view(y); s != QMX_STATUS_OK) return s;
                   // Rows are counted on y because this splitter has no X. The assignment below
                   // reads groups with y.rows as its only length, so a shorter array must not get
                   // past this test.
                   if (n_groups != y.rows) return QMX_STATUS_SHAPE_MISMATCH;
                   return split_fold_from_ids(
                       y.rows, fold, result,
                       [&](int32_t* ids) { return qmx_split_bsgk_assign(state, data_of(y), y.rows, groups, ids); },
                       qmx_split_bsgk_extract);
                 });
}

// ---- systematic circular ----

extern "C" QMX_API qmx_status_t qmx_model_selection_systematic_circular_create(qmx_split_syscirc_handle_t** out,
                                                                               double test_size, uint64_t seed) {
  // The state takes the seed first and the fraction second, the reverse of this signature. Swapped
  // arguments would still compile through implicit conversion.
  return create(
      "qmx_model_selection_systematic_circular_create", out, fraction_ok(test_size),
      [&] { return qmx_split_syscirc_state_new(seed, test_size); }, qmx_split_syscirc_state_free);
}

extern "C" QMX_API void qmx_model_selection_systematic_circular_destroy(qmx_split_syscirc_handle_t* handle) {
  unbox(handle, qmx_split_syscirc_state_free);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_systematic_circular_split(
    const qmx_split_syscirc_handle_t* handle, qmx_matrix_view_t y, qmx_split_result_t* result) {
  return guarded(nullptr, "qmx_model_selection_systematic_circular_split", Policy::kAllInternal,
                 [&]() -> qmx_status_t {
                   if (handle == nullptr || result == nullptr) return QMX_STATUS_NULL_POINTER;
                   if (const qmx_status_t s = check_column_view(y); s != QMX_STATUS_OK) return s;
                   // Comes after the column test, so a y with two columns is refused with the old
                   // record still intact.
                   qmx_split_result_clear(result);
                   return qmx_split_syscirc_apply(handle->state, data_of(y), y.rows, result);
                 });
}

// ---- data twinning ----

extern "C" QMX_API qmx_status_t qmx_model_selection_data_twinning_create(qmx_split_splt_handle_t** out,
                                                                        double test_size, uint64_t seed) {
  return create(
      "qmx_model_selection_data_twinning_create", out, fraction_ok(test_size),
      [&] { return qmx_split_splt_state_new(seed, test_size); }, qmx_split_splt_state_free);
}

extern "C" QMX_API void qmx_model_selection_data_twinning_destroy(qmx_split_splt_handle_t* handle) {
  unbox(handle, qmx_split_splt_state_free);
}

extern "C" QMX_API qmx_status_t qmx_model_selection_data_twinning_split(const qmx_split_splt_handle_t* handle,
                                                                        qmx_matrix_view_t X,
                                                                        qmx_split_result_t* result) {
  // Takes X only. The seed and the fraction were fixed when the handle was created, so a split
  // call has no way to change them.
  return guarded(nullptr, "qmx_model_selection_data_twinning_split", Policy::kAllInternal, [&]() -> qmx_status_t {
    if (handle == nullptr || result == nullptr) return QMX_STATUS_NULL_POINTER;
    if (const qmx_status_t s = check_matrix_view(X); s != QMX_STATUS_OK) return s;
    qmx_split_result_clear(result);
    return qmx_split_splt_apply(handle->state, data_of(X), X.rows, X.cols, result);
  });
}

// ---- the dispatcher ----

namespace {

// Owns a handle made by the dispatcher for the duration of one run, exceptions included.
template <class Handle>
class ScopedHandle {
 public:
  // Takes ownership on construction, so build it only after create succeeded. The handle type is
  // deduced from the two arguments, which makes pairing a handle with another kind's destroy
  // function a compile error.
  ScopedHandle(Handle* handle, void (*destroy)(Handle*)) : handle_(handle), destroy_(destroy) {}
  ~ScopedHandle() { destroy_(handle_); }
  // Copying is barred because two owners would destroy the same handle twice.
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

 private:
  Handle* handle_;
  void (*destroy_)(Handle*);
};

// What one run receives; the dispatcher has already tested presence, counts and fold.
struct RunArgs {
  // A reference, not a copy, so the caller's params must outlive the run; they do, as the
  // dispatcher waits for the run to return.
  const qmx_splitter_params_t& p;
  // Null for a kind that takes no X. The run functions dereference X and y without a test and
  // depend on the flags in their table row.
  const qmx_matrix_view_t* X;
  const qmx_matrix_view_t* y;
  const int64_t* groups;
  int64_t n_groups;
  int32_t fold;
  qmx_split_result_t* result;
};

qmx_status_t run_kennard_stone(const RunArgs& a) {
  qmx_split_ks_handle_t* h = nullptr;
  if (const qmx_status_t s = qmx_model_selection_kennard_stone_create(&h, a.p.test_size); s != QMX_STATUS_OK) {
    return s;
  }
  // The object needs its name: an unnamed temporary would be destroyed at the end of this
  // statement, and the split below would then use a freed handle.
  const ScopedHandle owned(h, qmx_model_selection_kennard_stone_destroy);
  return qmx_model_selection_kennard_stone_split(h, *a.X, a.result);
}

qmx_status_t run_spxy(const RunArgs& a) {
  qmx_split_spxy_handle_t* h = nullptr;
  if (const qmx_status_t s = qmx_model_selection_spxy_create(&h, a.p.test_size); s != QMX_STATUS_OK) return s;
  const ScopedHandle owned(h, qmx_model_selection_spxy_destroy);
  // Dereferences both views, which is valid only because the row for this kind sets takes_x and
  // takes_y.
  return qmx_model_selection_spxy_split(h, *a.X, *a.y, a.result);
}

qmx_status_t run_spxy_fold(const RunArgs& a) {
  qmx_split_spxy_fold_handle_t* h = nullptr;
  if (const qmx_status_t s = qmx_model_selection_spxy_fold_create(&h, a.p.n_splits, a.p.y_metric);
      s != QMX_STATUS_OK) {
    return s;
  }
  const ScopedHandle owned(h, qmx_model_selection_spxy_fold_destroy);
  // y must be present here even for y_metric 0, since the dispatcher demands it for this kind; the
  // split call then ignores what it holds.
  return qmx_model_selection_spxy_fold_split_fold(h, *a.X, *a.y, a.fold, a.result);
}

qmx_status_t run_spxy_g_fold(const RunArgs& a) {
  qmx_split_spxy_g_fold_handle_t* h = nullptr;
  if (const qmx_status_t s =
          qmx_model_selection_spxy_g_fold_create(&h, a.p.n_splits, a.p.y_metric, a.p.aggregation);
      s != QMX_STATUS_OK) {
    return s;
  }
  const ScopedHandle owned(h, qmx_model_selection_spxy_g_fold_destroy);
  // The group count is tested twice on this path, in the dispatcher against X->rows and again in
  // the split call, which can also be reached directly.
  return qmx_model_selection_spxy_g_fold_split_fold(h, *a.X, *a.y, a.groups, a.n_groups, a.fold, a.result);
}

qmx_status_t run_kmeans(const RunArgs& a) {
  qmx_split_kmeans_handle_t* h = nullptr;
  if (const qmx_status_t s = qmx_model_selection_kmeans_create(&h, a.p.test_size, a.p.seed, a.p.max_iter);
      s != QMX_STATUS_OK) {
    return s;
  }
  // From here the handle is released on return and when an exception passes through; the split's
  // status is computed before the destructor runs.
  const ScopedHandle owned(h, qmx_model_selection_kmeans_destroy);
  return qmx_model_selection_kmeans_split(h, *a.X, a.result);
}

qmx_status_t run_kbins_stratified(const RunArgs& a) {
  qmx_split_kbins_handle_t* h = nullptr;
  if (const qmx_status_t s =
          qmx_model_selection_kbins_stratified_create(&h, a.p.test_size, a.p.seed, a.p.n_bins, a.p.strategy);
      s != QMX_STATUS_OK) {
    return s;
  }
  const ScopedHandle owned(h, qmx_model_selection_kbins_stratified_destroy);
  // X is null for this kind and must not be dereferenced here.
  return qmx_model_selection_kbins_stratified_split(h, *a.y, a.result);
}

qmx_status_t run_binned_strat_group_kfold(const RunArgs& a) {
  qmx_split_bsgk_handle_t* h = nullptr;
  if (const qmx_status_t s = qmx_model_selection_binned_strat_group_kfold_create(
          &h, a.p.n_splits, a.p.n_bins, a.p.strategy, a.p.shuffle, a.p.seed);
      s != QMX_STATUS_OK) {
    return s;
  }
  const ScopedHandle owned(h, qmx_model_selection_binned_strat_group_kfold_destroy);
  // Folds over y and groups only; a.X is null here. The fold was already checked against the same
  // n_splits the handle was created with.
  return qmx_model_selection_binned_strat_group_kfold_split_fold(h, *a.y, a.groups, a.n_groups, a.fold, a.result);
}

qmx_status_t run_systematic_circular(const RunArgs& a) {
  qmx_split_syscirc_handle_t* h = nullptr;
  if (const qmx_status_t s = qmx_model_selection_systematic_circular_create(&h, a.p.test_size, a.p.seed);
      s != QMX_STATUS_OK) {
    return s;
  }
  const ScopedHandle owned(h, qmx_model_selection_systematic_circular_destroy);
  return qmx_model_selection_systematic_circular_split(h, *a.y, a.result);
}

qmx_status_t run_data_twinning(const RunArgs& a) {
  qmx_split_splt_handle_t* h = nullptr;
  if (const qmx_status_t s = qmx_model_selection_data_twinning_create(&h, a.p.test_size, a.p.seed);
      s != QMX_STATUS_OK) {
    return s;
  }
  const ScopedHandle owned(h, qmx_model_selection_data_twinning_destroy);
  return qmx_model_selection_data_twinning_split(h, *a.X, a.result);
}

// One row per splitter kind: which inputs it takes (an input it does not take must be null),
// whether it runs one fold of n_splits, and its run.
struct SplitterRow {
  bool takes_x;
  bool takes_y;
  bool grouped;
  bool folded;
  qmx_status_t (*run)(const RunArgs&);
};

// Indexed directly by params->kind, so the order of the rows must match the QMX_SPLITTER values;
// inserting or moving a row would silently run another splitter. The flags must also agree with
// what the run function dereferences: a row that wrongly clears takes_y would let a null y through
// to it.
constexpr SplitterRow kSplitters[] = {
    {true, false, false, false, run_kennard_stone},           // QMX_SPLITTER_KENNARD_STONE
    {true, true, false, false, run_spxy},                     // QMX_SPLITTER_SPXY
    {true, true, false, true, run_spxy_fold},                 // QMX_SPLITTER_SPXY_FOLD
    {true, true, true, true, run_spxy_g_fold},                // QMX_SPLITTER_SPXY_G_FOLD
    {true, false, false, false, run_kmeans},                  // QMX_SPLITTER_KMEANS
    {false, true, false, false, run_kbins_stratified},        // QMX_SPLITTER_KBINS_STRATIFIED
    {false, true, true, true, run_binned_strat_group_kfold},  // QMX_SPLITTER_BINNED_STRAT_GROUP_KFOLD
    {false, true, false, false, run_systematic_circular},     // QMX_SPLITTER_SYSTEMATIC_CIRCULAR
    {true, false, false, false, run_data_twinning},           // QMX_SPLITTER_DATA_TWINNING
};
// Follows the table, so an added row widens the accepted range by itself. With the nine rows here,
// kinds 0 to 8 are valid.
constexpr int32_t kSplitterKinds = static_cast<int32_t>(sizeof(kSplitters) / sizeof(kSplitters[0]));

}  // namespace

extern "C" QMX_API qmx_status_t qmx_splitter_run(const qmx_splitter_params_t* params, const qmx_matrix_view_t* X,
                                                 const qmx_matrix_view_t* y, const int64_t* groups, int64_t n_groups,
                                                 int32_t fold, qmx_split_result_t* result) {
  return guarded(nullptr, "qmx_splitter_run", Policy::kAllInternal, [&]() -> qmx_status_t {
    if (params == nullptr || result == nullptr) return QMX_STATUS_NULL_POINTER;
    if (n_groups < 0 || fold < 0) return QMX_STATUS_INVALID_ARGUMENT;
    // Must stay ahead of the table lookup, which would otherwise read outside the array.
    if (params->kind < 0 || params->kind >= kSplitterKinds) return QMX_STATUS_INVALID_ARGUMENT;
    const SplitterRow& row = kSplitters[params->kind];
    // Presence and counts only; shapes, types and strides are the split call's tests.
    if (row.grouped) {
      // An empty group list counts as a missing one, so n_groups 0 gives the null pointer status
      // even when groups is set.
      if (groups == nullptr || n_groups == 0) return QMX_STATUS_NULL_POINTER;
    } else if (groups != nullptr || n_groups != 0) {
      // An ungrouped kind must get neither part: a null groups with n_groups 10 is refused as
      // well.
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    // Missing inputs are reported before surplus ones. If a kind that takes only X gets y alone,
    // the answer is the null pointer status for X and not the invalid argument for y.
    if (row.takes_x && X == nullptr) return QMX_STATUS_NULL_POINTER;
    if (row.takes_y && y == nullptr) return QMX_STATUS_NULL_POINTER;
    if (!row.takes_y && y != nullptr) return QMX_STATUS_INVALID_ARGUMENT;
    if (!row.takes_x && X != nullptr) return QMX_STATUS_INVALID_ARGUMENT;
    // Relies on the presence tests above, since it reads through X or y. X decides when it is
    // taken, so the SPXY group fold compares with X->rows and the binned one with y->rows.
    if (row.grouped && n_groups != (row.takes_x ? X->rows : y->rows)) return QMX_STATUS_SHAPE_MISMATCH;
    // Raising fold to at least 1 folds the n_splits >= 2 rule into the range test. With n_splits 1
    // and fold 0 the test is 1 >= 1 and refuses; with n_splits 5, fold 4 passes and fold 5 does
    // not. A kind without folds accepts only fold 0.
    if (row.folded ? std::max(fold, int32_t{1}) >= params->n_splits : fold != 0) return QMX_STATUS_INVALID_ARGUMENT;
    // The temporary RunArgs lives until the run returns, so the run functions may use it by
    // reference but must not keep it.
    return row.run(RunArgs{*params, X, y, groups, n_groups, fold, result});
  });
}

/*
 * Turns the caller's fit-input record into a FitInputs that matches what a method accepts. The
 * record is copied into a zeroed local first, then its views are checked, its pointers and counts
 * are carried over, presence is compared with the row's codes, and lengths are compared with X.
 * The first failure ends the call with a message. The arrays themselves are not copied, so the
 * result borrows the caller's memory and must not outlive it.
 */
#include "estimator/fit_inputs.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace qmx::estimator {

// The record is copied byte by byte from callers that may use a shorter struct, so existing
// offsets must not move. The last field starts at 136 and takes 8 bytes, giving 144.
static_assert(sizeof(qmx_fit_inputs_v1_t) == 144);
static_assert(offsetof(qmx_fit_inputs_v1_t, X) == 8);
static_assert(offsetof(qmx_fit_inputs_v1_t, y) == 16);
static_assert(offsetof(qmx_fit_inputs_v1_t, labels) == 24);
static_assert(offsetof(qmx_fit_inputs_v1_t, n_labels) == 32);
static_assert(offsetof(qmx_fit_inputs_v1_t, sample_weight) == 40);
static_assert(offsetof(qmx_fit_inputs_v1_t, n_sample_weight) == 48);
static_assert(offsetof(qmx_fit_inputs_v1_t, groups) == 56);
static_assert(offsetof(qmx_fit_inputs_v1_t, n_groups) == 64);
static_assert(offsetof(qmx_fit_inputs_v1_t, feature_groups) == 72);
static_assert(offsetof(qmx_fit_inputs_v1_t, n_feature_groups) == 80);
static_assert(offsetof(qmx_fit_inputs_v1_t, blocks) == 88);
static_assert(offsetof(qmx_fit_inputs_v1_t, n_blocks) == 96);
static_assert(offsetof(qmx_fit_inputs_v1_t, axis) == 104);
static_assert(offsetof(qmx_fit_inputs_v1_t, n_axis) == 112);
static_assert(offsetof(qmx_fit_inputs_v1_t, target_domain) == 120);
static_assert(offsetof(qmx_fit_inputs_v1_t, fold_ids) == 128);
static_assert(offsetof(qmx_fit_inputs_v1_t, n_fold_ids) == 136);

namespace {

// Reaches just past the X pointer, which occupies bytes 8 to 15; a record of this size supplies X
// and nothing else.
constexpr uint32_t kMinRecordSize = 16;

qmx_status_t incompatible(qmx_context_s* ctx, const char* name) noexcept {
  set_error_named(ctx, "fit input has an incompatible length", name);
  return QMX_STATUS_SHAPE_MISMATCH;
}

template <class T>
int64_t count_of(const T* pointer, int64_t count) noexcept {
  // A null array gets count 0 whatever number the caller left beside it.
  return pointer != nullptr ? count : 0;
}

// Widths of at least one column each, summing to exactly `cols`. The running sum stops as
// soon as it would pass `cols`, so huge widths cannot wrap around onto it.
bool blocks_cover(const int64_t* widths, int64_t n, int64_t cols) noexcept {
  if (n < 1) return false;
  int64_t sum = 0;
  for (int64_t b = 0; b < n; ++b) {
    // Comparing with the remainder avoids an overflowing addition. For cols = 10, widths 4, 3, 3
    // reach 10 and pass, while 4, 7 fails because 7 exceeds the remaining 6.
    if (widths[b] < 1 || widths[b] > cols - sum) return false;
    sum += widths[b];
  }
  return sum == cols;
}

}  // namespace

qmx_status_t normalize_inputs(qmx_context_s* ctx, const MethodSpec& row, const qmx_fit_inputs_v1_t* inputs,
                              FitInputs& out) noexcept {
  if (inputs == nullptr) {
    set_error(ctx, "fit inputs are NULL");
    return QMX_STATUS_NULL_POINTER;
  }
  if (inputs->struct_size < kMinRecordSize) {
    set_error(ctx, "qmx_fit_inputs_v1_t.struct_size is too small");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Fields beyond the caller's size read as absent.
  qmx_fit_inputs_v1_t rec;
  std::memset(&rec, 0, sizeof rec);
  // Takes the smaller size, so a longer record is cut at the fields known here. A struct_size of
  // 88 copies up to n_feature_groups and leaves blocks and everything after it null.
  std::memcpy(&rec, inputs, std::min<size_t>(inputs->struct_size, sizeof rec));

  if (rec.X == nullptr) {
    set_error(ctx, "fit input 'X' is required");
    return QMX_STATUS_NULL_POINTER;
  }
  // The views are checked before any of their dimensions is used below.
  if (const qmx_status_t s = check_input_view(ctx, rec.X, "X"); s != QMX_STATUS_OK) return s;
  if (rec.y != nullptr) {
    if (const qmx_status_t s = check_input_view(ctx, rec.y, "y"); s != QMX_STATUS_OK) return s;
  }
  if (rec.target_domain != nullptr) {
    if (const qmx_status_t s = check_input_view(ctx, rec.target_domain, "target_domain"); s != QMX_STATUS_OK) return s;
  }

  FitInputs in;
  in.X = rec.X;
  in.y = rec.y;
  in.labels = rec.labels;
  in.n_labels = count_of(rec.labels, rec.n_labels);
  in.sample_weight = rec.sample_weight;
  in.n_sample_weight = count_of(rec.sample_weight, rec.n_sample_weight);
  in.groups = rec.groups;
  in.n_groups = count_of(rec.groups, rec.n_groups);
  in.feature_groups = rec.feature_groups;
  in.n_feature_groups = count_of(rec.feature_groups, rec.n_feature_groups);
  in.blocks = rec.blocks;
  in.n_blocks = count_of(rec.blocks, rec.n_blocks);
  in.axis = rec.axis;
  in.n_axis = count_of(rec.axis, rec.n_axis);
  in.target_domain = rec.target_domain;
  in.fold_ids = rec.fold_ids;
  in.n_fold_ids = count_of(rec.fold_ids, rec.n_fold_ids);

  // Presence is a non-null pointer; counts play no part here.
  const void* const given[kInputCount] = {in.y,      in.labels, in.sample_weight, in.groups,  in.feature_groups,
                                          in.blocks, in.axis,   in.target_domain, in.fold_ids};
  // The index k links three lists, so given must keep the order of kInputNames and row.inputs: 0
  // is y, 8 is fold_ids. A code other than required or none accepts the input either way.
  for (int32_t k = 0; k < kInputCount; ++k) {
    if (row.inputs[k] == kInputRequired && given[k] == nullptr) {
      set_error_named(ctx, "missing required fit input", kInputNames[k]);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    if (row.inputs[k] == kInputNone && given[k] != nullptr) {
      set_error_named(ctx, "fit input is not used by this method", kInputNames[k]);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }

  const int64_t rows = in.X->rows;
  const int64_t cols = in.X->cols;
  // At least one row and column are required, so an array passed with count 0 counts as present
  // above but fails its length check here.
  if (rows < 1 || cols < 1) return incompatible(ctx, "X");
  if (in.y != nullptr && (in.y->rows != rows || in.y->cols < 1)) return incompatible(ctx, "y");
  if (in.labels != nullptr && in.n_labels != rows) return incompatible(ctx, "labels");
  if (in.sample_weight != nullptr && in.n_sample_weight != rows) return incompatible(ctx, "sample_weight");
  if (in.groups != nullptr && in.n_groups != rows) return incompatible(ctx, "groups");
  if (in.feature_groups != nullptr && in.n_feature_groups != cols) return incompatible(ctx, "feature_groups");
  if (in.axis != nullptr && in.n_axis != cols) return incompatible(ctx, "axis");
  // Only the columns must match; the target domain may have its own number of rows.
  if (in.target_domain != nullptr && in.target_domain->cols != cols) return incompatible(ctx, "target_domain");
  if (in.fold_ids != nullptr) {
    // Must precede the loop, which reads one id per row of X.
    if (in.n_fold_ids != rows) return incompatible(ctx, "fold_ids");
    for (int64_t i = 0; i < rows; ++i) {
      if (in.fold_ids[i] < 0) return incompatible(ctx, "fold_ids");
    }
  }
  if (in.blocks != nullptr && !blocks_cover(in.blocks, in.n_blocks, cols)) return incompatible(ctx, "blocks");

  // Assigned after the last check, so a failed call leaves the caller's out unchanged.
  out = in;
  return QMX_STATUS_OK;
}

}  // namespace qmx::estimator

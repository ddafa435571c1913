// The typed C interface of the leverage and spectral quality filters and of the composite
// that joins their masks.
#include <vector>

#include "core/boundary.hpp"
#include "sampling/composite.hpp"
#include "sampling/filter_common.hpp"
#include "sampling/high_leverage.hpp"
#include "sampling/spectral_quality.hpp"
#include "virazo/outlier_detection.h"

using namespace qmx::sampling;

// The composite borrows its members; it owns only the two lists.
struct qmx_filter_composite_handle {
  // Creation overwrites this default with the caller's mode, which is 0 or 1 by then.
  int32_t mode = kCompositeAnd;
  // Raw pointers in the order they were added. Each member must outlive the last apply of the
  // composite, which reads member->state afresh every time. A handle added twice counts as two
  // members with a mask each.
  std::vector<const qmx_filter_leverage_handle_t*> leverage;
  // Kept apart from the leverage list because the members have another handle type and another
  // kernel call. Their masks follow the leverage masks in apply.
  std::vector<const qmx_filter_quality_handle_t*> quality;
};

// --- Leverage ------------------------------------------------------------------------------

extern "C" QMX_API qmx_status_t qmx_outlier_detection_high_leverage_create(qmx_filter_leverage_handle_t** handle,
                                                                           int32_t method,
                                                                           double threshold_multiplier,
                                                                           int32_t use_absolute_threshold,
                                                                           double absolute_threshold,
                                                                           int32_t n_components, int32_t center) {
  return create_filter_box(
      handle,
      [&] {
        return qmx_filter_leverage_state_new(method, threshold_multiplier, use_absolute_threshold, absolute_threshold,
                                             n_components, center);
      },
      qmx_filter_leverage_state_free, QMX_STATUS_INVALID_ARGUMENT);
}

// A composite that holds this handle keeps its pointer and is not told of the release, so it must
// not be applied afterwards.
extern "C" QMX_API void qmx_outlier_detection_high_leverage_destroy(qmx_filter_leverage_handle_t* handle) {
  destroy_filter_box(handle, qmx_filter_leverage_state_free);
}

extern "C" QMX_API qmx_status_t qmx_outlier_detection_high_leverage_fit(qmx_filter_leverage_handle_t* handle,
                                                                        qmx_matrix_view_t X) {
  // Composites store the handle and not a copy of the fit, so a fit made after the handle was
  // added still counts in their next apply.
  return fit_filter_box(handle, X, qmx_filter_leverage_state_fit);
}

extern "C" QMX_API qmx_status_t qmx_outlier_detection_high_leverage_is_fitted(
    const qmx_filter_leverage_handle_t* handle, int32_t* fitted) {
  return is_fitted_filter_box(handle, fitted, qmx_filter_leverage_state_is_fitted);
}

extern "C" QMX_API qmx_status_t qmx_outlier_detection_high_leverage_apply(const qmx_filter_leverage_handle_t* handle,
                                                                          qmx_matrix_view_t X, uint8_t* mask,
                                                                          qmx_filter_stats_t* stats) {
  // This kernel ends in three separate pointers instead of a stats struct, hence the helper for
  // counts. The composite calls the same kernel with all three null.
  return apply_filter_box_counts(handle, X, mask, stats, qmx_filter_leverage_state_apply);
}

extern "C" QMX_API double qmx_outlier_detection_high_leverage_threshold(const qmx_filter_leverage_handle_t* handle) {
  // The result is a bare double with no room for a status, so a null handle answers 0.0.
  if (handle == nullptr) return 0.0;
  return qmx_filter_leverage_state_threshold(handle->state);
}

// --- Spectral quality ------------------------------------------------------------------

extern "C" QMX_API qmx_status_t qmx_outlier_detection_spectral_quality_create(
    qmx_filter_quality_handle_t** handle, double max_nan_ratio, double max_zero_ratio, double min_variance,
    int32_t use_max_value, double max_value, int32_t use_min_value, double min_value, int32_t check_inf) {
  return create_filter_box(
      handle,
      [&] {
        return qmx_filter_quality_state_new(max_nan_ratio, max_zero_ratio, min_variance, use_max_value, max_value,
                                            use_min_value, min_value, check_inf);
      },
      qmx_filter_quality_state_free, QMX_STATUS_INVALID_ARGUMENT);
}

extern "C" QMX_API void qmx_outlier_detection_spectral_quality_destroy(qmx_filter_quality_handle_t* handle) {
  destroy_filter_box(handle, qmx_filter_quality_state_free);
}

extern "C" QMX_API qmx_status_t qmx_outlier_detection_spectral_quality_apply(const qmx_filter_quality_handle_t* handle,
                                                                             qmx_matrix_view_t X, uint8_t* mask,
                                                                             qmx_filter_stats_t* stats) {
  // No fit comes before this call: the limits given at creation are all that the caller supplies
  // besides the view.
  return apply_filter_box_counts(handle, X, mask, stats, qmx_filter_quality_state_apply);
}

// --- Composite -------------------------------------------------------------------------

extern "C" QMX_API qmx_status_t qmx_outlier_detection_composite_create(qmx_filter_composite_handle_t** handle,
                                                                       int32_t mode) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  *handle = nullptr;
  // The unsigned cast folds both range tests into one: -1 becomes 4294967295 and is refused just
  // as 2 is, so only 0 and 1 pass.
  if (static_cast<uint32_t>(mode) > 1u) return QMX_STATUS_INVALID_ARGUMENT;
  return filter_guard([&]() -> qmx_status_t {
    // With nothrow a failed allocation gives null, which the next line turns into a status. Both
    // member lists start empty.
    auto* composite = new (std::nothrow) qmx_filter_composite_handle{};
    if (composite == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
    // The mode is set before the handle is handed out, so the caller never receives a half-built
    // composite.
    composite->mode = mode;
    *handle = composite;
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API void qmx_outlier_detection_composite_destroy(qmx_filter_composite_handle_t* handle) {
  // Frees the composite and its two lists but none of the member handles, which the caller still
  // has to destroy. Deleting null does nothing.
  delete handle;
}

// The add calls answer 9 when a list cannot grow (and 255 for anything else).
extern "C" QMX_API qmx_status_t qmx_outlier_detection_composite_add_leverage(qmx_filter_composite_handle_t* handle,
                                                                             qmx_filter_leverage_handle_t* leverage) {
  if (handle == nullptr || leverage == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::core::guarded(nullptr, "qmx_outlier_detection_composite_add_leverage", qmx::core::Policy::kNamed, [&] {
    // Growing the list can throw, hence the guard; the list then stays as it was. Whether the
    // member is fitted is not tested until apply.
    handle->leverage.push_back(leverage);
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_outlier_detection_composite_add_quality(qmx_filter_composite_handle_t* handle,
                                                                            qmx_filter_quality_handle_t* quality) {
  if (handle == nullptr || quality == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::core::guarded(nullptr, "qmx_outlier_detection_composite_add_quality", qmx::core::Policy::kNamed, [&] {
    // Order matters only within this list: quality members run after all leverage members, even
    // when they were added first.
    handle->quality.push_back(quality);
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_outlier_detection_composite_apply(const qmx_filter_composite_handle_t* handle,
                                                                      qmx_matrix_view_t X, uint8_t* mask,
                                                                      qmx_filter_stats_t* stats) {
  if (handle == nullptr || mask == nullptr) return QMX_STATUS_NULL_POINTER;
  if (stats != nullptr) *stats = qmx_filter_stats_t{};
  return filter_guard([&]() -> qmx_status_t {
    // Rows and columns size the buffers below, so the view is checked before either is read.
    if (const qmx_status_t s = check_filter_view(X); s != QMX_STATUS_OK) return s;
    const int64_t rows = X.rows;
    const int64_t cols = X.cols;
    // An empty view may carry no data; the members still test their fit and width on it
    // (they read no element), so they get a stand-in pointer and mask.
    double stand_in = 0.0;
    const double* data = static_cast<const double*>(X.data);
    if (data == nullptr && qmx::core::view_is_empty(X)) data = &stand_in;
    const size_t members = handle->leverage.size() + handle->quality.size();
    // At least one byte per member, so that with 0 rows each still gets a valid mask pointer: two
    // members then share a block of 2 bytes.
    const size_t width = rows > 0 ? static_cast<size_t>(rows) : 1;
    // One block holds all the masks, member m starting at m * width. With 3 members and 100 rows
    // it has 300 bytes, and the third mask starts at 200. It must not be resized later, since
    // masks points into it.
    std::vector<uint8_t> storage(members * width, 0);
    std::vector<const uint8_t*> masks(members);
    size_t m = 0;
    for (const qmx_filter_leverage_handle_t* member : handle->leverage) {
      uint8_t* out = storage.data() + m * width;
      // The index moves on only after out was computed from it, and it runs on into the quality
      // loop, so no two members share a slot.
      masks[m++] = out;
      const qmx_status_t s =
          qmx_filter_leverage_state_apply(member->state, data, rows, cols, out, nullptr, nullptr, nullptr);
      // The first member to fail ends the call with its status, before the caller's mask has been
      // passed to anything.
      if (s != QMX_STATUS_OK) return s;
    }
    for (const qmx_filter_quality_handle_t* member : handle->quality) {
      uint8_t* out = storage.data() + m * width;
      masks[m++] = out;
      const qmx_status_t s =
          qmx_filter_quality_state_apply(member->state, data, rows, cols, out, nullptr, nullptr, nullptr);
      if (s != QMX_STATUS_OK) return s;
    }
    int64_t n_total = 0;
    int64_t n_kept = 0;
    int64_t n_removed = 0;
    // Members wrote only to their own masks; the caller's mask is first handed over here. The
    // counts therefore describe the joined result and not a single member.
    const qmx_status_t s = qmx_filter_composite_combine(handle->mode, masks.data(), static_cast<int64_t>(members), rows,
                                                        mask, &n_total, &n_kept, &n_removed);
    // On failure stats keeps the zeros set on entry. Only the total and the kept count are passed
    // on.
    if (s == QMX_STATUS_OK && stats != nullptr) *stats = make_stats(n_total, n_kept);
    return s;
  });
}

// What every sample filter shares: the keep mask and its statistics, the score ordering,
// and the boxed-handle frame of the typed filter interface (no context, every exception 255).
#pragma once

#include <cstdint>
#include <new>

#include "core/boundary.hpp"
#include "core/view.hpp"
#include "virazo/outlier_detection.h"

namespace qmx::sampling {

// Rows whose mask byte is 1.
int64_t count_kept(const uint8_t* mask, int64_t n) noexcept;

// The record of an apply over n rows of which n_kept were kept.
qmx_filter_stats_t make_stats(int64_t n_total, int64_t n_kept) noexcept;

// What a fit accepts besides finite values: nothing, or NaN as a missing value (the y
// outlier filter's reference values), so that only an infinity is refused.
enum class NanAtFit { kRefused, kMissing };

// Position of the first value of n that a fit refuses (a NaN or an infinity, or only an
// infinity when NaNs are missing values), -1 when there is none. A model fitted on such a
// value is NaN or infinite throughout, and its masks would keep or drop rows arbitrarily.
int64_t first_non_finite(const double* values, int64_t n, NanAtFit nan = NanAtFit::kRefused) noexcept;

// Writes the three optional counts of the kernels' apply calls.
void write_counts(int64_t n_total, int64_t n_kept, int64_t* out_total, int64_t* out_kept,
                  int64_t* out_removed) noexcept;

// The view tests of every filter fit and apply: validity, F64 (4), column stride 1 (5),
// row stride equal to cols on a non-empty view (5).
inline qmx_status_t check_filter_view(const qmx_matrix_view_t& X) noexcept { return core::check_rowmajor_f64(X); }

// The typed filter interface maps every exception to 255 and leaves no message.
template <class F>
qmx_status_t filter_guard(F&& body) noexcept {
  return core::guarded(nullptr, "", core::Policy::kAllInternal, static_cast<F&&>(body));
}

// A filter handle: one field, the kernel-state pointer.
template <class State>
struct FilterBox {
  State* state = nullptr;
};

// create: null out -> 2; *out cleared; a null state -> `null_state_status`; a failed box
// allocation frees the state -> 9.
template <class H, class NewState, class FreeState>
qmx_status_t create_filter_box(H** out, NewState new_state, FreeState free_state,
                               qmx_status_t null_state_status) noexcept {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  return filter_guard([&]() -> qmx_status_t {
    auto* state = new_state();
    if (state == nullptr) return null_state_status;
    H* handle = new (std::nothrow) H{};
    if (handle == nullptr) {
      free_state(state);
      return QMX_STATUS_OUT_OF_MEMORY;
    }
    handle->state = state;
    *out = handle;
    return QMX_STATUS_OK;
  });
}

template <class H, class FreeState>
void destroy_filter_box(H* handle, FreeState free_state) noexcept {
  if (handle == nullptr) return;
  free_state(handle->state);
  delete handle;
}

// fit with a view: null handle 2, the view tests, then the kernel.
template <class H, class Fit>
qmx_status_t fit_filter_box(H* handle, const qmx_matrix_view_t& X, Fit fit) noexcept {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  return filter_guard([&]() -> qmx_status_t {
    if (const qmx_status_t s = check_filter_view(X); s != QMX_STATUS_OK) return s;
    return fit(handle->state, static_cast<const double*>(X.data), X.rows, X.cols);
  });
}

// is_fitted: null handle or out-pointer 2; else the kernel's flag.
template <class H, class IsFitted>
qmx_status_t is_fitted_filter_box(const H* handle, int32_t* fitted, IsFitted is_fitted) noexcept {
  if (handle == nullptr || fitted == nullptr) return QMX_STATUS_NULL_POINTER;
  return filter_guard([&]() -> qmx_status_t {
    *fitted = is_fitted(handle->state);
    return QMX_STATUS_OK;
  });
}

// apply with a view, for kernels that report three counts: null handle or mask 2; stats
// zeroed; the view tests; the kernel; on success the stats record from its counts.
template <class H, class Apply>
qmx_status_t apply_filter_box_counts(const H* handle, const qmx_matrix_view_t& X, uint8_t* mask,
                                     qmx_filter_stats_t* stats, Apply apply) noexcept {
  if (handle == nullptr || mask == nullptr) return QMX_STATUS_NULL_POINTER;
  if (stats != nullptr) *stats = qmx_filter_stats_t{};
  return filter_guard([&]() -> qmx_status_t {
    if (const qmx_status_t s = check_filter_view(X); s != QMX_STATUS_OK) return s;
    int64_t n_total = 0;
    int64_t n_kept = 0;
    int64_t n_removed = 0;
    const qmx_status_t s =
        apply(handle->state, static_cast<const double*>(X.data), X.rows, X.cols, mask, &n_total, &n_kept, &n_removed);
    if (s == QMX_STATUS_OK && stats != nullptr) *stats = make_stats(n_total, n_kept);
    return s;
  });
}

}  // namespace qmx::sampling

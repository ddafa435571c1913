// Leverage filter kernel: drops rows whose leverage x^T (Xc^T Xc)^-1 x (hat form, through a
// QR factor) or its restriction to the leading principal axes (PCA form) exceeds a cut.
// No context, row-major contiguous doubles, status codes only; saved and loaded through
// the state writer and reader.
#pragma once

#include <cstdint>

#include "core/state_io.hpp"
#include "sampling/filter_common.hpp"

struct qmx_filter_leverage_state_t {
  int32_t method;  // 0 hat, 1 PCA
  double threshold_multiplier;
  int32_t use_absolute_threshold;
  double absolute_threshold;
  int32_t n_components;  // below 1: the default
  int32_t center;
  int32_t fitted;
  int32_t mode;  // form actually fitted: 0 hat matrix, 1 PCA
  int64_t n_features;
  int32_t k;           // PCA components; p in the hat form
  double* mean;        // p; zero when center is 0
  double* factor;      // hat form: QR of Xc^T Xc + ridge, p x p
  double* tau;         // hat form: p
  double* components;  // PCA form: k x p, one eigenvector per row
  double* scale;       // PCA form: 1 / (eigenvalue + ridge), k
  double threshold;    // fitted cut; NaN until fitted
};

struct qmx_filter_leverage_handle : qmx::sampling::FilterBox<qmx_filter_leverage_state_t> {};

// Null for method above 1, an absolute threshold (when used) not strictly inside (0, 1), a
// multiplier (otherwise) not above 0, or out of memory.
qmx_filter_leverage_state_t* qmx_filter_leverage_state_new(int32_t method, double threshold_multiplier,
                                                           int32_t use_absolute_threshold, double absolute_threshold,
                                                           int32_t n_components, int32_t center) noexcept;
void qmx_filter_leverage_state_free(qmx_filter_leverage_state_t* state) noexcept;
int32_t qmx_filter_leverage_state_is_fitted(const qmx_filter_leverage_state_t* state) noexcept;
// The fitted cut; NaN when unfitted or null.
double qmx_filter_leverage_state_threshold(const qmx_filter_leverage_state_t* state) noexcept;

// 2 null state or X, 1 n < 2 or p < 1 or a NaN or infinite cell in X, 7 a singular
// cross-product, 9. A failed fit leaves the state unfitted.
qmx_status_t qmx_filter_leverage_state_fit(qmx_filter_leverage_state_t* state, const double* X, int64_t n,
                                           int64_t p) noexcept;

// mask[i] = 1 when leverage <= cut. 2 null X, mask or state (even with n = 0), 6 unfitted,
// 3 width differs, 1 negative counts, 7, 9. Each count pointer may be null.
qmx_status_t qmx_filter_leverage_state_apply(const qmx_filter_leverage_state_t* state, const double* X, int64_t n,
                                             int64_t p, uint8_t* mask, int64_t* n_total, int64_t* n_kept,
                                             int64_t* n_removed) noexcept;

// Appends mode, k, the mean, components or factor, scale or tau and the cut. 2 null, 6
// unfitted; a writer that cannot grow throws std::bad_alloc.
qmx_status_t qmx_filter_leverage_state_save(const qmx_filter_leverage_state_t* state, qmx_state_writer_s* writer);

// Reads that layout for width p. 2 null, 14 a layout or parameter disagreement, 9 out of
// memory; any failure leaves the state as it was.
qmx_status_t qmx_filter_leverage_state_load(qmx_filter_leverage_state_t* state, qmx_state_reader_s* reader,
                                            int64_t p) noexcept;

// Wavelet PCA and wavelet SVD: each row is decomposed to its multilevel wavelet
// coefficient vector and the coefficient rows are projected on their leading right
// singular vectors, centred first (PCA) or raw (SVD). The component count is a count or
// an explained-variance fraction. Kernels take contiguous row-major arrays, return status
// codes and never throw.
#pragma once

#include <cstdint>

#include "core/count_refusal.hpp"
#include "core/state_io.hpp"
#include "preprocessing/typed_transform.hpp"
#include "virazo/transform_wavelet.h"

struct qmx_pp_wavelet_pca_state_t {
  int32_t family;
  int32_t mode;
  int32_t max_level;
  double n_components;  // a count when >= 1, an explained-variance fraction below 1
  int32_t fitted;
  int32_t level;                // J used at fit or load
  int64_t n_coeffs;             // m, the length of one coefficient vector
  int64_t n_components_fitted;  // k
  int64_t n_features;
  double* mean;        // m coefficient-column means
  double* components;  // k x m
};

struct qmx_pp_wavelet_svd_state_t {
  int32_t family;
  int32_t mode;
  int32_t max_level;
  double n_components;
  int32_t fitted;
  int32_t level;
  int64_t n_coeffs;
  int64_t n_components_fitted;
  int64_t n_features;
  double* components;  // k x m
};

struct qmx_pp_wavelet_pca_handle : qmx::pp::Box<qmx_pp_wavelet_pca_state_t> {};
struct qmx_pp_wavelet_svd_handle : qmx::pp::Box<qmx_pp_wavelet_svd_state_t> {};

// Null when max_level < 0, n_components is not above 0 (NaN included) or without memory;
// family and mode are not tested here.
qmx_pp_wavelet_pca_state_t* qmx_pp_wavelet_pca_state_new(int32_t family, int32_t mode, int32_t max_level,
                                                         double n_components) noexcept;
void qmx_pp_wavelet_pca_state_free(qmx_pp_wavelet_pca_state_t* state) noexcept;
int32_t qmx_pp_wavelet_pca_state_is_fitted(const qmx_pp_wavelet_pca_state_t* state) noexcept;
// k, or 0 for a null or unfitted state.
int64_t qmx_pp_wavelet_pca_state_n_components(const qmx_pp_wavelet_pca_state_t* state) noexcept;
// 2 null pointer, 1 rows < 2 or cols < 1, an engine or SVD status, 7 a count past what rows
// all the same hold (none centred, at most one uncentred; `refusal`, when given, receives
// the component where they ran out), 9 no memory; a failed fit leaves the previous fitted
// state. A fraction of rows all the same takes every component of no variance.
qmx_status_t qmx_pp_wavelet_pca_state_fit(qmx_pp_wavelet_pca_state_t* state, const double* X, int64_t rows,
                                          int64_t cols, qmx::core::CountRefusal* refusal = nullptr) noexcept;
// 2 null pointer, 6 unfitted, 1 bad size, 3 cols != n_features or out_cols != k.
qmx_status_t qmx_pp_wavelet_pca_state_apply(const qmx_pp_wavelet_pca_state_t* state, const double* X, int64_t rows,
                                            int64_t cols, int64_t out_cols, double* out) noexcept;
// mean (m), k, components (k x m); 6 when unfitted. The writer throws std::bad_alloc when
// it cannot grow.
qmx_status_t qmx_pp_wavelet_pca_state_save(const qmx_pp_wavelet_pca_state_t* state, qmx_state_writer_s* writer);
// 14 missing or inconsistent fields (a coefficient count other than the one n_features
// gives, k outside [1, m] or above a count-valued n_components), 9 no memory; a failed
// load leaves the state as it was.
qmx_status_t qmx_pp_wavelet_pca_state_load(qmx_pp_wavelet_pca_state_t* state, qmx_state_reader_s* reader,
                                           int64_t n_features) noexcept;

qmx_pp_wavelet_svd_state_t* qmx_pp_wavelet_svd_state_new(int32_t family, int32_t mode, int32_t max_level,
                                                         double n_components) noexcept;
void qmx_pp_wavelet_svd_state_free(qmx_pp_wavelet_svd_state_t* state) noexcept;
int32_t qmx_pp_wavelet_svd_state_is_fitted(const qmx_pp_wavelet_svd_state_t* state) noexcept;
int64_t qmx_pp_wavelet_svd_state_n_components(const qmx_pp_wavelet_svd_state_t* state) noexcept;
qmx_status_t qmx_pp_wavelet_svd_state_fit(qmx_pp_wavelet_svd_state_t* state, const double* X, int64_t rows,
                                          int64_t cols, qmx::core::CountRefusal* refusal = nullptr) noexcept;
qmx_status_t qmx_pp_wavelet_svd_state_apply(const qmx_pp_wavelet_svd_state_t* state, const double* X, int64_t rows,
                                            int64_t cols, int64_t out_cols, double* out) noexcept;
// k, components (k x m); 6 when unfitted.
qmx_status_t qmx_pp_wavelet_svd_state_save(const qmx_pp_wavelet_svd_state_t* state, qmx_state_writer_s* writer);
qmx_status_t qmx_pp_wavelet_svd_state_load(qmx_pp_wavelet_svd_state_t* state, qmx_state_reader_s* reader,
                                           int64_t n_features) noexcept;

namespace qmx::pp {

// The fits of qmx_transform_wavelet_pca_fit and qmx_transform_wavelet_svd_fit, with a refused
// count noted in `refusal` when given.
qmx_status_t wavelet_pca_fit(qmx_pp_wavelet_pca_handle_t* handle, qmx_matrix_view_t X,
                             core::CountRefusal* refusal) noexcept;
qmx_status_t wavelet_svd_fit(qmx_pp_wavelet_svd_handle_t* handle, qmx_matrix_view_t X,
                             core::CountRefusal* refusal) noexcept;

}  // namespace qmx::pp

namespace qmx::estimator {

qmx_status_t kernel_save(const qmx_pp_wavelet_pca_handle_t* handle, qmx_state_writer_s* writer);
qmx_status_t kernel_load(qmx_pp_wavelet_pca_handle_t* handle, qmx_state_reader_s* reader,
                         int64_t n_features) noexcept;
qmx_status_t kernel_save(const qmx_pp_wavelet_svd_handle_t* handle, qmx_state_writer_s* writer);
qmx_status_t kernel_load(qmx_pp_wavelet_svd_handle_t* handle, qmx_state_reader_s* reader,
                         int64_t n_features) noexcept;

}  // namespace qmx::estimator

// MSC and EMSC: scatter correction by regression on a reference spectrum. Kernels take
// contiguous row-major arrays, return status codes and never throw; `out` may be `X`.
// Their fitted state is saved and restored through the reference getter and setter.
#pragma once

#include <cstdint>

#include "preprocessing/typed_transform.hpp"
#include "virazo/transform_scatter.h"

struct qmx_pp_msc_state_t {
  int32_t fitted;
  int64_t n_features;
  double* reference;
  double reference_mean;
  double reference_ss;  // > 0 whenever fitted
  // Per-row coefficients of the latest transform, for the inverse; empty after fit,
  // set_reference and a transform of an empty matrix.
  int64_t last_rows;
  double* last_intercepts;
  double* last_slopes;
};

struct qmx_pp_emsc_state_t {
  int32_t degree;
  int32_t fitted;
  int64_t n_features;
  int64_t n_terms;  // degree + 1
  // Householder QR factors of the n_features x n_terms design whose row i is
  // [ref_i, t, t^2, ..., t^degree], t = i / (n_features - 1).
  double* design;
  double* tau;
  double* reference;
  double* basis;  // n_features x degree: row i is [t, ..., t^degree]
};

struct qmx_pp_msc_handle : qmx::pp::Box<qmx_pp_msc_state_t> {};
struct qmx_pp_emsc_handle : qmx::pp::Box<qmx_pp_emsc_state_t> {};

qmx_pp_msc_state_t* qmx_pp_msc_state_new() noexcept;
void qmx_pp_msc_state_free(qmx_pp_msc_state_t* state) noexcept;
int32_t qmx_pp_msc_state_is_fitted(const qmx_pp_msc_state_t* state) noexcept;
// Reference = column mean of X (rows >= 1, cols >= 2); 7 for a constant reference.
qmx_status_t qmx_pp_msc_state_fit(qmx_pp_msc_state_t* state, const double* X, int64_t rows, int64_t cols) noexcept;
// Replaces the coefficient cache on success (the inverse then undoes this transform).
qmx_status_t qmx_pp_msc_state_apply(qmx_pp_msc_state_t* state, const double* X, int64_t rows, int64_t cols,
                                    double* out) noexcept;
// The same correction and statuses, leaving the state untouched: for a fitted state shared
// by callers that never invert.
qmx_status_t qmx_pp_msc_state_apply_const(const qmx_pp_msc_state_t* state, const double* X, int64_t rows,
                                          int64_t cols, double* out) noexcept;
qmx_status_t qmx_pp_msc_state_inverse_apply(const qmx_pp_msc_state_t* state, const double* X, int64_t rows,
                                            int64_t cols, double* out) noexcept;
int64_t qmx_pp_msc_state_n_features(const qmx_pp_msc_state_t* state) noexcept;
qmx_status_t qmx_pp_msc_state_get_reference(const qmx_pp_msc_state_t* state, double* dst, int64_t count) noexcept;
qmx_status_t qmx_pp_msc_state_set_reference(qmx_pp_msc_state_t* state, const double* values, int64_t count) noexcept;

// qmx_transform_msc_transform without the coefficient cache: the handle is only read, so
// one fitted handle may serve several threads at once. Answers what it knows of out too.
qmx::core::KernelResult qmx_pp_msc_transform_const(const qmx_pp_msc_handle_t* handle, qmx_matrix_view_t X,
                                        qmx_matrix_view_t out) noexcept;

// Null for degree <= 0 or when out of memory.
qmx_pp_emsc_state_t* qmx_pp_emsc_state_new(int32_t degree) noexcept;
void qmx_pp_emsc_state_free(qmx_pp_emsc_state_t* state) noexcept;
int32_t qmx_pp_emsc_state_is_fitted(const qmx_pp_emsc_state_t* state) noexcept;
int64_t qmx_pp_emsc_state_n_features(const qmx_pp_emsc_state_t* state) noexcept;
// Reference = column mean of X (rows >= 1, cols >= degree + 2).
qmx_status_t qmx_pp_emsc_state_fit(qmx_pp_emsc_state_t* state, const double* X, int64_t rows, int64_t cols) noexcept;
qmx_status_t qmx_pp_emsc_state_apply(const qmx_pp_emsc_state_t* state, const double* X, int64_t rows, int64_t cols,
                                     double* out) noexcept;
qmx_status_t qmx_pp_emsc_state_get_reference(const qmx_pp_emsc_state_t* state, double* dst, int64_t count) noexcept;
qmx_status_t qmx_pp_emsc_state_set_reference(qmx_pp_emsc_state_t* state, const double* values,
                                             int64_t count) noexcept;

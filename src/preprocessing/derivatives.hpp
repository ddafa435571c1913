// Finite-difference derivatives along each row: repeated forward differences (the fitted
// "derivate" kernel, which shortens the row), the first and second derivative by central
// differences, and the Norris-Williams gap derivative. Kernels take contiguous row-major
// arrays, return status codes and never throw.
#pragma once

#include <cstdint>

#include "core/state_io.hpp"
#include "preprocessing/typed_transform.hpp"
#include "virazo/transform_derivative.h"

struct qmx_pp_derivate_state_t {
  int32_t order;
  double delta;
  int32_t fitted;
  int64_t n_features;
};

struct qmx_pp_first_derivative_state_t {
  double delta;
  int32_t edge_order;
};

struct qmx_pp_second_derivative_state_t {
  double delta;
  int32_t edge_order;
};

struct qmx_pp_norris_williams_state_t {
  int32_t segment;
  int32_t gap;
  int32_t derivative_order;
  double delta;
};

struct qmx_pp_derivate_handle : qmx::pp::Box<qmx_pp_derivate_state_t> {};
struct qmx_pp_first_derivative_handle : qmx::pp::Box<qmx_pp_first_derivative_state_t> {};
struct qmx_pp_second_derivative_handle : qmx::pp::Box<qmx_pp_second_derivative_state_t> {};
struct qmx_pp_norris_williams_handle : qmx::pp::Box<qmx_pp_norris_williams_state_t> {};

// --- derivate: `order` forward differences, divided by delta^order ---------------------

// Null for order < 1, delta == 0 (NaN passes) or no memory; unfitted.
qmx_pp_derivate_state_t* qmx_pp_derivate_state_new(int32_t order, double delta) noexcept;
void qmx_pp_derivate_state_free(qmx_pp_derivate_state_t* state) noexcept;
int32_t qmx_pp_derivate_state_is_fitted(const qmx_pp_derivate_state_t* state) noexcept;
// Records the width: 2 null state, 1 when order >= cols. X is not read.
qmx_status_t qmx_pp_derivate_state_fit(qmx_pp_derivate_state_t* state, const double* X, int64_t rows,
                                       int64_t cols) noexcept;
// n_features - order, or 0 when order < 0, n_features < 1 or order >= n_features.
int64_t qmx_pp_derivate_output_cols_helper(int32_t order, int64_t n_features) noexcept;
// The same rule with the state's order (fitted or not); the state must not be null.
int64_t qmx_pp_derivate_state_output_cols(const qmx_pp_derivate_state_t* state, int64_t n_features) noexcept;
// 2 null pointers, 6 unfitted, 1 negative sizes, 3 cols != fitted width or
// out_cols != cols - order, 9 no work row.
qmx_status_t qmx_pp_derivate_state_apply(const qmx_pp_derivate_state_t* state, const double* X, int64_t rows,
                                         int64_t cols, int64_t out_cols, double* out) noexcept;
// The state has no fields to save beyond the width its loader is given: 6 when unfitted,
// else 0 with nothing written.
qmx_status_t qmx_pp_derivate_state_save(const qmx_pp_derivate_state_t* state, qmx_state_writer_s* writer) noexcept;
// Reads nothing: 14 for a null state or n_features <= order, else fitted for n_features.
qmx_status_t qmx_pp_derivate_state_load(qmx_pp_derivate_state_t* state, qmx_state_reader_s* reader,
                                        int64_t n_features) noexcept;

// --- first and second derivative --------------------------------------------------------

// Null for delta == 0, edge_order not 1 or 2, or no memory.
qmx_pp_first_derivative_state_t* qmx_pp_first_derivative_state_new(double delta, int32_t edge_order) noexcept;
void qmx_pp_first_derivative_state_free(qmx_pp_first_derivative_state_t* state) noexcept;
// 2 null pointers, 1 negative sizes or a row too short for the edge order, 9 no work row.
qmx_status_t qmx_pp_first_derivative_state_apply(const qmx_pp_first_derivative_state_t* state, const double* X,
                                                 int64_t rows, int64_t cols, double* out) noexcept;

qmx_pp_second_derivative_state_t* qmx_pp_second_derivative_state_new(double delta, int32_t edge_order) noexcept;
void qmx_pp_second_derivative_state_free(qmx_pp_second_derivative_state_t* state) noexcept;
// The first derivative twice, through a rows x cols intermediate (9 when it cannot be made).
qmx_status_t qmx_pp_second_derivative_state_apply(const qmx_pp_second_derivative_state_t* state, const double* X,
                                                  int64_t rows, int64_t cols, double* out) noexcept;

// --- Norris-Williams --------------------------------------------------------------------

// Null for segment < 1 or even, gap < 1, derivative_order not 1 or 2, delta == 0, or no memory.
qmx_pp_norris_williams_state_t* qmx_pp_norris_williams_state_new(int32_t segment, int32_t gap,
                                                                 int32_t derivative_order, double delta) noexcept;
void qmx_pp_norris_williams_state_free(qmx_pp_norris_williams_state_t* state) noexcept;
// 2 null pointers, 1 negative sizes, 9 no work rows.
qmx_status_t qmx_pp_norris_williams_state_apply(const qmx_pp_norris_williams_state_t* state, const double* X,
                                                int64_t rows, int64_t cols, double* out) noexcept;

// State thunks of the fitted estimator adapter.
namespace qmx::estimator {
qmx_status_t kernel_save(const qmx_pp_derivate_handle_t* handle, qmx_state_writer_s* writer) noexcept;
qmx_status_t kernel_load(qmx_pp_derivate_handle_t* handle, qmx_state_reader_s* reader, int64_t n_features) noexcept;
int64_t kernel_output_cols(const qmx_pp_derivate_handle_t* handle, int64_t n_features) noexcept;
}  // namespace qmx::estimator

// Column scaling and normalisation kernels: baseline centring, the logarithm with an
// automatic offset, normalize (min-max to a target range or division by column norms),
// simple scaling (min-max to [0, 1]) and row area normalisation; their typed-interface
// handles and the estimator's state thunks.
//
// Kernels take no context, work on contiguous row-major doubles, never throw (allocation
// failure is 9 or a null state) and may write `out` over `X`. Save functions append
// through the state writer, whose out-of-memory exception is left to the caller's
// boundary.
#pragma once

#include <cstdint>

#include "core/state_io.hpp"
#include "preprocessing/typed_transform.hpp"
#include "virazo/transform_scaling.h"

// ---- Baseline centring ------------------------------------------------------------

struct qmx_pp_baseline_state_t {
  int32_t fitted;
  int64_t n_features;
  double* means;
};

qmx_pp_baseline_state_t* qmx_pp_baseline_state_new() noexcept;
void qmx_pp_baseline_state_free(qmx_pp_baseline_state_t* state) noexcept;
int32_t qmx_pp_baseline_state_is_fitted(const qmx_pp_baseline_state_t* state) noexcept;
qmx_status_t qmx_pp_baseline_state_fit(qmx_pp_baseline_state_t* state, const double* X, int64_t rows,
                                       int64_t cols) noexcept;
qmx_status_t qmx_pp_baseline_state_apply(const qmx_pp_baseline_state_t* state, const double* X, int64_t rows,
                                         int64_t cols, double* out) noexcept;
qmx_status_t qmx_pp_baseline_state_inverse_apply(const qmx_pp_baseline_state_t* state, const double* X, int64_t rows,
                                                 int64_t cols, double* out) noexcept;
qmx_status_t qmx_pp_baseline_state_save(const qmx_pp_baseline_state_t* state, qmx_state_writer_s* writer);
qmx_status_t qmx_pp_baseline_state_load(qmx_pp_baseline_state_t* state, qmx_state_reader_s* reader,
                                        int64_t n_features) noexcept;

// ---- Logarithm ----------------------------------------------------------------------

struct qmx_pp_log_state_t {
  double base;
  double offset;
  int32_t auto_offset;
  double min_value;
  int32_t fitted;
  double fitted_offset;
};

// Never refuses a value; null only when allocation fails.
qmx_pp_log_state_t* qmx_pp_log_state_new(int32_t auto_offset, double base, double offset, double min_value) noexcept;
void qmx_pp_log_state_free(qmx_pp_log_state_t* state) noexcept;
int32_t qmx_pp_log_state_is_fitted(const qmx_pp_log_state_t* state) noexcept;
qmx_status_t qmx_pp_log_state_fit(qmx_pp_log_state_t* state, const double* X, int64_t rows, int64_t cols) noexcept;
qmx_status_t qmx_pp_log_apply(const qmx_pp_log_state_t* state, const double* X, int64_t rows, int64_t cols,
                              double* out) noexcept;
qmx_status_t qmx_pp_log_state_save(const qmx_pp_log_state_t* state, qmx_state_writer_s* writer);
qmx_status_t qmx_pp_log_state_load(qmx_pp_log_state_t* state, qmx_state_reader_s* reader, int64_t n_features) noexcept;

// ---- Normalize ----------------------------------------------------------------------

// Range mode maps [col_min, col_max] onto [feature_min, feature_max]; norm mode (the pair
// is exactly (-1, 1)) keeps the column norms in col_max and has no col_min.
struct qmx_pp_normalize_state_t {
  double feature_min;
  double feature_max;
  int32_t range_mode;
  int32_t fitted;
  int64_t n_features;
  double* col_min;
  double* col_max;
  double* scale;
};

// A zeroed, unfitted state; never refuses a value; null only when allocation fails.
qmx_pp_normalize_state_t* qmx_pp_normalize_state_new(double feature_min, double feature_max) noexcept;
void qmx_pp_normalize_state_free(qmx_pp_normalize_state_t* state) noexcept;
// Norm mode answers 7, the state unchanged, for a column whose norm is no double to full
// precision: infinite, or rounded onto the subnormal grid.
qmx_status_t qmx_pp_normalize_state_fit(qmx_pp_normalize_state_t* state, const double* X, int64_t rows,
                                        int64_t cols) noexcept;
qmx_status_t qmx_pp_normalize_apply(const qmx_pp_normalize_state_t* state, const double* X, int64_t rows, int64_t cols,
                                    double* out) noexcept;
qmx_status_t qmx_pp_normalize_state_save(const qmx_pp_normalize_state_t* state, qmx_state_writer_s* writer);
qmx_status_t qmx_pp_normalize_state_load(qmx_pp_normalize_state_t* state, qmx_state_reader_s* reader,
                                         int64_t n_features) noexcept;
// Statistics of the matrix it is given, computed on every call.
qmx_status_t qmx_pp_normalize_apply_params(const double* X, int64_t rows, int64_t cols, double* out, double feature_min,
                                           double feature_max) noexcept;

namespace qmx::pp {
// Takes ownership of `col_min` (null in norm mode) and `col_max`, computes the scale
// factors and replaces the state's arrays; on allocation failure both arrays are
// released, the state is unchanged and the result is 9.
qmx_status_t install_stats(qmx_pp_normalize_state_t* state, int64_t n, double* col_min, double* col_max) noexcept;
// Whether a normalize state for this pair divides by the column norms (exactly (-1, 1)).
bool normalize_norm_mode(double feature_min, double feature_max) noexcept;
// qmx_pp_normalize_apply and qmx_pp_normalize_apply_params, saying on success whether every
// value written was shown finite as it was written.
qmx::core::KernelResult normalize_apply_tested(const qmx_pp_normalize_state_t* state, const double* X, int64_t rows,
                                               int64_t cols, double* out) noexcept;
qmx::core::KernelResult normalize_params_tested(const double* X, int64_t rows, int64_t cols, double* out,
                                                double feature_min, double feature_max) noexcept;
// The first of n columns of saved statistics that no fit leaves, or -1: a maximum below its
// minimum, or, without minima (norm mode), a negative norm.
int64_t first_unfitted_column(const double* col_min, const double* col_max, int64_t n) noexcept;
}  // namespace qmx::pp

// ---- Simple scaling -----------------------------------------------------------------

// The stateless kernel's one static object.
struct qmx_pp_simple_scale_state_t {
  int32_t tag;
};

qmx_pp_simple_scale_state_t* qmx_pp_simple_scale_state_new() noexcept;
void qmx_pp_simple_scale_state_free(qmx_pp_simple_scale_state_t* state) noexcept;
qmx_status_t qmx_pp_simple_scale_apply(const qmx_pp_simple_scale_state_t* state, const double* X, int64_t rows,
                                       int64_t cols, double* out) noexcept;

struct qmx_pp_simple_scale_fit_state_t {
  int32_t fitted;
  int64_t n_features;
  double* col_min;
  double* col_max;
  double* inv_range;
};

qmx_pp_simple_scale_fit_state_t* qmx_pp_simple_scale_fit_state_new() noexcept;
void qmx_pp_simple_scale_fit_state_free(qmx_pp_simple_scale_fit_state_t* state) noexcept;
qmx_status_t qmx_pp_simple_scale_fit_state_fit(qmx_pp_simple_scale_fit_state_t* state, const double* X, int64_t rows,
                                               int64_t cols) noexcept;
qmx_status_t qmx_pp_simple_scale_fit_state_apply(const qmx_pp_simple_scale_fit_state_t* state, const double* X,
                                                 int64_t rows, int64_t cols, double* out) noexcept;
qmx_status_t qmx_pp_simple_scale_fit_state_save(const qmx_pp_simple_scale_fit_state_t* state,
                                                qmx_state_writer_s* writer);
qmx_status_t qmx_pp_simple_scale_fit_state_load(qmx_pp_simple_scale_fit_state_t* state, qmx_state_reader_s* reader,
                                                int64_t n_features) noexcept;

// ---- Area normalisation -------------------------------------------------------------

struct qmx_pp_area_state_t {
  int32_t method;  // 0 sum, 1 abs_sum, 2 trapz
};

qmx_status_t qmx_pp_area_apply_method(int32_t method, const double* X, int64_t rows, int64_t cols,
                                      double* out) noexcept;
// Null for a method outside 0 to 2 or when allocation fails.
qmx_pp_area_state_t* qmx_pp_area_state_new(int32_t method) noexcept;
void qmx_pp_area_state_free(qmx_pp_area_state_t* state) noexcept;
qmx_status_t qmx_pp_area_apply(const qmx_pp_area_state_t* state, const double* X, int64_t rows, int64_t cols,
                               double* out) noexcept;

// ---- Handles of the typed interface --------------------------------------------------

struct qmx_pp_baseline_handle : qmx::pp::Box<qmx_pp_baseline_state_t> {};
struct qmx_pp_log_handle : qmx::pp::Box<qmx_pp_log_state_t> {};

// Shared for exactly (-1, 1); the transform computes its statistics on every call.
struct qmx_pp_normalize_handle {
  int32_t is_static;
  double feature_min;
  double feature_max;
};

// Always the one process-wide handle.
struct qmx_pp_simple_scale_handle {
  int32_t is_static;
  qmx_pp_simple_scale_state_t* state;
};

// One static handle per method.
struct qmx_pp_area_handle {
  int32_t is_static;
  int32_t method;
};

namespace qmx::estimator {
qmx_status_t kernel_save(const qmx_pp_baseline_handle_t* handle, qmx_state_writer_s* writer);
qmx_status_t kernel_load(qmx_pp_baseline_handle_t* handle, qmx_state_reader_s* reader, int64_t n_features) noexcept;
qmx_status_t kernel_save(const qmx_pp_log_handle_t* handle, qmx_state_writer_s* writer);
qmx_status_t kernel_load(qmx_pp_log_handle_t* handle, qmx_state_reader_s* reader, int64_t n_features) noexcept;
}  // namespace qmx::estimator

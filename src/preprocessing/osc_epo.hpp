// Orthogonal signal correction (OSC) and external parameter orthogonalisation (EPO) as
// typed-transform kernels: OSC removes directions of X orthogonal to a response y, EPO the
// per-column linear effect of an external parameter d. These are not the pipeline's OSC and
// EPO operators, which are separate algorithms. Kernels take contiguous row-major arrays,
// return status codes and never throw.
#pragma once

#include <cstdint>

#include "core/count_refusal.hpp"
#include "core/state_io.hpp"
#include "preprocessing/typed_transform.hpp"
#include "virazo/transform_wavelet.h"

struct qmx_pp_osc_state_t {
  int32_t fitted;
  int32_t scale;                // 1 autoscale X and y at fit, 0 use them raw
  int32_t n_components;         // requested, >= 1
  int32_t n_components_fitted;  // k
  int32_t stride;               // columns of the stored matrices (A at fit, k after a load)
  int64_t n_features;           // p
  double* mean;                 // p (zeros without scaling)
  double* scale_factors;        // p (ones without scaling)
  double* weights;              // p x stride, component c in column c; null when k = 0
  double* loadings;             // p x stride; null when k = 0
};

struct qmx_pp_epo_state_t {
  int32_t fitted;
  int32_t scale;  // 1 centre X and d at fit, 0 use them raw
  int64_t n_features;
  double* mean;   // p column means (zeros without scaling)
  double d_mean;  // 0 without scaling
  double* coef;   // p slopes of each column on d
};

struct qmx_pp_osc_handle : qmx::pp::Box<qmx_pp_osc_state_t> {};
struct qmx_pp_epo_handle : qmx::pp::Box<qmx_pp_epo_state_t> {};

// Null when n_components <= 0 or without memory; unfitted.
qmx_pp_osc_state_t* qmx_pp_osc_state_new(int32_t n_components, int32_t scale) noexcept;
void qmx_pp_osc_state_free(qmx_pp_osc_state_t* state) noexcept;
int32_t qmx_pp_osc_state_is_fitted(const qmx_pp_osc_state_t* state) noexcept;
// 2 null pointer, 1 rows < 2, cols < 1 or n_components past the room for components
// (min(rows - 2, cols - 1)), 7 y has no covariance with X (or, scaling, a column's scale
// factor in X's units is no normal double) or the data hold fewer than n_components (a
// direction or score of a component within its rounding, or a count past the rows' span), 9
// no memory; a failed fit leaves the previous state. `x_largest` is X's largest magnitude, as
// the caller's check of X measured it. `refusal`, when given, receives the bound or the
// component of a refused count (0 where y has no covariance with X).
qmx_status_t qmx_pp_osc_state_fit(qmx_pp_osc_state_t* state, const double* X, const double* y, int64_t rows,
                                  int64_t cols, double x_largest, qmx::core::CountRefusal* refusal = nullptr) noexcept;
// out may be X. 2 null pointer, 6 unfitted, 1 negative size, 3 cols != p.
qmx_status_t qmx_pp_osc_state_apply(const qmx_pp_osc_state_t* state, const double* X, int64_t rows, int64_t cols,
                                    double* out) noexcept;
// mean, scale factors, k, weights and loadings (p x k, feature by feature); 6 when
// unfitted. The writer throws std::bad_alloc when it cannot grow.
qmx_status_t qmx_pp_osc_state_save(const qmx_pp_osc_state_t* state, qmx_state_writer_s* writer);
// 14 missing or inconsistent fields (k < 0, k > n_components or k >= p; a scale factor
// osc_first_unfitted_factor refuses; without scaling a mean other than 0), 9 no memory; a
// failed load leaves the state as it was.
qmx_status_t qmx_pp_osc_state_load(qmx_pp_osc_state_t* state, qmx_state_reader_s* reader,
                                   int64_t n_features) noexcept;

namespace qmx::pp {
// The floor of OSC's norms and score energies in the units the fit works in (scaled: pure
// numbers; unscaled: X and y each in its power-of-two unit). A column's deviation has no
// such floor: a column constant once centred takes deviation 1 in X's power-of-two unit (so
// X's unit once saved), and any real spread is divided by.
inline constexpr double kOscTiny = 1e-10;
// The first of p saved scale factors that no fit leaves, or -1: with scaling one that is
// not a positive normal number (zero, negative or subnormal: a fit's floor follows the
// data's unit, so any other positive factor may come from data in small units; a kept
// deviation is the root of a positive double, and a replaced one the data's unit, normal for
// data of normal magnitude), without scaling one other than 1.
int64_t osc_first_unfitted_factor(const double* factors, int64_t p, int32_t scale) noexcept;
// numerics::norm_in_unit of n values, bit for bit, in one pass over them where they allow.
double osc_norm_in_unit(const double* x, int64_t n) noexcept;
// The fit of qmx_transform_osc_fit, with a refused count noted in `refusal` when given.
qmx_status_t osc_fit(qmx_pp_osc_handle_t* handle, const double* y, int64_t n_y, qmx_matrix_view_t X,
                     qmx::core::CountRefusal* refusal) noexcept;
}  // namespace qmx::pp

// Null only without memory; unfitted.
qmx_pp_epo_state_t* qmx_pp_epo_state_new(int32_t scale) noexcept;
void qmx_pp_epo_state_free(qmx_pp_epo_state_t* state) noexcept;
int32_t qmx_pp_epo_state_is_fitted(const qmx_pp_epo_state_t* state) noexcept;
// 2 null pointer, 1 rows < 2 or cols < 1, 7 d does not vary (or a slope in the data's
// units is no normal double), 9 no memory. `x_largest` is X's largest magnitude, as the
// caller's check of X measured it.
qmx_status_t qmx_pp_epo_state_fit(qmx_pp_epo_state_t* state, const double* X, const double* d, int64_t rows,
                                  int64_t cols, double x_largest) noexcept;
// Without d there is no correction to apply: the values come back unchanged (computed as
// (x - mean) + mean when scaling). out may be X.
qmx_status_t qmx_pp_epo_state_apply(const qmx_pp_epo_state_t* state, const double* X, int64_t rows, int64_t cols,
                                    double* out) noexcept;
// out = X - coef (d - d_mean), row by row. out may be X.
qmx_status_t qmx_pp_epo_state_apply_with_d(const qmx_pp_epo_state_t* state, const double* X, const double* d,
                                           int64_t rows, int64_t cols, double* out) noexcept;
// mean (p), d_mean, coef (p); 6 when unfitted.
qmx_status_t qmx_pp_epo_state_save(const qmx_pp_epo_state_t* state, qmx_state_writer_s* writer);
// 14 missing or inconsistent fields (without scaling a non-zero d_mean or mean), 9 no memory.
qmx_status_t qmx_pp_epo_state_load(qmx_pp_epo_state_t* state, qmx_state_reader_s* reader,
                                   int64_t n_features) noexcept;

namespace qmx::estimator {

qmx_status_t kernel_save(const qmx_pp_osc_handle_t* handle, qmx_state_writer_s* writer);
qmx_status_t kernel_load(qmx_pp_osc_handle_t* handle, qmx_state_reader_s* reader, int64_t n_features) noexcept;
qmx_status_t kernel_save(const qmx_pp_epo_handle_t* handle, qmx_state_writer_s* writer);
qmx_status_t kernel_load(qmx_pp_epo_handle_t* handle, qmx_state_reader_s* reader, int64_t n_features) noexcept;

}  // namespace qmx::estimator

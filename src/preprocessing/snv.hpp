// SNV, robust SNV and local SNV: row-wise scatter corrections without fitted state.
// Kernels take contiguous row-major arrays, return status codes and never throw; `out`
// may be `X`.
#pragma once

#include <cstdint>

#include "core/simd.hpp"
#include "preprocessing/typed_transform.hpp"
#include "virazo/transform_scatter.h"

struct qmx_pp_snv_state_t {
  int32_t with_mean;
  int32_t with_std;
  int32_t ddof;
};

struct qmx_pp_rnv_state_t {
  int32_t with_center;
  int32_t with_scale;
  double k;
};

struct qmx_pp_lsnv_state_t {
  int32_t window;
  int32_t pad_mode;  // 0 reflect, 1 edge, 2 constant
  double constant_value;
};

struct qmx_pp_snv_handle : qmx::pp::Box<qmx_pp_snv_state_t> {};
struct qmx_pp_rnv_handle : qmx::pp::Box<qmx_pp_rnv_state_t> {};
struct qmx_pp_lsnv_handle : qmx::pp::Box<qmx_pp_lsnv_state_t> {};

// Accepts any ddof (the typed interface refuses negative ones); null only when out of memory.
qmx_pp_snv_state_t* qmx_pp_snv_state_new(int32_t with_mean, int32_t with_std, int32_t ddof) noexcept;
void qmx_pp_snv_state_free(qmx_pp_snv_state_t* state) noexcept;
// Mean summed left to right, then squared deviations summed left to right, per row.
qmx_status_t qmx_pp_snv_apply(const qmx_pp_snv_state_t* state, const double* X, int64_t rows, int64_t cols,
                              double* out) noexcept;

qmx_pp_rnv_state_t* qmx_pp_rnv_state_new(int32_t with_center, int32_t with_scale, double k) noexcept;
void qmx_pp_rnv_state_free(qmx_pp_rnv_state_t* state) noexcept;
qmx_status_t qmx_pp_rnv_apply(const qmx_pp_rnv_state_t* state, const double* X, int64_t rows, int64_t cols,
                              double* out) noexcept;

// Null for window <= 2, an even window or pad_mode (unsigned) > 2.
qmx_pp_lsnv_state_t* qmx_pp_lsnv_state_new(int32_t window, int32_t pad_mode, double constant_value) noexcept;
void qmx_pp_lsnv_state_free(qmx_pp_lsnv_state_t* state) noexcept;
qmx_status_t qmx_pp_lsnv_apply(const qmx_pp_lsnv_state_t* state, const double* X, int64_t rows, int64_t cols,
                               double* out) noexcept;

namespace qmx::pp {

// qmx_pp_snv_apply with its instruction set given; every build gives the same bits.
qmx_status_t snv_apply(const qmx_pp_snv_state_t* state, const double* X, int64_t rows, int64_t cols, double* out,
                       qmx::simd::Isa isa) noexcept;
// The same, saying whether every value written was found finite as it was written.
qmx::core::KernelResult snv_apply_tested(const qmx_pp_snv_state_t* state, const double* X, int64_t rows,
                                         int64_t cols, double* out, qmx::simd::Isa isa) noexcept;

// Median of m values; reorders `values`. 0 for m < 1.
double median_destructive(double* values, int64_t m) noexcept;

}  // namespace qmx::pp

// Signal-type conversion kernels (percent <-> fraction, to and from absorbance,
// Kubelka-Munk) and the handles of their typed interface, several of which are shared
// by the whole process.
//
// Every apply takes (state, X, rows, cols, out) over contiguous row-major doubles, tests
// null pointers (2), negative sizes (1) and empty shapes (0) in that order, maps each
// element independently (out may be X) and never throws.
#pragma once

#include <cstdint>

#include "preprocessing/typed_transform.hpp"
#include "virazo/transform_conversion.h"

// The parameterless conversions' static objects.
struct qmx_pp_pct_to_frac_state_t {
  int32_t tag;
};
struct qmx_pp_frac_to_pct_state_t {
  int32_t tag;
};

struct qmx_pp_to_absorbance_state_t {
  int32_t is_percent;
  double epsilon;
  int32_t clip_negative;
};

struct qmx_pp_from_absorbance_state_t {
  int32_t is_percent;
};

struct qmx_pp_kubelka_munk_state_t {
  int32_t is_percent;
  double epsilon;
};

qmx_pp_pct_to_frac_state_t* qmx_pp_pct_to_frac_state_new() noexcept;
void qmx_pp_pct_to_frac_state_free(qmx_pp_pct_to_frac_state_t* state) noexcept;
qmx_status_t qmx_pp_pct_to_frac_apply(const qmx_pp_pct_to_frac_state_t* state, const double* X, int64_t rows,
                                      int64_t cols, double* out) noexcept;

qmx_pp_frac_to_pct_state_t* qmx_pp_frac_to_pct_state_new() noexcept;
void qmx_pp_frac_to_pct_state_free(qmx_pp_frac_to_pct_state_t* state) noexcept;
qmx_status_t qmx_pp_frac_to_pct_apply(const qmx_pp_frac_to_pct_state_t* state, const double* X, int64_t rows,
                                      int64_t cols, double* out) noexcept;

// Null unless epsilon > 0, or when allocation fails. clip_negative is kept but every value
// below epsilon is clipped whatever it holds.
qmx_pp_to_absorbance_state_t* qmx_pp_to_absorbance_state_new(int32_t is_percent, int32_t clip_negative,
                                                             double epsilon) noexcept;
void qmx_pp_to_absorbance_state_free(qmx_pp_to_absorbance_state_t* state) noexcept;
qmx_status_t qmx_pp_to_absorbance_apply(const qmx_pp_to_absorbance_state_t* state, const double* X, int64_t rows,
                                        int64_t cols, double* out) noexcept;

qmx_pp_from_absorbance_state_t* qmx_pp_from_absorbance_state_new(int32_t is_percent) noexcept;
void qmx_pp_from_absorbance_state_free(qmx_pp_from_absorbance_state_t* state) noexcept;
qmx_status_t qmx_pp_from_absorbance_apply(const qmx_pp_from_absorbance_state_t* state, const double* X, int64_t rows,
                                          int64_t cols, double* out) noexcept;

// Null unless 0 < epsilon < 0.5, or when allocation fails.
qmx_pp_kubelka_munk_state_t* qmx_pp_kubelka_munk_state_new(int32_t is_percent, double epsilon) noexcept;
void qmx_pp_kubelka_munk_state_free(qmx_pp_kubelka_munk_state_t* state) noexcept;
qmx_status_t qmx_pp_kubelka_munk_apply(const qmx_pp_kubelka_munk_state_t* state, const double* X, int64_t rows,
                                       int64_t cols, double* out) noexcept;

// ---- Handles -------------------------------------------------------------------------

// The percent handles are the two process-wide variables below, filled by the library's
// load-time initializer.
struct qmx_pp_pct_to_frac_handle {
  qmx_pp_pct_to_frac_state_t* state;
};
struct qmx_pp_frac_to_pct_handle {
  qmx_pp_frac_to_pct_state_t* state;
};
extern qmx_pp_pct_to_frac_handle_t g_pct_to_frac_handle;
extern qmx_pp_frac_to_pct_handle_t g_frac_to_pct_handle;

// Boxes whose default flag marks the process-wide handle (never freed). The default
// Kubelka-Munk handle holds no state: its transform converts with the default arguments.
struct qmx_pp_to_absorbance_handle : qmx::pp::Box<qmx_pp_to_absorbance_state_t> {
  uint8_t is_default = 0;
};
struct qmx_pp_from_absorbance_handle : qmx::pp::Box<qmx_pp_from_absorbance_state_t> {
  uint8_t is_default = 0;
};
struct qmx_pp_kubelka_munk_handle : qmx::pp::Box<qmx_pp_kubelka_munk_state_t> {
  uint8_t is_default = 0;
};

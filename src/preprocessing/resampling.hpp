// Width-changing transforms: crop (a fixed column range), the resample transformer
// (linear re-gridding onto equally spaced points of a normalised axis) and the wavelength
// resampler (fitted on the source axis; linear, nearest or not-a-knot cubic interpolation
// onto a target axis). Kernels take contiguous row-major arrays, return status codes and
// never throw; they take the output width just before `out`.
#pragma once

#include <cstdint>

#include "core/state_io.hpp"
#include "preprocessing/typed_transform.hpp"
#include "virazo/transform_resampling.h"

struct qmx_pp_crop_state_t {
  int64_t start;  // >= 0
  int64_t end;    // -1: up to the last column; otherwise > start
};

struct qmx_pp_resample_state_t {
  int64_t num_samples;  // -1 keeps the input width; otherwise >= 2
};

namespace qmx::pp {
inline constexpr int32_t kResampleLinear = 0;
inline constexpr int32_t kResampleNearest = 1;
inline constexpr int32_t kResampleCubic = 2;

// The first index i >= 1 whose value is not strictly above the one before (a NaN breaks
// the order), or -1 when the n values rise strictly.
int64_t first_out_of_order(const double* v, int64_t n) noexcept;
}  // namespace qmx::pp

struct qmx_pp_resampler_state_t {
  int32_t method;  // qmx::pp::kResampleLinear, kResampleNearest or kResampleCubic
  int32_t use_crop;
  double crop_min;
  double crop_max;
  double fill_value;
  int32_t bounds_error;
  int32_t extrapolate;
  int64_t target_count;  // -1: the target is the fitted (cropped) source axis itself
  double* target;        // strictly increasing, target_count values

  int32_t fitted;
  int64_t source_count;  // input width given at fit
  int64_t axis_count;
  double* axis;   // the source axis after cropping
  int64_t* kept;  // source column of each axis point; only with use_crop

  // Per target point (explicit target only): the axis interval used and whether the
  // point lies before the first or after the last axis point.
  int64_t* segment;
  int32_t* below;
  int32_t* above;

  double* spans;  // x[i+1] - x[i]; cubic only
};

struct qmx_pp_crop_handle : qmx::pp::Box<qmx_pp_crop_state_t> {};
struct qmx_pp_resample_handle : qmx::pp::Box<qmx_pp_resample_state_t> {};
struct qmx_pp_resampler_handle : qmx::pp::Box<qmx_pp_resampler_state_t> {};

// Null when start < 0, when end != -1 and start >= end, or out of memory.
qmx_pp_crop_state_t* qmx_pp_crop_state_new(int64_t start, int64_t end) noexcept;
void qmx_pp_crop_state_free(qmx_pp_crop_state_t* state) noexcept;
// Output width for n input columns (0 for a null state or an empty window).
int64_t qmx_pp_crop_output_cols_helper(const qmx_pp_crop_state_t* state, int64_t n_features) noexcept;
qmx_status_t qmx_pp_crop_apply(const qmx_pp_crop_state_t* state, const double* X, int64_t rows, int64_t cols,
                               int64_t out_cols, double* out) noexcept;

// Null unless num_samples is -1 or >= 2 (or out of memory).
qmx_pp_resample_state_t* qmx_pp_resample_state_new(int64_t num_samples) noexcept;
void qmx_pp_resample_state_free(qmx_pp_resample_state_t* state) noexcept;
int64_t qmx_pp_resample_output_cols_helper(const qmx_pp_resample_state_t* state, int64_t n_features) noexcept;
qmx_status_t qmx_pp_resample_apply(const qmx_pp_resample_state_t* state, const double* X, int64_t rows, int64_t cols,
                                   int64_t out_cols, double* out) noexcept;

// Null for method (unsigned) > 2; for an explicit target (target_count != -1) that is
// empty, null, not finite or not strictly increasing; with use_crop unless crop_min <=
// crop_max; or out of memory. The target is copied.
qmx_pp_resampler_state_t* qmx_pp_resampler_state_new(const double* target, int64_t target_count, int32_t method,
                                                     int32_t use_crop, int32_t bounds_error, int32_t extrapolate,
                                                     double crop_min, double crop_max, double fill_value) noexcept;
void qmx_pp_resampler_state_free(qmx_pp_resampler_state_t* state) noexcept;
int32_t qmx_pp_resampler_state_is_fitted(const qmx_pp_resampler_state_t* state) noexcept;
// Fits on the source axis (finite, strictly increasing, at least 2 points); a failure
// leaves the state unfitted.
qmx_status_t qmx_pp_resampler_state_fit(qmx_pp_resampler_state_t* state, const double* axis, int64_t count) noexcept;
qmx_status_t qmx_pp_resampler_state_apply(const qmx_pp_resampler_state_t* state, const double* X, int64_t rows,
                                          int64_t cols, int64_t out_cols, double* out) noexcept;
int64_t qmx_pp_resampler_state_input_cols(const qmx_pp_resampler_state_t* state) noexcept;
int64_t qmx_pp_resampler_state_output_cols(const qmx_pp_resampler_state_t* state) noexcept;
// Saves the cropped axis, then (with use_crop) the kept columns; 6 when unfitted. The
// writer throws std::bad_alloc when it cannot grow.
qmx_status_t qmx_pp_resampler_state_save(const qmx_pp_resampler_state_t* state, qmx_state_writer_s* writer);
// 0 with the state fitted for n_features input columns; 14 for missing or inconsistent
// fields (an axis no fit leaves: not finite, with the reader naming "axis", or not strictly
// increasing), 9 out of memory; any failure leaves the state unfitted.
qmx_status_t qmx_pp_resampler_state_load(qmx_pp_resampler_state_t* state, qmx_state_reader_s* reader,
                                         int64_t n_features) noexcept;

namespace qmx::estimator {

qmx_status_t kernel_save(const qmx_pp_resampler_handle_t* handle, qmx_state_writer_s* writer);
qmx_status_t kernel_load(qmx_pp_resampler_handle_t* handle, qmx_state_reader_s* reader, int64_t n_features) noexcept;

}  // namespace qmx::estimator

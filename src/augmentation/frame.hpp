// The typed augmenter interface, written once: every augmenter is a create / apply /
// destroy triple over a handle that boxes its kernel state, borrows the caller's generator
// and, for some, owns a copy of the wavelength axis. One table row per augmenter fixes how
// its create answers a refused kernel state, which view test its apply runs and what the
// kernel receives; each family supplies its parameter tests and its kernel call. No
// function here takes a context or leaves a message.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "augmentation/kernel_support.hpp"
#include "core/alloc.hpp"
#include "core/boundary.hpp"
#include "virazo/common.h"

namespace qmx::aug {

// What the handle holds beside the kernel state: nothing (the state holds the generator),
// the borrowed generator, or the generator and an owned copy of the wavelength axis.
// The composite edge-artifacts augmenter has a handle of its own.
enum class Layout : uint8_t { kState, kGenerator, kAxis, kOwnHandle };

// Where create takes a wavelength axis: nowhere; required (null is 2, a length below 1 is
// 1, always copied); required and sorted (as required, and 1 unless every value is finite
// and none is below the one before: kernels that resample rows along it); optional (copied
// only when present and non-empty); or handed to the kernel's constructor, which keeps what
// it needs (the frame tests and copies nothing).
enum class AxisUse : uint8_t { kNone, kRequired, kRequiredSorted, kOptional, kToKernel };

inline bool axis_required(AxisUse use) noexcept { return use == AxisUse::kRequired || use == AxisUse::kRequiredSorted; }

// Apply's view test: the shared test; the shared test plus a wavelengths view of one row of
// X's width; or the compact test.
enum class ViewTest : uint8_t { kShared, kSharedWavelengths, kCompact };

enum class Kind : uint8_t {
  kGaussianNoise,
  kMultiplicativeNoise,
  kSpikeNoise,
  kHeteroNoise,
  kLinearDrift,
  kPolyDrift,
  kPathLength,
  kDetectorRolloff,
  kStrayLight,
  kEdgeCurvature,
  kTruncatedPeak,
  kSplineSmoothing,
  kSplineXPerturbations,
  kSplineYPerturbations,
  kSplineXSimplification,
  kSplineCurveSimplification,
  kRotateTranslate,
  kRandomXOp,
  kMixup,
  kLocalMixup,
  kScatterSimMsc,
  kParticleSize,
  kEmscDistort,
  kBatchEffect,
  kInstrumentBroaden,
  kDeadBand,
  kTemperature,
  kMoisture,
  kWavelengthShift,
  kWavelengthStretch,
  kLocalWarp,
  kMagnitudeWarp,
  kBandPerturb,
  kBandMask,
  kChannelDropout,
  kGaussJitter,
  kUnsharpMask,
  kLocalClip,
  kEdgeArtifacts,
  kCount,
};

struct AugmenterRow {
  Kind kind;
  const char* name;  // the <name> of qmx_augmentation_<name>_*
  Layout layout;
  AxisUse axis;
  // create's answer when the kernel constructor returns null, whatever the cause
  qmx_status_t null_state;
  ViewTest view;
  int32_t method_id;  // the run-by-id number, -1 where there is none
};

// The row of an augmenter, and all rows in Kind order.
const AugmenterRow& augmenter(Kind kind) noexcept;
std::span<const AugmenterRow> augmenters() noexcept;

// The row of a run-by-id number, or null.
const AugmenterRow* augmenter_by_method_id(int32_t method_id) noexcept;

// The common handle. Each exported handle type derives from it, so the C types stay apart.
template <class State>
struct Handle {
  State* state = nullptr;
  qmx_rng_pcg64* rng = nullptr;  // borrowed: the caller frees it after the handle
  double* axis = nullptr;        // owned copy (axis layout), else null
  int64_t axis_len = 0;
};

// A caller's wavelength axis as create receives it.
struct AxisArg {
  const double* data = nullptr;
  int64_t n = 0;
};

// What a kernel receives once the views have passed.
struct KernelCall {
  const double* X;
  int64_t rows;
  int64_t cols;
  const double* wavelengths;  // the edge augmenters' view data, else null
  double* out;
};

inline qmx_status_t ok_if(bool passed) noexcept { return passed ? QMX_STATUS_OK : QMX_STATUS_INVALID_ARGUMENT; }

// A kernel that succeeded from finite input must have written a finite output: finite
// parameters whose arithmetic overflows (a huge slope, gain, coefficient or temperature
// range) answer 1 instead of handing back NaN or infinity. An input that already holds one
// passes it on as before. One pass over out, and over the inputs only when out is not
// finite; when out is X, X is read before the kernel runs, since the kernel overwrites it.
class FiniteOutputGuard {
 public:
  // `axis`: the handle's axis copy (null when it holds none), read by the kernel like X and
  // the wavelengths view.
  FiniteOutputGuard(const KernelCall& call, const double* axis, int64_t axis_len) noexcept;
  // The kernel's status; 1 in place of 0 for a non-finite output from finite inputs.
  qmx_status_t check(qmx_status_t kernel_status) const noexcept;

 private:
  bool inputs_finite() const noexcept;

  KernelCall call_;
  const double* axis_;
  int64_t axis_len_;
  bool x_read_early_;    // out is X: X was read before the kernel
  bool x_finite_early_;  // what that read found
};

// Apply's view tests of `row`, in its fixed order; `wavelengths` is read only by the edge
// augmenters.
qmx_status_t check_apply_views(const AugmenterRow& row, const qmx_matrix_view_t& X,
                               const qmx_matrix_view_t* wavelengths, const qmx_matrix_view_t& out, const double* axis,
                               int64_t axis_len) noexcept;

// create: null out (2, nothing touched), *out cleared; null generator (2); the axis tests of
// the row; `check_params()` (its status when not 0); `new_state()` null gives the row's
// null-state code; then the axis copy and the handle (9 when either cannot be allocated,
// everything made so far freed). Other exceptions are 255.
template <class H, class CheckParams, class NewState, class FreeState>
qmx_status_t create_handle(Kind kind, H** out, qmx_rng_pcg64* rng, AxisArg axis, CheckParams check_params,
                           NewState new_state, FreeState free_state) noexcept {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  const AugmenterRow& row = augmenter(kind);
  return core::guarded(row.name, [&]() -> qmx_status_t {
    if (rng == nullptr) return QMX_STATUS_NULL_POINTER;
    if (axis_required(row.axis)) {
      if (axis.data == nullptr) return QMX_STATUS_NULL_POINTER;
      if (axis.n < 1) return QMX_STATUS_INVALID_ARGUMENT;
      if (row.axis == AxisUse::kRequiredSorted && !axis_sorted(axis.data, axis.n)) return QMX_STATUS_INVALID_ARGUMENT;
    }
    if (const qmx_status_t s = check_params(); s != QMX_STATUS_OK) return s;
    auto* state = new_state();
    if (state == nullptr) return row.null_state;
    double* axis_copy = nullptr;
    const bool copy_axis =
        axis_required(row.axis) || (row.axis == AxisUse::kOptional && axis.data != nullptr && axis.n > 0);
    if (copy_axis) {
      axis_copy = core::xmalloc_array<double>(axis.n);
      if (axis_copy == nullptr) {
        free_state(state);
        return QMX_STATUS_OUT_OF_MEMORY;
      }
      std::memcpy(axis_copy, axis.data, static_cast<size_t>(axis.n) * sizeof(double));
    }
    H* handle = new (std::nothrow) H{};
    if (handle == nullptr) {
      std::free(axis_copy);
      free_state(state);
      return QMX_STATUS_OUT_OF_MEMORY;
    }
    handle->state = state;
    handle->rng = rng;
    if (row.layout == Layout::kAxis) {
      handle->axis = axis_copy;
      handle->axis_len = axis.n;
    }
    *out = handle;
    return QMX_STATUS_OK;
  });
}

// apply: null handle (2); the row's view tests; then kernel(handle, call), whose status is
// returned unchanged, except a non-finite output from finite input (1, FiniteOutputGuard);
// any exception is 255.
template <class H, class Kernel>
qmx_status_t apply_handle(Kind kind, H* handle, const qmx_matrix_view_t& X, const qmx_matrix_view_t* wavelengths,
                          const qmx_matrix_view_t& out, Kernel kernel) noexcept {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  return core::guarded(nullptr, "", core::Policy::kAllInternal, [&]() -> qmx_status_t {
    const AugmenterRow& row = augmenter(kind);
    const qmx_status_t s = check_apply_views(row, X, wavelengths, out, handle->axis, handle->axis_len);
    if (s != QMX_STATUS_OK) return s;
    const KernelCall call{static_cast<const double*>(X.data), X.rows, X.cols,
                          wavelengths != nullptr ? static_cast<const double*>(wavelengths->data) : nullptr,
                          static_cast<double*>(out.data)};
    const FiniteOutputGuard guard(call, handle->axis, handle->axis_len);
    return guard.check(kernel(*handle, call));
  });
}

// The kernel calls of the two plain layouts, for apply_handle: apply(state, X, rows, cols,
// out), and apply(state, generator, X, rows, cols, out) for states without the generator.
template <class State>
auto state_kernel(qmx_status_t (*apply)(const State*, const double*, int64_t, int64_t, double*)) noexcept {
  return [apply](Handle<State>& h, const KernelCall& c) { return apply(h.state, c.X, c.rows, c.cols, c.out); };
}
template <class State>
auto generator_kernel(qmx_status_t (*apply)(const State*, qmx_rng_pcg64*, const double*, int64_t, int64_t,
                                            double*)) noexcept {
  return [apply](Handle<State>& h, const KernelCall& c) { return apply(h.state, h.rng, c.X, c.rows, c.cols, c.out); };
}

// The kernel calls of kernels that also take a wavelength axis: apply(state, generator, X,
// rows, cols, axis, out), the axis being the wavelengths view's data (edge augmenters) or the
// handle's own copy (axis layout; null when it holds none).
template <class State>
using AxisKernel = qmx_status_t (*)(const State*, qmx_rng_pcg64*, const double*, int64_t, int64_t, const double*,
                                    double*);
template <class State>
auto wavelengths_kernel(AxisKernel<State> apply) noexcept {
  return [apply](Handle<State>& h, const KernelCall& c) {
    return apply(h.state, h.rng, c.X, c.rows, c.cols, c.wavelengths, c.out);
  };
}
template <class State>
auto axis_kernel(AxisKernel<State> apply) noexcept {
  return [apply](Handle<State>& h, const KernelCall& c) {
    return apply(h.state, h.rng, c.X, c.rows, c.cols, h.axis, c.out);
  };
}

// destroy: the kernel state through its own free, the axis copy and the handle; never the
// generator. Null is ignored.
template <class H, class FreeState>
void destroy_handle(H* handle, FreeState free_state) noexcept {
  if (handle == nullptr) return;
  free_state(handle->state);
  std::free(handle->axis);
  delete handle;
}

}  // namespace qmx::aug

/*
 * Holds the constant table that tells the shared create and apply templates how to treat each
 * augmenter, along with the checks that apply runs around a kernel. A Kind selects a row by
 * position; create reads its axis rule and null-state code, and apply hands the same row to the
 * view tests. Once the views pass, a guard is built before the kernel runs and then consulted with
 * the kernel's status, so that overflow from finite input becomes an error. That order matters for
 * in-place calls, where the kernel destroys the values the guard has to judge.
 */
#include "augmentation/frame.hpp"

#include <iterator>

#include "core/view.hpp"

namespace qmx::aug {

namespace {

// These two are the table's null_state values, which create_handle returns when a kernel
// constructor yields null. The null carries no cause, so each row has to settle on one code for
// every reason.
constexpr qmx_status_t k9 = QMX_STATUS_OUT_OF_MEMORY;
// For example, the detector roll-off constructor gives null both for model 5 and for exhausted
// memory, and its row answers this code in either case.
constexpr qmx_status_t k1 = QMX_STATUS_INVALID_ARGUMENT;

using enum Layout;
using enum AxisUse;
using enum ViewTest;
using enum Kind;

// clang-format off
constexpr AugmenterRow kAugmenters[] = {
  {kGaussianNoise,             "gaussian_noise",              kState,     kNone,           k9, kShared,             0},
  {kMultiplicativeNoise,       "multiplicative_noise",        kState,     kNone,           k9, kShared,             1},
  {kSpikeNoise,                "spike_noise",                 kState,     kNone,           k9, kShared,             2},
  {kHeteroNoise,               "hetero_noise",                kState,     kNone,           k9, kShared,             3},
  {kLinearDrift,               "linear_drift",                kState,     kNone,           k9, kShared,             4},
  {kPolyDrift,                 "poly_drift",                  kState,     kNone,           k9, kShared,            -1},
  {kPathLength,                "path_length",                 kState,     kNone,           k9, kShared,             5},
  {kDetectorRolloff,           "detector_rolloff",            kGenerator, kNone,           k1, kSharedWavelengths, -1},
  {kStrayLight,                "stray_light",                 kGenerator, kNone,           k1, kSharedWavelengths, -1},
  {kEdgeCurvature,             "edge_curvature",              kGenerator, kNone,           k1, kSharedWavelengths, -1},
  {kTruncatedPeak,             "truncated_peak",              kGenerator, kNone,           k1, kSharedWavelengths, -1},
  {kSplineSmoothing,           "spline_smoothing",            kGenerator, kNone,           k9, kShared,            17},
  {kSplineXPerturbations,      "spline_x_perturbations",      kGenerator, kNone,           k1, kShared,            18},
  {kSplineYPerturbations,      "spline_y_perturbations",      kGenerator, kNone,           k9, kShared,            19},
  {kSplineXSimplification,     "spline_x_simplification",     kGenerator, kNone,           k9, kShared,            20},
  {kSplineCurveSimplification, "spline_curve_simplification", kGenerator, kNone,           k9, kShared,            21},
  {kRotateTranslate,           "rotate_translate",            kGenerator, kNone,           k1, kShared,            12},
  {kRandomXOp,                 "random_x_op",                 kGenerator, kNone,           k1, kShared,            13},
  {kMixup,                     "mixup",                       kGenerator, kNone,           k1, kCompact,           -1},
  {kLocalMixup,                "local_mixup",                 kGenerator, kNone,           k1, kCompact,           -1},
  {kScatterSimMsc,             "scatter_sim_msc",             kGenerator, kNone,           k1, kCompact,           14},
  {kParticleSize,              "particle_size",               kAxis,      kRequired,       k1, kCompact,           -1},
  {kEmscDistort,               "emsc_distort",                kAxis,      kRequired,       k1, kCompact,           -1},
  {kBatchEffect,               "batch_effect",                kAxis,      kOptional,       k1, kCompact,           16},
  {kInstrumentBroaden,         "instrument_broaden",          kAxis,      kOptional,       k1, kCompact,           -1},
  {kDeadBand,                  "dead_band",                   kGenerator, kNone,           k1, kCompact,           15},
  {kTemperature,               "temperature",                 kAxis,      kRequiredSorted, k1, kCompact,           -1},
  {kMoisture,                  "moisture",                    kAxis,      kRequiredSorted, k1, kCompact,           -1},
  {kWavelengthShift,           "wavelength_shift",            kState,     kToKernel,       k1, kShared,            -1},
  {kWavelengthStretch,         "wavelength_stretch",          kState,     kToKernel,       k1, kShared,            -1},
  {kLocalWarp,                 "local_warp",                  kState,     kToKernel,       k1, kShared,            -1},
  {kMagnitudeWarp,             "magnitude_warp",              kState,     kToKernel,       k1, kShared,            -1},
  {kBandPerturb,               "band_perturb",                kState,     kNone,           k1, kShared,             6},
  {kBandMask,                  "band_mask",                   kState,     kNone,           k1, kShared,             7},
  {kChannelDropout,            "channel_dropout",             kState,     kNone,           k1, kShared,             8},
  {kGaussJitter,               "gauss_jitter",                kState,     kNone,           k1, kShared,             9},
  {kUnsharpMask,               "unsharp_mask",                kState,     kNone,           k1, kShared,            10},
  {kLocalClip,                 "local_clip",                  kState,     kNone,           k1, kShared,            11},
  // Its create and handle are its own; apply runs the edge augmenters' view test.
  {kEdgeArtifacts,             "edge_artifacts",              kOwnHandle, kNone,           k1, kSharedWavelengths, -1},
};
// clang-format on

constexpr bool table_in_kind_order() {
  // Matching every index to its own kind also rules out duplicates and gaps, since the caller has
  // already compared the row count with kCount.
  for (size_t i = 0; i < static_cast<size_t>(Kind::kCount); ++i) {
    if (static_cast<size_t>(kAugmenters[i].kind) != i) return false;
  }
  return true;
}
// Lookup by position depends on this: a Kind added without its row, or two rows swapped, stops the
// build instead of giving an augmenter another's rules. The size test comes first, so a short
// table is never indexed past its end.
static_assert(std::size(kAugmenters) == static_cast<size_t>(Kind::kCount) && table_in_kind_order());

// The edge augmenters' wavelengths view: valid, F64, column stride 1, one row of X's width.
qmx_status_t check_wavelengths(const qmx_matrix_view_t& w, const qmx_matrix_view_t& X) noexcept {
  // The general view test runs first, so its status wins over the narrower ones below.
  if (const qmx_status_t s = core::validate_nonnull_view(w); s != QMX_STATUS_OK) return s;
  if (w.dtype != QMX_DTYPE_F64) return QMX_STATUS_DTYPE_MISMATCH;
  // Kernels get the axis as a bare pointer with no stride, so the values must lie next to each
  // other.
  if (w.col_stride != 1) return QMX_STATUS_STRIDE_INVALID;
  // The kernel and the finite scan both take X's column count as the axis length; 700 wavelengths
  // for a 600-column X are refused here.
  if (w.rows != 1 || w.cols != X.cols) return QMX_STATUS_SHAPE_MISMATCH;
  return QMX_STATUS_OK;
}

}  // namespace

// No range test: the kind must be a real augmenter, below kCount.
const AugmenterRow& augmenter(Kind kind) noexcept { return kAugmenters[static_cast<size_t>(kind)]; }

std::span<const AugmenterRow> augmenters() noexcept { return kAugmenters; }

// Searches by number because ids do not follow table order: id 12 is rotate_translate, at index
// 16. An id that no row carries, such as 22, gives null.
const AugmenterRow* augmenter_by_method_id(int32_t method_id) noexcept {
  // Rows without an id store -1, so without this test a lookup of -1 would return poly_drift, the
  // first such row.
  if (method_id < 0) return nullptr;
  for (const AugmenterRow& row : kAugmenters) {
    if (row.method_id == method_id) return &row;
  }
  return nullptr;
}

// Must be constructed before the kernel runs. The early scan depends on x_read_early_ being
// declared, and therefore initialised, before x_finite_early_.
FiniteOutputGuard::FiniteOutputGuard(const KernelCall& call, const double* axis, int64_t axis_len) noexcept
    : call_(call),
      axis_(axis),
      axis_len_(axis_len),
      // Only out == X is allowed to share storage; X is left unread otherwise, so a kernel
      // that refuses its arguments still reads nothing.
      x_read_early_(call.out == call.X),
      x_finite_early_(x_read_early_ && all_finite(call.X, call.rows * call.cols)) {}

// Called after the kernel, so for in-place calls it uses the saved answer: X's storage holds the
// output by then.
bool FiniteOutputGuard::inputs_finite() const noexcept {
  const bool x_finite = x_read_early_ ? x_finite_early_ : all_finite(call_.X, call_.rows * call_.cols);
  // An absent axis counts as finite. The view's length is X's column count, while the handle's
  // copy brings its own.
  return x_finite && (call_.wavelengths == nullptr || all_finite(call_.wavelengths, call_.cols)) &&
         (axis_ == nullptr || all_finite(axis_, axis_len_));
}

qmx_status_t FiniteOutputGuard::check(qmx_status_t kernel_status) const noexcept {
  // A kernel's own error passes through untouched, and a finite output ends the check after one
  // scan.
  if (kernel_status != QMX_STATUS_OK || all_finite(call_.out, call_.rows * call_.cols)) return kernel_status;
  // With X = 1e308 and a gain of 10 the output is infinite from finite input, so the answer is an
  // invalid argument; with a NaN already in X the call still succeeds. The output stays as written
  // in both cases.
  return inputs_finite() ? QMX_STATUS_INVALID_ARGUMENT : QMX_STATUS_OK;
}

// The first failing test decides the status: X, then out, then their shapes, then whichever axis
// applies.
qmx_status_t check_apply_views(const AugmenterRow& row, const qmx_matrix_view_t& X,
                               const qmx_matrix_view_t* wavelengths, const qmx_matrix_view_t& out, const double* axis,
                               int64_t axis_len) noexcept {
  const bool compact = row.view == ViewTest::kCompact;
  const auto check = compact ? core::check_compact_rowmajor_f64 : core::check_rowmajor_f64;
  if (const qmx_status_t s = check(X); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check(out); s != QMX_STATUS_OK) return s;
  if (X.cols != out.cols || X.rows != out.rows) return QMX_STATUS_SHAPE_MISMATCH;
  if (row.view == ViewTest::kSharedWavelengths) {
    // Only the edge rows need this view, so a null is an error here and ignored for other rows.
    if (wavelengths == nullptr) return QMX_STATUS_NULL_POINTER;
    if (const qmx_status_t s = check_wavelengths(*wavelengths, X); s != QMX_STATUS_OK) return s;
  }
  // The axis copied at create fixes the column count for later applies: a handle made with 700
  // wavelengths refuses a 600-column X. A handle without a copy, possible where the axis is
  // optional, takes any width. Every row with the axis layout uses the compact test, so none
  // escapes this.
  if (compact && axis != nullptr && X.cols != axis_len) return QMX_STATUS_SHAPE_MISMATCH;
  return QMX_STATUS_OK;
}

}  // namespace qmx::aug

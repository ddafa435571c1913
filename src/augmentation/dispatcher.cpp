// Runs one augmenter by its numeric id from a flat array of parameters, on a generator of its
// own: create, apply once from X into a separate out, destroy. One record per id holds the
// parameter count, which positions must be whole int32 values, and the typed calls.
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>

#include "core/boundary.hpp"
#include "core/view.hpp"
#include "virazo/augmentation.h"
#include "virazo/rng.h"

namespace {

using View = qmx_matrix_view_t;
using Runner = qmx_status_t (*)(qmx_rng_pcg64* rng, const double* p, const View& X, const View& out);

// The id is not stored: a record's index in kRuns is its id, so a record inserted or moved
// renumbers those after it. The three fields must agree: run may read p[0] to p[count - 1] only,
// and each position it passes through i32 needs its bit in integer_positions.
struct RunRecord {
  // Matched exactly, so there are no optional parameters; 0 lets the caller pass a null params.
  int32_t count;
  uint32_t integer_positions;  // bit k set: p[k] must be a whole number in the int32 range
  // A plain function pointer, which is why the lambdas in the table capture nothing and receive
  // the generator, parameters and views as arguments. It tests none of them; qmx_augmentation_run
  // has done so before the call.
  Runner run;
};

// create(&handle), then apply and destroy; the handle is freed on every path.
template <class H, class Create>
qmx_status_t create_apply(Create create, qmx_status_t (*apply)(H*, View, View), void (*destroy)(H*), const View& X,
                          const View& out) {
  // H is deduced from the apply and destroy functions, which must therefore belong to the same
  // augmenter or the call does not compile.
  H* handle = nullptr;
  // A refused create passes its own status on, before the owner exists: neither apply nor destroy
  // runs.
  if (const qmx_status_t s = create(&handle); s != QMX_STATUS_OK) return s;
  const std::unique_ptr<H, void (*)(H*)> owned(handle, destroy);
  // The status is computed first and owned calls destroy afterwards, so a failing apply frees the
  // handle too.
  return apply(handle, X, out);
}

// The cast drops a fraction and is undefined for NaN or values outside int32, so it relies on
// whole_int32 having accepted the value. A position used here without its bit in the record would
// skip that test.
int32_t i32(double v) noexcept { return static_cast<int32_t>(v); }

// Builds the integer_positions mask, for example bits({0, 1, 2, 5}) = 1 + 2 + 4 + 32 = 39.
// Positions must lie in 0 to 31; as kRuns is constexpr, a shift outside that range stops
// compilation.
constexpr uint32_t bits(std::initializer_list<int> positions) {
  uint32_t mask = 0;
  for (const int k : positions) mask |= uint32_t{1} << k;
  return mask;
}

// In id order.
constexpr RunRecord kRuns[] = {
    {1, 0,
     [](qmx_rng_pcg64* g, const double* p, const View& X, const View& out) {
       // The auto** parameter takes its type from the handle inside create_apply, so no record has
       // to name it. Capturing by reference is sound because the lambda is called before
       // create_apply returns.
       return create_apply([&](auto** h) { return qmx_augmentation_gaussian_noise_create(h, g, p[0]); },
                           qmx_augmentation_gaussian_noise_apply, qmx_augmentation_gaussian_noise_destroy, X, out);
     }},
    {1, 0,
     [](qmx_rng_pcg64* g, const double* p, const View& X, const View& out) {
       return create_apply([&](auto** h) { return qmx_augmentation_multiplicative_noise_create(h, g, p[0]); },
                           qmx_augmentation_multiplicative_noise_apply, qmx_augmentation_multiplicative_noise_destroy,
                           X, out);
     }},
    {4, bits({0, 1}),
     [](qmx_rng_pcg64* g, const double* p, const View& X, const View& out) {
       // The two leading parameters are narrowed to int32 and the last two stay doubles, matching
       // the bits 0 and 1 set in this record.
       return create_apply(
           [&](auto** h) { return qmx_augmentation_spike_noise_create(h, g, i32(p[0]), i32(p[1]), p[2], p[3]); },
           qmx_augmentation_spike_noise_apply, qmx_augmentation_spike_noise_destroy, X, out);
     }},
    {2, 0,
     [](qmx_rng_pcg64* g, const double* p, const View& X, const View& out) {
       return create_apply([&](auto** h) { return qmx_augmentation_hetero_noise_create(h, g, p[0], p[1]); },
                           qmx_augmentation_hetero_noise_apply, qmx_augmentation_hetero_noise_destroy, X, out);
     }},
    {4, 0,
     [](qmx_rng_pcg64* g, const double* p, const View& X, const View& out) {
       return create_apply([&](auto** h) { return qmx_augmentation_linear_drift_create(h, g, p[0], p[1], p[2], p[3]); },
                           qmx_augmentation_linear_drift_apply, qmx_augmentation_linear_drift_destroy, X, out);
     }},
    {2, 0,
     [](qmx_rng_pcg64* g, const double* p, const View& X, const View& out) {
       return create_apply([&](auto** h) { return qmx_augmentation_path_length_create(h, g, p[0], p[1]); },
                           qmx_augmentation_path_length_apply, qmx_augmentation_path_length_destroy, X, out);
     }},
    {7, bits({0, 1, 2}),
     [](qmx_rng_pcg64* g, const double* p, const View& X, const View& out) {
       return create_apply(
           [&](auto** h) {
             return qmx_augmentation_band_perturb_create(h, g, i32(p[0]), i32(p[1]), i32(p[2]), p[3], p[4], p[5], p[6]);
           },
           qmx_augmentation_band_perturb_apply, qmx_augmentation_band_perturb_destroy, X, out);
     }},
    {5, bits({0, 1, 2, 3, 4}),
     [](qmx_rng_pcg64* g, const double* p, const View& X, const View& out) {
       return create_apply(
           [&](auto** h) {
             return qmx_augmentation_band_mask_create(h, g, i32(p[0]), i32(p[1]), i32(p[2]), i32(p[3]), i32(p[4]));
           },
           qmx_augmentation_band_mask_apply, qmx_augmentation_band_mask_destroy, X, out);
     }},
    {2, bits({1}),
     [](qmx_rng_pcg64* g, const double* p, const View& X, const View& out) {
       // The integer comes second here, whereas qmx_aug_channel_dropout_state_new takes its
       // integer mode before the probability. The order of p follows the create call, not the
       // state constructor.
       return create_apply([&](auto** h) { return qmx_augmentation_channel_dropout_create(h, g, p[0], i32(p[1])); },
                           qmx_augmentation_channel_dropout_apply, qmx_augmentation_channel_dropout_destroy, X, out);
     }},
    {3, bits({2}),
     [](qmx_rng_pcg64* g, const double* p, const View& X, const View& out) {
       // The integer is last, at p[2], although qmx_aug_gauss_jitter_state_new takes its kernel
       // width first.
       return create_apply([&](auto** h) { return qmx_augmentation_gauss_jitter_create(h, g, p[0], p[1], i32(p[2])); },
                           qmx_augmentation_gauss_jitter_apply, qmx_augmentation_gauss_jitter_destroy, X, out);
     }},
    {4, bits({3}),
     [](qmx_rng_pcg64* g, const double* p, const View& X, const View& out) {
       return create_apply(
           [&](auto** h) { return qmx_augmentation_unsharp_mask_create(h, g, p[0], p[1], p[2], i32(p[3])); },
           qmx_augmentation_unsharp_mask_apply, qmx_augmentation_unsharp_mask_destroy, X, out);
     }},
    {3, bits({0, 1, 2}),
     [](qmx_rng_pcg64* g, const double* p, const View& X, const View& out) {
       return create_apply(
           [&](auto** h) { return qmx_augmentation_local_clip_create(h, g, i32(p[0]), i32(p[1]), i32(p[2])); },
           qmx_augmentation_local_clip_apply, qmx_augmentation_local_clip_destroy, X, out);
     }},
    {2, 0,
     [](qmx_rng_pcg64* g, const double* p, const View& X, const View& out) {
       return create_apply([&](auto** h) { return qmx_augmentation_rotate_translate_create(h, g, p[0], p[1]); },
                           qmx_augmentation_rotate_translate_apply, qmx_augmentation_rotate_translate_destroy, X, out);
     }},
    {3, bits({0}),
     [](qmx_rng_pcg64* g, const double* p, const View& X, const View& out) {
       return create_apply([&](auto** h) { return qmx_augmentation_random_x_op_create(h, g, i32(p[0]), p[1], p[2]); },
                           qmx_augmentation_random_x_op_apply, qmx_augmentation_random_x_op_destroy, X, out);
     }},
    {4, 0,
     [](qmx_rng_pcg64* g, const double* p, const View& X, const View& out) {
       return create_apply(
           [&](auto** h) { return qmx_augmentation_scatter_sim_msc_create(h, g, p[0], p[1], p[2], p[3]); },
           qmx_augmentation_scatter_sim_msc_apply, qmx_augmentation_scatter_sim_msc_destroy, X, out);
     }},
    {6, bits({0, 1, 2, 5}),
     [](qmx_rng_pcg64* g, const double* p, const View& X, const View& out) {
       return create_apply(
           [&](auto** h) {
             // Integers stand on both sides of the doubles p[3] and p[4], hence the gap in the
             // mask. The generator is handed over at create, while the kernel
             // qmx_aug_dead_band_apply_impl takes its engine at apply time.
             return qmx_augmentation_dead_band_create(h, g, i32(p[0]), i32(p[1]), i32(p[2]), p[3], p[4], i32(p[5]));
           },
           qmx_augmentation_dead_band_apply, qmx_augmentation_dead_band_destroy, X, out);
     }},
    {4, bits({3}),
     [](qmx_rng_pcg64* g, const double* p, const View& X, const View& out) {
       // Without a wavelength axis.
       return create_apply(
           [&](auto** h) {
             return qmx_augmentation_batch_effect_create(h, g, p[0], p[1], p[2], i32(p[3]), nullptr, 0);
           },
           qmx_augmentation_batch_effect_apply, qmx_augmentation_batch_effect_destroy, X, out);
     }},
    {0, 0,
     [](qmx_rng_pcg64* g, const double*, const View& X, const View& out) {
       // The parameter pointer is left unnamed because it may be null when the count is 0.
       return create_apply([&](auto** h) { return qmx_augmentation_spline_smoothing_create(h, g); },
                           qmx_augmentation_spline_smoothing_apply, qmx_augmentation_spline_smoothing_destroy, X, out);
     }},
    {4, bits({0}),
     [](qmx_rng_pcg64* g, const double* p, const View& X, const View& out) {
       return create_apply(
           [&](auto** h) { return qmx_augmentation_spline_x_perturbations_create(h, g, i32(p[0]), p[1], p[2], p[3]); },
           qmx_augmentation_spline_x_perturbations_apply, qmx_augmentation_spline_x_perturbations_destroy, X, out);
     }},
    {2, bits({0}),
     [](qmx_rng_pcg64* g, const double* p, const View& X, const View& out) {
       return create_apply(
           [&](auto** h) { return qmx_augmentation_spline_y_perturbations_create(h, g, i32(p[0]), p[1]); },
           qmx_augmentation_spline_y_perturbations_apply, qmx_augmentation_spline_y_perturbations_destroy, X, out);
     }},
    {2, bits({0, 1}),
     [](qmx_rng_pcg64* g, const double* p, const View& X, const View& out) {
       return create_apply(
           [&](auto** h) { return qmx_augmentation_spline_x_simplification_create(h, g, i32(p[0]), i32(p[1])); },
           qmx_augmentation_spline_x_simplification_apply, qmx_augmentation_spline_x_simplification_destroy, X, out);
     }},
    {2, bits({0, 1}),
     [](qmx_rng_pcg64* g, const double* p, const View& X, const View& out) {
       return create_apply(
           [&](auto** h) { return qmx_augmentation_spline_curve_simplification_create(h, g, i32(p[0]), i32(p[1])); },
           qmx_augmentation_spline_curve_simplification_apply, qmx_augmentation_spline_curve_simplification_destroy, X,
           out);
     }},
};

// The dispatcher's view checks: data, type, shape, layout, aliasing, reach, in that order.
qmx_status_t check_views(const View& X, const View& out) noexcept {
  // Tested before the aliasing check, so two null pointers report a null pointer rather than an
  // invalid argument.
  if (X.data == nullptr || out.data == nullptr) return QMX_STATUS_NULL_POINTER;
  if (X.dtype != QMX_DTYPE_F64 || out.dtype != QMX_DTYPE_F64) return QMX_STATUS_DTYPE_MISMATCH;
  // An empty matrix is a shape error here, although the band kernels themselves accept one and
  // return 0.
  if (X.rows <= 0 || X.cols <= 0 || out.rows != X.rows || out.cols != X.cols) return QMX_STATUS_SHAPE_MISMATCH;
  // Only dense row-major views pass: a 3 x 4 matrix needs col_stride 1 and row_stride 4, and a
  // single row must still state row_stride equal to cols.
  if (X.col_stride != 1 || out.col_stride != 1 || X.row_stride != X.cols || out.row_stride != out.cols) {
    return QMX_STATUS_STRIDE_INVALID;
  }
  // Never in place: only the pointers are compared.
  if (out.data == X.data) return QMX_STATUS_INVALID_ARGUMENT;
  // By this point the extents are positive and the strides are 1 and cols, so the reach is only
  // asked of dense views.
  if (!qmx::core::view_reach_fits(X) || !qmx::core::view_reach_fits(out)) return QMX_STATUS_STRIDE_INVALID;
  return QMX_STATUS_OK;
}

// NaN fails the first comparison and 2.5 differs from its truncation 2; an infinity equals its own
// truncation and is stopped by the bounds. Both bounds are exact in a double, so each accepted
// value fits the cast in i32.
bool whole_int32(double v) noexcept { return v == std::trunc(v) && v >= -2147483648.0 && v <= 2147483647.0; }

}  // namespace

// The checks run in a fixed order: id, count, parameter pointer, views, parameter values. The
// first failure decides the status, and out is untouched until all have passed. A new generator is
// seeded on each call, so no generator state carries over from one call to the next.
extern "C" QMX_API qmx_status_t qmx_augmentation_run(uint32_t method, const double* params, int32_t n_params,
                                                     uint64_t seed, qmx_matrix_view_t X, qmx_matrix_view_t out) {
  // The id is unsigned, so one comparison bounds it: with 22 records the valid ids are 0 to 21.
  if (method >= std::size(kRuns)) return QMX_STATUS_INVALID_ARGUMENT;
  const RunRecord& record = kRuns[method];
  // A negative n_params is refused here as well, since no record has a negative count.
  if (n_params != record.count) return QMX_STATUS_INVALID_ARGUMENT;
  if (n_params > 0 && params == nullptr) return QMX_STATUS_NULL_POINTER;
  if (const qmx_status_t s = check_views(X, out); s != QMX_STATUS_OK) return s;
  for (int32_t k = 0; k < n_params; ++k) {
    // Applies to the double parameters too, so create never receives NaN or an infinity; whether a
    // finite value is in range is left to create.
    if (!std::isfinite(params[k])) return QMX_STATUS_INVALID_ARGUMENT;
    // The shift binds tighter than the mask: with 39, binary 100111, k = 5 gives 1 and the value
    // must be whole, while k = 3 gives 0 and any finite value passes.
    if ((record.integer_positions >> k & 1u) != 0 && !whole_int32(params[k])) return QMX_STATUS_INVALID_ARGUMENT;
  }
  return qmx::core::guarded(nullptr, "", qmx::core::Policy::kAllInternal, [&]() -> qmx_status_t {
    qmx_rng_pcg64* rng = nullptr;
    if (const qmx_status_t s = qmx_rng_pcg64_create(seed, &rng); s != QMX_STATUS_OK) return s;
    // Declared outside record.run, so the augmenter's handle is destroyed first and the generator
    // after it. The order matters because states such as qmx_aug_band_mask_state keep a pointer to
    // their generator.
    const std::unique_ptr<qmx_rng_pcg64, void (*)(qmx_rng_pcg64*)> owned(rng, qmx_rng_pcg64_destroy);
    return record.run(rng, params, X, out);
  });
}

// The augmenter rows: 22 through the one-call dispatcher by number, 15 typed augmenters on
// their own generator, and the two mixup kernels that carry the targets along. Every road
// seeds PCG64 from the row's seed, so equal inputs and seeds give equal outputs.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <span>
#include <utility>
#include <vector>

#include "augmentation/draws.hpp"
#include "augmentation/kernel_support.hpp"
#include "augmentation/mixup.hpp"
#include "augmentation/moisture_temperature.hpp"
#include "augmentation/scattering.hpp"
#include "augmentation/signal.hpp"
#include "capi/method_result_frame.hpp"
#include "core/context.hpp"
#include "core/method_result.hpp"
#include "core/view.hpp"
#include "estimator/adapter_params.hpp"
#include "estimator/procedure_runs.hpp"
#include "rng/pcg64.hpp"
#include "virazo/augmentation.h"
#include "virazo/rng.h"

namespace qmx::estimator {

namespace {

using detail::procedure_failed;
using params::flag;
using params::i32;
using params::real;

// Ties a method id to its number in qmx_augmentation_run and to the order in which that call
// expects its values. run_augmentation_dispatch builds the array straight from this order, so
// swapping two names in a row still compiles but hands each value to the wrong setting.
struct AugmentationRow {
  const char* method_id;
  uint32_t augmentation_id;
  // Slots a row doesn't fill are null, and the dispatcher stops at the first null. The longest
  // row, band_perturb, fills seven of the eight, and spline_smoothing fills none.
  const char* params[8];
};

// The flat parameter array of qmx_augmentation_run, name by name.
constexpr AugmentationRow kAugmentations[] = {
    {"augmentation.noise.gaussian_noise", 0, {"sigma"}},
    {"augmentation.noise.multiplicative_noise", 1, {"sigma_gain"}},
    {"augmentation.noise.spike_noise", 2, {"n_spikes_min", "n_spikes_max", "amplitude_min", "amplitude_max"}},
    {"augmentation.noise.hetero_noise", 3, {"noise_base", "noise_signal_dep"}},
    {"augmentation.drift.linear_drift", 4, {"offset_min", "offset_max", "slope_min", "slope_max"}},
    {"augmentation.drift.path_length", 5, {"path_length_std", "min_path_length"}},
    {"augmentation.spectral.band_perturb",
     6,
     {"n_bands", "bw_lo", "bw_hi", "gain_lo", "gain_hi", "offset_lo", "offset_hi"}},
    {"augmentation.spectral.band_mask", 7, {"n_bands_lo", "n_bands_hi", "bw_lo", "bw_hi", "mode"}},
    {"augmentation.spectral.channel_dropout", 8, {"dropout_prob", "mode"}},
    {"augmentation.spectral.gauss_jitter", 9, {"sigma_lo", "sigma_hi", "kernel_width"}},
    {"augmentation.spectral.unsharp_mask", 10, {"amount_lo", "amount_hi", "sigma", "kernel_width"}},
    {"augmentation.spectral.local_clip", 11, {"n_regions", "width_lo", "width_hi"}},
    {"augmentation.random.rotate_translate", 12, {"p_range", "y_factor"}},
    {"augmentation.random.random_x_op", 13, {"op_kind", "operator_range_min", "operator_range_max"}},
    {"augmentation.scattering.scatter_sim_msc", 14, {"a_low", "a_high", "b_low", "b_high"}},
    {"augmentation.scattering.dead_band",
     15,
     {"n_bands", "width_low", "width_high", "noise_std", "probability", "variation_scope"}},
    {"augmentation.scattering.batch_effect", 16, {"offset_std", "slope_std", "gain_std", "variation_scope"}},
    {"augmentation.splines.spline_smoothing", 17, {}},
    {"augmentation.splines.spline_x_perturbations",
     18,
     {"spline_degree", "perturbation_density", "perturbation_range_min", "perturbation_range_max"}},
    {"augmentation.splines.spline_y_perturbations", 19, {"spline_points", "perturbation_intensity"}},
    {"augmentation.splines.spline_x_simplification", 20, {"spline_points", "uniform"}},
    {"augmentation.splines.spline_curve_simplification", 21, {"spline_points", "uniform"}},
};

// The uniform draws whose range comes from two parameters: [low, high], or [-high, high]
// where low is null; drawn only while one of the flags is set, where a row names any.
// Lists (poly drift's coefficient bounds) pair element by element.
struct DrawRange {
  // One range to test. A method with several independent ranges has several entries, as
  // linear_drift has for its offset and its slope, and check_draw_ranges visits them in table
  // order.
  const char* method_id;
  // Null for a range symmetric about zero, where `high` alone gives both ends.
  const char* low;
  const char* high;
  // Names of on/off parameters. With both slots null the range is tested on every call; otherwise
  // one non-zero flag is enough to have it tested.
  const char* flags[2];
};

// Entries are matched by exact method id, so a method without one passes check_draw_ranges
// untouched. Some methods here go through the dispatcher and others through typed(); both reach
// the test because both run inside augment.
constexpr DrawRange kDrawRanges[] = {
    {"augmentation.drift.linear_drift", "offset_min", "offset_max", {}},
    {"augmentation.drift.linear_drift", "slope_min", "slope_max", {}},
    {"augmentation.drift.poly_drift", "coeff_min", "coeff_max", {}},
    {"augmentation.edge_artifacts.truncated_peak", "amplitude_min", "amplitude_max", {"left_edge", "right_edge"}},
    {"augmentation.edge_artifacts.truncated_peak", "width_min", "width_max", {"left_edge", "right_edge"}},
    {"augmentation.environmental.moisture", "aw_low", "aw_high", {"use_aw_range"}},
    {"augmentation.environmental.temperature", "temp_low", "temp_high", {"use_temp_range"}},
    {"augmentation.noise.spike_noise", "amplitude_min", "amplitude_max", {}},
    {"augmentation.random.random_x_op", "operator_range_min", "operator_range_max", {}},
    {"augmentation.scattering.emsc_distort", "mult_low", "mult_high", {}},
    {"augmentation.scattering.emsc_distort", "add_low", "add_high", {}},
    {"augmentation.scattering.instrument_broaden", "fwhm_low", "fwhm_high", {"use_fwhm_range"}},
    {"augmentation.scattering.particle_size", "size_range_low_um", "size_range_high_um", {"use_size_range"}},
    {"augmentation.scattering.scatter_sim_msc", "a_low", "a_high", {}},
    {"augmentation.scattering.scatter_sim_msc", "b_low", "b_high", {}},
    {"augmentation.spectral.band_perturb", "gain_lo", "gain_hi", {}},
    {"augmentation.spectral.band_perturb", "offset_lo", "offset_hi", {}},
    {"augmentation.spectral.gauss_jitter", "sigma_lo", "sigma_hi", {}},
    {"augmentation.spectral.magnitude_warp", "gain_lo", "gain_hi", {}},
    {"augmentation.spectral.unsharp_mask", "amount_lo", "amount_hi", {}},
    {"augmentation.splines.spline_x_perturbations", "perturbation_range_min", "perturbation_range_max", {}},
    {"augmentation.wavelength.local_warp", nullptr, "max_shift", {}},
    {"augmentation.wavelength.wavelength_shift", "shift_lo", "shift_hi", {}},
    {"augmentation.wavelength.wavelength_stretch", "stretch_lo", "stretch_hi", {}},
};

// 1, with a message naming the bounds, when a range the row draws from is not finite: the
// augmenter's create would refuse it without saying which.
qmx_status_t check_draw_ranges(qmx_context_s* ctx, const Params& params) {
  const char* id = detail::method_of(params);
  for (const DrawRange& r : kDrawRanges) {
    if (std::strcmp(r.method_id, id) != 0) continue;
    // Only the first slot decides whether the range is gated, so a single flag has to stand in
    // slot 0.
    const bool gated = r.flags[0] != nullptr;
    bool drawn = !gated;
    // For truncated_peak, left_edge 0 and right_edge 1 leave `drawn` true and the bounds are
    // tested; with both at 0 the entry is skipped, so unused bounds cannot refuse the call.
    for (const char* name : r.flags) drawn = drawn || (name != nullptr && flag(params, name) != 0);
    if (!drawn) continue;
    // Scalar and list parameters are read through the same accessor, so the one loop below serves
    // both amplitude_max and poly drift's coeff_max.
    const std::vector<double> high = params.get_doubles(r.high);
    const std::vector<double> low = r.low != nullptr ? params.get_doubles(r.low) : std::vector<double>{};
    for (size_t k = 0; k < high.size(); ++k) {
      // Keeps the low[k] below inside its vector when the low list is the shorter one.
      if (r.low != nullptr && k >= low.size()) break;  // lists of unequal length are refused elsewhere
      // With a null `low` the lower end is the negated high: a max_shift of 2.5 is tested as the
      // range -2.5 to 2.5.
      if (aug::draw_range_ok(r.low != nullptr ? low[k] : -high[k], high[k])) continue;
      if (r.low != nullptr) {
        // The first bad pair ends the whole check, so the message names one pair of parameters
        // even when several ranges are bad.
        core::set_errorf(ctx, "draw range from '%s' to '%s' is not finite", r.low, r.high);
      } else {
        core::set_errorf(ctx, "draw range from -'%s' to '%s' is not finite", r.high, r.high);
      }
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  return QMX_STATUS_OK;
}

// The counts a row draws per spectrum or a polynomial degree: each at most
// qmx::aug::kMaxPerRow, as the typed creates hold them.
struct RowCount {
  // Names a whole-number parameter that a single comparison can bound. Limits that depend on
  // several parameters at once go into RowReach instead.
  const char* method_id;
  const char* param;
};

// Poly drift has no entry, because its degree is not a parameter of its own but follows from the
// length of its coefficient lists; run_aug_poly_drift applies the same limit itself.
constexpr RowCount kRowCounts[] = {
    {"augmentation.noise.spike_noise", "n_spikes_max"},
    {"augmentation.scattering.dead_band", "n_bands"},
    {"augmentation.scattering.emsc_distort", "polynomial_order"},
    {"augmentation.spectral.band_mask", "n_bands_hi"},
    {"augmentation.spectral.band_perturb", "n_bands"},
    {"augmentation.spectral.local_clip", "n_regions"},
    {"augmentation.spectral.magnitude_warp", "n_control_points"},
    {"augmentation.splines.spline_y_perturbations", "spline_points"},
    {"augmentation.wavelength.local_warp", "n_control_points"},
};

// The smoothing augmenters, whose reach in columns follows from several parameters: the
// parameter to name when it passes qmx::aug::kMaxPerRow, else null.
struct RowReach {
  const char* method_id;
  // Returns the parameter name that check_row_limits prints, or null when there is nothing to
  // refuse. It is a plain function pointer, so the lambdas in the table must not capture anything.
  const char* (*over)(const Params& params, const FitInputs& inputs);
};

// A width below 1 or a sigma not above 0 is left to the create's own refusal.
const char* kernel_width_over(const Params& params, const char* sigma_max) {
  // `sigma_max` is the name of a parameter, not a value. gauss_jitter passes the upper end of its
  // sigma range and unsharp_mask its only sigma, so one test serves both.
  const int64_t width = params.get_int("kernel_width");
  const double sigma = real(params, sigma_max);
  // Null means no objection here, not that the settings are valid. Writing the test as !(sigma >
  // 0.0) also catches a NaN sigma, which a test for sigma <= 0.0 would let through to the reach
  // computation.
  if (width < 1 || !(sigma > 0.0) || aug::gauss_kernel_within_reach(width, sigma)) return nullptr;
  return "kernel_width";
}

// The settings are read again from Params and FitInputs here, apart from the runner's own locals,
// so a renamed parameter has to be changed in both places.
constexpr RowReach kRowReaches[] = {
    {"augmentation.spectral.gauss_jitter",
     [](const Params& p, const FitInputs&) { return kernel_width_over(p, "sigma_hi"); }},
    {"augmentation.spectral.unsharp_mask",
     [](const Params& p, const FitInputs&) { return kernel_width_over(p, "sigma"); }},
    {"augmentation.environmental.temperature",
     [](const Params& p, const FitInputs& in) {
       // This helper picks the parameter name itself, whereas the two kernel_width rows above can
       // only answer with a fixed one. It gets the switches as well as the values, because they
       // decide which of the values count.
       return aug::temperature_over_reach(flag(p, "use_temp_range"), flag(p, "enable_broadening"),
                                          flag(p, "region_specific"), real(p, "temperature_delta"),
                                          real(p, "temp_high"), in.axis, in.n_axis);
     }},
    {"augmentation.scattering.instrument_broaden",
     [](const Params& p, const FitInputs& in) {
       // Filled in by broaden_axis_step below; the broadening reach depends on this step as well
       // as on the width parameters.
       double d = 1.0;
       // A count of zero or less is passed on as a null axis, whatever the pointer holds. A failed
       // step computation is raised as std::bad_alloc because this callback can only return a name
       // or null; a guard such as with_context turns the exception into the out-of-memory status.
       if (!aug::broaden_axis_step(in.n_axis > 0 ? in.axis : nullptr, in.n_axis, &d)) throw std::bad_alloc();
       return aug::broaden_over_reach(flag(p, "use_fwhm_range"), real(p, "fwhm"), real(p, "fwhm_high"), d);
     }},
};

// 1, with a message naming the parameter, when a setting would make one call's work or
// memory grow past what any row needs (qmx::aug::kMaxPerRow); checked before the data are
// copied, as the typed create refuses it before anything is drawn.
qmx_status_t check_row_limits(qmx_context_s* ctx, const Params& params, const FitInputs& inputs) {
  // Both tables are scanned with this id: first the plain counts, then the computed reaches. When
  // both would refuse, the message is therefore about the count.
  const char* id = detail::method_of(params);
  // Widened once so that it matches the %lld in both messages below, whatever integer type the
  // constant has.
  const auto limit = static_cast<long long>(aug::kMaxPerRow);
  for (const RowCount& r : kRowCounts) {
    if (std::strcmp(r.method_id, id) != 0) continue;
    const int64_t n = params.get_int(r.param);
    // A value within the limit only moves on to the next entry, so a method may be given more than
    // one counted parameter.
    if (aug::within_row_limit(n)) continue;
    core::set_errorf(ctx, "augmenter '%s' takes %s up to %lld; got %lld", id, r.param, limit,
                     static_cast<long long>(n));
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  for (const RowReach& r : kRowReaches) {
    if (std::strcmp(r.method_id, id) != 0) continue;
    // The callback's answer is both the verdict and the text: a non-null name refuses the call and
    // fills the last %s.
    if (const char* name = r.over(params, inputs); name != nullptr) {
      core::set_errorf(ctx, "augmenter '%s' smooths over more than %lld columns at this %s", id, limit, name);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  return QMX_STATUS_OK;
}

// The typed applies answer 1 when finite parameters overflow into a non-finite output from
// finite input; the row names the augmenter. True when `outputs` hold a NaN or an infinity
// while every one of `inputs` is finite: the message then says exactly what happened,
// whichever refusal the status came from.
bool non_finite_from_finite(std::initializer_list<std::span<const double>> inputs,
                            std::initializer_list<std::span<const double>> outputs) noexcept {
  // std::ssize gives a signed length, so no unsigned value is passed as the count.
  const auto finite = [](std::span<const double> v) { return aug::all_finite(v.data(), std::ssize(v)); };
  // The outputs are scanned first and the inputs only when an output is bad. If an input already
  // holds a NaN, the answer is false, since a bad output then proves nothing about the parameters.
  return !std::all_of(outputs.begin(), outputs.end(), finite) && std::all_of(inputs.begin(), inputs.end(), finite);
}

// Sets the message and returns the status in one step, so that augment and augment_with_targets
// word this refusal alike.
qmx_status_t refuse_non_finite(qmx_context_s* ctx, const Params& params) noexcept {
  core::set_errorf(ctx, "augmenter '%s' produced a non-finite value from finite input", detail::method_of(params));
  return QMX_STATUS_INVALID_ARGUMENT;
}

// Reads the buffer as one run of rows * cols doubles and ignores any strides. Pass only views that
// came from contiguous_view; a strided view would yield the wrong cells. The span borrows the
// memory and must not outlive it.
std::span<const double> cells(const qmx_matrix_view_t& contiguous) noexcept {
  return {static_cast<const double*>(contiguous.data), static_cast<size_t>(contiguous.rows * contiguous.cols)};
}

// The reference points into the constant table, so it stays valid after the call. An id without a
// row means the table and the method registry disagree, which no caller's input can cause, hence
// an exception instead of a status.
const AugmentationRow& augmentation_of(const Params& params) {
  const char* id = detail::method_of(params);
  for (const AugmentationRow& row : kAugmentations) {
    if (std::strcmp(row.method_id, id) == 0) return row;
  }
  throw std::logic_error(kNoRunnerEntry);
}

// The conversion wraps modulo 2^64, so negative seeds are usable and distinct: -1 becomes
// 18446744073709551615. All the runners take their seed through here, so the same parameter means
// the same generator state on every path.
uint64_t seed_of(const Params& params) { return static_cast<uint64_t>(params.get_int("seed")); }

// A deleter type without state, so the owning pointer in typed() needs no stored function pointer,
// unlike the one in create_apply, whose destroy function varies by augmenter.
struct RngFree {
  void operator()(qmx_rng_pcg64* rng) const noexcept { qmx_rng_pcg64_destroy(rng); }
};

// Creates a typed augmenter with `create(&handle)`, applies it with `apply(handle)` and
// destroys it; the first failing status.
template <class H, class Create, class Apply>
qmx_status_t create_apply(void (*destroy)(H*), Create&& create, Apply&& apply) {
  // Starts as null so that a create that fails without writing a handle leaves nothing to destroy:
  // unique_ptr skips its deleter for null.
  H* raw = nullptr;
  const qmx_status_t s = create(&raw);
  // Ownership is taken before the status is looked at. Testing first and returning would leak a
  // handle that a failing create had already stored.
  const std::unique_ptr<H, void (*)(H*)> handle(raw, destroy);
  if (s != QMX_STATUS_OK) return s;
  // The status is computed while the handle is still owned; the augmenter is destroyed on the way
  // out, whether the apply succeeded or not.
  return apply(handle.get());
}

// The body every typed row shares: a generator from the row's seed handed to `body`.
template <class Body>
qmx_status_t typed(qmx_context_s* ctx, const Params& params, const FitInputs& inputs, qmx_method_result_s** out,
                   bool check_axis, Body&& body) {
  // Asked for by the runners that need ordered wavelengths. An absent axis passes, because only an
  // axis that is present can be out of order. The test stands before augment, so a bad axis is
  // reported ahead of any bad range or limit.
  if (check_axis && inputs.axis != nullptr) {
    bool increasing = true;
    for (int64_t j = 0; j < inputs.n_axis && increasing; ++j) {
      // The j == 0 test keeps axis[j - 1] from being read before the start. The comparison is
      // strict, so duplicates fail: for 1100, 1102, 1102 the loop stops at j = 2. A NaN or an
      // infinity fails the isfinite test wherever it stands.
      increasing = std::isfinite(inputs.axis[j]) && (j == 0 || inputs.axis[j] > inputs.axis[j - 1]);
    }
    if (!increasing) {
      set_error(ctx, "axis must hold finite, strictly increasing wavelengths in nm");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  // Captured by the lambda below, which augment calls only once the ranges and limits have passed,
  // so a refused call never creates a generator.
  const uint64_t seed = seed_of(params);
  return augment(ctx, params, inputs, out, [&](const qmx_matrix_view_t& X, const qmx_matrix_view_t& o) {
    qmx_rng_pcg64* raw = nullptr;
    if (const qmx_status_t s = qmx_rng_pcg64_create(seed, &raw); s != QMX_STATUS_OK) return s;
    // Owned here and not by the augmenter, which receives only a raw pointer to it. The bodies
    // destroy their augmenter inside create_apply before they return, so the generator outlives
    // it. Keep that order when writing a new body.
    const std::unique_ptr<qmx_rng_pcg64, RngFree> rng(raw);
    return body(rng.get(), X, o);
  });
}

// The fit inputs' axis as a 1 x count row; an absent axis gives an empty row.
qmx_matrix_view_t wavelength_view(const FitInputs& inputs) {
  // The const_cast only fits the view's pointer type; the runners pass this view as the wavelength
  // input and never as an output. Nothing is copied, so the view is valid only as long as the
  // caller's axis.
  return core::rowmajor_f64_view(const_cast<double*>(inputs.axis), 1, inputs.n_axis);
}

}  // namespace

// The frame around every augmenter that changes X alone: it tests the settings, lays X out
// contiguously, lets `apply` write into a new matrix of the same shape and stores that matrix in
// the result as "X". `*out` is written only on success, so after a failure the caller has no
// result to free. inputs.X must not be null.
qmx_status_t augment(qmx_context_s* ctx, const Params& params, const FitInputs& inputs, qmx_method_result_s** out,
                     const AugmentApply& apply) {
  // Ranges come before limits, and both before the first allocation that grows with the data, so a
  // refused setting costs nothing however large X is.
  if (const qmx_status_t s = check_draw_ranges(ctx, params); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_row_limits(ctx, params, inputs); s != QMX_STATUS_OK) return s;
  // Backing storage for contiguous_view. It is declared beside X because X may point into it and
  // is still read after `apply`, by the non-finite test.
  std::vector<double> scratch;
  const qmx_matrix_view_t X = contiguous_view(*inputs.X, scratch);
  // Each factor is widened before the multiplication, so the product is formed in size_t. The
  // cells start at zero.
  std::vector<double> augmented(static_cast<size_t>(X.rows) * static_cast<size_t>(X.cols), 0.0);
  // A view onto `augmented`, not a copy. The vector must not be resized while `o` is in use, or
  // `apply` would write to freed memory.
  const qmx_matrix_view_t o = core::rowmajor_f64_view(augmented.data(), X.rows, X.cols);
  if (const qmx_status_t s = apply(X, o); s != QMX_STATUS_OK) {
    // A null axis or a count of zero or less becomes a span of length zero, so the test below
    // never follows a null pointer.
    const size_t n_axis = inputs.axis != nullptr && inputs.n_axis > 0 ? static_cast<size_t>(inputs.n_axis) : 0;
    // Only sharpens the message of a status 1 and never turns a success into a failure. The axis
    // counts as an input because a NaN there could also spoil the output, and blaming the
    // parameters would then be false. For example, finite cells of 1e200 scaled by 1e200 overflow
    // to infinity and get this message; the same output from an X that holds a NaN goes to
    // procedure_failed.
    if (s == QMX_STATUS_INVALID_ARGUMENT && non_finite_from_finite({cells(X), {inputs.axis, n_axis}}, {augmented})) {
      return refuse_non_finite(ctx, params);
    }
    return procedure_failed(ctx, params, s);
  }
  auto result = capi::new_result();
  // The buffer is moved into the result, not copied. The shape is taken from X, whose fields are
  // unaffected by the move.
  capi::put_matrix(*result, "X", std::move(augmented), X.rows, X.cols);
  *out = result.release();
  return QMX_STATUS_OK;
}

// The counterpart of augment for methods that mix rows and so must change the targets in step with
// X. It reads inputs.y without a null test, so it is only for methods that require targets. It
// runs neither check_draw_ranges nor check_row_limits, because the mixup methods have no entries
// in those tables; a new method with a drawn range would need that check added here.
qmx_status_t augment_with_targets(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                  qmx_method_result_s** out, const AugmentTargetsApply& apply) {
  // Two buffers, because both contiguous views are in use at the same time and may each point into
  // their own.
  std::vector<double> xs, ys;
  const qmx_matrix_view_t X = contiguous_view(*inputs.X, xs);
  const qmx_matrix_view_t y = contiguous_view(*inputs.y, ys);
  std::vector<double> X_out(static_cast<size_t>(X.rows) * static_cast<size_t>(X.cols), 0.0);
  std::vector<double> y_out(static_cast<size_t>(y.rows) * static_cast<size_t>(y.cols), 0.0);
  // The engine lives on the stack and is seeded in place, so unlike typed() there is no handle to
  // create, test for failure or destroy.
  qmx_pcg64_engine engine{};
  qmx_pcg64_engine_seed(&engine, seed_of(params));
  // The kernels write to raw pointers without shapes. The outputs are sized from the same X and y
  // views that are passed in, so they fit exactly.
  if (const qmx_status_t s = apply(&engine, X, y, X_out.data(), y_out.data()); s != QMX_STATUS_OK) {
    return procedure_failed(ctx, params, s);
  }
  // Runs after a success, unlike in augment, where the same test only explains a status the apply
  // has already returned. Both matrices count together: an overflow in the targets alone refuses
  // the whole result.
  if (non_finite_from_finite({cells(X), cells(y)}, {X_out, y_out})) return refuse_non_finite(ctx, params);
  auto result = capi::new_result();
  capi::put_matrix(*result, "X", std::move(X_out), X.rows, X.cols);
  // The targets keep their own shape and are stored as "Y" beside "X", so the caller can replace
  // both together.
  capi::put_matrix(*result, "Y", std::move(y_out), y.rows, y.cols);
  *out = result.release();
  return QMX_STATUS_OK;
}

// Turns the named parameters into the flat array the numbered dispatcher expects, then runs it
// inside augment. For spike_noise with 1 to 3 spikes and amplitudes 0.1 to 0.5, the array is 1, 3,
// 0.1, 0.5 and the number is 2.
qmx_status_t run_augmentation_dispatch(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                       qmx_method_result_s** out) {
  const AugmentationRow& row = augmentation_of(params);
  std::vector<double> values;
  for (const char* name : row.params) {
    if (name == nullptr) break;
    const int32_t i = param_index(*params.spec, name);
    // A name in kAugmentations that the method's own parameter list lacks is a mismatch between
    // two tables in the program, not bad input, so it throws. Without the test the negative index
    // would be used on the parameter array below.
    if (i < 0) throw std::logic_error("augmentation parameter missing from the manifest");
    // The dispatcher takes integers as doubles and checks that they are whole int32 values.
    values.push_back(params.spec->params[i].type == QMX_METHOD_PARAM_DOUBLE ? params.get_double(name)
                                                                            : static_cast<double>(params.get_int(name)));
  }
  // The dispatcher takes the seed itself, so this path creates no generator of its own and does
  // not go through typed(), nor through its axis test.
  const uint64_t seed = seed_of(params);
  return augment(ctx, params, inputs, out, [&](const qmx_matrix_view_t& X, const qmx_matrix_view_t& o) {
    // A method without parameters, such as spline_smoothing, passes a null pointer with a count of
    // 0. `values` is captured by reference, which is sound because augment calls the lambda before
    // it returns.
    return qmx_augmentation_run(row.augmentation_id, values.empty() ? nullptr : values.data(),
                                static_cast<int32_t>(values.size()), seed, X, o);
  });
}

// The length of the coefficient lists sets the degree, and each position holds the bounds of one
// coefficient. The lists are tested here before typed(), since the create receives bare pointers
// plus the degree and cannot see how long they are.
qmx_status_t run_aug_poly_drift(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                qmx_method_result_s** out) {
  const std::vector<double> lo = params.get_doubles("coeff_min");
  const std::vector<double> hi = params.get_doubles("coeff_max");
  // Must stand before the size arithmetic below, where an empty list would give a degree of -1.
  // Equal lengths matter because one degree describes both arrays.
  if (lo.empty() || lo.size() != hi.size()) {
    set_error(ctx, "coeff_min and coeff_max must be non-empty and of equal length");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // The limit applies to the degree, which is one less than the number of values; that is why the
  // message offers kMaxPerRow + 1 values.
  if (!aug::within_row_limit(static_cast<int64_t>(lo.size()) - 1)) {
    core::set_errorf(ctx, "augmenter '%s' takes coeff_min and coeff_max of up to %lld values; got %lld",
                     detail::method_of(params), static_cast<long long>(aug::kMaxPerRow + 1),
                     static_cast<long long>(lo.size()));
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Three bounds per list give degree 2: a constant, a linear and a quadratic term.
  const int32_t degree = to_i32(static_cast<int64_t>(lo.size()) - 1);
  return typed(ctx, params, inputs, out, false, [&](qmx_rng_pcg64* rng, const qmx_matrix_view_t& X,
                                                    const qmx_matrix_view_t& o) {
    return create_apply(
        qmx_augmentation_poly_drift_destroy,
        [&](qmx_augmentation_poly_drift_s** h) {
          return qmx_augmentation_poly_drift_create(h, rng, degree, lo.data(), hi.data());
        },
        [&](qmx_augmentation_poly_drift_s* h) { return qmx_augmentation_poly_drift_apply(h, X, o); });
  });
}

// Combines several edge effects chosen by switches. Unlike particle_size and the other runners
// that hand the axis to their create, this one passes it as a matrix view to the apply.
qmx_status_t run_aug_edge_artifacts(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                    qmx_method_result_s** out) {
  // Packs four switches into one integer, one bit each: roll-off 1, stray light 2, curvature 4,
  // truncated peaks 8. Roll-off and curvature together give 5. The sum works only while each flag
  // is 0 or 1; a value of 2 would switch on its neighbour's bit.
  const int32_t flags = flag(params, "detector_roll_off") * 1 + flag(params, "stray_light") * 2 +
                        flag(params, "edge_curvature") * 4 + flag(params, "truncated_peaks") * 8;
  const int32_t detector_model = i32(params, "detector_model");
  const double overall_strength = real(params, "overall_strength");
  const qmx_matrix_view_t w = wavelength_view(inputs);
  // The `true` asks typed() for the ordered-axis test, so the wavelengths in `w` are finite and
  // strictly increasing by the time the body runs, or else absent.
  return typed(ctx, params, inputs, out, true, [&](qmx_rng_pcg64* rng, const qmx_matrix_view_t& X,
                                                   const qmx_matrix_view_t& o) {
    return create_apply(
        qmx_augmentation_edge_artifacts_destroy,
        [&](qmx_augmentation_edge_artifacts_s** h) {
          return qmx_augmentation_edge_artifacts_create(h, rng, flags, detector_model, overall_strength);
        },
        [&](qmx_augmentation_edge_artifacts_s* h) { return qmx_augmentation_edge_artifacts_apply(h, X, w, o); });
  });
}

qmx_status_t run_aug_stray_light(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                 qmx_method_result_s** out) {
  const int32_t include_peak_truncation = flag(params, "include_peak_truncation");
  const double fraction = real(params, "stray_light_fraction");
  const double enhancement = real(params, "edge_enhancement");
  const double width = real(params, "edge_width");
  return typed(ctx, params, inputs, out, false, [&](qmx_rng_pcg64* rng, const qmx_matrix_view_t& X,
                                                    const qmx_matrix_view_t& o) {
    // The row takes no axis: the kernel sees the column indices as wavelengths.
    std::vector<double> index(static_cast<size_t>(X.cols));
    for (size_t j = 0; j < index.size(); ++j) index[j] = static_cast<double>(j);
    const qmx_matrix_view_t w = core::rowmajor_f64_view(index.data(), 1, X.cols);
    return create_apply(
        qmx_augmentation_stray_light_destroy,
        [&](qmx_augmentation_stray_light_s** h) {
          // Three doubles in a row: exchanging two of them compiles without a warning, so keep
          // this order in step with the create's declaration.
          return qmx_augmentation_stray_light_create(h, rng, fraction, enhancement, width, include_peak_truncation);
        },
        [&](qmx_augmentation_stray_light_s* h) { return qmx_augmentation_stray_light_apply(h, X, w, o); });
  });
}

qmx_status_t run_aug_detector_rolloff(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                      qmx_method_result_s** out) {
  const int32_t detector_model = i32(params, "detector_model");
  const int32_t baseline = flag(params, "include_baseline_distortion");
  const double strength = real(params, "effect_strength");
  const double noise = real(params, "noise_amplification");
  const qmx_matrix_view_t w = wavelength_view(inputs);
  // The axis is tested for order here, though it is used only by the apply. The settings go to the
  // create, and the wavelengths arrive with the data.
  return typed(ctx, params, inputs, out, true, [&](qmx_rng_pcg64* rng, const qmx_matrix_view_t& X,
                                                   const qmx_matrix_view_t& o) {
    return create_apply(
        qmx_augmentation_detector_rolloff_destroy,
        [&](qmx_augmentation_detector_rolloff_s** h) {
          return qmx_augmentation_detector_rolloff_create(h, rng, detector_model, strength, noise, baseline);
        },
        [&](qmx_augmentation_detector_rolloff_s* h) { return qmx_augmentation_detector_rolloff_apply(h, X, w, o); });
  });
}

qmx_status_t run_aug_truncated_peak(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                    qmx_method_result_s** out) {
  // These two switches also gate both truncated_peak entries in kDrawRanges: with both off, the
  // amplitude and width bounds are not tested before the create sees them.
  const int32_t left = flag(params, "left_edge");
  const int32_t right = flag(params, "right_edge");
  const double probability = real(params, "peak_probability");
  const double amplitude_min = real(params, "amplitude_min");
  const double amplitude_max = real(params, "amplitude_max");
  const double width_min = real(params, "width_min");
  const double width_max = real(params, "width_max");
  const qmx_matrix_view_t w = wavelength_view(inputs);
  // The axis is passed on without the strictly increasing test. Changing this to true would start
  // refusing calls with, say, a descending axis that now reach the apply.
  return typed(ctx, params, inputs, out, false, [&](qmx_rng_pcg64* rng, const qmx_matrix_view_t& X,
                                                    const qmx_matrix_view_t& o) {
    return create_apply(
        qmx_augmentation_truncated_peak_destroy,
        [&](qmx_augmentation_truncated_peak_s** h) {
          return qmx_augmentation_truncated_peak_create(h, rng, probability, amplitude_min, amplitude_max, width_min,
                                                        width_max, left, right);
        },
        [&](qmx_augmentation_truncated_peak_s* h) { return qmx_augmentation_truncated_peak_apply(h, X, w, o); });
  });
}

qmx_status_t run_aug_edge_curvature(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                    qmx_method_result_s** out) {
  const int32_t type = i32(params, "curvature_type");
  const double strength = real(params, "curvature_strength");
  const double asymmetry = real(params, "asymmetry");
  const double focus = real(params, "edge_focus");
  const qmx_matrix_view_t w = wavelength_view(inputs);
  return typed(ctx, params, inputs, out, false, [&](qmx_rng_pcg64* rng, const qmx_matrix_view_t& X,
                                                    const qmx_matrix_view_t& o) {
    return create_apply(
        qmx_augmentation_edge_curvature_destroy,
        [&](qmx_augmentation_edge_curvature_s** h) {
          // The create takes strength before type, the reverse of the order in which they are read
          // above. Swapped arguments would still compile, as int32_t and double convert into each
          // other.
          return qmx_augmentation_edge_curvature_create(h, rng, strength, type, asymmetry, focus);
        },
        [&](qmx_augmentation_edge_curvature_s* h) { return qmx_augmentation_edge_curvature_apply(h, X, w, o); });
  });
}

qmx_status_t run_aug_particle_size(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                   qmx_method_result_s** out) {
  const int32_t use_range = flag(params, "use_size_range");
  const int32_t path_length = flag(params, "include_path_length");
  const double mean = real(params, "mean_size_um");
  const double variation = real(params, "size_variation_um");
  const double low = real(params, "size_range_low_um");
  const double high = real(params, "size_range_high_um");
  const double reference = real(params, "reference_size_um");
  const double exponent = real(params, "wavelength_exponent");
  const double strength = real(params, "size_effect_strength");
  const double sensitivity = real(params, "path_length_sensitivity");
  // The axis is handed to the create as a pointer and a count, so the ordered-axis test in typed()
  // has to come first, and the apply needs only X and the output.
  return typed(ctx, params, inputs, out, true, [&](qmx_rng_pcg64* rng, const qmx_matrix_view_t& X,
                                                   const qmx_matrix_view_t& o) {
    return create_apply(
        qmx_augmentation_particle_size_destroy,
        [&](qmx_augmentation_particle_size_s** h) {
          // The size bounds are passed even when use_range is 0. In that case check_draw_ranges
          // has skipped them, so any check on them is left to the create.
          return qmx_augmentation_particle_size_create(h, rng, mean, variation, use_range, low, high, reference,
                                                       exponent, strength, path_length, sensitivity, inputs.axis,
                                                       inputs.n_axis);
        },
        [&](qmx_augmentation_particle_size_s* h) { return qmx_augmentation_particle_size_apply(h, X, o); });
  });
}

qmx_status_t run_aug_moisture(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                              qmx_method_result_s** out) {
  const int32_t use_range = flag(params, "use_aw_range");
  const int32_t shift = flag(params, "enable_shift");
  const int32_t intensity = flag(params, "enable_intensity");
  const double delta = real(params, "water_activity_delta");
  const double aw_low = real(params, "aw_low");
  const double aw_high = real(params, "aw_high");
  const double reference = real(params, "reference_water_activity");
  const double free_water = real(params, "free_water_fraction");
  const double bound_shift = real(params, "bound_water_shift");
  const double content = real(params, "moisture_content");
  // The pointer in inputs.axis is read inside the body, during the create; it is borrowed from the
  // caller, who must keep it alive until this runner returns.
  return typed(ctx, params, inputs, out, true, [&](qmx_rng_pcg64* rng, const qmx_matrix_view_t& X,
                                                   const qmx_matrix_view_t& o) {
    return create_apply(
        qmx_augmentation_moisture_destroy,
        [&](qmx_augmentation_moisture_s** h) {
          // Two switches stand near the end, just before the axis, while use_range comes early,
          // between doubles. Match the positions against the declaration when adding a parameter.
          return qmx_augmentation_moisture_create(h, rng, delta, use_range, aw_low, aw_high, reference, free_water,
                                                  bound_shift, content, shift, intensity, inputs.axis, inputs.n_axis);
        },
        [&](qmx_augmentation_moisture_s* h) { return qmx_augmentation_moisture_apply(h, X, o); });
  });
}

qmx_status_t run_aug_temperature(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                 qmx_method_result_s** out) {
  const int32_t use_range = flag(params, "use_temp_range");
  const int32_t shift = flag(params, "enable_shift");
  const int32_t intensity = flag(params, "enable_intensity");
  const int32_t broadening = flag(params, "enable_broadening");
  const double delta = real(params, "temperature_delta");
  const double low = real(params, "temp_low");
  const double high = real(params, "temp_high");
  const int32_t region_specific = flag(params, "region_specific");
  // By the time the body runs, augment has already applied the temperature entry in kRowReaches,
  // which reads the same parameters by name. A change to how they combine into a broadening width
  // belongs there too.
  return typed(ctx, params, inputs, out, true, [&](qmx_rng_pcg64* rng, const qmx_matrix_view_t& X,
                                                   const qmx_matrix_view_t& o) {
    return create_apply(
        qmx_augmentation_temperature_destroy,
        [&](qmx_augmentation_temperature_s** h) {
          return qmx_augmentation_temperature_create(h, rng, delta, use_range, low, high, shift, intensity, broadening,
                                                     region_specific, inputs.axis, inputs.n_axis);
        },
        [&](qmx_augmentation_temperature_s* h) { return qmx_augmentation_temperature_apply(h, X, o); });
  });
}

// The smoothing reach is worked out from the axis step in kRowReaches before this body runs, so an
// extreme fwhm is refused before X is copied.
qmx_status_t run_aug_instrument_broaden(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                        qmx_method_result_s** out) {
  const int32_t use_range = flag(params, "use_fwhm_range");
  const int32_t scope = i32(params, "variation_scope");
  const double fwhm = real(params, "fwhm");
  const double low = real(params, "fwhm_low");
  const double high = real(params, "fwhm_high");
  // No ordered-axis test is asked for, although the axis takes part both in the create and in the
  // reach check.
  return typed(ctx, params, inputs, out, false, [&](qmx_rng_pcg64* rng, const qmx_matrix_view_t& X,
                                                    const qmx_matrix_view_t& o) {
    return create_apply(
        qmx_augmentation_instrument_broaden_destroy,
        [&](qmx_augmentation_instrument_broaden_s** h) {
          return qmx_augmentation_instrument_broaden_create(h, rng, fwhm, use_range, low, high, scope, inputs.axis,
                                                            inputs.n_axis);
        },
        [&](qmx_augmentation_instrument_broaden_s* h) { return qmx_augmentation_instrument_broaden_apply(h, X, o); });
  });
}

qmx_status_t run_aug_emsc_distort(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                  qmx_method_result_s** out) {
  // Bounded by kRowCounts before the body runs. The multiplicative and the additive ranges are
  // each tested on every call, as neither has a flag.
  const int32_t order = i32(params, "polynomial_order");
  const double mult_low = real(params, "mult_low");
  const double mult_high = real(params, "mult_high");
  const double add_low = real(params, "add_low");
  const double add_high = real(params, "add_high");
  const double strength = real(params, "polynomial_strength");
  const double correlation = real(params, "correlation");
  return typed(ctx, params, inputs, out, false, [&](qmx_rng_pcg64* rng, const qmx_matrix_view_t& X,
                                                    const qmx_matrix_view_t& o) {
    return create_apply(
        qmx_augmentation_emsc_distort_destroy,
        [&](qmx_augmentation_emsc_distort_s** h) {
          return qmx_augmentation_emsc_distort_create(h, rng, mult_low, mult_high, add_low, add_high, order, strength,
                                                      correlation, inputs.axis, inputs.n_axis);
        },
        [&](qmx_augmentation_emsc_distort_s* h) { return qmx_augmentation_emsc_distort_apply(h, X, o); });
  });
}

qmx_status_t run_aug_magnitude_warp(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                    qmx_method_result_s** out) {
  const int32_t n_control_points = i32(params, "n_control_points");
  const double gain_lo = real(params, "gain_lo");
  const double gain_hi = real(params, "gain_hi");
  return typed(ctx, params, inputs, out, false, [&](qmx_rng_pcg64* rng, const qmx_matrix_view_t& X,
                                                    const qmx_matrix_view_t& o) {
    return create_apply(
        qmx_augmentation_magnitude_warp_destroy,
        [&](qmx_augmentation_magnitude_warp_s** h) {
          // The control-point count has passed kRowCounts and the gain range has passed
          // kDrawRanges by now; this call adds the axis, as borrowed pointer and count.
          return qmx_augmentation_magnitude_warp_create(h, rng, n_control_points, gain_lo, gain_hi, inputs.axis,
                                                        inputs.n_axis);
        },
        [&](qmx_augmentation_magnitude_warp_s* h) { return qmx_augmentation_magnitude_warp_apply(h, X, o); });
  });
}

qmx_status_t run_aug_local_warp(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                qmx_method_result_s** out) {
  const int32_t n_control_points = i32(params, "n_control_points");
  // A single magnitude, not a pair: kDrawRanges treats it as a shift in either direction.
  const double max_shift = real(params, "max_shift");
  return typed(ctx, params, inputs, out, false, [&](qmx_rng_pcg64* rng, const qmx_matrix_view_t& X,
                                                    const qmx_matrix_view_t& o) {
    return create_apply(
        qmx_augmentation_local_warp_destroy,
        [&](qmx_augmentation_local_warp_s** h) {
          return qmx_augmentation_local_warp_create(h, rng, n_control_points, max_shift, inputs.axis, inputs.n_axis);
        },
        [&](qmx_augmentation_local_warp_s* h) { return qmx_augmentation_local_warp_apply(h, X, o); });
  });
}

qmx_status_t run_aug_wavelength_stretch(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                        qmx_method_result_s** out) {
  const double lo = real(params, "stretch_lo");
  const double hi = real(params, "stretch_hi");
  // The lambda captures `lo` and `hi` by reference. They are locals of this function, which is
  // sound because typed() runs the body before returning and stores it nowhere.
  return typed(ctx, params, inputs, out, false, [&](qmx_rng_pcg64* rng, const qmx_matrix_view_t& X,
                                                    const qmx_matrix_view_t& o) {
    return create_apply(
        qmx_augmentation_wavelength_stretch_destroy,
        [&](qmx_augmentation_wavelength_stretch_s** h) {
          return qmx_augmentation_wavelength_stretch_create(h, rng, lo, hi, inputs.axis, inputs.n_axis);
        },
        [&](qmx_augmentation_wavelength_stretch_s* h) { return qmx_augmentation_wavelength_stretch_apply(h, X, o); });
  });
}

qmx_status_t run_aug_wavelength_shift(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                      qmx_method_result_s** out) {
  const double lo = real(params, "shift_lo");
  const double hi = real(params, "shift_hi");
  return typed(ctx, params, inputs, out, false, [&](qmx_rng_pcg64* rng, const qmx_matrix_view_t& X,
                                                    const qmx_matrix_view_t& o) {
    return create_apply(
        qmx_augmentation_wavelength_shift_destroy,
        [&](qmx_augmentation_wavelength_shift_s** h) {
          // Takes the same argument types in the same order as the stretch create above, so only
          // the function name tells the two calls apart. Check it when copying one runner from the
          // other.
          return qmx_augmentation_wavelength_shift_create(h, rng, lo, hi, inputs.axis, inputs.n_axis);
        },
        [&](qmx_augmentation_wavelength_shift_s* h) { return qmx_augmentation_wavelength_shift_apply(h, X, o); });
  });
}

qmx_status_t run_aug_mixup(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                           qmx_method_result_s** out) {
  const double alpha = real(params, "alpha");
  return augment_with_targets(ctx, params, inputs, out,
                              [&](qmx_rng_pcg64* rng, const qmx_matrix_view_t& X, const qmx_matrix_view_t& y,
                                  double* X_out, double* y_out) -> qmx_status_t {
                                // The state is freed when the lambda returns, before
                                // augment_with_targets tests or stores the output, so nothing in
                                // the result may point into it.
                                const std::unique_ptr<qmx_aug_mixup_state, void (*)(qmx_aug_mixup_state*)> state(
                                    qmx_aug_mixup_state_new(alpha), qmx_aug_mixup_state_free);
                                // The constructor reports failure only as null, without a status,
                                // so every such failure is passed on as an invalid argument.
                                if (state == nullptr) return QMX_STATUS_INVALID_ARGUMENT;
                                // One row count serves both matrices, so y must have as many rows
                                // as X; a shorter y would be read past its end. Only the column
                                // counts are passed separately.
                                return qmx_aug_mixup_apply_impl(state.get(), rng, static_cast<const double*>(X.data),
                                                                X.rows, X.cols, static_cast<const double*>(y.data),
                                                                y.cols, X_out, y_out);
                              });
}

// Differs from run_aug_mixup in the extra neighbour count and in the state and kernel it calls;
// buffers, seeding and the non-finite test are shared through augment_with_targets.
qmx_status_t run_aug_local_mixup(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                 qmx_method_result_s** out) {
  const double alpha = real(params, "alpha");
  const int32_t k_neighbors = i32(params, "k_neighbors");
  return augment_with_targets(
      ctx, params, inputs, out,
      [&](qmx_rng_pcg64* rng, const qmx_matrix_view_t& X, const qmx_matrix_view_t& y, double* X_out,
          double* y_out) -> qmx_status_t {
        // The neighbour count goes first and alpha second. Swapped, they would still compile, with
        // alpha truncated to an integer: 0.4 would become 0 neighbours.
        const std::unique_ptr<qmx_aug_local_mixup_state, void (*)(qmx_aug_local_mixup_state*)> state(
            qmx_aug_local_mixup_state_new(k_neighbors, alpha), qmx_aug_local_mixup_state_free);
        if (state == nullptr) return QMX_STATUS_INVALID_ARGUMENT;
        return qmx_aug_local_mixup_apply_impl(state.get(), rng, static_cast<const double*>(X.data), X.rows, X.cols,
                                              static_cast<const double*>(y.data), y.cols, X_out, y_out);
      });
}

}  // namespace qmx::estimator

// The thirty stateless transform adapters: each factory only says how its parameters reach
// the kernel's create, in the row's parameter order, and which width the kernel produces.
#include "estimator/transform_adapters.hpp"

#include <algorithm>

#include "estimator/adapter_params.hpp"
#include "estimator/stateless_transform.hpp"
#include "numerics/penalised_solve.hpp"
#include "numerics/savgol_weights.hpp"
#include "preprocessing/beads.hpp"
#include "preprocessing/gaussian.hpp"
#include "preprocessing/pls_baselines.hpp"
#include "preprocessing/savitzky_golay.hpp"
#include "preprocessing/typed_entries.hpp"
#include "virazo/transform_baseline.h"
#include "virazo/transform_conversion.h"
#include "virazo/transform_derivative.h"
#include "virazo/transform_resampling.h"
#include "virazo/transform_scaling.h"
#include "virazo/transform_scatter.h"
#include "virazo/transform_wavelet.h"

namespace qmx::estimator {

using namespace params;

// ---- Baseline corrections ------------------------------------------------------------

namespace {

// The penalised baselines' create refuses a lam (or IAsLS's lam_1) whose penalty is not
// finite; the message names it.
std::function<void(qmx_context_s*, const Params&)> explain_penalty(bool has_lam_1) {
  // has_lam_1 is captured by value because the returned callable outlives this call; a reference
  // would dangle by the time a refused create is explained.
  return [has_lam_1](qmx_context_s* ctx, const Params& p) {
    const double lam = real(p, "lam");
    // Rows without lam_1 use 0.0 instead of looking up a name they do not have, so the pair test
    // below then depends on lam alone.
    const double lam_1 = has_lam_1 ? real(p, "lam_1") : 0.0;
    // A finite penalty means create refused something else, such as max_iter or tol. Returning
    // without a message keeps this helper from blaming lam for it.
    if (qmx::pp::penalty_finite(lam, lam_1)) return;
    // lam is tested again with lam_1 taken out. If it passes alone, lam_1 broke the pair and is
    // named; if it fails alone, lam is named, even when lam_1 would fail too.
    set_error_named(ctx, "penalty matrix is not finite for parameter",
                    qmx::pp::penalty_finite(lam, 0.0) ? "lam_1" : "lam");
  };
}

}  // namespace

// The braces fill the adapter's slots by position: create, transform, destroy, output width,
// state-size check, explanation of a refused create, message for a numerical failure, and a check
// of the handle against the column count. The two empty braces here mean that the width stays the
// input width and that no size is checked beforehand. They have to stay, since without them the
// explanation would land in the wrong slot.
std::unique_ptr<Adapter> make_tr_airpls(const MethodSpec&) {
  return make_stateless<qmx_pp_airpls_handle_t>({
      [](qmx_pp_airpls_handle_t** out, const Params& p) {
        // Parameters are looked up by name but passed by position, so a renamed parameter must
        // change here and in its registry row together.
        return qmx_transform_airpls_create(out, real(p, "lam"), i32(p, "max_iter"), real(p, "tol"));
      },
      qmx_transform_airpls_transform_result, qmx_transform_airpls_destroy, {}, {}, explain_penalty(false),
      "airPLS baseline failed: penalised system is singular to working precision (weights too graded or lam "
      "too large), or the baseline or corrected values overflow"});
}

// Uses the same slots as airPLS with its own handle type, so the compiler rejects an airPLS
// transform or destroy pasted in here.
std::unique_ptr<Adapter> make_tr_arpls(const MethodSpec&) {
  return make_stateless<qmx_pp_arpls_handle_t>({
      [](qmx_pp_arpls_handle_t** out, const Params& p) {
        // The three values have the same names and order as for airPLS, yet each method has its
        // own create, and a change to one signature does not reach the other.
        return qmx_transform_arpls_create(out, real(p, "lam"), i32(p, "max_iter"), real(p, "tol"));
      },
      qmx_transform_arpls_transform_result, qmx_transform_arpls_destroy, {}, {}, explain_penalty(false),
      "arPLS baseline failed: penalised system is singular to working precision (weights too graded or lam "
      "too large), or the baseline or corrected values overflow"});
}

// explain_penalty(false) fits because lam is the only penalty here; p is no part of that test, so
// a refused p leaves no penalty message.
std::unique_ptr<Adapter> make_tr_asls(const MethodSpec&) {
  return make_stateless<qmx_pp_asls_handle_t>({
      [](qmx_pp_asls_handle_t** out, const Params& p) {
        // lam and p are both doubles, so swapping them would compile and quietly fit a different
        // baseline.
        return qmx_transform_asls_create(out, real(p, "lam"), real(p, "p"), i32(p, "max_iter"), real(p, "tol"));
      },
      qmx_transform_asls_transform_result, qmx_transform_asls_destroy, {}, {}, explain_penalty(false),
      "AsLS baseline failed: penalised system is singular to working precision (weights too graded or lam "
      "too large), or the baseline or corrected values overflow"});
}

// Has its own explanation instead of explain_penalty, because three penalties can each be at fault
// and the kernel's own check returns the name to report.
std::unique_ptr<Adapter> make_tr_beads(const MethodSpec&) {
  return make_stateless<qmx_pp_beads_handle_t>({
      [](qmx_pp_beads_handle_t** out, const Params& p) {
        // Three doubles of one kind follow each other; their order must match both create and the
        // overflow check below, or the message would name the wrong penalty.
        return qmx_transform_beads_create(out, real(p, "lam_0"), real(p, "lam_1"), real(p, "lam_2"),
                                          i32(p, "max_iter"), real(p, "tol"));
      },
      qmx_transform_beads_transform_result, qmx_transform_beads_destroy, {}, {},
      [](qmx_context_s* ctx, const Params& p) {
        // Its create refuses a lam_0, lam_1 or lam_2 whose majorised system can overflow.
        const char* name = qmx::pp::beads_penalty_overflow(real(p, "lam_0"), real(p, "lam_1"), real(p, "lam_2"));
        // A null name means that none of the three penalties caused the refusal, so no message is
        // set here.
        if (name != nullptr) set_error_named(ctx, "penalty matrix is not finite for parameter", name);
      },
      qmx::numerics::kPenalisedSystemSingular});
}

// The list stops after the empty width slot: the output is as wide as the input, and there is no
// size check, explanation or failure message of its own.
std::unique_ptr<Adapter> make_tr_detrend(const MethodSpec&) {
  return make_stateless<qmx_pp_detrend_handle_t>({
      [](qmx_pp_detrend_handle_t** out, const Params& p) {
        // polyorder is narrowed to 32 bits here; its range is left to create, as no explanation is
        // supplied for a refused value.
        return qmx_transform_detrend_create(out, i32(p, "polyorder"));
      },
      qmx_transform_detrend_transform_result, qmx_transform_detrend_destroy, {}});
}

// Passes true to explain_penalty because this row has a lam_1. With false, a refusal caused by
// lam_1 would find lam finite and leave no message naming it.
std::unique_ptr<Adapter> make_tr_iasls(const MethodSpec&) {
  return make_stateless<qmx_pp_iasls_handle_t>({
      [](qmx_pp_iasls_handle_t** out, const Params& p) {
        // lam_1 comes third, after p and not next to lam. The doubles lam, p and lam_1 and the
        // integers polyorder, diff_order and max_iter are each interchangeable to the compiler, so
        // only the order written here keeps them apart.
        return qmx_transform_iasls_create_ex(out, real(p, "lam"), real(p, "p"), real(p, "lam_1"), i32(p, "polyorder"),
                                             i32(p, "diff_order"), i32(p, "max_iter"), real(p, "tol"));
      },
      qmx_transform_iasls_transform_result, qmx_transform_iasls_destroy, {}, {}, explain_penalty(true),
      "IAsLS baseline failed: penalised system is singular to working precision (weights too graded or lam "
      "too large), or the baseline or corrected values overflow"});
}

// Unlike the penalised baselines, this one has no lam, so there is no penalty to explain and the
// list ends at the width slot.
std::unique_ptr<Adapter> make_tr_imodpoly(const MethodSpec&) {
  return make_stateless<qmx_pp_imodpoly_handle_t>({
      [](qmx_pp_imodpoly_handle_t** out, const Params& p) {
        // polyorder and max_iter are both 32-bit integers, so a swap would compile and turn the
        // iteration limit into a polynomial degree.
        return qmx_transform_imodpoly_create(out, i32(p, "polyorder"), i32(p, "max_iter"), real(p, "tol"));
      },
      qmx_transform_imodpoly_transform_result, qmx_transform_imodpoly_destroy, {}});
}

// Differs from the imodpoly factory only in its handle type and kernel functions; parameters and
// slots are the same.
std::unique_ptr<Adapter> make_tr_modpoly(const MethodSpec&) {
  return make_stateless<qmx_pp_modpoly_handle_t>({
      [](qmx_pp_modpoly_handle_t** out, const Params& p) {
        // Takes the same order as imodpoly: degree, iteration limit, tolerance.
        return qmx_transform_modpoly_create(out, i32(p, "polyorder"), i32(p, "max_iter"), real(p, "tol"));
      },
      qmx_transform_modpoly_transform_result, qmx_transform_modpoly_destroy, {}});
}

// Both parameters are half widths, yet the output keeps the input width, hence the empty width
// slot.
std::unique_ptr<Adapter> make_tr_rolling_ball(const MethodSpec&) {
  return make_stateless<qmx_pp_rolling_ball_handle_t>({
      [](qmx_pp_rolling_ball_handle_t** out, const Params& p) {
        // half_window must come before smooth_half_window; both are 32-bit integers, so the
        // compiler would accept them reversed.
        return qmx_transform_rolling_ball_create(out, i32(p, "half_window"), i32(p, "smooth_half_window"));
      },
      qmx_transform_rolling_ball_transform_result, qmx_transform_rolling_ball_destroy, {}});
}

// The single parameter goes straight to create, and the output has one column for each input
// column.
std::unique_ptr<Adapter> make_tr_snip(const MethodSpec&) {
  return make_stateless<qmx_pp_snip_handle_t>({
      [](qmx_pp_snip_handle_t** out, const Params& p) {
        // The value is an upper bound on a half window, not a full window length, and is passed on
        // without conversion.
        return qmx_transform_snip_create(out, i32(p, "max_half_window"));
      },
      qmx_transform_snip_transform_result, qmx_transform_snip_destroy, {}});
}

// ---- Derivatives and smoothing -------------------------------------------------------

std::unique_ptr<Adapter> make_tr_first_derivative(const MethodSpec&) {
  // The derivative keeps the input width, so the width slot is empty and edge columns are not
  // dropped.
  return make_stateless<qmx_pp_first_derivative_handle_t>({
      [](qmx_pp_first_derivative_handle_t** out, const Params& p) {
        // delta is a double and edge_order an integer. A swap would convert implicitly instead of
        // failing to compile, so keep this order.
        return qmx_transform_first_derivative_create(out, real(p, "delta"), i32(p, "edge_order"));
      },
      qmx_transform_first_derivative_transform_result, qmx_transform_first_derivative_destroy, {}});
}

// Has its own kernel and handle; it is not built by applying the first-derivative adapter twice.
std::unique_ptr<Adapter> make_tr_second_derivative(const MethodSpec&) {
  return make_stateless<qmx_pp_second_derivative_handle_t>({
      [](qmx_pp_second_derivative_handle_t** out, const Params& p) {
        // Takes the same pair, in the same order, as the first derivative.
        return qmx_transform_second_derivative_create(out, real(p, "delta"), i32(p, "edge_order"));
      },
      qmx_transform_second_derivative_transform_result, qmx_transform_second_derivative_destroy, {}});
}

// The width slot is empty here as well: segment and gap do not shorten the row.
std::unique_ptr<Adapter> make_tr_norris_williams(const MethodSpec&) {
  return make_stateless<qmx_pp_norris_williams_handle_t>({
      [](qmx_pp_norris_williams_handle_t** out, const Params& p) {
        // segment, gap and derivative_order are three integers in a row, and delta comes last,
        // whereas the two derivative factories above put it first.
        return qmx_transform_norris_williams_create(out, i32(p, "segment"), i32(p, "gap"), i32(p, "derivative_order"),
                                                    real(p, "delta"));
      },
      qmx_transform_norris_williams_transform_result, qmx_transform_norris_williams_destroy, {}});
}

// The mode choices are in the filter's own numbering (0 mirror ... 4 interp), which is not
// the Gaussian filter's.
std::unique_ptr<Adapter> make_tr_savitzky_golay(const MethodSpec&) {
  // Fills the later slots too. The size check can refuse with a status, while the explanation and
  // the width check return nothing and can only word a refusal. The nullptr leaves the
  // numerical-failure message unset and keeps the width check in its position.
  return make_stateless<qmx_pp_savgol_handle_t>({
      [](qmx_pp_savgol_handle_t** out, const Params& p) {
        // mode goes through choice, which yields the filter's own number; the other integers are
        // narrowed with i32.
        return qmx_transform_savitzky_golay_create(out, i32(p, "window_length"), i32(p, "polyorder"), i32(p, "deriv"),
                                                   real(p, "delta"), choice(p, "mode"), real(p, "cval"));
      },
      qmx_transform_savitzky_golay_transform_result, qmx_transform_savitzky_golay_destroy, {},
      // The most the state takes while it is made: its weights, edge fit and the work space of
      // its solves. Other 32-bit parameters are refused by create itself before any
      // allocation (beyond the work budget, with its message); a wider window could not even
      // hold its weights.
      [](qmx_context_s* ctx, const Params& p) {
        // Read as 64-bit values, so a window beyond 32 bits can be measured against the size limit
        // below instead of failing while it is narrowed.
        const int64_t window = p.get_int("window_length");
        const int64_t degree = p.get_int("polyorder");
        // For such a window the weights alone decide. A window of 2^31 means 2^31 doubles of 8
        // bytes, or 16 GiB, before the edge fit and work space are counted.
        if (window > INT32_MAX) return check_import_table(ctx, "window_length", doubles_bytes(count(p, "window_length")));
        // Returning OK does not mean that the parameters are valid, only that size is no reason to
        // refuse them; create still rejects them with its own message. From here on the degree is
        // below the window and the window is at most INT32_MAX.
        if (degree >= window || !qmx::numerics::savgol_parameters_served(window, degree)) return QMX_STATUS_OK;
        // Any derivative above the degree makes the same state.
        const int64_t deriv = std::min<int64_t>(p.get_int("deriv"), degree + 1);
        // The casts cannot overflow at the top: degree + 1 is at most the window, which fits in 32
        // bits, and deriv was capped there. With degree 2, derivatives 3, 4 and 100 are all sized
        // as 3.
        const int64_t bytes = qmx::pp::savgol_state_bytes(static_cast<int32_t>(window), static_cast<int32_t>(degree),
                                                          static_cast<int32_t>(deriv), choice(p, "mode"));
        // A valid window whose state is too large for this context: the limit refuses it, not
        // the value.
        if (static_cast<uint64_t>(bytes) <= state_size_limit(ctx)) return QMX_STATUS_OK;
        // Sets its own text because the limit applies to the whole state, not to one named
        // parameter as in check_import_table.
        set_error(ctx, "QMXE Savitzky-Golay state exceeds the context state-size limit");
        return QMX_STATUS_CORRUPT_BUFFER;
      },
      // Create refuses, before any work, a degree whose weights cannot be computed accurately
      // or whose solves would pass the work budget, whatever the derivative; the message names
      // the window and degree.
      [](qmx_context_s* ctx, const Params& p) {
        const int32_t window = i32(p, "window_length");
        const int32_t degree = i32(p, "polyorder");
        // deriv is read only for the range test below. The degree check does not take it, so with
        // a negative deriv its message could blame a degree that is not at fault.
        const int32_t deriv = i32(p, "deriv");
        // Other bad values keep the generic message.
        if (window < 1 || degree < 0 || degree >= window || deriv < 0) return;
        (void)qmx::numerics::check_savgol_degree(ctx, "", window, degree);
      },
      nullptr,
      // Every edge mode needs one whole window inside the row.
      [](qmx_context_s* ctx, const qmx_pp_savgol_handle_t* handle, int64_t cols) {
        // Taken from the built handle's state, since this callback receives the handle and the
        // column count but no Params.
        const int32_t window = handle->state->window_length;
        // Equality is enough: a window of 11 fits a row of 11 columns, while 10 columns get the
        // message.
        if (cols >= window) return;
        core::set_errorf(ctx, "Savitzky-Golay window_length (%d) must be <= X cols (%lld)", window,
                         static_cast<long long>(cols));
      }});
}

// The mode choices are in the Gaussian filter's numbering (0 reflect ... 3 mirror, 4 wrap).
std::unique_ptr<Adapter> make_tr_gaussian(const MethodSpec&) {
  // Fills the slots up to the explanation. The size check covers radii the kernel accepts; the
  // explanation covers orders and radii it does not.
  return make_stateless<qmx_pp_gaussian_handle_t>({
      [](qmx_pp_gaussian_handle_t** out, const Params& p) {
        // cval and truncate are neighbouring doubles after the mode; swapped, they would compile
        // but change both the padding value and the kernel's reach.
        return qmx_transform_gaussian_create(out, real(p, "sigma"), i32(p, "order"), choice(p, "mode"),
                                             real(p, "cval"), real(p, "truncate"));
      },
      qmx_transform_gaussian_transform_result, qmx_transform_gaussian_destroy, {},
      // The 2 * radius + 1 weights, radius = floor(truncate * sigma + 0.5).
      [](qmx_context_s* ctx, const Params& p) {
        // Filled by gaussian_radius and used only when that call returns true.
        int32_t radius = 0;
        // A radius beyond the work limit is refused by create itself.
        if (!qmx::pp::gaussian_radius(real(p, "sigma"), real(p, "truncate"), &radius)) return QMX_STATUS_OK;
        // Widened to 64 bits before doubling, because twice a large 32-bit radius would overflow.
        // With sigma 2 and truncate 4 the radius is floor(8.5) = 8, giving 17 weights or 136
        // bytes. The check reports sigma, although truncate shapes the radius just as much.
        return check_import_table(ctx, "sigma", doubles_bytes(2 * static_cast<uint64_t>(radius) + 1));
      },
      // Create refuses, before any work, an order or a radius beyond the work limits; the
      // message names the parameters.
      [](qmx_context_s* ctx, const Params& p) {
        (void)qmx::pp::check_gaussian_work(ctx, real(p, "sigma"), i32(p, "order"), real(p, "truncate"));
      }});
}

// ---- Row-wise scatter corrections and signal-type conversions ------------------------
// Several of these creates hand out process-wide handles; their destroy leaves them alone,
// so the adapter owns every handle the same way.

std::unique_ptr<Adapter> make_tr_snv(const MethodSpec&) {
  // Needs no width callback: each row is rescaled in place of its own columns, so the column count
  // stays.
  return make_stateless<qmx_pp_snv_handle_t>({
      [](qmx_pp_snv_handle_t** out, const Params& p) {
        // The two flags come before ddof in create's order; reversing them would switch centring
        // and scaling.
        return qmx_transform_snv_create(out, flag(p, "with_mean"), flag(p, "with_std"), i32(p, "ddof"));
      },
      qmx_transform_snv_transform_result, qmx_transform_snv_destroy, {}});
}

// The kernel and handle type use the short name rnv, while the functions use robust_snv; both
// belong to this one method.
std::unique_ptr<Adapter> make_tr_robust_snv(const MethodSpec&) {
  return make_stateless<qmx_pp_rnv_handle_t>({
      [](qmx_pp_rnv_handle_t** out, const Params& p) {
        // Has the same shape as SNV, but the third value is the real number k, not an integer
        // ddof.
        return qmx_transform_robust_snv_create(out, flag(p, "with_center"), flag(p, "with_scale"), real(p, "k"));
      },
      qmx_transform_robust_snv_transform_result, qmx_transform_robust_snv_destroy, {}});
}

// Slides a window along the row yet returns the full width; pad_mode and constant_value are passed
// for that purpose.
std::unique_ptr<Adapter> make_tr_local_snv(const MethodSpec&) {
  return make_stateless<qmx_pp_lsnv_handle_t>({
      [](qmx_pp_lsnv_handle_t** out, const Params& p) {
        // pad_mode is read with i32, not with choice as the filters' modes are, so the row must
        // supply the kernel's number itself.
        return qmx_transform_local_snv_create(out, i32(p, "window"), i32(p, "pad_mode"), real(p, "constant_value"));
      },
      qmx_transform_local_snv_transform_result, qmx_transform_local_snv_destroy, {}});
}

// The output keeps all columns; only the values are rescaled, so the width slot is empty.
std::unique_ptr<Adapter> make_tr_area_normalization(const MethodSpec&) {
  return make_stateless<qmx_pp_area_handle_t>({
      [](qmx_pp_area_handle_t** out, const Params& p) {
        // method is also read as a plain integer and reaches create with the number the row holds.
        return qmx_transform_area_normalization_create(out, i32(p, "method"));
      },
      qmx_transform_area_normalization_transform_result, qmx_transform_area_normalization_destroy, {}});
}

// Together with the from_absorbance factory below this forms a pair, but each takes its own
// is_percent, and nothing here makes the two settings agree.
std::unique_ptr<Adapter> make_tr_to_absorbance(const MethodSpec&) {
  return make_stateless<qmx_pp_to_absorbance_handle_t>({
      [](qmx_pp_to_absorbance_handle_t** out, const Params& p) {
        // epsilon stands between the two flags; moving clip_negative next to is_percent would
        // shift both values without a type error.
        return qmx_transform_to_absorbance_create(out, flag(p, "is_percent"), real(p, "epsilon"),
                                                  flag(p, "clip_negative"));
      },
      qmx_transform_to_absorbance_transform_result, qmx_transform_to_absorbance_destroy, {}});
}

// Takes only is_percent; the epsilon and clip_negative of the opposite conversion have no
// counterpart here.
std::unique_ptr<Adapter> make_tr_from_absorbance(const MethodSpec&) {
  return make_stateless<qmx_pp_from_absorbance_handle_t>({
      [](qmx_pp_from_absorbance_handle_t** out, const Params& p) {
        // A single flag is passed, so there is no order to get wrong, only the name.
        return qmx_transform_from_absorbance_create(out, flag(p, "is_percent"));
      },
      qmx_transform_from_absorbance_transform_result, qmx_transform_from_absorbance_destroy, {}});
}

// The conversion works value by value, so the width slot is empty.
std::unique_ptr<Adapter> make_tr_kubelka_munk(const MethodSpec&) {
  return make_stateless<qmx_pp_kubelka_munk_handle_t>({
      [](qmx_pp_kubelka_munk_handle_t** out, const Params& p) {
        // Begins with the same is_percent and epsilon as to_absorbance but has no clip_negative.
        return qmx_transform_kubelka_munk_create(out, flag(p, "is_percent"), real(p, "epsilon"));
      },
      qmx_transform_kubelka_munk_transform_result, qmx_transform_kubelka_munk_destroy, {}});
}

// Has no parameters. The lambda still accepts an unnamed Params because the create slot has one
// signature for every method.
std::unique_ptr<Adapter> make_tr_percent_to_fraction(const MethodSpec&) {
  return make_stateless<qmx_pp_pct_to_frac_handle_t>({
      [](qmx_pp_pct_to_frac_handle_t** out, const Params&) { return qmx_transform_percent_to_fraction_create(out); },
      qmx_transform_percent_to_fraction_transform_result, qmx_transform_percent_to_fraction_destroy, {}});
}

// The reverse of the factory above, with a distinct handle type so that the two kernels cannot be
// mixed.
std::unique_ptr<Adapter> make_tr_fraction_to_percent(const MethodSpec&) {
  return make_stateless<qmx_pp_frac_to_pct_handle_t>({
      [](qmx_pp_frac_to_pct_handle_t** out, const Params&) { return qmx_transform_fraction_to_percent_create(out); },
      qmx_transform_fraction_to_percent_transform_result, qmx_transform_fraction_to_percent_destroy, {}});
}

// ---- Cropping, resampling and wavelets -----------------------------------------------
// start, end and num_samples are column counts and pass as 64-bit values.

std::unique_ptr<Adapter> make_tr_crop(const MethodSpec&) {
  // Supplies a width callback, since the output has fewer columns when start and end cut the row.
  return make_stateless<qmx_pp_crop_handle_t>({
      [](qmx_pp_crop_handle_t** out, const Params& p) {
        // get_int keeps all 64 bits; i32 would refuse or cut column positions above 2^31 - 1.
        return qmx_transform_crop_create(out, p.get_int("start"), p.get_int("end"));
      },
      qmx_transform_crop_transform_result, qmx_transform_crop_destroy,
      // A crop that keeps nothing answers 0, which the adapter refuses.
      [](const qmx_pp_crop_handle_t* h, int64_t width, int64_t* cols) {
        *cols = qmx_transform_crop_output_cols(h, width);
        // The kernel returns the count itself rather than a status, so this wrapper reports OK and
        // leaves the judgement to resolve_output_cols, which turns a count below 1 into
        // QMX_STATUS_INVALID_ARGUMENT.
        return QMX_STATUS_OK;
      }});
}

// The output width follows from num_samples, so the callback asks the handle, which was created
// with it.
std::unique_ptr<Adapter> make_tr_resample(const MethodSpec&) {
  return make_stateless<qmx_pp_resample_handle_t>({
      [](qmx_pp_resample_handle_t** out, const Params& p) {
        // num_samples stays 64-bit, as start and end do for the crop.
        return qmx_transform_resample_transformer_create(out, p.get_int("num_samples"));
      },
      qmx_transform_resample_transformer_transform_result, qmx_transform_resample_transformer_destroy,
      [](const qmx_pp_resample_handle_t* h, int64_t width, int64_t* cols) {
        *cols = qmx_transform_resample_transformer_output_cols(h, width);
        // Like the crop's, this kernel function returns a plain count, so the status is filled in
        // here.
        return QMX_STATUS_OK;
      }});
}

// Needs a wrapper for another reason than the crop: the kernel's width function takes no handle,
// so the lambda accepts one and ignores it.
std::unique_ptr<Adapter> make_tr_haar(const MethodSpec&) {
  return make_stateless<qmx_pp_haar_handle_t>({
      [](qmx_pp_haar_handle_t** out, const Params&) { return qmx_transform_haar_create(out); },
      qmx_transform_haar_transform_result, qmx_transform_haar_destroy,
      [](const qmx_pp_haar_handle_t*, int64_t width, int64_t* cols) {
        // This function reports its own status, and resolve_output_cols passes a failure on
        // unchanged instead of replacing it.
        return qmx_transform_haar_output_cols(width, cols);
      }});
}

// The kernel's width function already has the callback's form (handle, width, result pointer,
// returned status), so it is passed directly.
std::unique_ptr<Adapter> make_tr_wavelet(const MethodSpec&) {
  return make_stateless<qmx_pp_wavelet_handle_t>({
      [](qmx_pp_wavelet_handle_t** out, const Params& p) {
        // family and mode are both choices; reversed, they would still compile and select a
        // different wavelet and border rule.
        return qmx_transform_wavelet_create(out, choice(p, "family"), choice(p, "mode"));
      },
      qmx_transform_wavelet_transform_result, qmx_transform_wavelet_destroy, qmx_transform_wavelet_output_cols});
}

// The denoised signal is reconstructed to the input width.
std::unique_ptr<Adapter> make_tr_wavelet_denoise(const MethodSpec&) {
  // Although it is a wavelet method, its width slot is empty, unlike that of the transform above.
  return make_stateless<qmx_pp_wavelet_denoise_handle_t>({
      [](qmx_pp_wavelet_denoise_handle_t** out, const Params& p) {
        // Four choices surround the integer level, so each position matters: family, mode, level,
        // threshold_mode, noise_estimator.
        return qmx_transform_wavelet_denoise_create(out, choice(p, "family"), choice(p, "mode"), i32(p, "level"),
                                                    choice(p, "threshold_mode"), choice(p, "noise_estimator"));
      },
      qmx_transform_wavelet_denoise_transform_result, qmx_transform_wavelet_denoise_destroy, {}});
}

// The output holds features instead of a signal, so its width is asked of the kernel with the
// handle at hand.
std::unique_ptr<Adapter> make_tr_wavelet_features(const MethodSpec&) {
  return make_stateless<qmx_pp_wavelet_features_handle_t>({
      [](qmx_pp_wavelet_features_handle_t** out, const Params& p) {
        // max_level and entropy go into the handle before the width callback uses it, so the
        // reported width can take them into account.
        return qmx_transform_wavelet_features_create_ex(out, choice(p, "family"), choice(p, "mode"),
                                                        i32(p, "max_level"), choice(p, "entropy"));
      },
      qmx_transform_wavelet_features_transform_result, qmx_transform_wavelet_features_destroy,
      qmx_transform_wavelet_features_output_cols});
}

}  // namespace qmx::estimator

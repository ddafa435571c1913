// The basic fitted transforms: each factory says how its parameters reach the kernel's
// create, which inputs its fit reads, and where its fitted state is written and read.
#include "estimator/fitted_core.hpp"

#include <climits>
#include <cmath>
#include <new>
#include <vector>

#include "core/context.hpp"
#include "core/finite.hpp"
#include "estimator/adapter_params.hpp"
#include "estimator/fitted_transform.hpp"
#include "estimator/standard_scale.hpp"
#include "estimator/state_arrays.hpp"
#include "preprocessing/derivatives.hpp"
#include "preprocessing/discretizers.hpp"
#include "preprocessing/flexible_decomposition.hpp"
#include "preprocessing/gaussian.hpp"
#include "preprocessing/osc_epo.hpp"
#include "preprocessing/resampling.hpp"
#include "preprocessing/scaling.hpp"
#include "preprocessing/typed_entries.hpp"
#include "preprocessing/wavelet/wavelet_decomposition.hpp"
#include "sampling/filter_common.hpp"
#include "virazo/transform_derivative.h"
#include "virazo/transform_resampling.h"
#include "virazo/transform_scaling.h"
#include "virazo/transform_wavelet.h"

namespace qmx::estimator {

using namespace params;

namespace {

// The kernel's own state functions of the preprocessing layer write and read the fields
// after the block's width.
template <class H>
FittedKernel<H> with_core_state(FittedKernel<H> kernel) {
  kernel.save = [](const H* handle, qmx_state_writer_s* writer) { return kernel_save(handle, writer); };
  kernel.load = [](H* handle, qmx_state_reader_s* reader, int64_t n_features_in) {
    return kernel_load(handle, reader, n_features_in);
  };
  return kernel;
}

// The kernel's output width for the input width, as kernel_output_cols answers it (0 when
// there is none, which the adapter refuses).
template <class H>
qmx_status_t kernel_width(const H* handle, int64_t n_features_in, int64_t* cols) {
  *cols = kernel_output_cols(handle, n_features_in);
  return QMX_STATUS_OK;
}

// The decompositions report the fitted component count, whatever the input width.
template <class H>
auto fitted_components(qmx_status_t (*output_cols)(const H* handle, int64_t* out)) {
  return [output_cols](const H* handle, int64_t, int64_t* cols) { return output_cols(handle, cols); };
}

template <class H, class Fit>
std::unique_ptr<Adapter> flexible_decomposition(qmx_status_t (*create)(H** out, double n_components), Fit fit,
                                                core::KernelResult (*transform)(H* handle, qmx_matrix_view_t X,
                                                                                qmx_matrix_view_t out),
                                                void (*destroy)(H* handle),
                                                qmx_status_t (*output_cols)(const H* handle, int64_t* out)) {
  return make_fitted(with_core_state<H>({
      .create = [create](H** out, const Params& p) { return create(out, real(p, "n_components")); },
      .fit = std::move(fit),
      .apply = typed_apply(transform),
      .destroy = destroy,
      .output_cols = fitted_components(output_cols),
  }));
}

template <class H>
std::unique_ptr<Adapter> wavelet_decomposition(
    qmx_status_t (*create)(H** out, int32_t family, int32_t mode, int32_t max_level, double n_components),
    qmx_status_t (*fit)(H* handle, qmx_matrix_view_t X, core::CountRefusal* refusal) noexcept, const char* what,
    core::KernelResult (*transform)(H* handle, qmx_matrix_view_t X, qmx_matrix_view_t out), void (*destroy)(H* handle),
    qmx_status_t (*output_cols)(const H* handle, int64_t* out)) {
  return make_fitted(with_core_state<H>({
      .create =
          [create](H** out, const Params& p) {
            return create(out, choice(p, "family"), choice(p, "mode"), i32(p, "max_level"), real(p, "n_components"));
          },
      .fit = fit_on_x(fit, what),
      .apply = typed_apply(transform),
      .destroy = destroy,
      .output_cols = fitted_components(output_cols),
  }));
}

}  // namespace

// ---- Column scaling and normalization ----------------------------------------------------

std::unique_ptr<Adapter> make_tr_standard_scale(const MethodSpec&) {
  FittedKernel<StandardScaleState> kernel =
      owned_state<StandardScaleState>(standard_scale_create, standard_scale_destroy, standard_scale_fit,
                                      standard_scale_apply_tested, standard_scale_save, standard_scale_load);
  kernel.explain_load = standard_scale_explain_load;
  return make_fitted(std::move(kernel));
}

namespace {

// The col_max field of a column_stats block whose arrays read well (col_min first, in range
// mode) but hold a column no fit leaves.
FieldFault explain_column_stats(qmx_state_reader_s reader, int64_t n, bool range_mode) {
  std::vector<double> col_min;
  std::vector<double> col_max;
  if ((range_mode && !state::read_exact(&reader, n, col_min)) || !state::read_exact(&reader, n, col_max) ||
      qmx::pp::first_unfitted_column(range_mode ? col_min.data() : nullptr, col_max.data(), n) < 0) {
    return {};
  }
  return {"col_max", range_mode ? "is below col_min" : "is negative"};
}

}  // namespace

std::unique_ptr<Adapter> make_tr_simple_scale(const MethodSpec&) {
  FittedKernel<qmx_pp_simple_scale_fit_state_t> kernel = owned_state<qmx_pp_simple_scale_fit_state_t>(
      [](const Params&) { return qmx_pp_simple_scale_fit_state_new(); }, qmx_pp_simple_scale_fit_state_free,
      qmx_pp_simple_scale_fit_state_fit, qmx_pp_simple_scale_fit_state_apply, qmx_pp_simple_scale_fit_state_save,
      qmx_pp_simple_scale_fit_state_load);
  kernel.explain_load = [](const Params&, qmx_state_reader_s reader, int64_t n) {
    return explain_column_stats(reader, n, true);
  };
  return make_fitted(std::move(kernel));
}

// Exactly (-1, 1) selects division by the column norms, any other pair the range map; the
// mode is not saved, so a block of the other mode is refused at load.
std::unique_ptr<Adapter> make_tr_normalize(const MethodSpec&) {
  FittedKernel<qmx_pp_normalize_state_t> kernel = owned_state<qmx_pp_normalize_state_t>(
      [](const Params& p) { return qmx_pp_normalize_state_new(real(p, "feature_min"), real(p, "feature_max")); },
      qmx_pp_normalize_state_free, qmx_pp_normalize_state_fit, qmx::pp::normalize_apply_tested,
      qmx_pp_normalize_state_save, qmx_pp_normalize_state_load);
  kernel.explain_load = [](const Params& p, qmx_state_reader_s reader, int64_t n) {
    return explain_column_stats(reader, n,
                                !qmx::pp::normalize_norm_mode(real(p, "feature_min"), real(p, "feature_max")));
  };
  return make_fitted(std::move(kernel));
}

std::unique_ptr<Adapter> make_tr_baseline(const MethodSpec&) {
  return make_fitted(with_core_state<qmx_pp_baseline_handle_t>({
      .create = [](qmx_pp_baseline_handle_t** out, const Params&) { return qmx_transform_baseline_center_create(out); },
      .fit = fit_on_x(qmx_transform_baseline_center_fit),
      .apply = typed_apply(qmx_transform_baseline_center_transform_result),
      .destroy = qmx_transform_baseline_center_destroy,
  }));
}

std::unique_ptr<Adapter> make_tr_log_transform(const MethodSpec&) {
  return make_fitted(with_core_state<qmx_pp_log_handle_t>({
      .create =
          [](qmx_pp_log_handle_t** out, const Params& p) {
            return qmx_transform_log_transform_create(out, real(p, "base"), real(p, "offset"),
                                                      flag(p, "auto_offset"), real(p, "min_value"));
          },
      .fit = fit_on_x(qmx_transform_log_transform_fit),
      .apply = typed_apply(qmx_transform_log_transform_transform_result),
      .destroy = qmx_transform_log_transform_destroy,
      // Only the automatic offset is learnt from the values.
      .finite_inputs = [](const Params& p) { return flag(p, "auto_offset") != 0 ? kFiniteX : kFiniteNone; },
  }));
}

// ---- Width-changing filters --------------------------------------------------------------

// The fit only checks the order against the width; the state is the width.
std::unique_ptr<Adapter> make_tr_derivate(const MethodSpec&) {
  return make_fitted(with_core_state<qmx_pp_derivate_handle_t>({
      .create =
          [](qmx_pp_derivate_handle_t** out, const Params& p) {
            return qmx_transform_derivative_create(out, i32(p, "order"), real(p, "delta"));
          },
      .fit = fit_on_x(qmx_transform_derivative_fit),
      .apply = typed_apply(qmx_transform_derivative_transform_result),
      .destroy = qmx_transform_derivative_destroy,
      .output_cols = kernel_width<qmx_pp_derivate_handle_t>,
      .finite_inputs = finite_in(kFiniteNone),
  }));
}

namespace {

// The bank's work limit on the parameters as set (kernel_size in 64 bits, so a size beyond
// int32 is refused by the limit rather than by its narrowing); names them on refusal.
qmx_status_t check_fck_params_work(qmx_context_s* ctx, const Params& p) {
  return qmx::pp::check_fck_work(ctx, p.get_int("kernel_size"), static_cast<int64_t>(p.get_doubles("alphas").size()),
                                 static_cast<int64_t>(p.get_doubles("sigmas").size()));
}

}  // namespace

// The kernels are computed from the parameters alone; any width fits.
std::unique_ptr<Adapter> make_tr_fck_static(const MethodSpec&) {
  return make_fitted(width_only<qmx_pp_fck_static_handle_t>({
      .create =
          [](qmx_pp_fck_static_handle_t** out, const Params& p) {
            // explain_refusal names the parameters.
            if (check_fck_params_work(nullptr, p) != QMX_STATUS_OK) return QMX_STATUS_INVALID_ARGUMENT;
            const std::vector<double> alphas = p.get_doubles("alphas");
            const std::vector<double> sigmas = p.get_doubles("sigmas");
            const int32_t n_alphas = to_i32(static_cast<int64_t>(alphas.size()));
            const int32_t n_sigmas = to_i32(static_cast<int64_t>(sigmas.size()));
            return qmx_transform_fck_static_create(out, i32(p, "kernel_size"), data_or_null(alphas), n_alphas,
                                                   data_or_null(sigmas), n_sigmas);
          },
      .apply = typed_apply(qmx_transform_fck_static_transform_result),
      .destroy = qmx_transform_fck_static_destroy,
      .output_cols = kernel_width<qmx_pp_fck_static_handle_t>,
      // A bank beyond the work limit is refused (1, naming the parameters) before the
      // kernel_size taps of every (alpha, sigma) pair are held to the state limit.
      .check_import =
          [](qmx_context_s* ctx, const Params& p, int64_t) {
            if (const qmx_status_t s = check_fck_params_work(ctx, p); s != QMX_STATUS_OK) return s;
            const uint64_t kernels = saturated_mul(p.get_doubles("alphas").size(), p.get_doubles("sigmas").size());
            return check_import_table(ctx, "kernel_size", doubles_bytes(saturated_mul(count(p, "kernel_size"), kernels)));
          },
      // Names the parameters of a bank beyond the work limit, else the first (alpha, sigma)
      // pair whose taps overflow.
      .explain_refusal =
          [](qmx_context_s* ctx, const Params& p) {
            if (check_fck_params_work(ctx, p) != QMX_STATUS_OK) return;
            const std::vector<double> alphas = p.get_doubles("alphas");
            const std::vector<double> sigmas = p.get_doubles("sigmas");
            const auto n_sigmas = static_cast<int64_t>(sigmas.size());
            const int64_t t = qmx::pp::fck_first_nonfinite_kernel(i32(p, "kernel_size"), data_or_null(alphas),
                                                                  static_cast<int64_t>(alphas.size()),
                                                                  data_or_null(sigmas), n_sigmas);
            if (t < 0) return;
            qmx::core::set_errorf(
                ctx, "fractional kernel taps are not finite for 'alphas'[%lld] = %g with 'sigmas'[%lld] = %g",
                static_cast<long long>(t / n_sigmas), alphas[static_cast<size_t>(t / n_sigmas)],
                static_cast<long long>(t % n_sigmas), sigmas[static_cast<size_t>(t % n_sigmas)]);
          },
  }));
}

// ---- Discretizers and the resampler ------------------------------------------------------

// The edges are parameters: the fitted state is the width.
std::unique_ptr<Adapter> make_tr_range_discretizer(const MethodSpec&) {
  return make_fitted(width_only<qmx_pp_range_disc_handle_t>({
      .create =
          [](qmx_pp_range_disc_handle_t** out, const Params& p) {
            const std::vector<double> edges = p.get_doubles("edges");
            return qmx_transform_range_discretizer_create(out, data_or_null(edges),
                                                          static_cast<int64_t>(edges.size()));
          },
      .apply = typed_codes(qmx_transform_range_discretizer_transform),
      .destroy = qmx_transform_range_discretizer_destroy,
  }));
}

namespace {

// The fit's bound on its work (its edges grow with columns x bins whatever the data): 1
// naming n_bins above kKbinsMaxBins. A stored state of more bins still loads.
qmx_status_t refuse_kbins_work(qmx_context_s* ctx, int64_t n_bins) {
  if (n_bins <= qmx::pp::kKbinsMaxBins) return QMX_STATUS_OK;
  core::set_errorf(ctx, "k-bins discretizer fits at most %d bins; got n_bins %lld", qmx::pp::kKbinsMaxBins,
                   static_cast<long long>(n_bins));
  return QMX_STATUS_INVALID_ARGUMENT;
}

}  // namespace

std::unique_ptr<Adapter> make_tr_kbins_discretizer(const MethodSpec&) {
  return make_fitted(with_core_state<qmx_pp_kbins_disc_handle_t>({
      // Any bin count a stored state carries (beyond int32 none was ever fitted); the fit
      // bounds its own.
      .create =
          [](qmx_pp_kbins_disc_handle_t** out, const Params& p) {
            const int64_t n_bins = p.get_int("n_bins");
            if (n_bins > INT32_MAX) return QMX_STATUS_INVALID_ARGUMENT;
            return kernel_create_for_load(out, static_cast<int32_t>(n_bins), i32(p, "strategy"));
          },
      .fit =
          [](qmx_context_s* ctx, qmx_pp_kbins_disc_handle_t* handle, const FitInputs& inputs) {
            if (const qmx_status_t s = refuse_kbins_work(ctx, handle->state->n_bins); s != QMX_STATUS_OK) return s;
            return fit_on_x(qmx_transform_kbins_discretizer_fit)(ctx, handle, inputs);
          },
      .apply = typed_codes(qmx_transform_kbins_discretizer_transform),
      .destroy = qmx_transform_kbins_discretizer_destroy,
      .explain_refusal = [](qmx_context_s* ctx, const Params& p) { (void)refuse_kbins_work(ctx, p.get_int("n_bins")); },
  }));
}

namespace {

// Why the resampler's fit refused a source axis (status 1), in the order the kernel tests:
// its length, its values (finite, strictly increasing), the crop window, then the points
// the method needs.
void explain_axis_refusal(qmx_context_s* ctx, const qmx_pp_resampler_state_t& state, const double* axis,
                          int64_t n) {
  if (n < 2) {
    core::set_errorf(ctx, "resampler axis needs at least 2 points; got %lld", static_cast<long long>(n));
    return;
  }
  if (const int64_t at = sampling::first_non_finite(axis, n); at >= 0) {
    core::set_errorf(ctx, "resampler axis contains %s at %lld", std::isnan(axis[at]) ? "NaN" : "Inf",
                     static_cast<long long>(at));
    return;
  }
  if (const int64_t j = qmx::pp::first_out_of_order(axis, n); j >= 0) {
    core::set_errorf(ctx, "resampler axis must be strictly increasing; axis[%lld] = %g follows %g",
                     static_cast<long long>(j), axis[j], axis[j - 1]);
    return;
  }
  int64_t kept = n;
  if (state.use_crop != 0) {
    kept = 0;
    for (int64_t j = 0; j < n; ++j) kept += state.crop_min <= axis[j] && axis[j] <= state.crop_max ? 1 : 0;
    if (kept == 0) {
      core::set_errorf(ctx, "no resampler axis point lies in [crop_min, crop_max] = [%g, %g]", state.crop_min,
                       state.crop_max);
      return;
    }
  }
  // Create admits only these three methods.
  static constexpr const char* kMethodNames[] = {"linear", "nearest", "cubic"};
  const int32_t needed = state.method == qmx::pp::kResampleCubic ? 4 : 2;
  if (kept < needed) {
    core::set_errorf(ctx, "%s resampling needs at least %d axis points; got %lld%s", kMethodNames[state.method],
                     needed, static_cast<long long>(kept), state.use_crop != 0 ? " after cropping" : "");
  }
}

// The field of a resampler block whose axis reads well but holds what no fit leaves: an
// order that does not rise strictly, ends outside the crop window, or kept columns that do
// not rise strictly within the input width.
FieldFault explain_resampler_load(const Params& p, qmx_state_reader_s reader, int64_t n) {
  std::vector<double> axis;
  if (!state::read_any(&reader, axis) || axis.empty()) return {};
  const auto k = static_cast<int64_t>(axis.size());
  if (qmx::pp::first_out_of_order(axis.data(), k) >= 0) return {"axis", "is not strictly increasing"};
  if (flag(p, "use_crop") == 0) return {};
  if (!(axis.front() >= real(p, "crop_min") && axis.back() <= real(p, "crop_max"))) {
    return {"axis", "lies outside [crop_min, crop_max]"};
  }
  std::vector<int64_t> kept;
  if (!state::read_any(&reader, kept) || static_cast<int64_t>(kept.size()) != k) return {};
  for (int64_t j = 0; j < k; ++j) {
    if (kept[j] < 0 || kept[j] >= n || (j > 0 && kept[j] <= kept[j - 1])) {
      return {"kept", "is not a strictly increasing list of input columns"};
    }
  }
  return {};
}

}  // namespace

// The target is "target_wavelengths", or tgt_min + i * tgt_step for i below "tgt_n" when
// "tgt_n" is above 0 (not both), or else the kept source axis itself. The fit reads the
// source axis of the fit inputs, not X.
std::unique_ptr<Adapter> make_tr_resampler(const MethodSpec&) {
  return make_fitted(with_core_state<qmx_pp_resampler_handle_t>({
      .create =
          [](qmx_pp_resampler_handle_t** out, const Params& p) {
            std::vector<double> target = p.get_doubles("target_wavelengths");
            const int64_t n = p.get_int("tgt_n");
            if (n > 0) {
              if (!target.empty()) return QMX_STATUS_INVALID_ARGUMENT;
              const double start = real(p, "tgt_min");
              const double step = real(p, "tgt_step");
              // A count no vector can hold is a plain lack of memory, like one that fails.
              if (static_cast<uint64_t>(n) > target.max_size()) throw std::bad_alloc();
              target.resize(static_cast<size_t>(n));
              for (int64_t i = 0; i < n; ++i) target[static_cast<size_t>(i)] = start + static_cast<double>(i) * step;
            }
            const int32_t extrapolate = flag(p, "extrapolate");
            const int32_t bounds_error = flag(p, "bounds_error");
            const int32_t use_crop = flag(p, "use_crop");
            const double fill_value = real(p, "fill_value");
            const double crop_max = real(p, "crop_max");
            const double crop_min = real(p, "crop_min");
            const int32_t method = i32(p, "method");
            const auto count = target.empty() ? int64_t{-1} : static_cast<int64_t>(target.size());
            return qmx_transform_resampler_create(out, data_or_null(target), count, method, crop_min, crop_max,
                                                  use_crop, fill_value, bounds_error, extrapolate);
          },
      .fit =
          [](qmx_context_s* ctx, qmx_pp_resampler_handle_t* handle, const FitInputs& inputs) {
            const qmx_status_t s = qmx_transform_resampler_fit(handle, inputs.axis, inputs.n_axis);
            if (s == QMX_STATUS_INVALID_ARGUMENT) explain_axis_refusal(ctx, *handle->state, inputs.axis, inputs.n_axis);
            return s;
          },
      .apply = typed_apply(qmx_transform_resampler_transform_result),
      .destroy = qmx_transform_resampler_destroy,
      .output_cols =
          [](const qmx_pp_resampler_handle_t* handle, int64_t, int64_t* cols) {
            *cols = qmx_transform_resampler_output_cols(handle);
            return QMX_STATUS_OK;
          },
      // The target built from "tgt_n" and the kernel's copy of it.
      .check_import =
          [](qmx_context_s* ctx, const Params& p, int64_t) {
            const int64_t n = p.get_int("tgt_n");
            if (n <= 0) return QMX_STATUS_OK;
            return check_import_table(ctx, "tgt_n", doubles_bytes(saturated_mul(2, static_cast<uint64_t>(n))));
          },
      // Create refuses a target that is not finite; one built from tgt_n overflows at its end.
      .explain_refusal =
          [](qmx_context_s* ctx, const Params& p) {
            const int64_t n = p.get_int("tgt_n");
            if (n <= 0 || !p.get_doubles("target_wavelengths").empty()) return;
            if (core::is_finite(real(p, "tgt_min") + static_cast<double>(n - 1) * real(p, "tgt_step"))) return;
            core::set_error(ctx, "resampler target tgt_min + (tgt_n - 1) * tgt_step is not finite");
          },
      .explain_load = explain_resampler_load,
      .finite_inputs = finite_in(kFiniteNone),
  }));
}

// ---- Orthogonalization -------------------------------------------------------------------

// Without d at transform time the kernel can only hand X back; the fitted slopes on d travel
// in the export.
std::unique_ptr<Adapter> make_tr_epo(const MethodSpec&) {
  return make_fitted(with_core_state<qmx_pp_epo_handle_t>({
      .create =
          [](qmx_pp_epo_handle_t** out, const Params& p) {
            return qmx_domain_adaptation_epo_create(out, flag(p, "scale"));
          },
      .fit = fit_on_x_and_y(qmx_domain_adaptation_epo_fit, "EPO needs a univariate external parameter d (y)"),
      .apply = typed_apply(qmx_domain_adaptation_epo_transform_result),
      .destroy = qmx_domain_adaptation_epo_destroy,
      .finite_inputs = finite_in(kFiniteX | kFiniteY),
  }));
}

std::unique_ptr<Adapter> make_tr_osc(const MethodSpec&) {
  return make_fitted(with_core_state<qmx_pp_osc_handle_t>({
      .create =
          [](qmx_pp_osc_handle_t** out, const Params& p) {
            return qmx_transform_osc_create(out, i32(p, "n_components"), flag(p, "scale"));
          },
      .fit = fit_on_x_and_y(qmx::pp::osc_fit, "OSC needs a univariate y", "OSC orthogonal direction"),
      .apply = typed_apply(qmx_transform_osc_transform_result),
      .destroy = qmx_transform_osc_destroy,
      // The scale factors follow the means.
      .explain_load =
          [](const Params& p, qmx_state_reader_s reader, int64_t n) -> FieldFault {
            std::vector<double> mean;
            std::vector<double> factors;
            if (!state::read_exact(&reader, n, mean) || !state::read_exact(&reader, n, factors)) return {};
            const int32_t scale = flag(p, "scale");
            if (qmx::pp::osc_first_unfitted_factor(factors.data(), n, scale) < 0) return {};
            return {"scale_factors", scale != 0 ? "is zero, negative or subnormal"
                                                : "is not 1 without scaling"};
          },
      .finite_inputs = finite_in(kFiniteX | kFiniteY),
  }));
}

// ---- Decompositions ----------------------------------------------------------------------

std::unique_ptr<Adapter> make_tr_flexible_pca(const MethodSpec&) {
  return flexible_decomposition(qmx_decomposition_flexible_pca_create,
                                fit_on_x(qmx::pp::flexible_pca_fit, "flexible PCA principal component"),
                                qmx_decomposition_flexible_pca_transform_result, qmx_decomposition_flexible_pca_destroy,
                                qmx_decomposition_flexible_pca_output_cols);
}

std::unique_ptr<Adapter> make_tr_flexible_svd(const MethodSpec&) {
  return flexible_decomposition(qmx_decomposition_flexible_svd_create, fit_on_x(qmx_decomposition_flexible_svd_fit),
                                qmx_decomposition_flexible_svd_transform_result, qmx_decomposition_flexible_svd_destroy,
                                qmx_decomposition_flexible_svd_output_cols);
}

std::unique_ptr<Adapter> make_tr_wavelet_pca(const MethodSpec&) {
  return wavelet_decomposition(qmx_transform_wavelet_pca_create, qmx::pp::wavelet_pca_fit,
                               "wavelet PCA principal component",
                               qmx_transform_wavelet_pca_transform_result, qmx_transform_wavelet_pca_destroy,
                               qmx_transform_wavelet_pca_output_cols);
}

std::unique_ptr<Adapter> make_tr_wavelet_svd(const MethodSpec&) {
  return wavelet_decomposition(qmx_transform_wavelet_svd_create, qmx::pp::wavelet_svd_fit,
                               "wavelet SVD singular vector",
                               qmx_transform_wavelet_svd_transform_result, qmx_transform_wavelet_svd_destroy,
                               qmx_transform_wavelet_svd_output_cols);
}

}  // namespace qmx::estimator

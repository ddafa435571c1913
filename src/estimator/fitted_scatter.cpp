// The scatter corrections against a fitted reference spectrum (MSC, EMSC, localized and
// piecewise MSC) and the row normalizations of the SNV kind (piecewise SNV, weighted SNV,
// VSN): how their parameters reach the kernels and where their fitted state is kept.
#include <cstdint>
#include <vector>

#include "estimator/adapter_params.hpp"
#include "estimator/fitted_spectral.hpp"
#include "estimator/fitted_transform.hpp"
#include "estimator/state_arrays.hpp"
#include "preprocessing/advanced/advanced_transform.hpp"
#include "preprocessing/advanced/local_msc.hpp"
#include "preprocessing/advanced/local_snv.hpp"
#include "preprocessing/msc.hpp"
#include "preprocessing/typed_entries.hpp"
#include "virazo/advanced_alignment.h"
#include "virazo/transform_scatter.h"

namespace qmx::estimator {

using namespace params;
namespace adv = qmx::pp::advanced;

namespace {

// MSC and EMSC keep their reference behind getters and a setter: save copies it out as one
// double array; load reads one of exactly n_features values and installs it, which refits
// the correction (a reference the setter refuses is a block that does not fit).
template <class H>
FittedKernel<H> with_reference_state(FittedKernel<H> kernel, qmx_status_t (*size)(const H* handle, int64_t* out),
                                     qmx_status_t (*get)(const H* handle, double* dst, int64_t count),
                                     qmx_status_t (*set)(H* handle, const double* values, int64_t count)) {
  kernel.save = [size, get](const H* handle, qmx_state_writer_s* writer) {
    int64_t n = 0;
    if (const qmx_status_t s = size(handle, &n); s != QMX_STATUS_OK) return s;
    std::vector<double> reference(static_cast<size_t>(n));
    if (const qmx_status_t s = get(handle, reference.data(), n); s != QMX_STATUS_OK) return s;
    qmx_state_write_f64_array(writer, reference.data(), n);
    return QMX_STATUS_OK;
  };
  kernel.load = [set](H* handle, qmx_state_reader_s* reader, int64_t n_features_in) {
    // The stored count is checked against the bytes left before the buffer grows.
    std::vector<double> reference;
    if (!adv::read_feature_vector(reader, n_features_in, reference, "reference")) return QMX_STATUS_CORRUPT_BUFFER;
    return set(handle, reference.data(), n_features_in);
  };
  return kernel;
}

// Localized and piecewise MSC: one kernel family over a reference that is either the
// "reference" parameter or the column means of the training X.
template <class H>
std::unique_ptr<Adapter> msc(qmx_status_t (*create)(H** out, const double* reference, int64_t n_reference,
                                                    int32_t window_size, double eps),
                             qmx_status_t (*fit)(H* handle, qmx_matrix_view_t X),
                             core::KernelResult (*transform)(H* handle, qmx_matrix_view_t X, qmx_matrix_view_t out),
                             void (*destroy)(H* handle),
                             qmx_status_t (*save)(const H* handle, qmx_state_writer_s* writer) noexcept,
                             qmx_status_t (*load)(H* handle, qmx_state_reader_s* reader, int64_t n_features) noexcept) {
  FittedKernel<H> kernel = typed_state(fit_on_x(fit), transform, destroy, save, load);
  kernel.create = [create](H** out, const Params& p) {
    const std::vector<double> reference = p.get_doubles("reference");
    const double eps = real(p, "eps");
    const int32_t window_size = i32(p, "window_size");
    return create(out, data_or_null(reference), static_cast<int64_t>(reference.size()), window_size, eps);
  };
  kernel.finite_inputs = reference_or_x;
  return make_fitted(std::move(kernel));
}

}  // namespace

// ---- Scatter corrections against a reference ---------------------------------------------

std::unique_ptr<Adapter> make_tr_msc(const MethodSpec&) {
  return make_fitted(with_reference_state<qmx_pp_msc_handle_t>(
      {
          .create = [](qmx_pp_msc_handle_t** out, const Params&) { return qmx_transform_msc_create(out); },
          .fit = fit_on_x(qmx_transform_msc_fit),
          // Not qmx_transform_msc_transform: that one writes its inverse's coefficients
          // into the handle.
          .apply = qmx_pp_msc_transform_const,
          .destroy = qmx_transform_msc_destroy,
      },
      qmx_transform_msc_reference_size, qmx_transform_msc_get_reference, qmx_transform_msc_set_reference));
}

// The degree is not saved: a block loads under any degree its reference is long enough for,
// and the loaded correction uses the degree of the parameter set.
std::unique_ptr<Adapter> make_tr_emsc(const MethodSpec&) {
  FittedKernel<qmx_pp_emsc_handle_t> kernel = with_reference_state<qmx_pp_emsc_handle_t>(
      {
          .create =
              [](qmx_pp_emsc_handle_t** out, const Params& p) { return qmx_transform_emsc_create(out, i32(p, "degree")); },
          .fit =
              [](qmx_context_s* ctx, qmx_pp_emsc_handle_t* handle, const FitInputs& inputs) {
                const qmx_status_t s = fit_on_x(qmx_transform_emsc_fit)(ctx, handle, inputs);
                // The design [reference, t, ..., t^degree] needs more rows than terms.
                const int32_t degree = handle->state->degree;
                if (s == QMX_STATUS_INVALID_ARGUMENT && inputs.X->cols < int64_t{degree} + 2) {
                  core::set_errorf(ctx, "EMSC degree (%d) needs X cols >= degree + 2 (%lld); got %lld", degree,
                                   static_cast<long long>(degree) + 2, static_cast<long long>(inputs.X->cols));
                }
                return s;
              },
          .apply = typed_apply(qmx_transform_emsc_transform_result),
          .destroy = qmx_transform_emsc_destroy,
      },
      qmx_transform_emsc_reference_size, qmx_transform_emsc_get_reference, qmx_transform_emsc_set_reference);
  // Installing the reference factorizes an n x (degree + 1) design and keeps an n x degree
  // polynomial basis, sized by a width and a degree that both come out of the buffer.
  kernel.check_import = [](qmx_context_s* ctx, const Params& p, int64_t n_features_in) {
    const uint64_t columns = saturated_add(saturated_mul(2, count(p, "degree")), 1);
    return check_rebuilt_tables(ctx, doubles_bytes(saturated_mul(static_cast<uint64_t>(n_features_in), columns)));
  };
  return make_fitted(std::move(kernel));
}

std::unique_ptr<Adapter> make_tr_localized_msc(const MethodSpec&) {
  return msc(qmx_transform_localized_msc_create, qmx_transform_localized_msc_fit,
             qmx_transform_localized_msc_transform_result, qmx_transform_localized_msc_destroy, adv::localized_msc_state_save,
             adv::localized_msc_state_load);
}

std::unique_ptr<Adapter> make_tr_piecewise_msc(const MethodSpec&) {
  return msc(qmx_transform_piecewise_msc_create, qmx_transform_piecewise_msc_fit,
             qmx_transform_piecewise_msc_transform_result, qmx_transform_piecewise_msc_destroy, adv::piecewise_msc_state_save,
             adv::piecewise_msc_state_load);
}

// ---- Row normalizations ------------------------------------------------------------------

// The window partition follows from "window_size" and the width: the block holds the width
// alone, and a load rebuilds the partition, so the width read from it must not ask for more
// windows than the state-size limit allows.
std::unique_ptr<Adapter> make_tr_piecewise_snv(const MethodSpec&) {
  FittedKernel<qmx_pp_piecewise_snv_handle_t> kernel =
      typed_state(fit_on_x(qmx_transform_piecewise_snv_fit), qmx_transform_piecewise_snv_transform_result,
                  qmx_transform_piecewise_snv_destroy, adv::piecewise_snv_state_save, adv::piecewise_snv_state_load);
  kernel.create = [](qmx_pp_piecewise_snv_handle_t** out, const Params& p) {
    return qmx_transform_piecewise_snv_create(out, i32(p, "window_size"), i32(p, "ddof"), real(p, "eps"));
  };
  kernel.check_import = [](qmx_context_s* ctx, const Params& p, int64_t n_features_in) {
    return check_rebuilt_tables(ctx, windows_bytes(n_features_in, p.get_int("window_size")));
  };
  kernel.finite_inputs = finite_in(kFiniteNone);
  return make_fitted(std::move(kernel));
}

// The working weights follow from "weights" and the width, as for the partition above.
std::unique_ptr<Adapter> make_tr_weighted_snv(const MethodSpec&) {
  FittedKernel<qmx_pp_weighted_snv_handle_t> kernel =
      typed_state(fit_on_x(qmx_transform_weighted_snv_fit), qmx_transform_weighted_snv_transform_result,
                  qmx_transform_weighted_snv_destroy, adv::weighted_snv_state_save, adv::weighted_snv_state_load);
  kernel.create = [](qmx_pp_weighted_snv_handle_t** out, const Params& p) {
    const std::vector<double> weights = p.get_doubles("weights");
    return qmx_transform_weighted_snv_create(out, data_or_null(weights), static_cast<int64_t>(weights.size()),
                                             i32(p, "ddof"), real(p, "eps"));
  };
  kernel.check_import = [](qmx_context_s* ctx, const Params&, int64_t n_features_in) {
    return check_rebuilt_tables(ctx, doubles_bytes(static_cast<uint64_t>(n_features_in)));
  };
  kernel.finite_inputs = finite_in(kFiniteNone);
  return make_fitted(std::move(kernel));
}

std::unique_ptr<Adapter> make_tr_vsn(const MethodSpec&) {
  FittedKernel<qmx_pp_vsn_handle_t> kernel = typed_state(fit_on_x(qmx_transform_vsn_fit), qmx_transform_vsn_transform_result,
                                                         qmx_transform_vsn_destroy, adv::vsn_state_save,
                                                         adv::vsn_state_load);
  kernel.create = [](qmx_pp_vsn_handle_t** out, const Params& p) { return qmx_transform_vsn_create(out, real(p, "eps")); };
  kernel.explain_load = [](const Params&, qmx_state_reader_s reader, int64_t n) -> FieldFault {
    std::vector<double> weights;
    if (!state::read_exact(&reader, n, weights) || adv::first_unnormalized_weight(weights) < 0) return {};
    return {"weights", "is not a normalized weight in [0, 1]"};
  };
  return make_fitted(std::move(kernel));
}

}  // namespace qmx::estimator

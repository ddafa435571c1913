// Transforms along the wavelength axis: the four aligners, which map every spectrum onto a
// reference fixed at fit, and the interval generator, which lays blocks of columns side by
// side.
#include <cstdint>
#include <vector>

#include "estimator/adapter_params.hpp"
#include "estimator/fitted_spectral.hpp"
#include "estimator/fitted_transform.hpp"
#include "preprocessing/advanced/alignment.hpp"
#include "preprocessing/advanced/interval_generator.hpp"
#include "preprocessing/typed_entries.hpp"
#include "virazo/advanced_alignment.h"
#include "virazo/advanced_transforms.h"

namespace qmx::estimator {

using namespace params;
namespace adv = qmx::pp::advanced;

namespace {

// One aligner: the fitted reference is the "reference" parameter or the column means of the
// training X, and it is the whole saved state. The kernel takes two int32 settings, fed by
// the named parameters or 0 where the method names none.
template <class H>
std::unique_ptr<Adapter> align(qmx_status_t (*create)(H** out, const double* reference, int64_t n_reference,
                                                      int32_t first, int32_t second),
                               const char* first_name, const char* second_name,
                               qmx_status_t (*fit)(H* handle, qmx_matrix_view_t X),
                               core::KernelResult (*transform)(H* handle, qmx_matrix_view_t X, qmx_matrix_view_t out),
                               void (*destroy)(H* handle),
                               qmx_status_t (*save)(const H* handle, qmx_state_writer_s* writer) noexcept,
                               qmx_status_t (*load)(H* handle, qmx_state_reader_s* reader, int64_t n) noexcept) {
  FittedKernel<H> kernel = typed_state(fit_on_x(fit), transform, destroy, save, load);
  kernel.create = [create, first_name, second_name](H** out, const Params& p) {
    const std::vector<double> reference = p.get_doubles("reference");
    const int32_t first = first_name != nullptr ? i32(p, first_name) : 0;
    const int32_t second = second_name != nullptr ? i32(p, second_name) : 0;
    return create(out, data_or_null(reference), static_cast<int64_t>(reference.size()), first, second);
  };
  kernel.finite_inputs = reference_or_x;
  return make_fitted(std::move(kernel));
}

}  // namespace

std::unique_ptr<Adapter> make_tr_cow_align(const MethodSpec&) {
  return align(qmx_transform_cow_align_create, "interval_size", "max_shift", qmx_transform_cow_align_fit,
               qmx_transform_cow_align_transform_result, qmx_transform_cow_align_destroy, adv::cow_align_state_save,
               adv::cow_align_state_load);
}

std::unique_ptr<Adapter> make_tr_dtw_align(const MethodSpec&) {
  return align(qmx_transform_dtw_align_create, nullptr, nullptr, qmx_transform_dtw_align_fit,
               qmx_transform_dtw_align_transform_result, qmx_transform_dtw_align_destroy, adv::dtw_align_state_save,
               adv::dtw_align_state_load);
}

std::unique_ptr<Adapter> make_tr_icoshift_align(const MethodSpec&) {
  return align(qmx_transform_icoshift_align_create, "interval_size", "max_shift", qmx_transform_icoshift_align_fit,
               qmx_transform_icoshift_align_transform_result, qmx_transform_icoshift_align_destroy,
               adv::icoshift_align_state_save, adv::icoshift_align_state_load);
}

std::unique_ptr<Adapter> make_tr_xcorr_align(const MethodSpec&) {
  return align(qmx_transform_xcorr_align_create, nullptr, "max_shift", qmx_transform_xcorr_align_fit,
               qmx_transform_xcorr_align_transform_result, qmx_transform_xcorr_align_destroy, adv::xcorr_align_state_save,
               adv::xcorr_align_state_load);
}

// The intervals follow from "interval_size", "step" and the width: the block holds the width
// alone, and a load rebuilds the intervals, so the width read from it must not ask for more
// of them than the state-size limit allows. The output width is the sum of their lengths.
std::unique_ptr<Adapter> make_tr_interval_generator(const MethodSpec&) {
  FittedKernel<qmx_interval_generator_handle_t> kernel =
      typed_state(fit_on_x(qmx_feature_selection_interval_generator_fit),
                  qmx_feature_selection_interval_generator_transform,
                  qmx_feature_selection_interval_generator_destroy, adv::interval_generator_state_save,
                  adv::interval_generator_state_load);
  kernel.create = [](qmx_interval_generator_handle_t** out, const Params& p) {
    const int32_t step = i32(p, "step");
    const int32_t interval_size = i32(p, "interval_size");
    return qmx_feature_selection_interval_generator_create(out, interval_size, step);
  };
  kernel.output_cols = [](const qmx_interval_generator_handle_t* handle, int64_t, int64_t* cols) {
    return qmx_feature_selection_interval_generator_output_cols(handle, cols);
  };
  kernel.check_import = [](qmx_context_s* ctx, const Params& p, int64_t n_features_in) {
    const int64_t step = p.get_int("step");
    return check_rebuilt_tables(ctx, windows_bytes(n_features_in, step >= 1 ? step : p.get_int("interval_size")));
  };
  kernel.finite_inputs = finite_in(kFiniteNone);
  return make_fitted(std::move(kernel));
}

}  // namespace qmx::estimator

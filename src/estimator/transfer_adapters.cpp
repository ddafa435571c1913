/*
 * Builds the two calibration-transfer adapters by adding fit, save and load to the callbacks
 * transfer_map supplies. Fit fills the record that create made, save writes its arrays, and load
 * reads them back in the same order, refusing a block whose sizes or values do not suit the width
 * p.
 */
#include "estimator/transfer_adapters.hpp"

#include <cstdint>
#include <cstdlib>

#include "estimator/adapter_params.hpp"
#include "estimator/state_arrays.hpp"
#include "models/extended/calibration_transfer.hpp"

namespace qmx::estimator {

namespace {

using core::DsResult;
using core::PdsResult;

// The core fit over the source spectra (X) and the target domain, whose messages the
// template's caller reads from the context.
template <class T, class Fit>
auto transfer_fit(Fit fit) {
  return [fit](qmx_context_s* ctx, T* result, const FitInputs& inputs) {
    return fit(*ctx, *inputs.X, *inputs.target_domain, *result);
  };
}

// Every value outside the band |row - column| <= h is exactly 0 (a NaN is not).
bool zero_outside_band(const std::vector<double>& T, int64_t p, int64_t h) noexcept {
  for (int64_t r = 0; r < p; ++r) {
    for (int64_t c = 0; c < p; ++c) {
      // With p = 4 and h = 1, row 0 may be nonzero in columns 0 and 1 only. A negative zero
      // passes.
      if (std::llabs(r - c) > h && !(T[static_cast<size_t>(r * p + c)] == 0.0)) return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<Adapter> make_tr_ds(const MethodSpec&) {
  FittedKernel<DsResult> kernel = transfer_map<DsResult>(core::apply_ds);
  kernel.fit = transfer_fit<DsResult>([](core::Context& ctx, const qmx_matrix_view_t& X,
                                         const qmx_matrix_view_t& target, DsResult& out) {
    return core::fit_ds(ctx, X, target, out);
  });
  kernel.save = [](const DsResult* r, qmx_state_writer_s* w) {
    state::write(w, r->transform);
    state::write(w, r->bias);
    return QMX_STATUS_OK;
  };
  kernel.load = [](DsResult* r, qmx_state_reader_s* reader, int64_t p) {
    // For p = 3 this takes 9 map values, then 3 bias values. A p whose square overflows is refused
    // before anything is sized.
    const bool ok = state::read_exact(reader, p, p, r->transform) && state::finite(reader, r->transform, "transform") &&
                    state::read_exact(reader, p, r->bias) && state::finite(reader, r->bias, "bias");
    return ok ? QMX_STATUS_OK : QMX_STATUS_CORRUPT_BUFFER;
  };
  return make_fitted(std::move(kernel));
}

std::unique_ptr<Adapter> make_tr_pds(const MethodSpec&) {
  FittedKernel<PdsResult> kernel = transfer_map<PdsResult>(core::apply_pds);
  // Replaces the create of transfer_map because the half width is not in the saved block: fit and
  // load both take it from the record. It is read before the allocation, so a getter that throws
  // leaks nothing.
  kernel.create = [](PdsResult** out, const Params& params) {
    const int32_t h = params::i32(params, "window_half_width");
    *out = new PdsResult{};
    (*out)->window_half_width = h;
    return QMX_STATUS_OK;
  };
  kernel.fit = transfer_fit<PdsResult>([](core::Context& ctx, const qmx_matrix_view_t& X,
                                          const qmx_matrix_view_t& target, PdsResult& out) {
    return core::fit_pds(ctx, X, target, out.window_half_width, out);
  });
  kernel.save = [](const PdsResult* r, qmx_state_writer_s* w) {
    state::write(w, r->transform);
    return QMX_STATUS_OK;
  };
  kernel.load = [](PdsResult* r, qmx_state_reader_s* reader, int64_t p) {
    // The band test comes last because it indexes p * p entries, which only a successful
    // read_exact guarantees. It refuses a map with nonzero values beyond the half width the
    // parameters give.
    const bool ok = state::read_exact(reader, p, p, r->transform) && state::finite(reader, r->transform, "transform") &&
                    zero_outside_band(r->transform, p, r->window_half_width);
    return ok ? QMX_STATUS_OK : QMX_STATUS_CORRUPT_BUFFER;
  };
  return make_fitted(std::move(kernel));
}

}  // namespace qmx::estimator

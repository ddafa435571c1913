// Factories of the fitted transforms that learn a reference, weights, a target domain or an
// instrument map: the MSC and SNV families, local centering and SAPS, the aligners, the
// interval generator and the calibration transfers. Each builds a FittedTransformAdapter
// over its kernel; the registry rows point here.
#pragma once

#include <memory>
#include <vector>

#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"
#include "virazo/advanced_transforms.h"

namespace qmx::estimator {

// Scatter corrections against a fitted reference spectrum.
std::unique_ptr<Adapter> make_tr_msc(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_emsc(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_localized_msc(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_piecewise_msc(const MethodSpec& row);

// Row normalizations of the SNV kind.
std::unique_ptr<Adapter> make_tr_piecewise_snv(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_weighted_snv(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_vsn(const MethodSpec& row);

// Along the wavelength axis: alignment onto a reference and the interval blocks.
std::unique_ptr<Adapter> make_tr_cow_align(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_dtw_align(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_icoshift_align(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_xcorr_align(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_interval_generator(const MethodSpec& row);

// Towards a target domain fitted from paired spectra, and the per-column line onto y.
std::unique_ptr<Adapter> make_tr_local_centering(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_saps(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_direct_standardization(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_piecewise_direct_standardization(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_robust_direct_standardization(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_slope_bias(const MethodSpec& row);

// The slope/bias state: one univariate line per column of X, in column order; the list
// owns its handles.
struct SlopeBiasColumns {
  std::vector<qmx_pp_slope_bias_handle_t*> columns;
};
// Destroys every handle in list order, then the list; ignores null.
void destroy_slope_bias(SlopeBiasColumns* list) noexcept;

}  // namespace qmx::estimator

// Factories of the basic fitted transforms: scaling and normalization, the finite-difference
// derivative and the FCK bank, the discretizers and the resampler, EPO and OSC, and the
// flexible and wavelet decompositions. Each builds a FittedTransformAdapter over its kernel;
// the registry rows point here.
#pragma once

#include <memory>

#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"

namespace qmx::estimator {

// Column scaling and normalization.
std::unique_ptr<Adapter> make_tr_standard_scale(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_simple_scale(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_normalize(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_baseline(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_log_transform(const MethodSpec& row);

// Width-changing filters.
std::unique_ptr<Adapter> make_tr_derivate(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_fck_static(const MethodSpec& row);

// Discretizers and the wavelength resampler.
std::unique_ptr<Adapter> make_tr_range_discretizer(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_kbins_discretizer(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_resampler(const MethodSpec& row);

// Orthogonalization against a univariate y.
std::unique_ptr<Adapter> make_tr_epo(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_osc(const MethodSpec& row);

// Scores on fitted components, of the spectra or of their wavelet coefficients.
std::unique_ptr<Adapter> make_tr_flexible_pca(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_flexible_svd(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_wavelet_pca(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_wavelet_svd(const MethodSpec& row);

}  // namespace qmx::estimator

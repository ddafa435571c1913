// Factories of the thirty transforms whose fit learns nothing but the input width. Each
// builds a StatelessTransformAdapter over its typed kernel; the registry rows point here.
#pragma once

#include <memory>

#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"

namespace qmx::estimator {

// Baseline corrections.
std::unique_ptr<Adapter> make_tr_airpls(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_arpls(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_asls(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_beads(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_detrend(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_iasls(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_imodpoly(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_modpoly(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_rolling_ball(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_snip(const MethodSpec& row);

// Derivatives and smoothing.
std::unique_ptr<Adapter> make_tr_first_derivative(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_second_derivative(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_norris_williams(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_savitzky_golay(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_gaussian(const MethodSpec& row);

// Row-wise scatter corrections and signal-type conversions.
std::unique_ptr<Adapter> make_tr_snv(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_robust_snv(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_local_snv(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_area_normalization(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_to_absorbance(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_from_absorbance(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_kubelka_munk(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_percent_to_fraction(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_fraction_to_percent(const MethodSpec& row);

// Cropping, resampling and wavelets: the only ones whose width may change.
std::unique_ptr<Adapter> make_tr_crop(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_resample(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_haar(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_wavelet(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_wavelet_denoise(const MethodSpec& row);
std::unique_ptr<Adapter> make_tr_wavelet_features(const MethodSpec& row);

}  // namespace qmx::estimator

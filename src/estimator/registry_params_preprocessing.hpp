// Parameters of the preprocessing methods (the transform adapters).
// Each list is in the order callers see; the comment gives the method's index and id.
#pragma once

#include "estimator/registry_builders.hpp"
#include "estimator/registry_choices.hpp"

namespace qmx::estimator::table {

// One parameter a line.
// clang-format off

// 105 preprocessing.alignment.cow_align
constexpr MethodParamSpec kParams_cow_align[] = {
    double_array<>("reference"),
    integer<32>("interval_size", 1),
    integer<5>("max_shift", 0),
};
// 106 preprocessing.alignment.dtw_align
constexpr MethodParamSpec kParams_dtw_align[] = {
    double_array<>("reference"),
};
// 107 preprocessing.alignment.icoshift_align
constexpr MethodParamSpec kParams_icoshift_align[] = {
    double_array<>("reference"),
    integer<32>("interval_size", 1),
    integer<5>("max_shift", 0),
};
// 108 preprocessing.alignment.xcorr_align
constexpr MethodParamSpec kParams_xcorr_align[] = {
    double_array<>("reference"),
    integer<5>("max_shift", 0),
};
// 109 preprocessing.baselines.airpls
constexpr MethodParamSpec kParams_airpls[] = {
    real<f64(1000000.0)>("lam", 0.0),
    integer<50>("max_iter", 1),
    real<f64(0.001)>("tol", 0.0),
};
// 110 preprocessing.baselines.arpls
constexpr MethodParamSpec kParams_arpls[] = {
    real<f64(100000.0)>("lam", 0.0),
    integer<50>("max_iter", 1),
    real<f64(0.001)>("tol", 0.0),
};
// 111 preprocessing.baselines.asls
constexpr MethodParamSpec kParams_asls[] = {
    real<f64(1000000.0)>("lam", 0.0),
    real<f64(0.01)>("p", 0.0, 1.0),
    integer<50>("max_iter", 0),
    real<f64(0.001)>("tol", 0.0),
};
// 112 preprocessing.baselines.beads
constexpr MethodParamSpec kParams_beads[] = {
    real<f64(100.0)>("lam_0", 0.0),
    real<f64(0.5)>("lam_1", 0.0),
    real<f64(0.5)>("lam_2", 0.0),
    integer<50>("max_iter", 1),
    real<f64(0.001)>("tol", 0.0),
};
// 113 preprocessing.baselines.detrend
constexpr MethodParamSpec kParams_detrend[] = {
    integer<1>("polyorder", 0),
};
// 114 preprocessing.baselines.iasls
constexpr MethodParamSpec kParams_iasls[] = {
    real<f64(1000000.0)>("lam", 0.0),
    real<f64(0.01)>("p", 0.0, 1.0),
    real<f64(0.0001)>("lam_1", 0.0),
    integer<2>("polyorder", 0),
    integer<2>("diff_order", 1),
    integer<50>("max_iter", 1),
    real<f64(0.001)>("tol", 0.0),
};
// 115 preprocessing.baselines.imodpoly
constexpr MethodParamSpec kParams_imodpoly[] = {
    integer<2>("polyorder", 0),
    integer<250>("max_iter", 1),
    real<f64(0.001)>("tol", 0.0),
};
// 116 preprocessing.baselines.modpoly
constexpr MethodParamSpec kParams_modpoly[] = {
    integer<2>("polyorder", 0),
    integer<250>("max_iter", 1),
    real<f64(0.001)>("tol", 0.0),
};
// 117 preprocessing.baselines.rolling_ball
constexpr MethodParamSpec kParams_rolling_ball[] = {
    integer<20>("half_window", 1),
    integer<0>("smooth_half_window", 0),
};
// 118 preprocessing.baselines.saps
constexpr MethodParamSpec kParams_saps[] = {
    integer<5>("n_components", 1),
    real<f64(1.0)>("score_weight"),
    recorded(boolean<1>("fit_intercept")),
    real<f64(0.0)>("ridge", 0.0),
};
// 119 preprocessing.baselines.snip
constexpr MethodParamSpec kParams_snip[] = {
    integer<20>("max_half_window", 1),
};
// 120 preprocessing.derivatives.derivate
constexpr MethodParamSpec kParams_derivate[] = {
    integer<1>("order", 1),
    real<f64(1.0)>("delta"),
};
// 121 preprocessing.derivatives.first_derivative
constexpr MethodParamSpec kParams_first_derivative[] = {
    real<f64(1.0)>("delta"),
    integer<2>("edge_order", 1, 2),
};
// 122 preprocessing.derivatives.norris_williams
constexpr MethodParamSpec kParams_norris_williams[] = {
    integer<5>("segment", 1),
    integer<5>("gap", 1),
    integer<1>("derivative_order", 0, 2),
    real<f64(1.0)>("delta"),
};
// 123 preprocessing.derivatives.savitzky_golay
constexpr MethodParamSpec kParams_savitzky_golay[] = {
    integer<5>("window_length", 1),
    integer<2>("polyorder", 0),
    integer<0>("deriv", 0),
    real<f64(1.0)>("delta"),
    enumeration("mode", kSavgolModes, "mirror"),
    real<f64(0.0)>("cval"),
};
// 124 preprocessing.derivatives.second_derivative
constexpr MethodParamSpec kParams_second_derivative[] = {
    real<f64(1.0)>("delta"),
    integer<2>("edge_order", 1, 2),
};
// 125 preprocessing.feature_selection.flexible_pca
constexpr MethodParamSpec kParams_flexible_pca[] = {
    real<f64(5.0)>("n_components", 0.0),
};
// 126 preprocessing.feature_selection.flexible_svd
constexpr MethodParamSpec kParams_flexible_svd[] = {
    real<f64(5.0)>("n_components", 0.0),
};
// 127 preprocessing.orthogonalization.epo
constexpr MethodParamSpec kParams_epo[] = {
    boolean<1>("scale"),
};
// 128 preprocessing.orthogonalization.osc
constexpr MethodParamSpec kParams_osc[] = {
    integer<1>("n_components", 1),
    boolean<1>("scale"),
};
// 129 preprocessing.resampling.crop
constexpr MethodParamSpec kParams_crop[] = {
    required_integer("start", 0),
    required_integer("end", -1),
};
// 130 preprocessing.resampling.kbins_discretizer
constexpr MethodParamSpec kParams_kbins_discretizer[] = {
    integer<5>("n_bins", 2),
    enumeration("strategy", kBinStrategies, "uniform"),
};
// 131 preprocessing.resampling.range_discretizer
constexpr MethodParamSpec kParams_range_discretizer[] = {
    required_double_array("edges"),
};
// 132 preprocessing.resampling.resample_transformer
constexpr MethodParamSpec kParams_resample_transformer[] = {
    required_integer("num_samples", -1),
};
// 133 preprocessing.resampling.resampler
constexpr MethodParamSpec kParams_resampler[] = {
    double_array<>("target_wavelengths"),
    enumeration("method", kInterpolationMethods, "linear"),
    real<f64(0.0)>("crop_min"),
    real<f64(0.0)>("crop_max"),
    boolean<0>("use_crop"),
    real<f64(0.0)>("fill_value"),
    boolean<0>("bounds_error"),
    boolean<0>("extrapolate"),
    real<f64(0.0)>("tgt_min"),
    real<f64(1.0)>("tgt_step"),
    integer<0>("tgt_n", 0),
};
// 135 preprocessing.scaling.log_transform
constexpr MethodParamSpec kParams_log_transform[] = {
    real<f64(0.0)>("base", 0.0),
    real<f64(0.0)>("offset"),
    boolean<1>("auto_offset"),
    real<f64(1e-08)>("min_value", 0.0),
};
// 136 preprocessing.scaling.normalize
constexpr MethodParamSpec kParams_normalize[] = {
    real<f64(-1.0)>("feature_min"),
    real<f64(1.0)>("feature_max"),
};
// 138 preprocessing.scaling.standard_scale
constexpr MethodParamSpec kParams_standard_scale[] = {
    boolean<1>("with_mean"),
    boolean<1>("with_std"),
};
// 139 preprocessing.scatter.area_normalization
constexpr MethodParamSpec kParams_area_normalization[] = {
    enumeration("method", kAreaMethods, "sum"),
};
// 140 preprocessing.scatter.emsc
constexpr MethodParamSpec kParams_emsc[] = {
    integer<2>("degree", 1),
};
// 142 preprocessing.scatter.local_snv
constexpr MethodParamSpec kParams_local_snv[] = {
    integer<11>("window", 3),
    enumeration("pad_mode", kPadModes, "reflect"),
    real<f64(0.0)>("constant_value"),
};
// 143 preprocessing.scatter.localized_msc
constexpr MethodParamSpec kParams_localized_msc[] = {
    integer<32>("window_size", 1),
    double_array<>("reference"),
    real<f64(1e-12)>("eps", 0.0),
};
// 145 preprocessing.scatter.piecewise_msc
constexpr MethodParamSpec kParams_piecewise_msc[] = {
    integer<32>("window_size", 1),
    double_array<>("reference"),
    real<f64(1e-12)>("eps", 0.0),
};
// 146 preprocessing.scatter.piecewise_snv
constexpr MethodParamSpec kParams_piecewise_snv[] = {
    integer<32>("window_size", 1),
    integer<0>("ddof", 0),
    real<f64(1e-12)>("eps", 0.0),
};
// 147 preprocessing.scatter.robust_snv
constexpr MethodParamSpec kParams_robust_snv[] = {
    boolean<1>("with_center"),
    boolean<1>("with_scale"),
    real<f64(1.4826)>("k", 0.0),
};
// 148 preprocessing.scatter.snv
constexpr MethodParamSpec kParams_snv[] = {
    boolean<1>("with_mean"),
    boolean<1>("with_std"),
    integer<0>("ddof", 0),
};
// 149 preprocessing.scatter.vsn
constexpr MethodParamSpec kParams_vsn[] = {
    real<f64(1e-12)>("eps", 0.0),
};
// 150 preprocessing.scatter.weighted_snv
constexpr MethodParamSpec kParams_weighted_snv[] = {
    double_array<>("weights"),
    integer<0>("ddof", 0),
    real<f64(1e-12)>("eps", 0.0),
};
// 152 preprocessing.signal_conversion.from_absorbance
constexpr MethodParamSpec kParams_from_absorbance[] = {
    boolean<0>("is_percent"),
};
// 153 preprocessing.signal_conversion.kubelka_munk
constexpr MethodParamSpec kParams_kubelka_munk[] = {
    boolean<0>("is_percent"),
    real<f64(1e-10)>("epsilon", 0.0),
};
// 155 preprocessing.signal_conversion.to_absorbance
constexpr MethodParamSpec kParams_to_absorbance[] = {
    boolean<0>("is_percent"),
    real<f64(1e-10)>("epsilon", 0.0),
    boolean<1>("clip_negative"),
};
// 156 preprocessing.smoothing.gaussian
constexpr MethodParamSpec kParams_gaussian[] = {
    real<f64(1.0)>("sigma", 0.0),
    integer<0>("order", 0),
    enumeration("mode", kGaussianModes, "reflect"),
    real<f64(0.0)>("cval"),
    real<f64(4.0)>("truncate", 0.0),
};
// 157 preprocessing.specialized.fck_static
constexpr MethodParamSpec kParams_fck_static[] = {
    required_integer("kernel_size", 3),
    required_double_array("alphas"),
    required_double_array("sigmas"),
};
// 158 preprocessing.transfer.direct_standardization
constexpr MethodParamSpec kParams_direct_standardization[] = {
    recorded(boolean<1>("fit_intercept")),
    real<f64(0.0)>("ridge", 0.0),
};
// 159 preprocessing.transfer.piecewise_direct_standardization
constexpr MethodParamSpec kParams_piecewise_direct_standardization[] = {
    integer<5>("window_size", 1),
    recorded(boolean<1>("fit_intercept")),
    real<f64(0.0)>("ridge", 0.0),
};
// 160 preprocessing.transfer.robust_direct_standardization
constexpr MethodParamSpec kParams_robust_direct_standardization[] = {
    recorded(boolean<1>("fit_intercept")),
    real<f64(0.0)>("ridge", 0.0),
    real<f64(0.9)>("trim_quantile", 0.0, 1.0),
    integer<3>("max_iter", 1),
};
// 163 preprocessing.wavelets.wavelet
constexpr MethodParamSpec kParams_wavelet[] = {
    enumeration("family", kWaveletFamilies, "haar"),
    enumeration("mode", kWaveletModes, "periodization"),
};
// 164 preprocessing.wavelets.wavelet_denoise
constexpr MethodParamSpec kParams_wavelet_denoise[] = {
    enumeration("family", kWaveletFamilies, "db4"),
    enumeration("mode", kWaveletModes, "periodization"),
    integer<3>("level", 0),
    enumeration("threshold_mode", kThresholdModes, "soft"),
    enumeration("noise_estimator", kNoiseEstimators, "median"),
};
// 165 preprocessing.wavelets.wavelet_features
constexpr MethodParamSpec kParams_wavelet_features[] = {
    enumeration("family", kWaveletFamilies, "haar"),
    enumeration("mode", kWaveletModes, "periodization"),
    integer<3>("max_level", 1),
    enumeration("entropy", kEntropies, "energy"),
};
// 166 preprocessing.wavelets.wavelet_pca
constexpr MethodParamSpec kParams_wavelet_pca[] = {
    enumeration("family", kWaveletFamilies, "haar"),
    enumeration("mode", kWaveletModes, "periodization"),
    integer<2>("max_level", 0),
    real<f64(5.0)>("n_components", 0.0),
};
// 167 preprocessing.wavelets.wavelet_svd
constexpr MethodParamSpec kParams_wavelet_svd[] = {
    enumeration("family", kWaveletFamilies, "haar"),
    enumeration("mode", kWaveletModes, "periodization"),
    integer<2>("max_level", 0),
    real<f64(5.0)>("n_components", 0.0),
};
// clang-format on

}  // namespace qmx::estimator::table

// Parameters of the procedures: augmenters, diagnostics, splitters and utilities.
// Each list is in the order callers see; the comment gives the method's index and id.
#pragma once

#include "estimator/registry_builders.hpp"
#include "estimator/registry_choices.hpp"

namespace qmx::estimator::table {

// One parameter a line.
// clang-format off

// 9 zad_pop.linear_stack_compress
constexpr MethodParamSpec kParams_linear_stack_compress[] = {
    required_double_array("base_intercepts"),
    required_double_array("meta_weights"),
    required_double_array("meta_intercept"),
};
// 18 augmentation.drift.linear_drift
constexpr MethodParamSpec kParams_linear_drift[] = {
    real<f64(-0.05)>("offset_min"),
    real<f64(0.05)>("offset_max"),
    real<f64(-0.01)>("slope_min"),
    real<f64(0.01)>("slope_max"),
    seed("seed"),
};
// 19 augmentation.drift.path_length
constexpr MethodParamSpec kParams_path_length[] = {
    real<f64(0.05)>("path_length_std", 0.0),
    real<f64(0.1)>("min_path_length", 0.0),
    seed("seed"),
};
// 20 augmentation.drift.poly_drift
constexpr MethodParamSpec kParams_poly_drift[] = {
    double_array<f64(-0.01), f64(-0.01), f64(-0.01)>("coeff_min"),
    double_array<f64(0.01), f64(0.01), f64(0.01)>("coeff_max"),
    seed("seed"),
};
// 21 augmentation.edge_artifacts.detector_rolloff
constexpr MethodParamSpec kParams_detector_rolloff[] = {
    enumeration("detector_model", kDetectorModels, "generic_nir"),
    real<f64(1.0)>("effect_strength"),
    real<f64(0.02)>("noise_amplification"),
    boolean<1>("include_baseline_distortion"),
    seed("seed"),
};
// 22 augmentation.edge_artifacts.edge_artifacts
constexpr MethodParamSpec kParams_edge_artifacts[] = {
    boolean<1>("detector_roll_off"),
    boolean<1>("stray_light"),
    boolean<1>("edge_curvature"),
    boolean<1>("truncated_peaks"),
    real<f64(1.0)>("overall_strength"),
    enumeration("detector_model", kDetectorModels, "generic_nir"),
    seed("seed"),
};
// 23 augmentation.edge_artifacts.edge_curvature
constexpr MethodParamSpec kParams_edge_curvature[] = {
    real<f64(0.02)>("curvature_strength", 0.0),
    enumeration("curvature_type", kCurvatureTypes, "random"),
    real<f64(0.0)>("asymmetry"),
    real<f64(0.7)>("edge_focus"),
    seed("seed"),
};
// 24 augmentation.edge_artifacts.stray_light
constexpr MethodParamSpec kParams_stray_light[] = {
    real<f64(0.001)>("stray_light_fraction", 0.0),
    real<f64(2.0)>("edge_enhancement"),
    real<f64(0.1)>("edge_width", 0.0, 0.5),
    boolean<1>("include_peak_truncation"),
    seed("seed"),
};
// 25 augmentation.edge_artifacts.truncated_peak
constexpr MethodParamSpec kParams_truncated_peak[] = {
    real<f64(0.5)>("peak_probability", 0.0, 1.0),
    real<f64(0.01)>("amplitude_min"),
    real<f64(0.1)>("amplitude_max"),
    real<f64(50.0)>("width_min", 0.0),
    real<f64(200.0)>("width_max", 0.0),
    boolean<1>("left_edge"),
    boolean<1>("right_edge"),
    seed("seed"),
};
// 26 augmentation.environmental.moisture
constexpr MethodParamSpec kParams_moisture[] = {
    real<f64(0.0)>("water_activity_delta"),
    boolean<0>("use_aw_range"),
    real<f64(0.0)>("aw_low"),
    real<f64(1.0)>("aw_high"),
    real<f64(0.5)>("reference_water_activity"),
    real<f64(0.3)>("free_water_fraction"),
    real<f64(25.0)>("bound_water_shift"),
    real<f64(0.1)>("moisture_content"),
    boolean<1>("enable_shift"),
    boolean<1>("enable_intensity"),
    seed("seed"),
};
// 27 augmentation.environmental.temperature
constexpr MethodParamSpec kParams_temperature[] = {
    real<f64(0.0)>("temperature_delta"),
    boolean<0>("use_temp_range"),
    real<f64(-5.0)>("temp_low"),
    real<f64(5.0)>("temp_high"),
    boolean<1>("enable_shift"),
    boolean<1>("enable_intensity"),
    boolean<1>("enable_broadening"),
    boolean<1>("region_specific"),
    seed("seed"),
};
// 28 augmentation.mixup.local_mixup
constexpr MethodParamSpec kParams_local_mixup[] = {
    real<f64(0.2)>("alpha", 0.0),
    integer<5>("k_neighbors", 1),
    seed("seed"),
};
// 29 augmentation.mixup.mixup
constexpr MethodParamSpec kParams_mixup[] = {
    real<f64(0.2)>("alpha", 0.0),
    seed("seed"),
};
// 30 augmentation.noise.gaussian_noise
constexpr MethodParamSpec kParams_gaussian_noise[] = {
    real<f64(0.01)>("sigma", 0.0),
    seed("seed"),
};
// 31 augmentation.noise.hetero_noise
constexpr MethodParamSpec kParams_hetero_noise[] = {
    real<f64(0.001)>("noise_base", 0.0),
    real<f64(0.01)>("noise_signal_dep", 0.0),
    seed("seed"),
};
// 32 augmentation.noise.multiplicative_noise
constexpr MethodParamSpec kParams_multiplicative_noise[] = {
    real<f64(0.01)>("sigma_gain", 0.0),
    seed("seed"),
};
// 33 augmentation.noise.spike_noise
constexpr MethodParamSpec kParams_spike_noise[] = {
    integer<1>("n_spikes_min", 0),
    integer<3>("n_spikes_max", 0),
    real<f64(-0.1)>("amplitude_min"),
    real<f64(0.1)>("amplitude_max"),
    seed("seed"),
};
// 34 augmentation.random.random_x_op
constexpr MethodParamSpec kParams_random_x_op[] = {
    enumeration("op_kind", kRandomOps, "multiply"),
    real<f64(0.97)>("operator_range_min"),
    real<f64(1.03)>("operator_range_max"),
    seed("seed"),
};
// 35 augmentation.random.rotate_translate
constexpr MethodParamSpec kParams_rotate_translate[] = {
    real<f64(2.0)>("p_range"),
    real<f64(3.0)>("y_factor"),
    seed("seed"),
};
// 36 augmentation.scattering.batch_effect
constexpr MethodParamSpec kParams_batch_effect[] = {
    real<f64(0.0)>("offset_std", 0.0),
    real<f64(0.0)>("slope_std", 0.0),
    real<f64(0.0)>("gain_std", 0.0),
    enumeration("variation_scope", kVariationScopes, "sample"),
    seed("seed"),
};
// 37 augmentation.scattering.dead_band
constexpr MethodParamSpec kParams_dead_band[] = {
    integer<1>("n_bands", 0),
    integer<5>("width_low", 1),
    integer<10>("width_high", 1),
    real<f64(0.05)>("noise_std", 0.0),
    real<f64(0.0)>("probability", 0.0, 1.0),
    enumeration("variation_scope", kVariationScopes, "sample"),
    seed("seed"),
};
// 38 augmentation.scattering.emsc_distort
constexpr MethodParamSpec kParams_emsc_distort[] = {
    real<f64(0.9)>("mult_low"),
    real<f64(1.1)>("mult_high"),
    real<f64(-0.05)>("add_low"),
    real<f64(0.05)>("add_high"),
    integer<2>("polynomial_order", 0),
    real<f64(0.02)>("polynomial_strength", 0.0),
    real<f64(0.3)>("correlation"),
    seed("seed"),
};
// 39 augmentation.scattering.instrument_broaden
constexpr MethodParamSpec kParams_instrument_broaden[] = {
    real<f64(5.0)>("fwhm", 0.0),
    boolean<0>("use_fwhm_range"),
    real<f64(3.0)>("fwhm_low", 0.0),
    real<f64(8.0)>("fwhm_high", 0.0),
    enumeration("variation_scope", kVariationScopes, "sample"),
    seed("seed"),
};
// 40 augmentation.scattering.particle_size
constexpr MethodParamSpec kParams_particle_size[] = {
    real<f64(50.0)>("mean_size_um"),
    real<f64(15.0)>("size_variation_um", 0.0),
    boolean<0>("use_size_range"),
    real<f64(5.0)>("size_range_low_um"),
    real<f64(500.0)>("size_range_high_um"),
    real<f64(50.0)>("reference_size_um"),
    real<f64(1.5)>("wavelength_exponent"),
    real<f64(0.1)>("size_effect_strength"),
    boolean<1>("include_path_length"),
    real<f64(0.5)>("path_length_sensitivity"),
    seed("seed"),
};
// 41 augmentation.scattering.scatter_sim_msc
constexpr MethodParamSpec kParams_scatter_sim_msc[] = {
    real<f64(-0.05)>("a_low"),
    real<f64(0.05)>("a_high"),
    real<f64(0.9)>("b_low"),
    real<f64(1.1)>("b_high"),
    seed("seed"),
};
// 42 augmentation.spectral.band_mask
constexpr MethodParamSpec kParams_band_mask[] = {
    integer<1>("n_bands_lo", 0),
    integer<3>("n_bands_hi", 0),
    integer<5>("bw_lo", 1),
    integer<15>("bw_hi", 1),
    enumeration("mode", kBandFillModes, "zero"),
    seed("seed"),
};
// 43 augmentation.spectral.band_perturb
constexpr MethodParamSpec kParams_band_perturb[] = {
    integer<3>("n_bands", 0),
    integer<5>("bw_lo", 1),
    integer<15>("bw_hi", 1),
    real<f64(0.9)>("gain_lo"),
    real<f64(1.1)>("gain_hi"),
    real<f64(-0.01)>("offset_lo"),
    real<f64(0.01)>("offset_hi"),
    seed("seed"),
};
// 44 augmentation.spectral.channel_dropout
constexpr MethodParamSpec kParams_channel_dropout[] = {
    real<f64(0.05)>("dropout_prob", 0.0, 1.0),
    enumeration("mode", kBandFillModes, "zero"),
    seed("seed"),
};
// 45 augmentation.spectral.gauss_jitter
constexpr MethodParamSpec kParams_gauss_jitter[] = {
    real<f64(0.5)>("sigma_lo", 0.0),
    real<f64(1.5)>("sigma_hi", 0.0),
    integer<9>("kernel_width", 1),
    seed("seed"),
};
// 46 augmentation.spectral.local_clip
constexpr MethodParamSpec kParams_local_clip[] = {
    integer<1>("n_regions", 0),
    integer<5>("width_lo", 1),
    integer<15>("width_hi", 1),
    seed("seed"),
};
// 47 augmentation.spectral.magnitude_warp
constexpr MethodParamSpec kParams_magnitude_warp[] = {
    integer<5>("n_control_points", 1),
    real<f64(0.9)>("gain_lo"),
    real<f64(1.1)>("gain_hi"),
    seed("seed"),
};
// 48 augmentation.spectral.unsharp_mask
constexpr MethodParamSpec kParams_unsharp_mask[] = {
    real<f64(0.1)>("amount_lo"),
    real<f64(0.5)>("amount_hi"),
    real<f64(1.0)>("sigma", 0.0),
    integer<11>("kernel_width", 1),
    seed("seed"),
};
// 49 augmentation.splines.spline_curve_simplification
constexpr MethodParamSpec kParams_spline_curve_simplification[] = {
    integer<-1>("spline_points"),
    boolean<0>("uniform"),
    seed("seed"),
};
// 50 augmentation.splines.spline_smoothing
constexpr MethodParamSpec kParams_spline_smoothing[] = {
    seed("seed"),
};
// 51 augmentation.splines.spline_x_perturbations
constexpr MethodParamSpec kParams_spline_x_perturbations[] = {
    integer<3>("spline_degree", 1),
    real<f64(0.05)>("perturbation_density", 0.0),
    real<f64(-0.1)>("perturbation_range_min"),
    real<f64(0.1)>("perturbation_range_max"),
    seed("seed"),
};
// 52 augmentation.splines.spline_x_simplification
constexpr MethodParamSpec kParams_spline_x_simplification[] = {
    integer<-1>("spline_points"),
    boolean<0>("uniform"),
    seed("seed"),
};
// 53 augmentation.splines.spline_y_perturbations
constexpr MethodParamSpec kParams_spline_y_perturbations[] = {
    integer<-1>("spline_points"),
    real<f64(0.005)>("perturbation_intensity", 0.0),
    seed("seed"),
};
// 54 augmentation.wavelength.local_warp
constexpr MethodParamSpec kParams_local_warp[] = {
    integer<5>("n_control_points", 1),
    real<f64(1.0)>("max_shift", 0.0),
    seed("seed"),
};
// 55 augmentation.wavelength.wavelength_shift
constexpr MethodParamSpec kParams_wavelength_shift[] = {
    real<f64(-1.0)>("shift_lo"),
    real<f64(1.0)>("shift_hi"),
    seed("seed"),
};
// 56 augmentation.wavelength.wavelength_stretch
constexpr MethodParamSpec kParams_wavelength_stretch[] = {
    real<f64(0.99)>("stretch_lo"),
    real<f64(1.01)>("stretch_hi"),
    seed("seed"),
};
// 57 diagnostics.approximate_press
constexpr MethodParamSpec kParams_approximate_press[] = {
    integer<10>("max_components", 1),
};
// 59 diagnostics.pls_diagnostics
constexpr MethodParamSpec kParams_pls_diagnostics[] = {
    integer<2>("n_components", 1),
    boolean<1>("center_x"),
    boolean<1>("scale_x"),
    boolean<1>("center_y"),
    boolean<1>("scale_y"),
};
// 60 diagnostics.pls_monitoring
constexpr MethodParamSpec kParams_pls_monitoring[] = {
    integer<2>("n_components", 1),
    boolean<1>("center_x"),
    boolean<1>("scale_x"),
    boolean<1>("center_y"),
    boolean<1>("scale_y"),
    real<f64(0.05)>("alpha", 0.0, 1.0),
};
// 194 splitters.binned_strat_group_kfold
constexpr MethodParamSpec kParams_binned_strat_group_kfold[] = {
    integer<5>("n_splits", 2),
    integer<5>("n_bins", 1),
    enumeration("strategy", kBinStrategies, "uniform"),
    boolean<1>("shuffle"),
    seed("seed"),
};
// 195 splitters.kbins_stratified
constexpr MethodParamSpec kParams_kbins_stratified[] = {
    real<f64(0.25)>("test_size", 0.0, 1.0),
    seed("seed"),
    integer<5>("n_bins", 1),
    enumeration("strategy", kBinStrategies, "uniform"),
};
// 196 splitters.kennard_stone
constexpr MethodParamSpec kParams_kennard_stone[] = {
    real<f64(0.25)>("test_size", 0.0, 1.0),
};
// 197 splitters.kmeans
constexpr MethodParamSpec kParams_kmeans[] = {
    real<f64(0.25)>("test_size", 0.0, 1.0),
    seed("seed"),
    integer<100>("max_iter", 1),
};
// 198 splitters.split_splitter
constexpr MethodParamSpec kParams_split_splitter[] = {
    real<f64(0.25)>("test_size", 0.0, 1.0),
    seed("seed"),
};
// 199 splitters.spxy
constexpr MethodParamSpec kParams_spxy[] = {
    real<f64(0.25)>("test_size", 0.0, 1.0),
};
// 200 splitters.spxy_fold
constexpr MethodParamSpec kParams_spxy_fold[] = {
    integer<5>("n_splits", 2),
    enumeration("y_metric", kYMetrics, "euclidean"),
};
// 201 splitters.spxy_g_fold
constexpr MethodParamSpec kParams_spxy_g_fold[] = {
    integer<5>("n_splits", 2),
    enumeration("y_metric", kYMetrics, "euclidean"),
    enumeration("aggregation", kAggregations, "mean"),
};
// 202 splitters.systematic_circular
constexpr MethodParamSpec kParams_systematic_circular[] = {
    real<f64(0.25)>("test_size", 0.0, 1.0),
    seed("seed"),
};
// 203 utilities.hotelling_t2
constexpr MethodParamSpec kParams_hotelling_t2[] = {
    integer<5>("n_components", 1),
    real<f64(0.05)>("alpha", 0.0, 1.0),
};
// 205 utilities.q_residuals
constexpr MethodParamSpec kParams_q_residuals[] = {
    integer<5>("n_components", 1),
    real<f64(0.05)>("alpha", 0.0, 1.0),
};
// 206 utilities.signal_type_detector
constexpr MethodParamSpec kParams_signal_type_detector[] = {
    real<f64(0.7)>("confidence_threshold", 0.0, 1.0),
};
// 207 utilities.sweep
constexpr MethodParamSpec kParams_sweep[] = {
    integer<5>("cv", 2),
    double_array<f64(0.01), f64(0.1), f64(1.0), f64(10.0)>("ridge_lambdas", 0.0),
    int_array<1, 2, 3, 4, 5>("pls_components", 1),
    enumeration("heads", kHeads, "ridge"),
    boolean<1>("center_x"),
    boolean<1>("scale_x"),
    boolean<1>("center_y"),
    boolean<1>("scale_y"),
};
// 208 utilities.transfer_metrics
constexpr MethodParamSpec kParams_transfer_metrics[] = {
    integer<10>("n_components", 1),
    integer<10>("k_neighbors", 1),
    seed("seed"),
};
// clang-format on

}  // namespace qmx::estimator::table

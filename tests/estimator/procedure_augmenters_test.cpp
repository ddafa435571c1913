// The augmenter procedures: dispatched rows against qmx_augmentation_run with their number and
// parameter order, typed rows against their own create and apply on a generator of the same
// seed, the mixup kernels, reproducibility, and the failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "augmentation/mixup.hpp"
#include "estimator/procedure_runs.hpp"
#include "procedure_support.hpp"
#include "rng/pcg64.hpp"

namespace {

using estimator_test::doubles;
using estimator_test::rowmajor;
using estimator_test::Settings;
using procedure_test::Data;
using procedure_test::run;
using procedure_test::same_bits;

// The loop walks the method registry instead of a fixed list, so a newly registered augmenter is
// covered without an edit here. Each one runs twice on the same data with seed 7 and its other
// parameters unset, which also requires that its defaults work on a 10 by 60 matrix with two
// target columns.
TEST(ProcedureAugmenters, EqualInputsAndSeedGiveEqualOutputs) {
  const Data a(10, 60, 2);
  for (int32_t i = 0; i < qmx::estimator::method_count(); ++i) {
    const qmx::estimator::MethodSpec& row = *qmx::estimator::method_at(i);
    // The roles field is a bit mask, so the test looks at the augmenter bit alone; a row that
    // carries further roles as well still takes part.
    if ((row.roles & qmx::estimator::kRoleAugmenter) == 0) continue;
    SCOPED_TRACE(row.method_id);
    const auto first = run(row.method_id, {{"seed", 7}}, a.for_row(row.method_id));
    const auto second = run(row.method_id, {{"seed", 7}}, a.for_row(row.method_id));
    // ASSERT rather than EXPECT: the comparison below reads both results, so a failed run has to
    // end the test before that. The scoped trace names the row that stopped it.
    ASSERT_EQ(first.status, QMX_STATUS_OK) << first.error;
    ASSERT_EQ(second.status, QMX_STATUS_OK) << second.error;
    // The whole result container is compared, not just X, so targets or other arrays that a row
    // returns must repeat as well.
    procedure_test::expect_same_container(first.result.get(), second.result.get());
  }
}

// Every value set away from its default, so a parameter in the wrong slot shows.
TEST(ProcedureAugmenters, DispatchedRowsEqualTheDispatcher) {
  // Sixty columns leave room for the band widths, kernel widths and spline point counts used
  // below, the largest being 12 points.
  const Data a(10, 60, 1);
  // Each case writes one configuration twice: settings by parameter name for the procedure row,
  // and flat by position for the dispatcher, which knows its methods only by number. Agreement of
  // the two outputs therefore pins both the number and the slot order.
  struct Case {
    const char* id;
    uint32_t number;
    Settings settings;
    std::vector<double> flat;
  };
  // The flat lists hold doubles only, so integers and choices are converted. For band_mask, bands
  // 2 to 4, widths 3 to 6 and mode "interp" become {2, 4, 3, 6, 1}; likewise "add" and "batch" are
  // written as 1. When a row gains or reorders a parameter, both columns of its entry have to
  // change together.
  const std::vector<Case> cases = {
      {"augmentation.noise.gaussian_noise", 0, {{"sigma", 0.02}}, {0.02}},
      {"augmentation.noise.multiplicative_noise", 1, {{"sigma_gain", 0.03}}, {0.03}},
      {"augmentation.noise.spike_noise",
       2,
       {{"n_spikes_min", 2}, {"n_spikes_max", 4}, {"amplitude_min", -0.2}, {"amplitude_max", 0.3}},
       {2, 4, -0.2, 0.3}},
      {"augmentation.noise.hetero_noise", 3, {{"noise_base", 0.002}, {"noise_signal_dep", 0.02}}, {0.002, 0.02}},
      {"augmentation.drift.linear_drift",
       4,
       {{"offset_min", -0.1}, {"offset_max", 0.08}, {"slope_min", -0.02}, {"slope_max", 0.03}},
       {-0.1, 0.08, -0.02, 0.03}},
      {"augmentation.drift.path_length", 5, {{"path_length_std", 0.1}, {"min_path_length", 0.5}}, {0.1, 0.5}},
      {"augmentation.spectral.band_perturb",
       6,
       {{"n_bands", 2},
        {"bw_lo", 3},
        {"bw_hi", 7},
        {"gain_lo", 0.8},
        {"gain_hi", 1.2},
        {"offset_lo", -0.02},
        {"offset_hi", 0.03}},
       {2, 3, 7, 0.8, 1.2, -0.02, 0.03}},
      {"augmentation.spectral.band_mask",
       7,
       {{"n_bands_lo", 2}, {"n_bands_hi", 4}, {"bw_lo", 3}, {"bw_hi", 6}, {"mode", 0, "interp"}},
       {2, 4, 3, 6, 1}},
      {"augmentation.spectral.channel_dropout", 8, {{"dropout_prob", 0.1}, {"mode", 0, "interp"}}, {0.1, 1}},
      {"augmentation.spectral.gauss_jitter",
       9,
       {{"sigma_lo", 0.7}, {"sigma_hi", 1.2}, {"kernel_width", 7}},
       {0.7, 1.2, 7}},
      {"augmentation.spectral.unsharp_mask",
       10,
       {{"amount_lo", 0.2}, {"amount_hi", 0.4}, {"sigma", 1.5}, {"kernel_width", 9}},
       {0.2, 0.4, 1.5, 9}},
      {"augmentation.spectral.local_clip", 11, {{"n_regions", 2}, {"width_lo", 4}, {"width_hi", 8}}, {2, 4, 8}},
      {"augmentation.random.rotate_translate", 12, {{"p_range", 1.5}, {"y_factor", 2.5}}, {1.5, 2.5}},
      {"augmentation.random.random_x_op",
       13,
       {{"op_kind", 0, "add"}, {"operator_range_min", 0.01}, {"operator_range_max", 0.02}},
       {1, 0.01, 0.02}},
      {"augmentation.scattering.scatter_sim_msc",
       14,
       {{"a_low", -0.03}, {"a_high", 0.04}, {"b_low", 0.95}, {"b_high", 1.05}},
       {-0.03, 0.04, 0.95, 1.05}},
      {"augmentation.scattering.dead_band",
       15,
       {{"n_bands", 2},
        {"width_low", 3},
        {"width_high", 6},
        {"noise_std", 0.02},
        {"probability", 0.5},
        {"variation_scope", 0, "batch"}},
       {2, 3, 6, 0.02, 0.5, 1}},
      {"augmentation.scattering.batch_effect",
       16,
       {{"offset_std", 0.01}, {"slope_std", 0.002}, {"gain_std", 0.03}, {"variation_scope", 0, "batch"}},
       {0.01, 0.002, 0.03, 1}},
      {"augmentation.splines.spline_smoothing", 17, {}, {}},
      {"augmentation.splines.spline_x_perturbations",
       18,
       {{"spline_degree", 3},
        {"perturbation_density", 0.1},
        {"perturbation_range_min", -0.2},
        {"perturbation_range_max", 0.15}},
       {3, 0.1, -0.2, 0.15}},
      {"augmentation.splines.spline_y_perturbations",
       19,
       {{"spline_points", 8}, {"perturbation_intensity", 0.01}},
       {8, 0.01}},
      {"augmentation.splines.spline_x_simplification", 20, {{"spline_points", 12}, {"uniform", 1}}, {12, 1}},
      {"augmentation.splines.spline_curve_simplification", 21, {{"spline_points", 10}, {"uniform", 1}}, {10, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The case is const, so the seed is appended to a copy. It stays out of the table because the
    // dispatcher takes the seed as its own argument and not as a slot of flat.
    Settings settings = c.settings;
    settings.push_back({"seed", 11});
    const auto o = run(c.id, settings, a.bare());
    // The result is dereferenced further down, so a failed run must stop here.
    ASSERT_EQ(o.status, QMX_STATUS_OK) << o.error;
    std::vector<double> out(a.X.size());
    // The seed 11 matches the one in settings; with a different value the random draws would
    // differ and the comparison would mean nothing. spline_smoothing has no parameters and passes
    // a null pointer with count 0, since data() of an empty vector is not guaranteed to be null.
    ASSERT_EQ(qmx_augmentation_run(c.number, c.flat.empty() ? nullptr : c.flat.data(),
                                   static_cast<int32_t>(c.flat.size()), 11, a.Xv, rowmajor(out.data(), a.n, a.p)),
              QMX_STATUS_OK);
    // Bits are compared without a tolerance: both paths should run the same arithmetic on the same
    // draws, so even a rounding difference points to a changed parameter or a different route.
    EXPECT_TRUE(same_bits(o.result->double_matrices.at("X"), out));
  }
}

// Creates, applies and destroys one typed augmenter.
template <class H, class Create, class Apply>
qmx_status_t once(void (*destroy)(H*), Create&& create, Apply&& apply) {
  // The handle starts as null because destroy runs on both paths. If create fails without storing
  // a handle, destroy is passed null and not an indeterminate pointer.
  H* h = nullptr;
  qmx_status_t s = create(&h);
  // Apply is skipped when create failed, and the create status is then what the caller sees. The
  // status is kept in s until after destroy, so a failing apply still releases its handle.
  if (s == QMX_STATUS_OK) s = apply(h);
  destroy(h);
  return s;
}

using View = const qmx_matrix_view_t&;
using Direct = std::function<qmx_status_t(qmx_rng_pcg64* rng, View X, View w, View out)>;

// Typed rows have no number and flat list to compare with, so each case spells out the C create
// call with literal arguments. The row gets its values by name and the lambda by position; swapped
// arguments or a wrong default inside the row show up as different output bits.
TEST(ProcedureAugmenters, TypedRowsEqualTheirCreateAndApply) {
  const Data a(10, 60, 1);
  // The lambdas below capture by reference, so axis, n, index, lo and hi are declared before the
  // case table and must live as long as it does.
  const double* axis = a.axis.data();
  const int64_t n = a.p;
  // Holds 0, 1, ... 59 for the 60 columns, used only by the stray_light case.
  std::vector<double> index(static_cast<size_t>(a.p));
  for (size_t j = 0; j < index.size(); ++j) index[j] = static_cast<double>(j);
  // Three bounds per side make a polynomial of degree 2, the degree given to create below. The
  // ranges differ per coefficient, so a mix-up of their order changes the output.
  const std::vector<double> lo = {-0.02, -0.01, -0.005}, hi = {0.02, 0.015, 0.01};
  // direct receives a fresh generator, the input X, the axis as a one-row view, and the output
  // view. Lambdas whose apply takes no wavelengths leave that third parameter unnamed.
  struct Case {
    const char* id;
    Settings settings;
    Direct direct;
  };
  // Two create styles appear here. Some augmenters take the axis pointer and its length when they
  // are created and then apply to X alone; the edge artifact ones receive wavelengths as a view at
  // apply time. The cases have to follow the style of the function they call.
  const std::vector<Case> cases = {
      {"augmentation.drift.poly_drift",
       {doubles("coeff_min", lo), doubles("coeff_max", hi)},
       [&](qmx_rng_pcg64* rng, View X, View, View o) {
         return once(
             qmx_augmentation_poly_drift_destroy,
             [&](qmx_augmentation_poly_drift_s** h) {
               // The row takes no degree setting: it has to derive 2 from the three values in each
               // list.
               return qmx_augmentation_poly_drift_create(h, rng, 2, lo.data(), hi.data());
             },
             [&](qmx_augmentation_poly_drift_s* h) { return qmx_augmentation_poly_drift_apply(h, X, o); });
       }},
      {"augmentation.edge_artifacts.edge_artifacts",
       {{"stray_light", 0}, {"truncated_peaks", 0}, {"detector_model", 0, "pbs"}, {"overall_strength", 0.7}},
       [&](qmx_rng_pcg64* rng, View X, View w, View o) {
         return once(
             qmx_augmentation_edge_artifacts_destroy,
             [&](qmx_augmentation_edge_artifacts_s** h) {
               // The effects are packed in a bit mask. Stray light is 2 and truncated peaks is 8;
               // with both switched off, 15 - 2 - 8 leaves 5, written as 1 + 4. The 2 after it is
               // the code for detector model "pbs", and 0.7 is the overall strength.
               return qmx_augmentation_edge_artifacts_create(h, rng, 1 + 4, 2, 0.7);
             },
             [&](qmx_augmentation_edge_artifacts_s* h) { return qmx_augmentation_edge_artifacts_apply(h, X, w, o); });
       }},
      // Only stray light and truncated peaks: flags 2 + 8.
      {"augmentation.edge_artifacts.edge_artifacts",
       {{"detector_roll_off", 0}, {"edge_curvature", 0}},
       [&](qmx_rng_pcg64* rng, View X, View w, View o) {
         return once(
             qmx_augmentation_edge_artifacts_destroy,
             [&](qmx_augmentation_edge_artifacts_s** h) {
               // The settings name neither a detector model nor a strength, so 4 and 1.0 are the
               // defaults the row must fill in by itself.
               return qmx_augmentation_edge_artifacts_create(h, rng, 10, 4, 1.0);
             },
             [&](qmx_augmentation_edge_artifacts_s* h) { return qmx_augmentation_edge_artifacts_apply(h, X, w, o); });
       }},
      // No axis input: the column indices stand in for wavelengths.
      {"augmentation.edge_artifacts.stray_light",
       {{"stray_light_fraction", 0.002}, {"edge_enhancement", 1.5}, {"edge_width", 0.2}, {"include_peak_truncation", 0}},
       [&](qmx_rng_pcg64* rng, View X, View, View o) {
         return once(
             qmx_augmentation_stray_light_destroy,
             [&](qmx_augmentation_stray_light_s** h) {
               // The final 0 switches peak truncation off, as include_peak_truncation does in the
               // settings.
               return qmx_augmentation_stray_light_create(h, rng, 0.002, 1.5, 0.2, 0);
             },
             [&](qmx_augmentation_stray_light_s* h) {
               // The index view is passed where the neighbouring cases pass w. With the real axis
               // of the data here, the comparison would be made against other wavelengths than the
               // row uses.
               return qmx_augmentation_stray_light_apply(h, X, rowmajor(index.data(), 1, n), o);
             });
       }},
      {"augmentation.edge_artifacts.detector_rolloff",
       {{"detector_model", 0, "silicon_ccd"},
        {"effect_strength", 0.8},
        {"noise_amplification", 0.03},
        {"include_baseline_distortion", 0}},
       [&](qmx_rng_pcg64* rng, View X, View w, View o) {
         return once(
             qmx_augmentation_detector_rolloff_destroy,
             [&](qmx_augmentation_detector_rolloff_s** h) {
               // The choice "silicon_ccd" travels as code 3, and the trailing 0 is
               // include_baseline_distortion.
               return qmx_augmentation_detector_rolloff_create(h, rng, 3, 0.8, 0.03, 0);
             },
             [&](qmx_augmentation_detector_rolloff_s* h) {
               return qmx_augmentation_detector_rolloff_apply(h, X, w, o);
             });
       }},
      {"augmentation.edge_artifacts.truncated_peak",
       {{"peak_probability", 0.7},
        {"amplitude_min", 0.02},
        {"amplitude_max", 0.08},
        {"width_min", 60},
        {"width_max", 150},
        {"left_edge", 0}},
       [&](qmx_rng_pcg64* rng, View X, View w, View o) {
         return once(
             qmx_augmentation_truncated_peak_destroy,
             [&](qmx_augmentation_truncated_peak_s** h) {
               // The 0 is left_edge. The 1 after it has no entry in the settings, so it checks a
               // default of the row; the two flags sit side by side and differ in value, so
               // swapping them would show.
               return qmx_augmentation_truncated_peak_create(h, rng, 0.7, 0.02, 0.08, 60, 150, 0, 1);
             },
             [&](qmx_augmentation_truncated_peak_s* h) { return qmx_augmentation_truncated_peak_apply(h, X, w, o); });
       }},
      {"augmentation.edge_artifacts.edge_curvature",
       {{"curvature_strength", 0.03}, {"curvature_type", 0, "smile"}, {"asymmetry", 0.2}, {"edge_focus", 0.6}},
       [&](qmx_rng_pcg64* rng, View X, View w, View o) {
         return once(
             qmx_augmentation_edge_curvature_destroy,
             [&](qmx_augmentation_edge_curvature_s** h) {
               // The choice "smile" travels as code 1, between the strength 0.03 and the asymmetry
               // 0.2.
               return qmx_augmentation_edge_curvature_create(h, rng, 0.03, 1, 0.2, 0.6);
             },
             [&](qmx_augmentation_edge_curvature_s* h) { return qmx_augmentation_edge_curvature_apply(h, X, w, o); });
       }},
      {"augmentation.scattering.particle_size",
       {{"mean_size_um", 40},
        {"size_variation_um", 10},
        {"use_size_range", 1},
        {"size_range_low_um", 10},
        {"size_range_high_um", 300},
        {"reference_size_um", 60},
        {"wavelength_exponent", 1.2},
        {"size_effect_strength", 0.15},
        {"include_path_length", 0},
        {"path_length_sensitivity", 0.4}},
       [&](qmx_rng_pcg64* rng, View X, View, View o) {
         return once(
             qmx_augmentation_particle_size_destroy,
             [&](qmx_augmentation_particle_size_s** h) {
               // The ten settings appear here in the order they are listed above, flags as 1 and
               // 0, followed by the axis. use_size_range is on, so the range 10 to 300 matters as
               // well as the mean and variation before it.
               return qmx_augmentation_particle_size_create(h, rng, 40, 10, 1, 10, 300, 60, 1.2, 0.15, 0, 0.4, axis, n);
             },
             [&](qmx_augmentation_particle_size_s* h) { return qmx_augmentation_particle_size_apply(h, X, o); });
       }},
      {"augmentation.environmental.moisture",
       {{"water_activity_delta", 0.1},
        {"use_aw_range", 1},
        {"aw_low", 0.2},
        {"aw_high", 0.8},
        {"reference_water_activity", 0.4},
        {"free_water_fraction", 0.35},
        {"bound_water_shift", 20},
        {"moisture_content", 0.15},
        {"enable_shift", 0}},
       [&](qmx_rng_pcg64* rng, View X, View, View o) {
         return once(
             qmx_augmentation_moisture_destroy,
             [&](qmx_augmentation_moisture_s** h) {
               // The 0 is enable_shift; the 1 behind it is not among the settings and stands for a
               // default that the row has to supply.
               return qmx_augmentation_moisture_create(h, rng, 0.1, 1, 0.2, 0.8, 0.4, 0.35, 20, 0.15, 0, 1, axis, n);
             },
             [&](qmx_augmentation_moisture_s* h) { return qmx_augmentation_moisture_apply(h, X, o); });
       }},
      {"augmentation.environmental.temperature",
       {{"temperature_delta", 2},
        {"use_temp_range", 1},
        {"temp_low", -3},
        {"temp_high", 4},
        {"enable_intensity", 0},
        {"region_specific", 0}},
       [&](qmx_rng_pcg64* rng, View X, View, View o) {
         return once(
             qmx_augmentation_temperature_destroy,
             [&](qmx_augmentation_temperature_s** h) {
               // After the delta, the range flag and the range come four on/off flags, 1, 0, 1, 0.
               // The zeros are the two effects switched off in the settings; the ones are left at
               // their defaults and so are checked too.
               return qmx_augmentation_temperature_create(h, rng, 2, 1, -3, 4, 1, 0, 1, 0, axis, n);
             },
             [&](qmx_augmentation_temperature_s* h) { return qmx_augmentation_temperature_apply(h, X, o); });
       }},
      {"augmentation.scattering.instrument_broaden",
       {{"fwhm", 4}, {"use_fwhm_range", 1}, {"fwhm_low", 2}, {"fwhm_high", 6}, {"variation_scope", 0, "batch"}},
       [&](qmx_rng_pcg64* rng, View X, View, View o) {
         return once(
             qmx_augmentation_instrument_broaden_destroy,
             [&](qmx_augmentation_instrument_broaden_s** h) {
               // The 1 before the axis is the code for scope "batch"; the earlier 1 turns on the
               // width range 2 to 6.
               return qmx_augmentation_instrument_broaden_create(h, rng, 4, 1, 2, 6, 1, axis, n);
             },
             [&](qmx_augmentation_instrument_broaden_s* h) {
               return qmx_augmentation_instrument_broaden_apply(h, X, o);
             });
       }},
      {"augmentation.scattering.emsc_distort",
       {{"mult_low", 0.85},
        {"mult_high", 1.15},
        {"add_low", -0.04},
        {"add_high", 0.06},
        {"polynomial_order", 3},
        {"polynomial_strength", 0.03},
        {"correlation", 0.2}},
       [&](qmx_rng_pcg64* rng, View X, View, View o) {
         return once(
             qmx_augmentation_emsc_distort_destroy,
             [&](qmx_augmentation_emsc_distort_s** h) {
               // Order 3 is passed as an integer between the additive range and the polynomial
               // strength. The two ranges are asymmetric, so exchanged bounds would change the
               // draws.
               return qmx_augmentation_emsc_distort_create(h, rng, 0.85, 1.15, -0.04, 0.06, 3, 0.03, 0.2, axis, n);
             },
             [&](qmx_augmentation_emsc_distort_s* h) { return qmx_augmentation_emsc_distort_apply(h, X, o); });
       }},
      {"augmentation.spectral.magnitude_warp",
       {{"n_control_points", 4}, {"gain_lo", 0.85}, {"gain_hi", 1.2}},
       [&](qmx_rng_pcg64* rng, View X, View, View o) {
         return once(
             qmx_augmentation_magnitude_warp_destroy,
             [&](qmx_augmentation_magnitude_warp_s** h) {
               // Four control points with a gain range that is not symmetric around 1, so a low
               // and high swap cannot go unnoticed.
               return qmx_augmentation_magnitude_warp_create(h, rng, 4, 0.85, 1.2, axis, n);
             },
             [&](qmx_augmentation_magnitude_warp_s* h) { return qmx_augmentation_magnitude_warp_apply(h, X, o); });
       }},
      {"augmentation.wavelength.local_warp",
       {{"n_control_points", 6}, {"max_shift", 2}},
       [&](qmx_rng_pcg64* rng, View X, View, View o) {
         return once(
             qmx_augmentation_local_warp_destroy,
             [&](qmx_augmentation_local_warp_s** h) {
               // A single max_shift of 2 describes the range; the row takes no separate lower
               // bound.
               return qmx_augmentation_local_warp_create(h, rng, 6, 2, axis, n);
             },
             [&](qmx_augmentation_local_warp_s* h) { return qmx_augmentation_local_warp_apply(h, X, o); });
       }},
      {"augmentation.wavelength.wavelength_stretch",
       {{"stretch_lo", 0.98}, {"stretch_hi", 1.03}},
       [&](qmx_rng_pcg64* rng, View X, View, View o) {
         return once(
             qmx_augmentation_wavelength_stretch_destroy,
             [&](qmx_augmentation_wavelength_stretch_s** h) {
               // The bounds lie at unequal distances from 1, which lets a mirrored range show.
               return qmx_augmentation_wavelength_stretch_create(h, rng, 0.98, 1.03, axis, n);
             },
             [&](qmx_augmentation_wavelength_stretch_s* h) {
               return qmx_augmentation_wavelength_stretch_apply(h, X, o);
             });
       }},
      {"augmentation.wavelength.wavelength_shift",
       {{"shift_lo", -2}, {"shift_hi", 1.5}},
       [&](qmx_rng_pcg64* rng, View X, View, View o) {
         return once(
             qmx_augmentation_wavelength_shift_destroy,
             [&](qmx_augmentation_wavelength_shift_s** h) {
               // The bounds -2 and 1.5 differ in size as well as sign, for the same reason as the
               // other uneven ranges.
               return qmx_augmentation_wavelength_shift_create(h, rng, -2, 1.5, axis, n);
             },
             [&](qmx_augmentation_wavelength_shift_s* h) { return qmx_augmentation_wavelength_shift_apply(h, X, o); });
       }},
  };
  // One row of n wavelengths over the storage of the data's axis; nothing is copied, so the data
  // object must outlive the view.
  const qmx_matrix_view_t w = rowmajor(axis, 1, n);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Settings settings = c.settings;
    settings.push_back({"seed", 23});
    // The inputs are selected by row id, since some rows need an axis and others do not.
    const auto o = run(c.id, settings, a.for_row(c.id));
    ASSERT_EQ(o.status, QMX_STATUS_OK) << o.error;
    qmx_rng_pcg64* rng = nullptr;
    // A new generator for each case, seeded with the same 23 as the row. Sharing one across cases
    // would leave it advanced by the draws of the case before, and the outputs would no longer
    // match.
    ASSERT_EQ(qmx_rng_pcg64_create(23, &rng), QMX_STATUS_OK);
    std::vector<double> out(a.X.size());
    // EXPECT keeps going after a failure, so the generator is still destroyed on the next line.
    // The augmenter handle is created and destroyed inside this call, which means it never
    // outlives the generator it was given.
    EXPECT_EQ(c.direct(rng, a.Xv, w, rowmajor(out.data(), a.n, a.p)), QMX_STATUS_OK);
    qmx_rng_pcg64_destroy(rng);
    EXPECT_TRUE(same_bits(o.result->double_matrices.at("X"), out));
  }
}

// Mixup changes Y along with X, so two target columns are used and both arrays are compared with
// what the kernels produce directly. The data has only 12 columns here, as no bands or splines
// have to fit.
TEST(ProcedureAugmenters, MixupCarriesTheTargets) {
  const Data a(10, 12, 2);
  for (const bool local : {false, true}) {
    const char* id = local ? "augmentation.mixup.local_mixup" : "augmentation.mixup.mixup";
    SCOPED_TRACE(id);
    Settings settings = {{"alpha", 0.4}, {"seed", 5}};
    // Only the local variant takes a neighbour count, so the setting is added for that one alone.
    if (local) settings.push_back({"k_neighbors", 3});
    const auto o = run(id, settings, a.for_row(id));
    ASSERT_EQ(o.status, QMX_STATUS_OK) << o.error;
    // The kernels work on the bare engine and not on the generator handle used by the typed cases.
    // It lives on the stack, is seeded with the 5 from the settings, and needs no destroy call.
    qmx_pcg64_engine engine{};
    qmx_pcg64_engine_seed(&engine, 5);
    std::vector<double> X(a.X.size()), Y(a.Y.size());
    if (local) {
      // The neighbour count comes first and alpha second. The state is a heap object that has to
      // be released with its own free function after the apply.
      qmx_aug_local_mixup_state* state = qmx_aug_local_mixup_state_new(3, 0.4);
      // X and Y are read from the data and written to separate buffers of the same sizes, so the
      // source rows stay unchanged while they are being mixed.
      ASSERT_EQ(qmx_aug_local_mixup_apply_impl(state, &engine, a.X.data(), a.n, a.p, a.Y.data(), a.q, X.data(),
                                               Y.data()),
                QMX_STATUS_OK);
      qmx_aug_local_mixup_state_free(state);
    } else {
      qmx_aug_mixup_state* state = qmx_aug_mixup_state_new(0.4);
      ASSERT_EQ(qmx_aug_mixup_apply_impl(state, &engine, a.X.data(), a.n, a.p, a.Y.data(), a.q, X.data(), Y.data()),
                QMX_STATUS_OK);
      qmx_aug_mixup_state_free(state);
    }
    EXPECT_TRUE(same_bits(o.result->double_matrices.at("X"), X));
    EXPECT_TRUE(same_bits(o.result->double_matrices.at("Y"), Y));
    // The shape is checked on its own because the flat buffer comparison cannot tell a 10 by 2
    // matrix from a 2 by 10 one.
    EXPECT_EQ(o.result->shapes.at("Y"), std::make_pair(a.n, a.q));
  }
}

TEST(ProcedureAugmenters, Failures) {
  const Data a(10, 60, 1);
  // Two equal wavelengths: refused where the row checks its axis, passed on where it does not.
  const std::vector<double> flat = {0.2, 0.3, 0.4, 0.3, 0.4, 0.5, 0.5, 0.6, 0.7, 0.1, 0.2, 0.3};
  // Kept in a named vector because the inputs below hold a raw pointer into it, and the case loop
  // uses them long after this line.
  const std::vector<double> repeated = {900, 900, 950};
  const qmx_matrix_view_t narrow = rowmajor(flat.data(), 4, 3);
  qmx_fit_inputs_v1_t axis_in = estimator_test::inputs_for(&narrow);
  // The axis length must match the three columns of the narrow matrix, so that the repeated 900 is
  // the only thing wrong with these inputs.
  axis_in.axis = repeated.data();
  axis_in.n_axis = 3;
  // Shows that the repeated axis is not refused in general: this row runs on the very inputs that
  // detector_rolloff and moisture reject below.
  const auto accepted = run("augmentation.edge_artifacts.truncated_peak", {}, axis_in);
  EXPECT_EQ(accepted.status, QMX_STATUS_OK) << accepted.error;

  // status is the numeric code: 0 for success, 1 for a refused request and 255 for the integer
  // conversion failures. repeated_axis defaults to false, so only entries that need the bad axis
  // mention it.
  struct Case {
    const char* id;
    Settings settings;
    int status;
    std::string message;
    bool repeated_axis = false;
  };
  // The largest double is about 1.797e308. Bounds of -1.7e308 and 1.7e308 are finite, but their
  // difference 3.4e308 is not; -0.8e308 to 0.8e308 spans 1.6e308 and is accepted. In the
  // poly_drift range case only the second pair overflows, so each pair has to be checked. Equal
  // bounds such as 1e308 and 1e308 span 0 and pass the range check, which lets those cases reach
  // the check on the output. A k_neighbors of 10 fails because ten rows leave just nine others.
  const std::vector<Case> cases = {
      {"augmentation.edge_artifacts.detector_rolloff", {}, 1,
       "axis must hold finite, strictly increasing wavelengths in nm", true},
      {"augmentation.environmental.moisture", {}, 1, "axis must hold finite, strictly increasing wavelengths in nm",
       true},
      {"augmentation.drift.poly_drift",
       {doubles("coeff_min", {-0.01, -0.01}), doubles("coeff_max", {0.01, 0.01, 0.01})},
       1,
       "coeff_min and coeff_max must be non-empty and of equal length"},
      {"augmentation.drift.poly_drift",
       {doubles("coeff_min", {}), doubles("coeff_max", {})},
       1,
       "coeff_min and coeff_max must be non-empty and of equal length"},
      // The kernel refuses alpha 0, which the parameter bounds allow.
      {"augmentation.mixup.mixup", {{"alpha", 0.0}}, 1, "procedure failed 'augmentation.mixup.mixup'"},
      {"augmentation.mixup.local_mixup", {{"k_neighbors", 10}}, 1, "procedure failed 'augmentation.mixup.local_mixup'"},
      // Dispatched integers travel as doubles: the dispatcher refuses a value beyond int32.
      {"augmentation.spectral.gauss_jitter", {{"kernel_width", 3e9}}, 1,
       "procedure failed 'augmentation.spectral.gauss_jitter'"},
      {"augmentation.spectral.magnitude_warp", {{"n_control_points", 3e9}}, 255, "integer parameter exceeds int32"},
      {"augmentation.mixup.local_mixup", {{"k_neighbors", 3e9}}, 255, "integer parameter exceeds int32"},
      // Finite bounds whose high - low overflows, as NumPy's Generator.uniform refuses them.
      {"augmentation.drift.linear_drift", {{"offset_min", -1.7e308}, {"offset_max", 1.7e308}}, 1,
       "draw range from 'offset_min' to 'offset_max' is not finite"},
      {"augmentation.scattering.scatter_sim_msc", {{"b_low", -1e308}, {"b_high", 1e308}}, 1,
       "draw range from 'b_low' to 'b_high' is not finite"},
      {"augmentation.drift.poly_drift",
       {doubles("coeff_min", {-0.01, -1e308}), doubles("coeff_max", {0.01, 1e308})},
       1,
       "draw range from 'coeff_min' to 'coeff_max' is not finite"},
      {"augmentation.wavelength.local_warp", {{"max_shift", 1e308}}, 1,
       "draw range from -'max_shift' to 'max_shift' is not finite"},
      {"augmentation.edge_artifacts.truncated_peak", {{"amplitude_min", -1e308}, {"amplitude_max", 1e308}}, 1,
       "draw range from 'amplitude_min' to 'amplitude_max' is not finite"},
      {"augmentation.scattering.particle_size",
       {{"use_size_range", 1}, {"size_range_low_um", -1e308}, {"size_range_high_um", 1e308}},
       1,
       "draw range from 'size_range_low_um' to 'size_range_high_um' is not finite"},
      {"augmentation.scattering.emsc_distort", {{"mult_low", -1.7e308}, {"mult_high", 1.7e308}}, 1,
       "draw range from 'mult_low' to 'mult_high' is not finite"},
      {"augmentation.scattering.emsc_distort", {{"add_low", -1.7e308}, {"add_high", 1.7e308}}, 1,
       "draw range from 'add_low' to 'add_high' is not finite"},
      // Finite parameters whose arithmetic overflows the output of finite X: typed, dispatched
      // and list-valued rows name the augmenter.
      {"augmentation.scattering.emsc_distort",
       {{"mult_low", 1e308}, {"mult_high", 1e308}, {"add_low", 1.5e308}, {"add_high", 1.5e308}},
       1,
       "augmenter 'augmentation.scattering.emsc_distort' produced a non-finite value from finite input"},
      {"augmentation.drift.linear_drift",
       {{"offset_min", 1e308}, {"offset_max", 1e308}, {"slope_min", 1e308}, {"slope_max", 1e308}},
       1,
       "augmenter 'augmentation.drift.linear_drift' produced a non-finite value from finite input"},
      {"augmentation.drift.poly_drift",
       {doubles("coeff_min", {1e308, 1e308}), doubles("coeff_max", {1e308, 1e308})},
       1,
       "augmenter 'augmentation.drift.poly_drift' produced a non-finite value from finite input"},
      // The widest range that fits a double runs; a range switched off is not looked at.
      {"augmentation.drift.linear_drift", {{"offset_min", -0.8e308}, {"offset_max", 0.8e308}}, 0, ""},
      {"augmentation.scattering.emsc_distort", {{"add_low", -0.8e308}, {"add_high", 0.8e308}}, 0, ""},
      {"augmentation.scattering.particle_size",
       {{"use_size_range", 0}, {"size_range_low_um", -1e308}, {"size_range_high_um", 1e308}},
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " -> " + c.message);
    // Just the axis cases get the narrow matrix with the repeated wavelength; the rest get good
    // inputs, so their failure can come only from the settings.
    const auto o = run(c.id, c.settings, c.repeated_axis ? axis_in : a.for_row(c.id));
    EXPECT_EQ(static_cast<int>(o.status), c.status);
    // The text is compared in full, and success demands an empty string, so a stale or leftover
    // error message is caught as well.
    EXPECT_EQ(o.error, c.message);
    // A result exists exactly when the status is 0; a failed run must not hand back a half-filled
    // one.
    EXPECT_EQ(o.result == nullptr, c.status != 0);
  }
}

// What one setting may ask of a row: each count, degree and smoothing reach at its limit runs
// and one past it is refused, naming the parameter, before the data are copied. The data's
// axis runs from 1100 to 2280 nm in steps of 20 and reaches every temperature region.
TEST(ProcedureAugmenters, RowLimits) {
  // The limits on smoothing are counted in columns, so the expected outcomes depend on this axis
  // step of 20 nm. Changing the data means working out the boundary values again.
  const Data a(10, 60, 1);
  // got is passed as text, which keeps the expected message exact: 1000000 has to appear in full
  // digits and not in exponent form.
  const auto taken = [](const char* id, const char* param, const char* got) {
    return std::string("augmenter '") + id + "' takes " + param + " up to 4096; got " + got;
  };
  // Unlike the message for counts, this one gives no value: the reach follows from several
  // settings together, and the parameter named is the one that pushed it too far.
  const auto smooths = [](const char* id, const char* param) {
    return std::string("augmenter '") + id + "' smooths over more than 4096 columns at this " + param;
  };
  // Each id is used both to run the row and to build the message it should produce, so a named
  // constant keeps the two in step.
  const char* spike = "augmentation.noise.spike_noise";
  const char* dead_band = "augmentation.scattering.dead_band";
  const char* emsc = "augmentation.scattering.emsc_distort";
  const char* mask = "augmentation.spectral.band_mask";
  const char* perturb = "augmentation.spectral.band_perturb";
  const char* clip = "augmentation.spectral.local_clip";
  const char* magnitude = "augmentation.spectral.magnitude_warp";
  const char* spline = "augmentation.splines.spline_y_perturbations";
  const char* warp = "augmentation.wavelength.local_warp";
  const char* jitter = "augmentation.spectral.gauss_jitter";
  const char* unsharp = "augmentation.spectral.unsharp_mask";
  const char* temperature = "augmentation.environmental.temperature";
  const char* broaden = "augmentation.scattering.instrument_broaden";
  const char* poly = "augmentation.drift.poly_drift";
  // A polynomial of degree 4096 has 4097 coefficients, so this list sits exactly at the limit and
  // the 4098 values below are one past it.
  const std::vector<double> lo(4097, -0.001), hi(4097, 0.001);
  const std::vector<double> lo_past(4098, -0.001), hi_past(4098, 0.001);
  struct Case {
    const char* id;
    Settings settings;
    int status;
    std::string message;
  };
  // A kernel of width 8193 reaches (8193 - 1) / 2 = 4096 columns to each side and runs; 8195
  // reaches 4097 and is refused. At sigma 200 the cut near 39 sigma lies at about 7800 columns and
  // does not help. For temperature, 0.00525 * 195000 = 1023.75 and 0.00525 * 195100 = 1024.275 lie
  // on either side of 4096 / 4 = 1024; for broadening, 48000 gives a sigma of about 1019.2 and
  // 48300 about 1025.6. With enable_broadening off, even a delta of 1e9 passes.
  const std::vector<Case> cases = {
      {spike, {{"n_spikes_max", 4096}}, 0, ""},
      {spike, {{"n_spikes_max", 4097}}, 1, taken(spike, "n_spikes_max", "4097")},
      {dead_band, {{"n_bands", 4096}, {"probability", 1.0}}, 0, ""},
      {dead_band, {{"n_bands", 4097}}, 1, taken(dead_band, "n_bands", "4097")},
      {emsc, {{"polynomial_order", 4096}}, 0, ""},
      {emsc, {{"polynomial_order", 2147483647}}, 1, taken(emsc, "polynomial_order", "2147483647")},
      {mask, {{"n_bands_hi", 4096}}, 0, ""},
      {mask, {{"n_bands_hi", 4097}}, 1, taken(mask, "n_bands_hi", "4097")},
      {perturb, {{"n_bands", 4096}}, 0, ""},
      {perturb, {{"n_bands", 1000000}}, 1, taken(perturb, "n_bands", "1000000")},
      {clip, {{"n_regions", 4096}}, 0, ""},
      {clip, {{"n_regions", 1000000}}, 1, taken(clip, "n_regions", "1000000")},
      {magnitude, {{"n_control_points", 4096}}, 0, ""},
      {magnitude, {{"n_control_points", 4097}}, 1, taken(magnitude, "n_control_points", "4097")},
      {warp, {{"n_control_points", 4096}}, 0, ""},
      {warp, {{"n_control_points", 4097}}, 1, taken(warp, "n_control_points", "4097")},
      {spline, {{"spline_points", 4096}}, 0, ""},
      {spline, {{"spline_points", 1000000}}, 1, taken(spline, "spline_points", "1000000")},
      {poly, {doubles("coeff_min", lo), doubles("coeff_max", hi)}, 0, ""},
      {poly,
       {doubles("coeff_min", lo_past), doubles("coeff_max", hi_past)},
       1,
       "augmenter 'augmentation.drift.poly_drift' takes coeff_min and coeff_max of up to 4097 values; got 4098"},
      // Gaussian taps beyond about 39 sigma are 0 and cut; the rest must reach 4096 columns at most.
      {jitter, {{"kernel_width", 2147483647}}, 0, ""},
      {jitter, {{"sigma_lo", 200}, {"sigma_hi", 200}, {"kernel_width", 8193}}, 0, ""},
      {jitter, {{"sigma_lo", 200}, {"sigma_hi", 200}, {"kernel_width", 8195}}, 1, smooths(jitter, "kernel_width")},
      {unsharp, {{"kernel_width", 2147483647}}, 0, ""},
      {unsharp, {{"sigma", 200}, {"kernel_width", 8195}}, 1, smooths(unsharp, "kernel_width")},
      // Region widths 0.0045 t columns at most; over the whole axis 0.00525 t.
      {temperature, {{"temperature_delta", 227000}}, 0, ""},
      {temperature, {{"temperature_delta", 1e8}}, 1, smooths(temperature, "temperature_delta")},
      {temperature, {{"temperature_delta", 195000}, {"region_specific", 0}}, 0, ""},
      {temperature,
       {{"temperature_delta", 195100}, {"region_specific", 0}},
       1,
       smooths(temperature, "temperature_delta")},
      {temperature, {{"temperature_delta", 1e9}, {"enable_broadening", 0}}, 0, ""},
      {temperature,
       {{"use_temp_range", 1}, {"temp_low", -1e10}, {"temp_high", 1e10}},
       1,
       smooths(temperature, "temp_high")},
      // sigma = fwhm / 2.3548200450309493 / 20 columns on the data's axis.
      {broaden, {{"fwhm", 48000}}, 0, ""},
      {broaden, {{"fwhm", 48300}}, 1, smooths(broaden, "fwhm")},
      {broaden, {{"use_fwhm_range", 1}, {"fwhm_high", 1e10}}, 1, smooths(broaden, "fwhm_high")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " -> " + c.message);
    Settings settings = c.settings;
    // A fixed seed keeps the accepted cases repeatable, since they really run and draw random
    // values.
    settings.push_back({"seed", 3});
    const auto o = run(c.id, settings, a.for_row(c.id));
    EXPECT_EQ(static_cast<int>(o.status), c.status);
    EXPECT_EQ(o.error, c.message);
    // Refused cases must leave the result null, and accepted ones must deliver it, even at the
    // very limit.
    EXPECT_EQ(o.result == nullptr, c.status != 0);
  }
}

// Rows the dispatcher table does not hold, or that lack a listed parameter, are faults of
// the build: they throw, and qmx_procedure_run reports them as 255.
TEST(ProcedureAugmenters, DispatchTableFaultsThrow) {
  // Small data is enough, as neither case gets as far as changing X.
  const Data a(4, 6, 1);
  qmx::estimator::FitInputs inputs;
  inputs.X = &a.Xv;
  // Value initialisation leaves the parameter list of both specs empty. The first id is not in the
  // dispatcher table; the second is, but its sigma cannot be found in the list. As the first spec
  // lacks parameters too, its expected message also shows that the table is searched before the
  // parameters are read.
  qmx::estimator::MethodSpec unknown{};
  unknown.method_id = "augmentation.noise.unknown";
  qmx::estimator::MethodSpec no_params{};
  no_params.method_id = "augmentation.noise.gaussian_noise";
  const std::pair<const qmx::estimator::MethodSpec*, const char*> cases[] = {
      {&unknown, "procedure runner has no entry for this method"},
      {&no_params, "augmentation parameter missing from the manifest"},
  };
  for (const auto& [row, message] : cases) {
    SCOPED_TRACE(message);
    // Built outside the try block, so an exception from the constructor cannot be mistaken for the
    // one under test.
    const qmx::estimator::Params params(*row);
    qmx_context_s ctx;
    qmx_method_result_s* out = nullptr;
    try {
      // The dispatch function is called directly, because a run through the public entry point
      // would turn the exception into a status code.
      qmx::estimator::run_augmentation_dispatch(&ctx, params, inputs, &out);
      // Reached only if the call returned normally; without this line a missing exception would
      // pass unnoticed.
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), message);
    }
    // The out pointer has to be untouched after the throw, so that a caller has nothing to
    // release.
    EXPECT_EQ(out, nullptr);
  }
}

}  // namespace

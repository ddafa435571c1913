/* virazo: spectral augmentation (perturbed copies of spectra).
 *
 * Every augmenter is a create / apply / destroy triple. create takes the caller's PCG64
 * generator (qmx_rng_pcg64), which the handle only borrows: it must outlive the handle, may
 * be shared by several handles, and advances with every apply, so two applies give
 * different outputs unless the generator is re-seeded in between. A seed reproduces every
 * output bit for bit.
 *
 * These functions take no context and leave no message; they return a status only.
 * create: a null out gives 2 (nothing touched); otherwise *out is null after any failure; a
 * null generator gives 2; a parameter refused by its test (every comparison fails on NaN) 1,
 * as is a uniform draw range whose high - low is not finite (as Generator.uniform refuses);
 * memory 9; any other failure 255. What one row may ask is bounded by 4096, the channel count
 * of the longest practical spectrum: counts drawn per row (spikes, bands, regions, control
 * and spline points), polynomial degrees, and the columns a smoothing kernel reaches on
 * either side (Gaussian taps that are exactly 0 are cut first and count for nothing); a
 * setting past it gives 1 before anything is drawn, so one call works in rows x cols x 4096
 * at most.
 * apply: X and out are F64, contiguous and row-major (one spectrum per row) with the same
 * shape, and out may be X itself. A null handle gives 2. The "shared" view test gives the
 * view's validity code (qmx_matrix_view_validate), then 4 for a type other than F64, 5 for a
 * column stride other than 1 or (non-empty) a row stride other than the column count; the
 * "compact" test gives 4 for a type other than F64 first, 1 for a negative extent, 5 for a
 * column stride other than 1 with more than one column or a row stride other than the
 * column count with more than one row, 2 for null data on a non-empty view. Different shapes
 * give 3. An empty matrix returns 0 without drawing. When X (and the wavelength axis the
 * augmenter reads) is finite but the output would hold a NaN or an infinity (finite
 * parameters whose arithmetic overflows: a huge slope, gain, coefficient or temperature
 * range), apply answers 1; an input that already holds NaN or infinity is passed on with 0.
 * After a failed apply the content of out is unspecified, and the generator keeps the
 * draws already made.
 * destroy frees the handle, never the generator; null is ignored.
 *
 * Units. Most augmenters perturb each spectrum relative to itself (gains, its standard
 * deviation, its maximum or mean) or move it along the axis, and follow the data into any
 * units. The parameters marked "data units" below are added to the spectra as given: offsets,
 * slopes, amplitudes and absolute noise deviations in the units of X, so the same setting on
 * spectra in other units is another perturbation. Their defaults suit spectra of magnitude
 * near 1 (absorbance); on derivative spectra, values near 1e-5, a default of 0.01 is a
 * thousand times the signal, so scale such settings with the data. Stray light (and the edge
 * artifacts built on it) reads X as absorbance and is not proportional to X at all. */
#ifndef VIRAZO_AUGMENTATION_H
#define VIRAZO_AUGMENTATION_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qmx_augmentation_gaussian_noise_s qmx_augmentation_gaussian_noise_s;
typedef struct qmx_augmentation_hetero_noise_s qmx_augmentation_hetero_noise_s;
typedef struct qmx_augmentation_multiplicative_noise_s qmx_augmentation_multiplicative_noise_s;
typedef struct qmx_augmentation_spike_noise_s qmx_augmentation_spike_noise_s;
typedef struct qmx_augmentation_mixup_s qmx_augmentation_mixup_s;
typedef struct qmx_augmentation_local_mixup_s qmx_augmentation_local_mixup_s;
typedef struct qmx_augmentation_random_x_op_s qmx_augmentation_random_x_op_s;
typedef struct qmx_augmentation_rotate_translate_s qmx_augmentation_rotate_translate_s;
typedef struct qmx_augmentation_linear_drift_s qmx_augmentation_linear_drift_s;
typedef struct qmx_augmentation_path_length_s qmx_augmentation_path_length_s;
typedef struct qmx_augmentation_poly_drift_s qmx_augmentation_poly_drift_s;
typedef struct qmx_augmentation_detector_rolloff_s qmx_augmentation_detector_rolloff_s;
typedef struct qmx_augmentation_stray_light_s qmx_augmentation_stray_light_s;
typedef struct qmx_augmentation_edge_curvature_s qmx_augmentation_edge_curvature_s;
typedef struct qmx_augmentation_truncated_peak_s qmx_augmentation_truncated_peak_s;
typedef struct qmx_augmentation_edge_artifacts_s qmx_augmentation_edge_artifacts_s;
typedef struct qmx_augmentation_moisture_s qmx_augmentation_moisture_s;
typedef struct qmx_augmentation_temperature_s qmx_augmentation_temperature_s;
typedef struct qmx_augmentation_scatter_sim_msc_s qmx_augmentation_scatter_sim_msc_s;
typedef struct qmx_augmentation_batch_effect_s qmx_augmentation_batch_effect_s;
typedef struct qmx_augmentation_emsc_distort_s qmx_augmentation_emsc_distort_s;
typedef struct qmx_augmentation_instrument_broaden_s qmx_augmentation_instrument_broaden_s;
typedef struct qmx_augmentation_particle_size_s qmx_augmentation_particle_size_s;
typedef struct qmx_augmentation_dead_band_s qmx_augmentation_dead_band_s;
typedef struct qmx_augmentation_band_mask_s qmx_augmentation_band_mask_s;
typedef struct qmx_augmentation_band_perturb_s qmx_augmentation_band_perturb_s;
typedef struct qmx_augmentation_channel_dropout_s qmx_augmentation_channel_dropout_s;
typedef struct qmx_augmentation_gauss_jitter_s qmx_augmentation_gauss_jitter_s;
typedef struct qmx_augmentation_local_clip_s qmx_augmentation_local_clip_s;
typedef struct qmx_augmentation_unsharp_mask_s qmx_augmentation_unsharp_mask_s;
typedef struct qmx_augmentation_magnitude_warp_s qmx_augmentation_magnitude_warp_s;
typedef struct qmx_augmentation_local_warp_s qmx_augmentation_local_warp_s;
typedef struct qmx_augmentation_wavelength_shift_s qmx_augmentation_wavelength_shift_s;
typedef struct qmx_augmentation_wavelength_stretch_s qmx_augmentation_wavelength_stretch_s;
typedef struct qmx_augmentation_spline_smoothing_s qmx_augmentation_spline_smoothing_s;
typedef struct qmx_augmentation_spline_x_perturbations_s qmx_augmentation_spline_x_perturbations_s;
typedef struct qmx_augmentation_spline_y_perturbations_s qmx_augmentation_spline_y_perturbations_s;
typedef struct qmx_augmentation_spline_x_simplification_s qmx_augmentation_spline_x_simplification_s;
typedef struct qmx_augmentation_spline_curve_simplification_s qmx_augmentation_spline_curve_simplification_s;

/* ---- noise (shared view test) ---- */

/* out = X + z * (std_i * sigma): z standard normals in row-major order (r * c of them, also
 * when sigma is 0), std_i the population standard deviation of row i, so a constant spectrum
 * gets no noise. create: sigma >= 0. */
QMX_API qmx_status_t qmx_augmentation_gaussian_noise_create(qmx_augmentation_gaussian_noise_s** out, qmx_rng_pcg64* rng,
                                                            double sigma);
QMX_API qmx_status_t qmx_augmentation_gaussian_noise_apply(qmx_augmentation_gaussian_noise_s* handle,
                                                           qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API void qmx_augmentation_gaussian_noise_destroy(qmx_augmentation_gaussian_noise_s* handle);

/* out = (|x| * noise_signal_dep + noise_base) * z + x, one standard normal per element in
 * row-major order. noise_base is a deviation in data units; noise_signal_dep is relative.
 * create: both parameters >= 0. */
QMX_API qmx_status_t qmx_augmentation_hetero_noise_create(qmx_augmentation_hetero_noise_s** out, qmx_rng_pcg64* rng,
                                                          double noise_base, double noise_signal_dep);
QMX_API qmx_status_t qmx_augmentation_hetero_noise_apply(qmx_augmentation_hetero_noise_s* handle, qmx_matrix_view_t X,
                                                         qmx_matrix_view_t out);
QMX_API void qmx_augmentation_hetero_noise_destroy(qmx_augmentation_hetero_noise_s* handle);

/* out = x * (z_i * sigma_gain + 1), one standard normal per row. create: sigma_gain >= 0. */
QMX_API qmx_status_t qmx_augmentation_multiplicative_noise_create(qmx_augmentation_multiplicative_noise_s** out,
                                                                  qmx_rng_pcg64* rng, double sigma_gain);
QMX_API qmx_status_t qmx_augmentation_multiplicative_noise_apply(qmx_augmentation_multiplicative_noise_s* handle,
                                                                 qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API void qmx_augmentation_multiplicative_noise_destroy(qmx_augmentation_multiplicative_noise_s* handle);

/* Copies X, then adds spikes: per row a count in [n_spikes_min, n_spikes_max] (drawn only
 * when the two differ), n_spikes_max column positions per row (whatever its count), then
 * n_spikes_max amplitudes in [amplitude_min, amplitude_max) per row. The first `count`
 * positions of a row, sorted and without repeats, receive the row's first amplitudes in
 * order, so a repeated position costs the row its last amplitude. The amplitudes are in data
 * units. A rows x n_spikes_max position table too large to size gives 1 before X is read.
 * create: n_spikes_min >= 0,
 * n_spikes_min <= n_spikes_max <= 4096, amplitude_min <= amplitude_max. */
QMX_API qmx_status_t qmx_augmentation_spike_noise_create(qmx_augmentation_spike_noise_s** out, qmx_rng_pcg64* rng,
                                                         int32_t n_spikes_min, int32_t n_spikes_max,
                                                         double amplitude_min, double amplitude_max);
QMX_API qmx_status_t qmx_augmentation_spike_noise_apply(qmx_augmentation_spike_noise_s* handle, qmx_matrix_view_t X,
                                                        qmx_matrix_view_t out);
QMX_API void qmx_augmentation_spike_noise_destroy(qmx_augmentation_spike_noise_s* handle);

/* ---- mixup (compact view test; spectra only) ---- */

/* Row i becomes w_i * x_i + (1 - w_i) * x_p(i): p a random permutation of the rows, w_i
 * drawn from Beta(alpha, alpha). create: alpha > 0 (else 1). */
QMX_API qmx_status_t qmx_augmentation_mixup_create(qmx_augmentation_mixup_s** out, qmx_rng_pcg64* rng, double alpha);
QMX_API qmx_status_t qmx_augmentation_mixup_apply(qmx_augmentation_mixup_s* handle, qmx_matrix_view_t X,
                                                  qmx_matrix_view_t out);
QMX_API void qmx_augmentation_mixup_destroy(qmx_augmentation_mixup_s* handle);

/* As mixup, with the partner of each row drawn among its k_neighbors nearest rows (squared
 * Euclidean distance). create: alpha > 0 and k_neighbors > 0 (else 1); apply gives 1 when
 * k_neighbors is not below the row count. */
QMX_API qmx_status_t qmx_augmentation_local_mixup_create(qmx_augmentation_local_mixup_s** out, qmx_rng_pcg64* rng,
                                                         double alpha, int32_t k_neighbors);
QMX_API qmx_status_t qmx_augmentation_local_mixup_apply(qmx_augmentation_local_mixup_s* handle, qmx_matrix_view_t X,
                                                        qmx_matrix_view_t out);
QMX_API void qmx_augmentation_local_mixup_destroy(qmx_augmentation_local_mixup_s* handle);

/* ---- random arithmetic (shared view test) ---- */

/* Each value combined with its own operand e, uniform in [operator_range_min,
 * operator_range_max): op_kind 0 x * e, 1 x + e, 2 x - e (for 1 and 2 the range is in data
 * units); results clamped to the single-precision range (NaN stays NaN). create: op_kind 0
 * to 2 and operator_range_min <= operator_range_max with a finite difference (else 1). */
QMX_API qmx_status_t qmx_augmentation_random_x_op_create(qmx_augmentation_random_x_op_s** out, qmx_rng_pcg64* rng,
                                                         int32_t op_kind, double operator_range_min,
                                                         double operator_range_max);
QMX_API qmx_status_t qmx_augmentation_random_x_op_apply(qmx_augmentation_random_x_op_s* handle, qmx_matrix_view_t X,
                                                        qmx_matrix_view_t out);
QMX_API void qmx_augmentation_random_x_op_destroy(qmx_augmentation_random_x_op_s* handle);

/* Tilts each spectrum about a random pivot on the axis t = j / (c - 1), with independent
 * slopes in [-p_range/5, p_range/5) on either side, and lifts it by max(row) / y_factor
 * (when positive) times a uniform; all in units of the row's standard deviation. y_factor is
 * in data units (the lift counts the row's maximum in steps of y_factor).
 * create: y_factor not 0 (else 1). */
QMX_API qmx_status_t qmx_augmentation_rotate_translate_create(qmx_augmentation_rotate_translate_s** out,
                                                              qmx_rng_pcg64* rng, double p_range, double y_factor);
QMX_API qmx_status_t qmx_augmentation_rotate_translate_apply(qmx_augmentation_rotate_translate_s* handle,
                                                             qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API void qmx_augmentation_rotate_translate_destroy(qmx_augmentation_rotate_translate_s* handle);

/* ---- baseline drift (shared view test) ---- */

/* Adds a line centred on the middle column: offsets drawn for all rows, then slopes (per
 * column); offsets and slopes in data units. create: offset_min <= offset_max and
 * slope_min <= slope_max. */
QMX_API qmx_status_t qmx_augmentation_linear_drift_create(qmx_augmentation_linear_drift_s** out, qmx_rng_pcg64* rng,
                                                          double offset_min, double offset_max, double slope_min,
                                                          double slope_max);
QMX_API qmx_status_t qmx_augmentation_linear_drift_apply(qmx_augmentation_linear_drift_s* handle, qmx_matrix_view_t X,
                                                         qmx_matrix_view_t out);
QMX_API void qmx_augmentation_linear_drift_destroy(qmx_augmentation_linear_drift_s* handle);

/* Scales each row by max(min_path_length, 1 + z_i * path_length_std), z_i standard normal.
 * create: path_length_std >= 0. */
QMX_API qmx_status_t qmx_augmentation_path_length_create(qmx_augmentation_path_length_s** out, qmx_rng_pcg64* rng,
                                                         double path_length_std, double min_path_length);
QMX_API qmx_status_t qmx_augmentation_path_length_apply(qmx_augmentation_path_length_s* handle, qmx_matrix_view_t X,
                                                        qmx_matrix_view_t out);
QMX_API void qmx_augmentation_path_length_destroy(qmx_augmentation_path_length_s* handle);

/* Adds sum_k c_k * t^k on t from -1 to 1 (t = -1 for one column), c_k uniform in
 * [coeff_min[k], coeff_max[k]) in data units; the arrays hold degree + 1 bounds and are copied.
 * create: 0 <= degree <= 4096 (else 1), then non-null arrays (else 2), then
 * coeff_min[k] <= coeff_max[k] for every k (else 1). */
QMX_API qmx_status_t qmx_augmentation_poly_drift_create(qmx_augmentation_poly_drift_s** out, qmx_rng_pcg64* rng,
                                                        int32_t degree, const double* coeff_min,
                                                        const double* coeff_max);
QMX_API qmx_status_t qmx_augmentation_poly_drift_apply(qmx_augmentation_poly_drift_s* handle, qmx_matrix_view_t X,
                                                       qmx_matrix_view_t out);
QMX_API void qmx_augmentation_poly_drift_destroy(qmx_augmentation_poly_drift_s* handle);

/* ---- edge artifacts (shared view test, plus a wavelengths view) ----
 * apply takes a third view between X and out: the wavelength axis in nm, F64, one row of
 * X's width (else 3; the view's validity code, 4 for another type, 5 for a column stride
 * other than 1). create: a refused parameter gives 1. */

/* Adds noise (gain 1/r - 1, 9 where the response r is below 0.1) and, when
 * include_baseline_distortion is set, a baseline (1 - r) * 0.01 * effect_strength, where the
 * detector's response r falls off outside its range: detector_model 0 InGaAs standard
 * (1000-1600 nm), 1 InGaAs extended (1100-2200), 2 PbS (1000-2800), 3 silicon CCD (400-900),
 * 4 generic NIR (900-1700). One standard normal per element when noise_amplification > 0.
 * noise_amplification is a deviation in data units, and the baseline is 0.01 effect_strength
 * data units where the response has fallen off completely (absorbance). create:
 * detector_model 0 to 4. */
QMX_API qmx_status_t qmx_augmentation_detector_rolloff_create(qmx_augmentation_detector_rolloff_s** out,
                                                              qmx_rng_pcg64* rng, int32_t detector_model,
                                                              double effect_strength, double noise_amplification,
                                                              int32_t include_baseline_distortion);
QMX_API qmx_status_t qmx_augmentation_detector_rolloff_apply(qmx_augmentation_detector_rolloff_s* handle,
                                                             qmx_matrix_view_t X, qmx_matrix_view_t wavelengths,
                                                             qmx_matrix_view_t out);
QMX_API void qmx_augmentation_detector_rolloff_destroy(qmx_augmentation_detector_rolloff_s* handle);

/* X in absorbance (not proportional to X: spectra in other units are read as other
 * absorbances): out = -log10((T + s) / (s + 1)) with T = 10^-X (clamped to [1e-10, 1])
 * and a stray level s per element, (0.1 z + 1) times stray_light_fraction (raised by
 * edge_enhancement over the outer edge_width of the columns on each side), clamped to
 * [0, 0.1]. With include_peak_truncation, absorbances above 1.5 are flattened. The
 * wavelengths view is tested but not read. create: stray_light_fraction >= 0 and edge_width
 * in [0, 0.5]. */
QMX_API qmx_status_t qmx_augmentation_stray_light_create(qmx_augmentation_stray_light_s** out, qmx_rng_pcg64* rng,
                                                         double stray_light_fraction, double edge_enhancement,
                                                         double edge_width, int32_t include_peak_truncation);
QMX_API qmx_status_t qmx_augmentation_stray_light_apply(qmx_augmentation_stray_light_s* handle, qmx_matrix_view_t X,
                                                        qmx_matrix_view_t wavelengths, qmx_matrix_view_t out);
QMX_API void qmx_augmentation_stray_light_destroy(qmx_augmentation_stray_light_s* handle);

/* Adds a curve |x - 0.5|^(2 edge_focus + 2) on the axis scaled to [0, 1], times 2
 * curvature_strength (smile), -2 curvature_strength (frown) or lopsided by asymmetry with a
 * random sign, scaled per row by (0.1 z + 1); curvature_strength in data units.
 * curvature_type 0 draws one of the three per row; 1 smile, 2 frown, 3 asymmetric. create:
 * type 0 to 3, edge_focus in [0, 1],
 * asymmetry in [-1, 1]. */
QMX_API qmx_status_t qmx_augmentation_edge_curvature_create(qmx_augmentation_edge_curvature_s** out, qmx_rng_pcg64* rng,
                                                            double curvature_strength, int32_t curvature_type,
                                                            double asymmetry, double edge_focus);
QMX_API qmx_status_t qmx_augmentation_edge_curvature_apply(qmx_augmentation_edge_curvature_s* handle,
                                                           qmx_matrix_view_t X, qmx_matrix_view_t wavelengths,
                                                           qmx_matrix_view_t out);
QMX_API void qmx_augmentation_edge_curvature_destroy(qmx_augmentation_edge_curvature_s* handle);

/* With probability peak_probability per row and enabled edge, adds the flank of a Gaussian
 * band whose centre lies outside the axis by 0.5 to 1.5 widths; amplitude (data units) and
 * width (nm) uniform in their ranges. create: 0 <= peak_probability <= 1,
 * amplitude_min <= amplitude_max, 0 < width_min <= width_max. */
QMX_API qmx_status_t qmx_augmentation_truncated_peak_create(qmx_augmentation_truncated_peak_s** out, qmx_rng_pcg64* rng,
                                                            double peak_probability, double amplitude_min,
                                                            double amplitude_max, double width_min, double width_max,
                                                            int32_t left_edge, int32_t right_edge);
QMX_API qmx_status_t qmx_augmentation_truncated_peak_apply(qmx_augmentation_truncated_peak_s* handle,
                                                           qmx_matrix_view_t X, qmx_matrix_view_t wavelengths,
                                                           qmx_matrix_view_t out);
QMX_API void qmx_augmentation_truncated_peak_destroy(qmx_augmentation_truncated_peak_s* handle);

/* The four edge artifacts together, scaled by overall_strength: flag bits 1 detector
 * roll-off (detector_model, baseline on, noise 0.02), 2 stray light (fraction
 * 0.001 overall_strength), 4 edge curvature (random type), 8 truncated peaks (both edges,
 * probability 0.3); other bits are ignored, flags 0 only copies. X is absorbance: the
 * curvature (0.02), peak amplitudes (0.01 to 0.1) and roll-off baseline (0.01), all times
 * overall_strength, and the roll-off noise (0.02) are absorbance units, and stray light is
 * not proportional to X. Each part has its own generator seeded at create from rng (one
 * draw per set bit), so apply never advances rng. apply runs the parts on out in the order
 * 8, 4, 2, 1 and returns the first failure.
 * create: 1 when a part refuses its parameters (detector_model outside 0 to 4 with bit 1, a
 * negative overall_strength with bit 2 or 8). */
QMX_API qmx_status_t qmx_augmentation_edge_artifacts_create(qmx_augmentation_edge_artifacts_s** out, qmx_rng_pcg64* rng,
                                                            int32_t flags, int32_t detector_model,
                                                            double overall_strength);
QMX_API qmx_status_t qmx_augmentation_edge_artifacts_apply(qmx_augmentation_edge_artifacts_s* handle,
                                                           qmx_matrix_view_t X, qmx_matrix_view_t wavelengths,
                                                           qmx_matrix_view_t out);
QMX_API void qmx_augmentation_edge_artifacts_destroy(qmx_augmentation_edge_artifacts_s* handle);

/* ---- environment (compact view test; the axis, n values in nm, is copied and must be
 * finite and non-decreasing: null 2, n < 1 or an unsorted axis 1; apply gives 3 when X has
 * another width) ---- */

/* A change of water activity (water_activity_delta, or uniform in [aw_low, aw_high] per row
 * with use_aw_range) moves the water bands near 1435 and 1930 nm by up to
 * bound_water_shift nm (enable_shift) and scales them by the moisture content
 * (enable_intensity; none at moisture_content 0.1). create: aw_low <= aw_high with
 * use_aw_range. */
QMX_API qmx_status_t qmx_augmentation_moisture_create(qmx_augmentation_moisture_s** out, qmx_rng_pcg64* rng,
                                                      double water_activity_delta, int32_t use_aw_range, double aw_low,
                                                      double aw_high, double reference_water_activity,
                                                      double free_water_fraction, double bound_water_shift,
                                                      double moisture_content, int32_t enable_shift,
                                                      int32_t enable_intensity, const double* wavelengths, int64_t n);
QMX_API qmx_status_t qmx_augmentation_moisture_apply(qmx_augmentation_moisture_s* handle, qmx_matrix_view_t X,
                                                     qmx_matrix_view_t out);
QMX_API void qmx_augmentation_moisture_destroy(qmx_augmentation_moisture_s* handle);

/* A change of temperature (temperature_delta, or uniform in [temp_low, temp_high] per row
 * with use_temp_range) shifts bands, scales their intensity and broadens them (only when
 * warmer): in six water and C-H regions with region_specific, else over the whole axis.
 * Rows with a change below 0.01 in magnitude stay as they are. create: temp_low <= temp_high
 * with use_temp_range; with enable_broadening, the largest change (temp_high with the range,
 * else temperature_delta) must not smooth beyond 4096 columns in any region the axis reaches
 * (region_specific) or over the whole axis (a change up to about 195000 does not), and apply
 * tests the same before drawing. */
QMX_API qmx_status_t qmx_augmentation_temperature_create(qmx_augmentation_temperature_s** out, qmx_rng_pcg64* rng,
                                                         double temperature_delta, int32_t use_temp_range,
                                                         double temp_low, double temp_high, int32_t enable_shift,
                                                         int32_t enable_intensity, int32_t enable_broadening,
                                                         int32_t region_specific, const double* wavelengths, int64_t n);
QMX_API qmx_status_t qmx_augmentation_temperature_apply(qmx_augmentation_temperature_s* handle, qmx_matrix_view_t X,
                                                        qmx_matrix_view_t out);
QMX_API void qmx_augmentation_temperature_destroy(qmx_augmentation_temperature_s* handle);

/* ---- scattering, batch and instrument (compact view test) ---- */

/* out = X * b_i + a_i, a_i uniform in [a_low, a_high) for all rows (data units), then b_i in
 * [b_low, b_high). create: a_low <= a_high and b_low <= b_high. */
QMX_API qmx_status_t qmx_augmentation_scatter_sim_msc_create(qmx_augmentation_scatter_sim_msc_s** out,
                                                             qmx_rng_pcg64* rng, double a_low, double a_high,
                                                             double b_low, double b_high);
QMX_API qmx_status_t qmx_augmentation_scatter_sim_msc_apply(qmx_augmentation_scatter_sim_msc_s* handle,
                                                            qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API void qmx_augmentation_scatter_sim_msc_destroy(qmx_augmentation_scatter_sim_msc_s* handle);

/* out = X * g + o + p_j * s with normal offset, slope and gain (mean 1) of the given
 * deviations (offset_std and slope_std in data units), drawn per row (variation_scope 0) or
 * once per call (1); p_j the position on
 * the axis centred and scaled to unit span, or on the column index without an axis. The
 * axis is optional (null or n 0: none; otherwise copied, and X must have n columns).
 * create: deviations >= 0, variation_scope 0 or 1. */
QMX_API qmx_status_t qmx_augmentation_batch_effect_create(qmx_augmentation_batch_effect_s** out, qmx_rng_pcg64* rng,
                                                          double offset_std, double slope_std, double gain_std,
                                                          int32_t variation_scope, const double* wavelengths,
                                                          int64_t n);
QMX_API qmx_status_t qmx_augmentation_batch_effect_apply(qmx_augmentation_batch_effect_s* handle, qmx_matrix_view_t X,
                                                         qmx_matrix_view_t out);
QMX_API void qmx_augmentation_batch_effect_destroy(qmx_augmentation_batch_effect_s* handle);

/* The EMSC model X * m + a + sum_k c_k x^k on the axis scaled to [-1, 1]: gain m and offset a
 * normal about the middles of their ranges (correlated by `correlation`) and clamped to
 * them, c_k normal with deviation polynomial_strength / sqrt(k); add_low, add_high and
 * polynomial_strength in data units. The axis (n values) is
 * required (null 2, n < 1 1) and copied. create: mult_low <= mult_high, add_low <= add_high,
 * 0 <= polynomial_order <= 4096, correlation in [-1, 1]; mult_high - mult_low and
 * add_high - add_low finite. */
QMX_API qmx_status_t qmx_augmentation_emsc_distort_create(qmx_augmentation_emsc_distort_s** out, qmx_rng_pcg64* rng,
                                                          double mult_low, double mult_high, double add_low,
                                                          double add_high, int32_t polynomial_order,
                                                          double polynomial_strength, double correlation,
                                                          const double* wavelengths, int64_t n);
QMX_API qmx_status_t qmx_augmentation_emsc_distort_apply(qmx_augmentation_emsc_distort_s* handle, qmx_matrix_view_t X,
                                                         qmx_matrix_view_t out);
QMX_API void qmx_augmentation_emsc_distort_destroy(qmx_augmentation_emsc_distort_s* handle);

/* Gaussian line broadening of full width fwhm (or uniform in [fwhm_low, fwhm_high] per row,
 * variation_scope 0, or per call, 1, with use_fwhm_range) in axis units: sigma = fwhm /
 * 2.3548200450309493 / d columns, d the median axis step (1 without an axis), reflecting
 * edges. The axis is optional as for batch effect. apply gives 1 at a row whose filter
 * cannot be made (a decreasing axis gives a negative sigma). create: fwhm > 0; with the
 * range, 0 < fwhm_low <= fwhm_high; variation_scope 0 or 1; the widest sigma (fwhm_high with
 * the range, else fwhm) must not reach beyond 4096 columns at truncation 4, tested again by
 * apply before drawing. */
QMX_API qmx_status_t qmx_augmentation_instrument_broaden_create(qmx_augmentation_instrument_broaden_s** out,
                                                                qmx_rng_pcg64* rng, double fwhm, int32_t use_fwhm_range,
                                                                double fwhm_low, double fwhm_high,
                                                                int32_t variation_scope, const double* wavelengths,
                                                                int64_t n);
QMX_API qmx_status_t qmx_augmentation_instrument_broaden_apply(qmx_augmentation_instrument_broaden_s* handle,
                                                               qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API void qmx_augmentation_instrument_broaden_destroy(qmx_augmentation_instrument_broaden_s* handle);

/* Particle-size scattering: per row a size (normal, clamped to [5, 500] um, or uniform in
 * the size range) adds a zero-mean term (size / reference)^-0.5 - 1 times
 * (wavelength / 1500)^-wavelength_exponent times size_effect_strength, optionally scales
 * the row by a path-length factor in [0.7, 1.5], and adds smoothed noise of deviation
 * 0.005 size_effect_strength: size_effect_strength is in data units. The axis (nm) is
 * required and copied. create: reference_size_um > 0; with the range,
 * size_range_low_um <= size_range_high_um. */
QMX_API qmx_status_t qmx_augmentation_particle_size_create(qmx_augmentation_particle_size_s** out, qmx_rng_pcg64* rng,
                                                           double mean_size_um, double size_variation_um,
                                                           int32_t use_size_range, double size_range_low_um,
                                                           double size_range_high_um, double reference_size_um,
                                                           double wavelength_exponent, double size_effect_strength,
                                                           int32_t include_path_length, double path_length_sensitivity,
                                                           const double* wavelengths, int64_t n);
QMX_API qmx_status_t qmx_augmentation_particle_size_apply(qmx_augmentation_particle_size_s* handle, qmx_matrix_view_t X,
                                                          qmx_matrix_view_t out);
QMX_API void qmx_augmentation_particle_size_destroy(qmx_augmentation_particle_size_s* handle);

/* ---- bands and channels ----
 * A band of centre c and width w covers the columns [max(0, c - w/2), min(cols, c + w/2))
 * (w/2 truncated). */

/* Replaces n_bands runs of columns, width in [width_low, width_high], by normal noise
 * (noise_std, data units), in every row with probability `probability` (variation_scope 0:
 * per row; 1: the same columns in all rows, decided once per call). Compact view test.
 * create: width_low >= 1, 0 <= n_bands <= 4096, width_high >= width_low, noise_std >= 0,
 * probability in [0, 1], variation_scope 0 or 1. */
QMX_API qmx_status_t qmx_augmentation_dead_band_create(qmx_augmentation_dead_band_s** out, qmx_rng_pcg64* rng,
                                                       int32_t n_bands, int32_t width_low, int32_t width_high,
                                                       double noise_std, double probability, int32_t variation_scope);
QMX_API qmx_status_t qmx_augmentation_dead_band_apply(qmx_augmentation_dead_band_s* handle, qmx_matrix_view_t X,
                                                      qmx_matrix_view_t out);
QMX_API void qmx_augmentation_dead_band_destroy(qmx_augmentation_dead_band_s* handle);

/* Masks n_bands_lo to n_bands_hi bands per row, widths in [bw_lo, bw_hi): mode 0 sets them
 * to 0, mode 1 bridges them by a straight line. apply gives 1 when rows * n_bands_hi is too
 * large to draw. create: mode 0 or 1, n_bands_lo >= 0, bw_lo >= 0,
 * n_bands_lo <= n_bands_hi <= 4096, bw_lo < bw_hi. */
QMX_API qmx_status_t qmx_augmentation_band_mask_create(qmx_augmentation_band_mask_s** out, qmx_rng_pcg64* rng,
                                                       int32_t n_bands_lo, int32_t n_bands_hi, int32_t bw_lo,
                                                       int32_t bw_hi, int32_t mode);
QMX_API qmx_status_t qmx_augmentation_band_mask_apply(qmx_augmentation_band_mask_s* handle, qmx_matrix_view_t X,
                                                      qmx_matrix_view_t out);
QMX_API void qmx_augmentation_band_mask_destroy(qmx_augmentation_band_mask_s* handle);

/* n_bands bands per row, widths in [bw_lo, bw_hi), each out = g * out + o with g uniform in
 * [gain_lo, gain_hi) and o in [offset_lo, offset_hi) (data units). apply gives 1 when
 * rows * n_bands is too large to draw. create: 0 <= n_bands <= 4096, bw_lo >= 0,
 * bw_lo < bw_hi, gain_lo <= gain_hi, offset_lo <= offset_hi. */
QMX_API qmx_status_t qmx_augmentation_band_perturb_create(qmx_augmentation_band_perturb_s** out, qmx_rng_pcg64* rng,
                                                          int32_t n_bands, int32_t bw_lo, int32_t bw_hi, double gain_lo,
                                                          double gain_hi, double offset_lo, double offset_hi);
QMX_API qmx_status_t qmx_augmentation_band_perturb_apply(qmx_augmentation_band_perturb_s* handle, qmx_matrix_view_t X,
                                                         qmx_matrix_view_t out);
QMX_API void qmx_augmentation_band_perturb_destroy(qmx_augmentation_band_perturb_s* handle);

/* Drops each element with probability dropout_prob (one uniform per element): mode 0 sets
 * it to 0, mode 1 interpolates it linearly from the kept columns of its row. create: mode 0
 * or 1, dropout_prob in [0, 1]. */
QMX_API qmx_status_t qmx_augmentation_channel_dropout_create(qmx_augmentation_channel_dropout_s** out,
                                                             qmx_rng_pcg64* rng, double dropout_prob, int32_t mode);
QMX_API qmx_status_t qmx_augmentation_channel_dropout_apply(qmx_augmentation_channel_dropout_s* handle,
                                                            qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API void qmx_augmentation_channel_dropout_destroy(qmx_augmentation_channel_dropout_s* handle);

/* Blurs each row with a normalised Gaussian of kernel_width taps (an even width takes the
 * next odd one) and sigma uniform in [sigma_lo, sigma_hi), mirrored at the edges. Taps that
 * are exactly 0 for every sigma up to sigma_hi (beyond about 39 sigma_hi) are cut, which
 * leaves finite results as they are. create: 0 < sigma_lo <= sigma_hi, kernel_width > 0, the
 * cut kernel reaching at most 4096 columns either side. */
QMX_API qmx_status_t qmx_augmentation_gauss_jitter_create(qmx_augmentation_gauss_jitter_s** out, qmx_rng_pcg64* rng,
                                                          double sigma_lo, double sigma_hi, int32_t kernel_width);
QMX_API qmx_status_t qmx_augmentation_gauss_jitter_apply(qmx_augmentation_gauss_jitter_s* handle, qmx_matrix_view_t X,
                                                         qmx_matrix_view_t out);
QMX_API void qmx_augmentation_gauss_jitter_destroy(qmx_augmentation_gauss_jitter_s* handle);

/* Sharpens: out = (X - blur(X)) * a_i + X with a fixed Gaussian blur (kernel_width taps,
 * sigma, reflecting edges, cut to its nonzero taps as for gauss jitter) and a_i uniform in
 * [amount_lo, amount_hi). create: amount_lo <= amount_hi, sigma > 0, kernel_width > 0, the cut
 * kernel reaching at most 4096 columns either side. */
QMX_API qmx_status_t qmx_augmentation_unsharp_mask_create(qmx_augmentation_unsharp_mask_s** out, qmx_rng_pcg64* rng,
                                                          double amount_lo, double amount_hi, double sigma,
                                                          int32_t kernel_width);
QMX_API qmx_status_t qmx_augmentation_unsharp_mask_apply(qmx_augmentation_unsharp_mask_s* handle, qmx_matrix_view_t X,
                                                         qmx_matrix_view_t out);
QMX_API void qmx_augmentation_unsharp_mask_destroy(qmx_augmentation_unsharp_mask_s* handle);

/* Clips n_regions bands per row, widths in [width_lo, width_hi), at their 90th percentile
 * (linear interpolation; NaN sorts last). apply gives 1 when rows * n_regions is too large
 * to draw. create: 0 <= n_regions <= 4096, width_lo >= 0, width_lo < width_hi. */
QMX_API qmx_status_t qmx_augmentation_local_clip_create(qmx_augmentation_local_clip_s** out, qmx_rng_pcg64* rng,
                                                        int32_t n_regions, int32_t width_lo, int32_t width_hi);
QMX_API qmx_status_t qmx_augmentation_local_clip_apply(qmx_augmentation_local_clip_s* handle, qmx_matrix_view_t X,
                                                       qmx_matrix_view_t out);
QMX_API void qmx_augmentation_local_clip_destroy(qmx_augmentation_local_clip_s* handle);

/* ---- wavelength warps (shared view test) ----
 * The axis (n values) is optional: null uses the column index; otherwise it is copied, must
 * have n >= 1 values, all finite and non-decreasing (else create gives 1), and X must have n
 * columns (else apply gives 3). Resampling interpolates linearly and holds the end values
 * beyond the axis; out may be X. */

/* out = X * g with a gain curve through n_control_points evenly spaced points, gains uniform
 * in [gain_lo, gain_hi). create: 1 < n_control_points <= 4096, gain_lo <= gain_hi. */
QMX_API qmx_status_t qmx_augmentation_magnitude_warp_create(qmx_augmentation_magnitude_warp_s** out, qmx_rng_pcg64* rng,
                                                            int32_t n_control_points, double gain_lo, double gain_hi,
                                                            const double* wavelengths, int64_t n);
QMX_API qmx_status_t qmx_augmentation_magnitude_warp_apply(qmx_augmentation_magnitude_warp_s* handle,
                                                           qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API void qmx_augmentation_magnitude_warp_destroy(qmx_augmentation_magnitude_warp_s* handle);

/* Moves features along the axis by a displacement curve through n_control_points evenly
 * spaced points, displacements uniform in [-max_shift, max_shift). create:
 * 1 < n_control_points <= 4096, max_shift >= 0. */
QMX_API qmx_status_t qmx_augmentation_local_warp_create(qmx_augmentation_local_warp_s** out, qmx_rng_pcg64* rng,
                                                        int32_t n_control_points, double max_shift,
                                                        const double* wavelengths, int64_t n);
QMX_API qmx_status_t qmx_augmentation_local_warp_apply(qmx_augmentation_local_warp_s* handle, qmx_matrix_view_t X,
                                                       qmx_matrix_view_t out);
QMX_API void qmx_augmentation_local_warp_destroy(qmx_augmentation_local_warp_s* handle);

/* Shifts each row along the axis by a uniform amount in [shift_lo, shift_hi). create:
 * shift_lo <= shift_hi. */
QMX_API qmx_status_t qmx_augmentation_wavelength_shift_create(qmx_augmentation_wavelength_shift_s** out,
                                                              qmx_rng_pcg64* rng, double shift_lo, double shift_hi,
                                                              const double* wavelengths, int64_t n);
QMX_API qmx_status_t qmx_augmentation_wavelength_shift_apply(qmx_augmentation_wavelength_shift_s* handle,
                                                             qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API void qmx_augmentation_wavelength_shift_destroy(qmx_augmentation_wavelength_shift_s* handle);

/* Stretches each row about the axis mean by a factor uniform in [stretch_lo, stretch_hi).
 * create: 0 < stretch_lo <= stretch_hi. */
QMX_API qmx_status_t qmx_augmentation_wavelength_stretch_create(qmx_augmentation_wavelength_stretch_s** out,
                                                                qmx_rng_pcg64* rng, double stretch_lo,
                                                                double stretch_hi, const double* wavelengths,
                                                                int64_t n);
QMX_API qmx_status_t qmx_augmentation_wavelength_stretch_apply(qmx_augmentation_wavelength_stretch_s* handle,
                                                               qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API void qmx_augmentation_wavelength_stretch_destroy(qmx_augmentation_wavelength_stretch_s* handle);

/* ---- splines over the column index (shared view test) ----
 * apply gives 1 when a spline would need more than 2147483643 points or X more than that many
 * columns. */

/* Replaces each row by a cubic smoothing spline with smoothing factor m^2 / cols, m the
 * largest magnitude in X (a bound on the sum of squared residuals, so it follows the square
 * of the data's scale): X in any other units is smoothed alike, and rows peaking at 1 get
 * 1 / cols. Rows of at most 3 values are copied; more than 107374179 columns give 1. Draws
 * nothing. */
QMX_API qmx_status_t qmx_augmentation_spline_smoothing_create(qmx_augmentation_spline_smoothing_s** out,
                                                              qmx_rng_pcg64* rng);
QMX_API qmx_status_t qmx_augmentation_spline_smoothing_apply(qmx_augmentation_spline_smoothing_s* handle,
                                                             qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API void qmx_augmentation_spline_smoothing_destroy(qmx_augmentation_spline_smoothing_s* handle);

/* Moves the knots of each row's interpolating cubic by a piecewise-linear displacement
 * through P = max(2, round((cols + 4) * perturbation_density)) points, displacements uniform
 * in [perturbation_range_min, perturbation_range_max). create: spline_degree 3,
 * perturbation_density in [0, 1], perturbation_range_min <= perturbation_range_max. */
QMX_API qmx_status_t qmx_augmentation_spline_x_perturbations_create(qmx_augmentation_spline_x_perturbations_s** out,
                                                                    qmx_rng_pcg64* rng, int32_t spline_degree,
                                                                    double perturbation_density,
                                                                    double perturbation_range_min,
                                                                    double perturbation_range_max);
QMX_API qmx_status_t qmx_augmentation_spline_x_perturbations_apply(qmx_augmentation_spline_x_perturbations_s* handle,
                                                                   qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API void qmx_augmentation_spline_x_perturbations_destroy(qmx_augmentation_spline_x_perturbations_s* handle);

/* Adds to each row a random cubic through spline_points evenly spaced values (cols / 2 when
 * spline_points < 1, at least 4) around an offset common to the call, within
 * perturbation_intensity times the largest element of X. create: spline_points <= 4096. */
QMX_API qmx_status_t qmx_augmentation_spline_y_perturbations_create(qmx_augmentation_spline_y_perturbations_s** out,
                                                                    qmx_rng_pcg64* rng, int32_t spline_points,
                                                                    double perturbation_intensity);
QMX_API qmx_status_t qmx_augmentation_spline_y_perturbations_apply(qmx_augmentation_spline_y_perturbations_s* handle,
                                                                   qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API void qmx_augmentation_spline_y_perturbations_destroy(qmx_augmentation_spline_y_perturbations_s* handle);

/* Replace each row by the interpolating cubic through a subset of its points: spline_points
 * of them (cols / 4 when spline_points < 1), evenly spaced with `uniform`, else drawn per
 * row and joined by the two end points. The x variant keeps evenly spaced indices as they
 * are (repeats, when spline_points > cols, copy the row); the curve variant drops repeats.
 * Rows with fewer than 4 distinct points are copied. Random selection gives 1 when
 * spline_points > cols. */
QMX_API qmx_status_t qmx_augmentation_spline_x_simplification_create(qmx_augmentation_spline_x_simplification_s** out,
                                                                     qmx_rng_pcg64* rng, int32_t spline_points,
                                                                     int32_t uniform);
QMX_API qmx_status_t qmx_augmentation_spline_x_simplification_apply(qmx_augmentation_spline_x_simplification_s* handle,
                                                                    qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API void qmx_augmentation_spline_x_simplification_destroy(qmx_augmentation_spline_x_simplification_s* handle);
QMX_API qmx_status_t qmx_augmentation_spline_curve_simplification_create(
    qmx_augmentation_spline_curve_simplification_s** out, qmx_rng_pcg64* rng, int32_t spline_points, int32_t uniform);
QMX_API qmx_status_t qmx_augmentation_spline_curve_simplification_apply(
    qmx_augmentation_spline_curve_simplification_s* handle, qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API void qmx_augmentation_spline_curve_simplification_destroy(
    qmx_augmentation_spline_curve_simplification_s* handle);

/* ---- run by id ----
 * Applies one augmenter from X into a separate out in a single call, on a generator of its
 * own seeded with `seed`: the output depends only on (method, params, seed, X). params holds
 * exactly the augmenter's parameters in order (integers as whole doubles in the int32
 * range; those in data units as stated at each augmenter above):
 *   0 gaussian_noise (sigma); 1 multiplicative_noise (sigma_gain); 2 spike_noise
 *   (n_spikes_min*, n_spikes_max*, amplitude_min, amplitude_max); 3 hetero_noise (noise_base,
 *   noise_signal_dep); 4 linear_drift (offset_min, offset_max, slope_min, slope_max);
 *   5 path_length (path_length_std, min_path_length); 6 band_perturb (n_bands*, bw_lo*,
 *   bw_hi*, gain_lo, gain_hi, offset_lo, offset_hi); 7 band_mask (n_bands_lo*, n_bands_hi*,
 *   bw_lo*, bw_hi*, mode*); 8 channel_dropout (dropout_prob, mode*); 9 gauss_jitter
 *   (sigma_lo, sigma_hi, kernel_width*); 10 unsharp_mask (amount_lo, amount_hi, sigma,
 *   kernel_width*); 11 local_clip (n_regions*, width_lo*, width_hi*); 12 rotate_translate
 *   (p_range, y_factor); 13 random_x_op (op_kind*, operator_range_min, operator_range_max);
 *   14 scatter_sim_msc (a_low, a_high, b_low, b_high); 15 dead_band (n_bands*, width_low*,
 *   width_high*, noise_std, probability, variation_scope*); 16 batch_effect (offset_std,
 *   slope_std, gain_std, variation_scope*; no axis); 17 spline_smoothing (none);
 *   18 spline_x_perturbations (spline_degree*, perturbation_density, perturbation_range_min,
 *   perturbation_range_max); 19 spline_y_perturbations (spline_points*,
 *   perturbation_intensity); 20 spline_x_simplification (spline_points*, uniform*);
 *   21 spline_curve_simplification (spline_points*, uniform*).
 * Checks, first failure decides: method above 21 or another parameter count 1; params null
 * with a count (or null X or out data, even for empty views) 2; a type other than F64 4; X
 * without rows or columns, or out of another shape, 3; a column stride other than 1 or a
 * row stride other than the column count 5; out sharing X's data 1; a parameter not finite,
 * or not a whole number in the int32 range where one is required, 1. Then the generator
 * (9 or 255), the augmenter's create (its code) and apply (its code, 1 also for a
 * non-finite output from finite X; the content of out is then unspecified). */
QMX_API qmx_status_t qmx_augmentation_run(uint32_t method, const double* params, int32_t n_params, uint64_t seed,
                                          qmx_matrix_view_t X, qmx_matrix_view_t out);

#ifdef __cplusplus
}
#endif

#endif

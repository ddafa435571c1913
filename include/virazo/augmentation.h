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
 * null generator gives 2; a parameter refused by its test (every comparison fails on NaN) 1;
 * memory 9; any other failure 255.
 * apply: X and out are F64, contiguous and row-major (one spectrum per row) with the same
 * shape, and out may be X itself. A null handle gives 2. The "shared" view test gives the
 * view's validity code (qmx_matrix_view_validate), then 4 for a type other than F64, 5 for a
 * column stride other than 1 or (non-empty) a row stride other than the column count; the
 * "compact" test gives 4 for a type other than F64 first, 1 for a negative extent, 5 for a
 * column stride other than 1 with more than one column or a row stride other than the
 * column count with more than one row, 2 for null data on a non-empty view. Different shapes
 * give 3. An empty matrix returns 0 without drawing. A failed apply may have written part of
 * out, and the generator keeps the draws already made.
 * destroy frees the handle, never the generator; null is ignored. */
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
 * row-major order. create: both parameters >= 0. */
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
 * order, so a repeated position costs the row its last amplitude. A rows x n_spikes_max
 * position table too large to size gives 1 before X is read. create: n_spikes_min >= 0,
 * n_spikes_min <= n_spikes_max, amplitude_min <= amplitude_max. */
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
 * operator_range_max): op_kind 0 x * e, 1 x + e, 2 x - e; results clamped to the
 * single-precision range (NaN stays NaN). create: op_kind 0 to 2 and
 * operator_range_min <= operator_range_max (else 1; a NaN bound passes). */
QMX_API qmx_status_t qmx_augmentation_random_x_op_create(qmx_augmentation_random_x_op_s** out, qmx_rng_pcg64* rng,
                                                         int32_t op_kind, double operator_range_min,
                                                         double operator_range_max);
QMX_API qmx_status_t qmx_augmentation_random_x_op_apply(qmx_augmentation_random_x_op_s* handle, qmx_matrix_view_t X,
                                                        qmx_matrix_view_t out);
QMX_API void qmx_augmentation_random_x_op_destroy(qmx_augmentation_random_x_op_s* handle);

/* Tilts each spectrum about a random pivot on the axis t = j / (c - 1), with independent
 * slopes in [-p_range/5, p_range/5) on either side, and lifts it by max(row) / y_factor
 * (when positive) times a uniform; all in units of the row's standard deviation.
 * create: y_factor not 0 (else 1). */
QMX_API qmx_status_t qmx_augmentation_rotate_translate_create(qmx_augmentation_rotate_translate_s** out,
                                                              qmx_rng_pcg64* rng, double p_range, double y_factor);
QMX_API qmx_status_t qmx_augmentation_rotate_translate_apply(qmx_augmentation_rotate_translate_s* handle,
                                                             qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API void qmx_augmentation_rotate_translate_destroy(qmx_augmentation_rotate_translate_s* handle);

/* ---- baseline drift (shared view test) ---- */

/* Adds a line centred on the middle column: offsets drawn for all rows, then slopes.
 * create: offset_min <= offset_max and slope_min <= slope_max. */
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
 * [coeff_min[k], coeff_max[k]); the arrays hold degree + 1 bounds and are copied.
 * create: degree >= 0 (else 1), then non-null arrays (else 2), then
 * coeff_min[k] <= coeff_max[k] for every k (else 1). */
QMX_API qmx_status_t qmx_augmentation_poly_drift_create(qmx_augmentation_poly_drift_s** out, qmx_rng_pcg64* rng,
                                                        int32_t degree, const double* coeff_min,
                                                        const double* coeff_max);
QMX_API qmx_status_t qmx_augmentation_poly_drift_apply(qmx_augmentation_poly_drift_s* handle, qmx_matrix_view_t X,
                                                       qmx_matrix_view_t out);
QMX_API void qmx_augmentation_poly_drift_destroy(qmx_augmentation_poly_drift_s* handle);

#ifdef __cplusplus
}
#endif

#endif

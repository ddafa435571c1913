/* virazo: signal-type conversions of spectra. None takes a context; every function
 * returns its status code and leaves no message. A transform
 * whose input is finite writes only finite values: where one is not (an overflow, an
 * imported state no fit leaves) it gives 7, with the output as the kernel wrote it; NaN or
 * infinite values of X, or of a parameter that reaches the output, pass through. */
#ifndef VIRAZO_TRANSFORM_CONVERSION_H
#define VIRAZO_TRANSFORM_CONVERSION_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Element-wise conversions: percent <-> fraction, reflectance or transmittance to
 * absorbance (A = -log10 T), absorbance to transmittance (T = 10^-A) and Kubelka-Munk
 * f(R) = (1 - R)^2 / (2R). Several creates hand out one process-wide handle (the percent
 * conversions always; to-absorbance with is_percent 0, clip_negative set and epsilon
 * 1e-10; from-absorbance with is_percent 0; Kubelka-Munk with is_percent 0 and epsilon
 * 1e-10); destroying such a handle does nothing.
 * Units: reflectance and transmittance are fractions of the incident light (0 to 1, or 0
 * to 100 with is_percent), absorbance is in absorbance units; these are absolute scales,
 * so the conversions are not proportional to X, and epsilon is a fraction too. */
typedef struct qmx_pp_pct_to_frac_handle qmx_pp_pct_to_frac_handle_t;
typedef struct qmx_pp_frac_to_pct_handle qmx_pp_frac_to_pct_handle_t;
typedef struct qmx_pp_to_absorbance_handle qmx_pp_to_absorbance_handle_t;
typedef struct qmx_pp_from_absorbance_handle qmx_pp_from_absorbance_handle_t;
typedef struct qmx_pp_kubelka_munk_handle qmx_pp_kubelka_munk_handle_t;

QMX_API qmx_status_t qmx_transform_percent_to_fraction_create(qmx_pp_pct_to_frac_handle_t** out);
QMX_API void qmx_transform_percent_to_fraction_destroy(qmx_pp_pct_to_frac_handle_t* handle);
QMX_API qmx_status_t qmx_transform_percent_to_fraction_transform(qmx_pp_pct_to_frac_handle_t* handle,
                                                                 qmx_matrix_view_t X, qmx_matrix_view_t out);

QMX_API qmx_status_t qmx_transform_fraction_to_percent_create(qmx_pp_frac_to_pct_handle_t** out);
QMX_API void qmx_transform_fraction_to_percent_destroy(qmx_pp_frac_to_pct_handle_t* handle);
QMX_API qmx_status_t qmx_transform_fraction_to_percent_transform(qmx_pp_frac_to_pct_handle_t* handle,
                                                                 qmx_matrix_view_t X, qmx_matrix_view_t out);

/* Values below epsilon (> 0) are clipped to epsilon before the logarithm. */
QMX_API qmx_status_t qmx_transform_to_absorbance_create(qmx_pp_to_absorbance_handle_t** out, int32_t is_percent,
                                                        double epsilon, int32_t clip_negative);
QMX_API void qmx_transform_to_absorbance_destroy(qmx_pp_to_absorbance_handle_t* handle);
QMX_API qmx_status_t qmx_transform_to_absorbance_transform(qmx_pp_to_absorbance_handle_t* handle, qmx_matrix_view_t X,
                                                           qmx_matrix_view_t out);

QMX_API qmx_status_t qmx_transform_from_absorbance_create(qmx_pp_from_absorbance_handle_t** out, int32_t is_percent);
QMX_API void qmx_transform_from_absorbance_destroy(qmx_pp_from_absorbance_handle_t* handle);
QMX_API qmx_status_t qmx_transform_from_absorbance_transform(qmx_pp_from_absorbance_handle_t* handle,
                                                             qmx_matrix_view_t X, qmx_matrix_view_t out);

/* R is clamped to [epsilon, 1 - epsilon]; 0 < epsilon < 0.5. */
QMX_API qmx_status_t qmx_transform_kubelka_munk_create(qmx_pp_kubelka_munk_handle_t** out, int32_t is_percent,
                                                       double epsilon);
QMX_API void qmx_transform_kubelka_munk_destroy(qmx_pp_kubelka_munk_handle_t* handle);
QMX_API qmx_status_t qmx_transform_kubelka_munk_transform(qmx_pp_kubelka_munk_handle_t* handle, qmx_matrix_view_t X,
                                                          qmx_matrix_view_t out);

/* ---- Signal-type detector ---------------------------------------------------------- */

/* Signal type guessed by qmx_transform_signal_type_detector (written as a 32-bit code). */
typedef enum qmx_signal_type_t {
  QMX_SIGNAL_UNKNOWN = 0,
  QMX_SIGNAL_ABSORBANCE = 1,
  QMX_SIGNAL_REFLECTANCE = 2,
  QMX_SIGNAL_REFLECTANCE_PERCENT = 3,
  QMX_SIGNAL_TRANSMITTANCE = 4,
  QMX_SIGNAL_TRANSMITTANCE_PERCENT = 5
} qmx_signal_type_t;

/* Guesses the signal type of the spectra in X (contiguous row-major F64) from their range
 * and mean and, when `wavelengths` holds one value per column, from the water bands at
 * 1450, 1940 and 2500 nm. Writes the code (0 when the confidence is below
 * confidence_threshold, or the data is empty, all NaN or looks centred/normalised) and
 * the confidence; `out_reason`, when not null, must hold 256 bytes and receives a one-line
 * explanation. `wavelengths` and `out_reason` may be null. */
QMX_API qmx_status_t qmx_transform_signal_type_detector(const double* wavelengths, int64_t n_wavelengths,
                                                        int32_t* out_type, double* out_confidence, char* out_reason,
                                                        double confidence_threshold, qmx_matrix_view_t X);

#ifdef __cplusplus
}
#endif

#endif

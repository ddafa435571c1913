/* virazo: baseline corrections along each spectrum (AsLS, IAsLS, airPLS, arPLS,
 * polynomial detrending, ModPoly, IModPoly, rolling ball, SNIP, BEADS).
 *
 * Typed transforms: no context, no message; every function returns the status of its
 * checks or of the kernel, and 255 when anything unexpected happens. Matrices are
 * contiguous row-major F64 views; the output has the input's shape and may be the input
 * itself. Nothing is fitted: each row x becomes x minus its estimated baseline. Rows are
 * processed in order; on a failure the rows already processed stay written. Creates give
 * 1 for a refused parameter and 9 when memory runs out. A transform
 * whose input is finite writes only finite values: where one is not (an overflow, an
 * imported state no fit leaves) it gives 7, with the output as the kernel wrote it; NaN or
 * infinite values of X, or of a parameter that reaches the output, pass through. */
#ifndef VIRAZO_TRANSFORM_BASELINE_H
#define VIRAZO_TRANSFORM_BASELINE_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qmx_pp_asls_handle qmx_pp_asls_handle_t;
typedef struct qmx_pp_airpls_handle qmx_pp_airpls_handle_t;
typedef struct qmx_pp_arpls_handle qmx_pp_arpls_handle_t;
typedef struct qmx_pp_iasls_handle qmx_pp_iasls_handle_t;
typedef struct qmx_pp_detrend_handle qmx_pp_detrend_handle_t;
typedef struct qmx_pp_modpoly_handle qmx_pp_modpoly_handle_t;
typedef struct qmx_pp_imodpoly_handle qmx_pp_imodpoly_handle_t;
typedef struct qmx_pp_rolling_ball_handle qmx_pp_rolling_ball_handle_t;
typedef struct qmx_pp_snip_handle qmx_pp_snip_handle_t;
typedef struct qmx_pp_beads_handle qmx_pp_beads_handle_t;

/* Penalised least-squares baselines. Each solves (W + lam D2^T D2) z = W x per row (D2
 * the second-difference matrix) and reweights between solves, at most max_iter + 1
 * solves per row; rows need at least 3 values (else 1). Every solve is within 1e-6 of
 * the row's largest |value| from the exact solution, at any finite lam and lam_1; 7 when a
 * system is singular to working precision (weights that leave fewer than two points to fit,
 * or so graded that the straight line they fit is lost to rounding) or so stiff that no
 * answer can be shown within that (weights spread over twenty decades and more with long
 * runs of zeros, at a small lam on long rows). Every step works on the row
 * scaled by a power of two so that its largest |value| lies in [0.5, 1), and the baseline
 * is scaled back: a row scaled by a power of two gives its baseline and its output scaled
 * by the same power, bit for bit, whenever every value of the two rows and of their two
 * baselines is 0 or a normal double (2^-1022 <= |v| <= DBL_MAX); baseline values below
 * 2^-1022 are rounded to the subnormals. A finite row whose baseline or output x - z would
 * overflow answers 7, that row unwritten. A row holding NaN or Inf is worked on as it is.
 * A straight line is its own baseline. create gives 1 for a lam whose penalty lam * 6
 * (plus 2 lam_1 for IAsLS) is not finite. */

/* Asymmetric least squares: weight p above the baseline, 1 - p on or below it, until the
 * weights change by less than tol (relative L2). lam > 0, 0 < p < 1, max_iter >= 0,
 * tol >= 0. max_iter 0 is a Whittaker smoother with penalty lam. */
QMX_API qmx_status_t qmx_transform_asls_create(qmx_pp_asls_handle_t** out, double lam, double p, int32_t max_iter,
                                               double tol);
QMX_API void qmx_transform_asls_destroy(qmx_pp_asls_handle_t* handle);
QMX_API qmx_status_t qmx_transform_asls_transform(qmx_pp_asls_handle_t* handle, qmx_matrix_view_t X,
                                                  qmx_matrix_view_t out);

/* Adaptive iteratively reweighted penalised least squares: points below the baseline get
 * exponentially growing weights, points above it none; stops when the negative residuals
 * sum to less than tol times the row's absolute sum. lam > 0, max_iter >= 0, tol >= 0. */
QMX_API qmx_status_t qmx_transform_airpls_create(qmx_pp_airpls_handle_t** out, double lam, int32_t max_iter,
                                                 double tol);
QMX_API void qmx_transform_airpls_destroy(qmx_pp_airpls_handle_t* handle);
QMX_API qmx_status_t qmx_transform_airpls_transform(qmx_pp_airpls_handle_t* handle, qmx_matrix_view_t X,
                                                    qmx_matrix_view_t out);

/* Asymmetrically reweighted penalised least squares: logistic weights from the mean and
 * deviation of the negative residuals, until they change by less than tol.
 * lam > 0, max_iter >= 0, tol >= 0. */
QMX_API qmx_status_t qmx_transform_arpls_create(qmx_pp_arpls_handle_t** out, double lam, int32_t max_iter,
                                                double tol);
QMX_API void qmx_transform_arpls_destroy(qmx_pp_arpls_handle_t* handle);
QMX_API qmx_status_t qmx_transform_arpls_transform(qmx_pp_arpls_handle_t* handle, qmx_matrix_view_t X,
                                                   qmx_matrix_view_t out);

/* Improved asymmetric least squares: starts from the weights of a degree-polyorder
 * least-squares polynomial and adds a first-difference penalty lam_1 D1^T D1 that also
 * enters the right-hand side; squared weights. lam > 0, 0 < p < 1, lam_1 > 0,
 * polyorder >= 0, diff_order 2, max_iter >= 0, tol >= 0. Rows need at least
 * polyorder + 1 values (else 1). */
QMX_API qmx_status_t qmx_transform_iasls_create_ex(qmx_pp_iasls_handle_t** out, double lam, double p, double lam_1,
                                                   int32_t polyorder, int32_t diff_order, int32_t max_iter,
                                                   double tol);
/* As _create_ex with lam_1 = 1e-4 and diff_order 2. */
QMX_API qmx_status_t qmx_transform_iasls_create(qmx_pp_iasls_handle_t** out, double lam, double p, int32_t polyorder,
                                                int32_t max_iter, double tol);
QMX_API void qmx_transform_iasls_destroy(qmx_pp_iasls_handle_t* handle);
QMX_API qmx_status_t qmx_transform_iasls_transform(qmx_pp_iasls_handle_t* handle, qmx_matrix_view_t X,
                                                   qmx_matrix_view_t out);

/* Polynomial baselines: least-squares polynomials of degree polyorder (>= 0) along the
 * row; rows need at least polyorder + 1 values (else 1), a rank-deficient fit gives 7. */

/* Detrending: each row minus its least-squares polynomial (its mean for polyorder 0). */
QMX_API qmx_status_t qmx_transform_detrend_create(qmx_pp_detrend_handle_t** out, int32_t polyorder);
QMX_API void qmx_transform_detrend_destroy(qmx_pp_detrend_handle_t* handle);
QMX_API qmx_status_t qmx_transform_detrend_transform(qmx_pp_detrend_handle_t* handle, qmx_matrix_view_t X,
                                                     qmx_matrix_view_t out);

/* ModPoly: refits after clipping the row to the previous fit, up to max_iter times or
 * until the fit changes by less than tol (relative L2); max_iter 0 is detrending.
 * max_iter >= 0, tol >= 0. */
QMX_API qmx_status_t qmx_transform_modpoly_create(qmx_pp_modpoly_handle_t** out, int32_t polyorder,
                                                  int32_t max_iter, double tol);
QMX_API void qmx_transform_modpoly_destroy(qmx_pp_modpoly_handle_t* handle);
QMX_API qmx_status_t qmx_transform_modpoly_transform(qmx_pp_modpoly_handle_t* handle, qmx_matrix_view_t X,
                                                     qmx_matrix_view_t out);

/* IModPoly: as ModPoly, clipping to the fit plus the residual's deviation, until the
 * deviation changes by less than tol relative to the new one. */
QMX_API qmx_status_t qmx_transform_imodpoly_create(qmx_pp_imodpoly_handle_t** out, int32_t polyorder,
                                                   int32_t max_iter, double tol);
QMX_API void qmx_transform_imodpoly_destroy(qmx_pp_imodpoly_handle_t* handle);
QMX_API qmx_status_t qmx_transform_imodpoly_transform(qmx_pp_imodpoly_handle_t* handle, qmx_matrix_view_t X,
                                                      qmx_matrix_view_t out);

/* Rolling ball: each row minus its grey opening (minimum, then maximum, over the
 * half_window values each side, clipped at the row ends), averaged over the
 * smooth_half_window values each side when that is above 0. half_window >= 1,
 * smooth_half_window >= 0. */
QMX_API qmx_status_t qmx_transform_rolling_ball_create(qmx_pp_rolling_ball_handle_t** out, int32_t half_window,
                                                       int32_t smooth_half_window);
QMX_API void qmx_transform_rolling_ball_destroy(qmx_pp_rolling_ball_handle_t* handle);
QMX_API qmx_status_t qmx_transform_rolling_ball_transform(qmx_pp_rolling_ball_handle_t* handle, qmx_matrix_view_t X,
                                                          qmx_matrix_view_t out);

/* SNIP peak clipping with half-widths 1 .. min(max_half_window, (cols - 1) / 2), the row
 * continued linearly past its ends. max_half_window >= 1. Rows of at most 2 values give
 * an all-zero output. */
QMX_API qmx_status_t qmx_transform_snip_create(qmx_pp_snip_handle_t** out, int32_t max_half_window);
QMX_API void qmx_transform_snip_destroy(qmx_pp_snip_handle_t* handle);
QMX_API qmx_status_t qmx_transform_snip_transform(qmx_pp_snip_handle_t* handle, qmx_matrix_view_t X,
                                                  qmx_matrix_view_t out);

/* BEADS: baseline estimation and denoising with sparsity, with penalty weights lam_0
 * (asymmetric sparsity of the peaks), lam_1 and lam_2 (sparsity of their first and second
 * differences), all above 0; at most max_iter + 1 majorise-minimise steps per row, until
 * the cost changes by less than tol relative to the previous one. Rows need at least 3
 * values; a near-zero pivot gives 1. create gives 1 for penalty weights whose system can
 * overflow (the majoriser's weights reach 1e6 in the row's unit: from about 3e300 for lam_0,
 * 2.6e300 for lam_1, 6.6e299 for lam_2, in a row whose unit is 1). The last step's solve,
 * which gives the baseline, is checked against its exact solution: kept bit for bit when
 * shown within 1e-6 of the larger of the row's largest |value| and x's, else corrected until
 * it is; 7 when it cannot be shown so (lam_1 or lam_2 so large, from about 1e20 in the row's
 * unit, that the step's residual cannot be taken closely enough in double, or corrections
 * that stop gaining on what the elimination lost).
 * Units: the penalty weights are in the data's units (each weighs a sum of values or of
 * differences against a sum of squares): the defaults 100, 0.5, 0.5 suit rows near 1, and
 * on derivative spectra near 1e-5 weights 1e-5 times as large give the same baseline in those
 * units. The fixed smoothing of |x| and of its differences near 0 (1e-6) and the floor of the
 * cost test are taken in each row's own unit, the power of two nearest its largest peak above
 * the starting parabola (of its largest |value| when it is that parabola): a row times 2^k
 * with the weights times 2^k gives its output times 2^k, bit for bit (while its values stay
 * normal doubles), and a row whose largest peak lies between 0.71 and 1.41 is worked on with
 * the constants as they stand. A row whose unit is so small that the weights divided by it
 * pass the limits above gives 1, as create would for such weights. */
QMX_API qmx_status_t qmx_transform_beads_create(qmx_pp_beads_handle_t** out, double lam_0, double lam_1,
                                                double lam_2, int32_t max_iter, double tol);
QMX_API void qmx_transform_beads_destroy(qmx_pp_beads_handle_t* handle);
QMX_API qmx_status_t qmx_transform_beads_transform(qmx_pp_beads_handle_t* handle, qmx_matrix_view_t X,
                                                   qmx_matrix_view_t out);

#ifdef __cplusplus
}
#endif

#endif

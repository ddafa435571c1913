/* virazo: operator kinds, the operator bank and the gating strategy. */
#ifndef VIRAZO_OPERATOR_BANK_H
#define VIRAZO_OPERATOR_BANK_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Spectral operator kinds. 0, 7, 8, 9, 10, 15, 16, 17 and 18 are strict-linear; 1 to 6 and
 * 11 to 14 are fitted by the preprocessing pipeline; 19 is accepted but implemented by nothing. */
typedef enum qmx_operator_kind_t {
  QMX_OPERATOR_IDENTITY = 0,
  QMX_OPERATOR_CENTER = 1,
  QMX_OPERATOR_AUTOSCALE = 2,
  QMX_OPERATOR_PARETO = 3,
  QMX_OPERATOR_SNV = 4,
  QMX_OPERATOR_MSC = 5,
  QMX_OPERATOR_EMSC = 6,
  QMX_OPERATOR_DETREND = 7,
  QMX_OPERATOR_SAVGOL_SMOOTH = 8,
  QMX_OPERATOR_SAVGOL_DERIVATIVE = 9,
  QMX_OPERATOR_NORRIS_WILLIAMS = 10,
  QMX_OPERATOR_ASLS = 11,
  QMX_OPERATOR_OSC = 12,
  QMX_OPERATOR_EPO = 13,
  QMX_OPERATOR_WAVELET_DENOISE = 14,
  QMX_OPERATOR_FINITE_DIFFERENCE = 15,
  QMX_OPERATOR_WHITTAKER = 16,
  QMX_OPERATOR_FCK = 17,
  QMX_OPERATOR_GAUSSIAN = 18,
  QMX_OPERATOR_NONE = 19,
  QMX_ENUM_INT32_RANGE(QMX_OPERATOR_)
} qmx_operator_kind_t;

/* An ordered list of operators (kind + parameters; no parameters means the kind's defaults). */
QMX_API qmx_status_t qmx_operator_bank_create(qmx_operator_bank_s** out);
QMX_API void qmx_operator_bank_destroy(qmx_operator_bank_s* bank);
QMX_API qmx_status_t qmx_operator_bank_size(const qmx_operator_bank_s* bank, int32_t* out_size);
/* Appends a copy of the parameters; values are validated only when the operator is built. */
QMX_API qmx_status_t qmx_operator_bank_add(qmx_operator_bank_s* bank, qmx_operator_kind_t kind, const double* params,
                                           int32_t n_params);

/* Gating of a bank's outputs: 0 hard (first operator only), 1 soft (equal weights); 2 to 5 are stored. */
QMX_API qmx_status_t qmx_gating_strategy_create(qmx_gating_strategy_s** out, uint32_t kind);
QMX_API void qmx_gating_strategy_destroy(qmx_gating_strategy_s* strategy);

#ifdef __cplusplus
}
#endif

#endif

/* virazo: matrix view initialisers and validation. */
#ifndef VIRAZO_VIEW_H
#define VIRAZO_VIEW_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Row-major view: row_stride = cols (1 when cols is 0), col_stride = 1. */
QMX_API qmx_status_t qmx_matrix_view_init_rowmajor(qmx_matrix_view_t* view, void* data, int64_t rows, int64_t cols,
                                                   qmx_dtype_t dtype);
/* Column-major view: row_stride = 1, col_stride = rows (1 when rows is 0). */
QMX_API qmx_status_t qmx_matrix_view_init_colmajor(qmx_matrix_view_t* view, void* data, int64_t rows, int64_t cols,
                                                   qmx_dtype_t dtype);
/* Any strides; returns the validity of the filled view. */
QMX_API qmx_status_t qmx_matrix_view_init_strided(qmx_matrix_view_t* view, void* data, int64_t rows, int64_t cols,
                                                  int64_t row_stride, int64_t col_stride, qmx_dtype_t dtype);
QMX_API qmx_status_t qmx_matrix_view_validate(const qmx_matrix_view_t* view);

#ifdef __cplusplus
}
#endif

#endif

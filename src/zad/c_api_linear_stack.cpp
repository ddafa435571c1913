// The exported linear-stack compression: null checks, then the core's bare status.
#include "virazo/zad_calibration.h"
#include "zad/linear_stack.hpp"

// All six views are required, outputs included. There is no context argument, so the returned
// status is the whole report of a failure.
extern "C" QMX_API qmx_status_t qmx_ensemble_linear_stack_compress(const qmx_matrix_view_t* base_coefficients,
                                                                   const qmx_matrix_view_t* base_intercepts,
                                                                   const qmx_matrix_view_t* meta_weights,
                                                                   const qmx_matrix_view_t* meta_intercept,
                                                                   const qmx_matrix_view_t* coefficients_out,
                                                                   const qmx_matrix_view_t* intercept_out) {
  // Each pointer is tested before the call below dereferences it to form its arguments; a single
  // null one ends the call with nothing written.
  if (base_coefficients == nullptr || base_intercepts == nullptr || meta_weights == nullptr ||
      meta_intercept == nullptr || coefficients_out == nullptr || intercept_out == nullptr) {
    return QMX_STATUS_NULL_POINTER;
  }
  // Shapes, types and values are not looked at here; whatever status the core gives for them is
  // returned unchanged.
  return qmx::core::compress_linear_stack(*base_coefficients, *base_intercepts, *meta_weights, *meta_intercept,
                                          *coefficients_out, *intercept_out);
}

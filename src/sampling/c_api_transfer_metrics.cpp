// C interface of the transfer metrics. The kernel reports every failure as a status and
// allocates without throwing, so nothing needs catching here.
#include "core/view.hpp"
#include "sampling/transfer_metrics.hpp"
#include "virazo/metrics.h"

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_transfer_metrics_compute(qmx_matrix_view_t source,
                                                                               qmx_matrix_view_t target,
                                                                               int32_t n_components,
                                                                               int32_t k_neighbors, uint64_t seed,
                                                                               qmx_transfer_metrics_t* out) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (const qmx_status_t s = qmx::core::check_rowmajor_f64(source); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = qmx::core::check_rowmajor_f64(target); s != QMX_STATUS_OK) return s;
  // A failed call leaves the caller's record as it was.
  qmx_transfer_metrics_t local{};
  const qmx_status_t s = qmx_transfer_metrics_compute_impl(
      static_cast<const double*>(source.data), source.rows, source.cols, static_cast<const double*>(target.data),
      target.rows, target.cols, n_components, k_neighbors, seed, &local);
  if (s == QMX_STATUS_OK) *out = local;
  return s;
}

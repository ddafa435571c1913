// Transfer metrics between a source and a target data set: each domain is centred and reduced
// by its own PCA, then the score spaces and principal subspaces are compared. Plain kernel:
// no exceptions, failures are statuses, a buffer needed by one metric only leaves it NaN.
#pragma once

#include <cstdint>

#include "virazo/common.h"
#include "virazo/metrics.h"

// Xs (ns x ps) and Xt (nt x pt) row-major. Every field of out starts as NaN. 2 null pointer;
// 1 for ns <= 1, nt <= 1, ps < 1, pt < 1, n_components <= 0 or k_neighbors <= 1; 7 when a
// domain's Jacobi iteration does not converge; 9 for buffers every metric needs.
qmx_status_t qmx_transfer_metrics_compute_impl(const double* Xs, int64_t ns, int64_t ps, const double* Xt, int64_t nt,
                                               int64_t pt, int32_t n_components, int32_t k_neighbors, uint64_t seed,
                                               qmx_transfer_metrics_t* out) noexcept;

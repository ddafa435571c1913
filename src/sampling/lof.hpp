// Local outlier factor: the density around a row against the densities around its k
// nearest training rows (Euclidean). Plain kernel: row-major doubles, status codes only.
#pragma once

#include <cstdint>

#include "virazo/common.h"

struct qmx_lof_t {
  double* rows;  // copy of the training rows, n x p
  int64_t n;
  int64_t p;
  int32_t k;           // neighbours used: the requested k capped at n - 1
  double* k_distance;  // distance from each training row to its k-th nearest other row
  double* lrd;         // local reachability density of each training row; null until fitted
};

// A zeroed model, or null when out of memory.
qmx_lof_t* qmx_lof_new() noexcept;
void qmx_lof_free(qmx_lof_t* model) noexcept;

// 2 null model or X, 1 n <= 1, p <= 0 or k <= 0, 9 out of memory (the model is then empty).
qmx_status_t qmx_lof_fit(qmx_lof_t* model, const double* X, int64_t n, int64_t p, int32_t k) noexcept;

// scores[i] = mean lrd of the k nearest training rows of query i over its own lrd (+inf when
// that is 0). No training row is excluded: a training row finds itself at distance 0.
// 2 null model or scores (or X with m > 0), 1 negative counts, 6 unfitted, 3 width differs, 9.
qmx_status_t qmx_lof_score(const qmx_lof_t* model, const double* X, int64_t m, int64_t p, double* scores) noexcept;

namespace qmx::sampling {
// Selection sort of the first min(count, k) positions by (distance, index) ascending,
// moving distances and indices together; independent of any sort's stability.
void partial_sort_k_with_indices(double* d, int64_t* idx, int64_t count, int64_t k) noexcept;
}  // namespace qmx::sampling

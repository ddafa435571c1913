// K-means splitter: the row nearest to each k-means centre trains, k being the training
// count asked for; the clustering is seeded k-means++ followed by Lloyd iterations.
#pragma once

#include <cstdint>

#include "virazo/splitters.h"

struct qmx_split_kmeans_state_t {
  double test_size;
  uint64_t seed;
  int32_t max_iter;
};

// A max_iter below 1 becomes 300. Null when the allocation fails.
qmx_split_kmeans_state_t* qmx_split_kmeans_state_new(uint64_t seed, int32_t max_iter, double test_size) noexcept;
void qmx_split_kmeans_state_free(qmx_split_kmeans_state_t* state) noexcept;

// X is n x p, row-major and contiguous; a NaN or an infinity in it is refused with 1. Train:
// the distinct rows nearest to the centres, ascending (possibly fewer than the count from
// test_size); test: the others, ascending.
qmx_status_t qmx_split_kmeans_apply(const qmx_split_kmeans_state_t* state, const double* X, int64_t n, int64_t p,
                                    qmx_split_result_t* result) noexcept;

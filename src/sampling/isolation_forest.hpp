// Isolation forest: random axis-parallel splits on sub-samples; rows that end in short
// paths are easy to isolate. Plain kernel: row-major doubles, status codes, no context.
// All draws come from one PCG64 stream seeded per fit, so a seed reproduces the forest.
#pragma once

#include <cstdint>

#include "virazo/common.h"

struct qmx_iforest_node_t {
  int32_t feature;  // split column; -1 for a leaf
  int32_t size;     // leaf: training rows that reached it; 0 for an inner node
  double split;     // inner node: values below go left
  int32_t left;     // -1 in a leaf
  int32_t right;    // -1 in a leaf
  int32_t depth;    // 0 at the root
};

struct qmx_iforest_tree_t {
  qmx_iforest_node_t* nodes;  // depth-first pre-order; the root is node 0
  int32_t n_nodes;
  int32_t capacity;
  int32_t max_depth;
};

struct qmx_iforest_t {
  qmx_iforest_tree_t* trees;
  int32_t n_trees;  // 0 before the first fit
  int64_t sample_size;
  int64_t n_features;
};

// An empty forest, or null when out of memory.
qmx_iforest_t* qmx_iforest_new() noexcept;
void qmx_iforest_free(qmx_iforest_t* forest) noexcept;

// Grows n_trees trees on sub-samples of min(max_samples, n) rows drawn without replacement.
// 2 null forest or X, 1 bad counts (n above the 32-bit range included), 9 out of memory.
// A failed fit leaves the forest empty.
qmx_status_t qmx_iforest_fit(qmx_iforest_t* forest, const double* X, int64_t n, int64_t p, int32_t n_trees,
                             int64_t max_samples, uint64_t seed) noexcept;

// scores[i] = mean path length of row i over the trees, divided by c(sample_size).
// 2 null forest or scores (or X with n > 0), 1 negative counts, 6 no trees, 3 width differs.
qmx_status_t qmx_iforest_score(const qmx_iforest_t* forest, const double* X, int64_t n, int64_t p,
                               double* scores) noexcept;

namespace qmx::sampling {
// Average path length of an unsuccessful search in a binary search tree of m rows.
double iforest_c(double m) noexcept;
}  // namespace qmx::sampling

/*
 * Grows random-split trees on sub-samples of the rows and scores new rows by how deep they fall in
 * them. A fit discards the old trees, then builds the new ones in order from a single engine, so
 * the number and order of draws is part of the result. Each tree permutes a shared index buffer:
 * the sub-sample goes to its front, and the recursive builder partitions that front in place.
 * Scoring reads the finished node arrays without changing the forest and divides the mean path by
 * the expected depth for the sub-sample size.
 */
#include "sampling/isolation_forest.hpp"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/alloc.hpp"
#include "rng/pcg64.hpp"

namespace {

using qmx::core::xmalloc_array;

// Clears the top bit before a modulo, so the reduced draw converts to int64_t without turning
// negative.
constexpr uint64_t kLow63 = 0x7FFFFFFFFFFFFFFFull;
// Holds a full tree of depth 4 (1 + 2 + 4 + 8 + 16 nodes), so sub-samples of up to 16 rows never
// regrow the array.
constexpr int32_t kFirstCapacity = 31;

// Copes with a half-built forest: the tree array is zeroed when allocated, so trees not yet
// started have null nodes. Resetting the pointer and count makes a second call harmless and marks
// the forest as not fitted.
void free_trees(qmx_iforest_t* forest) noexcept {
  if (forest->trees != nullptr) {
    for (int32_t t = 0; t < forest->n_trees; ++t) std::free(forest->trees[t].nodes);
  }
  std::free(forest->trees);
  forest->trees = nullptr;
  forest->n_trees = 0;
}

// Appends a leaf at `depth`; -1 when the node array cannot grow.
int32_t append_leaf(qmx_iforest_tree_t* tree, int32_t depth) noexcept {
  if (tree->n_nodes == tree->capacity) {
    int32_t capacity = kFirstCapacity;
    if (tree->capacity > 0) {
      // Doubling past this point would overflow the 32-bit capacity.
      if (tree->capacity > INT32_MAX / 2) return -1;
      capacity = tree->capacity * 2;
    }
    // The old array stays attached until the new one exists, so after a failed allocation
    // free_trees can still release it.
    auto* nodes = xmalloc_array<qmx_iforest_node_t>(capacity);
    if (nodes == nullptr) return -1;
    if (tree->n_nodes > 0) {
      std::memcpy(nodes, tree->nodes, static_cast<size_t>(tree->n_nodes) * sizeof(qmx_iforest_node_t));
    }
    std::free(tree->nodes);
    tree->nodes = nodes;
    tree->capacity = capacity;
  }
  const int32_t index = tree->n_nodes++;
  tree->nodes[index] = qmx_iforest_node_t{-1, 0, 0.0, -1, -1, depth};
  return index;
}

// Grows the subtree over idx[start, end), depth-first pre-order; the index of the node
// made, or -1 when memory runs out. Recursion is bounded by the tree's max_depth.
int32_t build_node(qmx_iforest_tree_t* tree, const double* X, int64_t p, int32_t* idx, int32_t start, int32_t end,
                   int32_t depth, qmx_pcg64_engine* engine) noexcept {
  // The node is appended before its children, which gives the pre-order and puts the root at 0. It
  // is held by index because a pointer would dangle once the array grows.
  const int32_t self = append_leaf(tree, depth);
  if (self < 0) return -1;
  const int32_t count = end - start;
  // At the depth limit a leaf may still hold several rows; its size lets scoring add the depth
  // those rows would have needed.
  if (count <= 1 || depth >= tree->max_depth) {
    tree->nodes[self].size = count;
    return self;
  }
  // Columns are drawn with replacement, so the p attempts may repeat one. With p = 1 no draw is
  // spent on the choice.
  for (int64_t attempt = 0; attempt < p; ++attempt) {
    const int64_t f =
        p > 1 ? static_cast<int64_t>((qmx_pcg64_engine_next_uint64(engine) & kLow63) % static_cast<uint64_t>(p)) : 0;
    double lo = X[static_cast<int64_t>(idx[start]) * p + f];
    double hi = lo;
    for (int32_t r = start + 1; r < end; ++r) {
      const double v = X[static_cast<int64_t>(idx[r]) * p + f];
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    // Written as a negation so that a NaN in the first row, which leaves lo and hi NaN, also skips
    // the column.
    if (!(lo < hi)) continue;  // constant column here: try another
    const double split = lo + (hi - lo) * qmx_pcg64_engine_next_double(engine);
    // Two-cursor partition: [start, k) below split, [k, end) the rest.
    int32_t k = start;
    int32_t j = end - 1;
    // Row k is not examined again after a swap until the loop returns to it. Values 5, 1, 4 with
    // split 3 become 4, 1, 5, then 1, 4, 5, and end with k one past the 1.
    while (j >= k) {
      if (X[static_cast<int64_t>(idx[k]) * p + f] < split) {
        ++k;
      } else {
        const int32_t tmp = idx[k];
        idx[k] = idx[j];
        idx[j] = tmp;
        --j;
      }
    }
    // One side is empty, for example when the split lands exactly on lo; recursing would repeat
    // the same rows, so the node stays a leaf.
    if (k == start || k == end) {
      tree->nodes[self].size = count;
      return self;
    }
    const int32_t left = build_node(tree, X, p, idx, start, k, depth + 1, engine);
    if (left < 0) return -1;
    const int32_t right = build_node(tree, X, p, idx, k, end, depth + 1, engine);
    if (right < 0) return -1;
    // The node array may have moved while the children grew.
    qmx_iforest_node_t& node = tree->nodes[self];
    // size keeps the 0 set by append_leaf, as an inner node requires.
    node.feature = static_cast<int32_t>(f);
    node.split = split;
    node.left = left;
    node.right = right;
    return self;
  }
  // No attempt found a column with a spread, so the rows stay together in this leaf.
  tree->nodes[self].size = count;
  return self;
}

}  // namespace

namespace qmx::sampling {

// Needs m >= 2, since m = 1 takes the log of 0. c(2) is about 0.154 and c(256) about 10.24.
double iforest_c(double m) noexcept {
  return 2.0 * (std::log(m - 1.0) + 0.5772156649015329) - 2.0 * (m - 1.0) / m;
}

}  // namespace qmx::sampling

qmx_iforest_t* qmx_iforest_new() noexcept {
  return static_cast<qmx_iforest_t*>(qmx::core::xcalloc(1, sizeof(qmx_iforest_t)));
}

void qmx_iforest_free(qmx_iforest_t* forest) noexcept {
  if (forest == nullptr) return;
  free_trees(forest);
  std::free(forest);
}

qmx_status_t qmx_iforest_fit(qmx_iforest_t* forest, const double* X, int64_t n, int64_t p, int32_t n_trees,
                             int64_t max_samples, uint64_t seed) noexcept {
  if (forest == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n <= 0 || p <= 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (X == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n_trees <= 0 || max_samples <= 0) return QMX_STATUS_INVALID_ARGUMENT;
  // Row indices inside the trees are 32-bit.
  if (n > INT32_MAX) return QMX_STATUS_INVALID_ARGUMENT;

  // Arguments refused above leave an earlier fit intact; from here on it is gone.
  free_trees(forest);
  forest->trees = static_cast<qmx_iforest_tree_t*>(qmx::core::xcalloc(static_cast<size_t>(n_trees),
                                                                       sizeof(qmx_iforest_tree_t)));
  if (forest->trees == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  forest->n_trees = n_trees;
  forest->n_features = p;
  const int64_t psi = max_samples < n ? max_samples : n;
  forest->sample_size = psi;

  // One index buffer, reset for every tree.
  int32_t* idx = xmalloc_array<int32_t>(n);
  if (idx == nullptr) {
    free_trees(forest);
    return QMX_STATUS_OUT_OF_MEMORY;
  }

  qmx_pcg64_engine engine{};
  qmx_pcg64_engine_seed(&engine, seed);
  // Depth at which a balanced tree would isolate every row: 8 for 256 rows, 7 for 100. One row
  // gives 0, raised to 1.
  int32_t max_depth = static_cast<int32_t>(std::ceil(std::log2(static_cast<double>(psi))));
  if (max_depth < 1) max_depth = 1;

  for (int32_t t = 0; t < n_trees; ++t) {
    qmx_iforest_tree_t* tree = &forest->trees[t];
    tree->max_depth = max_depth;
    for (int64_t i = 0; i < n; ++i) idx[i] = static_cast<int32_t>(i);
    // Partial Fisher-Yates: the first psi entries become the sub-sample.
    for (int64_t j = 0; j < psi; ++j) {
      const int64_t rem = n - j;
      // With one candidate left there is nothing to swap, and no draw is spent.
      if (rem <= 1) continue;
      const uint64_t u = qmx_pcg64_engine_next_uint64(&engine);
      const int64_t pick = j + static_cast<int64_t>((u & kLow63) % static_cast<uint64_t>(rem));
      const int32_t tmp = idx[j];
      idx[j] = idx[pick];
      idx[pick] = tmp;
    }
    if (build_node(tree, X, p, idx, 0, static_cast<int32_t>(psi), 0, &engine) < 0) {
      // A partial forest could not be scored safely: leave it empty.
      std::free(idx);
      free_trees(forest);
      return QMX_STATUS_OUT_OF_MEMORY;
    }
  }
  std::free(idx);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_iforest_score(const qmx_iforest_t* forest, const double* X, int64_t n, int64_t p,
                               double* scores) noexcept {
  if (forest == nullptr || scores == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 0 || p < 0) return QMX_STATUS_INVALID_ARGUMENT;
  // Zero rows succeed even on a forest that was never fitted, because this comes before that
  // check.
  if (n == 0) return QMX_STATUS_OK;
  if (X == nullptr) return QMX_STATUS_NULL_POINTER;
  if (forest->n_trees == 0) return QMX_STATUS_NOT_FITTED;
  if (p != forest->n_features) return QMX_STATUS_SHAPE_MISMATCH;

  const double psi = static_cast<double>(forest->sample_size);
  double norm = 1.0;
  // A sub-sample of one row has no usable c, so the mean depth is then divided by 1.
  if (forest->sample_size > 1) {
    const double c = qmx::sampling::iforest_c(psi);
    if (c > 0.0) norm = c;
  }
  const double trees = static_cast<double>(forest->n_trees);
  for (int64_t i = 0; i < n; ++i) {
    const double* x = X + i * p;
    double total = 0.0;
    for (int32_t t = 0; t < forest->n_trees; ++t) {
      const qmx_iforest_node_t* nodes = forest->trees[t].nodes;
      const qmx_iforest_node_t* node = &nodes[0];
      // A value that is not a number fails `split > x` and goes right.
      while (node->feature >= 0) node = &nodes[node->split > x[node->feature] ? node->left : node->right];
      double length = static_cast<double>(node->depth);
      // A leaf at depth 8 with 5 rows counts as 8 + c(5), about 10.33.
      if (node->size >= 2) length += qmx::sampling::iforest_c(static_cast<double>(node->size));
      total += length;
    }
    scores[i] = (total / trees) / norm;
  }
  return QMX_STATUS_OK;
}

#include "sampling/spxy_fold.hpp"

#include <cstdlib>

#include "sampling/split_common.hpp"

namespace {

using qmx::sampling::Scratch;

// Adds 1 to D[i][j] and D[j][i] for every pair of rows whose y rows differ in some column
// (a NaN differs from everything), whatever the number of columns.
void add_hamming_term(double* D, const double* Y, int64_t m, int64_t q) noexcept {
  for (int64_t i = 0; i < m; ++i) {
    const double* yi = Y + i * q;
    for (int64_t j = i + 1; j < m; ++j) {
      const double* yj = Y + j * q;
      bool differ = false;
      for (int64_t c = 0; c < q && !differ; ++c) differ = !(yi[c] == yj[c]);
      if (differ) {
        D[i * m + j] += 1.0;
        D[j * m + i] += 1.0;
      }
    }
  }
}

// The fold dealing over a combined m x m distance matrix.
qmx_status_t deal_folds(const double* D, int64_t m, int32_t k, int32_t* fold_ids) noexcept {
  Scratch<double> mean;
  Scratch<int64_t> order;
  Scratch<unsigned char> assigned;
  Scratch<int64_t> members;
  Scratch<int64_t> seeds;
  Scratch<double> reach;  // k rows of m: distance of each row to the fold's nearest member
  if (!mean.allocate(m) || !order.allocate(m) || !assigned.allocate(m) || !members.allocate(k) ||
      !seeds.allocate(k) || !reach.allocate(k, m)) {
    return QMX_STATUS_OUT_OF_MEMORY;
  }

  // Mean distance of every row to all rows, its own zero included.
  for (int64_t i = 0; i < m; ++i) {
    const double* d = D + i * m;
    double sum = 0.0;
    for (int64_t j = 0; j < m; ++j) sum += d[j];
    mean[i] = sum / static_cast<double>(m);
  }
  // Stable insertion sort by mean distance: equal means keep ascending row order.
  for (int64_t i = 0; i < m; ++i) order[i] = i;
  for (int64_t i = 1; i < m; ++i) {
    const int64_t key = order[i];
    int64_t j = i - 1;
    while (j >= 0 && mean[order[j]] > mean[key]) {
      order[j + 1] = order[j];
      --j;
    }
    order[j + 1] = key;
  }

  const int64_t capacity = (m + k - 1) / k;
  for (int64_t i = 0; i < m; ++i) {
    fold_ids[i] = -1;
    assigned[i] = 0;
  }
  // The k rows farthest out on average seed the folds, the very farthest fold k - 1.
  for (int32_t f = 0; f < k; ++f) {
    const int64_t seed = order[m - k + f];
    seeds[f] = seed;
    fold_ids[seed] = f;
    assigned[seed] = 1;
    members[f] = 1;
  }
  for (int32_t f = 0; f < k; ++f) {
    // D is symmetric, so the seed's row holds D[r][seed].
    const double* ds = D + seeds[f] * m;
    double* rf = reach.get() + f * m;
    for (int64_t r = 0; r < m; ++r) {
      if (assigned[r] == 0) rf[r] = ds[r];
    }
  }

  int64_t remaining = m - k;
  while (remaining > 0) {
    // One pass deals at most one row to each fold, in fold order.
    for (int32_t f = 0; f < k && remaining > 0; ++f) {
      if (members[f] >= capacity) continue;
      double* rf = reach.get() + f * m;
      int64_t pick = -1;
      for (int64_t r = 0; r < m; ++r) {
        if (assigned[r] != 0) continue;
        if (pick < 0 || rf[r] > rf[pick]) pick = r;
      }
      if (pick < 0) break;
      fold_ids[pick] = f;
      assigned[pick] = 1;
      ++members[f];
      --remaining;
      const double* dp = D + pick * m;
      for (int64_t r = 0; r < m; ++r) {
        if (assigned[r] == 0 && dp[r] < rf[r]) rf[r] = dp[r];
      }
    }
    bool all_full = true;
    for (int32_t f = 0; f < k; ++f) all_full = all_full && members[f] >= capacity;
    if (all_full) break;
  }
  return QMX_STATUS_OK;
}

}  // namespace

qmx_split_spxy_fold_state_t* qmx_split_spxy_fold_state_new(int32_t n_splits, int32_t y_metric) noexcept {
  if (n_splits <= 1) return nullptr;
  auto* state =
      static_cast<qmx_split_spxy_fold_state_t*>(qmx::core::xmalloc(sizeof(qmx_split_spxy_fold_state_t)));
  if (state != nullptr) *state = qmx_split_spxy_fold_state_t{n_splits, y_metric};
  return state;
}

void qmx_split_spxy_fold_state_free(qmx_split_spxy_fold_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_split_spxy_fold_assign(const qmx_split_spxy_fold_state_t* state, const double* X, int64_t n,
                                        int64_t p, const double* Y, int64_t q, int32_t* fold_ids) noexcept {
  if (state == nullptr || X == nullptr || fold_ids == nullptr) return QMX_STATUS_NULL_POINTER;
  const int32_t k = state->n_splits;
  const int64_t m = n;
  if (k < 2 || m < 2 || p < 1 || m < k) return QMX_STATUS_INVALID_ARGUMENT;

  Scratch<double> D;
  if (const qmx_status_t s = qmx::sampling::distance_matrix(X, m, p, D); s != QMX_STATUS_OK) return s;
  qmx_split_normalise_distance_matrix(D.get(), m);
  if (state->y_metric == 1) {
    if (Y == nullptr) return QMX_STATUS_NULL_POINTER;
    Scratch<double> Dy;
    if (const qmx_status_t s = qmx::sampling::distance_matrix(Y, m, q, Dy); s != QMX_STATUS_OK) return s;
    qmx_split_normalise_distance_matrix(Dy.get(), m);
    const int64_t count = m * m;  // checked when D was sized
    for (int64_t e = 0; e < count; ++e) D[e] += Dy[e];
  } else if (state->y_metric == 2) {
    if (Y == nullptr) return QMX_STATUS_NULL_POINTER;
    add_hamming_term(D.get(), Y, m, q);
  }
  return deal_folds(D.get(), m, k, fold_ids);
}

/*
 * Scores how isolated a row is compared with its nearest training rows. Fitting copies the
 * training rows, finds each one's k nearest others and stores a k-th neighbour distance and a
 * density per row; scoring computes the same density for each query and compares it with the
 * stored densities of its neighbours. Both paths share the distance kernel, the partial sort and
 * the density helper, and the model carries the results between them. A fit must succeed before
 * scoring, and a non-null lrd is the sign that it did.
 */
#include "sampling/lof.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/alloc.hpp"

namespace {

using qmx::core::checked_mul;
using qmx::core::xmalloc_array;

// Handles the rows left over after the blocks of eight, and the second distance pass of the fit.
double distance(const double* a, const double* b, int64_t p) noexcept {
  double sum = 0.0;
  for (int64_t j = 0; j < p; ++j) {
    const double d = a[j] - b[j];
    sum += d * d;
  }
  return std::sqrt(sum);
}

// Back to the never-fitted model.
// d[j] = distance from x to training row j for every j < n. Eight rows share each pass over
// x, each with its own sum in column order, so every distance is the one above; the eight
// independent sums keep the adders busy.
void distances_to_rows(const double* x, const double* R, int64_t n, int64_t p, double* d) noexcept {
  constexpr int kBlock = 8;
  int64_t j = 0;
  // With n = 19 the blocks start at rows 0 and 8, and rows 16 to 18 go through the tail loop
  // below.
  for (; j + kBlock <= n; j += kBlock) {
    const double* r = R + j * p;
    double s[kBlock] = {};
    for (int64_t c = 0; c < p; ++c) {
      const double xc = x[c];
#pragma GCC unroll 8
      for (int b = 0; b < kBlock; ++b) {
        const double t = xc - r[b * p + c];
        s[b] += t * t;
      }
    }
    for (int b = 0; b < kBlock; ++b) d[j + b] = std::sqrt(s[b]);
  }
  for (; j < n; ++j) d[j] = distance(x, R + j * p, p);
}

// Clearing the pointers makes a repeated call harmless, and a null lrd is what qmx_lof_score takes
// as unfitted.
void release_arrays(qmx_lof_t* model) noexcept {
  std::free(model->rows);
  std::free(model->k_distance);
  std::free(model->lrd);
  model->rows = nullptr;
  model->k_distance = nullptr;
  model->lrd = nullptr;
  model->n = 0;
  model->p = 0;
  model->k = 0;
}

// Local reachability density from the k sorted neighbours of a row at distances d.
double reach_density(const qmx_lof_t* model, const double* d, const int64_t* idx, int64_t k) noexcept {
  // Each distance is raised to at least the neighbour's own k-distance, which evens out densities
  // inside tight groups. For d = {1, 2} and neighbour k-distances {3, 1} the terms are 3 and 2,
  // the mean 2.5 and the density 0.4.
  double sum = 0.0;
  for (int64_t o = 0; o < k; ++o) {
    const double kd = model->k_distance[idx[o]];
    sum += kd > d[o] ? kd : d[o];
  }
  const double mean = sum / static_cast<double>(k);
  return mean > 0.0 ? 1.0 / mean : 0.0;
}

}  // namespace

namespace qmx::sampling {

// Positions past the sorted part keep the remaining pairs in no set order. For d = {2, 1, 1}, idx
// = {0, 2, 1} and k = 1, the tie at 1 goes to index 1, which moves to the front.
void partial_sort_k_with_indices(double* d, int64_t* idx, int64_t count, int64_t k) noexcept {
  const int64_t stop = k < count ? k : count;
  for (int64_t i = 0; i < stop; ++i) {
    int64_t best = i;
    for (int64_t j = i + 1; j < count; ++j) {
      if (d[j] < d[best] || (d[j] == d[best] && idx[j] < idx[best])) best = j;
    }
    if (best != i) {
      const double td = d[i];
      d[i] = d[best];
      d[best] = td;
      const int64_t ti = idx[i];
      idx[i] = idx[best];
      idx[best] = ti;
    }
  }
}

}  // namespace qmx::sampling

// The zeroing matters: the first fit releases the arrays before it allocates, so their pointers
// must start as null.
qmx_lof_t* qmx_lof_new() noexcept { return static_cast<qmx_lof_t*>(qmx::core::xcalloc(1, sizeof(qmx_lof_t))); }

void qmx_lof_free(qmx_lof_t* model) noexcept {
  if (model == nullptr) return;
  release_arrays(model);
  std::free(model);
}

qmx_status_t qmx_lof_fit(qmx_lof_t* model, const double* X, int64_t n, int64_t p, int32_t k_requested) noexcept {
  if (model == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n <= 1 || p <= 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (X == nullptr) return QMX_STATUS_NULL_POINTER;
  if (k_requested <= 0) return QMX_STATUS_INVALID_ARGUMENT;

  // Argument errors above leave an earlier fit in place; from here on it is gone, and a failure
  // leaves the model unfitted.
  release_arrays(model);
  // A row has only n - 1 others: with n = 5 a request for 20 becomes 4. Since n is at least 2, k
  // is at least 1 and the mean over k never divides by zero.
  const int64_t k = k_requested < n - 1 ? k_requested : n - 1;
  int64_t n_values = 0;
  int64_t n_links = 0;
  if (!checked_mul(n, p, &n_values) || !checked_mul(n, k, &n_links)) return QMX_STATUS_OUT_OF_MEMORY;
  model->rows = xmalloc_array<double>(n_values);
  model->k_distance = xmalloc_array<double>(n);
  model->lrd = xmalloc_array<double>(n);
  if (model->rows == nullptr || model->k_distance == nullptr || model->lrd == nullptr) {
    release_arrays(model);
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  std::memcpy(model->rows, X, static_cast<size_t>(n_values) * sizeof(double));
  model->n = n;
  model->p = p;
  model->k = static_cast<int32_t>(k);

  double* d = xmalloc_array<double>(n);
  int64_t* idx = xmalloc_array<int64_t>(n);
  int64_t* neighbours = xmalloc_array<int64_t>(n_links);
  if (d == nullptr || idx == nullptr || neighbours == nullptr) {
    std::free(d);
    std::free(idx);
    std::free(neighbours);
    // A model without densities reads as never fitted.
    release_arrays(model);
    return QMX_STATUS_OUT_OF_MEMORY;
  }

  const double* R = model->rows;
  for (int64_t i = 0; i < n; ++i) {
    // Every other training row, in ascending index order.
    distances_to_rows(R + i * p, R, n, p, d);
    int64_t count = 0;
    // Closes the gap left by row i in place; count never exceeds j, so no distance is overwritten
    // before it is read.
    for (int64_t j = 0; j < n; ++j) {
      if (j == i) continue;
      d[count] = d[j];
      idx[count] = j;
      ++count;
    }
    qmx::sampling::partial_sort_k_with_indices(d, idx, count, k);
    // The sort left the k nearest in ascending order, so the last of them is the k-th neighbour
    // distance.
    model->k_distance[i] = d[k - 1];
    std::memcpy(neighbours + i * k, idx, static_cast<size_t>(k) * sizeof(int64_t));
  }
  // A separate pass, because a density reads the k-distances of its neighbours, which may be later
  // rows. Only the neighbour indices were kept, as d is reused for each row.
  for (int64_t i = 0; i < n; ++i) {
    const int64_t* nb = neighbours + i * k;
    // The distances to the neighbours again, in neighbour order.
    for (int64_t o = 0; o < k; ++o) d[o] = distance(R + i * p, R + nb[o] * p, p);
    model->lrd[i] = reach_density(model, d, nb, k);
  }
  std::free(d);
  std::free(idx);
  std::free(neighbours);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_lof_score(const qmx_lof_t* model, const double* X, int64_t m, int64_t p, double* scores) noexcept {
  if (model == nullptr || scores == nullptr) return QMX_STATUS_NULL_POINTER;
  if (m < 0 || p < 0) return QMX_STATUS_INVALID_ARGUMENT;
  // An empty query succeeds before X, the fitted state or the width is looked at.
  if (m == 0) return QMX_STATUS_OK;
  if (X == nullptr) return QMX_STATUS_NULL_POINTER;
  if (model->lrd == nullptr) return QMX_STATUS_NOT_FITTED;
  if (p != model->p) return QMX_STATUS_SHAPE_MISMATCH;

  const int64_t n = model->n;
  const int64_t k = model->k;
  double* d = xmalloc_array<double>(n);
  int64_t* idx = xmalloc_array<int64_t>(n);
  if (d == nullptr || idx == nullptr) {
    std::free(d);
    std::free(idx);
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  for (int64_t i = 0; i < m; ++i) {
    distances_to_rows(X + i * p, model->rows, n, p, d);
    // The sort permutes idx along with d, so it is refilled for each query.
    for (int64_t j = 0; j < n; ++j) idx[j] = j;
    qmx::sampling::partial_sort_k_with_indices(d, idx, n, k);
    const double lrd_x = reach_density(model, d, idx, k);
    double sum = 0.0;
    for (int64_t o = 0; o < k; ++o) sum += model->lrd[idx[o]];
    // Neighbour densities 0.5 and 0.3 average 0.4; a query density of 0.2 then scores 2. A score
    // near 1 means the query is about as dense as its neighbours, a larger one that it is sparser.
    scores[i] = lrd_x > 0.0 ? (sum / static_cast<double>(k)) / lrd_x : std::numeric_limits<double>::infinity();
  }
  std::free(d);
  std::free(idx);
  return QMX_STATUS_OK;
}

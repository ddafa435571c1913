/*
 * Chooses training rows by max-min selection over a single n x n matrix in which X and Y distances
 * are added with equal weight. The state carries only the test fraction, which apply turns into
 * row counts before building the matrix. The result is sized last, and the selection then fills
 * both of its index arrays.
 */
#include "sampling/spxy.hpp"

#include <cstdlib>

#include "sampling/split_common.hpp"

qmx_split_spxy_state_t* qmx_split_spxy_state_new(double test_size) noexcept {
  auto* state = static_cast<qmx_split_spxy_state_t*>(qmx::core::xmalloc(sizeof(qmx_split_spxy_state_t)));
  if (state != nullptr) state->test_size = test_size;
  return state;
}

void qmx_split_spxy_state_free(qmx_split_spxy_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_split_spxy_apply(const qmx_split_spxy_state_t* state, const double* X, int64_t n, int64_t p,
                                  const double* Y, int64_t q, qmx_split_result_t* result) noexcept {
  using qmx::sampling::Scratch;
  if (state == nullptr || X == nullptr || Y == nullptr || result == nullptr) return QMX_STATUS_NULL_POINTER;
  if (p <= 0 || q <= 0 || n <= 1) return QMX_STATUS_INVALID_ARGUMENT;
  int64_t n_train = 0, n_test = 0;
  if (const qmx_status_t s = qmx_split_compute_train_test_count(n, state->test_size, &n_train, &n_test);
      s != QMX_STATUS_OK) {
    return s;
  }
  if (n_train <= 1) return QMX_STATUS_INVALID_ARGUMENT;

  Scratch<double> D;
  {
    Scratch<double> Dy;
    if (const qmx_status_t s = qmx::sampling::distance_matrix(X, n, p, D); s != QMX_STATUS_OK) return s;
    if (const qmx_status_t s = qmx::sampling::distance_matrix(Y, n, q, Dy); s != QMX_STATUS_OK) return s;
    // Each space scaled to a largest distance of 1, so neither dominates by its units.
    qmx_split_normalise_distance_matrix(D.get(), n);
    qmx_split_normalise_distance_matrix(Dy.get(), n);
    const int64_t count = n * n;  // checked when D was sized
    // Sums lie in 0 .. 2: a pair at half the largest X distance and a quarter of the largest Y
    // distance gets 0.75.
    for (int64_t e = 0; e < count; ++e) D[e] += Dy[e];
  }  // Dy released before the selection
  // Allocated only after both matrices succeed, so refused input returns with the result
  // untouched.
  if (const qmx_status_t s = qmx_split_result_alloc(result, n_train, n_test); s != QMX_STATUS_OK) return s;
  const qmx_status_t s = qmx_split_max_min_selection(D.get(), n, n_train, result->train_indices, result->test_indices);
  if (s != QMX_STATUS_OK) qmx_split_result_free(result);
  return s;
}

/*
 * Spreads the training rows evenly over the order of y, with the seed deciding only where on the
 * circle that order starts. Apply sorts the rows, rotates them into `circle`, marks the training
 * positions in `taken`, and reads both index lists back through `circle`. The marks therefore
 * refer to positions, not to row numbers.
 */
#include "sampling/systematic_circular.hpp"

#include <cmath>
#include <cstdlib>

#include "sampling/split_common.hpp"

qmx_split_syscirc_state_t* qmx_split_syscirc_state_new(uint64_t seed, double test_size) noexcept {
  auto* state = static_cast<qmx_split_syscirc_state_t*>(qmx::core::xmalloc(sizeof(qmx_split_syscirc_state_t)));
  if (state != nullptr) *state = qmx_split_syscirc_state_t{test_size, seed};
  return state;
}

void qmx_split_syscirc_state_free(qmx_split_syscirc_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_split_syscirc_apply(const qmx_split_syscirc_state_t* state, const double* y, int64_t n,
                                     qmx_split_result_t* result) noexcept {
  using qmx::sampling::Scratch;
  if (state == nullptr || y == nullptr || result == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 2) return QMX_STATUS_INVALID_ARGUMENT;
  int64_t n_train = 0, n_test = 0;
  if (const qmx_status_t s = qmx_split_compute_train_test_count(n, state->test_size, &n_train, &n_test);
      s != QMX_STATUS_OK) {
    return s;
  }

  Scratch<int64_t> sorted, circle, positions;
  Scratch<unsigned char> taken;
  if (!sorted.allocate(n) || !circle.allocate(n) || !positions.allocate(n_train) || !taken.allocate(n)) {
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  if (const qmx_status_t s = qmx::sampling::order_rows_by_value(y, n, sorted.get()); s != QMX_STATUS_OK) return s;

  // The random offset turns the circle: position s holds the row with the smallest y.
  qmx_pcg64_engine engine{};
  // The engine is local and reseeded on each call, so one state gives the same offset for the same
  // n every time.
  qmx_pcg64_engine_seed(&engine, state->seed);
  auto s = static_cast<int64_t>(std::floor(qmx_split_rng_uniform01(&engine) * static_cast<double>(n)));
  if (s > n - 1) s = n - 1;
  // k - s is negative before the offset and % keeps that sign, hence the added n: with n = 5 and s
  // = 2, k = 0 gives -2, then 3, so circle[0] is sorted[3].
  for (int64_t k = 0; k < n; ++k) circle[k] = sorted[((k - s) % n + n) % n];

  // n_train equally spaced positions, rounded half to even; step > 1 keeps them distinct.
  const double step = static_cast<double>(n) / static_cast<double>(n_train);
  for (int64_t k = 0; k < n; ++k) taken[k] = 0;
  int64_t distinct = 0;
  for (int64_t i = 0; i < n_train; ++i) {
    // For n = 10 and n_train = 4 the step is 2.5, and 0, 2.5, 5, 7.5 become positions 0, 2, 5, 8.
    double pos = std::nearbyint(static_cast<double>(i) * step);
    if (pos < 0.0) pos = 0.0;
    if (pos > static_cast<double>(n - 1)) pos = static_cast<double>(n - 1);
    const auto p = static_cast<int64_t>(pos);
    if (taken[p] != 0) continue;
    taken[p] = 1;
    positions[distinct++] = p;
  }

  // Sized by the positions marked rather than by n_train, so the two lists together hold exactly n
  // rows.
  if (const qmx_status_t st = qmx_split_result_alloc(result, distinct, n - distinct); st != QMX_STATUS_OK) return st;
  for (int64_t i = 0; i < distinct; ++i) result->train_indices[i] = circle[positions[i]];
  int64_t te = 0;
  for (int64_t k = 0; k < n; ++k) {
    if (taken[k] == 0) result->test_indices[te++] = circle[k];
  }
  return QMX_STATUS_OK;
}

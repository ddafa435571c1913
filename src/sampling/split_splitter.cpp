#include "sampling/split_splitter.hpp"

#include <cmath>
#include <cstdlib>

#include "sampling/split_common.hpp"

namespace {

using qmx::sampling::Scratch;
using qmx::sampling::squared_distance;

struct Neighbour {
  int64_t row;
  double d;
};

// Nearer first, the lower row on equal distances.
inline bool nearer(const Neighbour& a, const Neighbour& b) noexcept {
  return a.d < b.d || (a.d == b.d && a.row < b.row);
}

// Standardised copy of the varying columns: (x - mean) / sd with the population sd, or just
// centred when the sd is 0.
void standardise(const double* X, int64_t n, int64_t p, const unsigned char* varies, int64_t v, double* Z) noexcept {
  int64_t jz = 0;
  for (int64_t j = 0; j < p; ++j) {
    if (varies[j] == 0) continue;
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) sum += X[i * p + j];
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      const double d = X[i * p + j] - mean;
      ss += d * d;
    }
    const double sd = std::sqrt(ss / static_cast<double>(n));
    if (sd > 0.0) {
      const double inv = 1.0 / sd;
      for (int64_t i = 0; i < n; ++i) Z[i * v + jz] = (X[i * p + j] - mean) * inv;
    } else {
      for (int64_t i = 0; i < n; ++i) Z[i * v + jz] = X[i * p + j] - mean;
    }
    ++jz;
  }
}

}  // namespace

qmx_split_splt_state_t* qmx_split_splt_state_new(uint64_t seed, double test_size) noexcept {
  auto* state = static_cast<qmx_split_splt_state_t*>(qmx::core::xmalloc(sizeof(qmx_split_splt_state_t)));
  if (state != nullptr) *state = qmx_split_splt_state_t{test_size, seed};
  return state;
}

void qmx_split_splt_state_free(qmx_split_splt_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_split_splt_apply(const qmx_split_splt_state_t* state, const double* X, int64_t n, int64_t p,
                                  qmx_split_result_t* result) noexcept {
  if (state == nullptr || X == nullptr || result == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n <= 3 || p <= 0) return QMX_STATUS_INVALID_ARGUMENT;
  const double test_size = state->test_size;
  if (!(test_size > 0.0 && test_size < 1.0)) return QMX_STATUS_INVALID_ARGUMENT;
  // Group size, tested as a double first: 1 / test_size can exceed every integer.
  const double r_real = std::trunc(1.0 / test_size);
  if (r_real <= 1.0 || r_real > static_cast<double>(n / 2)) return QMX_STATUS_INVALID_ARGUMENT;
  const auto r = static_cast<int64_t>(r_real);
  const int64_t T = (n + r - 1) / r;
  // A NaN or an infinity makes its column's mean, and so every distance, NaN: the groups and
  // the walk would follow the row order instead of the data.
  if (!qmx::sampling::all_finite(X, n * p)) return QMX_STATUS_INVALID_ARGUMENT;

  Scratch<unsigned char> varies;
  if (!varies.allocate(p)) return QMX_STATUS_OUT_OF_MEMORY;
  int64_t v = 0;
  for (int64_t j = 0; j < p; ++j) {
    bool differs = false;
    for (int64_t i = 1; i < n && !differs; ++i) differs = !(X[i * p + j] == X[j]);
    varies[j] = differs ? 1 : 0;
    v += differs ? 1 : 0;
  }
  if (v == 0) {
    // No distances to go by: the first T rows are the test rows.
    if (const qmx_status_t s = qmx_split_result_alloc(result, n - T, T); s != QMX_STATUS_OK) return s;
    for (int64_t i = 0; i < T; ++i) result->test_indices[i] = i;
    for (int64_t i = T; i < n; ++i) result->train_indices[i - T] = i;
    return QMX_STATUS_OK;
  }

  Scratch<double> Z;
  Scratch<unsigned char> available, is_test;
  Scratch<int64_t> candidates, tests;
  Scratch<Neighbour> group;
  if (!Z.allocate(n, v) || !available.allocate(n) || !is_test.allocate(n) ||
      !candidates.allocate(n) || !tests.allocate(T) || !group.allocate(r)) {
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  standardise(X, n, p, varies.get(), v, Z.get());
  const auto z = [&](int64_t i) { return Z.get() + i * v; };

  qmx_pcg64_engine engine{};
  qmx_pcg64_engine_seed(&engine, state->seed);
  auto c = static_cast<int64_t>(std::floor(qmx_split_rng_uniform01(&engine) * static_cast<double>(n)));
  if (c > n - 1) c = n - 1;
  for (int64_t i = 0; i < n; ++i) {
    available[i] = 1;
    is_test[i] = 0;
  }
  int64_t remaining = n;
  int64_t n_tests = 0;

  for (;;) {
    // The r available rows nearest to the current row form its group.
    int64_t n_cand = 0;
    for (int64_t i = 0; i < n; ++i) {
      if (available[i] != 0) candidates[n_cand++] = i;
    }
    int64_t filled = 0;
    for (int64_t e = 0; e < n_cand; ++e) {
      const Neighbour cand{candidates[e], squared_distance(z(candidates[e]), z(c), v)};
      int64_t slot = 0;
      if (filled < r) {
        slot = filled++;
      } else if (nearer(cand, group[r - 1])) {
        slot = r - 1;
      } else {
        continue;
      }
      while (slot > 0 && nearer(cand, group[slot - 1])) {
        group[slot] = group[slot - 1];
        --slot;
      }
      group[slot] = cand;
    }
    // Its nearest member (normally the current row itself) is the test row.
    tests[n_tests++] = group[0].row;
    is_test[group[0].row] = 1;
    for (int64_t t = 0; t < r; ++t) available[group[t].row] = 0;
    remaining -= r;
    if (remaining == 0) break;
    // Walk on from the group's farthest member to its nearest available row.
    const double* far = z(group[r - 1].row);
    int64_t next = -1;
    double next_d = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      if (available[i] == 0) continue;
      const double d = squared_distance(z(i), far, v);
      if (next < 0 || d < next_d) {
        next = i;
        next_d = d;
      }
    }
    c = next;
    if (remaining < r) break;
  }
  // A short last group still gets its test row: the pending current row.
  if (n_tests < T) {
    tests[n_tests++] = c;
    is_test[c] = 1;
  }

  if (const qmx_status_t s = qmx_split_result_alloc(result, n - n_tests, n_tests); s != QMX_STATUS_OK) return s;
  for (int64_t t = 0; t < n_tests; ++t) result->test_indices[t] = tests[t];
  int64_t tr = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (is_test[i] == 0) result->train_indices[tr++] = i;
  }
  return QMX_STATUS_OK;
}

/*
 * Splits the rows of a matrix into training and test sets by clustering them and training on one
 * real row per cluster centre. The apply call gets the number of centres from the state's
 * test_size, seeds the centres from the state's seed, refines them for at most max_iter passes,
 * then flags the nearest row to each centre. The result is sized only after the flags are counted,
 * because several centres can flag the same row.
 */
#include "sampling/kmeans.hpp"

#include <cmath>
#include <cstdlib>

#include "sampling/split_common.hpp"

namespace {

constexpr int32_t kDefaultMaxIter = 300;

}  // namespace

qmx_split_kmeans_state_t* qmx_split_kmeans_state_new(uint64_t seed, int32_t max_iter, double test_size) noexcept {
  auto* state = static_cast<qmx_split_kmeans_state_t*>(qmx::core::xmalloc(sizeof(qmx_split_kmeans_state_t)));
  // The braces fill the struct in its field order, test_size, seed, max_iter, which differs from
  // the parameter order.
  if (state != nullptr) *state = qmx_split_kmeans_state_t{test_size, seed, max_iter < 1 ? kDefaultMaxIter : max_iter};
  return state;
}

void qmx_split_kmeans_state_free(qmx_split_kmeans_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_split_kmeans_apply(const qmx_split_kmeans_state_t* state, const double* X, int64_t n, int64_t p,
                                    qmx_split_result_t* result) noexcept {
  using qmx::sampling::Scratch;
  using qmx::sampling::squared_distance;
  if (state == nullptr || X == nullptr || result == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 2 || p < 1) return QMX_STATUS_INVALID_ARGUMENT;
  int64_t k = 0, n_test_asked = 0;
  // The training count becomes the number of clusters k. The test count asked for is not used
  // again, since the real one depends on how many distinct rows are flagged.
  if (const qmx_status_t s = qmx_split_compute_train_test_count(n, state->test_size, &k, &n_test_asked);
      s != QMX_STATUS_OK) {
    return s;
  }
  // A NaN or an infinity makes every distance to its row NaN: no centre or nearest row is
  // then chosen by the data.
  if (!qmx::sampling::all_finite(X, n * p)) return QMX_STATUS_INVALID_ARGUMENT;

  Scratch<double> centres, sums, d;
  Scratch<int64_t> counts, labels;
  Scratch<unsigned char> picked;
  // All working arrays are obtained before the result is touched, so running out of memory here
  // leaves the caller's result as it was.
  if (!centres.allocate(k, p) || !sums.allocate(k, p) || !d.allocate(n) || !counts.allocate(k) ||
      !labels.allocate(n) || !picked.allocate(n)) {
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  // No centre has index -1, so the first pass marks every row as changed and the loop cannot stop
  // before the moved centres are checked once, if max_iter allows a second pass.
  for (int64_t i = 0; i < n; ++i) labels[i] = -1;
  const auto row = [&](int64_t i) { return X + i * p; };
  const auto centre = [&](int64_t c) { return centres.get() + c * p; };
  const auto set_centre = [&](int64_t c, int64_t i) {
    for (int64_t j = 0; j < p; ++j) centre(c)[j] = row(i)[j];
  };

  qmx_pcg64_engine engine{};
  qmx_pcg64_engine_seed(&engine, state->seed);

  // k-means++ seeding with one candidate per centre: each new centre is drawn with
  // probability proportional to the squared distance to the nearest centre so far.
  auto i0 = static_cast<int64_t>(std::floor(static_cast<double>(n) * qmx_split_rng_uniform01(&engine)));
  if (i0 >= n) i0 = n - 1;
  set_centre(0, i0);
  // From here on d[i] is the squared distance from row i to its nearest centre so far; each new
  // centre can only lower it.
  for (int64_t i = 0; i < n; ++i) d[i] = squared_distance(row(i), centre(0), p);
  for (int64_t c = 1; c < k; ++c) {
    double total = 0.0;
    for (int64_t i = 0; i < n; ++i) total += d[i];
    const double target = total * qmx_split_rng_uniform01(&engine);
    int64_t chosen = n - 1;
    double running = 0.0;
    // With d = {0, 4, 1, 5} and a draw of 0.45 the target is 4.5; the running sums 0, 4, 5 pass it
    // at row 2. A target of 0 picks row 0, and the last row stands if no sum reaches the target,
    // as with a NaN target.
    for (int64_t i = 0; i < n; ++i) {
      running += d[i];
      if (running >= target) {
        chosen = i;
        break;
      }
    }
    set_centre(c, chosen);
    for (int64_t i = 0; i < n; ++i) {
      const double di = squared_distance(row(i), centre(c), p);
      if (di < d[i]) d[i] = di;
    }
  }

  // Lloyd iterations: assign every row to its nearest centre, move each centre to the mean of
  // its rows (an empty cluster keeps its centre), stop once no label changes.
  for (int32_t iter = 0; iter < state->max_iter; ++iter) {
    bool changed = false;
    for (int64_t i = 0; i < n; ++i) {
      int64_t best = 0;
      double best_d = squared_distance(row(i), centre(0), p);
      for (int64_t c = 1; c < k; ++c) {
        const double dc = squared_distance(row(i), centre(c), p);
        // The strict test gives a tie to the lower centre index, so a row at equal distances does
        // not switch labels between passes.
        if (dc < best_d) {
          best_d = dc;
          best = c;
        }
      }
      if (labels[i] != best) {
        labels[i] = best;
        changed = true;
      }
    }
    for (int64_t e = 0; e < k * p; ++e) sums[e] = 0.0;
    for (int64_t c = 0; c < k; ++c) counts[c] = 0;
    for (int64_t i = 0; i < n; ++i) {
      double* s = sums.get() + labels[i] * p;
      for (int64_t j = 0; j < p; ++j) s[j] += row(i)[j];
      ++counts[labels[i]];
    }
    for (int64_t c = 0; c < k; ++c) {
      // With a zero count inv would be infinite, and 0 times infinity would fill the centre with
      // NaN.
      if (counts[c] == 0) continue;
      const double inv = 1.0 / static_cast<double>(counts[c]);
      const double* s = sums.get() + c * p;
      for (int64_t j = 0; j < p; ++j) centre(c)[j] = s[j] * inv;
    }
    // Tested after the update: unchanged labels give the same sums, so the centres already are the
    // means of their rows.
    if (!changed) break;
  }

  // The row nearest to each centre trains; two centres may share one.
  for (int64_t i = 0; i < n; ++i) picked[i] = 0;
  for (int64_t c = 0; c < k; ++c) {
    int64_t best = 0;
    double best_d = squared_distance(row(0), centre(c), p);
    for (int64_t i = 1; i < n; ++i) {
      const double di = squared_distance(row(i), centre(c), p);
      if (di < best_d) {
        best_d = di;
        best = i;
      }
    }
    // A flag rather than a list removes duplicates: if three centres have nearest rows 4, 7 and 4
    // out of 10 rows, two rows train and eight test.
    picked[best] = 1;
  }
  int64_t n_train = 0;
  for (int64_t i = 0; i < n; ++i) n_train += picked[i];
  if (const qmx_status_t s = qmx_split_result_alloc(result, n_train, n - n_train); s != QMX_STATUS_OK) return s;
  int64_t tr = 0, te = 0;
  // One ascending scan fills both arrays in row order, and writes exactly the counts they were
  // sized for.
  for (int64_t i = 0; i < n; ++i) {
    if (picked[i] != 0) {
      result->train_indices[tr++] = i;
    } else {
      result->test_indices[te++] = i;
    }
  }
  return QMX_STATUS_OK;
}

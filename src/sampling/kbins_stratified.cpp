/*
 * Splits rows into training and test lists that keep the proportions of a binned y. The values are
 * binned, rows are grouped by bin into classes, and class quotas are set for training and then,
 * from what is left, for testing. Each class is shuffled and dealt out by quota, and both lists
 * are shuffled at the end. One Mersenne Twister state runs through these steps, so adding,
 * dropping or reordering a draw changes the split for a given seed. The explaining function
 * repeats the binning and the refusal checks without drawing anything, so its tests must stay in
 * step with those of the split.
 */
#include "sampling/kbins_stratified.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "numerics/data_unit.hpp"
#include "sampling/split_common.hpp"

namespace {

using qmx::sampling::Scratch;

constexpr int kMtWords = 624;
constexpr int kMtShift = 397;
constexpr uint32_t kMtUpperMask = 0x80000000u;
constexpr uint32_t kMtLowerMask = 0x7fffffffu;
// Indexed by the low bit of a word, so the conditional XOR of the twist needs no branch.
constexpr uint32_t mag01[2] = {0x0u, 0x9908b0dfu};
// Quantile edges closer than this, in the unit of y, to the previous kept edge are dropped.
constexpr double kEdgeGap = 1e-8;

// MT19937 for one call.
struct mt19937_state_t {
  uint32_t mt[kMtWords];
  // Next unread word of mt; kMtWords means the block is used up.
  int32_t pos;
};

// Knuth's initialiser from one 32-bit word (init_genrand), as NumPy seeds RandomState(int).
void mt19937_seed(mt19937_state_t* s, uint32_t seed) noexcept {
  s->mt[0] = seed;
  for (int i = 1; i < kMtWords; ++i) {
    // Relies on unsigned 32-bit wrap-around.
    s->mt[i] = 1812433253u * (s->mt[i - 1] ^ (s->mt[i - 1] >> 30)) + static_cast<uint32_t>(i);
  }
  // Marks the block as spent, so the first draw twists the seed words before any is handed out.
  s->pos = kMtWords;
}

uint32_t mt19937_next(mt19937_state_t* s) noexcept {
  if (s->pos >= kMtWords) {
    // The standard twist of the whole block.
    int kk = 0;
    // The twist is split in two so that no index needs a modulo. These first 227 words (624 - 397)
    // combine with words further on that still belong to the old block.
    for (; kk < kMtWords - kMtShift; ++kk) {
      const uint32_t y = (s->mt[kk] & kMtUpperMask) | (s->mt[kk + 1] & kMtLowerMask);
      s->mt[kk] = s->mt[kk + kMtShift] ^ (y >> 1) ^ mag01[y & 1u];
    }
    // From word 227 on, the partner lies 227 places back and has already been renewed in this
    // pass, so the pass must run upwards.
    for (; kk < kMtWords - 1; ++kk) {
      const uint32_t y = (s->mt[kk] & kMtUpperMask) | (s->mt[kk + 1] & kMtLowerMask);
      s->mt[kk] = s->mt[kk + (kMtShift - kMtWords)] ^ (y >> 1) ^ mag01[y & 1u];
    }
    // The last word wraps round and pairs with mt[0], already renewed by now.
    const uint32_t y = (s->mt[kMtWords - 1] & kMtUpperMask) | (s->mt[0] & kMtLowerMask);
    s->mt[kMtWords - 1] = s->mt[kMtShift - 1] ^ (y >> 1) ^ mag01[y & 1u];
    s->pos = 0;
  }
  // The tempering below works on a copy; the stored word stays as it is for the next twist.
  uint32_t y = s->mt[s->pos++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

// NumPy's legacy in-place shuffle: Fisher-Yates from the top, each index drawn by masked
// rejection on 32-bit words.
void mt19937_shuffle_i64(mt19937_state_t* s, int64_t* a, int64_t len) noexcept {
  // A list of 0 or 1 entries draws nothing.
  for (int64_t i = len - 1; i >= 1; --i) {
    // Smears the highest set bit downwards to get the smallest all-ones mask covering i. For i = 5
    // the mask is 7, and draws of 6 or 7 are rejected and repeated, which keeps the index uniform
    // but makes the number of words used vary.
    auto mask = static_cast<uint64_t>(i);
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    uint64_t r = 0;
    do {
      r = mt19937_next(s) & mask;
    } while (r > static_cast<uint64_t>(i));
    const int64_t t = a[i];
    a[i] = a[r];
    a[r] = t;
  }
}

// Splits n_draws over C classes in proportion to their counts; the remainders are served
// largest first, ties broken by a shuffled order (the rule of a stratified shuffle split).
// `out` may be `counts`: each count is read before its entry is written.
qmx_status_t approximate_mode(const int64_t* counts, int64_t C, int64_t n_draws, mt19937_state_t* mt,
                              int64_t* out) noexcept {
  if (C <= 0) return QMX_STATUS_INVALID_ARGUMENT;
  int64_t total = 0;
  for (int64_t c = 0; c < C; ++c) total += counts[c];
  // Asking for more than the classes hold is refused; asking for 0 is allowed and gives every
  // class 0.
  if (total <= 0 || n_draws > total || n_draws < 0) return QMX_STATUS_INVALID_ARGUMENT;
  Scratch<double> remainder;
  Scratch<int64_t> tied, perm;
  if (!remainder.allocate(C) || !tied.allocate(C) || !perm.allocate(C)) return QMX_STATUS_OUT_OF_MEMORY;

  int64_t floored_sum = 0;
  for (int64_t c = 0; c < C; ++c) {
    // Counts 5, 3, 2 with 7 draws give shares 3.5, 2.1 and 1.4. The floors 3, 2, 1 sum to 6, and
    // the one draw left goes to the first class for its remainder of 0.5.
    const double x = static_cast<double>(counts[c]) / static_cast<double>(total) * static_cast<double>(n_draws);
    const double fl = std::floor(x);
    out[c] = static_cast<int64_t>(fl);
    remainder[c] = x - fl;
    floored_sum += out[c];
  }
  int64_t need = n_draws - floored_sum;
  while (need > 0) {
    double v = -1.0;
    for (int64_t c = 0; c < C; ++c) v = std::max(v, remainder[c]);
    // Every class has already had its extra draw.
    if (v < 0.0) break;
    int64_t m = 0;
    for (int64_t c = 0; c < C; ++c) {
      // Exact equality is right here, since v was copied from this very array.
      if (remainder[c] == v) tied[m++] = c;
    }
    for (int64_t t = 0; t < m; ++t) perm[t] = t;
    // Runs even when every tied class will be served, so the words it uses do not depend on need.
    // A single candidate uses none.
    mt19937_shuffle_i64(mt, perm.get(), m);
    const int64_t add = std::min(need, m);
    for (int64_t t = 0; t < add; ++t) ++out[tied[perm[t]]];
    // The whole tied group is retired, served or not; a group not fully served means need has
    // reached 0.
    for (int64_t t = 0; t < m; ++t) remainder[tied[t]] = -1.0;
    need -= add;
  }
  return QMX_STATUS_OK;
}

// Bins between interpolated percentiles of y (linear interpolation between order statistics),
// nearly equal edges merged. Where `kept` is given (B + 1 values) it receives the kept edges
// and `n_kept` their count: bin k spans kept[k] .. kept[k + 1].
qmx_status_t quantile_bins(const double* y, int64_t n, int32_t B, int32_t* bin, double* kept = nullptr,
                           int64_t* n_kept = nullptr) noexcept {
  Scratch<int64_t> order;
  Scratch<double> sorted, edges;
  if (!order.allocate(n) || !sorted.allocate(n) || !edges.allocate(static_cast<int64_t>(B) + 1)) {
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  if (const qmx_status_t s = qmx::sampling::order_rows_by_value(y, n, order.get()); s != QMX_STATUS_OK) return s;
  for (int64_t r = 0; r < n; ++r) sorted[r] = y[order[r]];
  // A constant column has one bin and a single kept edge, not two.
  if (sorted[0] == sorted[n - 1]) {
    for (int64_t i = 0; i < n; ++i) bin[i] = 0;
    if (kept != nullptr) {
      kept[0] = sorted[0];
      *n_kept = 1;
    }
    return QMX_STATUS_OK;
  }
  // The gap is taken in y's own unit, so that y in other units merges the same edges.
  const double gap =
      qmx::numerics::data_unit_of(std::max(std::fabs(sorted[0]), std::fabs(sorted[n - 1]))).of(kEdgeGap);
  int64_t K = 0;
  for (int64_t j = 0; j <= B; ++j) {
    // The percentile of edge j. The two ends take the extremes directly, so interpolation cannot
    // round them off the data.
    const double h = static_cast<double>(j * 100) / static_cast<double>(B);
    double edge = 0.0;
    if (h <= 0.0) {
      edge = sorted[0];
    } else if (h >= 100.0) {
      edge = sorted[n - 1];
    } else {
      // Fractional rank among the sorted values. With n = 6 and the 25th percentile it is 1.25, so
      // the edge is 0.75 of sorted[1] plus 0.25 of sorted[2].
      const double pos = static_cast<double>(n - 1) * (h / 100.0);
      const auto t = static_cast<int64_t>(std::floor(pos));
      const double f = pos - static_cast<double>(t);
      const int64_t t1 = t + 1 == n ? t : t + 1;
      edge = (1.0 - f) * sorted[t] + f * sorted[t1];
    }
    // Compared with the last kept edge, not the last computed one, so a run of tied percentiles
    // collapses into one edge and fewer than B bins can result.
    if (K == 0 || edge - edges[K - 1] > gap) edges[K++] = edge;
  }
  if (kept != nullptr) {
    std::copy(edges.get(), edges.get() + K, kept);
    *n_kept = K;
  }
  // The whole range fits within the gap, which leaves one bin and no inner edges to search.
  if (K == 1) {
    for (int64_t i = 0; i < n; ++i) bin[i] = 0;
    return QMX_STATUS_OK;
  }
  // Bin = number of inner edges e[1] .. e[K - 2] at or below the value.
  const double* inner_begin = edges.get() + 1;
  // The outer edges are left out of the search, so the maximum falls in the last bin. With edges
  // 0, 2, 5, 9 the inner ones are 2 and 5: a value of 1 gets bin 0, 2 gets bin 1 and 9 gets bin 2.
  const double* inner_end = edges.get() + (K - 1);
  for (int64_t i = 0; i < n; ++i) {
    bin[i] = static_cast<int32_t>(std::upper_bound(inner_begin, inner_end, y[i]) - inner_begin);
  }
  return QMX_STATUS_OK;
}

// A row with its bin label, so that one sort can group the rows by bin.
struct BinnedRow {
  int32_t bin;
  int64_t row;
};

}  // namespace

qmx_split_kbins_state_t* qmx_split_kbins_state_new(uint64_t seed, int32_t n_bins, int32_t strategy,
                                                   double test_size) noexcept {
  // test_size is not checked here; a bad one is reported when the state is applied.
  if (n_bins <= 1 || (strategy != 0 && strategy != 1)) return nullptr;
  auto* state = static_cast<qmx_split_kbins_state_t*>(qmx::core::xmalloc(sizeof(qmx_split_kbins_state_t)));
  if (state != nullptr) *state = qmx_split_kbins_state_t{test_size, seed, n_bins, strategy};
  return state;
}

void qmx_split_kbins_state_free(qmx_split_kbins_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_split_kbins_apply(const qmx_split_kbins_state_t* state, const double* y, int64_t n,
                                   qmx_split_result_t* result) noexcept {
  if (state == nullptr || y == nullptr || result == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 2) return QMX_STATUS_INVALID_ARGUMENT;
  int64_t n_train = 0, n_test = 0;
  if (const qmx_status_t s = qmx_split_compute_train_test_count(n, state->test_size, &n_train, &n_test);
      s != QMX_STATUS_OK) {
    return s;
  }
  // A NaN or infinity has no bin.
  if (!qmx::sampling::all_finite(y, n)) return QMX_STATUS_INVALID_ARGUMENT;

  Scratch<int32_t> bin;
  Scratch<BinnedRow> by_bin;
  Scratch<int64_t> class_start, sizes, n_i, t_i, perm;
  // class_start has one entry more than there can be classes, for the end marker.
  if (!bin.allocate(n) || !by_bin.allocate(n) || !class_start.allocate(n + 1) || !sizes.allocate(n) ||
      !n_i.allocate(n) || !t_i.allocate(n) || !perm.allocate(n)) {
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  if (state->strategy == 0) {
    qmx::sampling::uniform_bins(y, n, state->n_bins, bin.get());
  } else if (const qmx_status_t s = quantile_bins(y, n, state->n_bins, bin.get()); s != QMX_STATUS_OK) {
    return s;
  }

  // Classes: the non-empty bins in ascending order, rows ascending within each.
  for (int64_t i = 0; i < n; ++i) by_bin[i] = BinnedRow{bin[i], i};
  // std::sort is not stable, so the row number breaks ties; without it the order within a class,
  // and with it the split, could differ between libraries.
  std::sort(by_bin.get(), by_bin.get() + n, [](const BinnedRow& a, const BinnedRow& b) {
    return a.bin < b.bin || (a.bin == b.bin && a.row < b.row);
  });
  int64_t C = 0;
  // Empty bins leave no trace, so class c need not be bin c.
  for (int64_t e = 0; e < n; ++e) {
    if (e == 0 || by_bin[e].bin != by_bin[e - 1].bin) class_start[C++] = e;
  }
  // End marker, so the last class gets its size by the same subtraction as the others.
  class_start[C] = n;
  for (int64_t c = 0; c < C; ++c) {
    sizes[c] = class_start[c + 1] - class_start[c];
    // A lone row cannot appear on both sides of the split.
    if (sizes[c] == 1) return QMX_STATUS_INVALID_ARGUMENT;
  }
  // With more classes than rows on one side, some class would have to be missing there.
  if (C > n_train || C > n_test) return QMX_STATUS_INVALID_ARGUMENT;

  mt19937_state_t mt;
  // Seeds that differ only above the low 32 bits give the same split.
  mt19937_seed(&mt, static_cast<uint32_t>(state->seed & 0xffffffffu));
  if (const qmx_status_t s = approximate_mode(sizes.get(), C, n_train, &mt, n_i.get()); s != QMX_STATUS_OK) return s;
  // t_i first holds what training left over and is then overwritten with the test quotas. Sizes 6
  // and 4 with 7 training and 3 test rows give training 4 and 3, leftovers 2 and 1, and test
  // quotas 2 and 1.
  for (int64_t c = 0; c < C; ++c) t_i[c] = sizes[c] - n_i[c];
  if (const qmx_status_t s = approximate_mode(t_i.get(), C, n_test, &mt, t_i.get()); s != QMX_STATUS_OK) return s;
  // The draws must fill both lists exactly and stay inside each class.
  int64_t sum_train = 0, sum_test = 0;
  for (int64_t c = 0; c < C; ++c) {
    if (n_i[c] < 0 || t_i[c] < 0 || n_i[c] + t_i[c] > sizes[c]) return QMX_STATUS_NUMERICAL_FAILURE;
    sum_train += n_i[c];
    sum_test += t_i[c];
  }
  if (sum_train != n_train || sum_test != n_test) return QMX_STATUS_NUMERICAL_FAILURE;

  // The result is allocated after the last check that can fail, so an earlier refusal leaves it
  // untouched and nothing has to be released afterwards.
  if (const qmx_status_t s = qmx_split_result_alloc(result, n_train, n_test); s != QMX_STATUS_OK) return s;
  int64_t tr = 0, te = 0;
  for (int64_t c = 0; c < C; ++c) {
    const BinnedRow* rows = by_bin.get() + class_start[c];
    // perm holds positions within the class, which rows turns into row numbers of y.
    for (int64_t t = 0; t < sizes[c]; ++t) perm[t] = t;
    mt19937_shuffle_i64(&mt, perm.get(), sizes[c]);
    // Training takes the front of the permutation and testing the stretch right after it, so the
    // lists cannot share a row. Rows beyond both quotas go unused.
    for (int64_t t = 0; t < n_i[c]; ++t) result->train_indices[tr++] = rows[perm[t]].row;
    for (int64_t t = n_i[c]; t < n_i[c] + t_i[c]; ++t) result->test_indices[te++] = rows[perm[t]].row;
  }
  // The lists were filled class by class; these shuffles mix the classes. Training goes first,
  // since both use the same stream.
  mt19937_shuffle_i64(&mt, result->train_indices, n_train);
  mt19937_shuffle_i64(&mt, result->test_indices, n_test);
  return QMX_STATUS_OK;
}

// Tests run in the order the split applies them, so the text names the first cause met. A false
// return also covers null arguments and failed allocations, not just rows that split.
bool qmx_split_kbins_explain(const qmx_split_kbins_state_t* state, const double* y, int64_t n, char* why,
                             size_t size) noexcept {
  using ll = long long;
  if (state == nullptr || y == nullptr || why == nullptr || size == 0) return false;
  if (n < 2) {
    std::snprintf(why, size, "a train/test split needs at least 2 rows; got %lld", static_cast<ll>(n));
    return true;
  }
  const int32_t B = state->n_bins;
  if (B < 2) {
    std::snprintf(why, size, "n_bins must be at least 2; got %d", B);
    return true;
  }
  int64_t n_train = 0, n_test = 0;
  if (qmx_split_compute_train_test_count(n, state->test_size, &n_train, &n_test) != QMX_STATUS_OK) {
    std::snprintf(why, size, "test_size must lie strictly between 0 and 1; got %g", state->test_size);
    return true;
  }
  if (!qmx::sampling::all_finite(y, n)) return false;
  Scratch<int32_t> bin;
  Scratch<int64_t> count, first;
  Scratch<double> edges;
  if (!bin.allocate(n) || !count.allocate(B) || !first.allocate(B) || !edges.allocate(static_cast<int64_t>(B) + 1)) {
    return false;
  }
  // The bins' edges as the binning draws them: B equal widths between the extremes, or the
  // kept percentile edges.
  double lo = y[0], hi = y[0];
  for (int64_t i = 1; i < n; ++i) {
    lo = std::min(lo, y[i]);
    hi = std::max(hi, y[i]);
  }
  int64_t n_bins = B;
  if (state->strategy == 0) {
    qmx::sampling::uniform_bins(y, n, B, bin.get());
    // Edges for the message text; the labels themselves come from uniform_bins.
    for (int32_t k = 0; k <= B; ++k) edges[k] = lo + (hi - lo) * (static_cast<double>(k) / static_cast<double>(B));
  } else {
    int64_t K = 0;
    if (quantile_bins(y, n, B, bin.get(), edges.get(), &K) != QMX_STATUS_OK) return false;
    // K kept edges bound K - 1 bins. A single edge still means one bin, and copying it to edges[1]
    // gives that bin an upper edge to print.
    n_bins = std::max<int64_t>(K - 1, 1);
    if (K == 1) edges[1] = edges[0];
  }
  for (int64_t k = 0; k < n_bins; ++k) count[k] = 0;
  for (int64_t i = 0; i < n; ++i) {
    // The old count is tested before the increment, so first keeps the lowest row of each bin. For
    // a bin of one row that is the row to name.
    if (count[bin[i]]++ == 0) first[bin[i]] = i;
  }
  int64_t classes = 0;
  for (int64_t k = 0; k < n_bins; ++k) {
    // Bins are scanned upwards, so of several single-row bins the lowest is reported.
    if (count[k] == 1) {
      const ll row = static_cast<ll>(first[k]);
      std::snprintf(why, size,
                    "y bin %lld (of bins 0 to %lld; y from %.6g to %.6g) holds a single row (row %lld, y = %.6g), "
                    "which cannot be spread over both the training and the test set",
                    static_cast<ll>(k), static_cast<ll>(n_bins - 1), edges[k], edges[k + 1], row, y[row]);
      return true;
    }
    // Counts non-empty bins, the same number the split gets as its classes.
    classes += count[k] > 0 ? 1 : 0;
  }
  if (classes > n_test || classes > n_train) {
    std::snprintf(why, size,
                  "%lld non-empty y bins need a row each in the training and the test set; test_size %g of %lld rows "
                  "gives %lld training and %lld test rows",
                  static_cast<ll>(classes), state->test_size, static_cast<ll>(n), static_cast<ll>(n_train),
                  static_cast<ll>(n_test));
    return true;
  }
  return false;
}

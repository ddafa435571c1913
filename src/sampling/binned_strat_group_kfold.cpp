#include "sampling/binned_strat_group_kfold.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sampling/split_common.hpp"

namespace {

using qmx::sampling::Scratch;

// Equal-count bins by rank: the row of rank r goes to bin floor(r * B / n).
qmx_status_t quantile_row_bins(const double* y, int64_t n, int32_t B, int32_t* bin) noexcept {
  Scratch<int64_t> order;
  if (!order.allocate(n)) return QMX_STATUS_OUT_OF_MEMORY;
  if (const qmx_status_t s = qmx::sampling::order_rows_by_value(y, n, order.get()); s != QMX_STATUS_OK) return s;
  for (int64_t r = 0; r < n; ++r) {
    // 128-bit product: r * B may exceed 64 bits for very large n.
    __extension__ const auto b = static_cast<int64_t>(static_cast<__int128>(r) * B / n);
    bin[order[r]] = static_cast<int32_t>(std::min<int64_t>(b, B - 1));
  }
  return QMX_STATUS_OK;
}

struct BinnedGroup {
  int32_t bin;
  int64_t group;
};

}  // namespace

qmx_split_bsgk_state_t* qmx_split_bsgk_state_new(int32_t n_splits, int32_t n_bins, int32_t strategy,
                                                 int32_t shuffle, uint64_t seed) noexcept {
  if (n_splits <= 1 || n_bins <= 1 || (strategy != 0 && strategy != 1)) return nullptr;
  auto* state = static_cast<qmx_split_bsgk_state_t*>(qmx::core::xmalloc(sizeof(qmx_split_bsgk_state_t)));
  if (state != nullptr) *state = qmx_split_bsgk_state_t{n_splits, n_bins, strategy, shuffle, seed};
  return state;
}

void qmx_split_bsgk_state_free(qmx_split_bsgk_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_split_bsgk_assign(const qmx_split_bsgk_state_t* state, const double* y, int64_t n,
                                   const int64_t* groups, int32_t* fold_ids) noexcept {
  if (state == nullptr || y == nullptr || groups == nullptr || fold_ids == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 2) return QMX_STATUS_INVALID_ARGUMENT;
  const int32_t k = state->n_splits;
  const int32_t B = state->n_bins;

  Scratch<int64_t> group_of_row;
  if (!group_of_row.allocate(n)) return QMX_STATUS_OUT_OF_MEMORY;
  int64_t G = 0;
  if (const qmx_status_t s = qmx::sampling::number_groups_by_first_appearance(groups, n, group_of_row.get(), &G);
      s != QMX_STATUS_OK) {
    return s;
  }
  if (G < k) return QMX_STATUS_INVALID_ARGUMENT;
  // A NaN or infinity has no bin.
  if (!qmx::sampling::all_finite(y, n)) return QMX_STATUS_INVALID_ARGUMENT;

  Scratch<int32_t> row_bin, group_bin, group_fold;
  Scratch<BinnedGroup> by_bin;
  Scratch<int64_t> run_start;
  if (!row_bin.allocate(n) || !group_bin.allocate(G) || !group_fold.allocate(G) || !by_bin.allocate(G) ||
      !run_start.allocate(G + 1)) {
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  if (state->strategy == 1) {
    if (const qmx_status_t s = quantile_row_bins(y, n, B, row_bin.get()); s != QMX_STATUS_OK) return s;
  } else {
    qmx::sampling::uniform_bins(y, n, B, row_bin.get());
  }

  // Each group takes the bin of its first row; rows run in order, so the first time a group
  // is met is its first row.
  for (int64_t g = 0; g < G; ++g) group_bin[g] = -1;
  for (int64_t i = 0; i < n; ++i) {
    int32_t& gb = group_bin[group_of_row[i]];
    if (gb < 0) gb = row_bin[i];
  }

  // The groups ordered by bin, by group number within a bin; runs of one bin are its list.
  for (int64_t g = 0; g < G; ++g) by_bin[g] = BinnedGroup{group_bin[g], g};
  std::sort(by_bin.get(), by_bin.get() + G, [](const BinnedGroup& a, const BinnedGroup& b) {
    return a.bin < b.bin || (a.bin == b.bin && a.group < b.group);
  });
  int64_t runs = 0;
  for (int64_t t = 0; t < G; ++t) {
    if (t == 0 || by_bin[t].bin != by_bin[t - 1].bin) run_start[runs++] = t;
  }
  run_start[runs] = G;

  if (state->shuffle != 0) {
    // Fisher-Yates within each bin, from the top, on PCG64 uniforms; bins in ascending order.
    qmx_pcg64_engine engine{};
    qmx_pcg64_engine_seed(&engine, state->seed);
    for (int64_t r = 0; r < runs; ++r) {
      BinnedGroup* list = by_bin.get() + run_start[r];
      const int64_t m = run_start[r + 1] - run_start[r];
      for (int64_t i = m - 1; i >= 1; --i) {
        auto j = static_cast<int64_t>(std::floor(static_cast<double>(i + 1) * qmx_split_rng_uniform01(&engine)));
        if (j > i) j = i;
        std::swap(list[i], list[j]);
      }
    }
  }

  // Groups are dealt to the folds in turn, every bin starting again at fold 0.
  for (int64_t r = 0; r < runs; ++r) {
    for (int64_t t = run_start[r]; t < run_start[r + 1]; ++t) {
      group_fold[by_bin[t].group] = static_cast<int32_t>((t - run_start[r]) % k);
    }
  }
  for (int64_t i = 0; i < n; ++i) fold_ids[i] = group_fold[group_of_row[i]];
  return QMX_STATUS_OK;
}

bool qmx_split_bsgk_explain(int32_t n_splits, int32_t n_bins, int32_t strategy, int32_t shuffle, uint64_t seed,
                            const double* y, int64_t n, const int64_t* groups, int32_t fold, char* why,
                            size_t size) noexcept {
  using ll = long long;
  if (y == nullptr || groups == nullptr || why == nullptr || size == 0 || fold < 0 || fold >= n_splits) return false;
  if (n_splits >= 2 && n_bins < 2 && (strategy == 0 || strategy == 1)) {
    std::snprintf(why, size, "n_bins must be at least 2; got %d", n_bins);
    return true;
  }
  if (n < 2) {
    std::snprintf(why, size, "%d folds need at least 2 rows; got %lld", n_splits, static_cast<ll>(n));
    return true;
  }
  Scratch<int64_t> group_of_row;
  Scratch<int32_t> fold_ids;
  int64_t G = 0;
  if (!group_of_row.allocate(n) || !fold_ids.allocate(n) ||
      qmx::sampling::number_groups_by_first_appearance(groups, n, group_of_row.get(), &G) != QMX_STATUS_OK) {
    return false;
  }
  if (G < n_splits) {
    std::snprintf(why, size, "%d folds need at least %d groups; got %lld", n_splits, n_splits, static_cast<ll>(G));
    return true;
  }
  for (int64_t i = 0; i < n; ++i) {
    if (!std::isfinite(y[i])) {
      std::snprintf(why, size, "y at row %lld is not finite and falls in no bin", static_cast<ll>(i));
      return true;
    }
  }
  const qmx_split_bsgk_state_t state{n_splits, n_bins, strategy, shuffle, seed};
  if (qmx_split_bsgk_assign(&state, y, n, groups, fold_ids.get()) != QMX_STATUS_OK) return false;
  // A bin of m groups deals them to folds 0 .. m - 1: the fullest bin holds one group more
  // than the last fold dealt to.
  int32_t last = 0;
  int64_t in_fold = 0;
  for (int64_t i = 0; i < n; ++i) {
    last = std::max(last, fold_ids[i]);
    in_fold += fold_ids[i] == fold ? 1 : 0;
  }
  const ll fullest = static_cast<ll>(last) + 1;
  if (in_fold == n) {
    std::snprintf(why, size,
                  "fold %d gets all %lld groups and no training rows: each bin deals its groups from fold 0, and "
                  "fold 1 needs a bin of 2 groups; the fullest holds %lld",
                  fold, static_cast<ll>(G), fullest);
    return true;
  }
  if (in_fold == 0) {
    std::snprintf(why, size,
                  "fold %d gets no group: each bin deals its groups from fold 0, and fold %d needs a bin of %d groups; "
                  "the fullest holds %lld",
                  fold, fold, fold + 1, fullest);
    return true;
  }
  return false;
}

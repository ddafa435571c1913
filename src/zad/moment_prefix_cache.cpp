#include "zad/moment_prefix_cache.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "core/ordering.hpp"
#include "zad/chain_rounding.hpp"

namespace qmx::core::zad {

namespace {

// -1, 0 or 1: element by element from the front, then the shorter list first.
template <class T>
int compare_lists(const std::vector<T>& a, const std::vector<T>& b) noexcept {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    int c = 0;
    if constexpr (std::is_floating_point_v<T>) {
      c = compare_nan_last(a[i], b[i]);
    } else {
      c = (a[i] > b[i]) - (a[i] < b[i]);
    }
    if (c != 0) return c;
  }
  return (a.size() > b.size()) - (a.size() < b.size());
}

// The prefix's last operator on every record of the set: its banded form (or its
// whole-row transform) is prepared once for p, then applied to the all-row record and to
// each fold record in order.
qmx_status_t apply_to_set(Context* ctx, const OperatorEntry& op, int64_t p, const MomentStats& all,
                          std::span<const MomentStats> folds, CachedMomentSet& next) {
  StructuredOperator step;
  if (const qmx_status_t s = prepare_structured_operator(ctx, op, p, step); s != QMX_STATUS_OK) return s;
  if (!step.banded) next.route = OperatorMomentRoute::kStructured;
  if (const qmx_status_t s = apply_structured_operator(ctx, step, all, next.all); s != QMX_STATUS_OK) return s;
  next.folds.resize(folds.size());
  for (size_t f = 0; f < folds.size(); ++f) {
    if (const qmx_status_t s = apply_structured_operator(ctx, step, folds[f], next.folds[f]); s != QMX_STATUS_OK) {
      return s;
    }
  }
  return QMX_STATUS_OK;
}

}  // namespace

bool MomentPrefixKey::operator<(const MomentPrefixKey& other) const noexcept {
  if (const int c = compare_lists(kinds, other.kinds); c != 0) return c < 0;
  if (const int c = compare_lists(param_offsets, other.param_offsets); c != 0) return c < 0;
  return compare_lists(params, other.params) < 0;
}

qmx_status_t transform_moment_set_by_chain_cached(Context* ctx, const MomentStats& all,
                                                  std::span<const MomentStats> folds, const ChainSpec& chain,
                                                  bool allow_dense, bool try_structured, MomentPrefixCache& cache,
                                                  MomentStats& out_all, std::vector<MomentStats>& out_folds,
                                                  OperatorMomentRoute& route) {
  const int64_t p = all.p;
  // A column whose exact value is zero keeps only the transform's rounding: the exact zero.
  const auto judged = [&](qmx_status_t s) {
    if (s == QMX_STATUS_OK) clear_rounding_moment_columns(chain.ops, all, out_all, out_folds);
    return s;
  };
  if (!try_structured || !cache.enabled || p < 1 || p > MomentPrefixCache::kMaxFeatures) {
    return judged(transform_moment_set_by_chain(ctx, all, folds, chain, allow_dense, try_structured, out_all,
                                                out_folds, route));
  }
  route = OperatorMomentRoute::kNone;
  if (chain.ops.empty()) {
    set_error(ctx, "ZAD sweep chain must not be empty");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // The current set is read where it lies (the input, a stored entry, or `owned` once the
  // cache is full), so a hit copies nothing; only the result is copied out.
  const MomentStats* current_all = &all;
  std::span<const MomentStats> current_folds = folds;
  OperatorMomentRoute current_route = OperatorMomentRoute::kBanded;
  CachedMomentSet owned;
  MomentPrefixKey key;
  key.param_offsets.push_back(0);
  for (const OperatorEntry& op : chain.ops) {
    key.kinds.push_back(op.kind);
    key.params.insert(key.params.end(), op.params.begin(), op.params.end());
    key.param_offsets.push_back(static_cast<int32_t>(key.params.size()));
    if (const auto hit = cache.entries.find(key); hit != cache.entries.end()) {
      ++cache.hits;
      current_all = &hit->second.all;
      current_folds = hit->second.folds;
      current_route = hit->second.route;
      continue;
    }
    ++cache.misses;
    CachedMomentSet next;
    next.route = current_route;
    if (const qmx_status_t s = apply_to_set(ctx, op, p, *current_all, current_folds, next); s != QMX_STATUS_OK) {
      if (s != QMX_STATUS_UNSUPPORTED || !allow_dense) return s;
      // Start over without the cache; the structured walk is tried once more first.
      if (ctx != nullptr) ctx->clear_error();
      return judged(transform_moment_set_by_chain(ctx, all, folds, chain, true, true, out_all, out_folds, route));
    }
    CachedMomentSet* stored = &owned;
    if (cache.entries.size() < MomentPrefixCache::kMaxEntries) {
      stored = &cache.entries.emplace(key, std::move(next)).first->second;
    } else {
      owned = std::move(next);
    }
    current_all = &stored->all;
    current_folds = stored->folds;
    current_route = stored->route;
  }
  if (current_all == &owned.all) {
    out_all = std::move(owned.all);
    out_folds = std::move(owned.folds);
  } else {
    out_all = *current_all;
    out_folds.assign(current_folds.begin(), current_folds.end());
  }
  route = current_route;
  if (ctx != nullptr) ctx->clear_error();
  return judged(QMX_STATUS_OK);
}

}  // namespace qmx::core::zad

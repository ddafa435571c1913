// The chain-prefix moment cache of one sweep: chains that start with the same operators
// (with the same parameters) share the transformed moment set after their common prefix,
// so each chain computes only the operators after the longest prefix seen before. Only the
// structured route is cached; a cache belongs to one input moment set.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "core/context.hpp"
#include "sweep/moment_stats.hpp"
#include "virazo/common.h"
#include "zad/chains.hpp"
#include "zad/moment_transforms.hpp"

namespace qmx::core::zad {

// A chain prefix of i operators: their kinds, the running parameter counts (i + 1
// entries from 0) and their parameters as the entries hold them, so an empty list and the
// defaults spelled out are different keys.
struct MomentPrefixKey {
  std::vector<int32_t> kinds;
  std::vector<int32_t> param_offsets;
  std::vector<double> params;

  // Kinds, then offsets, then parameters, each lexicographically (a proper prefix first).
  // Parameters compare NaN-last: NaN equals only NaN, -0 equals +0, so the order stays a
  // strict weak ordering and a NaN parameter never matches a number.
  bool operator<(const MomentPrefixKey& other) const noexcept;
};

// The moment set after a prefix.
struct CachedMomentSet {
  MomentStats all;
  std::vector<MomentStats> folds;
  OperatorMomentRoute route = OperatorMomentRoute::kNone;
};

struct MomentPrefixCache {
  // Only statistics of at most this many columns are cached, at most this many prefixes.
  static constexpr int64_t kMaxFeatures = 256;
  static constexpr size_t kMaxEntries = 64;

  bool enabled = true;
  std::map<MomentPrefixKey, CachedMomentSet> entries;  // never evicted
  uint64_t hits = 0;                                     // prefixes served from `entries`
  uint64_t misses = 0;                                   // prefixes computed
};

// transform_moment_set_by_chain through the cache. Bypassed (the plain call, the cache
// untouched) unless `try_structured`, the cache is enabled and 1 <= p <= 256. Otherwise
// every prefix of the chain is a hit (its stored set is taken) or a miss (its last
// operator is applied to every record and, while there is room, the result stored). A 10
// with `allow_dense` restarts on the plain call with both flags set; a failing prefix
// stores nothing.
qmx_status_t transform_moment_set_by_chain_cached(Context* ctx, const MomentStats& all,
                                                  std::span<const MomentStats> folds, const ChainSpec& chain,
                                                  bool allow_dense, bool try_structured, MomentPrefixCache& cache,
                                                  MomentStats& out_all, std::vector<MomentStats>& out_folds,
                                                  OperatorMomentRoute& route);

}  // namespace qmx::core::zad

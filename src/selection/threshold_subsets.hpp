// What the selections over a caller's list of cut-offs share: a subset topped up from a
// ranking when the cut-off keeps too few features, and the path of subsets, one per
// cut-off, each marked, counted and scored by cross-validation.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "selection/selection_frame.hpp"
#include "virazo/common.h"

namespace qmx::core::selection {

// min_selected in [n_components, p].
inline qmx_status_t check_min_selected(Context& ctx, int min_selected, int n_components, int64_t p) {
  if (min_selected < n_components || min_selected > p) {
    ctx.set_errorf("min_selected must be in [n_components, %lld]; got %d", static_cast<long long>(p), min_selected);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// p and q as 32-bit counts, and a list of at most 2^31 - 1 cut-offs.
inline qmx_status_t check_path_storage(Context& ctx, int64_t p, int64_t q, size_t levels, const char* method) {
  if (p > INT32_MAX || q > INT32_MAX || levels > static_cast<size_t>(INT32_MAX)) {
    ctx.set_errorf("%s dimensions exceed int32 result storage", method);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// A subset of fewer than `min_selected` features is replaced by the first `min_selected`
// of the ranking, in ranking order.
inline void top_up(std::vector<int64_t>& subset, const std::vector<int64_t>& ranking, int min_selected) {
  if (static_cast<int64_t>(subset.size()) < min_selected) {
    subset.assign(ranking.begin(), ranking.begin() + min_selected);
  }
}

// The subsets of a list of cut-offs, in list order.
class SubsetPath {
 public:
  SubsetPath(int64_t p, size_t levels) : p_(p) {
    rmse_.reserve(levels);
    counts_.reserve(levels);
    subsets_.reserve(levels);
    masks_.reserve(levels * static_cast<size_t>(p));
  }

  // Marks `subset` in the next mask row and scores it: score(subset, rmse) gives a status.
  template <class Score>
  qmx_status_t add(std::vector<int64_t> subset, double& rmse, Score&& score) {
    const size_t row = masks_.size();
    masks_.resize(row + static_cast<size_t>(p_), 0);
    for (const int64_t f : subset) masks_[row + static_cast<size_t>(f)] = 1;
    if (const qmx_status_t s = score(subset, rmse); s != QMX_STATUS_OK) return s;
    rmse_.push_back(rmse);
    counts_.push_back(static_cast<int64_t>(subset.size()));
    subsets_.push_back(std::move(subset));
    return QMX_STATUS_OK;
  }

  const std::vector<int64_t>& subset(size_t level) const { return subsets_[level]; }
  const std::vector<int64_t>& counts() const noexcept { return counts_; }
  std::vector<double> take_rmse() noexcept { return std::move(rmse_); }
  std::vector<int64_t> take_counts() noexcept { return std::move(counts_); }
  std::vector<int64_t> take_masks() noexcept { return std::move(masks_); }

 private:
  int64_t p_;
  std::vector<double> rmse_;
  std::vector<int64_t> counts_, masks_;
  std::vector<std::vector<int64_t>> subsets_;
};

}  // namespace qmx::core::selection

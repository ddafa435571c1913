/*
 * Proposes values for one integer parameter by halving gaps on a grid of indices. The constructor
 * picks the parameter and fixes its grid; override_numeric recognises it by name and asks
 * next_ternary_value, which rebuilds the tried indices from the trial list on each call. The
 * answer depends on that list alone, so repeated attempts get the same value until the list
 * changes.
 */
#include "optimizer/ternary_sampler.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace qmx::core::opt {

TernarySampler::TernarySampler(const SearchSpace& space, const qmx_optimizer_options_t& options)
    : Optimizer(space, options) {
  for (const ParamSpec& p : space_.params) {
    if (p.kind != QMX_PARAM_INT && p.kind != QMX_PARAM_LOG_INT) continue;
    // Validated integer bounds and steps are finite and within 2^53.
    const auto lo = static_cast<int64_t>(std::round(p.low));
    const auto hi = static_cast<int64_t>(std::round(p.high));
    if (hi < lo) continue;
    target_name_ = p.name;
    low_ = lo;
    high_ = hi;
    // A step of 0 means no grid, which for integers is a step of 1.
    step_ = p.step >= 1 ? static_cast<int64_t>(std::round(p.step)) : 1;
    // The division drops a remainder: 1 to 10 by 4 gives 9 / 4 + 1 = 3 values, namely 1, 5 and 9.
    n_values_ = (high_ - low_) / step_ + 1;
    break;
  }
}

TernarySampler::~TernarySampler() = default;

bool TernarySampler::override_numeric(const ParamSpec& spec, double* out) {
  if (target_name_.empty() || spec.name != target_name_) return false;
  *out = static_cast<double>(next_ternary_value());
  return true;
}

int64_t TernarySampler::next_ternary_value() const {
  const int64_t n = n_values_;
  if (n < 2 || trials_.empty()) return low_;

  // Grid indices already handed out (running trials included) and the scored ones in trial order.
  std::vector<int64_t> seen;
  std::vector<std::pair<int64_t, double>> scored;
  seen.reserve(trials_.size());
  for (const auto& t : trials_) {
    const TrialParam* p = t->find(target_name_);
    // Written as a negated comparison so that NaN is skipped too; the limit keeps llround within
    // int64_t.
    if (p == nullptr || !p->active || !(std::fabs(p->value) < 0x1p62)) continue;
    const int64_t c = std::llround(p->value);
    if (c < low_ || c > high_) continue;
    // A value between grid points counts for the one below: 7 on the grid 1, 5, 9 is index 1.
    const int64_t k = (c - low_) / step_;
    if (k >= n) continue;
    seen.push_back(k);
    if (t->status == QMX_TRIAL_COMPLETED && t->has_value) scored.emplace_back(k, t->value);
  }
  if (seen.empty()) return low_;
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  const auto is_seen = [&](int64_t k) { return std::binary_search(seen.begin(), seen.end(), k); };
  const auto value_at = [&](int64_t index) { return std::min(high_, low_ + index * step_); };

  if (!is_seen(0)) return value_at(0);
  if (!is_seen(n - 1)) return value_at(n - 1);
  if (!is_seen(n / 2)) return value_at(n / 2);

  if (scored.empty()) {
    int64_t first_free = 0;
    for (const int64_t k : seen) {
      // The list is sorted and free of duplicates, so the first mismatch is the lowest free index:
      // 0, 1, 3 gives 2.
      if (k != first_free) break;
      ++first_free;
    }
    return first_free < n ? value_at(first_free) : low_;
  }

  // The earliest best scored index, and the seen neighbours around it.
  size_t best = 0;
  for (size_t i = 1; i < scored.size(); ++i) {
    if (better(scored[i].second, scored[best].second)) best = i;
  }
  const int64_t b = scored[best].first;
  const auto above = std::upper_bound(seen.begin(), seen.end(), b);
  const auto below = std::lower_bound(seen.begin(), seen.end(), b);
  const int64_t lo = below == seen.begin() ? 0 : *std::prev(below);
  const int64_t hi = above == seen.end() ? n - 1 : *above;
  const int64_t left = b - lo;
  const int64_t right = hi - b;
  int64_t candidate;
  // Ties go left. With 10 indices, 0, 5, 9 seen and 5 best, the gaps are 5 and 4, so the candidate
  // is 0 + 5 / 2 = 2.
  if (left < right || left < 1) {
    candidate = right < 1 ? b : b + right / 2;
  } else {
    candidate = lo + left / 2;
  }
  // A gap of one has nothing inside it; halving then returns an index already seen.
  if (candidate >= 0 && candidate < n && !is_seen(candidate)) return value_at(candidate);

  // Outward from the best index; the loop ends within |seen| + 1 steps unless every index is seen.
  for (int64_t d = 0; d <= n; ++d) {
    if (b - d >= 0 && b - d < n && !is_seen(b - d)) return value_at(b - d);
    if (b + d >= 0 && b + d < n && !is_seen(b + d)) return value_at(b + d);
  }
  // The whole grid has been tried, so the best value is repeated.
  return value_at(b);
}

}  // namespace qmx::core::opt

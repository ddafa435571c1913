// What the elimination methods share: the step-count check, and the candidate loop of
// biPLS (over intervals) and BVE (over columns), in which every item of the active set is
// left out in turn, the rest scored, and the removal with the lowest score chosen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core::selection {

// A step count of at least 1.
inline qmx_status_t check_n_steps(Context& ctx, int n_steps) {
  if (n_steps >= 1) return QMX_STATUS_OK;
  ctx.set_errorf("n_steps must be >= 1; got %d", n_steps);
  return QMX_STATUS_INVALID_ARGUMENT;
}

struct Removal {
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t position = kNone;  // in the active set
  double rmse = std::numeric_limits<double>::infinity();

  bool found() const noexcept { return position != kNone; }
};

// Candidates are tried in ascending item order, so of equal scores the lower item stays
// chosen. A NaN is never chosen; +infinity only as the first choice, and only when
// `take_infinite` allows it. `score(position, candidate, rmse)` returns a status; the
// candidate is `active` without its item at `position`, order kept.
template <class Score>
qmx_status_t choose_removal(const std::vector<int64_t>& active, bool take_infinite, std::vector<int64_t>& candidate,
                            Score&& score, Removal& chosen) {
  chosen = Removal{};
  candidate.assign(active.begin() + (active.empty() ? 0 : 1), active.end());
  for (size_t j = 0; j < active.size(); ++j) {
    // Leaving out item j instead of item j - 1 puts item j - 1 back at its place.
    if (j > 0) candidate[j - 1] = active[j - 1];
    double rmse = 0.0;
    if (const qmx_status_t s = score(j, candidate, rmse); s != QMX_STATUS_OK) return s;
    if (rmse < chosen.rmse || (take_infinite && !chosen.found() && rmse == chosen.rmse)) chosen = {j, rmse};
  }
  return QMX_STATUS_OK;
}

}  // namespace qmx::core::selection

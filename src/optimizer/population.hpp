// What the population samplers (GA, PSO, CMA-ES) share: generations of consecutive trial ids,
// scored from the trial list, and the rule that a new generation waits for the current one.
#pragma once

#include <cstdint>
#include <limits>

#include "optimizer/optimizer.hpp"

namespace qmx::core::opt {

// The score every unscored member gets: +inf when minimizing, -inf when maximizing.
inline double worst_score(const Optimizer& opt) noexcept {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  return opt.direction() == QMX_OPT_DIRECTION_MAXIMIZE ? -kInf : kInf;
}

// The value of the trial with this id when it completed with one; otherwise the worst score
// (running, pruned, failed, cancelled or missing).
inline double member_score(const Optimizer& opt, int64_t id) noexcept {
  const Trial* t = opt.find(id);
  return t != nullptr && t->status == QMX_TRIAL_COMPLETED && t->has_value ? t->value : worst_score(opt);
}

// Asking for `id` would start the generation after [start, start + size) while some of its
// trials still run.
inline bool generation_pending(const Optimizer& opt, int64_t start, int64_t size, int64_t id) noexcept {
  return start >= 0 && id >= start + size && opt.resolved_in_range(start, size) < size;
}

}  // namespace qmx::core::opt

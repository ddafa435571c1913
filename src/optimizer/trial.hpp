// The trial record: one configuration handed out by ask, with everything reported about it.
// The C handle qmx_trial_s is this record itself; the optimizer owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "virazo/optimizer.h"

namespace qmx::core::opt {

struct TrialParam {
  double value = 0.0;
  int32_t category_index = -1;  // the chosen choice of a categorical or ordinal parameter
  std::string label;            // the chosen label; empty for numeric parameters
  bool active = true;           // cleared when a condition switches the parameter off
};

struct TrialError {
  std::string code;
  std::string message;
  bool retryable = false;
};

struct IntermediateReport {
  int32_t step = 0;
  double value = 0.0;
};

}  // namespace qmx::core::opt

struct qmx_trial_s {
  int64_t id = 0;
  // In search-space order; a sorted tuple appears as name#0, name#1, ...
  std::vector<std::pair<std::string, qmx::core::opt::TrialParam>> params;
  uint32_t status = QMX_TRIAL_RUNNING;
  double value = 0.0;
  bool has_value = false;
  double duration = 0.0;  // seconds from ask to the terminal event
  int32_t rung = 0;       // step of the latest accepted intermediate report
  std::vector<qmx::core::opt::IntermediateReport> intermediate;  // ascending steps
  std::string error_code;
  std::string error_message;
  bool error_retryable = false;
  bool has_error = false;
  bool pruned_by_pruner = false;
  int64_t ask_sequence = -1;
  std::vector<int64_t> intermediate_sequence;  // one per accepted report
  int64_t terminal_sequence = -1;
  int64_t started_at = 0;  // steady clock at ask, in nanoseconds

  // The first entry named `name`, or null.
  qmx::core::opt::TrialParam* find(std::string_view name) noexcept {
    for (auto& [n, p] : params) {
      if (n == name) return &p;
    }
    return nullptr;
  }
  const qmx::core::opt::TrialParam* find(std::string_view name) const noexcept {
    return const_cast<qmx_trial_s*>(this)->find(name);
  }
};

namespace qmx::core::opt {
using Trial = ::qmx_trial_s;
// Trials in ask order; each stays at its address for the optimizer's lifetime.
using TrialList = std::vector<std::unique_ptr<Trial>>;
}  // namespace qmx::core::opt

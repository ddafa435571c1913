// The search space: the parameters an optimizer tunes, with their domains, and the
// constraints between them. The C handle qmx_search_space_s is this record itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "virazo/optimizer.h"

namespace qmx::core::opt {

// 2^53: the largest magnitude up to which every integer is a double.
inline constexpr double kExactIntegerLimit = 9007199254740992.0;

// A sorted tuple expands into this many trial entries at most; a checkpoint holds no more.
inline constexpr int32_t kMaxTupleLength = 100000;

struct ParamSpec {
  std::string name;  // unique, not empty, never contains '#'
  uint32_t kind = QMX_PARAM_INT;
  double low = 0.0;
  double high = 0.0;
  double step = 0.0;
  bool integer = false;  // kinds 0 and 2
  bool log = false;      // kinds 2 and 3
  uint32_t category_type = QMX_CATEGORY_STRING;
  std::vector<std::string> labels;  // kinds 4 and 5: one per choice
  std::vector<double> values;       // kinds 4 and 5: one per choice
  int32_t tuple_length = 0;
  bool tuple_integer = false;
  // Condition linkage, recorded by the builder from the conditions on this parameter.
  std::string parent;
  std::vector<std::string> parent_labels;
  bool active_when_in = true;
};

struct Constraint {
  uint32_t kind = QMX_CONSTRAINT_MUTEX;
  std::vector<std::string> params;  // referenced parameter names
  std::vector<std::string> labels;  // one per reference; empty matches any value
};

inline bool is_hard_constraint(uint32_t kind) noexcept { return kind <= QMX_CONSTRAINT_EXCLUDES; }
inline bool is_condition(uint32_t kind) noexcept {
  return kind == QMX_CONDITION_ACTIVE_IF_IN || kind == QMX_CONDITION_ACTIVE_IF_NOT_IN;
}
inline bool is_numeric_kind(uint32_t kind) noexcept { return kind <= QMX_PARAM_LOG_FLOAT; }
inline bool is_choice_kind(uint32_t kind) noexcept {
  return kind == QMX_PARAM_CATEGORICAL || kind == QMX_PARAM_ORDINAL;
}

// Name of element `index` of a sorted tuple in a trial: name#index.
std::string tuple_entry_name(const std::string& name, int64_t index);

}  // namespace qmx::core::opt

struct qmx_search_space_s {
  std::vector<qmx::core::opt::ParamSpec> params;
  std::vector<qmx::core::opt::Constraint> constraints;

  // The parameter whose name equals `name` byte for byte (the first one), or null.
  qmx::core::opt::ParamSpec* find(const std::string& name);
  const qmx::core::opt::ParamSpec* find(const std::string& name) const;

  // 0 when the space is usable with `sampler` (a qmx_sampler_kind_t); otherwise 1 or 10 with
  // the first failure's reason in `message` (emptied first, when given).
  qmx_status_t validate(uint32_t sampler, std::string* message = nullptr) const;
};

namespace qmx::core::opt {
using SearchSpace = ::qmx_search_space_s;
}  // namespace qmx::core::opt

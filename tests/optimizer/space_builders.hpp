// Small builders of search spaces for the optimizer tests, filling ParamSpec as the C
// interface's add calls do.
#pragma once

#include <string>
#include <vector>

#include "optimizer/search_space.hpp"

namespace qmx::core::opt::test {

// A step above zero puts the values on a grid starting at `low`. The unit mapping tests pass a
// step of 0 for an integer range without a grid.
inline ParamSpec int_param(std::string name, double low, double high, double step = 1) {
  ParamSpec p;
  p.name = std::move(name);
  p.kind = QMX_PARAM_INT;
  p.low = low;
  p.high = high;
  p.step = step;
  p.integer = true;
  return p;
}

// Starts from int_param, so `integer` and the step of 1 stay set while the kind and the log flag
// change.
inline ParamSpec log_int_param(std::string name, double low, double high) {
  ParamSpec p = int_param(std::move(name), low, high, 1);
  p.kind = QMX_PARAM_LOG_INT;
  p.log = true;
  return p;
}

// The default step of 0 means a continuous range: the unit 0.25 on -1..3 maps to -1 + 0.25 * 4 =
// 0.
inline ParamSpec float_param(std::string name, double low, double high, double step = 0) {
  ParamSpec p;
  p.name = std::move(name);
  p.kind = QMX_PARAM_FLOAT;
  p.low = low;
  p.high = high;
  p.step = step;
  return p;
}

inline ParamSpec log_float_param(std::string name, double low, double high) {
  ParamSpec p = float_param(std::move(name), low, high);
  p.kind = QMX_PARAM_LOG_FLOAT;
  p.log = true;
  return p;
}

// String choices: value i for label i.
inline ParamSpec categorical(std::string name, std::vector<std::string> labels) {
  ParamSpec p;
  p.name = std::move(name);
  p.kind = QMX_PARAM_CATEGORICAL;
  p.category_type = QMX_CATEGORY_STRING;
  // Reads the size of `labels`, so it must run before the move below empties them.
  for (size_t i = 0; i < labels.size(); ++i) p.values.push_back(static_cast<double>(i));
  p.labels = std::move(labels);
  return p;
}

inline ParamSpec categorical_typed(std::string name, uint32_t type, std::vector<std::string> labels,
                                   std::vector<double> values) {
  ParamSpec p;
  p.name = std::move(name);
  p.kind = QMX_PARAM_CATEGORICAL;
  p.category_type = type;
  p.labels = std::move(labels);
  p.values = std::move(values);
  return p;
}

inline ParamSpec ordinal(std::string name, std::vector<double> values, std::vector<std::string> labels) {
  ParamSpec p;
  p.name = std::move(name);
  p.kind = QMX_PARAM_ORDINAL;
  p.values = std::move(values);
  p.labels = std::move(labels);
  return p;
}

inline ParamSpec sorted_tuple(std::string name, int32_t length, double low, double high, bool integer = false) {
  ParamSpec p;
  p.name = std::move(name);
  p.kind = QMX_PARAM_SORTED_TUPLE;
  p.tuple_length = length;
  p.low = low;
  p.high = high;
  // Integer elements have their own flag, and `integer` keeps its default. The ternary tests rely
  // on such a tuple not counting as an integer parameter.
  p.tuple_integer = integer;
  return p;
}

inline Constraint constraint(uint32_t kind, std::vector<std::string> params, std::vector<std::string> labels) {
  Constraint c;
  c.kind = kind;
  c.params = std::move(params);
  c.labels = std::move(labels);
  return c;
}

// Appends the condition "child is active when parent's label is (not) `label`" and records it
// in the child the way the builder does for a child's first parent and kind.
inline void add_condition(SearchSpace& space, size_t child, const std::string& parent, const std::string& label,
                          uint32_t kind = QMX_CONDITION_ACTIVE_IF_IN) {
  // `child` must index an existing parameter. The reference stays valid to the end because
  // `constraints` grows here, not `params`.
  ParamSpec& c = space.params[child];
  const bool when_in = kind == QMX_CONDITION_ACTIVE_IF_IN;
  // A further label of the same parent and kind joins the list. A condition with another parent or
  // kind leaves the child's record alone and lives only in the constraint appended below.
  if (c.parent.empty() || (c.parent == parent && c.active_when_in == when_in)) {
    c.parent = parent;
    c.active_when_in = when_in;
    c.parent_labels.push_back(label);
  }
  space.constraints.push_back(constraint(kind, {c.name, parent}, {"", label}));
}

}  // namespace qmx::core::opt::test

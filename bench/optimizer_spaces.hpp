// Search-space parameters for the optimizer benchmarks, filled as the C interface's add calls
// fill them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "optimizer/search_space.hpp"

namespace bench {

// An integer, floating, log-integer or log-floating parameter.
inline qmx::core::opt::ParamSpec numeric(std::string name, uint32_t kind, double low, double high, double step) {
  qmx::core::opt::ParamSpec p;
  p.name = std::move(name);
  p.kind = kind;
  p.low = low;
  p.high = high;
  p.step = step;
  p.integer = kind == QMX_PARAM_INT || kind == QMX_PARAM_LOG_INT;
  p.log = kind == QMX_PARAM_LOG_INT || kind == QMX_PARAM_LOG_FLOAT;
  return p;
}

// A categorical or ordinal parameter whose choices are whole numbers labelled by their text.
inline qmx::core::opt::ParamSpec choices(std::string name, uint32_t kind, std::vector<double> values) {
  qmx::core::opt::ParamSpec p;
  p.name = std::move(name);
  p.kind = kind;
  for (const double v : values) p.labels.push_back(std::to_string(static_cast<int64_t>(v)));
  p.values = std::move(values);
  return p;
}

}  // namespace bench

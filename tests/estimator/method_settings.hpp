// Parameter settings by name and smooth test spectra, without GoogleTest, so that the fuzz
// seed generator builds the same estimators as the tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "estimator/registry.hpp"
#include "virazo/estimator.h"

namespace estimator_test {

// One parameter value: a number for int, bool and double parameters, a choice text for
// an enumeration, a list for an array.
struct Setting {
  const char* name;
  double number = 0;
  const char* choice = nullptr;
  std::vector<double> values = {};
};
using Settings = std::vector<Setting>;

// A double-array setting.
inline Setting doubles(const char* name, std::vector<double> values) { return Setting{name, 0, nullptr, values}; }
// An int-array setting (whole values).
inline Setting ints(const char* name, std::vector<double> values) { return Setting{name, 0, nullptr, values}; }

// Sets one value through the exported setter of the parameter's type; 1 for a name the
// row does not hold.
inline qmx_status_t set_one(qmx_params_s* params, const Setting& s) {
  const int32_t i = qmx::estimator::param_index(*params->spec, s.name);
  if (i < 0) return QMX_STATUS_INVALID_ARGUMENT;
  switch (params->spec->params[i].type) {
    case QMX_METHOD_PARAM_DOUBLE:
      return qmx_params_set_double(params, s.name, s.number);
    case QMX_METHOD_PARAM_BOOL:
      return qmx_params_set_bool(params, s.name, static_cast<int32_t>(s.number));
    case QMX_METHOD_PARAM_ENUM:
      return qmx_params_set_enum(params, s.name, s.choice);
    case QMX_METHOD_PARAM_DOUBLE_ARRAY:
      return qmx_params_set_double_array(params, s.name, s.values.data(), static_cast<int64_t>(s.values.size()));
    case QMX_METHOD_PARAM_INT_ARRAY: {
      const std::vector<int64_t> whole(s.values.begin(), s.values.end());
      return qmx_params_set_int_array(params, s.name, whole.data(), static_cast<int64_t>(whole.size()));
    }
    default:
      return qmx_params_set_int(params, s.name, static_cast<int64_t>(s.number));
  }
}

// Smooth positive spectra in (0.1, 0.9) with a peak that moves from row to row: valid
// input for every conversion and baseline method.
inline std::vector<double> spectra(int64_t rows, int64_t cols) {
  std::vector<double> X(static_cast<size_t>(rows * cols));
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) {
      const double t = static_cast<double>(j) / static_cast<double>(cols > 1 ? cols - 1 : 1);
      const double centre = 0.3 + 0.08 * static_cast<double>(i);
      const double peak = 0.35 * std::exp(-(t - centre) * (t - centre) / 0.004);
      X[static_cast<size_t>(i * cols + j)] = 0.15 + 0.2 * t + 0.05 * std::sin(7.0 * t + i) + peak;
    }
  }
  return X;
}

}  // namespace estimator_test

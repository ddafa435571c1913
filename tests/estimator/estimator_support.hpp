// Shared helpers of the estimator tests: parameter sets from short lists of settings,
// estimators by id, fit-input records and matrix views.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "estimator/registry.hpp"
#include "virazo/estimator.h"

namespace estimator_test {

// One parameter value: a number for int, bool and double parameters, a choice text for
// an enumeration.
struct Setting {
  const char* name;
  double number = 0;
  const char* choice = nullptr;
};
using Settings = std::vector<Setting>;

struct ParamsDeleter {
  void operator()(qmx_params_s* p) const noexcept { qmx_params_destroy(p); }
};
struct EstimatorDeleter {
  void operator()(qmx_estimator_s* e) const noexcept { qmx_estimator_destroy(e); }
};
using ParamsPtr = std::unique_ptr<qmx_params_s, ParamsDeleter>;
using EstimatorPtr = std::unique_ptr<qmx_estimator_s, EstimatorDeleter>;

inline int32_t index_of(const char* method_id) {
  const int32_t index = qmx::estimator::method_index(method_id);
  EXPECT_GE(index, 0) << method_id;
  return index;
}

// Sets each value through the exported setter of the parameter's type.
inline void apply(qmx_params_s* params, const Settings& settings) {
  for (const Setting& s : settings) {
    const int32_t i = qmx::estimator::param_index(*params->spec, s.name);
    ASSERT_GE(i, 0) << s.name;
    qmx_status_t status = QMX_STATUS_OK;
    switch (params->spec->params[i].type) {
      case QMX_METHOD_PARAM_DOUBLE:
        status = qmx_params_set_double(params, s.name, s.number);
        break;
      case QMX_METHOD_PARAM_BOOL:
        status = qmx_params_set_bool(params, s.name, static_cast<int32_t>(s.number));
        break;
      case QMX_METHOD_PARAM_ENUM:
        status = qmx_params_set_enum(params, s.name, s.choice);
        break;
      default:
        status = qmx_params_set_int(params, s.name, static_cast<int64_t>(s.number));
        break;
    }
    ASSERT_EQ(status, QMX_STATUS_OK) << s.name;
  }
}

inline ParamsPtr make_params(const char* method_id, const Settings& settings = {}) {
  qmx_params_s* raw = nullptr;
  EXPECT_EQ(qmx_params_create(nullptr, index_of(method_id), &raw), QMX_STATUS_OK) << method_id;
  ParamsPtr params(raw);
  if (params) apply(params.get(), settings);
  return params;
}

inline EstimatorPtr make_estimator(const char* method_id, const Settings& settings = {}) {
  const ParamsPtr params = make_params(method_id, settings);
  qmx_estimator_s* raw = nullptr;
  qmx_context_s ctx;
  EXPECT_EQ(qmx_estimator_create(&ctx, method_id, params.get(), &raw), QMX_STATUS_OK) << method_id << ": " << ctx.error;
  return EstimatorPtr(raw);
}

inline qmx_matrix_view_t rowmajor(const double* data, int64_t rows, int64_t cols,
                                  qmx_dtype_t dtype = QMX_DTYPE_F64) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols, 1, dtype, 0};
}

inline qmx_fit_inputs_v1_t inputs_for(const qmx_matrix_view_t* X) {
  qmx_fit_inputs_v1_t in{};
  in.struct_size = sizeof in;
  in.X = X;
  return in;
}

// Fits on a matrix of `cols` columns (values from `fill`) and returns the status.
inline qmx_status_t fit_on(qmx_context_s* ctx, qmx_estimator_s* est, const std::vector<double>& X, int64_t rows,
                           int64_t cols) {
  const qmx_matrix_view_t view = rowmajor(X.data(), rows, cols);
  const qmx_fit_inputs_v1_t in = inputs_for(&view);
  return qmx_estimator_fit(ctx, est, &in);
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

inline std::string error_of(const qmx_context_s& ctx) { return ctx.error; }

}  // namespace estimator_test

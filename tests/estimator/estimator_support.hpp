// Shared helpers of the estimator tests: parameter sets from short lists of settings,
// estimators by id, fit-input records and matrix views.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "estimator/registry.hpp"
#include "method_settings.hpp"
#include "virazo/estimator.h"

namespace estimator_test {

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
  for (const Setting& s : settings) ASSERT_EQ(set_one(params, s), QMX_STATUS_OK) << s.name;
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

inline std::string error_of(const qmx_context_s& ctx) { return ctx.error; }

// export_size, then export_to_buffer into exactly that many bytes (no training rows).
inline std::vector<uint8_t> export_bytes(const qmx_estimator_s* est) {
  qmx_context_s ctx;
  uint64_t size = 0, written = 0;
  EXPECT_EQ(qmx_estimator_export_size(&ctx, est, 0, &size), QMX_STATUS_OK) << ctx.error;
  std::vector<uint8_t> bytes(size);
  EXPECT_EQ(qmx_estimator_export_to_buffer(&ctx, est, 0, bytes.data(), size, &written), QMX_STATUS_OK) << ctx.error;
  return bytes;
}

// Imports `bytes`: with a `refusal` message, 1 with that message and the out-pointer (set to
// garbage first) cleared; else 0 and the estimator.
inline EstimatorPtr import_expecting(const std::vector<uint8_t>& bytes, const char* refusal) {
  qmx_context_s ctx;
  qmx_estimator_s* raw = reinterpret_cast<qmx_estimator_s*>(&ctx);
  const qmx_status_t status = qmx_estimator_import_from_buffer(&ctx, bytes.data(), bytes.size(), &raw);
  if (refusal != nullptr) {
    EXPECT_EQ(status, QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, refusal);
    EXPECT_EQ(raw, nullptr);
  } else {
    EXPECT_EQ(status, QMX_STATUS_OK) << ctx.error;
  }
  return EstimatorPtr(status == QMX_STATUS_OK ? raw : nullptr);
}

}  // namespace estimator_test

// Helpers of the model-adapter tests: calibration data with one or more targets, fit-input
// records over it, adapters made by a row's factory, and the estimator's predictions,
// transforms, exports and imports as plain vectors.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_cursor.hpp"
#include "core/context.hpp"
#include "core/fnv1a.hpp"
#include "estimator/adapter.hpp"
#include "estimator/model_adapter.hpp"
#include "estimator/registry.hpp"
#include "estimator_support.hpp"
#include "rng/splitmix64.hpp"
#include "virazo.h"

namespace model_test {

using estimator_test::EstimatorPtr;
using estimator_test::ParamsPtr;
using estimator_test::rowmajor;
using Bytes = std::vector<uint8_t>;

// The rows whose adapters fit a model with latent scores, and the rows whose fit is a
// method result turned into a linear predictor.
inline constexpr const char* kModelFitRows[] = {"models.pls.pls_regression", "models.pls.pls_fit_simple",
                                                "models.pls.pcr", "models.specialized.recursive"};
inline constexpr const char* kAffineRows[] = {
    "models.pls.cppls",           "models.regularized.robust_pls",    "models.regularized.ridge_pls",
    "models.regularized.continuum_regression", "models.regularized.ridge", "models.sparse.sparse_simpls",
    "models.sparse.fused_sparse_pls", "models.sparse.group_sparse_pls", "models.regularized.weighted_pls",
    "models.multiblock.o2pls",    "models.multiblock.mir_pls",        "models.multiblock.mb_pls",
    "models.specialized.ecr",     "models.specialized.tensor_pls",    "models.transfer.di_pls",
    "models.multiblock.so_pls",   "models.multiblock.rosa",           "models.ensembles.bagging_pls",
    "models.ensembles.boosting_pls", "models.ensembles.random_subspace_pls"};

struct Data {
  int64_t rows = 0, cols = 0, q = 0;
  std::vector<double> X, Y;

  qmx_matrix_view_t x_view() const { return rowmajor(X.data(), rows, cols); }
  qmx_matrix_view_t y_view() const { return rowmajor(Y.data(), rows, q); }
};

// Noisy band spectra: three bands whose heights vary from row to row, a small random
// wobble that gives X full rank, and q targets linear in the band heights with their own
// noise, so that a few latent components describe them.
inline Data make_data(int64_t rows, int64_t cols, int64_t q = 1, uint64_t seed = 56) {
  qmx::rng::SplitMix64 rng(seed);
  Data d{rows, cols, q, std::vector<double>(static_cast<size_t>(rows * cols)),
         std::vector<double>(static_cast<size_t>(rows * q))};
  for (int64_t i = 0; i < rows; ++i) {
    double h[3];
    for (double& v : h) v = 0.2 + rng.next_double();
    for (int64_t j = 0; j < cols; ++j) {
      const double t = static_cast<double>(j) / static_cast<double>(cols > 1 ? cols - 1 : 1);
      double x = 0.1 + 0.05 * t + 0.02 * (rng.next_double() - 0.5);
      for (int b = 0; b < 3; ++b) x += h[b] * std::exp(-(t - 0.2 - 0.3 * b) * (t - 0.2 - 0.3 * b) / 0.01);
      d.X[i * cols + j] = x;
    }
    for (int64_t m = 0; m < q; ++m) {
      d.Y[i * q + m] = (1.0 + m) * h[0] - (0.5 + 0.3 * m) * h[1] + 0.2 * h[2] + 2.0 * m + 0.01 * rng.next_double();
    }
  }
  return d;
}

// A fit-input record over `d` (X and y); the record points into this object, which must
// stay where it is.
struct Inputs {
  qmx_matrix_view_t X, y;
  qmx_fit_inputs_v1_t record{};

  explicit Inputs(const Data& d) : X(d.x_view()), y(d.y_view()) {
    record.struct_size = sizeof record;
    record.X = &X;
    record.y = &y;
  }
  Inputs(const Inputs&) = delete;
  Inputs& operator=(const Inputs&) = delete;
};

// The normalized form an adapter's fit receives, for fits called without the estimator.
inline qmx::estimator::FitInputs fit_inputs(const Inputs& in) {
  qmx::estimator::FitInputs f;
  f.X = &in.X;
  f.y = &in.y;
  return f;
}

inline std::unique_ptr<qmx::estimator::Adapter> make_adapter(const char* method_id) {
  const qmx::estimator::MethodSpec& row = qmx::estimator::kMethods[estimator_test::index_of(method_id)];
  return row.make(row);
}

inline const qmx::estimator::ModelAdapter& as_model(const qmx::estimator::Adapter& a) {
  return dynamic_cast<const qmx::estimator::ModelAdapter&>(a);
}

// Creates and fits; null (with a test failure) when either step fails.
inline EstimatorPtr fitted(const char* method_id, const estimator_test::Settings& settings, const Inputs& in) {
  EstimatorPtr est = estimator_test::make_estimator(method_id, settings);
  if (!est) return est;
  qmx_context_s ctx;
  const qmx_status_t s = qmx_estimator_fit(&ctx, est.get(), &in.record);
  EXPECT_EQ(s, QMX_STATUS_OK) << method_id << ": " << ctx.error;
  if (s != QMX_STATUS_OK) est.reset();
  return est;
}

// The output of one matrix operation of `est` on the rows of `d`, `width` columns wide.
template <class Operation>
std::vector<double> run(const qmx_estimator_s* est, const Data& d, int64_t width, Operation operation) {
  std::vector<double> out(static_cast<size_t>(d.rows * width), -1.0);
  qmx_context_s ctx;
  const qmx_matrix_view_t x = d.x_view(), o = rowmajor(out.data(), d.rows, width);
  EXPECT_EQ(operation(&ctx, est, &x, &o), QMX_STATUS_OK) << ctx.error;
  return out;
}

inline std::vector<double> predict(const qmx_estimator_s* est, const Data& d) {
  int64_t q = 0;
  EXPECT_EQ(qmx_estimator_n_outputs(est, &q), QMX_STATUS_OK);
  return run(est, d, q, qmx_estimator_predict);
}

inline std::vector<double> transform(const qmx_estimator_s* est, const Data& d) {
  int64_t k = 0;
  EXPECT_EQ(qmx_estimator_transform_cols(est, &k), QMX_STATUS_OK);
  return run(est, d, k, qmx_estimator_transform);
}

inline Bytes export_bytes(const qmx_estimator_s* est) {
  qmx_context_s ctx;
  uint64_t size = 0;
  EXPECT_EQ(qmx_estimator_export_size(&ctx, est, 0, &size), QMX_STATUS_OK) << ctx.error;
  Bytes bytes(size);
  uint64_t written = 0;
  EXPECT_EQ(qmx_estimator_export_to_buffer(&ctx, est, 0, bytes.data(), size, &written), QMX_STATUS_OK) << ctx.error;
  return bytes;
}

// Imports `bytes`; the status and the context's message come back through the pointers.
inline EstimatorPtr import_bytes(const Bytes& bytes, qmx_status_t* status = nullptr, std::string* message = nullptr) {
  qmx_context_s ctx;
  qmx_estimator_s* est = nullptr;
  const qmx_status_t s = qmx_estimator_import_from_buffer(&ctx, bytes.data(), bytes.size(), &est);
  if (status != nullptr) *status = s;
  if (message != nullptr) *message = ctx.error;
  return EstimatorPtr(est);
}

// Bit-for-bit equality of two double vectors.
inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// A version-2 model buffer made from a version-1 one: the SNV + Savitzky-Golay recipe of
// the given window and degree appended after the format's table (not by the library's
// writer) and the trailer recomputed.
inline Bytes with_recipe(Bytes model, int32_t window, int32_t degree) {
  Bytes recipe(84);
  uint8_t* p = recipe.data();
  const auto u32 = [&p](uint32_t w) {
    qmx::core::store_le32(p, w);
    p += 4;
  };
  const auto f64 = [&p](double v) {
    qmx::core::store_le64(p, qmx::core::double_bits(v));
    p += 8;
  };
  for (const uint32_t w : {2u, 4u, 0u, 8u, 4u}) u32(w);
  for (const double v : {static_cast<double>(window), static_cast<double>(degree), 0.0, 1.0}) f64(v);
  for (const uint32_t w : {1u, 1u, 1u, 1u, 0u, 4u}) u32(w);
  f64(0.0);
  model[4] = 2;  // the format version
  model.insert(model.end() - 8, recipe.begin(), recipe.end());
  qmx::core::store_le64(model.data() + model.size() - 8, qmx::core::fnv1a64(model.data(), model.size() - 8));
  return model;
}

struct ModelDeleter {
  void operator()(qmx_model_s* m) const noexcept { qmx_model_destroy(m); }
};
struct ConfigDeleter {
  void operator()(qmx_config_s* c) const noexcept { qmx_config_destroy(c); }
};
struct ResultDeleter {
  void operator()(qmx_method_result_s* r) const noexcept { qmx_method_result_destroy(r); }
};
using ModelPtr = std::unique_ptr<qmx_model_s, ModelDeleter>;
using ConfigPtr = std::unique_ptr<qmx_config_s, ConfigDeleter>;
using ResultPtr = std::unique_ptr<qmx_method_result_s, ResultDeleter>;

inline ConfigPtr make_config() {
  qmx_config_s* raw = nullptr;
  EXPECT_EQ(qmx_config_create(&raw), QMX_STATUS_OK);
  return ConfigPtr(raw);
}

}  // namespace model_test

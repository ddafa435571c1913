// Shared pieces of the method-result fit tests: a small calibration set with views over
// it, and readers of container entries that fail the test when an entry is missing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/method_result.hpp"
#include "rng/splitmix64.hpp"
#include "virazo.h"

namespace capi_test {

inline qmx_matrix_view_t rowmajor(const double* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols > 0 ? cols : 1, 1, QMX_DTYPE_F64, 0};
}

// n rows of p smooth, correlated features (three latent factors plus noise) and q targets
// linear in the factors plus noise: well-conditioned enough for every fit here.
struct Data {
  int64_t n, p, q;
  std::vector<double> X, Y;
  qmx_matrix_view_t Xv() const { return rowmajor(X.data(), n, p); }
  qmx_matrix_view_t Yv() const { return rowmajor(Y.data(), n, q); }
  // Columns [first, first + cols) of X, read through X's own row stride.
  qmx_matrix_view_t columns(int64_t first, int64_t cols) const {
    return qmx_matrix_view_t{const_cast<double*>(X.data() + first), n, cols, p, 1, QMX_DTYPE_F64, 0};
  }
};

inline Data make_data(int64_t n, int64_t p, int64_t q, uint64_t seed) {
  qmx::rng::SplitMix64 rng(seed);
  Data d{n, p, q, std::vector<double>(static_cast<size_t>(n * p)), std::vector<double>(static_cast<size_t>(n * q))};
  std::vector<double> loadings(static_cast<size_t>(3 * p)), y_weights(static_cast<size_t>(3 * q));
  for (double& v : loadings) v = 2.0 * rng.next_double() - 1.0;
  for (double& v : y_weights) v = 2.0 * rng.next_double() - 1.0;
  for (int64_t i = 0; i < n; ++i) {
    double f[3];
    for (double& v : f) v = 2.0 * rng.next_double() - 1.0;
    for (int64_t j = 0; j < p; ++j) {
      double s = 0.05 * (rng.next_double() - 0.5) + 0.1 * static_cast<double>(j);
      for (int a = 0; a < 3; ++a) s += f[a] * loadings[a * p + j];
      d.X[i * p + j] = s;
    }
    for (int64_t m = 0; m < q; ++m) {
      double s = 0.05 * (rng.next_double() - 0.5) + 1.0;
      for (int a = 0; a < 3; ++a) s += f[a] * y_weights[a * q + m];
      d.Y[i * q + m] = s;
    }
  }
  return d;
}

// A one-target calibration set with a fresh context and a configuration asking for
// n_components; each test suite picks its sizes.
class FitTest : public ::testing::Test {
 protected:
  FitTest(int64_t n, int64_t p, uint64_t seed, int32_t n_components) : data(make_data(n, p, 1, seed)) {
    config.n_components = n_components;
  }
  Data data;
  qmx_matrix_view_t X = data.Xv(), Y = data.Yv();
  qmx::core::Context ctx;
  qmx::core::Config config;
};

// The frame's opening answers, shared by every family's table of entries: `call(args, out)`
// runs one entry, `args.without(slot)` nulls one of its pointers.
inline qmx_method_result_s* const kSentinel = reinterpret_cast<qmx_method_result_s*>(uintptr_t{0x1});

template <class Call, class Args>
void expect_null_context_clears_out(const Call& call, Args a) {
  a.ctx = nullptr;
  qmx_method_result_s* out = kSentinel;
  EXPECT_EQ(call(a, &out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(out, nullptr);
}

template <class Call, class Args, class Slots>
void expect_each_pointer_named(qmx::core::Context& ctx, const char* name, const Slots& slots, const Call& call,
                               const Args& args) {
  const std::string message = std::string("null pointer in ") + name;
  for (const auto s : slots) {
    ctx.clear_error();
    qmx_method_result_s* out = kSentinel;
    EXPECT_EQ(call(args.without(s), &out), QMX_STATUS_NULL_POINTER) << "slot " << s;
    EXPECT_EQ(out, nullptr) << "slot " << s;
    EXPECT_EQ(ctx.error, message) << "slot " << s;
  }
}

// A refusal of the wrapped call keeps its status and text and leaves no container.
template <class Call, class Args>
void expect_refusal_passes_through(const qmx::core::Context& ctx, qmx_status_t status, const char* message,
                                   const Call& call, const Args& args) {
  qmx_method_result_s* out = kSentinel;
  EXPECT_EQ(call(args, &out), status);
  EXPECT_EQ(out, nullptr);
  EXPECT_STREQ(ctx.error, message);
  if (out != kSentinel) qmx_method_result_destroy(out);
}

// A double matrix entry read through the public getter.
struct Matrix {
  const double* data = nullptr;
  int64_t rows = 0, cols = 0;
  std::vector<double> values() const {
    return data == nullptr ? std::vector<double>{} : std::vector<double>(data, data + rows * cols);
  }
};

inline Matrix matrix(const qmx_method_result_s* r, const std::string& name) {
  Matrix m;
  EXPECT_EQ(qmx_method_result_get_double_matrix(r, name.c_str(), &m.data, &m.rows, &m.cols), QMX_STATUS_OK) << name;
  return m;
}

inline double scalar(const qmx_method_result_s* r, const char* name) {
  double v = -1.0;
  EXPECT_EQ(qmx_method_result_get_scalar(r, name, &v), QMX_STATUS_OK) << name;
  return v;
}

// An int32 vector entry read through the public getter.
inline std::vector<int32_t> int_vector(const qmx_method_result_s* r, const char* name) {
  const int32_t* data = nullptr;
  int32_t n = -1;
  EXPECT_EQ(qmx_method_result_get_int_vector(r, name, &data, &n), QMX_STATUS_OK) << name;
  return data == nullptr ? std::vector<int32_t>{} : std::vector<int32_t>(data, data + n);
}

// A double matrix entry holding exactly `values` with shape rows x cols.
inline void expect_matrix(const qmx_method_result_s* r, const char* name, const std::vector<double>& values,
                          int64_t rows, int64_t cols) {
  const Matrix m = matrix(r, name);
  EXPECT_EQ(m.rows, rows) << name;
  EXPECT_EQ(m.cols, cols) << name;
  EXPECT_EQ(m.values(), values) << name;
}

inline bool has_entry(const qmx_method_result_s* r, const char* name) {
  return r->double_matrices.count(name) + r->scalars.count(name) + r->int_vectors.count(name) +
             r->int64_vectors.count(name) >
         0;
}

// Every entry's name and kind, through the public enumeration.
inline std::map<std::string, qmx_method_result_entry_kind_t> entry_kinds(const qmx_method_result_s* r) {
  std::map<std::string, qmx_method_result_entry_kind_t> out;
  int32_t count = 0;
  EXPECT_EQ(qmx_method_result_entry_count(r, &count), QMX_STATUS_OK);
  for (int32_t e = 0; e < count; ++e) {
    const char* name = nullptr;
    qmx_method_result_entry_kind_t kind{};
    EXPECT_EQ(qmx_method_result_entry(r, e, &name, &kind), QMX_STATUS_OK);
    if (name != nullptr) out[name] = kind;
  }
  return out;
}

// Every double matrix has a recorded shape whose rows x cols is its value count.
inline void expect_shapes_hold_values(const qmx_method_result_s* r, const char* what) {
  for (const auto& [entry, kind] : entry_kinds(r)) {
    if (kind != QMX_METHOD_RESULT_DOUBLE_MATRIX) continue;
    const char* name = entry.c_str();
    EXPECT_EQ(r->shapes.count(name), 1u) << what << ": " << name << " has no shape";
    const Matrix m = matrix(r, name);
    EXPECT_GE(m.rows, 0) << what << ": " << name;
    EXPECT_GE(m.cols, 0) << what << ": " << name;
    EXPECT_EQ(static_cast<size_t>(m.rows * m.cols), r->double_matrices.at(name).size()) << what << ": " << name;
  }
}

// y_mean + (X - x_mean) * coefficients from the container's own entries, each sum started
// at the mean and taken in feature order.
inline std::vector<double> recompute_affine(const qmx_method_result_s* r, const qmx_matrix_view_t& X) {
  const Matrix B = matrix(r, "coefficients"), xm = matrix(r, "x_mean"), ym = matrix(r, "y_mean");
  const int64_t p = B.rows, q = B.cols;
  std::vector<double> out(static_cast<size_t>(X.rows * q));
  for (int64_t i = 0; i < X.rows; ++i) {
    for (int64_t j = 0; j < q; ++j) {
      double s = ym.data[j];
      for (int64_t k = 0; k < p; ++k) {
        const double x = static_cast<const double*>(X.data)[i * X.row_stride + k * X.col_stride];
        s += (x - xm.data[k]) * B.data[k * q + j];
      }
      out[i * q + j] = s;
    }
  }
  return out;
}

// Every value within rel times the largest magnitude of the reference values.
inline void expect_close(const std::vector<double>& got, const double* want, size_t count, double rel,
                         const char* what) {
  ASSERT_EQ(got.size(), count) << what;
  double scale = 0.0;
  for (size_t i = 0; i < count; ++i) scale = std::max(scale, std::abs(want[i]));
  for (size_t i = 0; i < count; ++i) EXPECT_NEAR(got[i], want[i], rel * scale) << what << " " << i;
}

// Owns a container and frees it.
struct ResultPtr {
  qmx_method_result_s* r = nullptr;
  ResultPtr() = default;
  ResultPtr(const ResultPtr&) = delete;
  ResultPtr& operator=(const ResultPtr&) = delete;
  ~ResultPtr() { qmx_method_result_destroy(r); }
  qmx_method_result_s** out() {
    qmx_method_result_destroy(r);
    r = nullptr;
    return &r;
  }
  const qmx_method_result_s* get() const { return r; }
};

}  // namespace capi_test

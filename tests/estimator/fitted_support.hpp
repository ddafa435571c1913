// Helpers of the fitted-transform tests: fits with y and a wavelength axis, transforms
// through the estimator interface, the 'TST1' block of a fitted estimator, and loads of
// edited blocks into a fresh adapter of the same method.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "estimator/adapter.hpp"
#include "estimator/estimator.hpp"
#include "estimator_support.hpp"

namespace fitted_test {

using estimator_test::EstimatorPtr;
using estimator_test::rowmajor;

// Training data: X row-major, and optionally a response (one column), an axis and a target
// domain of X's columns (of X's rows unless target_rows says otherwise).
struct Train {
  const std::vector<double>& X;
  int64_t rows;
  int64_t cols;
  const std::vector<double>* y = nullptr;
  int64_t y_cols = 1;
  const std::vector<double>* axis = nullptr;
  const std::vector<double>* target = nullptr;
  int64_t target_rows = -1;
};

inline qmx_status_t fit(qmx_context_s* ctx, qmx_estimator_s* est, const Train& t) {
  const qmx_matrix_view_t X = rowmajor(t.X.data(), t.rows, t.cols);
  qmx_matrix_view_t y{};
  qmx_fit_inputs_v1_t in = estimator_test::inputs_for(&X);
  if (t.y != nullptr) {
    y = rowmajor(t.y->data(), t.rows, t.y_cols);
    in.y = &y;
  }
  if (t.axis != nullptr) {
    in.axis = t.axis->data();
    in.n_axis = static_cast<int64_t>(t.axis->size());
  }
  qmx_matrix_view_t target{};
  if (t.target != nullptr) {
    target = rowmajor(t.target->data(), t.target_rows < 0 ? t.rows : t.target_rows, t.cols);
    in.target_domain = &target;
  }
  return qmx_estimator_fit(ctx, est, &in);
}

inline int64_t transform_cols(const qmx_estimator_s* est) {
  int64_t cols = -1;
  EXPECT_EQ(qmx_estimator_transform_cols(est, &cols), QMX_STATUS_OK);
  return cols;
}

// The transform of `rows` rows of X into a fresh output of the estimator's width.
inline std::vector<double> transform(const qmx_estimator_s* est, const std::vector<double>& X, int64_t rows,
                                     int64_t cols, qmx_status_t expected = QMX_STATUS_OK) {
  const int64_t width = transform_cols(est);
  std::vector<double> out(static_cast<size_t>(rows * width), -1.0);
  qmx_context_s ctx;
  const qmx_matrix_view_t x = rowmajor(X.data(), rows, cols);
  const qmx_matrix_view_t o = rowmajor(out.data(), rows, width);
  EXPECT_EQ(qmx_estimator_transform(&ctx, est, &x, &o), expected) << ctx.error;
  return out;
}

// The one state block of a fitted estimator.
inline std::vector<uint8_t> saved_block(const qmx_estimator_s* est) {
  std::vector<qmx::estimator::StateBlock> blocks;
  EXPECT_EQ(est->adapter->save_state(nullptr, blocks), QMX_STATUS_OK);
  EXPECT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].tag, qmx::estimator::state_tag("TST1"));
  return blocks.empty() ? std::vector<uint8_t>{} : blocks[0].bytes;
}

// Loads a block into a fresh adapter of the estimator's method with `params`; the status,
// and the message in `ctx`.
inline qmx_status_t load_block(qmx_context_s* ctx, const qmx_estimator_s* est, const qmx_params_s& params,
                               const std::vector<uint8_t>& bytes,
                               std::unique_ptr<qmx::estimator::Adapter>* loaded = nullptr) {
  auto adapter = est->row().make(est->row());
  const qmx_status_t status =
      adapter->load_state(ctx, params, {qmx::estimator::StateBlock{qmx::estimator::state_tag("TST1"), bytes}});
  if (loaded != nullptr) *loaded = std::move(adapter);
  return status;
}

// Little-endian fields of a block.
inline int64_t i64_at(const std::vector<uint8_t>& b, size_t offset) {
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = v << 8 | b.at(offset + static_cast<size_t>(k));
  return static_cast<int64_t>(v);
}
inline void put_i64(std::vector<uint8_t>& b, size_t offset, int64_t value) {
  for (int k = 0; k < 8; ++k) b.at(offset + static_cast<size_t>(k)) = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * k));
}
inline double f64_at(const std::vector<uint8_t>& b, size_t offset) {
  const int64_t bits = i64_at(b, offset);
  double v = 0;
  std::memcpy(&v, &bits, 8);
  return v;
}
inline void put_f64(std::vector<uint8_t>& b, size_t offset, double value) {
  int64_t bits = 0;
  std::memcpy(&bits, &value, 8);
  put_i64(b, offset, bits);
}

// |got - expected| <= tolerance * max(1, |expected|) element by element.
inline void expect_close(const std::vector<double>& got, const double* expected, size_t n, double tolerance) {
  ASSERT_EQ(got.size(), n);
  for (size_t k = 0; k < n; ++k) {
    EXPECT_NEAR(got[k], expected[k], tolerance * std::fmax(1.0, std::fabs(expected[k]))) << "element " << k;
  }
}

inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace fitted_test

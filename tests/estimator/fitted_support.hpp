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

// What every fitted transform shows on rows it has not seen (`probe`, rows x cols,
// row-major) against `expected`, of the estimator's output width: capabilities 0x81 and
// the fitted input width, the same bits through the estimator for contiguous views and for
// a column-major X into a padded output, and again from its 'TST1' block (returned in
// *block) loaded into a fresh adapter, which saves the same bytes.
inline void expect_same_transforms(const qmx_estimator_s* est, const std::vector<double>& probe, int64_t rows,
                                   int64_t cols, const std::vector<double>& expected, std::vector<uint8_t>* block) {
  int64_t width = 0;
  ASSERT_EQ(qmx_estimator_n_features_in(est, &width), QMX_STATUS_OK);
  EXPECT_EQ(width, cols);
  const int64_t w = transform_cols(est);
  ASSERT_EQ(static_cast<size_t>(rows * w), expected.size());
  uint64_t capabilities = 0;
  int32_t index = -1;
  ASSERT_EQ(qmx_estimator_info(est, &index, &capabilities), QMX_STATUS_OK);
  EXPECT_EQ(capabilities, 0x81u);

  qmx_context_s ctx;
  const qmx_matrix_view_t x = rowmajor(probe.data(), rows, cols);
  std::vector<double> got(expected.size());
  const qmx_matrix_view_t out = rowmajor(got.data(), rows, w);
  ASSERT_EQ(qmx_estimator_transform(&ctx, est, &x, &out), QMX_STATUS_OK) << ctx.error;
  EXPECT_TRUE(same_bits(got, expected)) << "contiguous";

  // Column-major X into rows padded by 3.
  std::vector<double> probe_cm(probe.size());
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) probe_cm[j * rows + i] = probe[i * cols + j];
  }
  const qmx_matrix_view_t x_cm{probe_cm.data(), rows, cols, 1, rows, QMX_DTYPE_F64, 0};
  const int64_t stride = w + 3;
  std::vector<double> padded(static_cast<size_t>(rows * stride), -7.0);
  const qmx_matrix_view_t out_padded{padded.data(), rows, w, stride, 1, QMX_DTYPE_F64, 0};
  ASSERT_EQ(qmx_estimator_transform(&ctx, est, &x_cm, &out_padded), QMX_STATUS_OK) << ctx.error;
  std::vector<double> unpadded(expected.size());
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < w; ++j) unpadded[i * w + j] = padded[i * stride + j];
    for (int64_t j = w; j < stride; ++j) EXPECT_EQ(padded[i * stride + j], -7.0);
  }
  EXPECT_TRUE(same_bits(unpadded, expected)) << "strided";

  // The block alone rebuilds the same transform.
  *block = saved_block(est);
  EXPECT_EQ(i64_at(*block, 0), cols);
  std::unique_ptr<qmx::estimator::Adapter> loaded;
  ASSERT_EQ(load_block(&ctx, est, est->params, *block, &loaded), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(loaded->n_features_in(), cols);
  EXPECT_EQ(loaded->transform_cols(), w);
  std::vector<double> reloaded(expected.size());
  ASSERT_EQ(loaded->transform(nullptr, x, rowmajor(reloaded.data(), rows, w)), QMX_STATUS_OK);
  EXPECT_TRUE(same_bits(reloaded, expected)) << "reloaded";
  std::vector<qmx::estimator::StateBlock> again;
  ASSERT_EQ(loaded->save_state(nullptr, again), QMX_STATUS_OK);
  EXPECT_EQ(again.at(0).bytes, *block);
}

}  // namespace fitted_test

// The shared pieces of the method-result fits: the guarded body, shape-checked packing,
// the in-sample error and prediction with their summation orders, the integer widening
// and the multiblock affine entries.
#include "capi/method_result_frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "capi_test_support.hpp"

namespace {

using capi_test::rowmajor;
using qmx::capi::MethodResult;
using qmx::capi::ResultHolder;
using qmx::core::Context;

qmx_matrix_view_t colmajor(const double* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, 1, rows, QMX_DTYPE_F64, 0};
}

TEST(RunFrame, ConvertsEscapesAndHandsOverOnlyOnSuccess) {
  struct Case {
    const char* what;
    int throws;  // 0 none, 1 bad_alloc, 2 logic_error
    qmx_status_t body_status;
    qmx_status_t want;
    const char* message;
  };
  const Case cases[] = {
      {"success keeps the earlier text", 0, QMX_STATUS_OK, QMX_STATUS_OK, "earlier"},
      {"the body's status stands", 0, QMX_STATUS_SHAPE_MISMATCH, QMX_STATUS_SHAPE_MISMATCH, "earlier"},
      {"out of memory", 1, QMX_STATUS_OK, QMX_STATUS_OUT_OF_MEMORY, "out of memory in qmx_fit_under_test"},
      {"other exception", 2, QMX_STATUS_OK, QMX_STATUS_INTERNAL_ERROR, "internal error in qmx_fit_under_test"},
  };
  for (const Case& c : cases) {
    Context ctx;
    ctx.set_error("earlier");
    qmx_method_result_s* out = nullptr;
    const qmx_status_t s = qmx::capi::run_frame(&ctx, "qmx_fit_under_test", &out, [&](ResultHolder& result) {
      // The container is half filled before anything goes wrong.
      result = qmx::capi::new_result();
      qmx::capi::put_scalar(*result, "partial", 1.0);
      if (c.throws == 1) throw std::bad_alloc();
      if (c.throws == 2) throw std::logic_error("producer fault");
      return c.body_status;
    });
    EXPECT_EQ(s, c.want) << c.what;
    EXPECT_STREQ(ctx.error, c.message) << c.what;
    EXPECT_EQ(out != nullptr, c.want == QMX_STATUS_OK) << c.what;
    qmx_method_result_destroy(out);
  }
}

TEST(PutMatrix, ShapeMustHoldTheValuesExactly) {
  MethodResult r;
  qmx::capi::put_matrix(r, "m", {1, 2, 3, 4, 5, 6}, 2, 3);
  EXPECT_EQ(r.shapes.at("m"), (std::pair<int64_t, int64_t>{2, 3}));
  qmx::capi::put_matrix(r, "empty", {}, 4, 0);
  EXPECT_EQ(r.shapes.at("empty"), (std::pair<int64_t, int64_t>{4, 0}));
  EXPECT_THROW(qmx::capi::put_matrix(r, "short", {1, 2, 3}, 2, 2), std::logic_error);
  EXPECT_THROW(qmx::capi::put_matrix(r, "negative", {}, -1, 0), std::logic_error);
  EXPECT_THROW(qmx::capi::put_matrix(r, "overflow", {1}, INT64_MAX, 2), std::logic_error);
  EXPECT_EQ(r.double_matrices.count("short"), 0u);
}

TEST(PutCountSeries, StoresDoublesAndIntegers) {
  MethodResult r;
  qmx::capi::put_count_series(r, "retained_counts", {6, 4, 2});
  const capi_test::Matrix m = capi_test::matrix(&r, "retained_counts");
  EXPECT_EQ(m.rows, 1);
  EXPECT_EQ(m.values(), (std::vector<double>{6, 4, 2}));
  EXPECT_EQ(r.int64_vectors.at("retained_counts_i64"), (std::vector<int64_t>{6, 4, 2}));
}

TEST(I64ToDoubleVector, NearestDoubleInOrder) {
  const std::vector<int64_t> v = {0, -5, (int64_t{1} << 53) + 1, INT64_MAX, INT64_MIN};
  const std::vector<double> want = {0.0, -5.0, 0x1.0p53, 0x1.0p63, -0x1.0p63};
  EXPECT_EQ(qmx::capi::i64_to_double_vector(v), want);
  EXPECT_TRUE(qmx::capi::i64_to_double_vector({}).empty());
}

TEST(InSampleRmse, OverAllCellsThroughStrides) {
  const double Y[] = {1, 2, 3, 4, 5, 6};  // 2 x 3 row-major
  const std::vector<double> exact = {1, 2, 3, 4, 5, 6};
  const std::vector<double> off = {0, 2, 3, 4, 5, 9};  // errors 1 and -3
  EXPECT_EQ(qmx::capi::in_sample_rmse(exact, rowmajor(Y, 2, 3)), 0.0);
  EXPECT_EQ(qmx::capi::in_sample_rmse(off, rowmajor(Y, 2, 3)), std::sqrt(10.0 / 6.0));
  // The same cells read from a column-major Y: Y^T's storage seen as 2 x 3.
  const double Yt[] = {1, 4, 2, 5, 3, 6};
  EXPECT_EQ(qmx::capi::in_sample_rmse(off, colmajor(Yt, 2, 3)), std::sqrt(10.0 / 6.0));
  const float Yf[] = {1, 2, 3, 4, 5, 6};
  const qmx_matrix_view_t f32 = {const_cast<float*>(Yf), 2, 3, 3, 1, QMX_DTYPE_F32, 0};
  EXPECT_EQ(qmx::capi::in_sample_rmse(off, f32), std::sqrt(10.0 / 6.0));
  EXPECT_EQ(qmx::capi::in_sample_rmse({}, rowmajor(nullptr, 0, 3)), 0.0);
  EXPECT_EQ(qmx::capi::in_sample_rmse({}, rowmajor(nullptr, 4, 0)), 0.0);
  EXPECT_THROW(qmx::capi::in_sample_rmse({1, 2}, rowmajor(Y, 2, 3)), std::logic_error);
}

// Residuals whose squares leave the doubles (Y in units near either end of them) give the
// RMSE in Y's units: bit for bit at powers of two, where the plain sum of squares answered
// infinity or 0.
TEST(InSampleRmse, ResidualsNearTheEndsOfTheDoubles) {
  const double Y[] = {1, 2, 3, 4, 5, 6};
  const std::vector<double> off = {0, 2, 3, 4, 5, 9};
  const double base = qmx::capi::in_sample_rmse(off, rowmajor(Y, 2, 3));
  for (const int k : {-1060, -1000, -600, 600, 1000}) {
    double Yk[6];
    std::vector<double> off_k(6);
    for (int e = 0; e < 6; ++e) {
      Yk[e] = std::ldexp(Y[e], k);
      off_k[e] = std::ldexp(off[e], k);
    }
    EXPECT_EQ(qmx::capi::in_sample_rmse(off_k, rowmajor(Yk, 2, 3)), std::ldexp(base, k)) << k;
  }
}

TEST(PredictFromCoefficients, AffineMapWithItsSummationOrder) {
  std::vector<double> pred;
  int64_t rows = -1, cols = -1;
  // Zero centres: X * B. X is 3 x 2, B is 2 x 2.
  const double X[] = {1, 2, 3, 4, 5, 6};
  const std::vector<double> B = {1, -1, 0.5, 2};
  qmx::capi::predict_from_coefficients(rowmajor(X, 3, 2), B, {0, 0}, {0, 0}, 2, 2, pred, rows, cols);
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(cols, 2);
  EXPECT_EQ(pred, (std::vector<double>{2, 3, 5, 5, 8, 7}));
  // Centres shorter than p and q count as zeros; a column-major X is read through its strides.
  const double Xc[] = {1, 3, 5, 2, 4, 6};
  qmx::capi::predict_from_coefficients(colmajor(Xc, 3, 2), B, {1}, {10}, 2, 2, pred, rows, cols);
  EXPECT_EQ(pred, (std::vector<double>{11, 4, 14, 6, 17, 8}));

  // Each sum starts at the target's mean and adds the features in increasing order: only
  // that order gives 2 here (the terms first give 1, the reverse order 1). Five rows take
  // both the four-row and the single-row path.
  const double big[] = {1, 1e16, -1e16, 1, 1e16, -1e16, 1, 1e16, -1e16, 1, 1e16, -1e16, 1, 1e16, -1e16};
  qmx::capi::predict_from_coefficients(rowmajor(big, 5, 3), {1, 1, 1}, {}, {1}, 3, 1, pred, rows, cols);
  EXPECT_EQ(pred, (std::vector<double>(5, 2.0)));
  // The same order holds on the several-target path.
  qmx::capi::predict_from_coefficients(rowmajor(big, 1, 3), {1, 0, 1, 0, 1, 0}, {}, {1, 0}, 3, 2, pred, rows, cols);
  EXPECT_EQ(pred, (std::vector<double>{2, 0}));
}

TEST(PredictFromCoefficients, EmptyAndInconsistentInputs) {
  std::vector<double> pred = {9};
  int64_t rows = -1, cols = -1;
  qmx::capi::predict_from_coefficients(rowmajor(nullptr, 0, 2), {1, 2}, {}, {}, 2, 1, pred, rows, cols);
  EXPECT_TRUE(pred.empty());
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(cols, 1);
  const double X[] = {1, 2};
  qmx::capi::predict_from_coefficients(rowmajor(X, 1, 2), {}, {}, {}, 2, 0, pred, rows, cols);
  EXPECT_TRUE(pred.empty());
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(cols, 0);
  // A narrower X or shorter coefficients would be read past their ends.
  EXPECT_THROW(qmx::capi::predict_from_coefficients(rowmajor(X, 1, 2), {1, 2, 3}, {}, {}, 3, 1, pred, rows, cols),
               std::logic_error);
  EXPECT_THROW(qmx::capi::predict_from_coefficients(rowmajor(X, 1, 2), {1}, {}, {}, 2, 1, pred, rows, cols),
               std::logic_error);
}

TEST(SetMultiblockAffine, BlockRowsOfTheCoefficients) {
  const double data[20] = {};
  const qmx_matrix_view_t blocks[2] = {rowmajor(data, 4, 3), rowmajor(data, 4, 2)};
  const std::vector<double> B = {10, 11, 12, 13, 14};
  MethodResult r;
  qmx::capi::set_multiblock_affine(r, blocks, 2, B, {1, 2, 3, 4, 5}, {7}, 1);
  EXPECT_EQ(r.scalars.at("affine_predictor"), 1.0);
  const capi_test::Matrix coefficients = capi_test::matrix(&r, "coefficients");
  EXPECT_EQ(coefficients.rows, 5);
  EXPECT_EQ(coefficients.cols, 1);
  EXPECT_EQ(coefficients.values(), B);
  EXPECT_EQ(capi_test::matrix(&r, "x_mean").cols, 5);
  EXPECT_EQ(capi_test::matrix(&r, "y_mean").values(), (std::vector<double>{7}));
  const capi_test::Matrix b0 = capi_test::matrix(&r, "block_coefficients_0");
  const capi_test::Matrix b1 = capi_test::matrix(&r, "block_coefficients_1");
  EXPECT_EQ(b0.rows, 3);
  EXPECT_EQ(b0.cols, 1);
  EXPECT_EQ(b0.values(), (std::vector<double>{10, 11, 12}));
  EXPECT_EQ(b1.rows, 2);
  EXPECT_EQ(b1.values(), (std::vector<double>{13, 14}));
  EXPECT_EQ(r.double_matrices.size(), 5u);

  MethodResult none;
  qmx::capi::set_multiblock_affine(none, blocks, 0, B, {1, 2, 3, 4, 5}, {7}, 1);
  EXPECT_EQ(none.double_matrices.size(), 3u);
}

TEST(SetMultiblockAffine, BlocksBeyondTheCoefficientsAreAFault) {
  const double data[24] = {};
  const qmx_matrix_view_t blocks[2] = {rowmajor(data, 4, 3), rowmajor(data, 4, 3)};
  MethodResult r;
  EXPECT_THROW(qmx::capi::set_multiblock_affine(r, blocks, 2, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0}, {0}, 1),
               std::logic_error);
  const qmx_matrix_view_t negative[1] = {{nullptr, 4, -1, 1, 1, QMX_DTYPE_F64, 0}};
  EXPECT_THROW(qmx::capi::set_multiblock_affine(r, negative, 1, {1}, {0}, {0}, 1), std::logic_error);
}

}  // namespace

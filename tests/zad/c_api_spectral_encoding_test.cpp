// The exported spectral encoding handle: create refusals, view checks, a failed refit that
// keeps the old state, strided views, the affine export and allocation failure.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

// Serves both as a refused tolerance and as a refused input entry.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Strides count elements: one row down is cols elements, one column across is 1. The view only
// points into v, so v must outlive it and must not be resized meanwhile. The shape is not checked
// against the size of v, which lets the tests describe fewer rows than v holds.
qmx_matrix_view_t rowmajor(std::vector<double>& v, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{v.data(), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

// Entry (i, j) lies at v[j * rows + i]; with 8 rows, entry (1, 2) is v[17].
qmx_matrix_view_t colmajor(std::vector<double>& v, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{v.data(), rows, cols, 1, rows, QMX_DTYPE_F64, 0};
}

// Repeatable values of both signs in row-major order. The seed shifts the phase of the sine, so
// another seed gives different data of the same shape.
std::vector<double> data(int64_t rows, int64_t cols, double seed = 0.0) {
  std::vector<double> X(static_cast<size_t>(rows * cols));
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) X[i * cols + j] = std::sin(1.1 * i + 0.6 * j + seed) + 0.02 * i * j;
  }
  return X;
}

// Owns a handle for one test.
struct Handle {
  // Starts at null so that the destructor has a defined value to pass on when create never ran or
  // failed; destroying null is covered by CreateRefusesBadSettings.
  qmx_spectral_encoding_s* h = nullptr;
  ~Handle() { qmx_decomposition_spectral_destroy(h); }
};

// Fixes the remaining settings to accepted ones: window 4, 2 components, at most 100 iterations,
// overlap 0.5 and tolerance 1e-4. Method 1 is the NMF one, and it is refused together with
// row_standardize 1.
qmx_status_t create(Handle& out, int32_t method, int32_t scale = 1, int32_t row_standardize = 0) {
  return qmx_decomposition_spectral_create(method, 4, 2, scale, row_standardize, 100, 0.5, 1e-4, &out.h);
}

// Transforms X with the current state of the handle. X is taken by value because rowmajor needs a
// non-const vector. The checks are EXPECT, since a fatal assertion cannot be used in a function
// that returns a value.
std::vector<double> codes_of(const qmx_spectral_encoding_s* h, std::vector<double> X, int64_t rows, int64_t cols) {
  int64_t k = 0;
  EXPECT_EQ(qmx_decomposition_spectral_output_cols(h, &k), QMX_STATUS_OK);
  // The -7 fill is visible in later comparisons should the transform skip a cell.
  std::vector<double> out(static_cast<size_t>(rows * k), -7.0);
  EXPECT_EQ(qmx_decomposition_spectral_transform(h, rowmajor(X, rows, cols), rowmajor(out, rows, k)), QMX_STATUS_OK);
  return out;
}

TEST(SpectralEncodingCApi, CreateRefusesBadSettings) {
  struct Case {
    const char* name;
    int32_t method, window, components, scale, row_standardize, max_iter;
    double overlap, tol;
    qmx_status_t expected;
  };
  // Nearly every refused row spoils one setting of an otherwise accepted set. The NMF row differs:
  // method 1 and row standardization 1 are each legal, and only the pair is refused. The upper
  // bounds differ too: an overlap of 1 is refused, while a tolerance of exactly 1 is accepted and
  // 1.5 is not.
  const Case cases[] = {
      {"overlap 1", 0, 4, 2, 1, 0, 10, 1.0, 1e-4, QMX_STATUS_INVALID_ARGUMENT},
      {"negative overlap", 0, 4, 2, 1, 0, 10, -0.1, 1e-4, QMX_STATUS_INVALID_ARGUMENT},
      {"tol 1.5", 0, 4, 2, 1, 0, 10, 0.0, 1.5, QMX_STATUS_INVALID_ARGUMENT},
      {"tol NaN", 0, 4, 2, 1, 0, 10, 0.0, kNaN, QMX_STATUS_INVALID_ARGUMENT},
      {"method -1", -1, 4, 2, 1, 0, 10, 0.0, 1e-4, QMX_STATUS_INVALID_ARGUMENT},
      {"scale 2", 0, 4, 2, 2, 0, 10, 0.0, 1e-4, QMX_STATUS_INVALID_ARGUMENT},
      {"row_standardize -1", 0, 4, 2, 1, -1, 10, 0.0, 1e-4, QMX_STATUS_INVALID_ARGUMENT},
      {"NMF with row standardization", 1, 4, 2, 1, 1, 10, 0.0, 1e-4, QMX_STATUS_INVALID_ARGUMENT},
      {"window 0", 0, 0, 2, 1, 0, 10, 0.0, 1e-4, QMX_STATUS_INVALID_ARGUMENT},
      {"no component", 0, 4, 0, 1, 0, 10, 0.0, 1e-4, QMX_STATUS_INVALID_ARGUMENT},
      {"no iteration", 0, 4, 2, 1, 0, 0, 0.0, 1e-4, QMX_STATUS_INVALID_ARGUMENT},
      {"tol 1", 0, 4, 2, 1, 0, 10, 0.0, 1.0, QMX_STATUS_OK},
  };
  for (const Case& c : cases) {
    // One Handle per case, so the accepted case frees its encoding when the iteration ends.
    Handle h;
    h.h = reinterpret_cast<qmx_spectral_encoding_s*>(&h);  // must be overwritten
    EXPECT_EQ(qmx_decomposition_spectral_create(c.method, c.window, c.components, c.scale, c.row_standardize,
                                                c.max_iter, c.overlap, c.tol, &h.h),
              c.expected)
        << c.name;
    // A refused create must store null, not leave the old pointer. The Handle destructor would
    // otherwise try to destroy the planted address as an encoding.
    EXPECT_EQ(h.h != nullptr, c.expected == QMX_STATUS_OK) << c.name;
  }
  EXPECT_EQ(qmx_decomposition_spectral_create(0, 4, 2, 1, 0, 10, 0.0, 0.0, nullptr), QMX_STATUS_NULL_POINTER);
  // Handle depends on this being harmless whenever a create was refused.
  qmx_decomposition_spectral_destroy(nullptr);
}

TEST(SpectralEncodingCApi, FitChecksViewsAndKeepsTheOldStateOnFailure) {
  Handle h;
  ASSERT_EQ(create(h, 0), QMX_STATUS_OK);
  std::vector<double> X = data(8, 10);
  std::vector<float> f32(80, 1.0f);
  std::vector<double> one_row = data(1, 10);
  // The shape and strides are valid for the 80 floats, so the element type alone is wrong.
  const qmx_matrix_view_t f32_view{f32.data(), 8, 10, 10, 1, QMX_DTYPE_F32, 0};
  const qmx_matrix_view_t negative_stride{X.data(), 8, 10, -10, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t no_rows{X.data(), 0, 5, 5, 1, QMX_DTYPE_F64, 0};
  EXPECT_EQ(qmx_decomposition_spectral_fit(nullptr, rowmajor(X, 8, 10)), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_decomposition_spectral_fit(h.h, f32_view), QMX_STATUS_DTYPE_MISMATCH);
  EXPECT_EQ(qmx_decomposition_spectral_fit(h.h, negative_stride), QMX_STATUS_STRIDE_INVALID);
  EXPECT_EQ(qmx_decomposition_spectral_fit(h.h, no_rows), QMX_STATUS_INVALID_ARGUMENT);

  // The four refused fits must leave the handle unfitted, which shows as an output width that
  // cannot be asked for yet.
  int64_t k = 0;
  EXPECT_EQ(qmx_decomposition_spectral_output_cols(h.h, &k), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_decomposition_spectral_output_cols(h.h, nullptr), QMX_STATUS_NULL_POINTER);
  std::vector<double> out(16, 0.0);
  EXPECT_EQ(qmx_decomposition_spectral_transform(h.h, rowmajor(X, 8, 10), rowmajor(out, 8, 2)),
            QMX_STATUS_SHAPE_MISMATCH);  // unfitted

  ASSERT_EQ(qmx_decomposition_spectral_fit(h.h, rowmajor(X, 8, 10)), QMX_STATUS_OK);
  // Codes of the first good fit, the baseline for both comparisons below.
  const std::vector<double> before = codes_of(h.h, X, 8, 10);
  // A single row is refused although its shape and type are well formed. The next line then needs
  // bit-identical codes, so a fit may replace the stored state only once it has succeeded.
  EXPECT_EQ(qmx_decomposition_spectral_fit(h.h, rowmajor(one_row, 1, 10)), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(codes_of(h.h, X, 8, 10), before);

  // A refit on other data replaces the state.
  std::vector<double> other = data(8, 10, 2.0);
  ASSERT_EQ(qmx_decomposition_spectral_fit(h.h, rowmajor(other, 8, 10)), QMX_STATUS_OK);
  // Shows that the codes do depend on the fitted data; without this, the equality check above
  // could pass for a state that never changes.
  EXPECT_NE(codes_of(h.h, X, 8, 10), before);
}

TEST(SpectralEncodingCApi, TransformShapesStridesAndFailures) {
  Handle h;
  ASSERT_EQ(create(h, 0), QMX_STATUS_OK);
  std::vector<double> X = data(8, 10);
  ASSERT_EQ(qmx_decomposition_spectral_fit(h.h, rowmajor(X, 8, 10)), QMX_STATUS_OK);
  int64_t k = 0;
  ASSERT_EQ(qmx_decomposition_spectral_output_cols(h.h, &k), QMX_STATUS_OK);
  const std::vector<double> expected = codes_of(h.h, X, 8, 10);

  // Column-major input and output.
  std::vector<double> Xc(80);
  // Same matrix, other storage order: entry (1, 2) moves from X[12] to Xc[17].
  for (int64_t i = 0; i < 8; ++i) {
    for (int64_t j = 0; j < 10; ++j) Xc[j * 8 + i] = X[i * 10 + j];
  }
  std::vector<double> out_c(static_cast<size_t>(8 * k), 0.0);
  ASSERT_EQ(qmx_decomposition_spectral_transform(h.h, colmajor(Xc, 8, 10), colmajor(out_c, 8, k)), QMX_STATUS_OK);
  for (int64_t i = 0; i < 8; ++i) {
    // Compared exactly, so the memory layout may not influence the arithmetic.
    for (int64_t c = 0; c < k; ++c) EXPECT_EQ(out_c[c * 8 + i], expected[i * k + c]);
  }

  // Shared by the cases below and refilled by none of them, so it must still hold -7 after each
  // refusal.
  std::vector<double> out(static_cast<size_t>(8 * k), -7.0);
  struct Case {
    const char* name;
    qmx_matrix_view_t X, out;
    qmx_status_t expected;
  };
  std::vector<double> narrow = data(8, 9);
  std::vector<double> bad = X;
  // Index 13 is row 1, column 3. Row 0 is finite, so a transform that wrote its codes row by row
  // before looking at all of X would leave row 0 in the output and fail the check below.
  bad[13] = kNaN;
  std::vector<float> f32(static_cast<size_t>(8 * k));
  // The shapes are chosen to isolate one check each. A 4 by 2k output has the same number of
  // elements as the right 8 by k one, so the dimensions themselves must be compared. The empty X
  // comes with an equally empty output, so the two agree and the refusal is about having no rows.
  const Case cases[] = {
      {"X rows differ", rowmajor(X, 7, 10), rowmajor(out, 8, k), QMX_STATUS_SHAPE_MISMATCH},
      {"X columns differ", rowmajor(narrow, 8, 9), rowmajor(out, 8, k), QMX_STATUS_SHAPE_MISMATCH},
      {"out columns differ", rowmajor(X, 8, 10), rowmajor(out, 4, 2 * k), QMX_STATUS_SHAPE_MISMATCH},
      {"out f32", rowmajor(X, 8, 10), {f32.data(), 8, k, k, 1, QMX_DTYPE_F32, 0}, QMX_STATUS_DTYPE_MISMATCH},
      {"empty X", rowmajor(X, 0, 10), rowmajor(out, 0, k), QMX_STATUS_INVALID_ARGUMENT},
      {"NaN in X", rowmajor(bad, 8, 10), rowmajor(out, 8, k), QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx_decomposition_spectral_transform(h.h, c.X, c.out), c.expected) << c.name;
    EXPECT_EQ(out, std::vector<double>(out.size(), -7.0)) << c.name << ": output written";
  }
  EXPECT_EQ(qmx_decomposition_spectral_transform(nullptr, rowmajor(X, 8, 10), rowmajor(out, 8, k)),
            QMX_STATUS_NULL_POINTER);
}

TEST(SpectralEncodingCApi, AffineExportReproducesTheCodes) {
  Handle h;
  ASSERT_EQ(create(h, 0), QMX_STATUS_OK);
  std::vector<double> X = data(9, 11);
  ASSERT_EQ(qmx_decomposition_spectral_fit(h.h, rowmajor(X, 9, 11)), QMX_STATUS_OK);
  int64_t k = 0;
  ASSERT_EQ(qmx_decomposition_spectral_output_cols(h.h, &k), QMX_STATUS_OK);
  // Column-major weights, a strided bias.
  std::vector<double> weights(static_cast<size_t>(k * 11), 0.0);
  std::vector<double> bias(static_cast<size_t>(2 * k), 0.0);
  // One row of k values spaced two elements apart: the bias of code c lands in bias[2 * c], and
  // the odd elements lie between.
  const qmx_matrix_view_t bias_view{bias.data(), 1, k, 2 * k, 2, QMX_DTYPE_F64, 0};
  ASSERT_EQ(qmx_decomposition_spectral_export_affine(h.h, colmajor(weights, k, 11), bias_view), QMX_STATUS_OK);
  // Rows the fit has not seen, so the exported map has to hold in general and not only on the
  // training data.
  std::vector<double> fresh = data(3, 11, 5.0);
  const std::vector<double> codes = codes_of(h.h, fresh, 3, 11);
  for (int64_t i = 0; i < 3; ++i) {
    for (int64_t c = 0; c < k; ++c) {
      // Rebuilds code c as its bias plus the weighted sum over all 11 columns. The weights are
      // column-major with k rows, so weight (c, j) is at j * k + c.
      double v = bias[2 * c];
      for (int64_t j = 0; j < 11; ++j) v += weights[j * k + c] * fresh[i * 11 + j];
      // This sum need not round the way the transform does, hence a small tolerance where the
      // layout test demands equality.
      EXPECT_NEAR(v, codes[i * k + c], 1e-12) << i << " " << c;
    }
  }

  // A k by 1 column has as many elements as the expected 1 by k row and is still refused. The call
  // after it gets the bias right and takes one column off the weights.
  std::vector<double> column_bias(static_cast<size_t>(k), 0.0);
  EXPECT_EQ(qmx_decomposition_spectral_export_affine(h.h, rowmajor(weights, k, 11), rowmajor(column_bias, k, 1)),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_decomposition_spectral_export_affine(h.h, rowmajor(weights, k, 10), rowmajor(column_bias, 1, k)),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_decomposition_spectral_export_affine(nullptr, rowmajor(weights, k, 11), rowmajor(bias, 1, k)),
            QMX_STATUS_NULL_POINTER);

  struct Case {
    const char* name;
    int32_t method, row_standardize;
    bool fit;
  };
  // The first two are fitted before the export, so they are refused for their settings and not for
  // a missing fit. The third has the settings of the handle exported above and lacks only the fit.
  const Case refused[] = {{"NMF", 1, 0, true}, {"row standardization", 0, 1, true}, {"unfitted", 0, 0, false}};
  for (const Case& c : refused) {
    Handle other;
    ASSERT_EQ(create(other, c.method, 1, c.row_standardize), QMX_STATUS_OK) << c.name;
    if (c.fit) {
      ASSERT_EQ(qmx_decomposition_spectral_fit(other.h, rowmajor(X, 9, 11)), QMX_STATUS_OK) << c.name;
    }
    EXPECT_EQ(qmx_decomposition_spectral_export_affine(other.h, rowmajor(weights, k, 11), rowmajor(bias, 1, k)),
              QMX_STATUS_INVALID_ARGUMENT)
        << c.name;
  }
}

TEST(SpectralEncodingCApi, AllocationFailureIsStatusNine) {
  Handle h;
  {
    // The inner block limits the injected failure to this one call; the create further down has to
    // succeed again.
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(create(h, 1), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(h.h, nullptr);
  ASSERT_EQ(create(h, 1), QMX_STATUS_OK);
  std::vector<double> X = data(8, 6);
  ASSERT_EQ(qmx_decomposition_spectral_fit(h.h, rowmajor(X, 8, 6)), QMX_STATUS_OK);
  const std::vector<double> before = codes_of(h.h, X, 8, 6);
  {
    // A later allocation is made to fail here than in the create above. The refit sees 6 rows
    // instead of 8, so a state that was partly replaced would be likely to show in the codes
    // compared afterwards.
    qmx::testing::FailAllocation fail(3);
    EXPECT_EQ(qmx_decomposition_spectral_fit(h.h, rowmajor(X, 6, 6)), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(codes_of(h.h, X, 8, 6), before);
}

}  // namespace

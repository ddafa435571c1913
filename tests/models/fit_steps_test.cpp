// The steps every fit shares: finite working copies, centring and scaling, and the
// Gauss-Jordan inverse behind rotations and coefficients.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "models/fits.hpp"
#include "models/model.hpp"
#include "pls_test_support.hpp"
#include "rng/splitmix64.hpp"

namespace {

using qmx::core::Context;
using qmx::core::Model;

TEST(CopyMatrixChecked, NamesTheFirstNonFiniteElement) {
  struct Case {
    const char* name;
    int32_t dtype;
    double bad;
    int64_t row, col;
    const char* matrix;
    const char* message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"NaN in X", QMX_DTYPE_F64, nan, 2, 5, "X", "X contains NaN or Inf at row 2 col 5"},
      {"-Inf in Y", QMX_DTYPE_F64, -inf, 0, 1, "Y", "Y contains NaN or Inf at row 0 col 1"},
      {"f32 infinity", QMX_DTYPE_F32, inf, 3, 0, "X", "X contains NaN or Inf at row 3 col 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int64_t kRows = 4, kCols = 6;
    std::vector<double> d(kRows * kCols, 1.5);
    std::vector<float> f(kRows * kCols, 1.5f);
    d[c.row * kCols + c.col] = c.bad;
    f[c.row * kCols + c.col] = static_cast<float>(c.bad);
    qmx_matrix_view_t v = pls_test::rowmajor(d.data(), kRows, kCols);
    if (c.dtype == QMX_DTYPE_F32) {
      v.data = f.data();
      v.dtype = QMX_DTYPE_F32;
    }
    Context ctx;
    std::vector<double> out;
    EXPECT_EQ(qmx::core::copy_matrix_checked(&ctx, v, c.matrix, out), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, c.message);
    // Elements before the bad one are copied, the rest stay 0.
    const int64_t stop = c.row * kCols + c.col;
    for (int64_t e = 0; e < kRows * kCols; ++e) EXPECT_EQ(out[e], e < stop ? 1.5 : 0.0) << e;
  }
}

TEST(CopyMatrixChecked, AnyLayoutGivesTheRowMajorCopy) {
  constexpr int64_t kRows = 3, kCols = 4;
  std::vector<double> rm(kRows * kCols), cm(kRows * kCols), strided(kRows * 10, -7.0), padded(kRows * 6, -7.0);
  std::vector<float> f32(kRows * kCols);
  for (int64_t i = 0; i < kRows; ++i) {
    for (int64_t j = 0; j < kCols; ++j) {
      const double v = 0.25 * static_cast<double>(i * kCols + j) - 1.0;
      rm[i * kCols + j] = v;
      cm[j * kRows + i] = v;
      strided[i * 10 + j * 2] = v;
      padded[i * 6 + j] = v;
      f32[i * kCols + j] = static_cast<float>(v);
    }
  }
  const qmx_matrix_view_t views[] = {
      pls_test::rowmajor(rm.data(), kRows, kCols),
      {cm.data(), kRows, kCols, 1, kRows, QMX_DTYPE_F64, 0},
      {strided.data(), kRows, kCols, 10, 2, QMX_DTYPE_F64, 0},
      {padded.data(), kRows, kCols, 6, 1, QMX_DTYPE_F64, 0},
      {f32.data(), kRows, kCols, kCols, 1, QMX_DTYPE_F32, 0},
  };
  // One output reused across calls, first holding more entries than a copy needs: each copy
  // replaces it whole.
  std::vector<double> out(40, 9.0);
  for (const qmx_matrix_view_t& v : views) {
    ASSERT_EQ(qmx::core::copy_matrix_checked(nullptr, v, "X", out), QMX_STATUS_OK);
    EXPECT_EQ(out, rm);
  }
}

TEST(CenterScale, ColumnRules) {
  struct Case {
    const char* name;
    std::vector<double> column;  // one column, rows in order
    bool center, scale;
    double mean, scale_value;
  };
  const Case cases[] = {
      {"constant column", {4.0, 4.0, 4.0}, true, true, 4.0, 1.0},
      {"scale without centring uses the raw sum of squares", {1.0, 2.0, 3.0}, false, true, 0.0, std::sqrt(7.0)},
      {"centred and scaled", {1.0, 2.0, 3.0}, true, true, 2.0, 1.0},
      {"centring only", {1.0, 2.0, 6.0}, true, false, 3.0, 1.0},
      {"identical tiny values have zero spread", {1e-200, 1e-200}, true, true, 1e-200, 1.0},
      // (0, 1e-200) would square to 0 and get 1.0; a spread whose squares still exist divides.
      {"a tiny spread is kept", {0.0, 1e-150}, true, true, 5e-151, std::sqrt(5e-151 * 5e-151 * 2.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t rows = static_cast<int64_t>(c.column.size());
    std::vector<double> mean, scale, dst;
    qmx::core::center_scale_in_place(c.column, rows, 1, c.center, c.scale, mean, scale, dst);
    ASSERT_EQ(mean.size(), 1u);
    EXPECT_DOUBLE_EQ(mean[0], c.mean);
    EXPECT_DOUBLE_EQ(scale[0], c.scale_value);
    for (int64_t i = 0; i < rows; ++i) EXPECT_DOUBLE_EQ(dst[i], (c.column[i] - c.mean) / c.scale_value);
  }
}

// A column of equal values whose mean does not round to the value centres to rows of the
// same unit in the last place: centring's rounding, not a spread. Scaled or not, it ends
// exactly zero with scale 1 and adds nothing to the data's size; a spread above the
// rounding of the mean, however small beside it, is kept and divides.
TEST(CenterScale, ConstantOnceCentredIsExactlyZero) {
  struct Case {
    double value;
    double relative_spread;  // every other row value (1 + this)
    bool constant;
  };
  const Case cases[] = {{0.1, 0, true},    {0.3, 0, true},        {298.15, 0, true},     {1e-3, 0, true},
                        {1e20, 0, true},   {2.54, 0, true},       {0.1, 0x1p-52, true},  {298.15, 1e-12, false},
                        {1e-6, 1e-9, false}, {101.325, 1e-15, true}};
  for (const Case& c : cases) {
    for (const int64_t rows : {3, 7, 36, 1000}) {
      for (const bool scale : {false, true}) {
        SCOPED_TRACE(std::to_string(c.value) + " spread " + std::to_string(c.relative_spread) + ", " +
                     std::to_string(rows) + " rows" + (scale ? ", scaled" : ""));
        // Column 0 the case, column 1 an ordinary one of spread 1.
        std::vector<double> X(static_cast<size_t>(rows * 2));
        for (int64_t i = 0; i < rows; ++i) {
          X[static_cast<size_t>(2 * i)] = i % 2 == 0 ? c.value : c.value * (1.0 + c.relative_spread);
          X[static_cast<size_t>(2 * i + 1)] = static_cast<double>(i % 5);
        }
        std::vector<double> mean, scale_out, dst, columns(2);
        qmx::core::DataSize size;
        size.columns = columns.data();
        qmx::core::center_scale_in_place(X, rows, 2, true, scale, mean, scale_out, dst, &size);
        bool zero = true;
        for (int64_t i = 0; i < rows; ++i) zero = zero && dst[static_cast<size_t>(2 * i)] == 0.0;
        EXPECT_EQ(zero, c.constant);
        if (c.constant) {
          EXPECT_EQ(scale_out[0], 1.0);
          EXPECT_EQ(columns[0], 0.0);
          // The data's size is the other column's alone.
          EXPECT_DOUBLE_EQ(size.norm, columns[1]);
        } else {
          EXPECT_GT(columns[0], 0.0);
          EXPECT_TRUE(!scale || scale_out[0] != 1.0);
        }
      }
    }
  }
}

TEST(CenterScale, InPlaceEqualsCopy) {
  const pls_test::Data d = pls_test::make_data(7, 5, 1);
  std::vector<double> m1, s1, copy, m2, s2;
  qmx::core::center_scale_in_place(d.X, d.n, d.p, true, true, m1, s1, copy);
  std::vector<double> in_place = d.X;
  qmx::core::center_scale_in_place(in_place, d.n, d.p, true, true, m2, s2, in_place);
  EXPECT_EQ(copy, in_place);
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(s1, s2);
}

// A model with p = 2, q = 1, K = 1 and the given weight and loading columns.
Model one_component_model(double w0, double w1, double p0, double p1) {
  Model m;
  m.x_weights = {w0, w1};
  m.x_loadings = {p0, p1};
  m.y_loadings = {2.0};
  m.x_scale = {1.0, 4.0};
  m.y_scale = {3.0};
  return m;
}

// One column on an offset of 1e8 beside independent values, scaled: its rounded mean stays in
// every row of the centred column, far beyond X's rounding once the column is divided by its
// small spread, and it makes n centred rows look as if they held n components. They hold
// n - 1: the n-th score is centring's rounding, and every solver refuses it, where NIPALS,
// the kernels and orthogonal scores once served it with status 0.
TEST(CenterScale, CentredRowsHoldOneComponentFewerThanTheirCount) {
  constexpr int64_t n = 30, p = 200;
  // Rows of independent values, every direction of them well above X's rounding.
  pls_test::Data d = pls_test::make_data(n, p, 1, 57);
  qmx::rng::SplitMix64 rng(58);
  for (double& v : d.X) v = rng.next_double() - 0.5;
  for (double& v : d.Y) v = rng.next_double() - 0.5;
  for (int64_t i = 0; i < n; ++i) d.X[i * p + 100] = 1e8 + 0.01 * d.X[i * p + 100];
  struct Case {
    qmx_solver_t solver;
    const char* vanished;  // null: a kernel, which may end earlier (its Gram matrix carries
                           // twice the degree of rounding), never later
  };
  const Case cases[] = {
      {QMX_SOLVER_NIPALS, "X score vanished at component 29"},
      {QMX_SOLVER_SIMPLS, "SIMPLS X score vanished at component 29"},
      {QMX_SOLVER_ORTHOGONAL_SCORES, "orthogonal-scores X score vanished at component 29"},
      {QMX_SOLVER_SVD, "SVD X score vanished at component 29"},
      {QMX_SOLVER_KERNEL_ALGORITHM, nullptr},
      {QMX_SOLVER_WIDE_KERNEL, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.solver);
    for (const int32_t k : {29, 30}) {
      qmx::core::Config config = pls_test::make_config(c.solver, k, 0);
      config.scale_y = 0;
      Context ctx;
      qmx::core::ModelHolder model;
      const qmx_status_t s = qmx::core::fit_model(&ctx, config, d.x_view(), d.y_view(), model);
      if (k < n && c.vanished != nullptr) {
        EXPECT_EQ(s, QMX_STATUS_OK) << ctx.error;
      } else if (k == n) {
        EXPECT_EQ(s, QMX_STATUS_NUMERICAL_FAILURE);
        if (c.vanished != nullptr) {
          EXPECT_STREQ(ctx.error, c.vanished);
        } else {
          EXPECT_NE(std::string(ctx.error).find("kernel PLS X score vanished at component "), std::string::npos)
              << ctx.error;
        }
      }
    }
  }
}

TEST(RotationsAndCoefficients, PivotRule) {
  struct Case {
    const char* name;
    double pivot;  // P^T W for W = (1, 0), P = (pivot, 0)
    qmx_status_t status;
  };
  const Case cases[] = {
      {"unit", 1.0, QMX_STATUS_OK},
      {"W orthogonal to P", 0.0, QMX_STATUS_NUMERICAL_FAILURE},
      {"exactly 2^-52 fails", 0x1.0p-52, QMX_STATUS_NUMERICAL_FAILURE},
      {"3e-16 passes", 3e-16, QMX_STATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m = one_component_model(1.0, 0.0, c.pivot, 0.0);
    Context ctx;
    EXPECT_EQ(qmx::core::compute_rotations_and_coefficients(&ctx, m, 2, 1, 1), c.status);
    if (c.status != QMX_STATUS_OK) {
      EXPECT_STREQ(ctx.error, "failed to invert P.T @ W while computing rotations");
      EXPECT_TRUE(m.x_rotations.empty());
      EXPECT_TRUE(m.coefficients.empty());
      continue;
    }
    // R = W / pivot; B[i] = R[i] * Q * y_scale / x_scale[i].
    EXPECT_EQ(m.x_rotations, (std::vector<double>{1.0 / c.pivot, 0.0}));
    EXPECT_EQ(m.coefficients, (std::vector<double>{1.0 / c.pivot * 2.0 * 3.0 / 1.0, 0.0}));
  }
}

TEST(RotationsAndCoefficients, ThresholdIsAnArgument) {
  Model m = one_component_model(1.0, 0.0, 1e-10, 0.0);
  EXPECT_EQ(qmx::core::compute_rotations_and_coefficients(nullptr, m, 2, 1, 1), QMX_STATUS_OK);
  EXPECT_EQ(qmx::core::compute_rotations_and_coefficients(nullptr, m, 2, 1, 1, 1e-8), QMX_STATUS_NUMERICAL_FAILURE);
}

TEST(RotationsAndCoefficients, NoComponentsGiveZeroCoefficients) {
  Model m;
  m.x_scale = {1.0, 1.0, 1.0};
  m.y_scale = {1.0, 1.0};
  ASSERT_EQ(qmx::core::compute_rotations_and_coefficients(nullptr, m, 3, 2, 0), QMX_STATUS_OK);
  EXPECT_TRUE(m.x_rotations.empty());
  EXPECT_EQ(m.coefficients, std::vector<double>(6, 0.0));
}

TEST(GaussJordan, InvertsWithRowExchange) {
  // [[0, 2], [1, 1]] needs the row swap; its inverse is [[-0.5, 1], [0.5, 0]].
  std::vector<double> inv;
  ASSERT_TRUE(qmx::core::gauss_jordan_inverse({0.0, 2.0, 1.0, 1.0}, 2, qmx::core::kEpsilon, inv));
  EXPECT_EQ(inv, (std::vector<double>{-0.5, 1.0, 0.5, 0.0}));
  EXPECT_FALSE(qmx::core::gauss_jordan_inverse({1.0, 2.0, 2.0, 4.0}, 2, qmx::core::kEpsilon, inv));
}

}  // namespace

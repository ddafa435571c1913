// Direct standardization, robust DS and piecewise DS, with their least-squares engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fixtures/advanced_transfer.hpp"
#include "preprocessing/advanced/advanced_test_util.hpp"
#include "preprocessing/advanced/direct_standardization.hpp"

namespace {

namespace fx = fixtures::advanced_transfer;
using advanced_test::from;
using advanced_test::Matrix;
using advanced_test::raw_view;
using advanced_test::view;
using qmx::pp::advanced::fit_ols;
using qmx::pp::advanced::MatrixIn;
using qmx::pp::advanced::Window;

// Elimination of one right-hand side together with its matrix, step by step as the
// method reads (partial pivoting, floor 2^-52 for a matrix near 1), to check that factoring
// once for many right-hand sides changes no bit.
bool eliminate_one(std::vector<double> A, std::vector<double> b, int64_t n, std::vector<double>& x) {
  x.assign(static_cast<size_t>(n), 0.0);
  for (int64_t k = 0; k < n; ++k) {
    int64_t p = k;
    for (int64_t i = k + 1; i < n; ++i) {
      if (std::fabs(A[i * n + k]) > std::fabs(A[p * n + k])) p = i;
    }
    if (std::fabs(A[p * n + k]) <= 2.220446049250313e-16) return false;
    if (p != k) {
      for (int64_t j = k; j < n; ++j) std::swap(A[k * n + j], A[p * n + j]);
      std::swap(b[k], b[p]);
    }
    for (int64_t i = k + 1; i < n; ++i) {
      const double f = A[i * n + k] / A[k * n + k];
      A[i * n + k] = 0.0;
      for (int64_t j = k + 1; j < n; ++j) A[i * n + j] -= f * A[k * n + j];
      b[i] -= f * b[k];
    }
  }
  for (int64_t i = n - 1; i >= 0; --i) {
    double s = b[i];
    for (int64_t j = i + 1; j < n; ++j) s -= A[i * n + j] * x[j];
    x[i] = s / A[i * n + i];
  }
  return true;
}

// A reproducible matrix with entries in [-1, 1).
Matrix pseudo_random(int64_t rows, int64_t cols, uint64_t seed) {
  Matrix m(static_cast<size_t>(rows * cols));
  for (double& v : m) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    v = static_cast<double>(seed >> 11) * 0x1.0p-52 - 1.0;
  }
  return m;
}

TEST(SolveLinear, Cases) {
  struct Case {
    const char* name;
    std::vector<double> A, b;
    int64_t n;
    bool ok;
    std::vector<double> x;
  };
  const Case cases[] = {
      {"needs a row exchange", {0.0, 2.0, 3.0, 1.0}, {4.0, 5.0}, 2, true, {1.0, 2.0}},
      {"singular", {1.0, 2.0, 2.0, 4.0}, {1.0, 2.0}, 2, false, {0.0, 0.0}},
      // The floor is 2^-52 in the unit of the matrix's largest entry, not an absolute one.
      {"a small matrix is solved like one near 1", {1e-17, 0.0, 0.0, 1e-17}, {1e-17, 1e-17}, 2, true, {1.0, 1.0}},
      {"a pivot 2^-53 below its matrix's unit", {0x1p-60, 0.0, 0.0, 0x1p-7}, {1.0, 1.0}, 2, false, {0.0, 0.0}},
      {"empty system", {}, {}, 0, true, {}},
      {"diagonal", {2.0, 0.0, 0.0, 4.0}, {1.0, 1.0}, 2, true, {0.5, 0.25}},
  };
  for (const Case& c : cases) {
    std::vector<double> x{99.0};
    EXPECT_EQ(qmx::pp::advanced::solve_linear(c.A, c.b, c.n, x), c.ok) << c.name;
    EXPECT_EQ(x, c.x) << c.name;
  }
}

TEST(SolveLinear, OneFactorisationMatchesEliminatingEachRightHandSide) {
  const int64_t n = 9, q = 4;
  const Matrix A = pseudo_random(n, n, 11);
  const Matrix B = pseudo_random(n, q, 12);
  qmx::pp::advanced::GaussFactor factor;
  ASSERT_TRUE(factor.factor(A, n, qmx::pp::advanced::kPivotFloor));
  Matrix solved = B;
  factor.solve(solved.data(), q);
  for (int64_t t = 0; t < q; ++t) {
    std::vector<double> b(static_cast<size_t>(n)), x;
    for (int64_t i = 0; i < n; ++i) b[i] = B[i * q + t];
    ASSERT_TRUE(eliminate_one(A, b, n, x));
    for (int64_t i = 0; i < n; ++i) EXPECT_EQ(solved[i * q + t], x[i]) << "column " << t << " row " << i;
  }
}

TEST(FitOls, RowListAndColumnRangeAddressTheSameSamples) {
  const int64_t m = 6, n = 5;
  const Matrix X = pseudo_random(m, n, 3);
  const Matrix Y = pseudo_random(m, 2, 4);
  const std::vector<int64_t> rows = {4, 0, 2, 5};
  // The same regression on copies holding only those rows and columns, in that order.
  Matrix Xs, Ys;
  for (int64_t r : rows) {
    for (int64_t j = 1; j < 4; ++j) Xs.push_back(X[r * n + j]);
    for (int64_t t = 0; t < 2; ++t) Ys.push_back(Y[r * 2 + t]);
  }
  const auto got = fit_ols(MatrixIn{X.data(), m, n}, MatrixIn{Y.data(), m, 2}, true, 0.3, &rows, 1, 4, 1.0);
  const auto expected =
      fit_ols(MatrixIn{Xs.data(), 4, 3}, MatrixIn{Ys.data(), 4, 2}, true, 0.3, nullptr, 0, -1, 1.0);
  EXPECT_EQ(got, expected);
  ASSERT_EQ(got.size(), 8u);
}

TEST(FitOls, SingularSystems) {
  struct Case {
    const char* name;
    Matrix X;
    bool intercept;
    double ridge;
    std::vector<int64_t> rows;  // {-1}: all rows
    bool fails;
  };
  const Case cases[] = {
      {"two identical columns: shifted by 1e-12 x mean diagonal", {1, 1, 2, 2, 3, 3, 5, 5}, false, 0.0, {-1}, false},
      {"zeros without intercept or ridge give zeros", {0, 0, 0, 0, 0, 0, 0, 0}, false, 0.0, {-1}, false},
      // Floor and shift are in the unit of X: entries of 1e-10 are shifted and solved as
      // entries near 1 are, while a ridge too small to lift the singular system, whose shift
      // is 1e-8 of it, fails in any unit.
      {"entries of 1e-10 are shifted as entries near 1", Matrix(8, 1e-10), false, 0.0, {-1}, false},
      {"a ridge of 1e-300 on equal columns", Matrix(8, 1.0), false, 1e-300, {-1}, true},
      {"a ridge of 2^80 1e-300 on equal columns of 2^40", Matrix(8, 0x1p40), false, 0x1p80 * 1e-300, {-1}, true},
      {"no rows at all: the shifted empty system", {1, 2, 3, 4, 5, 6, 7, 8}, true, 0.0, {}, false},
  };
  const Matrix Y = {1.0, 2.0, 3.0, 4.5};
  for (const Case& c : cases) {
    const std::vector<int64_t>* rows = c.rows == std::vector<int64_t>{-1} ? nullptr : &c.rows;
    const MatrixIn X{c.X.data(), 4, 2};
    const double magnitude = qmx::numerics::max_abs_of(c.X.data(), c.X.size());
    if (c.fails) {
      try {
        (void)fit_ols(X, MatrixIn{Y.data(), 4, 1}, c.intercept, c.ridge, rows, 0, -1, magnitude);
        ADD_FAILURE() << c.name << ": no status raised";
      } catch (const qmx::pp::advanced::StatusError& e) {
        EXPECT_EQ(e.status(), QMX_STATUS_NUMERICAL_FAILURE) << c.name;
      }
      continue;
    }
    const auto B = fit_ols(X, MatrixIn{Y.data(), 4, 1}, c.intercept, c.ridge, rows, 0, -1, magnitude);
    for (double b : B) EXPECT_TRUE(std::isfinite(b)) << c.name;
    if (c.X[0] == 0.0 || rows != nullptr) {
      for (double b : B) EXPECT_EQ(b, 0.0) << c.name;
    }
  }
}

struct Ds {
  qmx_pp_direct_standardization_handle_t* h = nullptr;
  Ds(int intercept, double ridge) {
    EXPECT_EQ(qmx_domain_adaptation_direct_standardization_create(&h, intercept, ridge), QMX_STATUS_OK);
  }
  ~Ds() { qmx_domain_adaptation_direct_standardization_destroy(h); }
  Ds(const Ds&) = delete;
  Ds& operator=(const Ds&) = delete;
};

// scikit-learn Ridge(alpha, fit_intercept=False) on [X, 1] and NumPy lstsq (fixture script).
TEST(DirectStandardization, MatchesRidgeOnDesignWithOnes) {
  const int64_t m = fx::kDsRows, n = fx::kDsCols;
  Ds ds(1, fx::kDsRidge);
  ASSERT_EQ(qmx_domain_adaptation_direct_standardization_fit(ds.h, view(fx::kDsX, m, n), view(fx::kDsT, m, n)),
            QMX_STATUS_OK);
  EXPECT_EQ(ds.h->width, n);
  advanced_test::expect_near_all(ds.h->coefficients, fx::kDsCoefRidgeIntercept, (n + 1) * n, 1e-10, "coefficients");
  Matrix out(3 * n, -1.0);
  ASSERT_EQ(qmx_domain_adaptation_direct_standardization_transform(ds.h, view(fx::kDsXnew, 3, n), view(out, 3, n)),
            QMX_STATUS_OK);
  advanced_test::expect_near_all(out, fx::kDsNewRidgeIntercept, 3 * n, 1e-10, "transform");

  Ds plain(0, 0.0);
  ASSERT_EQ(qmx_domain_adaptation_direct_standardization_fit(plain.h, view(fx::kDsX, m, n), view(fx::kDsT, m, n)),
            QMX_STATUS_OK);
  advanced_test::expect_near_all(plain.h->coefficients, fx::kDsCoefPlain, n * n, 1e-9, "lstsq coefficients");
}

TEST(DirectStandardization, PenalisedInterceptMissesAConstantOffset) {
  const Matrix X = pseudo_random(6, 3, 21);
  Matrix T = X;
  for (double& v : T) v += 10.0;
  Ds exact(1, 0.0), ridged(1, 0.01);
  ASSERT_EQ(qmx_domain_adaptation_direct_standardization_fit(exact.h, view(X, 6, 3), view(T, 6, 3)), QMX_STATUS_OK);
  ASSERT_EQ(qmx_domain_adaptation_direct_standardization_fit(ridged.h, view(X, 6, 3), view(T, 6, 3)), QMX_STATUS_OK);
  for (int64_t j = 0; j < 3; ++j) {
    EXPECT_NEAR(exact.h->coefficients[3 * 3 + j], 10.0, 1e-9);
    EXPECT_LT(ridged.h->coefficients[3 * 3 + j], 10.0 - 1e-6);
  }
}

TEST(DirectStandardization, FitStatuses) {
  double x[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Ds ds(1, 0.0);
  struct Case {
    const char* name;
    qmx_matrix_view_t X, T;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"X invalid", raw_view(x, -1, 3, 3, 1, 1), view(x, 4, 3), QMX_STATUS_INVALID_ARGUMENT},
      {"X f32", raw_view(x, 4, 3, 3, 1, 2), view(x, 4, 3), QMX_STATUS_DTYPE_MISMATCH},
      {"X before T", raw_view(x, 4, 3, 3, 2, 1), raw_view(x, 4, 3, 3, 1, 2), QMX_STATUS_STRIDE_INVALID},
      {"T padded rows", view(x, 3, 3), raw_view(x, 3, 3, 4, 1, 1), QMX_STATUS_STRIDE_INVALID},
      {"T null data", view(x, 4, 3), raw_view(nullptr, 4, 3, 3, 1, 1), QMX_STATUS_NULL_POINTER},
      {"shapes differ", view(x, 4, 3), view(x, 3, 4), QMX_STATUS_SHAPE_MISMATCH},
      {"no rows", view(nullptr, 0, 3), view(nullptr, 0, 3), QMX_STATUS_INVALID_ARGUMENT},
      {"no columns", raw_view(nullptr, 4, 0, 1, 1, 1), raw_view(nullptr, 4, 0, 1, 1, 1), QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx_domain_adaptation_direct_standardization_fit(ds.h, c.X, c.T), c.expected) << c.name;
  }
  EXPECT_EQ(qmx_domain_adaptation_direct_standardization_fit(nullptr, view(x, 4, 3), view(x, 4, 3)),
            QMX_STATUS_NULL_POINTER);
  int32_t fitted = -1;
  EXPECT_EQ(qmx_domain_adaptation_direct_standardization_is_fitted(ds.h, &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 0);
}

struct Rds {
  qmx_pp_robust_direct_standardization_handle_t* h = nullptr;
  Rds(int intercept, double ridge, double quantile, int max_iter) {
    EXPECT_EQ(qmx_domain_adaptation_robust_direct_standardization_create(&h, intercept, ridge, quantile, max_iter),
              QMX_STATUS_OK);
  }
  ~Rds() { qmx_domain_adaptation_robust_direct_standardization_destroy(h); }
  Rds(const Rds&) = delete;
  Rds& operator=(const Rds&) = delete;
  qmx_status_t fit(const Matrix& X, const Matrix& T, int64_t rows, int64_t cols) {
    return qmx_domain_adaptation_robust_direct_standardization_fit(h, view(X, rows, cols), view(T, rows, cols));
  }
};

std::vector<double> ds_coefficients(const Matrix& X, const Matrix& T, int64_t rows, int64_t cols) {
  Ds ds(1, 0.0);
  EXPECT_EQ(qmx_domain_adaptation_direct_standardization_fit(ds.h, view(X, rows, cols), view(T, rows, cols)),
            QMX_STATUS_OK);
  return ds.h->coefficients;
}

TEST(RobustDirectStandardization, ParametersThatKeepEveryRowEqualDs) {
  const Matrix X4 = {1.0, 2.0, 0.5, 2.0, 1.0, 1.5, 0.0, 3.0, 2.5, 4.0, 0.5, 1.0};
  const Matrix T4 = {1.6, 2.4, 1.0, 2.1, 1.5, 1.8, 0.2, 3.3, 2.7, 4.4, 1.0, 1.1};
  const Matrix X = from(fx::kDsX, fx::kDsRows * fx::kDsCols);
  const Matrix T = from(fx::kDsT, fx::kDsRows * fx::kDsCols);
  struct Case {
    const char* name;
    double quantile;
    int max_iter;
    const Matrix *x, *t;
    int64_t rows, cols;
  };
  const Case cases[] = {
      {"max_iter 0", 0.5, 0, &X, &T, fx::kDsRows, fx::kDsCols},
      {"max_iter 1", 0.5, 1, &X, &T, fx::kDsRows, fx::kDsCols},
      {"trim_quantile 1", 1.0, 4, &X, &T, fx::kDsRows, fx::kDsCols},
      {"4 rows, 3 columns: trimming never keeps more rows than columns", 0.5, 3, &X4, &T4, 4, 3},
      {"trim_quantile NaN keeps no row, so all rows", std::nan(""), 3, &X, &T, fx::kDsRows, fx::kDsCols},
      // The active rows repeat after the first fit, so the largest count answers at once.
      {"4 rows, 3 columns, largest max_iter", 0.5, std::numeric_limits<int32_t>::max(), &X4, &T4, 4, 3},
      {"trim_quantile NaN, largest max_iter", std::nan(""), std::numeric_limits<int32_t>::max(), &X, &T,
       fx::kDsRows, fx::kDsCols},
  };
  for (const Case& c : cases) {
    Rds r(1, 0.0, c.quantile, c.max_iter);
    ASSERT_EQ(r.fit(*c.x, *c.t, c.rows, c.cols), QMX_STATUS_OK) << c.name;
    EXPECT_EQ(r.h->coefficients, ds_coefficients(*c.x, *c.t, c.rows, c.cols)) << c.name;
    EXPECT_EQ(r.h->width, c.cols) << c.name;
  }
}

TEST(RobustDirectStandardization, TrimsAGrossOutlier) {
  const int64_t m = fx::kDsRows, n = fx::kDsCols, outlier = 5;
  const Matrix X = from(fx::kDsX, m * n);
  Matrix T = from(fx::kDsT, m * n);
  for (int64_t j = 0; j < n; ++j) T[outlier * n + j] += 50.0;
  Matrix Xc, Tc;
  for (int64_t i = 0; i < m; ++i) {
    if (i == outlier) continue;
    Xc.insert(Xc.end(), X.begin() + i * n, X.begin() + (i + 1) * n);
    Tc.insert(Tc.end(), T.begin() + i * n, T.begin() + (i + 1) * n);
  }
  const std::vector<double> trimmed = ds_coefficients(Xc, Tc, m - 1, n);
  // At 0.95 of 14 residuals the threshold lies between the two largest, and the outlier's is
  // the largest, so every refit uses the other rows, in order; from the third fit on the
  // rows repeat, and the largest count answers at once with the same map.
  for (const int max_iter : {2, 3, std::numeric_limits<int32_t>::max()}) {
    SCOPED_TRACE(max_iter);
    Rds r(1, 0.0, 0.95, max_iter);
    ASSERT_EQ(r.fit(X, T, m, n), QMX_STATUS_OK);
    EXPECT_EQ(r.h->coefficients, trimmed);
    EXPECT_NE(r.h->coefficients, ds_coefficients(X, T, m, n));
  }
}

// Every row on the map 1.05 x + 0.02, one column 3 but for one row at 3 + 1e8: that row's
// residual is the rounding of a larger value than the others', never a misfit, so no trimming
// may drop it (without it the column is constant and its map undetermined). In either row order,
// and beside a gross outlier in another row, every row transforms onto the map.
TEST(RobustDirectStandardization, RowsOnTheMapAreKeptBesideAFarValue) {
  const int64_t m = 40, n = 6, far = 7, lone_column = 3;
  Matrix X(static_cast<size_t>(m * n));
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      X[static_cast<size_t>(i * n + j)] =
          5.0 + std::sin(0.37 * i * (j + 1)) + 0.05 * i + std::cos(1.1 * j + 0.3 * i * i);
    }
    X[static_cast<size_t>(i * n + lone_column)] = i == far ? 3.0 + 1e8 : 3.0;
  }
  struct Case {
    const char* name;
    bool reversed;
    int64_t outlier;  // -1: none
  };
  const Case cases[] = {{"rows as drawn", false, -1}, {"rows reversed", true, -1}, {"an outlier in row 20", false, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix Xc(X.size()), map(X.size()), T(X.size());
    for (int64_t i = 0; i < m; ++i) {
      const int64_t from_row = c.reversed ? m - 1 - i : i;
      for (int64_t j = 0; j < n; ++j) {
        const double x = X[static_cast<size_t>(from_row * n + j)];
        Xc[static_cast<size_t>(i * n + j)] = x;
        map[static_cast<size_t>(i * n + j)] = 1.05 * x + 0.02;
        T[static_cast<size_t>(i * n + j)] = 1.05 * x + 0.02 + (i == c.outlier ? 50.0 : 0.0);
      }
    }
    Rds r(1, 0.0, 0.9, 3);
    ASSERT_EQ(r.fit(Xc, T, m, n), QMX_STATUS_OK);
    Matrix out(X.size(), -1.0);
    ASSERT_EQ(qmx_domain_adaptation_robust_direct_standardization_transform(r.h, view(Xc, m, n), view(out, m, n)),
              QMX_STATUS_OK);
    for (int64_t j = 0; j < n; ++j) {
      double largest = 0.0;
      for (int64_t i = 0; i < m; ++i) largest = std::max(largest, std::fabs(map[static_cast<size_t>(i * n + j)]));
      for (int64_t i = 0; i < m; ++i) {
        const size_t at = static_cast<size_t>(i * n + j);
        EXPECT_NEAR(out[at], map[at], 1e-9 * largest) << "row " << i << ", column " << j;
      }
    }
  }
}

TEST(RobustDirectStandardization, NoRowsGivesAZeroMap) {
  Rds r(1, 0.0, 0.9, std::numeric_limits<int32_t>::max());
  ASSERT_EQ(qmx_domain_adaptation_robust_direct_standardization_fit(r.h, view(nullptr, 0, 3), view(nullptr, 0, 3)),
            QMX_STATUS_OK);
  EXPECT_EQ(r.h->coefficients, std::vector<double>(12, 0.0));
  const Matrix x = {1.0, 2.0, 3.0};
  Matrix out(3, -1.0);
  ASSERT_EQ(qmx_domain_adaptation_robust_direct_standardization_transform(r.h, view(x, 1, 3), view(out, 1, 3)),
            QMX_STATUS_OK);
  EXPECT_EQ(out, Matrix(3, 0.0));
}

struct Pds {
  qmx_pp_piecewise_direct_standardization_handle_t* h = nullptr;
  Pds(int window, int intercept, double ridge) {
    EXPECT_EQ(qmx_domain_adaptation_piecewise_direct_standardization_create(&h, window, intercept, ridge),
              QMX_STATUS_OK);
  }
  ~Pds() { qmx_domain_adaptation_piecewise_direct_standardization_destroy(h); }
  Pds(const Pds&) = delete;
  Pds& operator=(const Pds&) = delete;
  qmx_status_t fit(const Matrix& X, const Matrix& T, int64_t rows, int64_t cols) {
    return qmx_domain_adaptation_piecewise_direct_standardization_fit(h, view(X, rows, cols), view(T, rows, cols));
  }
};

TEST(PiecewiseDirectStandardization, Windows) {
  using qmx::pp::advanced::pds_windows;
  EXPECT_EQ(pds_windows(4, 10), (qmx::pp::advanced::WindowList{{0, 3}, {0, 4}, {0, 5}, {1, 6}, {2, 7}, {3, 8},
                                                               {4, 9}, {5, 10}, {6, 10}, {7, 10}}));
  EXPECT_EQ(pds_windows(5, 4), (qmx::pp::advanced::WindowList{{0, 3}, {0, 4}, {0, 4}, {1, 4}}));
  EXPECT_EQ(pds_windows(1, 3), (qmx::pp::advanced::WindowList{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(pds_windows(1000, 2), (qmx::pp::advanced::WindowList{{0, 2}, {0, 2}}));

  // A fit with window_size 4 on 10 columns: coefficient vectors of 3 to 5 weights + intercept.
  const Matrix X = pseudo_random(12, 10, 5);
  const Matrix T = pseudo_random(12, 10, 6);
  Pds pds(4, 1, 0.0);
  ASSERT_EQ(pds.fit(X, T, 12, 10), QMX_STATUS_OK);
  const size_t lengths[] = {4, 5, 6, 6, 6, 6, 6, 6, 5, 4};
  ASSERT_EQ(pds.h->column_coefficients.size(), 10u);
  for (size_t j = 0; j < 10; ++j) EXPECT_EQ(pds.h->column_coefficients[j].size(), lengths[j]) << "column " << j;
  EXPECT_EQ(pds.h->windows, pds_windows(4, 10));
}

// scikit-learn Ridge(alpha, fit_intercept=False) on [window of X, 1], column by column.
TEST(PiecewiseDirectStandardization, MatchesRidgePerWindow) {
  const int64_t m = fx::kPdsRows, n = fx::kPdsCols;
  Pds pds(static_cast<int>(fx::kPdsWindow), 1, fx::kPdsRidge);
  ASSERT_EQ(pds.fit(from(fx::kPdsX, m * n), from(fx::kPdsT, m * n), m, n), QMX_STATUS_OK);
  for (int64_t j = 0; j < n; ++j) {
    const int64_t begin = fx::kPdsCoefOffsets[j], end = fx::kPdsCoefOffsets[j + 1];
    advanced_test::expect_near_all(pds.h->column_coefficients[j], fx::kPdsCoef + begin, end - begin, 1e-10,
                                   "column coefficients");
  }
  Matrix out(2 * n, -1.0);
  ASSERT_EQ(qmx_domain_adaptation_piecewise_direct_standardization_transform(pds.h, view(fx::kPdsXnew, 2, n),
                                                                             view(out, 2, n)),
            QMX_STATUS_OK);
  advanced_test::expect_near_all(out, fx::kPdsNew, 2 * n, 1e-10, "transform");
}

TEST(PiecewiseDirectStandardization, SingleColumnWindowIsAUnivariateFit) {
  const Matrix X = {1.0, 2.0, 2.0, 1.0, 3.0, 4.0};
  const Matrix T = {2.0, 6.0, 4.0, 3.0, 6.0, 12.0};  // column 0 doubled, column 1 tripled
  Pds pds(1, 0, 0.0);
  ASSERT_EQ(pds.fit(X, T, 3, 2), QMX_STATUS_OK);
  EXPECT_EQ(pds.h->column_coefficients[0], std::vector<double>{2.0});
  EXPECT_EQ(pds.h->column_coefficients[1], std::vector<double>{3.0});
}

TEST(PiecewiseDirectStandardization, FitStatuses) {
  const Matrix x(12, 1.0);
  struct Case {
    const char* name;
    int window;
    qmx_matrix_view_t X, T;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"window_size 0", 0, view(x, 4, 3), view(x, 4, 3), QMX_STATUS_INVALID_ARGUMENT},
      {"view tests first", 0, raw_view(const_cast<double*>(x.data()), 4, 3, 3, 1, 2), view(x, 4, 3),
       QMX_STATUS_DTYPE_MISMATCH},
      {"shape before window", 0, view(x, 4, 3), view(x, 3, 3), QMX_STATUS_SHAPE_MISMATCH},
      {"no rows", 3, view(nullptr, 0, 3), view(nullptr, 0, 3), QMX_STATUS_INVALID_ARGUMENT},
      {"no columns", 3, raw_view(nullptr, 4, 0, 1, 1, 1), raw_view(nullptr, 4, 0, 1, 1, 1),
       QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    Pds pds(c.window, 1, 0.0);
    EXPECT_EQ(qmx_domain_adaptation_piecewise_direct_standardization_fit(pds.h, c.X, c.T), c.expected) << c.name;
    EXPECT_EQ(pds.h->fitted, 0) << c.name;
  }
}

// Smooth spectra of a transfer set: four bands, a baseline and a little noise (smooth
// neighbouring channels make the normal matrix nearly singular, as real spectra do), and the
// target instrument's view of them.
struct TransferSet {
  int64_t rows, cols, n_new;
  Matrix X, T, X_new;
};
TransferSet transfer_set(int64_t rows, int64_t cols, int64_t n_new, uint64_t seed) {
  const Matrix noise = pseudo_random(rows + n_new, cols, seed);
  const Matrix draws = pseudo_random(rows + n_new, 6, seed + 1);
  Matrix all(static_cast<size_t>((rows + n_new) * cols));
  const double centre[] = {0.15, 0.35, 0.55, 0.8}, width[] = {0.04, 0.06, 0.03, 0.08};
  for (int64_t i = 0; i < rows + n_new; ++i) {
    for (int64_t j = 0; j < cols; ++j) {
      const double t = static_cast<double>(j) / static_cast<double>(cols - 1);
      double v = 0.3 + 0.05 * draws[i * 6 + 4] + 0.05 * draws[i * 6 + 5] * t + 1e-3 * noise[i * cols + j];
      for (int b = 0; b < 4; ++b) {
        const double z = (t - centre[b]) / width[b];
        v += (0.55 + 0.45 * draws[i * 6 + b]) * std::exp(-0.5 * z * z);
      }
      all[i * cols + j] = v;
    }
  }
  TransferSet s{rows, cols, n_new, Matrix(all.begin(), all.begin() + rows * cols),
                Matrix(static_cast<size_t>(rows * cols)), Matrix(all.begin() + rows * cols, all.end())};
  const Matrix target_noise = pseudo_random(rows, cols, seed + 2);
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) {
      const double t = static_cast<double>(j) / static_cast<double>(cols - 1);
      s.T[i * cols + j] = 1.03 * s.X[i * cols + j] + 0.02 + 0.01 * std::sin(3 * t) + 1e-3 * target_noise[i * cols + j];
    }
  }
  return s;
}

Matrix least_squares_transfer(const TransferSet& s) {
  return advanced_test::least_squares_map(s.X, s.T, s.rows, s.cols, s.X_new, s.n_new);
}

// A regular system (60 rows, 41 columns and the intercept) with one column in units of its
// own stays regular: every candidate pivot is judged against the sizes of its own row and
// column, not against the largest column's. Judged against the largest, the system counted
// as singular beside one column times 1e9 or 1e-12, and the shift of the singular fallback
// moved the map by up to 40 % of its size; a window of PDS holding the column did the same.
TEST(DirectStandardization, OneColumnInUnitsOfItsOwnKeepsTheLeastSquaresMap) {
  const TransferSet base = transfer_set(60, 41, 8, 77);
  const Matrix reference = least_squares_transfer(base);
  double size = 0.0;
  for (const double v : reference) size = std::max(size, std::fabs(v));
  Pds pds_base(5, 1, 0.0);
  ASSERT_EQ(pds_base.fit(base.X, base.T, base.rows, base.cols), QMX_STATUS_OK);
  Matrix pds_expected(base.X_new.size());
  ASSERT_EQ(qmx_domain_adaptation_piecewise_direct_standardization_transform(
                pds_base.h, view(base.X_new, base.n_new, base.cols), view(pds_expected, base.n_new, base.cols)),
            QMX_STATUS_OK);
  struct Case {
    int64_t column;
    double factor;
  };
  const Case cases[] = {{7, 1.0},     {7, 3e-9},    {7, 1e-12}, {7, 0x1p-30}, {7, 3e8},
                        {7, 1e9},     {7, 0x1p30},  {0, 1e9},   {0, 1e-12},   {40, 1e9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "column " << c.column << " times " << c.factor);
    TransferSet s = base;
    for (int64_t i = 0; i < s.rows; ++i) s.X[i * s.cols + c.column] *= c.factor;
    for (int64_t i = 0; i < s.n_new; ++i) s.X_new[i * s.cols + c.column] *= c.factor;
    const qmx_matrix_view_t x = view(s.X, s.rows, s.cols), t = view(s.T, s.rows, s.cols);
    const qmx_matrix_view_t x_new = view(s.X_new, s.n_new, s.cols);

    Ds ds(1, 0.0);
    ASSERT_EQ(qmx_domain_adaptation_direct_standardization_fit(ds.h, x, t), QMX_STATUS_OK);
    Matrix out(s.X_new.size());
    ASSERT_EQ(qmx_domain_adaptation_direct_standardization_transform(ds.h, x_new, view(out, s.n_new, s.cols)),
              QMX_STATUS_OK);
    for (size_t at = 0; at < out.size(); ++at) EXPECT_NEAR(out[at], reference[at], 1e-6 * size) << "DS " << at;

    // Robust DS refits on the rows whose residuals it keeps: the same rows, the same maps.
    Rds rds(1, 0.0, 0.9, 3);
    ASSERT_EQ(rds.fit(s.X, s.T, s.rows, s.cols), QMX_STATUS_OK);
    Rds rds_base(1, 0.0, 0.9, 3);
    ASSERT_EQ(rds_base.fit(base.X, base.T, base.rows, base.cols), QMX_STATUS_OK);
    Matrix robust(s.X_new.size()), robust_expected(s.X_new.size());
    ASSERT_EQ(qmx_domain_adaptation_robust_direct_standardization_transform(rds.h, x_new,
                                                                            view(robust, s.n_new, s.cols)),
              QMX_STATUS_OK);
    ASSERT_EQ(qmx_domain_adaptation_robust_direct_standardization_transform(
                  rds_base.h, view(base.X_new, base.n_new, base.cols), view(robust_expected, base.n_new, base.cols)),
              QMX_STATUS_OK);
    for (size_t at = 0; at < out.size(); ++at) {
      EXPECT_NEAR(robust[at], robust_expected[at], 1e-6 * size) << "robust DS " << at;
    }

    Pds pds(5, 1, 0.0);
    ASSERT_EQ(pds.fit(s.X, s.T, s.rows, s.cols), QMX_STATUS_OK);
    ASSERT_EQ(qmx_domain_adaptation_piecewise_direct_standardization_transform(pds.h, x_new,
                                                                               view(out, s.n_new, s.cols)),
              QMX_STATUS_OK);
    for (size_t at = 0; at < out.size(); ++at) EXPECT_NEAR(out[at], pds_expected[at], 1e-6 * size) << "PDS " << at;
  }
}

// Columns nearly copies of others in a tall transfer set, unpenalised: the design holds their
// differences to its own rounding while the normal matrix keeps none of their digits, so the
// map is the least-squares one only when solved from the design. Solved from the normal matrix
// one pair 1e-9 apart was some 1e-3 of its size off, and robust DS, refitting on its kept rows,
// moved by 1e-7 under a one-ulp change of the spectra; with several pairs, or copies 1e-12
// apart, the normal matrix counted as singular and the shift of the singular fallback left the
// map up to 2e-3 of its size off.
TEST(DirectStandardization, NearlyCollinearColumnsKeepTheLeastSquaresMap) {
  struct Copy {
    int64_t column, of;
    double gap;
  };
  struct Case {
    const char* name;
    std::vector<Copy> copies;
    double within;        // of the map's size, from the least-squares map
    double nudge_within;  // of the map's size, robust DS under a one-ulp change of X
  };
  const Case cases[] = {
      {"one pair 1e-9 apart", {{7, 6, 1e-9}}, 1e-6, 1e-8},
      {"three pairs 1e-11 apart", {{3, 2, 1e-11}, {7, 6, 1e-11}, {13, 12, 1e-11}}, 1e-6, 1e-7},
      {"copies 1e-10 and 1e-12 apart", {{7, 6, 1e-10}, {8, 6, 1e-12}, {14, 13, 1e-10}, {15, 13, 1e-12}}, 1e-5, 1e-5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferSet s = transfer_set(40, 20, 6, 11);
    uint64_t seed = 12;
    for (const Copy& copy : c.copies) {
      const Matrix offsets = pseudo_random(s.rows + s.n_new, 1, seed++);
      for (int64_t i = 0; i < s.rows; ++i) {
        s.X[i * s.cols + copy.column] = s.X[i * s.cols + copy.of] + copy.gap * offsets[i];
      }
      for (int64_t i = 0; i < s.n_new; ++i) {
        s.X_new[i * s.cols + copy.column] = s.X_new[i * s.cols + copy.of] + copy.gap * offsets[s.rows + i];
      }
    }
    const Matrix reference = least_squares_transfer(s);
    double size = 0.0;
    for (const double v : reference) size = std::max(size, std::fabs(v));
    const qmx_matrix_view_t x_new = view(s.X_new, s.n_new, s.cols);

    Ds ds(1, 0.0);
    ASSERT_EQ(qmx_domain_adaptation_direct_standardization_fit(ds.h, view(s.X, s.rows, s.cols),
                                                               view(s.T, s.rows, s.cols)),
              QMX_STATUS_OK);
    Matrix out(s.X_new.size());
    ASSERT_EQ(qmx_domain_adaptation_direct_standardization_transform(ds.h, x_new, view(out, s.n_new, s.cols)),
              QMX_STATUS_OK);
    for (size_t at = 0; at < out.size(); ++at) EXPECT_NEAR(out[at], reference[at], c.within * size) << "DS " << at;

    Rds rds(1, 0.0, 0.9, 3);
    ASSERT_EQ(rds.fit(s.X, s.T, s.rows, s.cols), QMX_STATUS_OK);
    Matrix nudged = s.X;
    for (double& v : nudged) v = std::nextafter(v, 2.0 * v);
    Rds rds_nudged(1, 0.0, 0.9, 3);
    ASSERT_EQ(rds_nudged.fit(nudged, s.T, s.rows, s.cols), QMX_STATUS_OK);
    Matrix robust(s.X_new.size()), robust_nudged(s.X_new.size());
    ASSERT_EQ(qmx_domain_adaptation_robust_direct_standardization_transform(rds.h, x_new,
                                                                            view(robust, s.n_new, s.cols)),
              QMX_STATUS_OK);
    ASSERT_EQ(qmx_domain_adaptation_robust_direct_standardization_transform(rds_nudged.h, x_new,
                                                                            view(robust_nudged, s.n_new, s.cols)),
              QMX_STATUS_OK);
    for (size_t at = 0; at < out.size(); ++at) {
      EXPECT_NEAR(robust[at], robust_nudged[at], c.nudge_within * size) << "robust DS " << at;
    }
  }
}

// Columns that repeat others in their values (a copy, a multiple by a power of two) leave the
// design singular, in its QR factor as in the normal matrix: the shift picks the solution of
// least norm, which splits a copy's weight evenly and weighs a multiple as its share. Solved
// from the design, its factor's rounding would have set those weights at random, in the
// thousands.
TEST(DirectStandardization, ColumnsRepeatedInTheirValuesKeepTheShiftedSolution) {
  for (const int64_t rows : {int64_t{40}, int64_t{2000}}) {
    SCOPED_TRACE(testing::Message() << rows << " rows");
    TransferSet s = transfer_set(rows, 20, 6, 31);
    for (int64_t i = 0; i < s.rows; ++i) {
      s.X[i * s.cols + 7] = s.X[i * s.cols + 6];
      s.X[i * s.cols + 9] = 2.0 * s.X[i * s.cols + 3];
    }
    Ds ds(1, 0.0);
    ASSERT_EQ(qmx_domain_adaptation_direct_standardization_fit(ds.h, view(s.X, s.rows, s.cols),
                                                               view(s.T, s.rows, s.cols)),
              QMX_STATUS_OK);
    const Matrix& B = ds.h->coefficients;
    double size = 0.0;
    for (const double v : B) size = std::max(size, std::fabs(v));
    EXPECT_LT(size, 100.0);
    for (int64_t t = 0; t < s.cols; ++t) {
      EXPECT_NEAR(B[7 * s.cols + t], B[6 * s.cols + t], 1e-3 * size) << "copy, target " << t;
      EXPECT_NEAR(B[9 * s.cols + t], 2.0 * B[3 * s.cols + t], 1e-3 * size) << "multiple, target " << t;
    }
  }
}

}  // namespace

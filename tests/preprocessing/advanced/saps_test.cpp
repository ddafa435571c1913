// SAPS: principal-score augmented least-squares transfer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/advanced_transfer.hpp"
#include "preprocessing/advanced/advanced_test_util.hpp"
#include "preprocessing/advanced/saps.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace fx = fixtures::advanced_transfer;
using advanced_test::from;
using advanced_test::Matrix;
using advanced_test::raw_view;
using advanced_test::view;

struct Saps {
  qmx_pp_saps_handle_t* h = nullptr;
  Saps(int n_components, double score_weight, int intercept, double ridge) {
    EXPECT_EQ(qmx_transform_saps_create(&h, n_components, score_weight, intercept, ridge), QMX_STATUS_OK);
  }
  ~Saps() { qmx_transform_saps_destroy(h); }
  Saps(const Saps&) = delete;
  Saps& operator=(const Saps&) = delete;
  qmx_status_t fit(const Matrix& X, const Matrix& T, int64_t rows, int64_t cols) {
    return qmx_transform_saps_fit(h, view(X, rows, cols), view(T, rows, cols));
  }
  qmx_status_t transform(const Matrix& X, int64_t rows, int64_t cols, Matrix& out) {
    out.assign(X.size(), -1.0);
    return qmx_transform_saps_transform(h, view(X, rows, cols), view(out, rows, cols));
  }
};

// NumPy eigh directions (signed as iteration from e_c leaves them) and scikit-learn
// Ridge(alpha, fit_intercept=False) on [X, weight * scores, 1] (fixture script).
TEST(Saps, MatchesEigenDirectionsAndRidge) {
  const int64_t m = fx::kSapsRows, d = fx::kSapsCols, N = fx::kSapsComponents;
  Saps saps(static_cast<int>(N), fx::kSapsScoreWeight, 1, fx::kSapsRidge);
  ASSERT_EQ(saps.fit(from(fx::kSapsX, m * d), from(fx::kSapsT, m * d), m, d), QMX_STATUS_OK);
  EXPECT_EQ(saps.h->width, d);
  EXPECT_EQ(saps.h->components_used, N);
  advanced_test::expect_near_all(saps.h->mean, fx::kSapsMean, d, 1e-14, "mean");
  advanced_test::expect_near_all(saps.h->loadings, fx::kSapsLoadings, N * d, 1e-10, "loadings");
  advanced_test::expect_near_all(saps.h->coefficients, fx::kSapsCoef, (d + N + 1) * d, 1e-8, "coefficients");
  Matrix out;
  ASSERT_EQ(saps.transform(from(fx::kSapsXnew, 3 * d), 3, d, out), QMX_STATUS_OK);
  advanced_test::expect_near_all(out, fx::kSapsNew, 3 * d, 1e-8, "transform");

  // The design is a separate buffer: transforming in place gives the same values.
  Matrix inplace = from(fx::kSapsXnew, 3 * d);
  ASSERT_EQ(qmx_transform_saps_transform(saps.h, view(inplace, 3, d), view(inplace, 3, d)), QMX_STATUS_OK);
  EXPECT_EQ(inplace, out);
}

TEST(Saps, ComponentCountAndUnitLoadings) {
  const Matrix X = {1.0, 2.0, 0.5, 3.0, 2.0, 1.0, 1.5, 0.0, 0.0, 3.0, 2.5, 1.0, 4.0, 0.5, 1.0, 2.0, 3.0, 2.0, 0.0, 1.0};
  const Matrix T = X;
  struct Case {
    const char* name;
    int n_components;
    int64_t used;
  };
  const Case cases[] = {{"zero means one", 0, 1}, {"negative means one", -3, 1}, {"the width", 4, 4}};
  for (const Case& c : cases) {
    Saps saps(c.n_components, 1.0, 1, 0.1);
    ASSERT_EQ(saps.fit(X, T, 5, 4), QMX_STATUS_OK) << c.name;
    EXPECT_EQ(saps.h->components_used, c.used) << c.name;
    ASSERT_EQ(saps.h->loadings.size(), static_cast<size_t>(c.used * 4)) << c.name;
    for (int64_t k = 0; k < c.used; ++k) {
      double ss = 0.0;
      for (int64_t j = 0; j < 4; ++j) ss += saps.h->loadings[k * 4 + j] * saps.h->loadings[k * 4 + j];
      EXPECT_NEAR(ss, 1.0, 1e-12) << c.name << " component " << k;
    }
  }
}

// 30 power products from e_0 stop short of the direction where the two leading eigenvalues
// are close: rows +-(1, 1, 0, 0) and +-0.95 (1, -1, 0, 0) leave e_0 an equal mixture of both
// directions, and 30 passes (ratio 0.9025) still hold 4.6 % of the second. The loading is the
// leading eigenvector (1, 1, 0, 0) / sqrt 2. With the two leading eigenvalues exactly equal
// (rows along (1, 1, 1, 0) and (1, -1, 0, 0), 12 each) and e_0 partly along a third direction,
// the data hold no leading direction: 8.
TEST(Saps, DirectionsAreTheEigenvectorsTheProductsApproach) {
  // Four columns (the scatter's own decomposition) and six, two of them zero (fewer rows than
  // columns: the rows' Gram matrix). Two components: the second is the other direction.
  for (const int64_t d : {4, 6}) {
    SCOPED_TRACE(std::to_string(d) + " columns");
    const double rows[4][2] = {{1, 1}, {-1, -1}, {0.95, -0.95}, {-0.95, 0.95}};
    Matrix X(static_cast<size_t>(4 * d), 0.0);
    for (int64_t i = 0; i < 4; ++i) {
      X[i * d] = rows[i][0];
      X[i * d + 1] = rows[i][1];
    }
    Saps saps(2, 1.0, 1, 0.1);
    ASSERT_EQ(saps.fit(X, X, 4, d), QMX_STATUS_OK);
    const double r = 1.0 / std::sqrt(2.0);
    for (int64_t j = 0; j < d; ++j) {
      EXPECT_NEAR(saps.h->loadings[j], j < 2 ? r : 0.0, 1e-15) << j;
      EXPECT_NEAR(std::fabs(saps.h->loadings[d + j]), j < 2 ? r : 0.0, 1e-15) << j;
    }
    EXPECT_NEAR(saps.h->loadings[d], -saps.h->loadings[d + 1], 1e-15);
  }
  {
    const double c = std::sqrt(0.9);
    Matrix X;
    for (int k = 0; k < 2; ++k) X.insert(X.end(), {1, 1, 1, 0, -1, -1, -1, 0});
    for (int k = 0; k < 3; ++k) X.insert(X.end(), {1, -1, 0, 0, -1, 1, 0, 0});
    X.insert(X.end(), {c, c, -2 * c, 0, -c, -c, 2 * c, 0});
    Saps saps(1, 1.0, 1, 0.1);
    EXPECT_EQ(saps.fit(X, X, 12, 4), QMX_STATUS_CONVERGENCE_FAILED);
    EXPECT_EQ(saps.h->width, 0);
  }
}

// A count is served or refused, never answered with fewer components: past min(rows, width)
// with 1 and the bound, before any work; past the centred rows' rank with 7, naming the
// component where they ran out (by its eigenvalue against what the scatter matrix carries,
// or the rows-th of centred rows). A refused fit leaves the handle as it was.
TEST(Saps, CountsPastWhatTheDataHoldAreRefused) {
  // Five rows of centred rank 2 in four columns: (1, 2, 0, 1) and (0, 1, 1, -1) mixed, on an
  // offset of 1e3 in the first column (what centring rounds off must not pass for a third).
  Matrix rank_two;
  const double a[5] = {1, -2, 0.5, 3, -1}, b[5] = {2, 1, -1, 0.5, 3};
  for (int i = 0; i < 5; ++i) {
    rank_two.insert(rank_two.end(), {1e3 + a[i], 2 * a[i] + b[i], b[i], a[i] - b[i]});
  }
  const Matrix identical = {2.0, 5.0, 1.0, 2.0, 5.0, 1.0, 2.0, 5.0, 1.0};
  const Matrix wide = {1, 0, 2, 0, 1, 1, 3, 1, 0, 2, 2, 1};  // three rows of four columns
  struct Case {
    const char* name;
    const Matrix& X;
    int64_t rows, cols;
    int n_components;
    qmx_status_t status;
    int64_t bound, component;  // -1: not refused that way
  };
  const Case cases[] = {
      {"rank 2, two components", rank_two, 5, 4, 2, QMX_STATUS_OK, -1, -1},
      {"rank 2, three components", rank_two, 5, 4, 3, QMX_STATUS_NUMERICAL_FAILURE, -1, 2},
      {"rank 2, four components", rank_two, 5, 4, 4, QMX_STATUS_NUMERICAL_FAILURE, -1, 2},
      {"past the width", rank_two, 5, 4, 5, QMX_STATUS_INVALID_ARGUMENT, 4, -1},
      {"identical rows", identical, 3, 3, 2, QMX_STATUS_NUMERICAL_FAILURE, -1, 0},
      {"three centred rows hold two", wide, 3, 4, 3, QMX_STATUS_NUMERICAL_FAILURE, -1, 2},
      {"past the rows", wide, 3, 4, 4, QMX_STATUS_INVALID_ARGUMENT, 3, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Saps saps(c.n_components, 1.0, 1, 0.5);
    qmx::core::CountRefusal refusal;
    EXPECT_EQ(qmx::pp::advanced::saps_fit(saps.h, view(c.X, c.rows, c.cols), view(c.X, c.rows, c.cols), &refusal),
              c.status);
    EXPECT_EQ(refusal.bound, c.bound);
    EXPECT_EQ(refusal.component, c.component);
    if (c.status == QMX_STATUS_OK) {
      EXPECT_EQ(saps.h->components_used, c.n_components);
      continue;
    }
    EXPECT_EQ(saps.h->width, 0);
    EXPECT_EQ(saps.h->fitted, 0);
    // The exported fit answers the same.
    EXPECT_EQ(saps.fit(c.X, c.X, c.rows, c.cols), c.status);
  }
}

TEST(Saps, ZeroScoreWeightFallsBackToTheShiftedSystem) {
  const Matrix X = from(fx::kSapsX, fx::kSapsRows * fx::kSapsCols);
  const Matrix T = from(fx::kSapsT, fx::kSapsRows * fx::kSapsCols);
  Saps saps(2, 0.0, 1, 0.0);
  ASSERT_EQ(saps.fit(X, T, fx::kSapsRows, fx::kSapsCols), QMX_STATUS_OK);
  for (double b : saps.h->coefficients) EXPECT_TRUE(std::isfinite(b));
}

TEST(Saps, NoRowsGiveNaNMeansAndAZeroMap) {
  Saps saps(2, 1.0, 1, 0.0);
  ASSERT_EQ(qmx_transform_saps_fit(saps.h, view(nullptr, 0, 3), view(nullptr, 0, 3)), QMX_STATUS_OK);
  for (double v : saps.h->mean) EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(saps.h->coefficients, std::vector<double>((3 + 2 + 1) * 3, 0.0));
  Matrix out;
  ASSERT_EQ(saps.transform({1.0, 2.0, 3.0}, 1, 3, out), QMX_STATUS_OK);
  for (double v : out) EXPECT_TRUE(std::isnan(v));
}

TEST(Saps, Statuses) {
  double x[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Saps saps(1, 1.0, 1, 0.1);
  struct Case {
    const char* name;
    qmx_matrix_view_t X, T;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"X invalid", raw_view(x, 4, 3, 3, 1, 7), view(x, 4, 3), QMX_STATUS_INVALID_ARGUMENT},
      {"T f32", view(x, 4, 3), raw_view(x, 4, 3, 3, 1, 2), QMX_STATUS_DTYPE_MISMATCH},
      {"T column stride 2", view(x, 4, 3), raw_view(x, 2, 3, 6, 2, 1), QMX_STATUS_STRIDE_INVALID},
      {"shapes differ", view(x, 4, 3), view(x, 3, 4), QMX_STATUS_SHAPE_MISMATCH},
  };
  for (const Case& c : cases) EXPECT_EQ(qmx_transform_saps_fit(saps.h, c.X, c.T), c.expected) << c.name;
  EXPECT_EQ(qmx_transform_saps_fit(nullptr, view(x, 4, 3), view(x, 4, 3)), QMX_STATUS_NULL_POINTER);

  ASSERT_EQ(qmx_transform_saps_fit(saps.h, view(x, 4, 3), view(x, 4, 3)), QMX_STATUS_OK);
  double out[12];
  {
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_transform_saps_transform(saps.h, view(x, 4, 3), view(out, 4, 3)), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(qmx_transform_saps_transform(saps.h, view(x, 4, 2), view(out, 4, 2)), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_transform_saps_transform(nullptr, view(x, 4, 3), view(out, 4, 3)), QMX_STATUS_NULL_POINTER);
}

}  // namespace

// SAPS: principal-score augmented least-squares transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/advanced_transfer.hpp"
#include "fixtures/saps_low_rank.hpp"
#include "fixtures/saps_rank_noise.hpp"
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

// Rows i of a smooth n x p pattern with a per-row offset and a little curvature.
Matrix pattern(int64_t n, int64_t p, double phase) {
  Matrix x(static_cast<size_t>(n * p));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < p; ++j) {
      x[static_cast<size_t>(i * p + j)] =
          std::sin(0.37 * i * (j + 1) + phase) + 0.05 * i + std::cos(1.1 * j + 0.3 * i * i);
    }
  }
  return x;
}

// Data of exact centred rank r serve r components; r + 1 and r + 2 are refused with 7 naming
// component r, never served from rounding. Integer rank-4 data on an offset (fixture), spectra
// with two columns copied exactly, and the integer data with one column in units of 1e9, where
// the scatter's sums cannot carry the other columns' spread and the directions come from the
// rows themselves.
TEST(Saps, CountsAtAndPastAnExactRank) {
  struct Case {
    std::string name;
    Matrix X;
    int64_t rows, cols;
    int rank;
  };
  std::vector<Case> cases;
  for (const auto& f : fixtures::saps_low_rank::kCases) {
    Matrix X(static_cast<size_t>(f.rows * f.cols));
    for (int i = 0; i < f.rows; ++i) {
      for (int j = 0; j < f.cols; ++j) {
        int s = 0;
        for (int r = 0; r < 4; ++r) s += f.a[i * 4 + r] * f.b[r * f.cols + j];
        X[static_cast<size_t>(i * f.cols + j)] = s + f.offset;
      }
    }
    cases.push_back({f.name, X, f.rows, f.cols, 4});
    if (cases.size() == 1) {
      Matrix scaled = X;
      for (int i = 0; i < f.rows; ++i) scaled[static_cast<size_t>(i * f.cols + 4)] *= 1e9;
      cases.push_back({std::string(f.name) + ", column 4 x 1e9", scaled, f.rows, f.cols, 4});
    }
  }
  {
    const Matrix P = pattern(30, 5, 0.2);
    Matrix X;
    for (int64_t i = 0; i < 30; ++i) {
      X.insert(X.end(), P.begin() + i * 5, P.begin() + (i + 1) * 5);
      X.push_back(P[static_cast<size_t>(i * 5 + 1)]);
      X.push_back(P[static_cast<size_t>(i * 5 + 3)]);
    }
    cases.push_back({"30 x 5 spectra beside copies of columns 1 and 3", X, 30, 7, 5});
  }
  for (const Case& c : cases) {
    for (int k = c.rank; k <= c.rank + 2; ++k) {
      SCOPED_TRACE(c.name + ", " + std::to_string(k) + " components");
      Matrix T(c.X.size());
      for (size_t i = 0; i < T.size(); ++i) T[i] = 1.05 * c.X[i] + 0.02;
      Saps saps(k, 1.0, 1, 0.0);
      qmx::core::CountRefusal refusal;
      const qmx_status_t expected = k == c.rank ? QMX_STATUS_OK : QMX_STATUS_NUMERICAL_FAILURE;
      EXPECT_EQ(qmx::pp::advanced::saps_fit(saps.h, view(c.X, c.rows, c.cols), view(T, c.rows, c.cols), &refusal),
                expected);
      EXPECT_EQ(refusal.component, k == c.rank ? -1 : c.rank);
      EXPECT_EQ(saps.fit(c.X, T, c.rows, c.cols), expected);
    }
  }
}

// Exact rank 3 in noise of 1e-12 (fixture): the rows hold the noise above their rounding, but
// its squares lie far below what the scatter matrix carries, so no direction past the third is
// dominant there, nor among the rows left. That is noise, not a tie: the count is refused with
// 7 naming component 3 (it was 8, "convergence failed"); the rank itself is served.
TEST(Saps, NoisePastAnExactRankIsRefusedNamingTheComponent) {
  namespace fx_noise = fixtures::saps_rank_noise;
  const Matrix X(fx_noise::kX, fx_noise::kX + fx_noise::kRows * fx_noise::kCols);
  Matrix T(X.size());
  for (size_t i = 0; i < T.size(); ++i) T[i] = 1.05 * X[i] + 0.02;
  for (int k = fx_noise::kRank; k <= fx_noise::kRank + 2; ++k) {
    SCOPED_TRACE(std::to_string(k) + " components");
    const qmx_status_t expected = k == fx_noise::kRank ? QMX_STATUS_OK : QMX_STATUS_NUMERICAL_FAILURE;
    Saps saps(k, 1.0, 1, 0.0);
    qmx::core::CountRefusal refusal;
    EXPECT_EQ(qmx::pp::advanced::saps_fit(saps.h, view(X, fx_noise::kRows, fx_noise::kCols),
                                          view(T, fx_noise::kRows, fx_noise::kCols), &refusal),
              expected);
    EXPECT_EQ(refusal.component, k == fx_noise::kRank ? -1 : fx_noise::kRank);
    EXPECT_EQ(saps.h->fitted, k == fx_noise::kRank ? 1 : 0);
  }
}

// Two rows at the same far place (1e8 of each column's spread), and one column zero but for one
// row at 1e8: sums over the rows cannot carry the other rows' spread, yet the data hold every
// component asked for, and SAPS serves them. With T = 1.05 X + 0.02 the design holds T's
// columns, so the far pair's transform is T.
TEST(Saps, ServesWhatTheDataHoldBesideFarValues) {
  const int64_t n = 40, p = 12;
  const Matrix base = pattern(n, p, 0.1);
  Matrix far_pair = base, lone = base;
  for (int64_t j = 0; j < p; ++j) {
    double sum = 0.0, ss = 0.0;
    for (int64_t i = 0; i < n; ++i) sum += base[static_cast<size_t>(i * p + j)];
    for (int64_t i = 0; i < n; ++i) ss += std::pow(base[static_cast<size_t>(i * p + j)] - sum / n, 2);
    far_pair[static_cast<size_t>(j)] = far_pair[static_cast<size_t>(p + j)] = base[static_cast<size_t>(j)] +
                                                                              1e8 * std::sqrt(ss / n);
  }
  for (int64_t i = 0; i < n; ++i) lone[static_cast<size_t>(i * p + 6)] = i == 7 ? 1e8 : 0.0;
  const struct {
    const char* name;
    const Matrix& X;
    bool exact_map;
  } cases[] = {{"two rows at +1e8 spreads", far_pair, true}, {"one column 0 but one row 1e8", lone, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix T(c.X.size());
    for (size_t i = 0; i < T.size(); ++i) T[i] = 1.05 * c.X[i] + 0.02;
    Saps saps(5, 1.0, 1, 0.0);
    ASSERT_EQ(saps.fit(c.X, T, n, p), QMX_STATUS_OK);
    EXPECT_EQ(saps.h->components_used, 5);
    if (!c.exact_map) continue;
    Matrix out;
    ASSERT_EQ(saps.transform(c.X, n, p, out), QMX_STATUS_OK);
    for (int64_t j = 0; j < p; ++j) {
      double largest = 0.0, off = 0.0;
      for (int64_t i = 0; i < n; ++i) {
        const size_t at = static_cast<size_t>(i * p + j);
        largest = std::max(largest, std::fabs(T[at]));
        off = std::max(off, std::fabs(out[at] - T[at]));
      }
      EXPECT_LE(off, 1e-6 * largest) << "column " << j;
    }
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

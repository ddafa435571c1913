// Dominant singular pairs, the Jacobi eigenvector routine under them, and the sign rule.
#include "models/singular_pairs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "fixtures/pls_family.hpp"
#include "models/model.hpp"

namespace {

using qmx::core::Context;
using qmx::core::kEpsilon;
using Vec = std::vector<double>;

void expect_vec_near(const Vec& got, const double* want, size_t count, double tol, const char* what) {
  ASSERT_EQ(got.size(), count) << what;
  for (size_t i = 0; i < count; ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " entry " << i;
}

// Reference: NumPy's np.linalg.svd first pair with the sign rule applied
// (tests/fixtures/gen_pls_family.py).
TEST(DominantSvdPair, MatchesNumpyLeadingPairAndIgnoresTheSignOfM) {
  for (const pls_family::PairCase& c : pls_family::kPairCases) {
    SCOPED_TRACE(c.name);
    const size_t count = static_cast<size_t>(c.rows * c.cols);
    const Vec M(c.m, c.m + count);
    Context ctx;
    Vec u, v;
    ASSERT_EQ(qmx::core::dominant_svd_pair(&ctx, M, c.rows, c.cols, 500, 1e-6, 0, u, v), QMX_STATUS_OK) << ctx.error;
    expect_vec_near(u, c.u, static_cast<size_t>(c.rows), 1e-10, "u");
    expect_vec_near(v, c.v, static_cast<size_t>(c.cols), 1e-10, "v");

    // -M has the same u after the sign rule; only v changes sign.
    Vec neg(M);
    for (double& x : neg) x = -x;
    Vec u2, v2;
    ASSERT_EQ(qmx::core::dominant_svd_pair(&ctx, neg, c.rows, c.cols, 500, 1e-6, 0, u2, v2), QMX_STATUS_OK);
    expect_vec_near(u2, u.data(), u.size(), 1e-12, "u of -M");
    for (double& x : v) x = -x;
    expect_vec_near(v2, v.data(), v.size(), 1e-12, "v of -M");
  }
}

TEST(DominantSvdPair, SingleColumnIsClosedFormAndFlipsV) {
  const Vec M = {1.0, -3.0};
  Vec u, v;
  ASSERT_EQ(qmx::core::dominant_svd_pair(nullptr, M, 2, 1, 1, 1e-6, 0, u, v), QMX_STATUS_OK);
  const double norm = std::sqrt(10.0);
  EXPECT_EQ(u, (Vec{-1.0 / norm, 3.0 / norm}));
  EXPECT_EQ(v, (Vec{-1.0}));
}

TEST(DominantSvdPair, FailuresCarryTheirLabelAndComponent) {
  struct Case {
    const char* name;
    Vec m;
    uint64_t rows, cols;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"zero column", {0.0, 0.0, 0.0}, 3, 1, QMX_STATUS_NUMERICAL_FAILURE, "SVD covariance vanished at component 4"},
      {"column at epsilon",
       {std::sqrt(kEpsilon)},
       1,
       1,
       QMX_STATUS_NUMERICAL_FAILURE,
       "SVD covariance vanished at component 4"},
      {"empty column", {}, 0, 1, QMX_STATUS_NUMERICAL_FAILURE, "SVD covariance vanished at component 4"},
      {"zero tall", Vec(6, 0.0), 3, 2, QMX_STATUS_NUMERICAL_FAILURE, "SVD right covariance vanished at component 4"},
      {"zero wide", Vec(6, 0.0), 2, 3, QMX_STATUS_NUMERICAL_FAILURE, "SVD left covariance vanished at component 4"},
      {"no columns", {}, 3, 0, QMX_STATUS_INTERNAL_ERROR, "SVD right eigenproblem shape is invalid at component 4"},
      {"no rows", {}, 0, 3, QMX_STATUS_INTERNAL_ERROR, "SVD left eigenproblem shape is invalid at component 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    Vec u, v;
    EXPECT_EQ(qmx::core::dominant_svd_pair(&ctx, c.m, c.rows, c.cols, 500, 1e-6, 4, u, v), c.status);
    EXPECT_STREQ(ctx.error, c.message);
  }
}

TEST(SvdPairSign, LargestMagnitudeOfUMadePositiveFirstOnTies) {
  struct Case {
    const char* name;
    Vec u, v, want_u, want_v;
  };
  const Case cases[] = {
      {"empty u leaves v", {}, {-1.0}, {}, {-1.0}},
      {"positive kept", {0.1, 0.9, -0.2}, {1.0, -2.0}, {0.1, 0.9, -0.2}, {1.0, -2.0}},
      {"negative flipped", {0.1, -0.9, 0.2}, {1.0, -2.0}, {-0.1, 0.9, -0.2}, {-1.0, 2.0}},
      {"tie goes to the first", {-0.5, 0.5}, {3.0}, {0.5, -0.5}, {-3.0}},
      {"tie, first positive", {0.5, -0.5}, {3.0}, {0.5, -0.5}, {3.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vec u = c.u, v = c.v;
    qmx::core::canonicalize_svd_pair_sign(u, v);
    EXPECT_EQ(u, c.want_u);
    EXPECT_EQ(v, c.want_v);
  }
}

TEST(LargestSymmetricEigenvector, ClosedFormsShapesAndDiagonalInput) {
  struct Case {
    const char* name;
    Vec m;
    uint64_t n;
    qmx_status_t status;
    const char* message;  // null: success
    Vec want;
    double value;
  };
  const Case cases[] = {
      {"one by one", {2.5}, 1, QMX_STATUS_OK, nullptr, {1.0}, 2.5},
      {"one by one at epsilon",
       {kEpsilon},
       1,
       QMX_STATUS_NUMERICAL_FAILURE,
       "G covariance vanished at component 3",
       {},
       0.0},
      {"side zero", {}, 0, QMX_STATUS_INTERNAL_ERROR, "G eigenproblem shape is invalid at component 3", {}, 0.0},
      {"wrong entry count",
       {1.0, 0.0, 0.0},
       2,
       QMX_STATUS_INTERNAL_ERROR,
       "G eigenproblem shape is invalid at component 3",
       {},
       0.0},
      {"diagonal, tie to the first",
       {1.0, 0.0, 0.0, 0.0, 3.0, 0.0, 0.0, 0.0, 3.0},
       3,
       QMX_STATUS_OK,
       nullptr,
       {0.0, 1.0, 0.0},
       3.0},
      {"zero matrix", Vec(4, 0.0), 2, QMX_STATUS_NUMERICAL_FAILURE, "G covariance vanished at component 3", {}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    Vec out;
    double value = -1.0;
    EXPECT_EQ(qmx::core::largest_symmetric_eigenvector(&ctx, c.m, c.n, 500, 1e-6, "G", 3, out, value), c.status);
    if (c.message != nullptr) {
      EXPECT_STREQ(ctx.error, c.message);
      continue;
    }
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(value, c.value);
  }
}

TEST(LargestSymmetricEigenvector, ThresholdIsClampedWhateverTheTolerance) {
  // An off-diagonal 1e-5 is far above the 1e-12 threshold: a caller tol of 1e-3 still
  // rotates, giving the perturbed eigenpair rather than the unrotated diagonal.
  const Vec coupled = {2.0, 1e-5, 1e-5, 1.0};
  Vec out;
  double value = 0.0;
  ASSERT_EQ(qmx::core::largest_symmetric_eigenvector(nullptr, coupled, 2, 500, 1e-3, "G", 0, out, value),
            QMX_STATUS_OK);
  EXPECT_NEAR(std::fabs(out[1]), 1e-5, 1e-9);
  EXPECT_NEAR(value, 2.0 + 1e-10, 1e-15);
  EXPECT_GT(value, 2.0);

  // 5e-15 lies below the raised floor 1e-14 * 2: a tol of 1e-20 does not make it rotate.
  const Vec nearly_diagonal = {2.0, 5e-15, 5e-15, 1.0};
  ASSERT_EQ(qmx::core::largest_symmetric_eigenvector(nullptr, nearly_diagonal, 2, 500, 1e-20, "G", 0, out, value),
            QMX_STATUS_OK);
  EXPECT_EQ(out, (Vec{1.0, 0.0}));
  EXPECT_EQ(value, 2.0);
}

// The rotations stop relative to the matrix's own scale: the same matrix 2^-40 or 2^-80 the
// size (the Gram matrix of a small but real cross-product, its vanishing level scaled with
// it) rotates exactly as the original, giving the same eigenvector bits and the eigenvalue
// scaled exactly. Under a floor of a fixed size the small ones were returned unrotated.
TEST(LargestSymmetricEigenvector, StoppingTestIsInTheMatrixOwnScale) {
  const Vec base = {4.0, 1.0, 0.5, 1.0, 3.0, 0.3, 0.5, 0.3, 2.0};
  Vec want;
  double want_value = 0.0;
  ASSERT_EQ(qmx::core::largest_symmetric_eigenvector(nullptr, base, 3, 500, 1e-6, "G", 0, want, want_value),
            QMX_STATUS_OK);
  for (const int e : {-40, -80}) {
    SCOPED_TRACE(e);
    Vec small(base);
    for (double& x : small) x = std::ldexp(x, e);
    Vec out;
    double value = 0.0;
    ASSERT_EQ(qmx::core::largest_symmetric_eigenvector(nullptr, small, 3, 500, 1e-6, "G", 0, out, value,
                                                        std::ldexp(kEpsilon, e)),
              QMX_STATUS_OK);
    EXPECT_EQ(out, want);
    EXPECT_EQ(value, std::ldexp(want_value, e));
  }

  // Through the pair: M and M 2^-40 (the vanishing level with it) give the same vectors.
  const pls_family::PairCase& c = pls_family::kPairCases[0];
  const Vec M(c.m, c.m + c.rows * c.cols);
  Vec M_small(M);
  for (double& x : M_small) x = std::ldexp(x, -40);
  Vec u, v, u_small, v_small;
  ASSERT_EQ(qmx::core::dominant_svd_pair(nullptr, M, c.rows, c.cols, 500, 1e-6, 0, u, v), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::dominant_svd_pair(nullptr, M_small, c.rows, c.cols, 500, 1e-6, 0, u_small, v_small,
                                         qmx::core::Vanishing::at_level(std::ldexp(std::sqrt(kEpsilon), -40))),
            QMX_STATUS_OK);
  EXPECT_EQ(u_small, u);
  EXPECT_EQ(v_small, v);
}

TEST(LargestSymmetricEigenvector, RotationBudgetGrowsWithTheSide) {
  // A dense 4 x 4 matrix needs many rotations; max_iter 1 still allows 32 n^2 of them.
  const Vec M = {4.0, 1.0, 0.5, 0.2, 1.0, 3.0, 0.3, 0.1, 0.5, 0.3, 2.0, 0.4, 0.2, 0.1, 0.4, 1.0};
  Vec out;
  double value = 0.0;
  ASSERT_EQ(qmx::core::largest_symmetric_eigenvector(nullptr, M, 4, 1, 1e-6, "G", 0, out, value), QMX_STATUS_OK);
  // M out = value out, out a unit vector, to the accuracy the 1e-12 off-diagonal
  // threshold (relative to the largest diagonal, about 4) allows.
  double norm2 = 0.0;
  for (int i = 0; i < 4; ++i) {
    double s = 0.0;
    for (int j = 0; j < 4; ++j) s += M[i * 4 + j] * out[j];
    EXPECT_NEAR(s, value * out[i], 1e-10);
    norm2 += out[i] * out[i];
  }
  EXPECT_NEAR(norm2, 1.0, 1e-14);
}

}  // namespace

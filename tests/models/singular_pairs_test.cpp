// Dominant singular pairs, the Jacobi eigenvector routine under them, and the sign rule.
#include "models/singular_pairs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "fixtures/pls_family.hpp"
#include "models/fits.hpp"
#include "models/model.hpp"
#include "pls_test_support.hpp"
#include "rng/splitmix64.hpp"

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

// M = U diag(s) V^T (rows x cols, the smaller side 6) with its two leading singular values 1e-8
// apart and a third 1e-6 below, U's and V's columns orthonormal (Gram-Schmidt in long double on
// seeded draws), rounded to doubles.
Vec near_tie_matrix(uint64_t seed, int rows, int cols) {
  const int side = std::min(rows, cols);
  const long double s[6] = {1.0L, 1.0L - 1e-8L, 1.0L - 1.01e-6L, 0.5L, 0.44L, 0.38L};
  qmx::rng::SplitMix64 stream(seed);
  const auto orthonormal = [&](int len) {
    std::vector<long double> B(static_cast<size_t>(len * side));
    for (int c = 0; c < side; ++c) {
      long double* b = B.data() + c * len;
      for (int i = 0; i < len; ++i) b[i] = 2.0L * stream.next_double() - 1.0L;
      for (int pass = 0; pass < 2; ++pass) {
        for (int e = 0; e < c; ++e) {
          const long double* o = B.data() + e * len;
          long double d = 0.0L;
          for (int i = 0; i < len; ++i) d += o[i] * b[i];
          for (int i = 0; i < len; ++i) b[i] -= d * o[i];
        }
      }
      long double nn = 0.0L;
      for (int i = 0; i < len; ++i) nn += b[i] * b[i];
      for (int i = 0; i < len; ++i) b[i] /= std::sqrt(nn);
    }
    return B;
  };
  const std::vector<long double> U = orthonormal(rows), V = orthonormal(cols);
  Vec M(static_cast<size_t>(rows * cols));
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      long double x = 0.0L;
      for (int c = 0; c < side; ++c) x += U[c * rows + i] * s[c] * V[c * cols + j];
      M[i * cols + j] = static_cast<double>(x);
    }
  }
  return M;
}

// The dominant left singular vector of the double M in long double, sign rule applied: cyclic
// Jacobi to its own rounding on the Gram matrix of M's smaller side (64-bit significands: about
// 1e-11 over the 2e-8 gap of the squares), u = M v / |M v| from a right vector v.
Vec long_double_left_vector(const Vec& M, int rows, int cols) {
  const bool tall = rows >= cols;
  const int n = tall ? cols : rows;
  const auto at = [&](int side_index, int other) -> long double {
    return tall ? M[other * cols + side_index] : M[side_index * cols + other];
  };
  const int others = tall ? rows : cols;
  std::vector<long double> A(static_cast<size_t>(n * n), 0.0L), V(static_cast<size_t>(n * n), 0.0L);
  for (int i = 0; i < n; ++i) {
    V[i * n + i] = 1.0L;
    for (int j = 0; j < n; ++j) {
      for (int k = 0; k < others; ++k) A[i * n + j] += at(i, k) * at(j, k);
    }
  }
  for (int sweep = 0; sweep < 60; ++sweep) {
    for (int r = 0; r < n; ++r) {
      for (int c = r + 1; c < n; ++c) {
        const long double h = A[r * n + c];
        if (h == 0.0L) continue;
        const long double theta = (A[c * n + c] - A[r * n + r]) / (2.0L * h);
        const long double t = (theta >= 0.0L ? 1.0L : -1.0L) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0L));
        const long double co = 1.0L / std::sqrt(t * t + 1.0L), si = t * co;
        for (int k = 0; k < n; ++k) {
          const long double a = A[k * n + r], b = A[k * n + c];
          A[k * n + r] = co * a - si * b;
          A[k * n + c] = si * a + co * b;
        }
        for (int k = 0; k < n; ++k) {
          const long double a = A[r * n + k], b = A[c * n + k];
          A[r * n + k] = co * a - si * b;
          A[c * n + k] = si * a + co * b;
          const long double va = V[k * n + r], vb = V[k * n + c];
          V[k * n + r] = co * va - si * vb;
          V[k * n + c] = si * va + co * vb;
        }
      }
    }
  }
  int best = 0;
  for (int i = 1; i < n; ++i) {
    if (A[i * n + i] > A[best * n + best]) best = i;
  }
  std::vector<long double> u(static_cast<size_t>(rows), 0.0L);
  for (int k = 0; k < rows; ++k) {
    if (tall) {
      for (int j = 0; j < n; ++j) u[k] += M[k * cols + j] * V[j * n + best];
    } else {
      u[k] = V[k * n + best];
    }
  }
  long double uu = 0.0L;
  int largest = 0;
  for (int k = 0; k < rows; ++k) {
    uu += u[k] * u[k];
    if (std::fabs(u[k]) > std::fabs(u[largest])) largest = k;
  }
  const long double by = (u[largest] < 0.0L ? -1.0L : 1.0L) * std::sqrt(uu);
  Vec out(static_cast<size_t>(rows));
  for (int k = 0; k < rows; ++k) out[k] = static_cast<double>(u[k] / by);
  return out;
}

// The rotations stop on the off-diagonal's size relative to the diagonal, the caller's tol
// clamped to 1e-14 .. 1e-12; near a tie a vector that stops there is far off the pair (1e-5),
// where one rounding of M moves the exact pair about 1e-8. The pair is judged by its residual:
// whatever the tol, and on either side of M, the served left vector is the exact one (long
// double) to within 1e-7; and M times 2^-300 or 2^300 gives that vector bit for bit (the pair
// replaced by the Gram pair's is judged in M's own unit, not against a fixed floor).
TEST(DominantSvdPair, NearATieTheToleranceDoesNotDecideThePair) {
  struct Case {
    const char* name;
    uint64_t seed;
    int rows, cols;
  };
  const Case cases[] = {
      {"tall", 71301, 10, 6}, {"tall, other draw", 71307, 10, 6}, {"square", 71303, 6, 6}, {"wide", 71309, 6, 10}};
  for (const Case& c : cases) {
    const Vec M = near_tie_matrix(c.seed, c.rows, c.cols);
    const Vec want = long_double_left_vector(M, c.rows, c.cols);
    for (const double tol : {1e-6, 1e-13, 1e-20}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", tol " << tol);
      Context ctx;
      Vec u, v;
      ASSERT_EQ(qmx::core::dominant_svd_pair(&ctx, M, c.rows, c.cols, 500, tol, 0, u, v), QMX_STATUS_OK) << ctx.error;
      expect_vec_near(u, want.data(), want.size(), 1e-7, "u");
      // The vanishing level in M's unit, as a fit gives it.
      Vec u1, v1;
      ASSERT_EQ(qmx::core::dominant_svd_pair(&ctx, M, c.rows, c.cols, 500, tol, 0, u1, v1, qmx::core::Vanishing::at_level(1e-12)),
                QMX_STATUS_OK)
          << ctx.error;
      for (const int power : {-300, 300}) {
        Vec scaled(M);
        for (double& x : scaled) x = std::ldexp(x, power);
        Vec us, vs;
        ASSERT_EQ(qmx::core::dominant_svd_pair(&ctx, scaled, c.rows, c.cols, 500, tol, 0, us, vs,
                                               qmx::core::Vanishing::at_level(std::ldexp(1e-12, power))),
                  QMX_STATUS_OK)
            << power << ": " << ctx.error;
        EXPECT_EQ(us, u1) << power;
        EXPECT_EQ(vs, v1) << power;
      }
    }
  }
}

// The fits on the SVD route take the pair as dominant_svd_pair serves it: PLS regression with
// the SVD solver, canonical PLS through the SVD and PLS-SVD, on X = 5 + Q (Q's ten columns
// centred and orthonormal) and six targets Y = 3 + Q M, M as above (its centred X'Y is M within
// rounding), give as first weights the dominant left vector of the centred X'Y of those doubles
// (long double) within 1e-7; the rotations' own vector was up to 1e-5 off.
TEST(DominantSvdPair, FitsOnTheSvdRouteServeTheExactPairNearATie) {
  constexpr int n = 40, p = 10, q = 6;
  for (const uint64_t seed : {71301, 71307}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const Vec M = near_tie_matrix(seed, p, q);
    qmx::rng::SplitMix64 stream(seed + 2);
    std::vector<long double> Q(static_cast<size_t>(n * p));
    for (int j = 0; j < p; ++j) {
      long double* c = Q.data() + j * n;
      long double mean = 0.0L;
      for (int i = 0; i < n; ++i) mean += c[i] = 2.0L * stream.next_double() - 1.0L;
      for (int i = 0; i < n; ++i) c[i] -= mean / n;
      for (int pass = 0; pass < 2; ++pass) {
        for (int e = 0; e < j; ++e) {
          long double d = 0.0L;
          for (int i = 0; i < n; ++i) d += Q[e * n + i] * c[i];
          for (int i = 0; i < n; ++i) c[i] -= d * Q[e * n + i];
        }
      }
      long double nn = 0.0L;
      for (int i = 0; i < n; ++i) nn += c[i] * c[i];
      for (int i = 0; i < n; ++i) c[i] /= std::sqrt(nn);
    }
    Vec X(static_cast<size_t>(n * p)), Y(static_cast<size_t>(n * q));
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < p; ++j) X[i * p + j] = static_cast<double>(5.0L + Q[j * n + i]);
      for (int m = 0; m < q; ++m) {
        long double y = 0.0L;
        for (int j = 0; j < p; ++j) y += Q[j * n + i] * M[j * q + m];
        Y[i * q + m] = static_cast<double>(3.0L + y);
      }
    }
    // The centred X'Y of the doubles, in long double.
    Vec S(static_cast<size_t>(p * q));
    for (int j = 0; j < p; ++j) {
      for (int m = 0; m < q; ++m) {
        long double mx = 0.0L, my = 0.0L, s = 0.0L;
        for (int i = 0; i < n; ++i) {
          mx += X[i * p + j];
          my += Y[i * q + m];
        }
        for (int i = 0; i < n; ++i) s += (X[i * p + j] - mx / n) * (Y[i * q + m] - my / n);
        S[j * q + m] = static_cast<double>(s);
      }
    }
    const Vec want = long_double_left_vector(S, p, q);
    struct Case {
      const char* name;
      qmx_algorithm_t algorithm;
      qmx_deflation_t deflation;
    };
    const Case cases[] = {{"PLS regression, SVD solver", QMX_ALGO_PLS_REGRESSION, QMX_DEFLATION_REGRESSION},
                          {"canonical PLS through the SVD", QMX_ALGO_PLS_CANONICAL, QMX_DEFLATION_CANONICAL},
                          {"PLS-SVD", QMX_ALGO_PLS_SVD, QMX_DEFLATION_CANONICAL}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      pls_test::Config config = pls_test::make_config(QMX_SOLVER_SVD, 1);
      config.algorithm = c.algorithm;
      config.deflation = c.deflation;
      config.scale_x = 0;
      config.scale_y = 0;
      Context ctx;
      pls_test::ModelHolder model;
      ASSERT_EQ(qmx::core::fit_model(&ctx, config, pls_test::rowmajor(X.data(), n, p),
                                     pls_test::rowmajor(Y.data(), n, q), model),
                QMX_STATUS_OK)
          << ctx.error;
      expect_vec_near(Vec(model->x_weights.begin(), model->x_weights.begin() + p), want.data(), want.size(), 1e-7,
                      "first weights");
    }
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

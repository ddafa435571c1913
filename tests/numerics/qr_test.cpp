// Householder QR, Q^T application and back substitution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/simd.hpp"
#include "fixtures/qr.hpp"
#include "numerics/qr.hpp"
#include "rng/splitmix64.hpp"

namespace {

// qmx_householder_qr_ridge on X against qmx_householder_qr of [X; root I], byte for byte (A
// and tau), with every instruction set this processor runs.
void expect_ridge_factorisation_as_plain(const std::vector<double>& X, int64_t n, int64_t p, double root) {
  const int64_t m = n + p;
  std::vector<double> want(static_cast<size_t>(m * p), 0.0), want_tau(static_cast<size_t>(p));
  std::copy(X.begin(), X.end(), want.begin());
  for (int64_t j = 0; j < p; ++j) want[(n + j) * p + j] = root;
  ASSERT_EQ(qmx_householder_qr(want.data(), m, p, want_tau.data()), QMX_STATUS_OK);
  for (const qmx::simd::Isa isa : {qmx::simd::Isa::kBaseline, qmx::simd::Isa::kAvx2}) {
    if (!qmx::simd::isa_available(isa)) continue;
    SCOPED_TRACE(isa == qmx::simd::Isa::kAvx2 ? "AVX2" : "baseline");
    std::vector<double> A(want.size(), 42.0), tau(want_tau.size(), 42.0);
    std::vector<double> work(static_cast<size_t>(qmx_householder_qr_ridge_work(n, p)), 42.0);
    ASSERT_EQ(qmx_householder_qr_ridge(X.data(), n, p, root, A.data(), tau.data(), work.data(), isa), QMX_STATUS_OK);
    EXPECT_EQ(std::memcmp(tau.data(), want_tau.data(), tau.size() * sizeof(double)), 0);
    for (size_t e = 0; e < A.size(); ++e) {
      if (std::memcmp(&A[e], &want[e], sizeof(double)) != 0) {
        ADD_FAILURE() << "A differs first at row " << e / p << ", column " << e % p << ": " << A[e] << " vs " << want[e];
        break;
      }
    }
  }
}

TEST(HouseholderQr, MatchesNumpyFactorAndLeastSquares) {
  // R from numpy.linalg.qr and the solution from numpy.linalg.lstsq (tests/fixtures/gen_qr.py).
  namespace fx = fixtures::qr;
  const int64_t m = fx::kRows;
  const int64_t n = fx::kCols;
  std::vector<double> A(fx::kA, fx::kA + m * n);
  std::vector<double> tau(n, -1.0);
  ASSERT_EQ(qmx_householder_qr(A.data(), m, n, tau.data()), QMX_STATUS_OK);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = i; j < n; ++j) {
      EXPECT_NEAR(A[i * n + j], fx::kR[i * n + j], 1e-13 * std::fabs(fx::kR[i * n + j]) + 1e-14)
          << "R(" << i << "," << j << ")";
    }
  }
  std::vector<double> b(fx::kB, fx::kB + m);
  ASSERT_EQ(qmx_apply_qt(A.data(), m, n, tau.data(), b.data()), QMX_STATUS_OK);
  std::vector<double> x(n, 0.0);
  ASSERT_EQ(qmx_back_solve_R(A.data(), m, n, b.data(), x.data()), QMX_STATUS_OK);
  for (int64_t j = 0; j < n; ++j) EXPECT_NEAR(x[j], fx::kX[j], 1e-12) << "x" << j;

  // The solve may run in place in the right-hand side.
  ASSERT_EQ(qmx_back_solve_R(A.data(), m, n, b.data(), b.data()), QMX_STATUS_OK);
  for (int64_t j = 0; j < n; ++j) EXPECT_EQ(b[j], x[j]) << "in place x" << j;
}

TEST(HouseholderQr, TwoByOneColumn) {
  double A[] = {3.0, 4.0};
  double tau[1] = {0.0};
  ASSERT_EQ(qmx_householder_qr(A, 2, 1, tau), QMX_STATUS_OK);
  EXPECT_EQ(A[0], -5.0);
  EXPECT_DOUBLE_EQ(tau[0], 1.6);
  EXPECT_EQ(A[1], 0.5);  // beta = 8
}

TEST(HouseholderQr, ZeroColumnIsAnIdentityStep) {
  // Column 0 is zero throughout, column 2 is zero and stays zero under step 1's reflection:
  // both steps get tau = 0 and leave their column as it was.
  double A[] = {0.0, 1.0, 0.0,  //
                0.0, 2.0, 0.0,  //
                0.0, 2.0, 0.0,  //
                0.0, 1.0, 0.0};
  double tau[3] = {-1.0, -1.0, -1.0};
  ASSERT_EQ(qmx_householder_qr(A, 4, 3, tau), QMX_STATUS_OK);
  EXPECT_EQ(tau[0], 0.0);
  EXPECT_EQ(tau[2], 0.0);
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(A[r * 3 + 0], 0.0) << "row " << r;
    EXPECT_EQ(A[r * 3 + 2], 0.0) << "row " << r;
  }
  EXPECT_EQ(A[0 * 3 + 1], 1.0);   // row 0 untouched by the skipped step 0
  EXPECT_EQ(A[1 * 3 + 1], -3.0);  // -norm(2, 2, 1)
}

TEST(HouseholderQr, SquareSystemSolve) {
  // The sweeps solve square systems with the same three calls; the last step reflects a
  // single element (tau = 2), which flips the sign of the last row of R and of Q^T b alike.
  const double A0[] = {4.0, -2.0, 1.0,  //
                       3.0, 6.0, -4.0,  //
                       2.0, 1.0, 8.0};
  const double x_true[] = {1.5, -2.0, 0.25};
  double b[3];
  for (int i = 0; i < 3; ++i) b[i] = A0[i * 3] * x_true[0] + A0[i * 3 + 1] * x_true[1] + A0[i * 3 + 2] * x_true[2];
  double A[9];
  std::copy(A0, A0 + 9, A);
  double tau[3];
  ASSERT_EQ(qmx_householder_qr(A, 3, 3, tau), QMX_STATUS_OK);
  EXPECT_DOUBLE_EQ(tau[2], 2.0);
  ASSERT_EQ(qmx_apply_qt(A, 3, 3, tau, b), QMX_STATUS_OK);
  double x[3];
  ASSERT_EQ(qmx_back_solve_R(A, 3, 3, b, x), QMX_STATUS_OK);
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(x[j], x_true[j], 1e-14) << "x" << j;
}

TEST(HouseholderQr, BackSolveRankTest) {
  struct Case {
    const char* name;
    double R[4];  // 2 x 2, upper triangle read
    qmx_status_t status;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"diag(1, 1e-17) is rank deficient", {1.0, 0.0, 0.0, 1e-17}, QMX_STATUS_NUMERICAL_FAILURE},
      {"diag(1, 1e-15) passes (tol 2 * 2^-52)", {1.0, 0.0, 0.0, 1e-15}, QMX_STATUS_OK},
      {"all-zero diagonal fails", {0.0, 1.0, 0.0, 0.0}, QMX_STATUS_NUMERICAL_FAILURE},
      {"NaN diagonal element passes the test", {nan, 0.0, 0.0, 1.0}, QMX_STATUS_OK},
  };
  for (const Case& c : cases) {
    double x[2] = {7.0, 7.0};
    const double rhs[2] = {1.0, 1.0};
    EXPECT_EQ(qmx_back_solve_R(c.R, 2, 2, rhs, x), c.status) << c.name;
  }
  // Failing at the first row leaves the entries already solved written.
  const double R[] = {1e-20, 1.0, 0.0, 2.0};
  const double rhs[] = {1.0, 3.0};
  double x[2] = {7.0, 7.0};
  EXPECT_EQ(qmx_back_solve_R(R, 2, 2, rhs, x), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_EQ(x[1], 1.5);
  EXPECT_EQ(x[0], 7.0);
}

TEST(HouseholderQr, ArgumentChecks) {
  double A[6] = {1, 2, 3, 4, 5, 6};
  double tau[2] = {0, 0};
  double b[3] = {1, 1, 1};
  double x[2] = {0, 0};
  struct Case {
    const char* name;
    qmx_status_t got;
    qmx_status_t want;
  };
  const Case cases[] = {
      {"qr null A", qmx_householder_qr(nullptr, 3, 2, tau), QMX_STATUS_NULL_POINTER},
      {"qr null tau", qmx_householder_qr(A, 3, 2, nullptr), QMX_STATUS_NULL_POINTER},
      {"qr null before size", qmx_householder_qr(nullptr, 0, 0, tau), QMX_STATUS_NULL_POINTER},
      {"qr m = 0", qmx_householder_qr(A, 0, 0, tau), QMX_STATUS_INVALID_ARGUMENT},
      {"qr m < n", qmx_householder_qr(A, 2, 3, tau), QMX_STATUS_INVALID_ARGUMENT},
      {"qr n = 0", qmx_householder_qr(A, 3, 0, tau), QMX_STATUS_INVALID_ARGUMENT},
      {"qt null A", qmx_apply_qt(nullptr, 3, 2, tau, b), QMX_STATUS_NULL_POINTER},
      {"qt null tau", qmx_apply_qt(A, 3, 2, nullptr, b), QMX_STATUS_NULL_POINTER},
      {"qt null b", qmx_apply_qt(A, 3, 2, tau, nullptr), QMX_STATUS_NULL_POINTER},
      {"qt m < n", qmx_apply_qt(A, 1, 2, tau, b), QMX_STATUS_INVALID_ARGUMENT},
      {"qt n = 0", qmx_apply_qt(A, 3, 0, tau, b), QMX_STATUS_INVALID_ARGUMENT},
      {"qt m negative", qmx_apply_qt(A, -3, -4, tau, b), QMX_STATUS_INVALID_ARGUMENT},
      {"solve null A", qmx_back_solve_R(nullptr, 3, 2, b, x), QMX_STATUS_NULL_POINTER},
      {"solve null rhs", qmx_back_solve_R(A, 3, 2, nullptr, x), QMX_STATUS_NULL_POINTER},
      {"solve null x", qmx_back_solve_R(A, 3, 2, b, nullptr), QMX_STATUS_NULL_POINTER},
      {"solve m = 0", qmx_back_solve_R(A, 0, 0, b, x), QMX_STATUS_INVALID_ARGUMENT},
      {"solve m < n", qmx_back_solve_R(A, 1, 2, b, x), QMX_STATUS_INVALID_ARGUMENT},
      {"solve n = 0", qmx_back_solve_R(A, 3, 0, b, x), QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  const double untouched[6] = {1, 2, 3, 4, 5, 6};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(A[i], untouched[i]);
}

// Designs for the ridge factorisation: uniform entries in [-1, 1), then the fill's changes.
enum class Fill {
  kUniform,
  kSignedZeroColumns,
  kZero,
  kHuge,
  kHugeLateColumn,
  kNearMax,
  kNearMaxLaterBlock,
  // Steps of column norm about `norm` (set per design), tiny columns, then:
  kHugeThenSignedZeros,  // -0 entries from the second block on
  kHugeEverywhere,       // every later column huge too, with a -0 entry
  kHugeThenOverflow,     // products that overflow with the huge step's reflector
};
struct RidgeCase {
  const char* name;
  int64_t n, p;
  double root;
  Fill fill;
};

std::vector<double> ridge_design(const RidgeCase& c, double norm = 0.0) {
  qmx::rng::SplitMix64 rng(static_cast<uint64_t>(c.n * 1000 + c.p));
  std::vector<double> X(static_cast<size_t>(c.n * c.p));
  for (double& v : X) v = c.fill == Fill::kZero ? 0.0 : 2.0 * rng.next_double() - 1.0;
  const auto at = [&](int64_t r, int64_t j) -> double& { return X[static_cast<size_t>(r * c.p + j)]; };
  const auto scale_column = [&](int64_t j, double to) {
    double ss = 0.0;
    for (int64_t r = 0; r < c.n; ++r) ss += at(r, j) * at(r, j);
    const double f = to / std::sqrt(ss);
    for (int64_t r = 0; r < c.n; ++r) at(r, j) *= f;
  };
  switch (c.fill) {
    case Fill::kUniform:
    case Fill::kZero:
      break;
    case Fill::kSignedZeroColumns:
      for (int64_t r = 0; r < c.n; ++r) {
        at(r, 3) = -0.0;
        at(r, 20) = 0.0;
        at(r, 33) = -0.0;
        if (r % 3 == 0) at(r, 8) = -0.0;
      }
      break;
    case Fill::kHuge:
      for (double& v : X) v *= 1e200;
      break;
    case Fill::kHugeLateColumn:
      for (int64_t r = 0; r < c.n; ++r) at(r, 50) *= 1e200;
      break;
    case Fill::kNearMax:
      // Step 0's products w overflow while its reflector stays finite.
      for (int64_t r = 0; r < c.n; ++r) {
        at(r, 0) = 1.0;
        for (int64_t j = 1; j < c.p; ++j) at(r, j) = 1e308;
      }
      break;
    case Fill::kNearMaxLaterBlock:
    case Fill::kHugeThenOverflow:
      // Steps 0 .. 30 only move column 31's and 32's leading rows into the penalty rows;
      // step 31's w then overflows in column 32, which lies in the next block.
      for (int64_t r = 0; r < c.n; ++r) {
        std::fill(&at(r, 0), &at(r, 31), 0.0);
        at(r, 31) = 1.0;
        at(r, 32) = 1e308;
      }
      if (c.fill == Fill::kHugeThenOverflow) {
        // Step 31 huge, whose tau may round to 0; the columns after 32 merely large.
        for (int64_t r = 0; r < c.n; ++r) {
          for (int64_t j = 33; j < c.p; ++j) at(r, j) *= 1e153;
        }
        scale_column(31, norm);
      }
      break;
    case Fill::kHugeThenSignedZeros:
    case Fill::kHugeEverywhere:
      // Huge steps with a leading element positive, zero and negative, and one with a tiny
      // entry; tiny columns whose squares all underflow (skipped steps), and small ones.
      for (int64_t j = 0; j < 4; ++j) scale_column(j, norm * (1.0 + 0.1 * static_cast<double>(j)));
      at(0, 0) = std::fabs(at(0, 0));
      at(1, 1) = 0.0;
      at(2, 2) = -std::fabs(at(2, 2));
      at(3, 3) = 1e-300;
      scale_column(5, 1e-170);
      at(0, 6) = 4.9e-324;
      for (int64_t r = 1; r < c.n; ++r) at(r, 6) = -0.0;
      scale_column(7, 1e-150);
      for (int64_t j = 8; j < c.p; ++j) {
        if (c.fill == Fill::kHugeEverywhere) {
          scale_column(j, norm * (0.9 + 0.2 * rng.next_double()));
          at(j % c.n, j) = -0.0;
        } else if (j >= 32) {
          // All -0, or -0 over rows 0 .. j % 5 with either sign below.
          for (int64_t r = 0; r < c.n; ++r) {
            if (j % 3 == 0 || r <= j % 5) {
              at(r, j) = -0.0;
            } else if (j % 2 == 0) {
              at(r, j) = -std::fabs(at(r, j));
            }
          }
        }
      }
      break;
  }
  return X;
}

// The ridge system [X; root I] factorised by column blocks against the plain factorisation of
// the same matrix. The shapes put the block edges at every place; the fills give zero steps,
// zero signs, and overflow, which must leave the result exactly as the plain factorisation
// leaves it.
TEST(HouseholderQrRidge, MatchesThePlainFactorisationBitForBit) {
  const RidgeCase cases[] = {
      {"1 x 1", 1, 1, 0.5, Fill::kUniform},
      {"one row", 1, 7, 1.0, Fill::kUniform},
      {"part of a block", 9, 5, 0.3, Fill::kUniform},
      {"one full block", 40, 32, 1.0, Fill::kUniform},
      {"a block and a column", 40, 33, 1e-3, Fill::kUniform},
      {"blocks and a tail", 70, 75, 2.0, Fill::kUniform},
      {"more columns than rows", 5, 70, 0.7, Fill::kUniform},
      {"tiny penalty", 50, 40, 1e-160, Fill::kUniform},
      {"zero penalty", 50, 40, 0.0, Fill::kUniform},
      {"zero columns and -0.0", 30, 40, 1e-2, Fill::kSignedZeroColumns},
      {"zero columns, no penalty", 30, 40, 0.0, Fill::kSignedZeroColumns},
      {"zero columns, -0.0 root", 30, 40, -0.0, Fill::kSignedZeroColumns},
      {"negative root", 20, 40, -0.5, Fill::kUniform},
      {"all-zero system", 6, 35, 0.0, Fill::kZero},
      {"all-zero X", 6, 35, 1.0, Fill::kZero},
      {"overflowing norms", 20, 40, 1.0, Fill::kHuge},
      {"overflow in a later block", 20, 70, 1.0, Fill::kHugeLateColumn},
      {"overflowing products", 6, 20, 1.0, Fill::kNearMax},
      {"overflowing products in a later block", 40, 33, 1.0, Fill::kNearMaxLaterBlock},
  };
  for (const RidgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_ridge_factorisation_as_plain(ridge_design(c), c.n, c.p, c.root);
  }
}

// The plain factorisation, step by step as it reads: the reference the lane-wide builds must
// meet byte for byte.
void plain_householder_qr(std::vector<double>& A, int64_t m, int64_t n, std::vector<double>& tau) {
  for (int64_t i = 0; i < n; ++i) {
    double sum_sq = 0.0;
    for (int64_t r = i; r < m; ++r) sum_sq += A[r * n + i] * A[r * n + i];
    const double norm = std::sqrt(sum_sq);
    const double x0 = A[i * n + i];
    if (norm == 0.0) {
      tau[i] = 0.0;
      continue;
    }
    const double alpha = (x0 >= 0.0) ? -norm : norm;
    A[i * n + i] = alpha;
    const double beta = x0 - alpha;
    tau[i] = 2.0 / ((alpha * -2.0) * beta) * beta * beta;
    const double inv_beta = 1.0 / beta;
    for (int64_t r = i + 1; r < m; ++r) A[r * n + i] *= inv_beta;
    std::vector<double> w(static_cast<size_t>(n), 0.0);
    for (int64_t j = i + 1; j < n; ++j) w[j] = A[i * n + j];
    for (int64_t r = i + 1; r < m; ++r) {
      for (int64_t j = i + 1; j < n; ++j) w[j] += A[r * n + i] * A[r * n + j];
    }
    for (int64_t j = i + 1; j < n; ++j) {
      w[j] = w[j] * tau[i];
      A[i * n + j] -= w[j];
    }
    for (int64_t r = i + 1; r < m; ++r) {
      for (int64_t j = i + 1; j < n; ++j) A[r * n + j] -= A[r * n + i] * w[j];
    }
  }
}

// Every build of the factorisation (its trailing columns taken a block of lanes at a time) on
// the ridge systems above: column counts on and off the lanes, zero steps, signed zeros and
// overflow, byte for byte as the plain loops leave A and tau.
TEST(HouseholderQr, EveryBuildIsThePlainFactorisation) {
  const RidgeCase cases[] = {
      {"1 x 1", 1, 1, 0.5, Fill::kUniform},
      {"part of a block", 9, 5, 0.3, Fill::kUniform},
      {"a block and a column", 40, 33, 1e-3, Fill::kUniform},
      {"more columns than rows", 5, 70, 0.7, Fill::kUniform},
      {"zero columns and -0.0", 30, 40, 1e-2, Fill::kSignedZeroColumns},
      {"all-zero system", 6, 35, 0.0, Fill::kZero},
      {"overflowing norms", 20, 40, 1.0, Fill::kHuge},
      {"overflowing products", 6, 20, 1.0, Fill::kNearMax},
  };
  for (const RidgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> X = ridge_design(c);
    const int64_t m = c.n + c.p;
    std::vector<double> want(static_cast<size_t>(m * c.p), 0.0), want_tau(static_cast<size_t>(c.p));
    std::copy(X.begin(), X.end(), want.begin());
    for (int64_t j = 0; j < c.p; ++j) want[(c.n + j) * c.p + j] = c.root;
    const std::vector<double> system = want;
    plain_householder_qr(want, m, c.p, want_tau);
    for (const qmx::simd::Isa isa : {qmx::simd::Isa::kBaseline, qmx::simd::Isa::kAvx2}) {
      if (!qmx::simd::isa_available(isa)) continue;
      SCOPED_TRACE(isa == qmx::simd::Isa::kAvx2 ? "AVX2" : "baseline");
      std::vector<double> A = system, tau(want_tau.size(), 42.0);
      ASSERT_EQ(qmx_householder_qr(A.data(), m, c.p, tau.data(), isa), QMX_STATUS_OK);
      EXPECT_EQ(std::memcmp(tau.data(), want_tau.data(), tau.size() * sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(A.data(), want.data(), A.size() * sizeof(double)), 0);
    }
  }
}

// A step whose column has a norm of about 1e154 gets tau = 0 although its column is not zero
// ((alpha * -2) * beta overflows): the plain factorisation still applies it, which turns a
// later -0 into +0 and an overflowing product w into NaN, while a column whose squares all
// underflow (norm 0) is skipped. The blocked factorisation must skip exactly the same steps,
// for column norms across 1e153 .. 1e155.
TEST(HouseholderQrRidge, SkipsOnlyTheStepsThePlainFactorisationSkips) {
  const RidgeCase cases[] = {
      {"signed zeros in the next block", 12, 40, 1.0, Fill::kHugeThenSignedZeros},
      {"signed zeros, zero penalty", 12, 40, 0.0, Fill::kHugeThenSignedZeros},
      {"signed zeros two blocks on", 6, 70, 0.5, Fill::kHugeThenSignedZeros},
      {"huge norms and -0 everywhere", 10, 70, 1.0, Fill::kHugeEverywhere},
      {"overflowing products in the last column", 40, 33, 1.0, Fill::kHugeThenOverflow},
      {"overflowing products in the next block", 40, 40, 1.0, Fill::kHugeThenOverflow},
  };
  for (const RidgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (double norm = 1e153; norm < 1.01e155; norm *= 1.05) {
      SCOPED_TRACE(norm);
      expect_ridge_factorisation_as_plain(ridge_design(c, norm), c.n, c.p, c.root);
    }
  }
}

TEST(HouseholderQrRidge, ArgumentChecks) {
  const double X[2] = {1.0, 2.0};
  double A[6], tau[2], work[256];
  EXPECT_EQ(qmx_householder_qr_ridge(nullptr, 1, 2, 1.0, A, tau, work), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_householder_qr_ridge(X, 1, 2, 1.0, nullptr, tau, work), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_householder_qr_ridge(X, 1, 2, 1.0, A, nullptr, work), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_householder_qr_ridge(X, 1, 2, 1.0, A, tau, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_householder_qr_ridge(X, 0, 2, 1.0, A, tau, work), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_householder_qr_ridge(X, 1, 0, 1.0, A, tau, work), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_LE(qmx_householder_qr_ridge_work(1, 2), 256);
}


// Column-pivoted QR of a column-major m x c matrix (no right-hand sides) at the level the
// transfer fits use, 2 u sqrt(m c): its rank.
int64_t pivoted_rank(std::vector<double> A, int64_t m, int64_t c) {
  std::vector<int64_t> perm(static_cast<size_t>(c));
  std::vector<double> tau(static_cast<size_t>(c)), work(static_cast<size_t>(qmx_householder_qr_pivoted_work(c)));
  const double level = 2.0 * 0x1p-53 * std::sqrt(static_cast<double>(m * c));
  return qmx_householder_qr_pivoted(A.data(), m, c, m, c, level, {}, perm.data(), tau.data(), work.data());
}

// A column is a direction of its own while what the others leave of it is above the rounding
// of its own size, whatever the units of the columns beside it.
TEST(HouseholderQrPivoted, RankInTheColumnsOwnUnits) {
  const int64_t m = 8;
  const std::vector<double> a = {3, -1, 4, 1, -5, 9, 2, -6}, b = {2, 7, -1, 8, 2, -8, 1, 8},
                            c = {1, 1, -2, 0, 3, 1, -4, 2};
  auto plus = [](std::vector<double> v, int64_t at, double d) {
    v[static_cast<size_t>(at)] += d;
    return v;
  };
  auto times = [](std::vector<double> v, double f) {
    for (double& x : v) x *= f;
    return v;
  };
  const std::vector<double> ones(static_cast<size_t>(m), 1.0);
  struct Case {
    const char* name;
    std::vector<std::vector<double>> columns;
    int64_t rank;
  };
  const Case cases[] = {
      {"independent", {a, b, c}, 3},
      {"an exact copy", {a, b, a}, 2},
      {"a multiple by 3", {a, times(a, 3.0), b}, 2},
      {"a copy 2^-30 apart in one value", {a, b, plus(a, 2, 0x1p-30)}, 3},
      {"a copy 2^-60 apart in one value", {a, b, plus(a, 2, 0x1p-60)}, 2},
      {"a column times 1e9 beside the rest", {a, times(b, 1e9), c}, 3},
      {"a column times 1e9 beside its copy", {times(a, 1e9), b, a}, 2},
      {"a column times 1e-9 beside a copy 2^-30 apart", {times(a, 1e-9), b, plus(a, 2, 0x1p-30)}, 3},
      {"a set-point column beside a column of ones", {times(ones, 273.15), b, ones}, 2},
      {"a zero column", {a, std::vector<double>(static_cast<size_t>(m), 0.0), b}, 2},
  };
  for (const Case& k : cases) {
    std::vector<double> A;
    for (const auto& col : k.columns) A.insert(A.end(), col.begin(), col.end());
    EXPECT_EQ(pivoted_rank(A, m, static_cast<int64_t>(k.columns.size())), k.rank) << k.name;
  }
}

// A column times 2^k, or the whole matrix, gives the same pivots and the factor scaled bit for
// bit: R's entries in that column (and that column's remainder beyond the rank) scale, the
// reflectors and their scalars do not.
TEST(HouseholderQrPivoted, PowersOfTwoScaleTheFactorBitForBit) {
  const int64_t m = 12, c = 5, width = c + 1;
  qmx::rng::SplitMix64 g{139};
  std::vector<double> A(static_cast<size_t>(m * width));
  for (double& v : A) v = static_cast<double>(g.next() >> 11) * 0x1p-53 - 0.5;
  for (int64_t i = 0; i < m; ++i) A[static_cast<size_t>(4 * m + i)] = A[static_cast<size_t>(1 * m + i)];  // a copy
  const double level = 2.0 * 0x1p-53 * std::sqrt(static_cast<double>(m * c));
  struct Factor {
    std::vector<double> A, tau;
    std::vector<int64_t> perm;
    int64_t rank;
  };
  auto factor = [&](std::vector<double> M) {
    Factor f{std::move(M), std::vector<double>(static_cast<size_t>(c)), std::vector<int64_t>(static_cast<size_t>(c)), 0};
    std::vector<double> work(static_cast<size_t>(qmx_householder_qr_pivoted_work(c)));
    f.rank = qmx_householder_qr_pivoted(f.A.data(), m, width, m, c, level, {}, f.perm.data(), f.tau.data(),
                                        work.data());
    return f;
  };
  const Factor base = factor(A);
  ASSERT_EQ(base.rank, c - 1);
  struct Scaling {
    const char* name;
    std::vector<double> scale;  // per column
  };
  const Scaling scalings[] = {{"column 2 times 2^40", {1, 1, 0x1p40, 1, 1, 1}},
                              {"column 4 (the copy) times 2^-30", {1, 1, 1, 1, 0x1p-30, 1}},
                              {"everything times 2^-300", std::vector<double>(static_cast<size_t>(width), 0x1p-300)}};
  for (const Scaling& s : scalings) {
    SCOPED_TRACE(s.name);
    std::vector<double> B = A;
    for (int64_t j = 0; j < width; ++j) {
      for (int64_t i = 0; i < m; ++i) B[static_cast<size_t>(j * m + i)] *= s.scale[static_cast<size_t>(j)];
    }
    const Factor f = factor(B);
    ASSERT_EQ(f.rank, base.rank);
    EXPECT_EQ(f.perm, base.perm);
    EXPECT_EQ(f.tau, base.tau);
    for (int64_t k = 0; k < width; ++k) {
      const int64_t original = k < c ? base.perm[static_cast<size_t>(k)] : k;
      const double scale = s.scale[static_cast<size_t>(original)];
      for (int64_t i = 0; i < m; ++i) {
        // Below the diagonal of a factorised column: that step's reflector, scaled by nothing.
        const bool reflector = k < base.rank && i > k;
        const double want = base.A[static_cast<size_t>(k * m + i)] * (reflector ? 1.0 : scale);
        EXPECT_EQ(f.A[static_cast<size_t>(k * m + i)], want) << "column " << k << ", row " << i;
      }
    }
  }
}

// x less its least-squares fit on N: of the solutions x + N y, the one of least norm.
TEST(LeastNorm, TakesOutTheNullDirections) {
  struct Case {
    const char* name;
    int64_t p, e;
    std::vector<double> N, x, want;  // column-major
  };
  const Case cases[] = {
      {"a copy's weight split evenly", 3, 1, {1, -1, 0}, {2, 0, 5}, {1, 1, 5}},
      {"a multiple by 3", 2, 1, {3, -1}, {0, 10}, {3, 9}},
      {"two null directions, two right-hand sides", 3, 2, {1, -1, 0, 0, 1, -1}, {3, 0, 0, 0, 0, 6}, {1, 1, 1, 2, 2, 2}},
  };
  for (const Case& k : cases) {
    const int64_t q = static_cast<int64_t>(k.x.size()) / k.p;
    std::vector<double> x = k.x, work(static_cast<size_t>(qmx_least_norm_work(k.p, q, k.e)));
    std::vector<int64_t> order(static_cast<size_t>(k.e));
    qmx_least_norm(x.data(), k.p, q, k.N.data(), k.e, work.data(), order.data());
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], k.want[i], 1e-14) << k.name << ", " << i;
  }
}

}  // namespace

// Householder QR, Q^T application and back substitution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "fixtures/qr.hpp"
#include "numerics/qr.hpp"

namespace {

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

}  // namespace

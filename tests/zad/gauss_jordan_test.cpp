// The eliminate-once, replay-per-row Gauss-Jordan solver against a fresh elimination of
// [A | b] per right-hand side, bit for bit (signed zeros included).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "zad/gauss_jordan.hpp"

namespace {

using qmx::core::zad::GaussJordan;

// The textbook elimination on copies of A and b: pivot = first row with the largest
// magnitude, whole-row swaps, then every other row cleared.
bool fresh_solve(std::vector<double> A, std::vector<double> b, int64_t m, std::vector<double>& x) {
  for (int64_t i = 0; i < m; ++i) {
    int64_t piv = i;
    for (int64_t r = i + 1; r < m; ++r) {
      if (std::fabs(A[r * m + i]) > std::fabs(A[piv * m + i])) piv = r;
    }
    if (std::fabs(A[piv * m + i]) <= 2.220446049250313e-16) return false;
    for (int64_t k = 0; k < m; ++k) std::swap(A[i * m + k], A[piv * m + k]);
    std::swap(b[i], b[piv]);
    const double c = A[i * m + i];
    for (int64_t k = i; k < m; ++k) A[i * m + k] /= c;
    b[i] /= c;
    for (int64_t j = 0; j < m; ++j) {
      if (j == i) continue;
      const double f = A[j * m + i];
      for (int64_t k = i; k < m; ++k) A[j * m + k] -= A[i * m + k] * f;
      b[j] -= f * b[i];
    }
  }
  x = std::move(b);
  return true;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A dense matrix with many exact zeros (a zero diagonal among them): partial pivoting
// swaps rows near and far, and many multipliers are zero.
std::vector<double> test_matrix(int64_t m) {
  std::vector<double> A(static_cast<size_t>(m * m));
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < m; ++j) {
      A[i * m + j] = (i * 7 + j * 3) % 4 == 0 ? 0.0 : std::sin(1.3 * static_cast<double>(i) + 0.7 * static_cast<double>(j) + 0.11 * static_cast<double>(i * j));
    }
  }
  return A;
}

// Nearly the identity: most unknowns are decoupled, so a -0 in b survives to the solution
// unless a zero multiplier's -0 product turns it into +0.
std::vector<double> near_identity(int64_t m) {
  std::vector<double> A(static_cast<size_t>(m * m), 0.0);
  for (int64_t i = 0; i < m; ++i) A[i * m + i] = 1.0;
  A[5 * m + 6] = 0.5;
  A[6 * m + 5] = 0.25;
  return A;
}

TEST(GaussJordan, ReplayMatchesFreshEliminationBitForBit) {
  struct Case {
    const char* name;
    int64_t m;
    std::vector<double> A;
  } cases[] = {
      {"one panel", 9, test_matrix(9)},
      {"swaps across panels", 70, test_matrix(70)},
      {"signed zeros", 40, near_identity(40)},
  };
  for (const Case& c : cases) {
    const int64_t m = c.m;
    const std::vector<double>& A = c.A;
    // 21 right-hand sides: more than one block, signed zeros, and zero rows.
    constexpr int64_t n = 21;
    std::vector<double> B(static_cast<size_t>(n * m));
    for (int64_t r = 0; r < n; ++r) {
      for (int64_t j = 0; j < m; ++j) {
        const int64_t k = (r * 7 + j * 3) % 5;
        B[r * m + j] = k == 0 ? -0.0 : (k == 1 || r == 4 ? 0.0 : std::sin(static_cast<double>(r + 2 * j)) * (k == 2 ? -1.0 : 1.0));
      }
    }
    GaussJordan gj;
    ASSERT_TRUE(gj.factor(A, m));
    std::vector<double> rows = B;
    gj.solve_rows(rows.data(), n);
    for (int64_t r = 0; r < n; ++r) {
      std::vector<double> expected;
      ASSERT_TRUE(fresh_solve(A, std::vector<double>(B.begin() + r * m, B.begin() + (r + 1) * m), m, expected));
      for (int64_t j = 0; j < m; ++j) {
        ASSERT_TRUE(same_bits(rows[r * m + j], expected[j]))
            << c.name << " row " << r << " col " << j << ": " << rows[r * m + j] << " vs " << expected[j];
      }
    }
  }
}

TEST(GaussJordan, SingularWhenTheLargestPivotIsAtMostTwoToTheMinus52) {
  struct Case {
    const char* name;
    double corner;
    bool solvable;
  } cases[] = {
      {"zero", 0.0, false},
      {"2^-52", 2.220446049250313e-16, false},
      {"just above 2^-52", 2.3e-16, true},
      {"NaN is not refused", std::nan(""), true},
  };
  for (const Case& c : cases) {
    const std::vector<double> A = {1.0, 0.0, 0.0, c.corner};
    GaussJordan gj;
    EXPECT_EQ(gj.factor(A, 2), c.solvable) << c.name;
  }
  std::vector<double> x;
  EXPECT_FALSE(qmx::core::zad::solve_linear_system({1.0, 2.0, 2.0, 4.0}, {1.0, 1.0}, 2, x));
  ASSERT_TRUE(qmx::core::zad::solve_linear_system({0.0, 2.0, 4.0, 0.0}, {2.0, 8.0}, 2, x));
  EXPECT_EQ(x, (std::vector<double>{2.0, 1.0}));
}

}  // namespace

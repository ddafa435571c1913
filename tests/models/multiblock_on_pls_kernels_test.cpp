// The OnPLS kernels: the leading singular pair on degenerate and rank-one matrices, the
// numerical rank and its cut-off, the pseudo-inverse against NumPy, and the multiblock
// power iteration's stopping rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/multiblock_ii_ref.hpp"
#include "models/multiblock/on_pls_kernels.hpp"

namespace {

namespace mb = qmx::core::multiblock;
namespace ref = multiblock_ii_ref;

TEST(OnPlsPca1, ZeroMatrixGivesZeros) {
  std::vector<double> v = {7}, u = {7};
  mb::on_pls_pca1(std::vector<double>(12, 0.0), 3, 4, v, u);
  EXPECT_EQ(v, std::vector<double>(4, 0.0));
  EXPECT_EQ(u, std::vector<double>(3, 0.0));
  mb::on_pls_pca1({}, 0, 4, v, u);
  EXPECT_EQ(v, std::vector<double>(4, 0.0));
  EXPECT_TRUE(u.empty());
}

// M = x y^T: v is y normalised, its sign that of y's largest-magnitude entry; u = M v.
TEST(OnPlsPca1, RankOneGivesTheRowDirection) {
  const std::vector<double> x = {1.5, -2.0, 0.5};
  struct Case {
    const char* name;
    std::vector<double> y;
    double sign;
  };
  const Case cases[] = {{"positive lead", {0.3, -1.0, 2.0, 0.5}, 1.0}, {"negative lead", {0.3, -3.0, 2.0, 0.5}, -1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> M;
    for (double xi : x) {
      for (double yj : c.y) M.push_back(xi * yj);
    }
    std::vector<double> v, u;
    mb::on_pls_pca1(M, 3, 4, v, u);
    double norm = 0.0;
    for (double yj : c.y) norm += yj * yj;
    norm = std::sqrt(norm);
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(v[j], c.sign * c.y[j] / norm, 1e-14) << j;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(u[i], c.sign * x[i] * norm, 1e-13) << i;
  }
}

// A matrix holding no more than the rounding of the data it came from (the size of its
// source) has no direction: v and u come out zero, not a vector of the matrix's own size.
// Measured against itself, the same small matrix has one.
TEST(OnPlsPca1, VanishesAgainstItsSource) {
  const double x[3] = {1.5, -2.0, 0.5}, y[4] = {0.3, -1.0, 2.0, 0.5};
  std::vector<double> M;
  for (double xi : x) {
    for (double yj : y) M.push_back(1e-14 * xi * yj);
  }
  struct Case {
    const char* name;
    mb::RoundingSource source;
    bool found;
  };
  // An error the matrix carries beyond rounding (what a step before it left) is no direction
  // either.
  const Case cases[] = {{"its own size", {}, true},
                        {"a source of size 1e3", {1e3, 50}, false},
                        {"a source of size 1", {1.0, 50}, true},
                        {"a source of size 1 carrying an error of 1e-13", {1.0, 50, 1e-13}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> v, u;
    EXPECT_EQ(mb::on_pls_pca1(M, 3, 4, v, u, c.source), c.found);
    double vv = 0.0;
    for (double e : v) vv += e * e;
    EXPECT_NEAR(vv, c.found ? 1.0 : 0.0, 1e-14);
    if (!c.found) {
      EXPECT_EQ(u, std::vector<double>(3, 0.0));
    }
  }
}

// Two leading singular values 1 and 1 - 2^-30 (M = [[a, b], [b, a]] beside a zero row or
// column, a + b = 1, a - b = 1 - 2^-30): 1000 power passes move the start by 2e-6 of the way,
// and used to return a mixture 45 degrees off with the step test never met. The pair is the
// exact one, (1, 1) / sqrt 2 on both sides, within what a matrix 2^-30 from a tie determines
// (eps / 2^-30, 1e-7). Both shapes: the short side's Gram matrix either way.
TEST(OnPlsPca1, CloseLeadingPairIsTheExactOne) {
  const double b = std::ldexp(1.0, -31), a = 1.0 - b;
  const double r = 1.0 / std::sqrt(2.0);
  struct Shape {
    uint64_t rows, cols;
    std::vector<double> M;
  };
  const Shape shapes[] = {{2, 3, {a, b, 0, b, a, 0}}, {3, 2, {a, b, b, a, 0, 0}}};
  for (const Shape& s : shapes) {
    std::vector<double> v, u;
    ASSERT_TRUE(mb::on_pls_pca1(s.M, s.rows, s.cols, v, u)) << s.rows << " x " << s.cols;
    ASSERT_EQ(v.size(), s.cols);
    const double sign = v[0] < 0.0 ? -1.0 : 1.0;
    EXPECT_NEAR(sign * v[0], r, 1e-6);
    EXPECT_NEAR(sign * v[1], r, 1e-6);
    if (s.cols == 3) {
      EXPECT_EQ(v[2], 0.0);
    }
    // u = M v: the leading singular value 1 along (1, 1) / sqrt 2.
    EXPECT_NEAR(sign * u[0], r, 1e-6);
    EXPECT_NEAR(sign * u[1], r, 1e-6);
  }
}

// M = diag(1, 1, 1 - 2^-20) R (R a rotation with entries in thirds): two leading singular
// values tied, a third so close that 1000 passes leave the start mostly where it was. No
// leading pair exists: false, zeros, and `tied` set (the fit answers 8 naming the block).
TEST(OnPlsPca1, TiedLeadingPairIsNoDirection) {
  const double R[3][3] = {{2.0 / 3, -2.0 / 3, 1.0 / 3}, {2.0 / 3, 1.0 / 3, -2.0 / 3}, {1.0 / 3, 2.0 / 3, 2.0 / 3}};
  const double s[3] = {1.0, 1.0, 1.0 - std::ldexp(1.0, -20)};
  std::vector<double> M(9);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) M[i * 3 + j] = s[i] * R[i][j];
  }
  std::vector<double> v, u;
  bool tied = false;
  EXPECT_FALSE(mb::on_pls_pca1(M, 3, 3, v, u, {}, &tied));
  EXPECT_TRUE(tied);
  EXPECT_EQ(v, std::vector<double>(3, 0.0));
  EXPECT_EQ(u, std::vector<double>(3, 0.0));
}

TEST(OnPlsColumnRank, CountsSingularValuesAboveTheCutOff) {
  struct Case {
    const char* name;
    std::vector<double> A;
    uint64_t p, k, rank;
  };
  const Case cases[] = {
      {"no columns", {}, 4, 0, 0},
      {"no rows", {}, 0, 3, 0},
      {"zeros", std::vector<double>(6, 0.0), 3, 2, 0},
      // Columns of lengths 1, 2 and 3.
      {"orthogonal columns", {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}, 4, 3, 3},
      {"a repeated column", {1, 1, 2, 2, 2, -1, 3, 3, 0.5}, 3, 3, 2},
      // Orthonormal columns, as the directions of one pair of blocks are: A^T A = I, whose
      // repeated eigenvalue a deflated power iteration from (1, 1) / sqrt(2) missed.
      {"two orthonormal columns", {1, 0, 0, 1, 0, 0}, 3, 2, 2},
      {"two orthonormal columns, rotated", {0.6, 0.8, 0.8, -0.6, 0, 0, 0, 0}, 4, 2, 2},
      {"wide: two unit columns and a zero one", {1, 0, 0, 0, 1, 0}, 2, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mb::on_pls_column_rank(c.A, c.p, c.k), c.rank);
  }
}

TEST(OnPlsPinv, ColumnAndDegenerateMatrices) {
  const std::vector<double> a = {1.0, -2.0, 0.5, 3.0};
  std::vector<double> Z;
  mb::on_pls_pinv(a, 4, 1, Z);
  const double aa = 1.0 + 4.0 + 0.25 + 9.0;
  ASSERT_EQ(Z.size(), 4u);
  for (int u = 0; u < 4; ++u) EXPECT_NEAR(Z[u], a[u] / aa, 1e-16) << u;

  mb::on_pls_pinv(std::vector<double>(6, 0.0), 3, 2, Z);
  EXPECT_EQ(Z, std::vector<double>(6, 0.0));
  mb::on_pls_pinv({}, 0, 2, Z);
  EXPECT_TRUE(Z.empty());
}

// Reference: numpy.linalg.pinv of a 6 x 2 matrix with two equal columns
// (tests/fixtures/gen_multiblock_ii.py): the zero eigenvalue is dropped.
TEST(OnPlsPinv, EqualColumnsMatchNumpy) {
  std::vector<double> Z;
  mb::on_pls_pinv({ref::kPinvEqual, ref::kPinvEqual + 12}, 6, 2, Z);
  ext_test::expect_near_rel(Z, ref::kPinvEqualRef, 12, 1e-10, "pinv");
}

TEST(OnPlsNpls1, LinkedCopiesAndZeroBlocks) {
  const std::vector<std::vector<int32_t>> K = {{0, 1}, {1, 0}};
  std::vector<std::vector<double>> W, T, P;
  // Two blocks holding the same column x: the second sweep changes nothing.
  const std::vector<double> x = {1.0, -0.5, 2.0, 0.25};
  EXPECT_EQ(mb::on_pls_npls_1({x, x}, {1, 1}, 4, K, W, T, P), 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(W[i].size(), 1u);
    EXPECT_NEAR(W[i][0], 1.0, 1e-15);
    ext_test::expect_near_rel(T[i], x, 1e-15, "score");
    ASSERT_EQ(P[i].size(), 1u);
    EXPECT_NEAR(P[i][0], 1.0, 1e-15);
  }
  // Zero blocks: the first sweep's sum of score products is 0.
  EXPECT_EQ(mb::on_pls_npls_1({std::vector<double>(8, 0.0), std::vector<double>(12, 0.0)}, {2, 3}, 4, K, W, T, P), 1);
  EXPECT_EQ(W[0], std::vector<double>(2, 0.0));
  EXPECT_EQ(W[1], std::vector<double>(3, 0.0));
  EXPECT_EQ(T[1], std::vector<double>(4, 0.0));
  EXPECT_EQ(P[0], std::vector<double>(2, 0.0));
  // Beside a block holding only rounding of its source, a real block has no joint component
  // either: its weight drawn from the other's score of rounding is rounding too.
  const std::vector<double> rounding = {3e-17, 1e-17, -2e-17, 4e-17};
  mb::on_pls_npls_1({x, rounding}, {1, 1}, 4, K, W, T, P, {}, {{2.5, 10}, {2.5, 10}});
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(W[i], std::vector<double>(1, 0.0));
    EXPECT_EQ(T[i], std::vector<double>(4, 0.0));
    EXPECT_EQ(P[i], std::vector<double>(1, 0.0));
  }
  // Blocks far smaller than the centred blocks they came from (a far row's component taken
  // out of them): the rounding of the linked scores is that of their sources, 1e8 times x,
  // but it meets the blocks as deflated, and their joint component stands far above it.
  EXPECT_EQ(mb::on_pls_npls_1({x, x}, {1, 1}, 4, K, W, T, P, {}, {{2.3e8, 12}, {2.3e8, 12}}), 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(W[i].size(), 1u);
    EXPECT_NEAR(W[i][0], 1.0, 1e-15);
    ext_test::expect_near_rel(T[i], x, 1e-15, "score");
  }
}

}  // namespace

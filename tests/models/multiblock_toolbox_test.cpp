// The multiblock toolbox: the strict copy, the Gauss-Jordan inverse and its thresholds,
// the dense products, the NIPALS kernel's degenerate components and the dominant
// direction against NumPy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "extended_test_support.hpp"
#include "fixed_point_sets.hpp"
#include "fixtures/multiblock_ref.hpp"
#include "models/multiblock/toolbox.hpp"

namespace {

namespace mb = qmx::core::multiblock;
using qmx::core::Context;
using qmx::core::CrossDirection;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(MultiblockCopyMatrix, HonoursBothStrides) {
  // The 2 x 3 matrix [[1, 2, 3], [4, 5, 6]] laid out three ways.
  const std::vector<double> want = {1, 2, 3, 4, 5, 6};
  double rowmajor[] = {1, 2, 3, 4, 5, 6};
  double colmajor[] = {1, 4, 2, 5, 3, 6};
  double strided[] = {1, -1, 2, -1, 3, -1, -1, -1, 4, -1, 5, -1, 6, -1, -1, -1};
  struct Case {
    const char* name;
    qmx_matrix_view_t view;
  };
  const Case cases[] = {
      {"row-major", {rowmajor, 2, 3, 3, 1, QMX_DTYPE_F64, 0}},
      {"column-major", {colmajor, 2, 3, 1, 2, QMX_DTYPE_F64, 0}},
      {"strided", {strided, 2, 3, 8, 2, QMX_DTYPE_F64, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    std::vector<double> out = {9, 9};
    ASSERT_EQ(mb::copy_matrix(ctx, c.view, "X", out), QMX_STATUS_OK) << ctx.error;
    EXPECT_EQ(out, want);
  }
  Context ctx;
  std::vector<double> out = {9, 9};
  EXPECT_EQ(mb::copy_matrix(ctx, qmx_matrix_view_t{nullptr, 0, 3, 3, 1, QMX_DTYPE_F64, 0}, "X", out), QMX_STATUS_OK);
  EXPECT_TRUE(out.empty());
}

TEST(MultiblockCopyMatrix, Refusals) {
  double data[] = {1, 2, 3, 4, 5, kInf};
  double with_nan[] = {1, kNaN, 3, 4, 5, 6};
  float f32[] = {1, 2, 3, 4, 5, 6};
  struct Case {
    const char* name;
    qmx_matrix_view_t view;
    const char* message;
  };
  const Case cases[] = {
      {"infinity in the last element", {data, 2, 3, 3, 1, QMX_DTYPE_F64, 0}, "X contains NaN or Inf"},
      {"NaN", {with_nan, 2, 3, 3, 1, QMX_DTYPE_F64, 0}, "X contains NaN or Inf"},
      {"F32", {f32, 2, 3, 3, 1, QMX_DTYPE_F32, 0}, "X must be a finite F64 row-major matrix"},
      {"null data", {nullptr, 2, 3, 3, 1, QMX_DTYPE_F64, 0}, "X must be a finite F64 row-major matrix"},
      {"negative stride", {data, 2, 3, -3, 1, QMX_DTYPE_F64, 0}, "X must be a finite F64 row-major matrix"},
      {"unknown dtype", {data, 2, 3, 3, 1, QMX_DTYPE_UNKNOWN, 0}, "X must be a finite F64 row-major matrix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    std::vector<double> out;
    EXPECT_EQ(mb::copy_matrix(ctx, c.view, "X", out), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, c.message);
  }
}

TEST(MultiblockColumnMeans, NoRowsGiveZeros) {
  std::vector<double> out = {7};
  mb::column_means({}, 0, 3, out);
  EXPECT_EQ(out, std::vector<double>(3, 0.0));
}

TEST(MultiblockInvertSquareGj, PivotAndEliminationThresholds) {
  struct Case {
    const char* name;
    std::vector<double> A;
    bool ok;
    std::vector<double> inverse;  // checked when ok
  };
  const Case cases[] = {
      {"exchange matrix is its own inverse", {0, 1, 1, 0}, true, {0, 1, 1, 0}},
      {"general 2 x 2", {4, 7, 2, 6}, true, {0.6, -0.7, -0.2, 0.4}},
      {"a pivot of exactly 1e-12 is usable", {1e-12, 0, 0, 1}, true, {1e12, 0, 0, 1}},
      {"first column below 1e-12", {5e-13, 1, -9e-13, 1}, false, {}},
      {"singular second column", {1, 2, 2, 4}, false, {}},
      // A factor below the threshold is left alone, so the tiny coupling is not removed.
      {"factors below 1e-12 are not eliminated", {1, 0, 5e-13, 1}, true, {1, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> A = c.A, inv;
    ASSERT_EQ(mb::invert_square_gj(A, 2, inv), c.ok);
    if (!c.ok) continue;
    for (size_t e = 0; e < 4; ++e) EXPECT_NEAR(inv[e], c.inverse[e], 1e-15 * std::fabs(c.inverse[e]) + 1e-16) << e;
  }
  std::vector<double> empty, inv = {5};
  EXPECT_TRUE(mb::invert_square_gj(empty, 0, inv));
  EXPECT_TRUE(inv.empty());
  // Passing over a column without a pivot keeps its identity row.
  std::vector<double> A = {0, 0, 0, 2};
  ASSERT_TRUE(mb::invert_square_gj(A, 2, inv, mb::SmallColumn::kPassOver));
  EXPECT_EQ(inv, (std::vector<double>{1, 0, 0, 0.5}));
}

// Given the roundings that formed A, a pivot is judged against its own column and the
// floor of a score that vanished: a column in other units inverts, a column that depends
// on the others up to rounding or falls to the floor does not.
TEST(MultiblockInvertSquareGj, PivotsAtRoundingLevel) {
  struct Case {
    const char* name;
    std::vector<double> A;
    double vanished;
    bool ok;
    std::vector<double> inverse;  // checked when ok
  };
  const Case cases[] = {
      {"exchange matrix", {0, 1, 1, 0}, 0.0, true, {0, 1, 1, 0}},
      {"a column 2^-60 times the other", {1, 0, 0, 0x1p-60}, 0.0, true, {1, 0, 0, 0x1p60}},
      {"a column 1e-18 times the other, 2 x 2 coupled", {2, 1e-18, 1e-18, 1e-18}, 0.0, true, {}},
      {"dependent columns", {1, 2, 2, 4}, 0.0, false, {}},
      {"dependent up to one ulp", {1, 1, 1, 1 + 0x1p-52}, 0.0, false, {}},
      {"zero column", {1, 0, 0, 0}, 0.0, false, {}},
      {"pivot at the vanished floor", {1, 0, 0, 1e-30}, 1e-28, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> A = c.A, inv;
    ASSERT_EQ(mb::invert_square_gj(A, 2, inv, mb::SmallColumn::kFail, mb::DataUnit{}, 8, c.vanished), c.ok);
    for (size_t e = 0; e < c.inverse.size(); ++e) EXPECT_EQ(inv[e], c.inverse[e]) << e;
    if (c.ok && c.inverse.empty()) {
      // A A^-1 = I to rounding.
      for (int r = 0; r < 2; ++r) {
        for (int k = 0; k < 2; ++k) {
          const double v = c.A[r * 2] * inv[k] + c.A[r * 2 + 1] * inv[2 + k];
          EXPECT_NEAR(v, r == k ? 1.0 : 0.0, 1e-15) << r << ", " << k;
        }
      }
    }
  }
}

TEST(MultiblockProducts, MatchPlainSumsAndSkipOnlyExactZeros) {
  // A (2 x 3), B (3 x 2), Bn (2 x 3) = B^T, At (3 x 2) = A^T.
  const std::vector<double> A = {1, -2, 0.5, 3, 0, 4}, B = {2, 1, -1, 3, 0.25, -2};
  const std::vector<double> Bn = {2, -1, 0.25, 1, 3, -2}, At = {1, 3, -2, 0, 0.5, 4};
  const std::vector<double> want = {1 * 2 + -2 * -1 + 0.5 * 0.25, 1 * 1 + -2 * 3 + 0.5 * -2, 3 * 2 + 4 * 0.25,
                                    3 * 1 + 4 * -2};
  std::vector<double> C;
  mb::matmul(A, B, 2, 3, 2, C);
  EXPECT_EQ(C, want);
  mb::matmul_NT(A, Bn, 2, 3, 2, C);
  EXPECT_EQ(C, want);
  mb::matmul_TN(At, B, 3, 2, 2, C);
  EXPECT_EQ(C, want);
  // An exactly zero left entry skips its term, an infinite one included; NaN does not.
  mb::matmul({0, 1}, {kInf, 2}, 1, 2, 1, C);
  EXPECT_EQ(C, std::vector<double>{2});
  mb::matmul_NT({0, 1}, {kInf, 2}, 1, 2, 1, C);
  EXPECT_EQ(C, std::vector<double>{2});
  mb::matmul_TN({0, 1}, {kInf, 2}, 2, 1, 1, C);
  EXPECT_EQ(C, std::vector<double>{2});
  mb::matmul({kNaN, 1}, {1, 2}, 1, 2, 1, C);
  EXPECT_TRUE(std::isnan(C[0]));
  // No inner dimension: zeros of the output's shape.
  mb::matmul({}, {}, 2, 0, 3, C);
  EXPECT_EQ(C, std::vector<double>(6, 0.0));
}

TEST(MultiblockProducts, OneColumnOfBSumsEachEntryInRowOrder) {
  // A^T b for one column b runs on the row-blocked kernel: every entry must keep the bits of
  // the plain sum over the rows in order, zero entries (either sign) of A skipped, over row
  // counts that fill the four-row blocks, leave a tail, or have only a tail.
  for (const uint64_t m : {1, 3, 4, 7, 9, 13}) {
    const uint64_t k = 5;
    std::vector<double> A(m * k), b(m);
    for (uint64_t i = 0; i < m; ++i) {
      b[i] = (i % 2 == 0 ? 1.0 : -1.0) * (0.1 + 1e8 * static_cast<double>(i % 3)) / 3.0;
      for (uint64_t j = 0; j < k; ++j) {
        const uint64_t c = i * k + j;
        A[c] = c % 4 == 1 ? 0.0 : c % 7 == 3 ? -0.0 : std::sin(1.0 + static_cast<double>(c)) * std::ldexp(1.0, -static_cast<int>(c % 60));
      }
    }
    std::vector<double> want(k, 0.0), C;
    for (uint64_t i = 0; i < m; ++i) {
      for (uint64_t j = 0; j < k; ++j) {
        if (A[i * k + j] != 0.0) want[j] += A[i * k + j] * b[i];
      }
    }
    mb::matmul_TN(A, b, m, k, 1, C);
    ASSERT_EQ(C.size(), k);
    for (uint64_t j = 0; j < k; ++j) {
      EXPECT_EQ(std::signbit(C[j]), std::signbit(want[j])) << m << " rows, column " << j;
      EXPECT_EQ(C[j], want[j]) << m << " rows, column " << j;
    }
  }
}

TEST(MultiblockNormInUnitOf, SameBitsAsTheNormThatFindsItsUnit) {
  // Given the unit of the values' largest magnitude, the norm must be numerics::norm_in_unit's
  // to the bit: the same four running sums and the tail in the first, at every length's
  // remainder and in every range of the doubles.
  for (const int exponent : {0, -3, 40, -1060, 1000}) {
    for (const size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 9, 37}) {
      std::vector<double> x(n);
      for (size_t i = 0; i < n; ++i) x[i] = std::ldexp(std::cos(0.7 * static_cast<double>(i) + 0.3), exponent);
      const double want = qmx::numerics::norm_in_unit(x.data(), n);
      const double got = mb::norm_in_unit_of(x.data(), n, qmx::numerics::data_unit(x.data(), n));
      EXPECT_EQ(got, want) << "2^" << exponent << ", " << n << " values";
    }
  }
}

// A small calibration set: 8 rows, 3 columns, centred.
struct Centred {
  std::vector<double> X = {1.0, 0.2, -0.5, -0.3, 1.1, 0.4,  0.7, -0.8, 0.9, -1.2, 0.3, -0.2,
                           0.4, -0.6, 1.3, -0.9, 0.5, -1.1, 0.6, 0.1,  0.2, -0.3, -0.8, -0.6};
  uint64_t n = 8, p = 3;
  Centred() {
    std::vector<double> mean;
    mb::column_means(X, n, p, mean);
    qmx::core::subtract_from_rows(X, n, p, mean);
  }
  // y = X b + noise, two targets, centred.
  std::vector<double> targets(uint64_t q) const {
    const double noise[] = {0.05, -0.02, 0.01, 0.03, -0.04, 0.02, -0.01, -0.04};
    std::vector<double> Y(n * q);
    for (uint64_t i = 0; i < n; ++i) {
      for (uint64_t l = 0; l < q; ++l) {
        Y[i * q + l] = X[i * p] * (1.0 + l) - 0.5 * X[i * p + 1] + 0.3 * l * X[i * p + 2] + noise[(i + l) % n];
      }
    }
    std::vector<double> mean;
    mb::column_means(Y, n, q, mean);
    qmx::core::subtract_from_rows(Y, n, q, mean);
    return Y;
  }
};

TEST(MultiblockNipalsPls, ZeroFirstTargetFindsNoComponent) {
  const Centred d;
  std::vector<double> Y = d.targets(2);
  for (uint64_t i = 0; i < d.n; ++i) Y[i * 2] = 0.0;  // signal only in the second target
  std::vector<double> X = d.X, Y0 = Y, W, T, P, Q, B;
  ASSERT_EQ(mb::nipals_pls(X, Y, d.n, d.p, 2, 2, W, T, P, Q, B), QMX_STATUS_OK);
  EXPECT_EQ(X, d.X);
  EXPECT_EQ(Y, Y0);
  EXPECT_EQ(W, std::vector<double>(6, 0.0));
  EXPECT_EQ(T, std::vector<double>(16, 0.0));
  EXPECT_EQ(P, std::vector<double>(6, 0.0));
  EXPECT_EQ(Q, std::vector<double>(4, 0.0));
  EXPECT_EQ(B, std::vector<double>(2, 0.0));
}

// One X column is deflated to exactly zero by the first component, so the second has no
// weight from its first pass: it must come out empty, not as a copy of the first score.
TEST(MultiblockNipalsPls, ComponentAfterExactDeflationIsEmpty) {
  const Centred d;
  std::vector<double> X(d.n), Y = d.targets(2), W, T, P, Q, B;
  for (uint64_t i = 0; i < d.n; ++i) X[i] = d.X[i * d.p];
  ASSERT_EQ(mb::nipals_pls(X, Y, d.n, 1, 2, 2, W, T, P, Q, B), QMX_STATUS_OK);
  EXPECT_EQ(X, std::vector<double>(d.n, 0.0));
  EXPECT_NE(T[0], 0.0);
  EXPECT_EQ(W[1], 0.0);
  for (uint64_t i = 0; i < d.n; ++i) EXPECT_EQ(T[i * 2 + 1], 0.0) << i;
  EXPECT_EQ(P[1], 0.0);
  EXPECT_EQ(Q[1], 0.0);
  EXPECT_EQ(Q[3], 0.0);
  EXPECT_EQ(B[1], 0.0);
  // The empty component adds nothing to the coefficients of the first.
  std::vector<double> coef, coef1;
  mb::coefficients_from_nipals(W, P, Q, B, 1, 2, 2, coef);
  const std::vector<double> W1 = {W[0]}, P1 = {P[0]}, Q1 = {Q[0], Q[2]}, B1 = {B[0]};
  mb::coefficients_from_nipals(W1, P1, Q1, B1, 1, 2, 1, coef1);
  EXPECT_EQ(coef, coef1);
}

TEST(MultiblockNipalsPls, SingleTargetInnerCoefficientsAreOne) {
  const Centred d;
  std::vector<double> X = d.X, Y = d.targets(1), W, T, P, Q, B;
  ASSERT_EQ(mb::nipals_pls(X, Y, d.n, d.p, 1, 3, W, T, P, Q, B), QMX_STATUS_OK);
  for (double b : B) EXPECT_NEAR(b, 1.0, 1e-12);
  // The rotations undo the loadings: P^T R = I.
  std::vector<double> coef, R, PtR;
  mb::coefficients_from_nipals(W, P, Q, B, d.p, 1, 3, coef, &R);
  ASSERT_EQ(R.size(), 9u);
  mb::matmul_TN(P, R, d.p, 3, 3, PtR);
  for (uint64_t r = 0; r < 3; ++r) {
    for (uint64_t c = 0; c < 3; ++c) EXPECT_NEAR(PtR[r * 3 + c], r == c ? 1.0 : 0.0, 1e-12) << r << ", " << c;
  }
}

// X's second column is a billion times smaller than the first and y leans on it: the
// second component's score is small but far above the rounding X carries. It is a
// component, at every scale of X: the two components fit y exactly.
TEST(MultiblockNipalsPls, SmallButRealComponentIsKept) {
  const Centred d;
  for (const int k : {0, -30, 30}) {
    SCOPED_TRACE(k);
    std::vector<double> X(d.n * 2), Y(d.n);
    for (uint64_t i = 0; i < d.n; ++i) {
      X[i * 2] = std::ldexp(d.X[i * d.p], k);
      X[i * 2 + 1] = std::ldexp(1e-9 * d.X[i * d.p + 1], k);
      Y[i] = d.X[i * d.p] + d.X[i * d.p + 1];
    }
    const std::vector<double> X0 = X, Y0 = Y;
    std::vector<double> W, T, P, Q, B, coef;
    mb::nipals_pls(X, Y, d.n, 2, 1, 2, W, T, P, Q, B);
    EXPECT_NEAR(B[1], 1.0, 1e-9);
    mb::coefficients_from_nipals(W, P, Q, B, 2, 1, 2, coef);
    EXPECT_NEAR(std::ldexp(coef[0], k), 1.0, 1e-9);
    EXPECT_NEAR(std::ldexp(coef[1], k), 1e9, 1e-9 * 1e9);
    for (uint64_t i = 0; i < d.n; ++i) EXPECT_NEAR(X0[i * 2] * coef[0] + X0[i * 2 + 1] * coef[1], Y0[i], 1e-12) << i;
  }
}

TEST(MultiblockCoefficientsFromNipals, EmptyShapes) {
  std::vector<double> coef = {1}, R = {1};
  mb::coefficients_from_nipals({}, {}, {}, {}, 3, 2, 0, coef, &R);
  EXPECT_EQ(coef, std::vector<double>(6, 0.0));
  EXPECT_TRUE(R.empty());
  mb::coefficients_from_nipals({}, {}, {1, 1}, {1}, 0, 2, 1, coef);
  EXPECT_TRUE(coef.empty());
}

TEST(MultiblockDominantDirection, DegenerateAndRankOne) {
  std::vector<double> v = {3};
  EXPECT_EQ(mb::dominant_direction(std::vector<double>(6, 0.0), 3, 2, v), CrossDirection::kNone);
  EXPECT_EQ(v, std::vector<double>(3, 0.0));
  EXPECT_EQ(mb::dominant_direction({}, 0, 2, v), CrossDirection::kNone);
  EXPECT_TRUE(v.empty());
  // Rank one: columns 2x and -3x of x = (1, 2, 2); the second column is the start.
  const std::vector<double> M = {2, -3, 4, -6, 4, -6};
  ASSERT_EQ(mb::dominant_direction(M, 3, 2, v), CrossDirection::kFound);
  const double want[] = {-1.0 / 3, -2.0 / 3, -2.0 / 3};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[i], want[i], 1e-15) << i;
}

// Given the levels M's columns carry from what they were computed from, M vanished only
// when every column is within its own: a rank-one M of entries 1e-20 has its direction
// against levels of 0, and none against levels above both columns' norms.
TEST(MultiblockDominantDirection, VanishesAgainstTheLevelGiven) {
  const std::vector<double> M = {2e-20, -3e-20, 4e-20, -6e-20, 4e-20, -6e-20};
  std::vector<double> v;
  const std::vector<double> none = {0.0, 0.0}, above = {1e-19, 1e-19}, second_above = {0.0, 1e-19};
  ASSERT_EQ(mb::dominant_direction(M, 3, 2, v, mb::DataUnit{}, &none), CrossDirection::kFound);
  const double want[] = {-1.0 / 3, -2.0 / 3, -2.0 / 3};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[i], want[i], 1e-15) << i;
  // Each column against its own level: the first (norm 6e-20) is within 1e-19, the second
  // (norm 9e-20) too; one column above its level is enough for a direction.
  EXPECT_EQ(mb::dominant_direction(M, 3, 2, v, mb::DataUnit{}, &above), CrossDirection::kNone);
  EXPECT_EQ(v, std::vector<double>(3, 0.0));
  EXPECT_EQ(mb::dominant_direction(M, 3, 2, v, mb::DataUnit{}, &second_above), CrossDirection::kFound);
}

// Reference: the leading left singular vector from numpy.linalg.svd, sigma2 / sigma1 = 0.5
// (tests/fixtures/gen_multiblock.py); the sign follows the starting column.
TEST(MultiblockDominantDirection, MatchesNumpySvd) {
  const std::vector<double> M(std::begin(multiblock_ref::kDominantM), std::end(multiblock_ref::kDominantM));
  std::vector<double> v;
  ASSERT_EQ(mb::dominant_direction(M, 7, 4, v), CrossDirection::kFound);
  const double* u = multiblock_ref::kDominantU;
  const double sign = v[0] * u[0] < 0 ? -1.0 : 1.0;
  for (int i = 0; i < 7; ++i) EXPECT_NEAR(v[i], sign * u[i], 1e-6) << i;
}

// The 64 power passes stop on a squared step of 1e-12, which with the leading pair of M 1e-6
// apart comes long before the fixed point. What they leave is judged against M: for a tall M
// the direction itself, for a wide one (more columns than rows) the right vector of the pass
// before, through M^T, so that the Gram matrix is the small one either way; where M's leading
// pair is tied within the rounding M carries, kTie. M is the centred X'Y of the fixture (8 x
// 3), or its transpose. References: the dominant left singular vectors of X'Y and of Y'X in
// 200-bit mpmath (tests/fixtures/gen_iteration_fixed_points.py).
TEST(MultiblockDominantDirection, ServesTheFixedPointNearATie) {
  namespace fp = fixed_points;
  const auto cross = [](const fp::Set& s) {
    const std::vector<double> X = ext_test::centred({s.X, s.X + s.n * s.p}, s.n, s.p);
    const std::vector<double> Y = ext_test::centred({s.Y, s.Y + s.n * s.q}, s.n, s.q);
    std::vector<double> S;
    mb::matmul_TN(X, Y, static_cast<uint64_t>(s.n), static_cast<uint64_t>(s.p), static_cast<uint64_t>(s.q), S);
    return S;
  };
  struct Case {
    const fp::Set& set;
    bool transposed;
    const double* want;
  };
  const Case cases[] = {{fp::kNear, false, fp::ref::kNearDirection1},
                        {fp::kNear, true, fp::ref::kNearDirection2},
                        {fp::kClasses, false, fp::ref::kClassesDirection1},
                        {fp::kClasses, true, fp::ref::kClassesDirection2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.set.name) + (c.transposed ? ", Y'X" : ", X'Y"));
    std::vector<double> M = cross(c.set);
    uint64_t rows = static_cast<uint64_t>(c.set.p), cols = static_cast<uint64_t>(c.set.q);
    if (c.transposed) {
      M = mb::transpose(M, rows, cols);
      std::swap(rows, cols);
    }
    // The rounding of X'Y of centred columns of size about 1: gamma_n each.
    const std::vector<double> levels(cols, 1e-14);
    std::vector<double> v;
    ASSERT_EQ(mb::dominant_direction(M, rows, cols, v, mb::DataUnit{}, &levels), CrossDirection::kFound);
    const double sign = v[0] * c.want[0] < 0.0 ? -1.0 : 1.0;
    for (uint64_t i = 0; i < rows; ++i) EXPECT_NEAR(sign * v[i], c.want[i], 1e-9) << i;
  }
  for (const bool transposed : {false, true}) {
    std::vector<double> M = cross(fp::kTied);
    uint64_t rows = static_cast<uint64_t>(fp::kTied.p), cols = static_cast<uint64_t>(fp::kTied.q);
    if (transposed) {
      M = mb::transpose(M, rows, cols);
      std::swap(rows, cols);
    }
    const std::vector<double> levels(cols, 1e-14);
    std::vector<double> v;
    EXPECT_EQ(mb::dominant_direction(M, rows, cols, v, mb::DataUnit{}, &levels), CrossDirection::kTie) << transposed;
  }
}

// The NIPALS kernel with several targets: a tie of X'Y's leading pair within what it carries
// answers 8 and names the component.
TEST(MultiblockNipalsPls, TiedLeadingPairAnswersEight) {
  namespace fp = fixed_points;
  const fp::Set& s = fp::kTied;
  std::vector<double> X = ext_test::centred({s.X, s.X + s.n * s.p}, s.n, s.p);
  std::vector<double> Y = ext_test::centred({s.Y, s.Y + s.n * s.q}, s.n, s.q);
  std::vector<double> W, T, P, Q, B;
  uint64_t tied = 7;
  EXPECT_EQ(mb::nipals_pls(X, Y, static_cast<uint64_t>(s.n), static_cast<uint64_t>(s.p), static_cast<uint64_t>(s.q), 2,
                           W, T, P, Q, B, mb::DataUnit{}, {}, &tied),
            QMX_STATUS_CONVERGENCE_FAILED);
  EXPECT_EQ(tied, 0u);
}

}  // namespace

// Lower bounds on singular values: never above the exact value, within a few rounding
// units of it where it is well above the matrix's rounding, and near zero past the rank;
// and the count of them proven above a level.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "numerics/singular_value_floors.hpp"
#include "rng/splitmix64.hpp"

namespace {

using qmx::numerics::singular_value_floors;

// Matrices whose singular values are known exactly: a diagonal of given values with its rows
// and columns permuted and signs flipped (exact orthogonal changes), as rows x cols.
std::vector<double> permuted_diagonal(const std::vector<double>& values, int64_t rows, int64_t cols) {
  std::vector<double> A(static_cast<size_t>(rows * cols), 0.0);
  for (size_t k = 0; k < values.size(); ++k) {
    const int64_t i = rows - 1 - static_cast<int64_t>(k), j = (static_cast<int64_t>(k) + 1) % cols;
    A[static_cast<size_t>(i * cols + j)] = k % 2 == 0 ? values[k] : -values[k];
  }
  return A;
}

TEST(SingularValueFloors, BoundTheKnownValuesFromBelow) {
  struct Case {
    const char* name;
    int64_t rows, cols;
    std::vector<double> values;  // decreasing, the nonzero singular values
    int64_t count;
  };
  const Case cases[] = {
      {"tall, three orthogonal columns 3, 2, 1", 7, 3, {3.0, 2.0, 1.0}, 3},
      {"wide, graded 1 .. 1e-12", 4, 9, {1.0, 1e-4, 1e-8, 1e-12}, 4},
      {"square, rank 2 of 5, asked for 5", 5, 5, {2.5, 0.5}, 5},
      {"count past min(rows, cols)", 3, 6, {4.0, 3.0, 2.0}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> A = permuted_diagonal(c.values, c.rows, c.cols);
    const std::vector<double> floors = singular_value_floors(A.data(), c.rows, c.cols, c.count);
    ASSERT_EQ(floors.size(), static_cast<size_t>(c.count));
    for (int64_t k = 0; k < c.count; ++k) {
      const double exact = k < static_cast<int64_t>(c.values.size()) ? c.values[static_cast<size_t>(k)] : 0.0;
      EXPECT_LE(floors[static_cast<size_t>(k)], exact) << k;
      // Well above A's rounding the floor gives up only the slack of its bounds (2^-40 a step).
      if (exact > 0.0) {
        EXPECT_GE(floors[static_cast<size_t>(k)], exact - 1e-11 * c.values[0]) << k;
      } else {
        EXPECT_EQ(floors[static_cast<size_t>(k)], 0.0) << k;
      }
    }
  }
}

// A rank-one product of random doubles is rank one only up to the rounding of its entries:
// the second floor is at that level, and the data times 2^k give floors times 2^k exactly,
// also where the squares of the entries would leave the doubles.
TEST(SingularValueFloors, RankOneUpToRoundingAndExactInEveryUnit) {
  qmx::rng::SplitMix64 rng(7);
  const int64_t rows = 12, cols = 4;
  std::vector<double> u(rows), v(cols), A(static_cast<size_t>(rows * cols));
  for (double& x : u) x = rng.next_double() - 0.5;
  for (double& x : v) x = rng.next_double() - 0.5;
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) A[static_cast<size_t>(i * cols + j)] = u[i] * v[j];
  }
  const std::vector<double> base = singular_value_floors(A.data(), rows, cols, cols);
  EXPECT_GT(base[0], 0.0);
  for (int64_t k = 1; k < cols; ++k) EXPECT_LE(base[static_cast<size_t>(k)], 16 * 0x1p-52 * base[0]) << k;
  for (const int power : {-700, -300, 300, 700}) {
    SCOPED_TRACE(power);
    std::vector<double> scaled(A);
    for (double& x : scaled) x = std::ldexp(x, power);
    const std::vector<double> floors = singular_value_floors(scaled.data(), rows, cols, cols);
    for (int64_t k = 0; k < cols; ++k) {
      EXPECT_EQ(floors[static_cast<size_t>(k)], std::ldexp(base[static_cast<size_t>(k)], power)) << k;
    }
  }
}

// The count proven above a level, from a few pivoted columns where they settle it and from
// the whole matrix where they do not.
TEST(SingularValueFloors, CountAboveALevel) {
  using qmx::numerics::singular_values_above;
  qmx::rng::SplitMix64 rng(11);
  const int64_t rows = 30;
  // Eight columns, and seven (the pivoting's sums run across the columns in blocks of lanes:
  // an odd count leaves some outside every block).
  const auto matrices = [&](int64_t cols, std::vector<double>& full, std::vector<double>& rank_two) {
    full.resize(static_cast<size_t>(rows * cols));
    rank_two.resize(full.size());
    for (double& x : full) x = rng.next_double() - 0.5;
    // Two outer products, of rank two up to the rounding of their entries (about 1e-16).
    for (int64_t i = 0; i < rows; ++i) {
      const double a = rng.next_double() - 0.5, b = rng.next_double() - 0.5;
      for (int64_t j = 0; j < cols; ++j) {
        rank_two[static_cast<size_t>(i * cols + j)] = a * static_cast<double>(j + 1) + b * (j % 3 == 0 ? 1.0 : -2.0);
      }
    }
  };
  std::vector<double> full, rank_two, full7, rank_two7;
  matrices(8, full, rank_two);
  matrices(7, full7, rank_two7);
  const double level = 1e-12;
  struct Case {
    const char* name;
    const std::vector<double>* A;
    int64_t cols, count;
    double level;
    int64_t want;
  };
  const Case cases[] = {
      {"full rank, three asked", &full, 8, 3, level, 3},
      {"full rank, every one asked", &full, 8, 8, level, 8},
      {"full rank, more than the columns asked", &full, 8, 12, level, 8},
      {"full rank, a level above them all", &full, 8, 3, 1e3, 0},
      {"rank two, four asked", &rank_two, 8, 4, level, 2},
      {"rank two, two asked", &rank_two, 8, 2, level, 2},
      {"seven columns, full rank, five asked", &full7, 7, 5, level, 5},
      {"seven columns, full rank, two asked", &full7, 7, 2, level, 2},
      {"seven columns, rank two, three asked", &rank_two7, 7, 3, level, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(singular_values_above(c.A->data(), rows, c.cols, c.count, c.level), c.want);
  }
  EXPECT_EQ(singular_values_above(full.data(), rows, 8, 0, level), 0);
}

// Known singular values against a level just below and just above the last one asked for:
// proven from the columns' Gram matrix where the value is far above the rounding of squares,
// from the floors of a thin SVD where it is not, and never past the value itself; in any unit.
TEST(SingularValueFloors, CountAtTheLevelItself) {
  using qmx::numerics::singular_values_above;
  struct Case {
    const char* name;
    int64_t rows, cols;
    std::vector<double> values;
    int64_t count;
  };
  const Case cases[] = {
      {"tall, every column asked", 9, 3, {1.0, 0.5, 0.25}, 3},
      {"tall, two of three asked", 9, 3, {1.0, 0.5, 0.25}, 2},
      {"wide, one of many columns asked", 4, 30, {2.0, 1.0, 0.5}, 1},
      {"wide, three of many asked", 5, 30, {2.0, 1.0, 0.5}, 3},
      {"a value below the rounding of squares", 8, 2, {1.0, 1e-9}, 2},
      {"graded far below it", 6, 4, {1.0, 1e-3, 1e-7}, 3},
  };
  for (const Case& c : cases) {
    const std::vector<double> A = permuted_diagonal(c.values, c.rows, c.cols);
    const double last = c.values[static_cast<size_t>(c.count - 1)];
    for (const int power : {0, -700, 700}) {
      SCOPED_TRACE(std::string(c.name) + ", unit 2^" + std::to_string(power));
      std::vector<double> scaled(A);
      for (double& x : scaled) x = std::ldexp(x, power);
      const double below = std::ldexp(last * (1.0 - 1e-6), power), above = std::ldexp(last * (1.0 + 1e-6), power);
      EXPECT_EQ(singular_values_above(scaled.data(), c.rows, c.cols, c.count, below), c.count);
      EXPECT_EQ(singular_values_above(scaled.data(), c.rows, c.cols, c.count, above), c.count - 1);
    }
  }
}

TEST(SingularValueFloors, EmptyAndZero) {
  const std::vector<double> zero(6, 0.0);
  EXPECT_EQ(singular_value_floors(zero.data(), 3, 2, 2), (std::vector<double>{0.0, 0.0}));
  EXPECT_TRUE(singular_value_floors(zero.data(), 3, 2, 0).empty());
  EXPECT_EQ(singular_value_floors(zero.data(), 0, 2, 1), std::vector<double>{0.0});
}

}  // namespace

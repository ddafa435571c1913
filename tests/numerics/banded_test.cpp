// Pentadiagonal penalty, LDL^T factorisation and solve, relative change.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "fixtures/banded.hpp"
#include "numerics/banded.hpp"
#include "support/alloc_failure.hpp"

namespace {

// The three stored bands of a symmetric matrix of order n: main[i] is entry (i, i), off1[i] is (i,
// i + 1) and off2[i] is (i, i + 2). Each vector has n entries, so the last one of off1 and the
// last two of off2 fall outside the matrix. The -7.0 fill matches no band value expected below, so
// an entry the penalty builder fails to write shows up in the comparison.
struct Bands {
  std::vector<double> main, off1, off2;
  explicit Bands(int64_t n) : main(n, -7.0), off1(n, -7.0), off2(n, -7.0) {}
};

TEST(SecondDiffPenalty, DocumentedBands) {
  struct Case {
    int64_t n;
    double lambda;
    std::vector<double> main, off1, off2;
  };
  // Difference row r adds 1, 4, 1 to main from index r, -2 to off1 at r and r + 1, and 1 to off2
  // at r. For n = 5 the rows 0, 1 and 2 overlap: main[2] = 1 + 4 + 1 = 6 and off1[1] = -2 - 2 =
  // -4. lambda scales the sums, so n = 3 with lambda 2 has 2 * 4 = 8 in the middle.
  const Case cases[] = {
      {5, 1.0, {1, 5, 6, 5, 1}, {-2, -4, -4, -2, 0}, {1, 1, 1, 0, 0}},
      {4, 1.0, {1, 5, 5, 1}, {-2, -4, -2, 0}, {1, 1, 0, 0}},
      {3, 2.0, {2, 8, 2}, {-4, -4, 0}, {2, 0, 0}},
      {2, 3.0, {0, 0}, {0, 0}, {0, 0}},  // no difference rows: zero penalty
      {1, 3.0, {0}, {0}, {0}},
  };
  for (const Case& c : cases) {
    Bands b(c.n);
    qmx_second_diff_penalty_pent5(c.n, b.main.data(), b.off1.data(), b.off2.data(), c.lambda);
    // Whole vectors are compared, so the tail entries outside the matrix must be written as 0 too.
    // The values are small integers, exact in a double, so no tolerance is needed.
    EXPECT_EQ(b.main, c.main) << "n " << c.n;
    EXPECT_EQ(b.off1, c.off1) << "n " << c.n;
    EXPECT_EQ(b.off2, c.off2) << "n " << c.n;
  }
  double untouched = 5.0;
  // An order of 0 must write nothing, not even a tail zero, so one variable can stand for all
  // three bands.
  qmx_second_diff_penalty_pent5(0, &untouched, &untouched, &untouched, 1.0);
  EXPECT_EQ(untouched, 5.0);
}

TEST(SecondDiffPenalty, EqualsDenseProduct) {
  // lambda * D2^T D2 formed densely from the difference rows (1, -2, 1).
  for (int64_t n = 3; n <= 9; ++n) {
    // 0.75 and the small integer sums are exact in binary, so scaling each row or the finished sum
    // gives the same bits and EXPECT_EQ holds either way.
    const double lambda = 0.75;
    std::vector<double> dense(n * n, 0.0);
    for (int64_t r = 0; r + 2 < n; ++r) {
      const double row[3] = {1.0, -2.0, 1.0};
      for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) dense[(r + a) * n + (r + b)] += row[a] * row[b];
      }
    }
    Bands b(n);
    qmx_second_diff_penalty_pent5(n, b.main.data(), b.off1.data(), b.off2.data(), lambda);
    for (int64_t i = 0; i < n; ++i) {
      EXPECT_EQ(b.main[i], lambda * dense[i * n + i]) << "n " << n << " i " << i;
      // The guards keep the dense index inside row i. Without them i * n + i + 1 would run into
      // the next row, or past the end for the last row.
      if (i + 1 < n) {
        EXPECT_EQ(b.off1[i], lambda * dense[i * n + i + 1]) << "n " << n << " i " << i;
      }
      if (i + 2 < n) {
        EXPECT_EQ(b.off2[i], lambda * dense[i * n + i + 2]) << "n " << n << " i " << i;
      }
    }
  }
}

TEST(Banded5, SingularPenaltyAndShiftedPenalty) {
  const int64_t n = 5;
  Bands b(n);
  qmx_second_diff_penalty_pent5(n, b.main.data(), b.off1.data(), b.off2.data(), 1.0);
  // d starts at -1 so that the 0 expected in d[3] proves the failing pivot is stored before the
  // error is returned. That pivot is 5 - 1 - 4 = 0: main[3] less the contributions of columns 1
  // and 2, whose multipliers are 1 and -2 with unit pivots.
  std::vector<double> lower(2 * n), d(n, -1.0);
  // D2^T D2 is singular: pivots 1, 1, 1 and then exactly 0.
  ASSERT_EQ(qmx_banded5_factor_into(lower.data(), d.data(), b.main.data(), b.off1.data(), b.off2.data(), n),
            QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_EQ(d[0], 1.0);
  EXPECT_EQ(d[1], 1.0);
  EXPECT_EQ(d[2], 1.0);
  EXPECT_EQ(d[3], 0.0);

  // Adding the identity makes the semidefinite penalty positive definite, so each pivot is now
  // above 0. lower and d still hold the leftovers of the failed call, which the new factorisation
  // has to overwrite.
  for (double& v : b.main) v += 1.0;
  ASSERT_EQ(qmx_banded5_factor_into(lower.data(), d.data(), b.main.data(), b.off1.data(), b.off2.data(), n),
            QMX_STATUS_OK);
  // lower keeps two multipliers per column j: 2 * j for row j + 1 and 2 * j + 1 for row j + 2. The
  // last column has neither row and the one before it lacks the second.
  EXPECT_EQ(lower[2 * (n - 1)], 0.0);  // entries past the last columns stay 0
  EXPECT_EQ(lower[2 * (n - 1) + 1], 0.0);
  EXPECT_EQ(lower[2 * (n - 2) + 1], 0.0);
  // The difference row 1 - 2 + 1 sums to 0, so the penalty maps a constant vector to 0 and the
  // shifted matrix maps ones to ones. The solution must therefore be ones again.
  std::vector<double> ones(n, 1.0), x(n, 0.0);
  ASSERT_EQ(qmx_banded5_solve_into(lower.data(), d.data(), n, ones.data(), x.data()), QMX_STATUS_OK);
  for (int64_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], 1.0, 1e-14) << i;
}

TEST(Banded5, WhittakerSmootherMatchesNumpy) {
  // (I + lambda D2^T D2) z = y from numpy.linalg.solve (tests/fixtures/gen_banded.py).
  namespace fx = fixtures::banded;
  const int64_t n = fx::kN;
  Bands b(n);
  qmx_second_diff_penalty_pent5(n, b.main.data(), b.off1.data(), b.off2.data(), fx::kLambda);
  for (double& v : b.main) v += 1.0;
  std::vector<double> lower(2 * n), d(n);
  ASSERT_EQ(qmx_banded5_factor_into(lower.data(), d.data(), b.main.data(), b.off1.data(), b.off2.data(), n),
            QMX_STATUS_OK);
  // Passing z as both right-hand side and result requires the solve to read each entry before it
  // overwrites it.
  std::vector<double> z(fx::kY, fx::kY + n);  // solved in place
  ASSERT_EQ(qmx_banded5_solve_into(lower.data(), d.data(), n, z.data(), z.data()), QMX_STATUS_OK);
  for (int64_t i = 0; i < n; ++i) EXPECT_NEAR(z[i], fx::kZ[i], 1e-13) << i;

  // The owned record gives the same numbers.
  qmx_banded5_t fact{};
  ASSERT_EQ(qmx_banded5_factor(b.main.data(), b.off1.data(), b.off2.data(), n, &fact), QMX_STATUS_OK);
  EXPECT_EQ(fact.n, n);
  std::vector<double> z2(n);
  ASSERT_EQ(qmx_banded5_solve(&fact, fx::kY, z2.data()), QMX_STATUS_OK);
  // The comparison is exact, so the owned and the caller-buffer routes must do the same arithmetic
  // in the same order.
  EXPECT_EQ(z2, z);
  qmx_banded5_free(&fact);
  // Free has to reset the count and both pointers; that is what lets the second call find nothing
  // to release.
  EXPECT_EQ(fact.n, 0);
  EXPECT_EQ(fact.lower, nullptr);
  EXPECT_EQ(fact.d, nullptr);
  qmx_banded5_free(&fact);  // an empty record may be freed again
  qmx_banded5_free(nullptr);
}

TEST(Banded5, SmallSystems) {
  struct Case {
    int64_t n;
    std::vector<double> main, off1, off2, rhs, x;
  };
  // Orders 1 and 2 have no second off-diagonal, and order 1 has no off-diagonal at all, so the
  // elimination must skip the missing neighbours. From n = 2 on, each right-hand side is the row
  // sum, which makes the solution ones: for n = 4, row 2 gives 1 + 2 + 7 + 3 = 13.
  const Case cases[] = {
      {1, {4}, {0}, {0}, {2}, {0.5}},
      {2, {4, 3}, {1, 0}, {0, 0}, {5, 4}, {1, 1}},
      {3, {4, 5, 6}, {1, 2, 0}, {1, 0, 0}, {6, 8, 9}, {1, 1, 1}},
      {4, {5, 6, 7, 8}, {1, 2, 3, 0}, {1, 1, 0, 0}, {7, 10, 13, 12}, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    std::vector<double> lower(2 * c.n), d(c.n), x(c.n);
    ASSERT_EQ(qmx_banded5_factor_into(lower.data(), d.data(), c.main.data(), c.off1.data(), c.off2.data(), c.n),
              QMX_STATUS_OK)
        << "n " << c.n;
    ASSERT_EQ(qmx_banded5_solve_into(lower.data(), d.data(), c.n, c.rhs.data(), x.data()), QMX_STATUS_OK);
    for (int64_t i = 0; i < c.n; ++i) EXPECT_NEAR(x[i], c.x[i], 1e-15) << "n " << c.n << " i " << i;
  }
}

TEST(Banded5, ZeroPivotAndOwnedFailures) {
  // This matrix is invertible, with determinant -2, but its first pivot is 0. The factorisation
  // does not exchange rows, so it has to report failure although a solution exists.
  const double main[] = {0.0, 2.0, 2.0};
  const double off1[] = {1.0, 1.0, 0.0};
  const double off2[] = {0.0, 0.0, 0.0};
  double lower[6], d[3];
  EXPECT_EQ(qmx_banded5_factor_into(lower, d, main, off1, off2, 3), QMX_STATUS_NUMERICAL_FAILURE);

  int marker = 0;
  // The record starts with a count and pointers that no allocator returned. A failing factor must
  // clear them without freeing them, so the record is pure output: a caller reusing a live one has
  // to free it first.
  qmx_banded5_t fact{7, reinterpret_cast<double*>(&marker), reinterpret_cast<double*>(&marker)};
  EXPECT_EQ(qmx_banded5_factor(main, off1, off2, 3, &fact), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_EQ(fact.n, 0);
  EXPECT_EQ(fact.lower, nullptr);
  EXPECT_EQ(fact.d, nullptr);

  const double good_main[] = {2.0, 2.0, 2.0};
  // The two counts make different allocations fail. Whatever was obtained before the failure, the
  // record must come back empty, never half filled.
  for (long after : {0L, 1L}) {
    qmx::testing::FailAllocation guard(after);
    qmx_banded5_t f{};
    EXPECT_EQ(qmx_banded5_factor(good_main, off1, off2, 3, &f), QMX_STATUS_OUT_OF_MEMORY) << after;
    EXPECT_EQ(f.n, 0);
    EXPECT_EQ(f.lower, nullptr);
    EXPECT_EQ(f.d, nullptr);
  }
}

// Many right-hand sides side by side: every column the bits of its own single solve, in
// each build, at widths that leave full strips, single vectors and single columns.
TEST(Banded5, ColumnsSolveEachColumnAsASingleSolve) {
  for (const int64_t n : {1, 2, 3, 4, 9, 40}) {
    Bands bands(n);
    qmx_second_diff_penalty_pent5(n, bands.main.data(), bands.off1.data(), bands.off2.data(), 37.0);
    // The diagonal shift grows with the row and off1 is moved as well, so the rows differ and a
    // solve that picks the wrong row's factor is noticed. The next loop stops at n - 1 to leave
    // the unused tail of off1 at 0.
    for (int64_t i = 0; i < n; ++i) bands.main[i] += 1.0 + 0.01 * static_cast<double>(i);
    for (int64_t i = 0; i + 1 < n; ++i) bands.off1[i] += 0.3;
    std::vector<double> lower(2 * n), d(n);
    ASSERT_EQ(
        qmx_banded5_factor_into(lower.data(), d.data(), bands.main.data(), bands.off1.data(), bands.off2.data(), n),
        QMX_STATUS_OK);
    for (const int64_t cols : {0, 1, 3, 8, 21, 35}) {
      // B is stored by rows: entry (i, c) is at i * cols + c. With cols = 0 it is empty and data()
      // may be null, yet the call below must still return OK.
      std::vector<double> B(static_cast<size_t>(n * cols));
      for (size_t i = 0; i < B.size(); ++i) B[i] = std::sin(0.37 * static_cast<double>(i) + 0.1) - 0.2;
      std::vector<double> want(B.size()), rhs(n), x(n);
      for (int64_t c = 0; c < cols; ++c) {
        // Column c is gathered into contiguous storage for the single solve, then its result is
        // scattered back to the same layout so that it compares directly with the block result.
        for (int64_t i = 0; i < n; ++i) rhs[i] = B[i * cols + c];
        ASSERT_EQ(qmx_banded5_solve_into(lower.data(), d.data(), n, rhs.data(), x.data()), QMX_STATUS_OK);
        for (int64_t i = 0; i < n; ++i) want[i * cols + c] = x[i];
      }
      for (const qmx::simd::Isa isa : {qmx::simd::Isa::kBaseline, qmx::simd::Isa::kAvx2}) {
        if (!qmx::simd::isa_available(isa)) continue;
        std::vector<double> got = B;
        ASSERT_EQ(qmx_banded5_solve_columns_in_place(lower.data(), d.data(), n, got.data(), cols, isa), QMX_STATUS_OK);
        // Equality without tolerance means the vector code must round as the single solve does; a
        // fused multiply-add on one side alone could already change the last bit.
        EXPECT_EQ(got, want) << "n " << n << " cols " << cols << " isa " << static_cast<int>(isa);
      }
    }
  }
  // v has 4 entries where lower needs 2 * 4 = 8, so these calls must be refused before any factor
  // is read.
  double v[4] = {1, 1, 1, 1};
  EXPECT_EQ(qmx_banded5_solve_columns_in_place(nullptr, v, 4, v, 1), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_banded5_solve_columns_in_place(v, v, 4, nullptr, 1), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_banded5_solve_columns_in_place(v, v, 0, v, 1), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_banded5_solve_columns_in_place(v, v, 4, v, -1), QMX_STATUS_INVALID_ARGUMENT);
}

TEST(Banded5, ArgumentChecks) {
  double v[4] = {1, 1, 1, 1};
  double lower[8], d[4], x[4];
  qmx_banded5_t fact{};
  // Records with one missing array. The record pointer itself is valid, so solving with them is an
  // invalid argument, not a null pointer.
  qmx_banded5_t no_lower{4, nullptr, d};
  qmx_banded5_t no_d{4, lower, nullptr};
  struct Case {
    const char* name;
    qmx_status_t got;
    qmx_status_t want;
  };
  // The calls run in list order while the array is initialised. Both failing factor calls must
  // leave fact empty, since "solve empty record" uses it afterwards. "solve null rhs" passes a
  // record that is also malformed, which fixes the order: null arguments are reported before the
  // record's contents are examined.
  const Case cases[] = {
      {"factor_into null lower", qmx_banded5_factor_into(nullptr, d, v, v, v, 4), QMX_STATUS_NULL_POINTER},
      {"factor_into null d", qmx_banded5_factor_into(lower, nullptr, v, v, v, 4), QMX_STATUS_NULL_POINTER},
      {"factor_into null main", qmx_banded5_factor_into(lower, d, nullptr, v, v, 4), QMX_STATUS_NULL_POINTER},
      {"factor_into null off1", qmx_banded5_factor_into(lower, d, v, nullptr, v, 4), QMX_STATUS_NULL_POINTER},
      {"factor_into null off2", qmx_banded5_factor_into(lower, d, v, v, nullptr, 4), QMX_STATUS_NULL_POINTER},
      {"factor_into n = 0", qmx_banded5_factor_into(lower, d, v, v, v, 0), QMX_STATUS_INVALID_ARGUMENT},
      {"solve_into null rhs", qmx_banded5_solve_into(lower, d, 4, nullptr, x), QMX_STATUS_NULL_POINTER},
      {"solve_into null x", qmx_banded5_solve_into(lower, d, 4, v, nullptr), QMX_STATUS_NULL_POINTER},
      {"solve_into null lower", qmx_banded5_solve_into(nullptr, d, 4, v, x), QMX_STATUS_NULL_POINTER},
      {"solve_into n = -1", qmx_banded5_solve_into(lower, d, -1, v, x), QMX_STATUS_INVALID_ARGUMENT},
      {"factor null out", qmx_banded5_factor(v, v, v, 4, nullptr), QMX_STATUS_NULL_POINTER},
      {"factor null main", qmx_banded5_factor(nullptr, v, v, 4, &fact), QMX_STATUS_NULL_POINTER},
      {"factor n = 0", qmx_banded5_factor(v, v, v, 0, &fact), QMX_STATUS_INVALID_ARGUMENT},
      {"solve null fact", qmx_banded5_solve(nullptr, v, x), QMX_STATUS_NULL_POINTER},
      {"solve null rhs", qmx_banded5_solve(&no_d, nullptr, x), QMX_STATUS_NULL_POINTER},
      {"solve empty record", qmx_banded5_solve(&fact, v, x), QMX_STATUS_INVALID_ARGUMENT},
      {"solve record without lower", qmx_banded5_solve(&no_lower, v, x), QMX_STATUS_INVALID_ARGUMENT},
      {"solve record without d", qmx_banded5_solve(&no_d, v, x), QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RelativeL2Diff, Cases) {
  struct Case {
    const char* name;
    std::vector<double> reference, candidate;
    double want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The result is the norm of the difference over the norm of the reference, with DBL_MIN as the
  // smallest divisor. For "ordinary" that is 2.5 / 5 = 0.5. DBL_MIN is 2^-1022, so a zero
  // reference multiplies the difference by 2^1022: 0.5 stays finite, while 5 exceeds the double
  // range and becomes infinity.
  const Case cases[] = {
      {"equal vectors", {3, 4}, {3, 4}, 0.0},
      {"zero candidate", {3, 4}, {0, 0}, 1.0},
      {"ordinary", {3, 4}, {3, 4 + 2.5}, 0.5},
      {"zero reference divides by DBL_MIN", {0, 0}, {0.3, 0.4}, std::sqrt(0.3 * 0.3 + 0.4 * 0.4) / DBL_MIN},
      {"zero reference overflows", {0, 0}, {3, 4}, inf},
      {"both zero", {0, 0}, {0, 0}, 0.0},
      {"n = 0", {}, {}, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx_relative_l2_diff(c.reference.data(), c.candidate.data(), static_cast<int64_t>(c.reference.size())),
              c.want)
        << c.name;
  }
  // Confirms that the expected value used in the table is the finite number 2^1021, so that case
  // does not pass merely by comparing two infinities.
  EXPECT_DOUBLE_EQ(std::sqrt(0.3 * 0.3 + 0.4 * 0.4) / DBL_MIN, std::ldexp(0.5, 1022));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double ref[] = {nan, 1.0};
  const double cand[] = {0.0, 1.0};
  EXPECT_TRUE(std::isnan(qmx_relative_l2_diff(ref, cand, 2)));  // a NaN divisor is kept
}

}  // namespace

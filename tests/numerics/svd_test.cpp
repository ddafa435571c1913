// One-sided Jacobi SVD and the column orthonormaliser. Reference decompositions come from
// numpy.linalg.svd (tests/fixtures/gen_svd_reference.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "fixtures/svd_reference.hpp"
#include "numerics/svd.hpp"
#include "support/alloc_failure.hpp"

namespace {

using fixtures::svd_reference::kSvdCases;
using fixtures::svd_reference::synthetic;

// Row-major factors of an m x n input with k = min(m, n): u is m x k, s holds k values and vt is k
// x n, so element (i, j) of u is u[i * k + j].
struct Decomposition {
  qmx_status_t status;
  std::vector<double> u, s, vt;
};

// Runs the compact SVD on `a` (which it may overwrite).
Decomposition compact(std::vector<double>& a, int64_t m, int64_t n) {
  const int64_t k = std::min(m, n);
  // The fill of -7.0 makes an element left unwritten show up: a singular value is never negative,
  // and an entry of an orthonormal vector never exceeds 1 in magnitude.
  Decomposition d{QMX_STATUS_OK, std::vector<double>(m * k, -7.0), std::vector<double>(k, -7.0),
                  std::vector<double>(k * n, -7.0)};
  d.status = qmx_svd_compact(a.data(), m, n, d.u.data(), d.s.data(), d.vt.data());
  return d;
}

TEST(SvdCompact, ArgumentChecks) {
  struct Case {
    const char* name;
    int64_t m, n;
    bool null_a, null_u, null_s, null_vt;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"m = 0 is tested before the null A", 0, 3, true, false, false, false, QMX_STATUS_INVALID_ARGUMENT},
      {"n = 0", 3, 0, false, false, false, false, QMX_STATUS_INVALID_ARGUMENT},
      {"negative m", -2, 3, false, false, false, false, QMX_STATUS_INVALID_ARGUMENT},
      {"null A", 2, 2, true, false, false, false, QMX_STATUS_NULL_POINTER},
      {"null U", 2, 3, false, true, false, false, QMX_STATUS_NULL_POINTER},
      {"null S", 3, 2, false, false, true, false, QMX_STATUS_NULL_POINTER},
      {"null Vt", 3, 3, false, false, false, true, QMX_STATUS_NULL_POINTER},
  };
  for (const Case& c : cases) {
    // Sized for 3x3, the largest shape in the table, so the same buffers fit each case. Where the
    // dimensions are valid exactly one pointer is null, which ties the expected status to that
    // argument.
    std::vector<double> a(9, 1.0), u(9), s(3), vt(9);
    EXPECT_EQ(qmx_svd_compact(c.null_a ? nullptr : a.data(), c.m, c.n, c.null_u ? nullptr : u.data(),
                              c.null_s ? nullptr : s.data(), c.null_vt ? nullptr : vt.data()),
              c.expected)
        << c.name;
  }
}

// Small inputs whose decomposition is known exactly: the sign rule, the zero-value
// convention and the stable order of equal singular values.
TEST(SvdCompact, ExactSmallCases) {
  struct Case {
    const char* name;
    int64_t m, n;
    std::vector<double> a, u, s, vt;
  };
  // Traced for equal values: the columns of diag(1, 2, 2) have norms 1, 2, 2, and a stable
  // decreasing sort takes columns 1, 2, 0. The columns of U and the rows of Vt are then e1, e2,
  // e0. With -2 in the middle, U keeps +e1 and the Vt row becomes -e1, since 2 * 1 * -1 = -2.
  const Case cases[] = {
      {"1x1 negative: U is made positive, Vt flips", 1, 1, {-3.0}, {1.0}, {3.0}, {-1.0}},
      {"all-zero tall: zero U, identity Vt", 3, 2, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0}, {1, 0, 0, 1}},
      {"all-zero wide: identity U, zero Vt", 2, 3, {0, 0, 0, 0, 0, 0}, {1, 0, 0, 1}, {0, 0}, {0, 0, 0, 0, 0, 0}},
      {"equal values keep column order",
       3,
       3,
       {1, 0, 0, 0, 2, 0, 0, 0, 2},
       {0, 0, 1, 1, 0, 0, 0, 1, 0},
       {2, 2, 1},
       {0, 1, 0, 0, 0, 1, 1, 0, 0}},
      {"negative column flips its Vt row",
       3,
       3,
       {1, 0, 0, 0, -2, 0, 0, 0, 2},
       {0, 0, 1, 1, 0, 0, 0, 1, 0},
       {2, 2, 1},
       {0, -1, 0, 0, 0, 1, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<double> a = c.a;
    const Decomposition d = compact(a, c.m, c.n);
    ASSERT_EQ(d.status, QMX_STATUS_OK) << c.name;
    // Compared without a tolerance, which these inputs allow because their factors are exact in
    // doubles. A -0.0 left by a sign flip still equals the 0 in the table.
    EXPECT_EQ(d.u, c.u) << c.name;
    EXPECT_EQ(d.s, c.s) << c.name;
    EXPECT_EQ(d.vt, c.vt) << c.name;
  }
}

TEST(SvdCompact, WideInputIsKeptTallInputHoldsRotatedColumns) {
  const std::vector<double> wide = synthetic(4, 7);
  std::vector<double> a = wide;
  ASSERT_EQ(compact(a, 4, 7).status, QMX_STATUS_OK);
  EXPECT_EQ(a, wide);

  // Tall: A is overwritten with A*V, whose column norms are the singular values.
  const std::vector<double> tall = synthetic(7, 4);
  // Both shapes hold 28 elements, but the assignment also replaces the content, so the tall run
  // starts from fresh data.
  a = tall;
  const Decomposition d = compact(a, 7, 4);
  ASSERT_EQ(d.status, QMX_STATUS_OK);
  EXPECT_NE(a, tall);
  std::vector<double> norms(4, 0.0);
  for (int64_t j = 0; j < 4; ++j) {
    // A*V equals U*S, whose column j is a unit vector times s[j], so its norm gives back the
    // singular value.
    for (int64_t i = 0; i < 7; ++i) norms[j] += a[i * 4 + j] * a[i * 4 + j];
    norms[j] = std::sqrt(norms[j]);
  }
  // The norms are sorted because the test does not depend on the order in which the rotated
  // columns are left in a; d.s is decreasing.
  std::sort(norms.begin(), norms.end(), std::greater<>());
  for (int64_t j = 0; j < 4; ++j) EXPECT_NEAR(norms[j], d.s[j], 1e-13 * d.s[0]) << j;
}

// Singular values and (canonically signed) vectors agree with LAPACK through NumPy; the
// product U S Vt reproduces the input.
TEST(SvdCompact, MatchesNumpy) {
  for (const auto& ref : kSvdCases) {
    const int64_t m = ref.m, n = ref.n, k = std::min(m, n);
    // Kept apart from the working copy, since a tall input is overwritten and the product check
    // below needs the original entries.
    const std::vector<double> input = synthetic(m, n);
    std::vector<double> a = input;
    const Decomposition d = compact(a, m, n);
    ASSERT_EQ(d.status, QMX_STATUS_OK) << m << "x" << n;
    // Scaled by the largest singular value: rounding errors in all the values are of the size of
    // the matrix norm, so a small value cannot be held to its own relative accuracy.
    const double tol = 1e-12 * ref.s[0];
    for (int64_t j = 0; j < k; ++j) EXPECT_NEAR(d.s[j], ref.s[j], tol) << m << "x" << n << " s" << j;
    // Only the first ref.r vectors are compared. The reference U is stored with ref.r columns and
    // the computed one with k, hence the two different strides.
    for (int64_t i = 0; i < m; ++i)
      for (int64_t j = 0; j < ref.r; ++j)
        EXPECT_NEAR(d.u[i * k + j], ref.u[i * ref.r + j], 1e-10) << m << "x" << n << " u" << i << "," << j;
    for (int64_t j = 0; j < ref.r; ++j)
      for (int64_t c = 0; c < n; ++c)
        EXPECT_NEAR(d.vt[j * n + c], ref.vt[j * n + c], 1e-10) << m << "x" << n << " vt" << j << "," << c;
    // Sums over all k terms, so the vectors beyond ref.r that were not compared above still take
    // part here.
    for (int64_t i = 0; i < m; ++i)
      for (int64_t c = 0; c < n; ++c) {
        double v = 0.0;
        for (int64_t j = 0; j < k; ++j) v += d.u[i * k + j] * d.s[j] * d.vt[j * n + c];
        EXPECT_NEAR(v, input[i * n + c], tol) << m << "x" << n << " (" << i << "," << c << ")";
      }
  }
}

TEST(SvdCompact, NonFiniteInputDoesNotConverge) {
  struct Case {
    int64_t m, n;
  };
  for (const Case c : {Case{5, 3}, Case{3, 5}}) {
    std::vector<double> a = synthetic(c.m, c.n);
    // Index 4 is element (1, 1) of the 5x3 input and (0, 4) of the 3x5 one; a single NaN has to be
    // enough in both the tall and the wide shape.
    a[4] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(compact(a, c.m, c.n).status, QMX_STATUS_CONVERGENCE_FAILED) << c.m << "x" << c.n;
  }
}

// Identical columns or rows (a constant matrix, one column or one row repeated) leave every column but
// one with nothing but rounding; the decomposition still settles on the rank-one answer:
// sigma_1 = the Frobenius norm, every other value at the rounding of it, and U S V' giving
// back the matrix.
TEST(SvdCompact, RankOneOfIdenticalColumnsConverges) {
  enum Kind { kConstant, kSameColumns, kSameRows };
  struct Case {
    int64_t m, n;
    Kind kind;
  };
  for (const Case c : {Case{40, 24, kConstant}, Case{25, 30, kConstant}, Case{60, 200, kConstant},
                       Case{40, 24, kSameColumns}, Case{25, 30, kSameColumns}, Case{40, 24, kSameRows},
                       Case{25, 30, kSameRows}}) {
    std::vector<double> a(static_cast<size_t>(c.m * c.n));
    double frob2 = 0.0;
    for (int64_t i = 0; i < c.m; ++i) {
      for (int64_t j = 0; j < c.n; ++j) {
        // Each kind is an outer product and so of rank one: kSameColumns depends on the row index
        // alone, kSameRows on the column index alone.
        const double v = c.kind == kConstant      ? 0.37
                         : c.kind == kSameColumns ? 0.2 + 0.01 * static_cast<double>(i % 7)
                                                  : 0.2 + 0.01 * static_cast<double>(j % 11);
        a[static_cast<size_t>(i * c.n + j)] = v;
        frob2 += v * v;
      }
    }
    const std::vector<double> original = a;
    const Decomposition d = compact(a, c.m, c.n);
    ASSERT_EQ(d.status, QMX_STATUS_OK) << c.m << "x" << c.n;
    const int64_t k = std::min(c.m, c.n);
    // The squared singular values sum to the squared Frobenius norm, so with one nonzero value
    // that value is the norm: for the constant 40x24 case, 0.37 * sqrt(960), about 11.46.
    const double sigma = std::sqrt(frob2);
    EXPECT_NEAR(d.s[0], sigma, 1e-13 * sigma) << c.m << "x" << c.n;
    for (int64_t j = 1; j < k; ++j) EXPECT_LE(d.s[static_cast<size_t>(j)], 1e-13 * sigma) << c.m << "x" << c.n;
    double worst = 0.0;
    for (int64_t i = 0; i < c.m; ++i) {
      for (int64_t j = 0; j < c.n; ++j) {
        double r = 0.0;
        for (int64_t l = 0; l < k; ++l) {
          r += d.u[static_cast<size_t>(i * k + l)] * d.s[static_cast<size_t>(l)] * d.vt[static_cast<size_t>(l * c.n + j)];
        }
        worst = std::max(worst, std::fabs(r - original[static_cast<size_t>(i * c.n + j)]));
      }
    }
    // An absolute bound is enough here because no entry is larger than 0.37.
    EXPECT_LE(worst, 1e-13) << c.m << "x" << c.n;
  }
}

TEST(SvdCompact, EveryAllocationFailureIsOutOfMemory) {
  struct Case {
    int64_t m, n;
  };
  for (const Case c : {Case{6, 4}, Case{4, 6}}) {
    int failures = 0;
    // Raises the failure point by one per pass until the call succeeds, so each earlier pass must
    // report out of memory. The input is rebuilt every time because a failed run may already have
    // changed it.
    for (long after = 0;; ++after) {
      std::vector<double> a = synthetic(c.m, c.n);
      // At least as large as needed in both shapes: 6x4 uses 24 of the 36 elements of u, 4 of 6 in
      // s and 16 of 24 in vt.
      std::vector<double> u(c.m * c.m), s(c.m), vt(c.m * c.n);
      qmx_status_t status;
      {
        qmx::testing::FailAllocation fail(after);
        status = qmx_svd_compact(a.data(), c.m, c.n, u.data(), s.data(), vt.data());
      }
      if (status == QMX_STATUS_OK) break;
      EXPECT_EQ(status, QMX_STATUS_OUT_OF_MEMORY) << c.m << "x" << c.n << " after " << after;
      ++failures;
      // Ends the loop if the call never succeeds.
      ASSERT_LT(after, 100);
    }
    // Without this, a call that succeeded on the first pass would let the test succeed without
    // having seen a failure.
    EXPECT_GT(failures, 0) << c.m << "x" << c.n;
  }
}

TEST(OrthonormalizeColumns, Cases) {
  const double inf = std::numeric_limits<double>::infinity();
  const double r2 = 1.0 / std::sqrt(2.0);
  const double r6 = 1.0 / std::sqrt(6.0);
  struct Case {
    const char* name;
    int64_t rows, cols;
    std::vector<double> q, expected;
  };
  // Entries are row-major. In the first case the columns are (1, 1, 0) and (1, 0, 1): the second
  // minus its projection on the first is (0.5, -0.5, 1), of norm sqrt(1.5), which normalises to
  // (r6, -r6, 2 * r6). In the infinite case the first column becomes zero and the second, (1, 1,
  // 0), is just scaled to (r2, r2, 0).
  const Case cases[] = {
      {"independent columns", 3, 2, {1, 1, 1, 0, 0, 1}, {r2, r6, r2, -r6, 0, 2 * r6}},
      {"dependent column becomes zero", 3, 2, {1, 3, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}},
      {"zero column stays zero and takes nothing away", 3, 2, {0, 2, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}},
      {"infinite norm becomes zero", 3, 2, {inf, 1, 0, 1, 0, 0}, {0, r2, 0, r2, 0, 0}},
      {"norm below 1e-150 becomes zero", 2, 1, {1e-160, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<double> q = c.q;
    // Works in place, so q holds the result and the table's input stays unchanged.
    qmx::numerics::orthonormalize_columns(q.data(), c.rows, c.cols);
    for (size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(q[i], c.expected[i], 1e-15) << c.name << " [" << i << "]";
  }
}

}  // namespace

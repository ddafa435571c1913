// The three truncated SVD routes. Reference singular triplets come from numpy.linalg.svd
// (tests/fixtures/gen_svd_reference.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "fixtures/svd_reference.hpp"
#include "numerics/truncated_svd.hpp"
#include "support/alloc_failure.hpp"

namespace {

using fixtures::svd_reference::kSvdCases;
using fixtures::svd_reference::synthetic;

using Route = qmx_status_t (*)(const double*, int64_t, int64_t, int64_t, double*, double*, double*) noexcept;

// The tests call three C entry points for truncated SVD through one function pointer type, so one
// table can run a case against any route and name it when it fails. run() supplies the output
// buffers and hands them back with the status, while the fixtures supply inputs and reference
// triplets. Matrices are row-major: U is m x k and Vt is k x n. Besides accuracy, the tests fix
// the order of the argument checks, bit-identical reruns, and the statuses for NaN input and
// failed allocations.
struct NamedRoute {
  const char* name;
  Route run;
};
const NamedRoute kDualWide{"dual_wide", qmx_svd_truncated_dual_wide};
const NamedRoute kTallGram{"tall_gram", qmx_svd_truncated_tall_gram};
const NamedRoute kRandomized{"randomized", qmx_svd_truncated_randomized};

struct Triplets {
  qmx_status_t status;
  std::vector<double> u, s, vt;
};

// m, n and k size the vectors here, so they must not be negative; ArgumentChecks, which passes k =
// -1, calls the route directly instead.
Triplets run(const NamedRoute& route, const std::vector<double>& a, int64_t m, int64_t n, int64_t k) {
  // Buffers start at -7 so that an entry the route leaves unwritten shows up as a wrong value and
  // not as a plausible zero.
  Triplets t{QMX_STATUS_OK, std::vector<double>(m * k, -7.0), std::vector<double>(k, -7.0),
             std::vector<double>(k * n, -7.0)};
  t.status = route.run(a.data(), m, n, k, t.u.data(), t.s.data(), t.vt.data());
  return t;
}

TEST(TruncatedSvd, ArgumentChecks) {
  struct Case {
    const NamedRoute& route;
    const char* name;
    int64_t m, n, k;
    bool null_a, null_u;
    qmx_status_t expected;
  };
  // The rank limit is tested from both sides: k one above the smaller dimension is refused and k
  // equal to it accepted, as with k = 3 and k = 2 for a 2x3 input. The row for k above min(m, n)
  // also passes a null A, so there too the shape check must win over the pointer check.
  const Case cases[] = {
      {kDualWide, "tall input", 3, 2, 1, false, false, QMX_STATUS_INVALID_ARGUMENT},
      {kDualWide, "k above m", 2, 3, 3, false, false, QMX_STATUS_INVALID_ARGUMENT},
      {kDualWide, "k = 0 is tested before the null A", 2, 3, 0, true, false, QMX_STATUS_INVALID_ARGUMENT},
      {kDualWide, "null A", 2, 3, 2, true, false, QMX_STATUS_NULL_POINTER},
      {kDualWide, "k = m accepted", 2, 3, 2, false, false, QMX_STATUS_OK},
      {kTallGram, "wide input", 2, 3, 1, false, false, QMX_STATUS_INVALID_ARGUMENT},
      {kTallGram, "k above n", 3, 2, 3, false, false, QMX_STATUS_INVALID_ARGUMENT},
      {kTallGram, "m = 0", 0, 2, 1, false, false, QMX_STATUS_INVALID_ARGUMENT},
      {kTallGram, "null U", 3, 2, 1, false, true, QMX_STATUS_NULL_POINTER},
      {kTallGram, "k = n accepted", 3, 2, 2, false, false, QMX_STATUS_OK},
      {kRandomized, "n = 0", 3, 0, 1, false, false, QMX_STATUS_INVALID_ARGUMENT},
      {kRandomized, "negative k", 3, 2, -1, false, false, QMX_STATUS_INVALID_ARGUMENT},
      {kRandomized, "k above min(m, n)", 2, 3, 3, true, false, QMX_STATUS_INVALID_ARGUMENT},
      {kRandomized, "null U", 2, 3, 1, false, true, QMX_STATUS_NULL_POINTER},
      {kRandomized, "k = min(m, n) accepted", 3, 2, 2, false, false, QMX_STATUS_OK},
  };
  for (const Case& c : cases) {
    // One set of buffers fits all the rows: the accepted shapes are 2x3 and 3x2 with k = 2, which
    // need at most 6 entries of the 9.
    std::vector<double> a = synthetic(3, 3), u(9), s(3), vt(9);
    EXPECT_EQ(c.route.run(c.null_a ? nullptr : a.data(), c.m, c.n, c.k, c.null_u ? nullptr : u.data(), s.data(),
                          vt.data()),
              c.expected)
        << c.route.name << ": " << c.name;
  }
}

TEST(TruncatedSvd, SketchMatrixEntries) {
  // Compared exactly, so a change in the last digit fails. Entries (0, 1) and (1, 0) differ, which
  // also catches swapped indices.
  EXPECT_EQ(qmx::numerics::sketch_entry(0, 0), -0.03061546769013823);
  EXPECT_EQ(qmx::numerics::sketch_entry(0, 1), -0.4306173032473213);
  EXPECT_EQ(qmx::numerics::sketch_entry(1, 0), 0.049841324002977805);
}

// Exact small cases: the 1x1 sketch, and rank-deficient inputs whose Gram matrices are
// exactly diagonal, so the missing components have singular value exactly 0.
TEST(TruncatedSvd, ExactSmallCases) {
  struct Case {
    const NamedRoute& route;
    const char* name;
    int64_t m, n, k;
    std::vector<double> a, u, s, vt;
  };
  const double r5 = 1.0 / std::sqrt(5.0);
  // In the wide case A A^T is diag(5, 0, 9), so sorting takes row 2, row 0, then the zero row: s =
  // 3, sqrt(5), 0. Dividing A^T u by s gives the Vt rows (0, 0, -1, 0) and (r5, 2 r5, 0, 0); the
  // third has no s to divide by and is expected as zeros. The tall case is the transpose. In both,
  // the sign of -3 ends up in Vt and U stays non-negative.
  const Case cases[] = {
      {kRandomized, "1x1 negative", 1, 1, 1, {-2.5}, {1.0}, {2.5}, {-1.0}},
      {kRandomized, "1x1 positive", 1, 1, 1, {4.0}, {1.0}, {4.0}, {1.0}},
      {kRandomized, "1x1 zero", 1, 1, 1, {0.0}, {0.0}, {0.0}, {1.0}},
      {kDualWide,
       "zero row: eigenvector U column, zero Vt row",
       3,
       4,
       3,
       {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, -3, 0},
       {0, 1, 0, 0, 0, 1, 1, 0, 0},
       {3, std::sqrt(5.0), 0},
       {0, 0, -1, 0, r5, 2 * r5, 0, 0, 0, 0, 0, 0}},
      {kTallGram,
       "zero column: zero U column, eigenvector Vt row",
       4,
       3,
       3,
       {1, 0, 0, 2, 0, 0, 0, 0, -3, 0, 0, 0},
       {0, r5, 0, 0, 2 * r5, 0, 1, 0, 0, 0, 0, 0},
       {3, std::sqrt(5.0), 0},
       {0, 0, -1, 1, 0, 0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    const Triplets t = run(c.route, c.a, c.m, c.n, c.k);
    ASSERT_EQ(t.status, QMX_STATUS_OK) << c.route.name << ": " << c.name;
    for (size_t i = 0; i < c.u.size(); ++i) EXPECT_NEAR(t.u[i], c.u[i], 1e-15) << c.name << " u[" << i << "]";
    for (size_t i = 0; i < c.s.size(); ++i) EXPECT_NEAR(t.s[i], c.s[i], 1e-15) << c.name << " s[" << i << "]";
    for (size_t i = 0; i < c.vt.size(); ++i) EXPECT_NEAR(t.vt[i], c.vt[i], 1e-15) << c.name << " vt[" << i << "]";
  }
}

// Each route against LAPACK's full SVD, on the shapes it accepts, for the leading k
// triplets. The Gram routes square the condition number, and the randomized route is
// exact only up to the sketch's capture of the trailing spectrum, hence the tolerances.
TEST(TruncatedSvd, MatchesNumpy) {
  struct Case {
    const NamedRoute& route;
    int64_t k;  // 0: min(m, n)
    double s_tol, vec_tol;
  };
  const Case cases[] = {
      {kDualWide, 0, 1e-12, 1e-8}, {kDualWide, 2, 1e-12, 1e-8},  {kTallGram, 0, 1e-12, 1e-8},
      {kTallGram, 3, 1e-12, 1e-8}, {kRandomized, 0, 1e-12, 1e-9}, {kRandomized, 3, 1e-9, 1e-7},
  };
  for (const Case& c : cases) {
    for (const auto& ref : kSvdCases) {
      const int64_t m = ref.m, n = ref.n;
      // ArgumentChecks shows that the Gram routes refuse the other orientation, so those shapes
      // are skipped; square ones run on both.
      if (c.route.run == kDualWide.run && m > n) continue;
      if (c.route.run == kTallGram.run && n > m) continue;
      const int64_t k = c.k == 0 ? std::min(m, n) : c.k;
      const Triplets t = run(c.route, synthetic(m, n), m, n, k);
      const std::string where = std::string(c.route.name) + " " + std::to_string(m) + "x" + std::to_string(n) +
                                " k=" + std::to_string(k);
      ASSERT_EQ(t.status, QMX_STATUS_OK) << where;
      // The error allowed is relative to the largest singular value, so small ones are held to an
      // absolute bound only: with ref.s[0] = 10 and s_tol = 1e-12 each may be off by 1e-11.
      for (int64_t j = 0; j < k; ++j) EXPECT_NEAR(t.s[j], ref.s[j], c.s_tol * ref.s[0]) << where << " s" << j;
      // Vectors are compared for at most ref.r triplets, singular values for all k. The U strides
      // differ: with k = 3 and ref.r = 2, entry (1, 0) is index 3 in the result and 2 in the
      // reference. No sign flip is allowed for, so both sides must follow one sign convention.
      const int64_t r = std::min(k, ref.r);
      for (int64_t i = 0; i < m; ++i)
        for (int64_t j = 0; j < r; ++j)
          EXPECT_NEAR(t.u[i * k + j], ref.u[i * ref.r + j], c.vec_tol) << where << " u" << i << "," << j;
      for (int64_t j = 0; j < r; ++j)
        for (int64_t col = 0; col < n; ++col)
          EXPECT_NEAR(t.vt[j * n + col], ref.vt[j * n + col], c.vec_tol) << where << " vt" << j << "," << col;
    }
  }
}

TEST(TruncatedSvd, RandomizedRouteIsDeterministic) {
  const std::vector<double> a = synthetic(60, 80);
  const Triplets first = run(kRandomized, a, 60, 80, 5);
  const Triplets second = run(kRandomized, a, 60, 80, 5);
  ASSERT_EQ(first.status, QMX_STATUS_OK);
  // Comparing bytes is stricter than ==, since it also tells 0.0 from -0.0.
  EXPECT_EQ(std::memcmp(first.u.data(), second.u.data(), first.u.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(first.s.data(), second.s.data(), first.s.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(first.vt.data(), second.vt.data(), first.vt.size() * sizeof(double)), 0);
}

TEST(TruncatedSvd, GramRoutesReportNonConvergence) {
  std::vector<double> a = synthetic(5, 5);
  // Index 7 is row 1, column 2. The matrix is square so that both Gram routes accept its shape and
  // get as far as the NaN.
  a[7] = std::numeric_limits<double>::quiet_NaN();
  for (const NamedRoute* route : {&kDualWide, &kTallGram})
    EXPECT_EQ(run(*route, a, 5, 5, 2).status, QMX_STATUS_CONVERGENCE_FAILED) << route->name;
}

TEST(TruncatedSvd, EveryAllocationFailureIsOutOfMemory) {
  struct Case {
    const NamedRoute& route;
    int64_t m, n, k;
  };
  const Case cases[] = {{kDualWide, 4, 7, 2}, {kTallGram, 7, 4, 2}, {kRandomized, 12, 40, 3}, {kRandomized, 7, 4, 4}};
  for (const Case& c : cases) {
    const std::vector<double> a = synthetic(c.m, c.n);
    int failures = 0;
    for (long after = 0;; ++after) {
      std::vector<double> u(c.m * c.k), s(c.k), vt(c.k * c.n);
      qmx_status_t status;
      {
        // The guard covers the route call alone: the output vectors are allocated before it, and
        // it ends before the assertions, which may allocate themselves.
        qmx::testing::FailAllocation fail(after);
        status = c.route.run(a.data(), c.m, c.n, c.k, u.data(), s.data(), vt.data());
      }
      if (status == QMX_STATUS_OK) break;
      EXPECT_EQ(status, QMX_STATUS_OUT_OF_MEMORY) << c.route.name << " after " << after;
      ++failures;
      // Stops a route that never succeeds from looping forever.
      ASSERT_LT(after, 100);
    }
    // If no pass failed, the guard had no effect and the loop proved nothing.
    EXPECT_GT(failures, 0) << c.route.name;
  }
}

}  // namespace

// Symmetric eigen-decomposition and the eigenpair sort. The reference eigenpairs come from
// numpy.linalg.eigh (tests/fixtures/gen_svd_reference.py).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fixtures/svd_reference.hpp"
#include "numerics/eigen.hpp"
#include "numerics/svd.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace ref = fixtures::svd_reference;

TEST(SymmetricEigh, ArgumentChecks) {
  struct Case {
    const char* name;
    int64_t n;
    bool null_a, null_values, null_vectors;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"null A is tested before n = 0", 0, true, false, false, QMX_STATUS_NULL_POINTER},
      {"null eigenvalues", 2, false, true, false, QMX_STATUS_NULL_POINTER},
      {"null eigenvectors", 2, false, false, true, QMX_STATUS_NULL_POINTER},
      {"n = 0", 0, false, false, false, QMX_STATUS_INVALID_ARGUMENT},
      {"negative n", -4, false, false, false, QMX_STATUS_INVALID_ARGUMENT},
      {"n*n above 2^61 - 1", int64_t{1} << 31, false, false, false, QMX_STATUS_OUT_OF_MEMORY},
      {"n*n overflows", 3037000500, false, false, false, QMX_STATUS_OUT_OF_MEMORY},
  };
  for (const Case& c : cases) {
    std::vector<double> a(4, 1.0), values(2), vectors(4);
    EXPECT_EQ(qmx_symmetric_eigh(c.null_a ? nullptr : a.data(), c.n, c.null_values ? nullptr : values.data(),
                                 c.null_vectors ? nullptr : vectors.data()),
              c.expected)
        << c.name;
  }
}

// A diagonal matrix needs no reduction and no iteration: its diagonal comes back in the
// given order (not sorted), with the identity as eigenvectors.
TEST(SymmetricEigh, DiagonalInputIsReturnedInOrder) {
  struct Case {
    std::vector<double> diagonal;
  };
  const Case cases[] = {{{4.0}}, {{3.0, -1.0, 2.0, 0.5}}, {{0.0, 0.0, 7.0}}};
  for (const Case& c : cases) {
    const auto n = static_cast<int64_t>(c.diagonal.size());
    std::vector<double> a(n * n, 0.0), identity(n * n, 0.0);
    for (int64_t i = 0; i < n; ++i) {
      a[i * n + i] = c.diagonal[i];
      identity[i * n + i] = 1.0;
    }
    std::vector<double> values(n), vectors(n * n);
    ASSERT_EQ(qmx_symmetric_eigh(a.data(), n, values.data(), vectors.data()), QMX_STATUS_OK) << n;
    EXPECT_EQ(values, c.diagonal) << n;
    EXPECT_EQ(vectors, identity) << n;
  }
}

TEST(SymmetricEigh, MatchesNumpy) {
  const int64_t n = ref::kEigenN;
  const std::vector<double> input(ref::kEigenInput, ref::kEigenInput + n * n);
  std::vector<double> a = input, values(n), vectors(n * n);
  ASSERT_EQ(qmx_symmetric_eigh(a.data(), n, values.data(), vectors.data()), QMX_STATUS_OK);
  EXPECT_EQ(a, input);  // read only
  qmx::numerics::sort_eigpairs_desc(vectors.data(), values.data(), n);
  const double scale = ref::kEigenValues[0];
  for (int64_t j = 0; j < n; ++j) {
    EXPECT_NEAR(values[j], ref::kEigenValues[j], 1e-13 * scale) << j;
    // Eigenvector signs are arbitrary; compare in the canonical sign.
    const int64_t at = qmx::numerics::first_abs_max_index(vectors.data() + j, n, n);
    const double sign = vectors[at * n + j] < 0.0 ? -1.0 : 1.0;
    for (int64_t i = 0; i < n; ++i) {
      EXPECT_NEAR(sign * vectors[i * n + j], ref::kEigenVectors[i * n + j], 1e-12) << i << "," << j;
      double av = 0.0;
      for (int64_t c = 0; c < n; ++c) av += input[i * n + c] * vectors[c * n + j];
      EXPECT_NEAR(av, values[j] * vectors[i * n + j], 1e-12 * scale) << "A v = lambda v, " << i << "," << j;
    }
  }
}

TEST(SymmetricEigh, NonFiniteInputDoesNotConverge) {
  std::vector<double> a = {2.0, 1.0, 0.0, 1.0, std::numeric_limits<double>::quiet_NaN(), 1.0, 0.0, 1.0, 2.0};
  std::vector<double> values(3), vectors(9);
  EXPECT_EQ(qmx_symmetric_eigh(a.data(), 3, values.data(), vectors.data()), QMX_STATUS_CONVERGENCE_FAILED);
}

TEST(SymmetricEigh, EveryAllocationFailureIsOutOfMemory) {
  const int64_t n = ref::kEigenN;
  int failures = 0;
  for (long after = 0;; ++after) {
    std::vector<double> values(n), vectors(n * n);
    qmx_status_t status;
    {
      qmx::testing::FailAllocation fail(after);
      status = qmx_symmetric_eigh(ref::kEigenInput, n, values.data(), vectors.data());
    }
    if (status == QMX_STATUS_OK) break;
    EXPECT_EQ(status, QMX_STATUS_OUT_OF_MEMORY) << "after " << after;
    ++failures;
    ASSERT_LT(after, 100);
  }
  EXPECT_EQ(failures, 2);  // the private copy and the off-diagonal array
}

// Selection sort: the column of each eigenvalue travels with it. Column c of the input
// is filled with c so that the permutation can be read back.
TEST(SortEigpairsDesc, Cases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> values;
    std::vector<double> sorted;
    std::vector<double> source_column;  // which input column ends up at each position
  };
  const Case cases[] = {
      {"swap moves equal values past each other", {1, 1, 2}, {2, 1, 1}, {2, 1, 0}},
      {"already sorted", {3, 2, 1}, {3, 2, 1}, {0, 1, 2}},
      {"a NaN is never chosen", {1, nan, 3}, {3, nan, 1}, {2, 1, 0}},
      {"single value", {5}, {5}, {0}},
  };
  for (const Case& c : cases) {
    const auto n = static_cast<int64_t>(c.values.size());
    std::vector<double> d = c.values, z(n * n);
    for (int64_t r = 0; r < n; ++r)
      for (int64_t col = 0; col < n; ++col) z[r * n + col] = static_cast<double>(col);
    qmx::numerics::sort_eigpairs_desc(z.data(), d.data(), n);
    for (int64_t i = 0; i < n; ++i) {
      if (std::isnan(c.sorted[i])) {
        EXPECT_TRUE(std::isnan(d[i])) << c.name << " [" << i << "]";
      } else {
        EXPECT_EQ(d[i], c.sorted[i]) << c.name << " [" << i << "]";
      }
      for (int64_t r = 0; r < n; ++r) EXPECT_EQ(z[r * n + i], c.source_column[i]) << c.name << " column " << i;
    }
  }
}

}  // namespace

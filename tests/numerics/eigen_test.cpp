// Symmetric eigen-decomposition, the eigenpairs of a weighted Gram sum from its rows and the
// eigenpair sort. The reference eigenpairs come from numpy.linalg.eigh
// (tests/fixtures/gen_svd_reference.py); those of Gram sums beside far rows from mpmath
// (tests/fixtures/gen_weighted_gram_eigh.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "fixtures/svd_reference.hpp"
#include "fixtures/weighted_gram_eigh_ref.hpp"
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

// The QL iteration as it was before its eigenvector rotations went into lanes: both
// instruction-set builds must leave the same eigenvalues, eigenvectors and verdict, bit for bit.
bool previous_ql(int64_t n, double* Zt, double* d, double* e, double relative, double absolute, int max_sweeps) {
  for (int64_t l = 0; l < n; ++l) {
    int sweeps = 0;
    for (;;) {
      int64_t m = l;
      for (; m < n - 1; ++m) {
        const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
        if (std::fabs(e[m]) <= relative * dd || std::fabs(e[m]) <= absolute) break;
      }
      if (m == l) break;
      if (sweeps == max_sweeps) return false;
      ++sweeps;
      double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
      double r = std::hypot(g, 1.0);
      g = (d[m] - d[l]) + e[l] / (g + (g >= 0.0 ? r : -r));
      double s = 1.0, c = 1.0, p = 0.0;
      bool underflow = false;
      for (int64_t i = m - 1; i >= l; --i) {
        const double f = s * e[i];
        const double b = c * e[i];
        r = std::hypot(f, g);
        e[i + 1] = r;
        if (r == 0.0) {
          d[i + 1] -= p;
          e[m] = 0.0;
          underflow = true;
          break;
        }
        s = f / r;
        c = g / r;
        g = d[i + 1] - p;
        r = (d[i] - g) * s + 2.0 * c * b;
        p = s * r;
        d[i + 1] = g + p;
        g = c * r - b;
        double* zi = Zt + i * n;
        double* zi1 = Zt + (i + 1) * n;
        for (int64_t k = 0; k < n; ++k) {
          const double fk = zi1[k];
          zi1[k] = s * zi[k] + c * fk;
          zi[k] = c * zi[k] - s * fk;
        }
      }
      if (underflow) continue;
      d[l] -= p;
      e[l] = g;
      e[m] = 0.0;
    }
  }
  return true;
}

TEST(QlImplicitShifts, EveryBuildGivesThePreviousBits) {
  struct Case {
    const char* name;
    int64_t n;
    int max_sweeps;
  };
  // Orders around the lane widths (the rotations' tails), and one sweep too few.
  const Case cases[] = {{"1", 1, 30}, {"2", 2, 30}, {"3", 3, 30}, {"5", 5, 30}, {"8", 8, 30},
                        {"17", 17, 30}, {"40", 40, 30}, {"40, one sweep", 40, 1}};
  for (const Case& c : cases) {
    const int64_t n = c.n;
    std::vector<double> d0(n), e0(n, 0.0), z0(n * n, 0.0);
    for (int64_t i = 0; i < n; ++i) {
      d0[i] = std::sin(1.7 * static_cast<double>(i) + 0.3) * std::pow(10.0, static_cast<double>(i % 5) - 2.0);
      if (i + 1 < n) e0[i] = std::cos(0.9 * static_cast<double>(i)) * 0.5;
      // A start that is not the identity, so every entry of the rotated rows counts.
      for (int64_t k = 0; k < n; ++k) z0[i * n + k] = i == k ? 1.0 : 1e-3 * std::sin(static_cast<double>(i * n + k));
    }
    std::vector<double> want_d = d0, want_e = e0, want_z = z0;
    const bool want = previous_ql(n, want_z.data(), want_d.data(), want_e.data(), 1e-14, 1e-300, c.max_sweeps);
    for (const qmx::simd::Isa isa : {qmx::simd::Isa::kBaseline, qmx::simd::Isa::kAvx2}) {
      if (!qmx::simd::isa_available(isa)) continue;
      SCOPED_TRACE(::testing::Message() << c.name << ", isa " << static_cast<int>(isa));
      std::vector<double> d = d0, e = e0, z = z0;
      EXPECT_EQ(qmx::numerics::ql_implicit_shifts(n, z.data(), d.data(), e.data(), 1e-14, 1e-300, c.max_sweeps, isa),
                want);
      EXPECT_EQ(0, std::memcmp(d.data(), want_d.data(), d.size() * sizeof(double))) << "eigenvalues";
      EXPECT_EQ(0, std::memcmp(e.data(), want_e.data(), e.size() * sizeof(double))) << "off-diagonal";
      EXPECT_EQ(0, std::memcmp(z.data(), want_z.data(), z.size() * sizeof(double))) << "eigenvectors";
    }
  }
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

// The eigenpairs of a A^T A + b B^T B from weighted_gram_eigh, decreasing, and the matrix
// itself as summed (row-major p x p).
struct GramEigenpairs {
  qmx_status_t status;
  std::vector<double> values, vectors;  // vectors: one eigenvector per row, in the order of values
};
GramEigenpairs gram_eigh(const std::vector<double>& A, int64_t na, double a, const std::vector<double>& B, int64_t nb,
                         double b, int64_t p) {
  std::vector<double> d(static_cast<size_t>(p)), VT(static_cast<size_t>(p * p));
  GramEigenpairs out{qmx::numerics::weighted_gram_eigh(A.data(), na, a, B.data(), nb, b, p, d.data(), VT.data()), {},
                     {}};
  std::vector<int64_t> order(static_cast<size_t>(p));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int64_t x, int64_t y) { return d[x] > d[y]; });
  for (const int64_t k : order) {
    out.values.push_back(d[k]);
    out.vectors.insert(out.vectors.end(), VT.begin() + k * p, VT.begin() + (k + 1) * p);
  }
  return out;
}

std::vector<double> gram_sum(const std::vector<double>& A, int64_t na, double a, const std::vector<double>& B,
                             int64_t nb, double b, int64_t p) {
  std::vector<double> S(static_cast<size_t>(p * p), 0.0);
  for (int64_t j = 0; j < p; ++j) {
    for (int64_t l = 0; l < p; ++l) {
      double sa = 0.0, sb = 0.0;
      for (int64_t r = 0; r < na; ++r) sa += A[r * p + j] * A[r * p + l];
      for (int64_t r = 0; r < nb; ++r) sb += B[r * p + j] * B[r * p + l];
      S[j * p + l] = a * sa + b * sb;
    }
  }
  return S;
}

void expect_orthonormal_rows(const std::vector<double>& V, int64_t p, const char* name) {
  for (int64_t i = 0; i < p; ++i) {
    for (int64_t k = 0; k < p; ++k) {
      double dot = 0.0;
      for (int64_t c = 0; c < p; ++c) dot += V[i * p + c] * V[k * p + c];
      EXPECT_NEAR(dot, i == k ? 1.0 : 0.0, 1e-13) << name << " rows " << i << ", " << k;
    }
  }
}

// Rows many orders larger than the rest: the eigenvalues of order one, which the matrix summed
// in doubles keeps only to u 1e12, come out within 1e-9 of the exact ones (and the exact
// zeros of the wide case within 1e-9 of zero).
TEST(WeightedGramEigh, FarRowsKeepTheSmallEigenvalues) {
  namespace ref = weighted_gram_eigh_ref;
  struct Case {
    const char* name;
    int64_t na, nb, p;
    double a, b;
    const double *rows_a, *rows_b, *exact;
  };
  const Case cases[] = {
      {"tall", ref::tall::kNA, ref::tall::kNB, ref::tall::kP, ref::tall::kA, ref::tall::kB, ref::tall::kRowsA,
       ref::tall::kRowsB, ref::tall::kEigenvalues},
      {"wide", ref::wide::kNA, ref::wide::kNB, ref::wide::kP, ref::wide::kA, ref::wide::kB, ref::wide::kRowsA,
       ref::wide::kRowsB, ref::wide::kEigenvalues},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> A(c.rows_a, c.rows_a + c.na * c.p), B(c.rows_b, c.rows_b + c.nb * c.p);
    const GramEigenpairs e = gram_eigh(A, c.na, c.a, B, c.nb, c.b, c.p);
    ASSERT_EQ(e.status, QMX_STATUS_OK);
    for (int64_t k = 0; k < c.p; ++k) {
      EXPECT_NEAR(e.values[k], c.exact[k], 1e-9 * std::max(1.0, std::fabs(c.exact[k]))) << k;
    }
    expect_orthonormal_rows(e.vectors, c.p, c.name);
  }
}

// On rows of one scale the eigenpairs are those of the matrix summed: tall and wide (more
// columns than rows, whose null directions end as columns of rounding), weights of either
// sign or one of them zero, B with as many rows as A or none, a repeated column and a column
// of zeros.
TEST(WeightedGramEigh, OrdinaryRowsGiveTheSummedMatrixsEigenpairs) {
  const auto rows = [](int64_t n, int64_t p, int shift) {
    std::vector<double> M(static_cast<size_t>(n * p));
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < p; ++j) M[i * p + j] = std::sin(0.37 * static_cast<double>((i + 1) * (j + 2) + shift));
    }
    return M;
  };
  struct Case {
    const char* name;
    int64_t na, nb, p;
    double a, b;
    int64_t repeat_column, zero_column;  // -1: none
  };
  const Case cases[] = {
      {"tall, difference", 40, 30, 6, 1.0 / 40.0, -1.0 / 30.0, -1, -1},
      {"wide, difference", 5, 6, 20, 1.0 / 5.0, -1.0 / 6.0, -1, -1},
      {"one Gram matrix", 25, 3, 7, 1.0, 0.0, -1, -1},
      {"sum of both", 8, 9, 12, 0.5, 2.0, -1, -1},
      {"equal row counts, odd p", 10, 10, 9, 1.0 / 10.0, -1.0 / 10.0, -1, -1},
      {"B without rows", 12, 0, 5, 1.0, 0.0, -1, -1},
      {"a repeated column", 30, 20, 6, 1.0 / 30.0, -1.0 / 20.0, 4, -1},
      {"a zero column", 30, 20, 6, 1.0 / 30.0, -1.0 / 20.0, -1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> A = rows(c.na, c.p, 0), B = rows(c.nb, c.p, 5);
    for (std::vector<double>* M : {&A, &B}) {
      const int64_t n = static_cast<int64_t>(M->size()) / c.p;
      for (int64_t i = 0; i < n; ++i) {
        if (c.repeat_column >= 0) (*M)[i * c.p + c.repeat_column] = (*M)[i * c.p];
        if (c.zero_column >= 0) (*M)[i * c.p + c.zero_column] = 0.0;
      }
    }
    const GramEigenpairs e = gram_eigh(A, c.na, c.a, B, c.nb, c.b, c.p);
    ASSERT_EQ(e.status, QMX_STATUS_OK);
    const std::vector<double> S = gram_sum(A, c.na, c.a, B, c.nb, c.b, c.p);
    std::vector<double> values(static_cast<size_t>(c.p)), vectors(static_cast<size_t>(c.p * c.p));
    ASSERT_EQ(qmx_symmetric_eigh(S.data(), c.p, values.data(), vectors.data()), QMX_STATUS_OK);
    qmx::numerics::sort_eigpairs_desc(vectors.data(), values.data(), c.p);
    const double scale = std::max(std::fabs(values.front()), std::fabs(values.back()));
    for (int64_t k = 0; k < c.p; ++k) {
      EXPECT_NEAR(e.values[k], values[k], 1e-13 * scale) << k;
      // S v = d v for every pair.
      for (int64_t i = 0; i < c.p; ++i) {
        double sv = 0.0;
        for (int64_t l = 0; l < c.p; ++l) sv += S[i * c.p + l] * e.vectors[k * c.p + l];
        EXPECT_NEAR(sv, e.values[k] * e.vectors[k * c.p + i], 1e-13 * scale) << k << ", " << i;
      }
    }
    expect_orthonormal_rows(e.vectors, c.p, c.name);
  }
}

TEST(WeightedGramEigh, EveryAllocationFailureIsOutOfMemory) {
  namespace ref = weighted_gram_eigh_ref::tall;
  int failures = 0;
  for (long after = 0;; ++after) {
    std::vector<double> d(ref::kP), VT(ref::kP * ref::kP);
    qmx_status_t status;
    {
      qmx::testing::FailAllocation fail(after);
      status = qmx::numerics::weighted_gram_eigh(ref::kRowsA, ref::kNA, ref::kA, ref::kRowsB, ref::kNB, ref::kB,
                                                 ref::kP, d.data(), VT.data());
    }
    if (status == QMX_STATUS_OK) break;
    EXPECT_EQ(status, QMX_STATUS_OUT_OF_MEMORY) << "after " << after;
    ++failures;
    ASSERT_LT(after, 100);
  }
  EXPECT_EQ(failures, 2);  // the columns and their sums of squares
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

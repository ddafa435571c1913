// Minimum covariance determinant kernel. Its raw estimates are compared with scikit-learn's
// MinCovDet(support_fraction=h/n) on data with one dense core of h rows
// (fixtures/gen_filters.py: raw_location_, and raw_covariance_ rescaled by this kernel's
// consistency factor); the rest checks the shape rules, statuses and allocation failure.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <vector>

#include "fixtures/filters_reference.hpp"
#include "sampling/filter_test_util.hpp"
#include "sampling/min_cov_det.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace fx = fixtures::filters;

// Releases the model through the C interface when the owning pointer goes out of scope, also after
// a failed ASSERT.
struct McdDeleter {
  void operator()(qmx_mcd_t* m) const { qmx_mcd_free(m); }
};
using Mcd = std::unique_ptr<qmx_mcd_t, McdDeleter>;

TEST(MinCovDet, RawEstimatesMatchScikitLearnFromAnyStart) {
  const int64_t n = fx::kMcdN, p = fx::kMcdP;
  // The seed picks the random starts. With one dense core the search should end on the same subset
  // whatever the start, so a single reference serves all five seeds.
  for (uint64_t seed : {0u, 1u, 2u, 3u, 12345u}) {
    SCOPED_TRACE(seed);
    Mcd m(qmx_mcd_new());
    ASSERT_EQ(qmx_mcd_fit(m.get(), fx::kMcdX.data(), n, p, seed), QMX_STATUS_OK);
    const double* loc = qmx_mcd_location(m.get());
    ASSERT_NE(loc, nullptr);
    // The tolerance has an absolute and a relative part, so a coordinate near zero does not demand
    // an impossible precision.
    for (int64_t j = 0; j < p; ++j) EXPECT_NEAR(loc[j], fx::kMcdLocation[j], 1e-12 * (1.0 + std::fabs(loc[j])));
    for (int64_t j = 0; j < p * p; ++j)
      EXPECT_NEAR(m->covariance[j], fx::kMcdCovariance[j], 1e-8 * std::fabs(fx::kMcdCovariance[j]) + 1e-12) << j;
  }
}

TEST(MinCovDet, DistancesRankTheFarRowsLast) {
  const int64_t n = fx::kMcdN, p = fx::kMcdP;
  Mcd m(qmx_mcd_new());
  ASSERT_EQ(qmx_mcd_fit(m.get(), fx::kMcdX.data(), n, p, 7), QMX_STATUS_OK);
  std::vector<double> d2(static_cast<size_t>(n));
  ASSERT_EQ(qmx_mcd_mahalanobis_sq(m.get(), fx::kMcdX.data(), n, p, d2.data()), QMX_STATUS_OK);
  int64_t close = 0;
  // Counts the rows whose squared distance is below 50, a limit that separates the core from the
  // far rows in this data set.
  for (double d : d2) close += d < 50.0 ? 1 : 0;
  EXPECT_EQ(close, (n + p + 1) / 2);  // exactly the core rows
}

TEST(MinCovDet, SameSeedSameFit) {
  const auto X = filter_test::normal_matrix(50, 4, 21);
  Mcd a(qmx_mcd_new()), b(qmx_mcd_new());
  ASSERT_EQ(qmx_mcd_fit(a.get(), X.data(), 50, 4, 9), QMX_STATUS_OK);
  ASSERT_EQ(qmx_mcd_fit(b.get(), X.data(), 50, 4, 9), QMX_STATUS_OK);
  // The range of 16 values is the full 4 by 4 covariance. Equality is exact, because the same seed
  // must repeat the same computation.
  EXPECT_EQ(std::vector<double>(a->covariance, a->covariance + 16), std::vector<double>(b->covariance, b->covariance + 16));
  EXPECT_EQ(a->log_det, b->log_det);
}

// p = n: h = n, so the subset is always every row and the location is the column mean.
TEST(MinCovDet, SquareDataUsesEveryRow) {
  // With n = p = 4 the subset size is (4 + 4 + 1) / 2 = 4 in integer division, which is every row.
  const int64_t n = 4, p = 4;
  const auto X = filter_test::normal_matrix(n, p, 22);
  Mcd m(qmx_mcd_new());
  ASSERT_EQ(qmx_mcd_fit(m.get(), X.data(), n, p, 1), QMX_STATUS_OK);
  for (int64_t j = 0; j < p; ++j) {
    double mean = 0.0;
    for (int64_t i = 0; i < n; ++i) mean += X[static_cast<size_t>(i * p + j)];
    EXPECT_NEAR(m->location[j], mean / n, 1e-12);
  }
}

TEST(MinCovDet, StatusTable) {
  const auto X = filter_test::normal_matrix(10, 2, 23);
  const std::vector<double> constant(20, 3.0);
  double out[10];
  Mcd m(qmx_mcd_new());
  struct Case {
    const char* name;
    qmx_status_t got, want;
  };
  // The entries are evaluated in order while the table is built. None of the fits succeeds, so the
  // last entry still finds an unfitted model.
  const Case unfitted[] = {
      {"null model", qmx_mcd_fit(nullptr, X.data(), 10, 2, 0), QMX_STATUS_NULL_POINTER},
      {"one row", qmx_mcd_fit(m.get(), X.data(), 1, 2, 0), QMX_STATUS_INVALID_ARGUMENT},
      {"no columns", qmx_mcd_fit(m.get(), X.data(), 10, 0, 0), QMX_STATUS_INVALID_ARGUMENT},
      {"null X", qmx_mcd_fit(m.get(), nullptr, 10, 2, 0), QMX_STATUS_NULL_POINTER},
      {"p > n", qmx_mcd_fit(m.get(), X.data(), 3, 4, 0), QMX_STATUS_INVALID_ARGUMENT},
      // h is a 32-bit count: n = 2^32 makes h = 2^31 + 1, refused before X is read.
      {"h beyond 32 bits", qmx_mcd_fit(m.get(), X.data(), int64_t{1} << 32, 1, 0), QMX_STATUS_INVALID_ARGUMENT},
      // Zero covariance, zero ridge: the first solve fails.
      {"constant columns", qmx_mcd_fit(m.get(), constant.data(), 10, 2, 0), QMX_STATUS_NUMERICAL_FAILURE},
      {"distances unfitted", qmx_mcd_mahalanobis_sq(m.get(), X.data(), 10, 2, out), QMX_STATUS_NOT_FITTED},
  };
  for (const auto& c : unfitted) EXPECT_EQ(c.got, c.want) << c.name;
  // An unfitted model has no location to offer, and a null pointer is how the accessor says so.
  EXPECT_EQ(qmx_mcd_location(m.get()), nullptr);

  ASSERT_EQ(qmx_mcd_fit(m.get(), X.data(), 10, 2, 0), QMX_STATUS_OK);
  // Zero rows with a null X succeed because nothing is read. The width case passes 5 x 4 = 20
  // values, as many as 10 x 2, so the claimed shape stays within the buffer.
  const Case fitted[] = {
      {"null model", qmx_mcd_mahalanobis_sq(nullptr, X.data(), 10, 2, out), QMX_STATUS_NULL_POINTER},
      {"null out", qmx_mcd_mahalanobis_sq(m.get(), X.data(), 10, 2, nullptr), QMX_STATUS_NULL_POINTER},
      {"negative rows", qmx_mcd_mahalanobis_sq(m.get(), X.data(), -1, 2, out), QMX_STATUS_INVALID_ARGUMENT},
      {"no rows, null X", qmx_mcd_mahalanobis_sq(m.get(), nullptr, 0, 2, out), QMX_STATUS_OK},
      {"null X", qmx_mcd_mahalanobis_sq(m.get(), nullptr, 10, 2, out), QMX_STATUS_NULL_POINTER},
      {"other width", qmx_mcd_mahalanobis_sq(m.get(), X.data(), 5, 4, out), QMX_STATUS_SHAPE_MISMATCH},
  };
  for (const auto& c : fitted) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(MinCovDet, AllocationFailureLeavesItUnfitted) {
  const auto X = filter_test::normal_matrix(30, 3, 24);
  // Each of the first nine allocation points must make the fit fail. If the fit came to need fewer
  // allocations, the ASSERT below would stop the test and this limit would have to follow.
  for (long after = 0; after < 9; ++after) {
    SCOPED_TRACE(after);
    Mcd m(qmx_mcd_new());
    // A good fit comes first, so the failing refit has an earlier model to invalidate.
    ASSERT_EQ(qmx_mcd_fit(m.get(), X.data(), 30, 3, 0), QMX_STATUS_OK);
    {
      qmx::testing::FailAllocation fail(after);
      ASSERT_EQ(qmx_mcd_fit(m.get(), X.data(), 30, 3, 0), QMX_STATUS_OUT_OF_MEMORY);
    }
    // The earlier estimates must not survive the failed refit: the flag is cleared, and the
    // accessor returns null again.
    EXPECT_EQ(m->fitted, 0);
    EXPECT_EQ(qmx_mcd_location(m.get()), nullptr);
  }
}

}  // namespace

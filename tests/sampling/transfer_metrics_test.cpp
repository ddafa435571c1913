// Transfer metrics between a source and a target data set. Reference values: each domain's PCA
// from numpy.linalg.eigh, scipy.linalg.subspace_angles (Grassmann), scipy.spatial.procrustes,
// sklearn.manifold.trustworthiness, and the CKA, RV, centroid and spread figures in NumPy
// (tests/fixtures/gen_metrics.py); principal angles exact on the same doubles from mpmath
// (tests/fixtures/gen_transfer_angles.py), and with the source's columns in mixed units
// (tests/fixtures/gen_transfer_units.py).
#include "sampling/transfer_metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/metrics_refs.hpp"
#include "fixtures/transfer_angles.hpp"
#include "fixtures/transfer_units.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSentinel = -99.0;
const char* const kFields[9] = {"centroid_distance", "cka_similarity",       "grassmann_distance",
                                "rv_coefficient",    "procrustes_disparity", "trustworthiness",
                                "spread_distance",   "evr_source",           "evr_target"};

qmx_matrix_view_t view_of(const std::vector<double>& x, int64_t n, int64_t p) {
  return qmx_matrix_view_t{const_cast<double*>(x.data()), n, p, p, 1, QMX_DTYPE_F64, 0};
}

const double* fields(const qmx_transfer_metrics_t& m) { return &m.centroid_distance; }

qmx_transfer_metrics_t sentinel_record() {
  return qmx_transfer_metrics_t{kSentinel, kSentinel, kSentinel, kSentinel, kSentinel,
                                kSentinel, kSentinel, kSentinel, kSentinel};
}

bool is_sentinel(const qmx_transfer_metrics_t& m) {
  for (int i = 0; i < 9; ++i) {
    if (fields(m)[i] != kSentinel) return false;
  }
  return true;
}

// Rows i of a smooth n x p pattern with a per-row offset and a little curvature.
std::vector<double> pattern(int64_t n, int64_t p, double phase) {
  std::vector<double> x(static_cast<size_t>(n * p));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < p; ++j) {
      x[static_cast<size_t>(i * p + j)] =
          std::sin(0.37 * i * (j + 1) + phase) + 0.05 * i + std::cos(1.1 * j + 0.3 * i * i);
    }
  }
  return x;
}

qmx_status_t compute(const std::vector<double>& xs, int64_t ns, int64_t ps, const std::vector<double>& xt, int64_t nt,
                     int64_t pt, int32_t n_components, int32_t k_neighbors, uint64_t seed,
                     qmx_transfer_metrics_t* out) {
  return qmx_domain_adaptation_transfer_metrics_compute(view_of(xs, ns, ps), view_of(xt, nt, pt), n_components,
                                                        k_neighbors, seed, out);
}

TEST(TransferMetrics, MatchNumPySciPyAndScikitLearn) {
  using fixtures::metrics_refs::kTransferCases;
  using fixtures::metrics_refs::kTransferSource30x6;
  for (const auto& c : kTransferCases) {
    SCOPED_TRACE(c.name);
    qmx_transfer_metrics_t m = sentinel_record();
    ASSERT_EQ(compute(kTransferSource30x6, 30, 6, *c.target, c.nt, c.pt, c.n_components, c.k_neighbors, 7, &m),
              QMX_STATUS_OK);
    for (int i = 0; i < 9; ++i) {
      const double expected = c.expected[i];
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(fields(m)[i])) << kFields[i];
      } else if (i == 0) {
        EXPECT_NEAR(fields(m)[i], 0.0, 1e-12) << kFields[i];  // both domains are centred
      } else {
        EXPECT_NEAR(fields(m)[i], expected, 1e-9 * std::fabs(expected)) << kFields[i];
      }
    }
  }
}

TEST(TransferMetrics, SameDataGivesZeroDistancesAndUnitSimilarities) {
  struct Case {
    const char* name;
    int64_t n, p;
    int32_t n_components, k_neighbors;
  };
  const Case cases[] = {
      {"tall", 40, 6, 3, 5},
      {"one component", 12, 4, 1, 3},
      {"100 rows", 100, 8, 4, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> x = pattern(c.n, c.p, 0.2);
    qmx_transfer_metrics_t m{};
    ASSERT_EQ(compute(x, c.n, c.p, x, c.n, c.p, c.n_components, c.k_neighbors, 99, &m), QMX_STATUS_OK);
    EXPECT_NEAR(m.centroid_distance, 0.0, 1e-12);
    EXPECT_NEAR(m.cka_similarity, 1.0, 1e-13);
    EXPECT_NEAR(m.grassmann_distance, 0.0, 1e-13);
    EXPECT_NEAR(m.rv_coefficient, 1.0, 1e-13);
    EXPECT_NEAR(m.procrustes_disparity, 0.0, 1e-13);
    EXPECT_EQ(m.trustworthiness, 1.0);
    EXPECT_EQ(m.spread_distance, 0.0);
    EXPECT_EQ(m.evr_source, m.evr_target);
    EXPECT_GT(m.evr_source, 0.0);
    EXPECT_LE(m.evr_source, 1.0);
  }
}

// Subspaces meeting at known angles, against the distance mpmath gives on the same doubles: an
// angle of 1e-9 is kept to the rounding of the bases, where its cosine would hold it only to
// about 1e-8; angles past pi / 4 come from their cosines as before.
TEST(TransferMetrics, GrassmannDistanceKeepsSmallAngles) {
  namespace fa = fixtures::transfer_angles;
  for (const auto& c : fa::kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> xs(c.source, c.source + fa::kRows * fa::kCols);
    const std::vector<double> xt(c.target, c.target + fa::kRows * fa::kCols);
    qmx_transfer_metrics_t m{};
    ASSERT_EQ(compute(xs, fa::kRows, fa::kCols, xt, fa::kRows, fa::kCols, fa::kComponents, 5, 7, &m), QMX_STATUS_OK);
    EXPECT_NEAR(m.grassmann_distance, c.grassmann, 4e-15 + 1e-14 * c.grassmann);
  }
}

// Band spectra against a shifted, baselined copy, the source's columns in units 1e-s .. 1e s,
// tall (the columns left out are the small ones, so their couplings decide the subspace) and
// wide, up to every direction the rows hold: the subspaces are the centred rows' own in every
// unit, where the scatter's eigen-solver kept the small columns only to the large ones'
// rounding (2e-5 and 8e-4 off at 1e-6 .. 1e6), and rotations of the wide rows' columns mixed
// that rounding into the smallest direction (8e-8 off). In units 1e-8 .. 1e8 (a ramp, or four
// runs of channels), on the source or on both, the rotations took the small columns for null
// beside the large ones and left them unturned (2e-4 off, and 0.72 and pi / 2 for 0.0045 and
// 0.66).
TEST(TransferMetrics, GrassmannDistanceWithColumnsInMixedUnits) {
  namespace fu = fixtures::transfer_units;
  for (const auto& c : fu::kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> xs(c.source, c.source + c.rows * c.cols);
    const std::vector<double> xt(c.target, c.target + c.rows * c.cols);
    qmx_transfer_metrics_t m{};
    ASSERT_EQ(compute(xs, c.rows, c.cols, xt, c.rows, c.cols, c.components, 5, 7, &m), QMX_STATUS_OK);
    EXPECT_NEAR(m.grassmann_distance, c.grassmann, 1e-13 * c.grassmann);
  }
}

// X against its affine image 1.05 X + 0.02, whose principal subspace is X's own: as drawn and
// with two rows at the same far place (1e6, 1e8 of each column's spread), in either row order.
// Sums over the far rows bury the others' spread, so the bases come from the rows themselves;
// the components past the first are then X's, not rounding, and every score-space figure
// agrees with the image's.
TEST(TransferMetrics, AffineImageInEitherRowOrderBesideFarReplicates) {
  const int64_t n = 48, p = 30;
  const std::vector<double> base = pattern(n, p, 0.2);
  for (const double far : {0.0, 1e6, 1e8}) {
    std::vector<double> x = base;
    if (far > 0.0) {
      for (int64_t j = 0; j < p; ++j) {
        double sum = 0.0, ss = 0.0;
        for (int64_t i = 0; i < n; ++i) sum += base[static_cast<size_t>(i * p + j)];
        for (int64_t i = 0; i < n; ++i) ss += std::pow(base[static_cast<size_t>(i * p + j)] - sum / n, 2);
        x[static_cast<size_t>(j)] = x[static_cast<size_t>(p + j)] = base[static_cast<size_t>(j)] + far * std::sqrt(ss / n);
      }
    }
    for (const bool reversed : {false, true}) {
      SCOPED_TRACE(std::to_string(far) + (reversed ? ", rows reversed" : ", rows as drawn"));
      std::vector<double> xs(x.size()), xt(x.size());
      for (int64_t i = 0; i < n; ++i) {
        const int64_t from = reversed ? n - 1 - i : i;
        for (int64_t j = 0; j < p; ++j) {
          xs[static_cast<size_t>(i * p + j)] = x[static_cast<size_t>(from * p + j)];
          xt[static_cast<size_t>(i * p + j)] = 1.05 * x[static_cast<size_t>(from * p + j)] + 0.02;
        }
      }
      qmx_transfer_metrics_t m{};
      ASSERT_EQ(compute(xs, n, p, xt, n, p, 10, 10, 7, &m), QMX_STATUS_OK);
      EXPECT_LE(m.grassmann_distance, 1e-12);
      EXPECT_NEAR(m.cka_similarity, 1.0, 1e-12);
      EXPECT_NEAR(m.rv_coefficient, 1.0, 1e-12);
      EXPECT_LE(m.procrustes_disparity, 1e-12);
      EXPECT_EQ(m.trustworthiness, 1.0);
    }
  }
}

TEST(TransferMetrics, MetricsThatCannotBeComputedStayNaN) {
  const std::vector<double> a = pattern(12, 5, 0.0);
  const std::vector<double> b = pattern(12, 5, 1.0);
  const std::vector<double> wide = pattern(12, 7, 0.5);
  std::vector<double> flat(12 * 5, 3.25);  // every row equal: no variance at all
  // Every row equal again, but the means round: centring leaves the same rounding in each row,
  // which must not pass for components.
  std::vector<double> flat_rounding;
  for (int i = 0; i < 12; ++i) flat_rounding.insert(flat_rounding.end(), {0.1, 298.15, 1.0 / 3.0, -7.7, 1e-3});
  struct Case {
    const char* name;
    const std::vector<double>* target;
    int64_t nt, pt;
    const std::vector<double>* source;
    int64_t ns;
    int32_t k_neighbors;
    std::vector<int> nan_fields;
  };
  const Case cases[] = {
      {"different widths", &wide, 12, 7, &a, 12, 4, {2}},
      {"two rows per domain", &b, 2, 5, &a, 2, 4, {5}},
      {"m 6 with 10 neighbours", &b, 6, 5, &a, 12, 10, {5}},  // kk 4, 2m - 3kk - 1 = -1
      {"rows all equal", &b, 12, 5, &flat, 12, 4, {0, 1, 2, 3, 4, 5, 6}},
      {"rows all equal, means that round", &b, 12, 5, &flat_rounding, 12, 4, {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_transfer_metrics_t m{};
    ASSERT_EQ(compute(*c.source, c.ns, 5, *c.target, c.nt, c.pt, 3, c.k_neighbors, 1, &m), QMX_STATUS_OK);
    for (int i = 0; i < 9; ++i) {
      bool expect_nan = false;
      for (const int f : c.nan_fields) expect_nan = expect_nan || f == i;
      EXPECT_EQ(std::isnan(fields(m)[i]), expect_nan) << kFields[i];
    }
  }
  qmx_transfer_metrics_t m{};
  ASSERT_EQ(compute(flat, 12, 5, b, 12, 5, 3, 4, 1, &m), QMX_STATUS_OK);
  EXPECT_EQ(m.evr_source, 0.0);
  EXPECT_GT(m.evr_target, 0.0);
}

// Centred rows hold at most n - 1 directions, and a column copied into another one fewer: a
// count past them serves the directions the data hold (every figure as at that count), not
// one more taken from rounding.
TEST(TransferMetrics, CountsPastTheRankServeWhatTheRowsHold) {
  const auto copied = [](double phase) {
    std::vector<double> x = pattern(20, 5, phase);
    for (size_t i = 0; i < 20; ++i) x[i * 5 + 4] = x[i * 5 + 1];
    return x;
  };
  struct Case {
    const char* name;
    std::vector<double> source, target;
    int64_t n, p;
    int32_t rank;
  };
  const Case cases[] = {
      {"wide 6 x 9", pattern(6, 9, 0.0), pattern(6, 9, 0.7), 6, 9, 5},
      {"tall 20 x 5, a column copied", copied(0.4), copied(1.3), 20, 5, 4},
  };
  for (const Case& c : cases) {
    qmx_transfer_metrics_t at_rank{};
    ASSERT_EQ(compute(c.source, c.n, c.p, c.target, c.n, c.p, c.rank, 3, 5, &at_rank), QMX_STATUS_OK) << c.name;
    for (const int32_t extra : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(extra) + " past the rank");
      qmx_transfer_metrics_t m{};
      ASSERT_EQ(compute(c.source, c.n, c.p, c.target, c.n, c.p, c.rank + extra, 3, 5, &m), QMX_STATUS_OK);
      for (int i = 0; i < 9; ++i) EXPECT_EQ(fields(m)[i], fields(at_rank)[i]) << kFields[i];
    }
  }
}

TEST(TransferMetrics, SeedOnlyMovesTheSampledSpread) {
  // Above 100 rows the nearest-neighbour part compares seeded row samples.
  const std::vector<double> xs = pattern(150, 6, 0.0);
  const std::vector<double> xt = pattern(130, 6, 0.9);
  qmx_transfer_metrics_t a{}, a_again{}, b{};
  ASSERT_EQ(compute(xs, 150, 6, xt, 130, 6, 3, 5, 11, &a), QMX_STATUS_OK);
  ASSERT_EQ(compute(xs, 150, 6, xt, 130, 6, 3, 5, 11, &a_again), QMX_STATUS_OK);
  ASSERT_EQ(compute(xs, 150, 6, xt, 130, 6, 3, 5, 12, &b), QMX_STATUS_OK);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(fields(a)[i], fields(a_again)[i]) << kFields[i];
    if (i != 6) {
      EXPECT_EQ(fields(a)[i], fields(b)[i]) << kFields[i];
    }
  }
  EXPECT_NE(a.spread_distance, b.spread_distance);
}

TEST(TransferMetrics, FailuresLeaveTheRecordUntouched) {
  const std::vector<double> x = pattern(10, 4, 0.0);
  std::vector<double> with_nan = x;
  with_nan[5] = kNaN;
  const std::vector<float> xf(40, 1.0f);
  const qmx_matrix_view_t ok = view_of(x, 10, 4);
  qmx_matrix_view_t padded = ok;
  padded.rows = 8;
  padded.row_stride = 5;
  qmx_matrix_view_t strided = ok;
  strided.cols = 2;
  strided.col_stride = 2;
  const qmx_matrix_view_t f32{const_cast<float*>(xf.data()), 10, 4, 4, 1, QMX_DTYPE_F32, 0};
  qmx_matrix_view_t null_data = ok;
  null_data.data = nullptr;
  struct Case {
    const char* name;
    qmx_matrix_view_t source, target;
    int32_t n_components, k_neighbors;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"k_neighbors 1", ok, ok, 2, 1, QMX_STATUS_INVALID_ARGUMENT},
      {"n_components 0", ok, ok, 0, 5, QMX_STATUS_INVALID_ARGUMENT},
      {"one source row", view_of(x, 1, 4), ok, 2, 5, QMX_STATUS_INVALID_ARGUMENT},
      {"f32 target", ok, f32, 2, 5, QMX_STATUS_DTYPE_MISMATCH},
      {"padded source rows", padded, ok, 2, 5, QMX_STATUS_STRIDE_INVALID},
      {"column stride 2", ok, strided, 2, 5, QMX_STATUS_STRIDE_INVALID},
      {"null target data", ok, null_data, 2, 5, QMX_STATUS_NULL_POINTER},
      {"NaN stops the eigen-decomposition", view_of(with_nan, 10, 4), ok, 2, 5, QMX_STATUS_NUMERICAL_FAILURE},
      {"NaN in wide rows", view_of(with_nan, 3, 4), ok, 2, 5, QMX_STATUS_NUMERICAL_FAILURE},
  };
  for (const Case& c : cases) {
    qmx_transfer_metrics_t m = sentinel_record();
    EXPECT_EQ(qmx_domain_adaptation_transfer_metrics_compute(c.source, c.target, c.n_components, c.k_neighbors, 3, &m),
              c.expected)
        << c.name;
    EXPECT_TRUE(is_sentinel(m)) << c.name;
  }
  EXPECT_EQ(qmx_domain_adaptation_transfer_metrics_compute(ok, ok, 2, 5, 3, nullptr), QMX_STATUS_NULL_POINTER);
}

TEST(TransferMetrics, KernelStartsFromNaN) {
  // The kernel clears the record before its work; a source of equal rows stops right after
  // the two explained-variance ratios.
  const std::vector<double> flat(20, 1.0);
  const std::vector<double> y = pattern(5, 4, 0.0);
  qmx_transfer_metrics_t m = sentinel_record();
  ASSERT_EQ(qmx_transfer_metrics_compute_impl(flat.data(), 5, 4, y.data(), 5, 4, 2, 3, 0, &m), QMX_STATUS_OK);
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(std::isnan(fields(m)[i])) << kFields[i];
  EXPECT_EQ(qmx_transfer_metrics_compute_impl(flat.data(), 5, 4, nullptr, 5, 4, 2, 3, 0, &m), QMX_STATUS_NULL_POINTER);
}

TEST(TransferMetrics, AllocationFailuresOnlyBlankTheMetricsThatNeedThem) {
  using fixtures::metrics_refs::kTransferSource30x6;
  using fixtures::metrics_refs::kTransferTarget25x6;
  qmx_transfer_metrics_t clean{};
  ASSERT_EQ(compute(kTransferSource30x6, 30, 6, kTransferTarget25x6, 25, 6, 3, 5, 7, &clean), QMX_STATUS_OK);
  // Fail each allocation of the call in turn (the call makes far fewer than 80): a buffer every
  // metric needs gives 9 with the record untouched, any other leaves only its metric NaN.
  int nan_runs = 0, oom_runs = 0;
  double spread_without_neighbours = kNaN;
  for (long after = 0; after < 80; ++after) {
    qmx_transfer_metrics_t m = sentinel_record();
    qmx_status_t status;
    {
      qmx::testing::FailAllocation fail(after);
      status = compute(kTransferSource30x6, 30, 6, kTransferTarget25x6, 25, 6, 3, 5, 7, &m);
    }
    if (status == QMX_STATUS_OUT_OF_MEMORY) {
      ++oom_runs;
      EXPECT_TRUE(is_sentinel(m)) << after;
      continue;
    }
    ASSERT_EQ(status, QMX_STATUS_OK) << after;
    bool any_nan = false;
    for (int i = 0; i < 9; ++i) {
      if (std::isnan(fields(m)[i])) {
        any_nan = true;
      } else if (i == 6 && fields(m)[i] < fields(clean)[i] * (1 - 1e-14)) {
        // Without the sampling buffers the spread is the covariance difference alone.
        if (std::isnan(spread_without_neighbours)) spread_without_neighbours = fields(m)[i];
        EXPECT_EQ(fields(m)[i], spread_without_neighbours) << after;
      } else {
        // Without its shuffle buffer the row sample falls back to the identity, which only
        // reorders the nearest-neighbour sums.
        EXPECT_NEAR(fields(m)[i], fields(clean)[i], 1e-14 * std::fabs(fields(clean)[i]))
            << kFields[i] << " after " << after;
      }
    }
    if (any_nan) ++nan_runs;
  }
  EXPECT_GT(oom_runs, 0);
  EXPECT_GT(nan_runs, 0);
  EXPECT_GT(spread_without_neighbours, 0.0);
}

}  // namespace

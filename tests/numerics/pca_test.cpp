// The PCA routine. Reference fits come from sklearn.decomposition.PCA (and numpy.linalg.svd
// for uncentred data); see tests/fixtures/gen_pca_reference.py.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/pca_reference.hpp"
#include "fixtures/svd_reference.hpp"
#include "numerics/pca.hpp"
#include "support/alloc_failure.hpp"

namespace {

using fixtures::pca_reference::kFeaturesKept;
using fixtures::pca_reference::kPcaCases;
using fixtures::pca_reference::kRowsKept;
using fixtures::svd_reference::synthetic;
using qmx::numerics::PcaRoute;

// A record that owns its arrays for the length of a test.
struct Fit {
  // Starts zeroed because the destructor frees the record on every exit, including an ASSERT that
  // returns before any fit has filled it.
  qmx_pca_fit_t record{};
  ~Fit() { qmx_pca_fit_free(&record); }
};

// Checks the three counts and the four array pointers together, so a failed fit that clears its
// arrays but keeps a stale count is still caught.
bool is_zero(const qmx_pca_fit_t& f) {
  return f.n_samples == 0 && f.n_features == 0 && f.n_components == 0 && f.mean == nullptr &&
         f.components == nullptr && f.scores == nullptr && f.explained_variance == nullptr;
}

// Leaves counts in the record as a failed fit must clear them (no arrays, nothing to free).
void scribble(qmx_pca_fit_t& f) {
  f.n_samples = 5;
  f.n_features = 6;
  f.n_components = 7;
}

TEST(PcaFit, ArgumentChecksLeaveTheRecordZero) {
  struct Case {
    const char* name;
    int64_t n, p;
    bool null_x;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"one row", 1, 3, false, QMX_STATUS_INVALID_ARGUMENT},
      {"no columns", 4, 0, false, QMX_STATUS_INVALID_ARGUMENT},
      {"sizes before the null X", 1, 3, true, QMX_STATUS_INVALID_ARGUMENT},
      {"null X", 4, 3, true, QMX_STATUS_NULL_POINTER},
  };
  const std::vector<double> x = synthetic(4, 3);
  for (const Case& c : cases) {
    Fit fit;
    // The counts start non-zero, so the zero check below passes only if the refused call itself
    // cleared them.
    scribble(fit.record);
    EXPECT_EQ(qmx_pca_fit(c.null_x ? nullptr : x.data(), c.n, c.p, 2, 1, &fit.record), c.expected) << c.name;
    EXPECT_TRUE(is_zero(fit.record)) << c.name;
  }
  // With no record there is nothing to clear, so the returned status is the whole check.
  EXPECT_EQ(qmx_pca_fit(x.data(), 4, 3, 2, 1, nullptr), QMX_STATUS_NULL_POINTER);
}

TEST(PcaFit, RouteByShapeAndComponentCount) {
  struct Case {
    int64_t n, p, k;
    PcaRoute expected;
  };
  // Several rows sit on either side of a switch: with 10 columns and k = 3, 32 rows take the tall
  // Gram route and 31 the compact one; with 500 columns, 256 rows take the dual route and 257 the
  // randomized one. The component count matters too: 100 x 10 leaves the tall Gram route when k
  // goes from 3 to 10, and 100 x 500 leaves the dual route when k goes from 3 to 100.
  const Case cases[] = {
      {100, 10, 3, PcaRoute::kTallGram},    {20, 10, 3, PcaRoute::kCompact},
      {100, 500, 3, PcaRoute::kDualWide},   {300, 500, 3, PcaRoute::kRandomized},
      {50, 500, 3, PcaRoute::kCompact},     {32, 10, 3, PcaRoute::kTallGram},
      {31, 10, 3, PcaRoute::kCompact},      {100, 10, 10, PcaRoute::kCompact},
      {100, 64, 3, PcaRoute::kTallGram},    {1000, 65, 3, PcaRoute::kRandomized},
      {256, 500, 3, PcaRoute::kDualWide},   {257, 500, 3, PcaRoute::kRandomized},
      {100, 500, 100, PcaRoute::kCompact},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qmx::numerics::pca_route(c.n, c.p, c.k), c.expected) << c.n << "x" << c.p << " k=" << c.k;
}

TEST(PcaFit, OutOfRangeRequestsKeepEveryComponent) {
  const std::vector<double> x = synthetic(6, 4);
  // A 6 x 4 matrix has at most 4 components. Zero and negative requests mean all of them, 9 is cut
  // to 4, and 4 is the largest request in range; the 3 further down is honoured as given.
  for (const int64_t requested : {int64_t{0}, int64_t{-1}, int64_t{4}, int64_t{9}}) {
    Fit fit;
    ASSERT_EQ(qmx_pca_fit(x.data(), 6, 4, requested, 1, &fit.record), QMX_STATUS_OK) << requested;
    EXPECT_EQ(fit.record.n_components, 4) << requested;
  }
  Fit fit;
  ASSERT_EQ(qmx_pca_fit(x.data(), 6, 4, 3, 1, &fit.record), QMX_STATUS_OK);
  EXPECT_EQ(fit.record.n_components, 3);
}

// Each decomposition route against scikit-learn: explained variance, means, components
// and training scores; every component has its first largest-magnitude entry positive.
TEST(PcaFit, MatchesScikitLearn) {
  for (const auto& ref : kPcaCases) {
    const int64_t n = ref.n, p = ref.p, k = ref.k;
    const std::string where = std::to_string(n) + "x" + std::to_string(p) + " k=" + std::to_string(ref.k_requested) +
                              " center=" + std::to_string(ref.center);
    // The route is worked out from k, the count the fit should keep, not from k_requested, which
    // may be out of range. The randomized route is held to a looser tolerance than the others.
    const bool randomized = qmx::numerics::pca_route(n, p, k) == PcaRoute::kRandomized;
    const double tol = randomized ? 1e-8 : 1e-10;
    Fit fit;
    ASSERT_EQ(qmx_pca_fit(synthetic(n, p).data(), n, p, ref.k_requested, ref.center, &fit.record), QMX_STATUS_OK)
        << where;
    const qmx_pca_fit_t& f = fit.record;
    ASSERT_EQ(f.n_samples, n) << where;
    ASSERT_EQ(f.n_features, p) << where;
    ASSERT_EQ(f.n_components, k) << where;
    // The reference axes hold just their leading columns, so the two sides have different strides:
    // entry j of axis c is at c * p + j in the fit but at c * features + j in the reference.
    const int64_t features = std::min(kFeaturesKept, p);
    for (int64_t c = 0; c < k; ++c) {
      // The error is measured against the first variance, so a small trailing variance is not
      // asked for more relative accuracy than the leading one sets.
      EXPECT_NEAR(f.explained_variance[c], ref.explained_variance[c], tol * ref.explained_variance[0])
          << where << " variance " << c;
      for (int64_t j = 0; j < features; ++j)
        EXPECT_NEAR(f.components[c * p + j], ref.components[c * features + j], tol) << where << " axis " << c << "," << j;
      double largest = 0.0, first = 0.0;
      for (int64_t j = 0; j < p; ++j) {
        // The strict comparison keeps the first of equal magnitudes: for entries -2, 2 it leaves
        // first at -2 and the sign check fails.
        if (std::fabs(f.components[c * p + j]) > largest) {
          largest = std::fabs(f.components[c * p + j]);
          first = f.components[c * p + j];
        }
      }
      EXPECT_GE(first, 0.0) << where << " sign of axis " << c;
    }
    for (int64_t j = 0; j < features; ++j) EXPECT_NEAR(f.mean[j], ref.mean[j], 1e-14) << where << " mean " << j;
    // Scores have the units of the data and variances their square, hence the square root in the
    // tolerance.
    const double score_tol = tol * std::sqrt(ref.explained_variance[0]);
    // Compares the leading rows of scores, so a reference case needs at least kRowsKept samples or
    // this would read past the fit's scores.
    for (int64_t i = 0; i < kRowsKept; ++i)
      for (int64_t c = 0; c < k; ++c)
        EXPECT_NEAR(f.scores[i * k + c], ref.scores[i * k + c], score_tol) << where << " score " << i << "," << c;
  }
}

// With every component kept, scores * components + mean and the inverse transform of the
// transform both give the training rows back; the transform of the training rows gives
// the training scores.
TEST(PcaFit, FullRankRoundTrip) {
  struct Case {
    int64_t n, p;
    int center;
  };
  // Tall, wide and uncentred data. In the 8 x 12 case the centred rows span at most 7 dimensions,
  // so fewer than 12 axes are enough to rebuild them.
  for (const Case c : {Case{20, 10, 1}, Case{8, 12, 1}, Case{9, 5, 0}}) {
    const std::string where = std::to_string(c.n) + "x" + std::to_string(c.p);
    const std::vector<double> x = synthetic(c.n, c.p);
    Fit fit;
    ASSERT_EQ(qmx_pca_fit(x.data(), c.n, c.p, 0, c.center, &fit.record), QMX_STATUS_OK) << where;
    const int64_t k = fit.record.n_components;
    std::vector<double> scores(c.n * k), back(c.n * c.p);
    ASSERT_EQ(qmx_pca_transform(&fit.record, x.data(), c.n, scores.data()), QMX_STATUS_OK);
    ASSERT_EQ(qmx_pca_inverse_transform(&fit.record, scores.data(), c.n, back.data()), QMX_STATUS_OK);
    for (int64_t i = 0; i < c.n * k; ++i) EXPECT_NEAR(scores[i], fit.record.scores[i], 1e-12) << where << " " << i;
    for (int64_t i = 0; i < c.n * c.p; ++i) EXPECT_NEAR(back[i], x[i], 1e-12) << where << " " << i;
    // Starts again from the scores stored by the fit, so an error there is not hidden by the
    // scores that the transform computed.
    ASSERT_EQ(qmx_pca_inverse_transform(&fit.record, fit.record.scores, c.n, back.data()), QMX_STATUS_OK);
    for (int64_t i = 0; i < c.n * c.p; ++i) EXPECT_NEAR(back[i], x[i], 1e-12) << where << " training " << i;
  }
}

TEST(PcaFit, NonConvergenceLeavesTheRecordZero) {
  std::vector<double> x = synthetic(20, 10);
  // Entry 13 is row 1, column 3 of the 20 x 10 data. The fit has to report the NaN as a failure to
  // converge instead of returning components made of NaN.
  x[13] = std::numeric_limits<double>::quiet_NaN();
  Fit fit;
  EXPECT_EQ(qmx_pca_fit(x.data(), 20, 10, 3, 1, &fit.record), QMX_STATUS_CONVERGENCE_FAILED);
  EXPECT_TRUE(is_zero(fit.record));
}

TEST(PcaFit, EveryAllocationFailureIsOutOfMemory) {
  struct Case {
    int64_t n, p, k;
  };
  // One shape per route, the compact one also with fewer components than it computes.
  const Case cases[] = {{20, 10, 0}, {20, 10, 3}, {40, 12, 3}, {100, 500, 3}, {300, 500, 3}};
  for (const Case& c : cases) {
    const std::vector<double> x = synthetic(c.n, c.p);
    int failures = 0;
    // Moves the failure one step later on each pass until a fit succeeds, so each failure point
    // before that is tried in turn.
    for (long after = 0;; ++after) {
      Fit fit;
      scribble(fit.record);
      qmx_status_t status;
      {
        // The guard covers just the fit; the checks below may allocate for their messages and run
        // once it is gone.
        qmx::testing::FailAllocation fail(after);
        status = qmx_pca_fit(x.data(), c.n, c.p, c.k, 1, &fit.record);
      }
      if (status == QMX_STATUS_OK) break;
      EXPECT_EQ(status, QMX_STATUS_OUT_OF_MEMORY) << c.n << "x" << c.p << " after " << after;
      EXPECT_TRUE(is_zero(fit.record)) << c.n << "x" << c.p << " after " << after;
      ++failures;
      // Ends the test if no fit ever succeeds, where the loop would otherwise run on.
      ASSERT_LT(after, 100);
    }
    // If the injected failure did not reach the fit, the first pass would succeed and the loop
    // would end with nothing tested.
    EXPECT_GT(failures, 0) << c.n << "x" << c.p;
  }
}

TEST(PcaTransform, ArgumentChecks) {
  const std::vector<double> x = synthetic(6, 4);
  Fit fit;
  ASSERT_EQ(qmx_pca_fit(x.data(), 6, 4, 2, 1, &fit.record), QMX_STATUS_OK);
  using Call = qmx_status_t (*)(const qmx_pca_fit_t*, const double*, int64_t, double*) noexcept;
  struct Case {
    const char* name;
    Call call;
    bool null_fit, null_in, null_out;
    int64_t rows;
    qmx_status_t expected;
  };
  // No rows with a null input is accepted while two rows with one are refused, so the input
  // pointer matters only when there are rows to read.
  const Case cases[] = {
      {"transform: null fit", qmx_pca_transform, true, false, false, 2, QMX_STATUS_NULL_POINTER},
      {"transform: null out", qmx_pca_transform, false, false, true, 2, QMX_STATUS_NULL_POINTER},
      {"transform: negative rows", qmx_pca_transform, false, false, false, -1, QMX_STATUS_INVALID_ARGUMENT},
      {"transform: no rows, null X", qmx_pca_transform, false, true, false, 0, QMX_STATUS_OK},
      {"transform: null X", qmx_pca_transform, false, true, false, 2, QMX_STATUS_NULL_POINTER},
      {"inverse: null fit", qmx_pca_inverse_transform, true, false, false, 2, QMX_STATUS_NULL_POINTER},
      {"inverse: null out", qmx_pca_inverse_transform, false, false, true, 2, QMX_STATUS_NULL_POINTER},
      {"inverse: negative rows", qmx_pca_inverse_transform, false, false, false, -3, QMX_STATUS_INVALID_ARGUMENT},
      {"inverse: no rows, null scores", qmx_pca_inverse_transform, false, true, false, 0, QMX_STATUS_OK},
      {"inverse: null scores", qmx_pca_inverse_transform, false, true, false, 2, QMX_STATUS_NULL_POINTER},
  };
  for (const Case& c : cases) {
    // Eight values have room for two rows of four features, the larger of the two outputs; two
    // rows of transform scores would take four.
    std::vector<double> out(8, -7.0);
    EXPECT_EQ(c.call(c.null_fit ? nullptr : &fit.record, c.null_in ? nullptr : x.data(), c.rows,
                     c.null_out ? nullptr : out.data()),
              c.expected)
        << c.name;
    // The successful calls in the table have no rows, so they too must leave the -7.0 fill
    // untouched.
    if (c.expected != QMX_STATUS_OK || c.rows == 0) {
      EXPECT_EQ(out, std::vector<double>(8, -7.0)) << c.name << ": nothing written";
    }
  }
  // A record without features has nothing to reconstruct.
  const qmx_pca_fit_t empty{};
  std::vector<double> out(2, -7.0);
  EXPECT_EQ(qmx_pca_inverse_transform(&empty, x.data(), 2, out.data()), QMX_STATUS_OK);
  EXPECT_EQ(out, std::vector<double>(2, -7.0));
}

TEST(PcaFitFree, ZeroesAndIsIdempotent) {
  const std::vector<double> x = synthetic(6, 4);
  // A plain record instead of Fit, so the calls to free are exactly those written here.
  qmx_pca_fit_t fit{};
  ASSERT_EQ(qmx_pca_fit(x.data(), 6, 4, 2, 1, &fit), QMX_STATUS_OK);
  qmx_pca_fit_free(&fit);
  EXPECT_TRUE(is_zero(fit));
  // The second call finds null pointers; had the first left them set, the arrays would be released
  // twice.
  qmx_pca_fit_free(&fit);
  EXPECT_TRUE(is_zero(fit));
  qmx_pca_fit_free(nullptr);
}

}  // namespace

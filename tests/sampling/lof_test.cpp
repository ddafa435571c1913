// Local outlier factor kernel against scikit-learn's LocalOutlierFactor(novelty=True)
// (fixtures/gen_filters.py; its score_samples is -LOF and adds 1e-10 inside the density,
// hence the 1e-8 relative tolerance), plus the neighbour rules and the status table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "fixtures/filters_reference.hpp"
#include "sampling/filter_test_util.hpp"
#include "sampling/lof.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace fx = fixtures::filters;

// Ties the C free function to unique_ptr, so a model is released even when an ASSERT ends the test
// early.
struct LofDeleter {
  void operator()(qmx_lof_t* m) const { qmx_lof_free(m); }
};
using Lof = std::unique_ptr<qmx_lof_t, LofDeleter>;

// Returns one score per row. The width p is passed on unchanged, so X must hold rows * p values.
std::vector<double> score(const qmx_lof_t* m, const std::vector<double>& X, int64_t rows, int64_t p) {
  std::vector<double> s(static_cast<size_t>(rows));
  EXPECT_EQ(qmx_lof_score(m, X.data(), rows, p, s.data()), QMX_STATUS_OK);
  return s;
}

// Scales the tolerance by each expected value, so the references must be finite. A size mismatch
// ends only this helper, before the loop could read past the shorter vector.
void expect_relative(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol * std::fabs(want[i])) << "row " << i;
}

TEST(Lof, MatchesScikitLearn) {
  struct Case {
    int32_t k;
    const std::vector<double>& train;
    const std::vector<double>& query;
  };
  // Each neighbour count has its own pair of references, because k changes both the densities and
  // the scores.
  const Case cases[] = {{5, fx::kLofTrainK5, fx::kLofQueryK5}, {20, fx::kLofTrainK20, fx::kLofQueryK20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    Lof m(qmx_lof_new());
    ASSERT_EQ(qmx_lof_fit(m.get(), fx::kLofX.data(), fx::kLofN, fx::kLofP, c.k), QMX_STATUS_OK);
    EXPECT_EQ(m->k, c.k);
    // Training rows scored against themselves: each is its own first neighbour.
    expect_relative(score(m.get(), fx::kLofX, fx::kLofN, fx::kLofP), c.train, 1e-8);
    expect_relative(score(m.get(), fx::kLofQuery, fx::kLofM, fx::kLofP), c.query, 1e-8);
  }
}

TEST(Lof, KIsCappedAtNMinusOne) {
  const auto X = filter_test::normal_matrix(5, 2, 3);
  Lof m(qmx_lof_new());
  // Asks for 20 neighbours from 5 rows. A row cannot be its own neighbour in the fit, so min(20,
  // 4) = 4 remain.
  ASSERT_EQ(qmx_lof_fit(m.get(), X.data(), 5, 2, 20), QMX_STATUS_OK);
  EXPECT_EQ(m->k, 4);
}

TEST(Lof, TwoRowsUseOneNeighbour) {
  // The rows are a 3-4-5 triangle apart, so both k-distances are exactly 5. The single
  // reachability distance is then also 5, and the density is 1 / 5 = 0.2.
  const std::vector<double> X = {0.0, 0.0, 3.0, 4.0};
  Lof m(qmx_lof_new());
  ASSERT_EQ(qmx_lof_fit(m.get(), X.data(), 2, 2, 3), QMX_STATUS_OK);
  EXPECT_EQ(m->k, 1);
  EXPECT_EQ(m->k_distance[0], 5.0);
  EXPECT_EQ(m->k_distance[1], 5.0);
  EXPECT_EQ(m->lrd[0], 0.2);
}

// Rows duplicated at least k times have k-distance 0: a query on them has density 0 and
// scores +inf.
TEST(Lof, QueryOnDuplicatedRowsScoresInfinity) {
  // Rows 0 to 2 are all (1, 1). With k = 2 each has two other copies at distance 0, which is just
  // enough to make its k-distance 0.
  const std::vector<double> X = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 5.0, 2.0, -3.0, 0.5};
  Lof m(qmx_lof_new());
  ASSERT_EQ(qmx_lof_fit(m.get(), X.data(), 5, 2, 2), QMX_STATUS_OK);
  EXPECT_EQ(m->k_distance[0], 0.0);
  const std::vector<double> q = {1.0, 1.0};
  EXPECT_EQ(score(m.get(), q, 1, 2)[0], std::numeric_limits<double>::infinity());
}

TEST(Lof, EqualDistancesGoToTheLowerIndex) {
  // Three entries tie at distance 1.0, with indices 7, 3 and 1. After 0.5 (index 9) only two
  // places are left, so 1 and 3 get in and 7 drops out, although 7 comes first in the input.
  double d[] = {2.0, 1.0, 1.0, 0.5, 1.0};
  int64_t idx[] = {10, 7, 3, 9, 1};
  qmx::sampling::partial_sort_k_with_indices(d, idx, 5, 3);
  const int64_t want_idx[] = {9, 1, 3};
  const double want_d[] = {0.5, 1.0, 1.0};
  // Looks at the first k = 3 places only. Distances and indices must have moved together.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(idx[i], want_idx[i]) << i;
    EXPECT_EQ(d[i], want_d[i]) << i;
  }
}

TEST(Lof, StatusTable) {
  const auto X = filter_test::normal_matrix(8, 2, 4);
  double out[8];
  Lof m(qmx_lof_new());
  struct Case {
    const char* name;
    qmx_status_t got, want;
  };
  // The calls run while the table is built, so the whole table sees an unfitted model. The
  // successful fit has to come after it.
  const Case unfitted[] = {
      {"fit null model", qmx_lof_fit(nullptr, X.data(), 8, 2, 3), QMX_STATUS_NULL_POINTER},
      {"fit one row", qmx_lof_fit(m.get(), X.data(), 1, 2, 3), QMX_STATUS_INVALID_ARGUMENT},
      {"fit no columns", qmx_lof_fit(m.get(), X.data(), 8, 0, 3), QMX_STATUS_INVALID_ARGUMENT},
      {"fit null X", qmx_lof_fit(m.get(), nullptr, 8, 2, 3), QMX_STATUS_NULL_POINTER},
      {"fit k 0", qmx_lof_fit(m.get(), X.data(), 8, 2, 0), QMX_STATUS_INVALID_ARGUMENT},
      {"score unfitted", qmx_lof_score(m.get(), X.data(), 8, 2, out), QMX_STATUS_NOT_FITTED},
  };
  for (const auto& c : unfitted) EXPECT_EQ(c.got, c.want) << c.name;
  ASSERT_EQ(qmx_lof_fit(m.get(), X.data(), 8, 2, 3), QMX_STATUS_OK);
  // With zero rows a null X is accepted, since there is nothing to read, but with 8 rows it is
  // refused. The width case passes 4 x 4 = 16 values, the same amount as 8 x 2, so the buffer is
  // large enough for the claimed shape.
  const Case fitted[] = {
      {"null model", qmx_lof_score(nullptr, X.data(), 8, 2, out), QMX_STATUS_NULL_POINTER},
      {"null scores", qmx_lof_score(m.get(), X.data(), 8, 2, nullptr), QMX_STATUS_NULL_POINTER},
      {"negative rows", qmx_lof_score(m.get(), X.data(), -1, 2, out), QMX_STATUS_INVALID_ARGUMENT},
      {"no rows, null X", qmx_lof_score(m.get(), nullptr, 0, 2, out), QMX_STATUS_OK},
      {"null X", qmx_lof_score(m.get(), nullptr, 8, 2, out), QMX_STATUS_NULL_POINTER},
      {"other width", qmx_lof_score(m.get(), X.data(), 4, 4, out), QMX_STATUS_SHAPE_MISMATCH},
  };
  for (const auto& c : fitted) EXPECT_EQ(c.got, c.want) << c.name;
}

// A fit whose working storage fails leaves a model without densities: scoring answers 6.
TEST(Lof, AllocationFailure) {
  const auto X = filter_test::normal_matrix(30, 3, 5);
  double out[30];
  for (long after = 0; after < 6; ++after) {
    SCOPED_TRACE(after);
    Lof m(qmx_lof_new());
    {
      // The scope ends the injection before the checks below. The model itself is allocated
      // earlier, so only the fit's own allocations can fail.
      qmx::testing::FailAllocation fail(after);
      ASSERT_EQ(qmx_lof_fit(m.get(), X.data(), 30, 3, 5), QMX_STATUS_OUT_OF_MEMORY);
    }
    // The null density array marks the model as unfitted, which is what the scoring call below
    // answers to.
    EXPECT_EQ(m->lrd, nullptr);
    EXPECT_EQ(qmx_lof_score(m.get(), X.data(), 30, 3, out), QMX_STATUS_NOT_FITTED);
  }
  Lof m(qmx_lof_new());
  ASSERT_EQ(qmx_lof_fit(m.get(), X.data(), 30, 3, 5), QMX_STATUS_OK);
  // Scoring has working storage of its own. The model stays fitted throughout, so the status must
  // be out of memory and not the unfitted one.
  for (long after = 0; after < 2; ++after) {
    qmx::testing::FailAllocation fail(after);
    EXPECT_EQ(qmx_lof_score(m.get(), X.data(), 30, 3, out), QMX_STATUS_OUT_OF_MEMORY) << after;
  }
}

}  // namespace

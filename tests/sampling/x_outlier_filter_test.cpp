// X outlier filter: the kernel's six scorers and their cuts, and the typed C interface.
// Scores of methods 0, 2 and 3 and the LOF cut are compared with NumPy / scikit-learn
// (fixtures/gen_filters.py: PCA scores, Mahalanobis distances with divisor n, Q residuals,
// Hotelling T2 over explained_variance_, numpy.percentile 95, LocalOutlierFactor).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/filters_reference.hpp"
#include "sampling/filter_test_util.hpp"
#include "sampling/x_outlier.hpp"
#include "support/alloc_failure.hpp"
#include "virazo/outlier_detection.h"

namespace {

namespace fx = fixtures::filters;
using filter_test::Mask;
using filter_test::normal_matrix;
using filter_test::view_of;

// Fits the outlier filter on small matrices and checks its scores, cuts, masks and statuses, first
// on the kernel state and then through the handles and matrix views of the C interface. A test
// makes a state, fits it, and only then asks for scores or a mask, since an unfitted state refuses
// to apply. The kernel tests also read the state's own fields, such as the cut and the reduced
// width, to see which path a fit took. Owning pointers free states when an ASSERT leaves a test
// early.
struct StateDeleter {
  void operator()(qmx_filter_x_outlier_state_t* s) const { qmx_filter_x_outlier_state_free(s); }
};
using State = std::unique_ptr<qmx_filter_x_outlier_state_t, StateDeleter>;

// The defaults leave the threshold off, so the fit derives the cut itself. The factory takes its
// arguments in another order, threshold before components, and the two closing zeros ask for its
// default tree count and sample size. Refused parameters give an empty pointer.
State make_state(int32_t method, int32_t n_components = 0, double contamination = 0.1, int32_t use_threshold = 0,
                 double threshold = 0.0, uint64_t seed = 42) {
  return State(qmx_filter_x_outlier_state_new(method, use_threshold, threshold, n_components, contamination, seed, 0,
                                              0));
}

std::vector<double> scores_of(const qmx_filter_x_outlier_state_t* st, const std::vector<double>& X, int64_t n,
                              int64_t p) {
  std::vector<double> s(static_cast<size_t>(n));
  // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
  // returning a vector cannot do.
  EXPECT_EQ(qmx::sampling::x_outlier_scores(st, X.data(), n, p, s.data()), QMX_STATUS_OK);
  return s;
}

Mask apply(const qmx_filter_x_outlier_state_t* st, const std::vector<double>& X, int64_t n, int64_t p,
           qmx_filter_stats_t* stats = nullptr) {
  // 7 is neither keep (1) nor drop (0), so a row the filter leaves unwritten shows up in the
  // caller's comparison.
  Mask m(static_cast<size_t>(n), 7);
  EXPECT_EQ(qmx_filter_x_outlier_state_apply(st, X.data(), n, p, m.data(), stats), QMX_STATUS_OK);
  return m;
}

void expect_relative(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  // Guards the indexing below. A mismatch leaves only this helper; the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  // The 1e-12 floor keeps the tolerance above zero where the reference value is zero or tiny.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol * std::fabs(want[i]) + 1e-12) << i;
}

TEST(XOutlierFilter, ChiSquareCutOfTheWorkingWidth) {
  // The expected cuts follow the Wilson-Hilferty approximation of the chi-square quantile. For
  // width 2 it gives 2 * (1 - 1/9 + 1.96/3)^3 = 7.336, with root 2.7085; the exact quantile 7.378
  // has root 2.7162 and would fail this tolerance.
  EXPECT_NEAR(qmx::sampling::chi2_975_distance_cut(2), 2.7085, 5e-5);
  EXPECT_NEAR(qmx::sampling::chi2_975_distance_cut(10), 4.5256, 5e-5);
  EXPECT_EQ(qmx::sampling::chi2_975_distance_cut(0), 0.0);
  // The same cuts through a fit, whatever the contamination: width 2 unreduced, width 10 reduced.
  struct Case {
    int32_t method;
    int64_t n, p;
    int32_t n_components;
    double cut;
  };
  const Case cases[] = {{0, 30, 2, 0, 2.7085}, {1, 30, 2, 0, 2.7085}, {0, 60, 30, 10, 4.5256}, {1, 60, 30, 10, 4.5256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method * 100 + c.p);
    // 0.05 and 0.5 would cut at very different ranks, so one expected cut for both shows that
    // methods 0 and 1 take it from the width alone.
    for (double contamination : {0.05, 0.5}) {
      State st = make_state(c.method, c.n_components, contamination);
      const auto X = normal_matrix(c.n, c.p, 3);
      ASSERT_EQ(qmx_filter_x_outlier_state_fit(st.get(), X.data(), c.n, c.p), QMX_STATUS_OK);
      EXPECT_NEAR(st->cut, c.cut, 5e-5);
    }
  }
}

// With few rows the reduction keeps at most 2 components (n <= 5), n / 3 otherwise; with
// k >= p no reduction is made.
TEST(XOutlierFilter, ReductionWidth) {
  struct Case {
    int64_t n, p;
    int32_t n_components;
    int64_t dim;
    bool reduced;
  };
  // With n_components 0 the width is also capped at 20: 90 rows would allow 90 / 3 = 30 but get
  // 20. For 30 rows and 3 columns the allowed 10 is not below 3, so the columns are used as they
  // are.
  const Case cases[] = {{5, 6, 0, 2, true}, {9, 6, 0, 3, true}, {30, 40, 0, 10, true}, {90, 40, 0, 20, true},
                        {90, 40, 4, 4, true}, {30, 3, 0, 3, false}, {4, 2, 0, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n * 1000 + c.p);
    State st = make_state(0, c.n_components);
    const auto X = normal_matrix(c.n, c.p, 4);
    ASSERT_EQ(qmx_filter_x_outlier_state_fit(st.get(), X.data(), c.n, c.p), QMX_STATUS_OK);
    EXPECT_EQ(st->dim, c.dim);
    EXPECT_EQ(st->reduction != nullptr, c.reduced);
  }
}

TEST(XOutlierFilter, MahalanobisMatchesNumPy) {
  State st = make_state(0, fx::kXoK);
  ASSERT_EQ(qmx_filter_x_outlier_state_fit(st.get(), fx::kXoX.data(), fx::kXoN, fx::kXoP), QMX_STATUS_OK);
  expect_relative(scores_of(st.get(), fx::kXoX, fx::kXoN, fx::kXoP), fx::kXoMahalanobisTrain, 1e-7);
  // The query rows are scored with the centre and covariance of the training fit; scoring must not
  // refit on them.
  expect_relative(scores_of(st.get(), fx::kXoQuery, fx::kXoM, fx::kXoP), fx::kXoMahalanobisQuery, 1e-7);

  // Unreduced: the first three columns only (k = 20 >= 3).
  std::vector<double> X3, Q3;
  // Rows are stored one after another, kXoP cells each. The range starts at a row's first cell and
  // stops before its fourth, which makes X3 a packed kXoN x 3 matrix.
  for (int64_t i = 0; i < fx::kXoN; ++i) X3.insert(X3.end(), &fx::kXoX[i * fx::kXoP], &fx::kXoX[i * fx::kXoP + 3]);
  for (int64_t i = 0; i < fx::kXoM; ++i)
    Q3.insert(Q3.end(), &fx::kXoQuery[i * fx::kXoP], &fx::kXoQuery[i * fx::kXoP + 3]);
  State raw = make_state(0);
  ASSERT_EQ(qmx_filter_x_outlier_state_fit(raw.get(), X3.data(), fx::kXoN, 3), QMX_STATUS_OK);
  // Shows that the fit took the unreduced path; otherwise the reference scores below would belong
  // to another computation.
  EXPECT_EQ(raw->reduction, nullptr);
  expect_relative(scores_of(raw.get(), Q3, fx::kXoM, 3), fx::kXoMahalanobisRawQuery, 1e-8);
}

TEST(XOutlierFilter, PcaResidualAndLeverageMatchScikitLearn) {
  struct Case {
    int32_t method;
    const std::vector<double>& train;
    const std::vector<double>& query;
    double cut;
  };
  const Case cases[] = {{2, fx::kXoResidualTrain, fx::kXoResidualQuery, fx::kXoResidualCut[0]},
                        {3, fx::kXoT2Train, fx::kXoT2Query, fx::kXoT2Cut[0]}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // A contamination of 0.5 would drop about half the rows if methods 2 and 3 used it, so the cut
    // check below would catch that.
    State st = make_state(c.method, fx::kXoK, 0.5);
    ASSERT_EQ(qmx_filter_x_outlier_state_fit(st.get(), fx::kXoX.data(), fx::kXoN, fx::kXoP), QMX_STATUS_OK);
    expect_relative(scores_of(st.get(), fx::kXoX, fx::kXoN, fx::kXoP), c.train, 1e-7);
    const auto query = scores_of(st.get(), fx::kXoQuery, fx::kXoM, fx::kXoP);
    expect_relative(query, c.query, 1e-7);
    // The 0.95 training quantile whatever the contamination: 3 of 60 training rows above it.
    EXPECT_NEAR(st->cut, c.cut, 1e-7 * c.cut);
    // The quantile of 60 scores sits at 0.95 * 59 = 56.05, counted from zero, between the 57th and
    // 58th smallest. The three scores above it are dropped.
    EXPECT_EQ(filter_test::kept(apply(st.get(), fx::kXoX, fx::kXoN, fx::kXoP)), 57);
    const Mask m = apply(st.get(), fx::kXoQuery, fx::kXoM, fx::kXoP);
    // A score equal to the cut is kept here, unlike the strict comparisons of the forest and LOF.
    for (int64_t i = 0; i < fx::kXoM; ++i) EXPECT_EQ(m[i], c.query[i] <= c.cut ? 1 : 0) << i;
  }
}

// n = 100, contamination 0.1: the forest cuts at the 11th smallest training score and
// keeps rows strictly above it; LOF cuts at the 90th smallest and keeps rows strictly below.
TEST(XOutlierFilter, ForestAndLofCutIndices) {
  const int64_t n = 100, p = 4;
  const auto X = normal_matrix(n, p, 5);
  struct Case {
    int32_t method;
    size_t index;
  };
  // The indices count from zero into the ascending scores: 10 is the 11th smallest, 89 the 90th.
  for (const Case c : {Case{4, 10}, Case{5, 89}}) {
    SCOPED_TRACE(c.method);
    State st = make_state(c.method, 0, 0.1);
    ASSERT_EQ(qmx_filter_x_outlier_state_fit(st.get(), X.data(), n, p), QMX_STATUS_OK);
    auto s = scores_of(st.get(), X, n, p);
    const Mask m = apply(st.get(), X, n, p);
    for (int64_t i = 0; i < n; ++i) {
      // The two scores point opposite ways: a low forest score marks an outlier, a high LOF score
      // does. Both comparisons are strict, so the row whose score became the cut is itself
      // dropped.
      const bool keep = c.method == 4 ? s[i] > st->cut : s[i] < st->cut;
      EXPECT_EQ(m[i], keep ? 1 : 0) << i;
    }
    // Sorting has to wait until the mask has been compared, because up to there s[i] belongs to
    // row i. The exact match that follows means the cut is one of the training scores, not a value
    // interpolated between two.
    std::sort(s.begin(), s.end());
    EXPECT_EQ(st->cut, s[c.index]);
    // For LOF, sorted positions 89 to 99 are at or above the cut, which makes 11 dropped rows, or
    // more when scores tie with it.
    EXPECT_GE(n - filter_test::kept(m), c.method == 4 ? 1 : 11);
  }
}

TEST(XOutlierFilter, LofCutMatchesScikitLearn) {
  State st = make_state(5, 0, 0.1);
  ASSERT_EQ(qmx_filter_x_outlier_state_fit(st.get(), fx::kLofX.data(), fx::kLofN, fx::kLofP), QMX_STATUS_OK);
  // LOF scores depend on the neighbour count, so the reference cut below only holds for 20
  // neighbours.
  EXPECT_EQ(st->lof->k, 20);
  EXPECT_NEAR(st->cut, fx::kLofCutContamination01[0], 1e-8 * fx::kLofCutContamination01[0]);
}

TEST(XOutlierFilter, ForestScoresRepeatWithTheSeed) {
  const int64_t n = 120, p = 5;
  const auto X = normal_matrix(n, p, 6);
  // Two separate states share seed 77. Their scores are compared for exact equality, so a fit may
  // draw randomness from nothing but the seed.
  State a = make_state(4, 0, 0.1, 0, 0.0, 77), b = make_state(4, 0, 0.1, 0, 0.0, 77);
  ASSERT_EQ(qmx_filter_x_outlier_state_fit(a.get(), X.data(), n, p), QMX_STATUS_OK);
  ASSERT_EQ(qmx_filter_x_outlier_state_fit(b.get(), X.data(), n, p), QMX_STATUS_OK);
  EXPECT_EQ(a->forest->n_trees, 100);  // n_estimators 0 means 100
  EXPECT_EQ(a->forest->sample_size, n);  // max_samples 0 means 256, capped at n
  EXPECT_EQ(scores_of(a.get(), X, n, p), scores_of(b.get(), X, n, p));
}

TEST(XOutlierFilter, RobustMahalanobisDropsTheFarRows) {
  const int64_t n = 80, p = 3;
  auto X = normal_matrix(n, p, 7);
  // Moves row 5 to 25 in each column, far enough to pull a plain mean and covariance towards
  // itself.
  for (int64_t j = 0; j < p; ++j) X[static_cast<size_t>(5 * p + j)] = 25.0;
  State st = make_state(1);
  ASSERT_EQ(qmx_filter_x_outlier_state_fit(st.get(), X.data(), n, p), QMX_STATUS_OK);
  const Mask m = apply(st.get(), X, n, p);
  EXPECT_EQ(m[5], 0);
  // Dropping the far row must not cost many ordinary ones: more than 80 * 8 / 10 = 64 rows have to
  // stay.
  EXPECT_GT(filter_test::kept(m), n * 8 / 10);
}

// A NaN threshold drops every row; a row holding a NaN is dropped by methods 0 to 3.
TEST(XOutlierFilter, NotANumberIsDropped) {
  const int64_t n = 40, p = 4;
  const auto X = normal_matrix(n, p, 8);
  auto Q = normal_matrix(3, p, 9, 0.1);
  // With 4 columns, cell 5 is row 1, column 1.
  Q[5] = NAN;  // row 1
  for (int32_t method = 0; method <= 3; ++method) {
    SCOPED_TRACE(method);
    State st = make_state(method, 2);
    ASSERT_EQ(qmx_filter_x_outlier_state_fit(st.get(), X.data(), n, p), QMX_STATUS_OK);
    // Comparisons with NaN are false, so a NaN score cannot pass a test of being within the cut.
    // Rows 0 and 2 must stay, which shows that the NaN does not spread to its neighbours.
    EXPECT_EQ(apply(st.get(), Q, 3, p), (Mask{1, 0, 1}));
  }
  for (int32_t method = 0; method <= 5; ++method) {
    SCOPED_TRACE(method);
    State st = make_state(method, 2, 0.1, 1, NAN);
    // The factory has to accept a NaN threshold, although it refuses a negative one; the effect
    // appears only when rows are judged.
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(qmx_filter_x_outlier_state_fit(st.get(), X.data(), n, p), QMX_STATUS_OK);
    EXPECT_EQ(filter_test::kept(apply(st.get(), X, n, p)), 0);
  }
}

// A NaN or infinite training cell, wherever it lies, is refused by every scorer: 1, and
// the state (fitted before) is unfitted, so no NaN model can keep or drop rows.
TEST(XOutlierFilter, NonFiniteTrainingCellsAreRefused) {
  const int64_t n = 12, p = 3;
  const auto clean = normal_matrix(n, p, 21);
  const double bad[] = {NAN, INFINITY, -INFINITY};
  for (int32_t method = 0; method <= 5; ++method) {
    for (double value : bad) {
      // Covers the first cell, an inner one (17 is row 5, column 2) and the last, so a check that
      // stops short of either end is caught.
      for (int64_t cell : {int64_t{0}, int64_t{17}, n * p - 1}) {
        SCOPED_TRACE(testing::Message() << "method " << method << " value " << value << " cell " << cell);
        auto X = clean;
        X[static_cast<size_t>(cell)] = value;
        State st = make_state(method, 2);
        // A good fit comes first, so the refused one has a working model to clear. On a new state,
        // the unfitted checks below would pass without any clearing.
        ASSERT_EQ(qmx_filter_x_outlier_state_fit(st.get(), clean.data(), n, p), QMX_STATUS_OK);
        EXPECT_EQ(qmx_filter_x_outlier_state_fit(st.get(), X.data(), n, p), QMX_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(qmx_filter_x_outlier_state_is_fitted(st.get()), 0);
        Mask m(static_cast<size_t>(n), 7);
        // The rows are finite here, so the refusal can only come from the state having lost its
        // fit.
        EXPECT_EQ(qmx_filter_x_outlier_state_apply(st.get(), clean.data(), n, p, m.data(), nullptr),
                  QMX_STATUS_NOT_FITTED);
      }
    }
  }
  qmx_filter_x_outlier_handle_t* h = nullptr;
  ASSERT_EQ(qmx_outlier_detection_x_outlier_create(&h, 4, 0, 0.0, 0, 0.1, 7, 10, 8), QMX_STATUS_OK);
  auto X = clean;
  X[4] = NAN;
  EXPECT_EQ(qmx_outlier_detection_x_outlier_fit(h, view_of(X, n, p)), QMX_STATUS_INVALID_ARGUMENT);
  // Starts at 1 so that the 0 checked below must have been written by the call.
  int32_t fitted = 1;
  EXPECT_EQ(qmx_outlier_detection_x_outlier_is_fitted(h, &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 0);
  // This test holds a raw handle, as the owning Handle type is declared further down, and so it
  // destroys it by hand.
  qmx_outlier_detection_x_outlier_destroy(h);
}

TEST(XOutlierFilter, GivenThresholdIsTheCut) {
  const int64_t n = 40, p = 4;
  const auto X = normal_matrix(n, p, 10);
  for (int32_t method = 0; method <= 5; ++method) {
    State st = make_state(method, 0, 0.1, 1, 1.25);
    ASSERT_EQ(qmx_filter_x_outlier_state_fit(st.get(), X.data(), n, p), QMX_STATUS_OK) << method;
    // Exact equality: the fit stores the caller's value unchanged for each scorer, including the
    // forest and LOF, whose cuts otherwise follow the contamination.
    EXPECT_EQ(st->cut, 1.25) << method;
  }
}

TEST(XOutlierFilter, StateParameters) {
  struct Case {
    const char* name;
    int32_t method, use_threshold;
    double threshold;
    int32_t n_components;
    double contamination;
    bool accepted;
  };
  // Contamination must lie above 0 and at most 0.5, and NaN is refused. A threshold is looked at
  // only when its flag is set, and then a negative value is refused while NaN passes.
  const Case cases[] = {
      {"method 5", 5, 0, 0.0, 0, 0.1, true},
      {"method 6", 6, 0, 0.0, 0, 0.1, false},
      {"negative method", -1, 0, 0.0, 0, 0.1, false},
      {"negative threshold", 0, 1, -0.5, 0, 0.1, false},
      {"negative threshold unused", 0, 0, -0.5, 0, 0.1, true},
      {"NaN threshold", 0, 1, NAN, 0, 0.1, true},
      {"contamination 0", 0, 0, 0.0, 0, 0.0, false},
      {"contamination 0.5", 0, 0, 0.0, 0, 0.5, true},
      {"contamination above 0.5", 0, 0, 0.0, 0, 0.51, false},
      {"contamination NaN", 0, 0, 0.0, 0, NAN, false},
      {"negative components", 0, 0, 0.0, -1, 0.1, false},
  };
  for (const auto& c : cases) {
    // Negative tree and sample counts are not refused; like zero, they fall back to 100 and 256.
    State st(qmx_filter_x_outlier_state_new(c.method, c.use_threshold, c.threshold, c.n_components, c.contamination,
                                            1, -3, -3));
    EXPECT_EQ(st != nullptr, c.accepted) << c.name;
    // A refused state is null, so the field checks below must be skipped.
    if (!st) continue;
    EXPECT_EQ(st->fitted, 0) << c.name;
    EXPECT_TRUE(std::isnan(st->cut)) << c.name;
    EXPECT_EQ(st->n_estimators, 100) << c.name;
    EXPECT_EQ(st->max_samples, 256) << c.name;
  }
  State flag(qmx_filter_x_outlier_state_new(0, 5, 1.0, 0, 0.1, 0, 1, 1));
  // Any nonzero flag is meant as on: 5 is stored as 1.
  EXPECT_EQ(flag->use_threshold, 1);
}

TEST(XOutlierFilter, KernelStatuses) {
  const int64_t n = 20, p = 3;
  const auto X = normal_matrix(n, p, 11);
  const std::vector<double> constant(static_cast<size_t>(n * p), 2.0);
  Mask m(static_cast<size_t>(n));
  qmx_filter_stats_t stats{};
  State st = make_state(0);
  struct Case {
    const char* name;
    qmx_status_t got, want;
  };
  // The calls run while this array is built, in the order written, and the loop below only
  // compares stored results. The state is still unfitted at the first entry and must stay so until
  // the fit further down.
  const Case unfitted[] = {
      {"apply before fit", qmx_filter_x_outlier_state_apply(st.get(), X.data(), n, p, m.data(), nullptr),
       QMX_STATUS_NOT_FITTED},
      {"fit null state", qmx_filter_x_outlier_state_fit(nullptr, X.data(), n, p), QMX_STATUS_NULL_POINTER},
      {"fit one row", qmx_filter_x_outlier_state_fit(st.get(), X.data(), 1, p), QMX_STATUS_INVALID_ARGUMENT},
      {"fit no columns", qmx_filter_x_outlier_state_fit(st.get(), X.data(), n, 0), QMX_STATUS_INVALID_ARGUMENT},
      {"fit null X", qmx_filter_x_outlier_state_fit(st.get(), nullptr, n, p), QMX_STATUS_NULL_POINTER},
  };
  for (const auto& c : unfitted) EXPECT_EQ(c.got, c.want) << c.name;

  // Constant columns: zero covariance and zero ridge; the fit fails and the state is unfitted
  // again. Also where the means round (centring leaves the same rounding in every row, which
  // is no spread) and where the rows are first reduced to 6 components.
  const int64_t wide_p = 12;
  // 20 rows allow 20 / 3 = 6 components, fewer than the 12 columns, so this matrix and its
  // constant partner take the reduced path.
  const auto wide = normal_matrix(n, wide_p, 12);
  std::vector<double> rounding_means, rounding_wide;
  for (int64_t i = 0; i < n; ++i) {
    rounding_means.insert(rounding_means.end(), {0.1, 298.15, 1.0 / 3.0});
    for (int64_t j = 0; j < wide_p; ++j) rounding_wide.push_back(0.1 * static_cast<double>(j + 1) + 1e4);
  }
  const struct {
    const char* name;
    const std::vector<double>* good;
    const std::vector<double>* constant;
    int64_t p;
  } constants[] = {
      {"2.0, no reduction", &X, &constant, p},
      {"means that round, no reduction", &X, &rounding_means, p},
      {"means that round, reduced", &wide, &rounding_wide, wide_p},
  };
  for (const auto& c : constants) {
    for (int32_t method : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + ", method " + std::to_string(method));
      State s = make_state(method);
      // The good fit gives the failing one something to clear; afterwards the flag must be 0 and
      // the cut NaN, as in a new state.
      ASSERT_EQ(qmx_filter_x_outlier_state_fit(s.get(), c.good->data(), n, c.p), QMX_STATUS_OK);
      EXPECT_EQ(qmx_filter_x_outlier_state_fit(s.get(), c.constant->data(), n, c.p), QMX_STATUS_NUMERICAL_FAILURE);
      EXPECT_EQ(qmx_filter_x_outlier_state_is_fitted(s.get()), 0);
      EXPECT_TRUE(std::isnan(s->cut));
    }
  }

  // Has to come before the next array, whose calls run as it is built and expect a fitted state of
  // width p.
  ASSERT_EQ(qmx_filter_x_outlier_state_fit(st.get(), X.data(), n, p), QMX_STATUS_OK);
  EXPECT_EQ(qmx_filter_x_outlier_state_is_fitted(st.get()), 1);
  // A null state counts as unfitted; this query returns a plain 0 or 1 and has no error status.
  EXPECT_EQ(qmx_filter_x_outlier_state_is_fitted(nullptr), 0);
  const Case fitted[] = {
      {"null state", qmx_filter_x_outlier_state_apply(nullptr, X.data(), n, p, m.data(), nullptr),
       QMX_STATUS_NULL_POINTER},
      {"null mask", qmx_filter_x_outlier_state_apply(st.get(), X.data(), n, p, nullptr, nullptr),
       QMX_STATUS_NULL_POINTER},
      {"negative rows", qmx_filter_x_outlier_state_apply(st.get(), X.data(), -1, p, m.data(), nullptr),
       QMX_STATUS_INVALID_ARGUMENT},
      {"other width", qmx_filter_x_outlier_state_apply(st.get(), X.data(), n, p + 1, m.data(), nullptr),
       QMX_STATUS_SHAPE_MISMATCH},
      {"null X", qmx_filter_x_outlier_state_apply(st.get(), nullptr, n, p, m.data(), nullptr),
       QMX_STATUS_NULL_POINTER},
  };
  for (const auto& c : fitted) EXPECT_EQ(c.got, c.want) << c.name;

  // With zero rows, null data is accepted. The 99 must be overwritten, the mask's 7 must survive,
  // and the removed fraction must be 0 instead of the NaN that 0 / 0 would give.
  stats.n_total = 99;
  Mask untouched(1, 7);
  EXPECT_EQ(qmx_filter_x_outlier_state_apply(st.get(), nullptr, 0, p, untouched.data(), &stats), QMX_STATUS_OK);
  EXPECT_EQ(untouched[0], 7);
  EXPECT_EQ(stats.n_total, 0);
  EXPECT_EQ(stats.removed_fraction, 0.0);
}

// Every allocation a fit or an apply makes can fail: 9, unfitted after a fit, and nothing
// written by an apply.
TEST(XOutlierFilter, AllocationFailure) {
  const int64_t n = 40, p = 6;
  const auto X = normal_matrix(n, p, 12);
  for (int32_t method = 0; method <= 5; ++method) {
    SCOPED_TRACE(method);
    State st = make_state(method, 2);
    int failures = 0;
    // Each pass lets one more allocation through, until a fit completes and ends the loop. The
    // bound must exceed the number of allocations in the largest fit, or the fitted check after
    // the loop fails. The one state is reused throughout, so a failed fit must also leave it fit
    // for another try.
    for (long after = 0; after < 3000; ++after) {
      qmx_status_t s;
      {
        // Limits the injected failure to the fit, so the assertions after it can allocate
        // normally.
        qmx::testing::FailAllocation fail(after);
        s = qmx_filter_x_outlier_state_fit(st.get(), X.data(), n, p);
      }
      if (s == QMX_STATUS_OK) break;
      ASSERT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << after;
      EXPECT_EQ(st->fitted, 0);
      ++failures;
    }
    EXPECT_GT(failures, 0);
    ASSERT_EQ(st->fitted, 1);
    Mask m(static_cast<size_t>(n), 7);
    {
      // Fails the very first allocation, so apply must make at least one for each method, even
      // with a fitted state.
      qmx::testing::FailAllocation fail(0);
      EXPECT_EQ(qmx_filter_x_outlier_state_apply(st.get(), X.data(), n, p, m.data(), nullptr),
                QMX_STATUS_OUT_OF_MEMORY);
    }
    // No 7 may have changed: apply must not write part of a mask and then report failure.
    EXPECT_EQ(m, Mask(static_cast<size_t>(n), 7));
  }
}

// --- C interface -------------------------------------------------------------------------

struct HandleDeleter {
  void operator()(qmx_filter_x_outlier_handle_t* h) const { qmx_outlier_detection_x_outlier_destroy(h); }
};
using Handle = std::unique_ptr<qmx_filter_x_outlier_handle_t, HandleDeleter>;

// As the creation check is not fatal, a failed create returns whatever pointer the call left, null
// by default.
Handle create(int32_t method) {
  qmx_filter_x_outlier_handle_t* h = nullptr;
  EXPECT_EQ(qmx_outlier_detection_x_outlier_create(&h, method, 0, 0.0, 0, 0.1, 3, 10, 32), QMX_STATUS_OK);
  return Handle(h);
}

TEST(XOutlierFilterCApi, CreateDestroy) {
  EXPECT_EQ(qmx_outlier_detection_x_outlier_create(nullptr, 0, 0, 0.0, 0, 0.1, 0, 0, 0), QMX_STATUS_NULL_POINTER);
  // A non-null start value that is never dereferenced: the null check after the refusal shows that
  // create clears the output.
  auto* h = reinterpret_cast<qmx_filter_x_outlier_handle_t*>(0x1);
  EXPECT_EQ(qmx_outlier_detection_x_outlier_create(&h, 9, 0, 0.0, 0, 0.1, 0, 0, 0), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(h, nullptr);
  {
    qmx::testing::FailAllocation fail(0);  // the state: reported like a refused parameter
    // The state factory returns only a pointer, null for refused parameters and for a failed
    // allocation alike, so create cannot tell the two apart.
    EXPECT_EQ(qmx_outlier_detection_x_outlier_create(&h, 0, 0, 0.0, 0, 0.1, 0, 0, 0), QMX_STATUS_INVALID_ARGUMENT);
  }
  {
    qmx::testing::FailAllocation fail(1);  // the handle
    EXPECT_EQ(qmx_outlier_detection_x_outlier_create(&h, 0, 0, 0.0, 0, 0.1, 0, 0, 0), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(h, nullptr);
  // Destroying null must do nothing, like free.
  qmx_outlier_detection_x_outlier_destroy(nullptr);
}

TEST(XOutlierFilterCApi, FitIsFittedApply) {
  const int64_t n = 50, p = 4;
  auto X = normal_matrix(n, p, 13);
  // Row 2 lies far out in all four columns. With divisor n a distance cannot pass sqrt(50 - 1) =
  // 7, however far the row; this one comes near that, well above the cut of about 3.3 for width 4.
  for (int64_t j = 0; j < p; ++j) X[static_cast<size_t>(2 * p + j)] = 30.0;
  Handle h = create(0);
  int32_t fitted = -1;
  ASSERT_EQ(qmx_outlier_detection_x_outlier_is_fitted(h.get(), &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 0);
  Mask m(static_cast<size_t>(n), 7);
  // Nonzero start values show that apply zeroes the stats even when it then refuses an unfitted
  // handle.
  qmx_filter_stats_t stats{9, 9, 9, 9.0};
  EXPECT_EQ(qmx_outlier_detection_x_outlier_apply(h.get(), view_of(X, n, p), m.data(), &stats), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(stats.n_total, 0);
  ASSERT_EQ(qmx_outlier_detection_x_outlier_fit(h.get(), view_of(X, n, p)), QMX_STATUS_OK);
  ASSERT_EQ(qmx_outlier_detection_x_outlier_is_fitted(h.get(), &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 1);
  ASSERT_EQ(qmx_outlier_detection_x_outlier_apply(h.get(), view_of(X, n, p), m.data(), &stats), QMX_STATUS_OK);
  EXPECT_EQ(m[2], 0);
  EXPECT_EQ(stats.n_total, n);
  // Ties the counts to the mask itself, so the stats cannot drift from what was written.
  EXPECT_EQ(stats.n_kept, filter_test::kept(m));
  EXPECT_EQ(stats.n_removed, n - stats.n_kept);
  EXPECT_DOUBLE_EQ(stats.removed_fraction, static_cast<double>(stats.n_removed) / n);
  EXPECT_EQ(qmx_outlier_detection_x_outlier_apply(h.get(), view_of(X, n, p - 1), m.data(), nullptr),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_outlier_detection_x_outlier_is_fitted(nullptr, &fitted), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_outlier_detection_x_outlier_is_fitted(h.get(), nullptr), QMX_STATUS_NULL_POINTER);
}

// The view tests in their order, for fit and apply alike; apply zeroes stats first.
TEST(XOutlierFilterCApi, ViewChecks) {
  const int64_t n = 12, p = 3;
  auto X = normal_matrix(n, p, 14);
  Handle h = create(2);
  // With a fitted handle, the apply calls below cannot fail for lack of a fit, so the status they
  // return comes from the view.
  ASSERT_EQ(qmx_outlier_detection_x_outlier_fit(h.get(), view_of(X, n, p)), QMX_STATUS_OK);
  struct Case {
    const char* name;
    qmx_matrix_view_t v;
    qmx_status_t want;
  };
  double* d = X.data();
  // Strides count elements, not bytes. The two strided views use n / 2 = 6 rows so that they stay
  // inside the 36 cells: the last cell of the column-stride view is 5 * 6 + 2 * 2 = 34.
  const Case cases[] = {
      {"bad dtype code", {d, n, p, p, 1, static_cast<qmx_dtype_t>(9), 0}, QMX_STATUS_INVALID_ARGUMENT},
      {"negative rows", {d, -1, p, p, 1, QMX_DTYPE_F64, 0}, QMX_STATUS_INVALID_ARGUMENT},
      {"negative stride", {d, n, p, -p, 1, QMX_DTYPE_F64, 0}, QMX_STATUS_STRIDE_INVALID},
      {"null data", {nullptr, n, p, p, 1, QMX_DTYPE_F64, 0}, QMX_STATUS_NULL_POINTER},
      {"f32", {d, n, p, p, 1, QMX_DTYPE_F32, 0}, QMX_STATUS_DTYPE_MISMATCH},
      {"column stride 2", {d, n / 2, p, 2 * p, 2, QMX_DTYPE_F64, 0}, QMX_STATUS_STRIDE_INVALID},
      {"padded rows", {d, n / 2, p, p + 1, 1, QMX_DTYPE_F64, 0}, QMX_STATUS_STRIDE_INVALID},
  };
  Mask m(static_cast<size_t>(n));
  for (const auto& c : cases) {
    qmx_filter_stats_t stats{1, 1, 1, 1.0};
    EXPECT_EQ(qmx_outlier_detection_x_outlier_apply(h.get(), c.v, m.data(), &stats), c.want) << c.name;
    EXPECT_EQ(stats.n_kept, 0) << c.name;
    // Fits go to a new handle, because a refused fit can clear a model and h must stay fitted for
    // the next case.
    Handle other = create(2);
    EXPECT_EQ(qmx_outlier_detection_x_outlier_fit(other.get(), c.v), c.want) << c.name;
  }
  EXPECT_EQ(qmx_outlier_detection_x_outlier_fit(nullptr, view_of(X, n, p)), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_outlier_detection_x_outlier_apply(nullptr, view_of(X, n, p), m.data(), nullptr),
            QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_outlier_detection_x_outlier_apply(h.get(), view_of(X, n, p), nullptr, nullptr),
            QMX_STATUS_NULL_POINTER);
  // An empty view is valid even without data: nothing to write, stats zero.
  EXPECT_EQ(qmx_outlier_detection_x_outlier_apply(h.get(), {nullptr, 0, p, p, 1, QMX_DTYPE_F64, 0}, m.data(), nullptr),
            QMX_STATUS_OK);
}

}  // namespace

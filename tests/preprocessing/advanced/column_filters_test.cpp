// Variance and correlation filters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "fixtures/advanced_filters.hpp"
#include "preprocessing/advanced/advanced_test_util.hpp"
#include "preprocessing/advanced/column_filters.hpp"

namespace {

namespace fx = fixtures::advanced_filters;
using advanced_test::Matrix;
using advanced_test::raw_view;
using advanced_test::view;
using Indices = std::vector<int64_t>;

// Each case goes straight to select_columns with hand-written scores, so the selection rule is
// pinned without a handle or a matrix. A positive top_k selects by rank; 0 and -1 both fall back
// to the threshold.
TEST(ColumnFilters, SelectionRule) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<double> scores;
    int32_t top_k;
    double threshold;
    Indices expected;
  };
  // The ranked results match a stable ascending sort whose last top_k entries are kept. Scores {5,
  // 1, 5, 3} order the columns as 1, 3, 0, 2, so top 2 gives {0, 2} and top 1 gives {2}. In
  // threshold mode {0.5, 0.0, 2.0, 0.5} against 0.5 leaves only column 2, because equality does
  // not pass.
  const Case cases[] = {
      {"tie at the cut keeps the higher index", {5, 1, 5, 3}, 2, 0.0, {0, 2}},
      {"top 1 of a tie", {5, 1, 5, 3}, 1, 0.0, {2}},
      {"listed by increasing score", {1, 3, 2}, 3, 0.0, {0, 2, 1}},
      {"top_k beyond the width keeps all", {1, 3, 2}, 10, 0.0, {0, 2, 1}},
      {"threshold is strict, in column order", {0.5, 0.0, 2.0, 0.5}, -1, 0.5, {2}},
      {"top_k 0 uses the threshold", {0.5, 0.0, 2.0}, 0, 0.1, {0, 2}},
      {"nothing above the threshold", {1, 2}, -1, 5.0, {}},
      {"NaN never passes a threshold", {nan, 1.0}, -1, -10.0, {1}},
      {"NaN ranks lowest", {nan, 1.0, 0.5}, 2, 0.0, {2, 1}},
      {"no columns", {}, 3, 0.0, {}},
  };
  for (const Case& c : cases) {
    // Vector equality checks order as well as membership, so a right set in the wrong order fails.
    EXPECT_EQ(qmx::pp::advanced::select_columns(c.scores, c.top_k, c.threshold), c.expected) << c.name;
  }
}

// scikit-learn VarianceThreshold().variances_ and |r_regression| (fixture script).
TEST(ColumnFilters, ScoresMatchScikitLearn) {
  const qmx_matrix_view_t X = view(fx::kX, fx::kRows, fx::kCols);
  // The first argument picks the score: false for variance, which needs no y and gets null, true
  // for absolute correlation with y.
  const auto var = qmx::pp::advanced::filter_scores(false, X, nullptr);
  advanced_test::expect_near_all(var, fx::kVarianceScores, fx::kCols, 1e-12, "variance");
  const auto corr = qmx::pp::advanced::filter_scores(true, X, fx::kY);
  advanced_test::expect_near_all(corr, fx::kCorrelationScores, fx::kCols, 1e-12, "correlation");
}

// Owns one handle for the length of a scope, so the destroy call runs even when a failed ASSERT
// leaves the test early. Copying is deleted because two owners would destroy the same handle
// twice.
struct Variance {
  qmx_filter_variance_handle_t* h = nullptr;
  Variance(double threshold, int top_k) {
    // EXPECT rather than ASSERT, since a fatal assertion returns from its function and cannot be
    // used in a constructor. A failed create is therefore recorded and the test body goes on.
    EXPECT_EQ(qmx_feature_selection_variance_create(&h, threshold, top_k), QMX_STATUS_OK);
  }
  ~Variance() { qmx_feature_selection_variance_destroy(h); }
  Variance(const Variance&) = delete;
  Variance& operator=(const Variance&) = delete;
};
// Same ownership rule as Variance, for the correlation handle type.
struct Correlation {
  qmx_filter_correlation_handle_t* h = nullptr;
  Correlation(double threshold, int top_k) {
    EXPECT_EQ(qmx_feature_selection_correlation_create(&h, threshold, top_k), QMX_STATUS_OK);
  }
  ~Correlation() { qmx_feature_selection_correlation_destroy(h); }
  Correlation(const Correlation&) = delete;
  Correlation& operator=(const Correlation&) = delete;
};

// The transform copies the kept columns of every row, in selection order.
Matrix expected_copy(const double* x, int64_t rows, int64_t cols, const Indices& keep) {
  Matrix out;
  for (int64_t i = 0; i < rows; ++i) {
    // Input is row-major and output follows the order of keep, not column order: with 3 columns
    // and keep {2, 1}, row 1 contributes x[5] and then x[4].
    for (int64_t j : keep) out.push_back(x[i * cols + j]);
  }
  return out;
}

// Runs both filters through the C interface and checks that three views of one fit agree: the
// selected indices, the reported width and the transformed matrix. Fit has to come first, because
// the other calls depend on its selection.
TEST(ColumnFilters, SelectionsAndTransforms) {
  const qmx_matrix_view_t X = view(fx::kX, fx::kRows, fx::kCols);
  struct Case {
    const char* name;
    bool correlation;
    double threshold;
    int top_k;
    Indices expected;
  };
  const Case cases[] = {
      {"variance top 4", false, 0.0, 4, Indices(std::begin(fx::kVarianceTop4), std::end(fx::kVarianceTop4))},
      {"variance threshold", false, fx::kVarianceThreshold, -1,
       Indices(std::begin(fx::kVarianceAboveThreshold), std::end(fx::kVarianceAboveThreshold))},
      {"correlation top 3", true, 0.0, 3, Indices(std::begin(fx::kCorrelationTop3), std::end(fx::kCorrelationTop3))},
      {"correlation threshold", true, fx::kCorrelationThreshold, -1,
       Indices(std::begin(fx::kCorrelationAboveThreshold), std::end(fx::kCorrelationAboveThreshold))},
  };
  for (const Case& c : cases) {
    Indices got;
    // Starts at a value no width can have, so a call that returns OK without writing it is caught
    // below.
    int64_t width = -1;
    // Sized from the expected selection, not the fitted one, so a filter that keeps another number
    // of columns is rejected by transform for its shape.
    Matrix out(static_cast<size_t>(fx::kRows) * c.expected.size(), -1.0);
    const qmx_matrix_view_t o = view(out, fx::kRows, static_cast<int64_t>(c.expected.size()));
    if (c.correlation) {
      Correlation f(c.threshold, c.top_k);
      ASSERT_EQ(qmx_feature_selection_correlation_fit(f.h, X, fx::kY, fx::kRows), QMX_STATUS_OK) << c.name;
      ASSERT_EQ(qmx::pp::advanced::correlation_filter_selected(f.h, got), QMX_STATUS_OK) << c.name;
      ASSERT_EQ(qmx_feature_selection_correlation_output_cols(f.h, &width), QMX_STATUS_OK) << c.name;
      ASSERT_EQ(qmx_feature_selection_correlation_transform(f.h, X, o), QMX_STATUS_OK) << c.name;
    } else {
      Variance f(c.threshold, c.top_k);
      ASSERT_EQ(qmx_feature_selection_variance_fit(f.h, X), QMX_STATUS_OK) << c.name;
      ASSERT_EQ(qmx::pp::advanced::variance_filter_selected(f.h, got), QMX_STATUS_OK) << c.name;
      ASSERT_EQ(qmx_feature_selection_variance_output_cols(f.h, &width), QMX_STATUS_OK) << c.name;
      ASSERT_EQ(qmx_feature_selection_variance_transform(f.h, X, o), QMX_STATUS_OK) << c.name;
    }
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(width, static_cast<int64_t>(c.expected.size())) << c.name;
    // Exact comparison is right here: the transform copies values and does no arithmetic on them.
    EXPECT_EQ(out, expected_copy(fx::kX, fx::kRows, fx::kCols, c.expected)) << c.name;
  }
}

TEST(ColumnFilters, EdgeCases) {
  // A constant column has variance 0, which the default threshold does not exceed.
  const Matrix x = {1.0, 5.0, 2.0, 3.0, 5.0, 0.0, 2.0, 5.0, 1.0};
  // Read by rows, column 1 is 5, 5, 5, while columns 0 and 2 hold 1, 3, 2 and 2, 0, 1 and so have
  // positive variance.
  Variance v(0.0, -1);
  ASSERT_EQ(qmx_feature_selection_variance_fit(v.h, view(x, 3, 3)), QMX_STATUS_OK);
  Indices got;
  ASSERT_EQ(qmx::pp::advanced::variance_filter_selected(v.h, got), QMX_STATUS_OK);
  EXPECT_EQ(got, (Indices{0, 2}));

  // A constant y scores every column 0; the defaults keep nothing and accept a 0-wide out.
  const double flat_y[] = {2.0, 2.0, 2.0};
  Correlation c(0.0, -1);
  ASSERT_EQ(qmx_feature_selection_correlation_fit(c.h, view(x, 3, 3), flat_y, 3), QMX_STATUS_OK);
  int64_t width = -1;
  ASSERT_EQ(qmx_feature_selection_correlation_output_cols(c.h, &width), QMX_STATUS_OK);
  EXPECT_EQ(width, 0);
  // Null data is accepted for this view because it has no columns and so no elements.
  EXPECT_EQ(qmx_feature_selection_correlation_transform(c.h, view(x, 3, 3), raw_view(nullptr, 3, 0, 1, 1, 1)),
            QMX_STATUS_OK);

  // The sign of the correlation is dropped.
  const Matrix sx = {2.0, 4.0, 4.0, 3.0, 6.0, 2.0, 8.0, 1.0};
  // Column 0 is 2y and column 1 is 5 - y, giving correlations of +1 and -1, which must both score
  // 1.
  const double y[] = {1.0, 2.0, 3.0, 4.0};
  const auto scores = qmx::pp::advanced::filter_scores(true, view(sx, 4, 2), y);
  EXPECT_NEAR(scores[0], 1.0, 1e-15);
  EXPECT_NEAR(scores[1], 1.0, 1e-15);

  // Variance of no rows is 0/0; correlation of no rows scores 0.
  const auto empty_var = qmx::pp::advanced::filter_scores(false, raw_view(nullptr, 0, 2, 2, 1, 1), nullptr);
  // NaN compares unequal even to itself, so isnan is needed. Under the selection rule such a
  // column never passes a threshold.
  EXPECT_TRUE(std::isnan(empty_var[0]));
  const auto empty_corr = qmx::pp::advanced::filter_scores(true, raw_view(nullptr, 0, 2, 2, 1, 1), y);
  EXPECT_EQ(empty_corr, (std::vector<double>{0.0, 0.0}));
}

// A constant column whose mean is not a double centres to the rounding of its mean, not to
// zero; it still scores exactly 0 in both filters, as does every column against a y that is
// constant in the same way.
TEST(ColumnFilters, ConstantOnceCentredScoresZero) {
  const double y[] = {0.3, 1.7, 0.2, 2.9, 1.1, 0.4, 2.2};
  // 0.5 and 42.0 are exact in binary and act as controls; the other levels are rounded when
  // stored.
  for (const double level : {298.15, 0.1, 101.325, 7.5e-3, 0.3, 0.5, 42.0}) {
    SCOPED_TRACE(level);
    Matrix x(7 * 2);
    for (int i = 0; i < 7; ++i) {
      // Column 0 varies with i and is the counterpart to the constant column: its scores must stay
      // positive, so zeroing everything would not pass.
      x[static_cast<size_t>(2 * i)] = 0.1 * i * i - 0.3 * i;
      x[static_cast<size_t>(2 * i + 1)] = level;
    }
    const auto var = qmx::pp::advanced::filter_scores(false, view(x, 7, 2), nullptr);
    const auto corr = qmx::pp::advanced::filter_scores(true, view(x, 7, 2), y);
    EXPECT_GT(var[0], 0.0);
    EXPECT_GT(corr[0], 0.0);
    // The zero must be exact, because the threshold is strict and a residue of any size would pass
    // a threshold of 0. In a correlation, a residue divided by its own norm could even give a
    // large score.
    EXPECT_EQ(var[1], 0.0);
    EXPECT_EQ(corr[1], 0.0);
    // This y equals column 1 value for value, so leftover rounding in both would look like a
    // perfect correlation instead of 0.
    const std::vector<double> flat(7, level);
    EXPECT_EQ(qmx::pp::advanced::filter_scores(true, view(x, 7, 2), flat.data()), (std::vector<double>{0.0, 0.0}));
  }
}

TEST(ColumnFilters, Statuses) {
  const Matrix x = {1.0, 5.0, 2.0, 3.0, 6.0, 0.0, 2.0, 4.0, 1.0, 0.0, 1.0, 7.0};  // 4 x 3
  const double y[] = {1.0, 2.0, 3.0, 4.0};
  Correlation c(0.0, 2);
  Variance v(0.0, 2);
  Indices got;
  int64_t width = -1;
  // These checks must run before the fit further down. A null handle counts as not fitted for the
  // queries, whereas fit and transform report it as a null pointer.
  EXPECT_EQ(qmx::pp::advanced::correlation_filter_selected(c.h, got), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx::pp::advanced::variance_filter_selected(nullptr, got), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx_feature_selection_variance_output_cols(v.h, &width), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx_feature_selection_variance_output_cols(nullptr, &width), QMX_STATUS_NOT_FITTED);
  // v is still unfitted here, so this also shows that the null output pointer is reported ahead of
  // the missing fit.
  EXPECT_EQ(qmx_feature_selection_variance_output_cols(v.h, nullptr), QMX_STATUS_NULL_POINTER);

  struct Case {
    const char* name;
    qmx_matrix_view_t X;
    const double* y;
    int64_t n_y;
    qmx_status_t expected;
  };
  // The first case is wrong in both X and y, and the dtype status shows that X is checked first. A
  // null y is a shape mismatch even when its stated length matches the rows.
  const Case fits[] = {
      {"X f32 before y", raw_view(const_cast<double*>(x.data()), 4, 3, 3, 1, 2), nullptr, 0,
       QMX_STATUS_DTYPE_MISMATCH},
      {"y null", view(x, 4, 3), nullptr, 4, QMX_STATUS_SHAPE_MISMATCH},
      {"y of another length", view(x, 4, 3), y, 3, QMX_STATUS_SHAPE_MISMATCH},
  };
  for (const Case& f : fits) {
    EXPECT_EQ(qmx_feature_selection_correlation_fit(c.h, f.X, f.y, f.n_y), f.expected) << f.name;
  }
  EXPECT_EQ(qmx_feature_selection_correlation_fit(nullptr, view(x, 4, 3), y, 4), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_feature_selection_variance_fit(nullptr, view(x, 4, 3)), QMX_STATUS_NULL_POINTER);

  // The handle is still usable after the rejected fits. With top_k 2 it keeps 2 of the 3 columns,
  // so the one valid output for this X is 4 x 2, the 8 values of out.
  ASSERT_EQ(qmx_feature_selection_correlation_fit(c.h, view(x, 4, 3), y, 4), QMX_STATUS_OK);
  Matrix out(8, -1.0);
  // Reuses Case for its name, X and status; y and n_y play no part in a transform.
  const Case transforms[] = {
      {"X width differs", view(x, 4, 2), nullptr, 0, QMX_STATUS_SHAPE_MISMATCH},
      {"X invalid", raw_view(nullptr, 4, 3, 3, 1, 1), nullptr, 0, QMX_STATUS_NULL_POINTER},
  };
  for (const Case& t : transforms) {
    EXPECT_EQ(qmx_feature_selection_correlation_transform(c.h, t.X, view(out, 4, 2)), t.expected) << t.name;
  }
  // The view describes 12 values over a buffer of 8, so the shape has to be rejected before
  // anything is written. The next call has the right width but one row too few.
  EXPECT_EQ(qmx_feature_selection_correlation_transform(c.h, view(x, 4, 3), view(out, 4, 3)),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_feature_selection_correlation_transform(c.h, view(x, 4, 3), view(out, 3, 2)),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_feature_selection_correlation_transform(c.h, view(x, 4, 3), raw_view(out.data(), 4, 2, 2, 1, 2)),
            QMX_STATUS_DTYPE_MISMATCH);
  EXPECT_EQ(qmx_feature_selection_correlation_transform(nullptr, view(x, 4, 3), view(out, 4, 2)),
            QMX_STATUS_NULL_POINTER);
  // Ends with a valid call on the same handle, showing that the failed transforms did not disturb
  // the fitted selection.
  EXPECT_EQ(qmx_feature_selection_correlation_transform(c.h, view(x, 4, 3), view(out, 4, 2)), QMX_STATUS_OK);
}

}  // namespace

// WVC-PLS and its thresholded form: the scores of the method's formula on scikit-learn's
// PLS of the autoscaled X, normalisation, zero columns, the thresholds at their edges, the
// checks in order, the collapse failures and data near the ends of the doubles.
#include "selection/wvc_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "selection/single_fit_test_support.hpp"
#include "support/scaled_answers.hpp"

namespace {

using namespace selection_test;
using qmx::core::select_by_wvc;
using qmx::core::select_by_wvc_threshold;
using qmx::core::WvcSelectionResult;
using qmx::core::WvcThresholdSelectionResult;
using namespace single_fit_refs;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void expect_reset(const WvcSelectionResult& r, const std::string& what) {
  EXPECT_TRUE(r.n_features == 0 && r.n_targets == 0 && r.n_components == 0 && r.top_k == 0 && r.normalize == 0) << what;
  EXPECT_TRUE(r.weights_w.empty() && r.loadings_p.empty() && r.y_loadings_q.empty() && r.wvc_scores.empty() &&
              r.final_scores.empty() && r.selected_indices.empty())
      << what;
}

void expect_reset(const WvcThresholdSelectionResult& r, const std::string& what) {
  EXPECT_TRUE(r.n_features == 0 && r.n_targets == 0 && r.n_components == 0 && r.min_selected == 0 && r.normalize == 0 &&
              r.score_threshold == 0.0 && r.threshold_factor == 0.0 && r.mean_score == 0.0 &&
              r.effective_threshold == 0.0)
      << what;
  EXPECT_TRUE(r.final_scores.empty() && r.ranked_indices.empty() && r.selected_indices.empty()) << what;
}

struct WvcData {
  qmx_matrix_view_t X = rowmajor(kWvcX, kWvcN, kWvcP);
  qmx_matrix_view_t Y = rowmajor(kWvcY, kWvcN, 1);
};

// NumPy evaluation of the score formula on scikit-learn PLSRegression(4, scale=False)
// fitted to the autoscaled X (gen_single_fit_selection_refs.py): x_weights_ signed so that
// each column's largest magnitude is positive, x_scores_, x_loadings_ and y_loadings_
// flipped with them. y is not centred here, which changes nothing but rounding.
TEST(SelectByWvc, MatchesScikitLearnFormula) {
  const WvcData d;
  const size_t pa = kWvcP * kWvcComponents;
  for (const bool normalize : {false, true}) {
    const char* what = normalize ? "normalized" : "raw";
    Context ctx;
    ctx.set_error("stale");
    WvcSelectionResult out;
    ASSERT_EQ(select_by_wvc(ctx, d.X, d.Y, kWvcComponents, kWvcP, normalize, out), QMX_STATUS_OK) << ctx.error;
    EXPECT_STREQ(ctx.error, "") << what;
    EXPECT_EQ(out.n_features, kWvcP) << what;
    EXPECT_EQ(out.n_targets, 1) << what;
    EXPECT_EQ(out.n_components, kWvcComponents) << what;
    EXPECT_EQ(out.top_k, kWvcP) << what;
    EXPECT_EQ(out.normalize, normalize ? 1 : 0) << what;
    pls_test::expect_close(out.weights_w, kWvcWeights, pa, 1e-10, "weights");
    pls_test::expect_close(out.loadings_p, kWvcLoadings, pa, 1e-10, "loadings");
    pls_test::expect_close(out.y_loadings_q, kWvcYLoadings, kWvcComponents, 1e-10, "y loadings");
    pls_test::expect_close(out.wvc_scores, normalize ? kWvcNormalizedScores : kWvcScores, pa, 1e-10, what);
    ASSERT_EQ(out.final_scores.size(), static_cast<size_t>(kWvcP));
    for (int j = 0; j < kWvcP; ++j) EXPECT_EQ(out.final_scores[j], out.wvc_scores[j * kWvcComponents + 3]) << what;
    const int64_t* ranking = normalize ? kWvcNormalizedRanking : kWvcRanking;
    EXPECT_EQ(out.selected_indices, std::vector<int64_t>(ranking, ranking + kWvcP)) << what;
  }
}

// Normalised, every component's largest score is exactly 1; top_k keeps the best first;
// n_components = p - 1 is the largest accepted.
TEST(SelectByWvc, NormalizeAndTopK) {
  const WvcData d;
  Context ctx;
  WvcSelectionResult out;
  ASSERT_EQ(select_by_wvc(ctx, d.X, d.Y, kWvcP - 1, 1, true, out), QMX_STATUS_OK) << ctx.error;
  ASSERT_EQ(select_by_wvc(ctx, d.X, d.Y, 3, 4, true, out), QMX_STATUS_OK) << ctx.error;
  for (int c = 0; c < 3; ++c) {
    double largest = 0.0;
    for (int j = 0; j < kWvcP; ++j) largest = std::max(largest, out.wvc_scores[j * 3 + c]);
    EXPECT_EQ(largest, 1.0) << "component " << c;
  }
  EXPECT_EQ(out.selected_indices.size(), 4u);
  for (size_t r = 1; r < out.selected_indices.size(); ++r) {
    EXPECT_GE(out.final_scores[out.selected_indices[r - 1]], out.final_scores[out.selected_indices[r]]);
  }
}

// A column of zeros keeps deviation 1, gets weight 0 in every component and scores 0; its
// equal with another zero column ranks by index. A constant column whose mean rounds (0.1,
// in any units) has a spread within the rounding of its centring: it is divided by its own
// unit, not autoscaled into unit spread, so it scores about 0 too and leaves the other
// features' scores as the zero columns do.
TEST(SelectByWvc, ConstantColumnsScoreZero) {
  const int64_t p = kWvcP + 2;
  const int a = 4;
  const auto run = [&](double first, double second, WvcSelectionResult& out) {
    std::vector<double> x(static_cast<size_t>(kWvcN * p));
    for (int i = 0; i < kWvcN; ++i) {
      for (int j = 0; j < kWvcP; ++j) x[i * p + j + (j >= 3 ? 1 : 0) + (j >= 7 ? 1 : 0)] = kWvcX[i * kWvcP + j];
      x[i * p + 3] = first;
      x[i * p + 8] = second;
    }
    Context ctx;
    ASSERT_EQ(
        select_by_wvc(ctx, rowmajor(x.data(), kWvcN, p), rowmajor(kWvcY, kWvcN, 1), a, static_cast<int>(p), false, out),
        QMX_STATUS_OK)
        << ctx.error;
  };
  WvcSelectionResult zeros;
  run(0.0, 0.0, zeros);
  for (const int64_t zero : {3, 8}) {
    for (int c = 0; c < a; ++c) {
      EXPECT_EQ(zeros.weights_w[zero * a + c], 0.0) << zero << " component " << c;
      EXPECT_EQ(zeros.wvc_scores[zero * a + c], 0.0) << zero << " component " << c;
    }
  }
  EXPECT_EQ(std::vector<int64_t>(zeros.selected_indices.end() - 2, zeros.selected_indices.end()),
            (std::vector<int64_t>{3, 8}));
  const struct {
    double first, second;
  } constants[] = {{0.1, 0.0}, {0.0, 0.1}, {std::ldexp(0.1, 40), std::ldexp(0.1, -40)}};
  for (const auto& c : constants) {
    WvcSelectionResult out;
    run(c.first, c.second, out);
    for (int64_t j = 0; j < p; ++j) {
      const double want = zeros.final_scores[j];
      EXPECT_NEAR(out.final_scores[j], want, 1e-12) << "feature " << j << " beside " << c.first << ", " << c.second;
    }
    EXPECT_EQ(std::vector<int64_t>(out.selected_indices.begin(), out.selected_indices.end() - 2),
              std::vector<int64_t>(zeros.selected_indices.begin(), zeros.selected_indices.end() - 2))
        << c.first << ", " << c.second;
  }
}

// Thresholded form: both parameters 0 keep every feature in rank order; a threshold
// above every score keeps exactly min_selected best; a factor on the mean wins only when
// its product is strictly greater.
TEST(SelectByWvcThreshold, ThresholdsAndTopUp) {
  const WvcData d;
  Context ctx;
  WvcSelectionResult inner;
  ASSERT_EQ(select_by_wvc(ctx, d.X, d.Y, 3, kWvcP, false, inner), QMX_STATUS_OK);
  double sum = 0.0;
  for (const double v : inner.final_scores) sum += v;
  const double mean = sum / kWvcP;
  const auto reaching = [&](double t) {
    std::vector<int64_t> kept;
    for (const int64_t j : inner.selected_indices) {
      if (inner.final_scores[j] >= t) kept.push_back(j);
    }
    return kept;
  };
  struct Case {
    const char* name;
    double score_threshold, factor;
    int min_selected;
    double effective;
    std::vector<int64_t> selected;
  };
  const std::vector<int64_t>& ranked = inner.selected_indices;
  const Case cases[] = {
      {"both 0: everything in rank order", 0.0, 0.0, 1, 0.0, ranked},
      {"above every score: min_selected best", 1e6, 0.0, 4, 1e6, {ranked.begin(), ranked.begin() + 4}},
      {"the mean times 1.0", 0.5 * mean, 1.0, 1, mean, reaching(mean)},
      {"the fixed value above the scaled mean", 2.0 * mean, 1.0, 1, 2.0 * mean, reaching(2.0 * mean)},
      {"equal products keep the fixed value", mean * 1.5, 1.5, 1, mean * 1.5, reaching(mean * 1.5)},
  };
  for (const Case& c : cases) {
    WvcThresholdSelectionResult out;
    ASSERT_EQ(select_by_wvc_threshold(ctx, d.X, d.Y, 3, false, c.score_threshold, c.factor, c.min_selected, out),
              QMX_STATUS_OK)
        << c.name << ": " << ctx.error;
    EXPECT_STREQ(ctx.error, "") << c.name;
    EXPECT_EQ(out.n_features, kWvcP) << c.name;
    EXPECT_EQ(out.n_targets, 1) << c.name;
    EXPECT_EQ(out.n_components, 3) << c.name;
    EXPECT_EQ(out.min_selected, c.min_selected) << c.name;
    EXPECT_EQ(out.score_threshold, c.score_threshold) << c.name;
    EXPECT_EQ(out.threshold_factor, c.factor) << c.name;
    EXPECT_EQ(out.mean_score, mean) << c.name;
    EXPECT_EQ(out.effective_threshold, c.effective) << c.name;
    EXPECT_EQ(out.final_scores, inner.final_scores) << c.name;
    EXPECT_EQ(out.ranked_indices, ranked) << c.name;
    EXPECT_EQ(out.selected_indices, c.selected) << c.name;
  }
}

// The collapse texts: y of zeros leaves no covariance; neither does a constant y, whose
// covariance with the centred X is only the rounding of the centring, whatever y's unit.
// A small y that varies is no collapse: it gives the scores of y itself.
TEST(SelectByWvc, CollapsedFits) {
  std::vector<double> zeros(kWvcN, 0.0), constant(kWvcN, 0.7), constant_small(kWvcN, std::ldexp(0.7, -40));
  const struct {
    const std::vector<double>* y;
    const char* message;
  } cases[] = {{&zeros, "WVC-PLS covariance vector collapsed"},
               {&constant, "WVC-PLS covariance vector collapsed"},
               {&constant_small, "WVC-PLS covariance vector collapsed"}};
  for (const auto& c : cases) {
    Context ctx;
    WvcSelectionResult out;
    out.top_k = 3;
    EXPECT_EQ(select_by_wvc(ctx, rowmajor(kWvcX, kWvcN, kWvcP), rowmajor(c.y->data(), kWvcN, 1), 2, 3, false, out),
              QMX_STATUS_INVALID_ARGUMENT)
        << c.message;
    EXPECT_STREQ(ctx.error, c.message);
    expect_reset(out, c.message);
  }
  WvcSelectionResult base;
  Context ctx;
  ASSERT_EQ(select_by_wvc(ctx, rowmajor(kWvcX, kWvcN, kWvcP), rowmajor(kWvcY, kWvcN, 1), 2, 3, false, base),
            QMX_STATUS_OK);
  for (const double scale : {1e-10, 0x1p-40}) {
    std::vector<double> small(kWvcY, kWvcY + kWvcN);
    for (double& v : small) v *= scale;
    WvcSelectionResult out;
    ASSERT_EQ(select_by_wvc(ctx, rowmajor(kWvcX, kWvcN, kWvcP), rowmajor(small.data(), kWvcN, 1), 2, 3, false, out),
              QMX_STATUS_OK)
        << scale << ": " << ctx.error;
    EXPECT_EQ(out.selected_indices, base.selected_indices) << scale;
    if (scale == 0x1p-40) {
      EXPECT_EQ(out.final_scores, base.final_scores);
    }
  }
}

struct Request {
  std::vector<double> x = std::vector<double>(kWvcX, kWvcX + kWvcN * kWvcP);
  std::vector<double> y = std::vector<double>(kWvcY, kWvcY + kWvcN);
  qmx_matrix_view_t X = rowmajor(x.data(), kWvcN, kWvcP);
  qmx_matrix_view_t Y = rowmajor(y.data(), kWvcN, 1);
  int n_components = 2, top_k = 3, min_selected = 2;
  double score_threshold = 0.1, factor = 1.0;
};

using Case = CheckCase<Request>;

// The request checks both forms share, then each form's own, then the copies.
const Case kSharedCases[] = {
    {"X stride", [](Request& r) { r.X.col_stride = 0; }, QMX_STATUS_STRIDE_INVALID,
     "X matrix view is invalid: stride invalid"},
    {"Y dtype", [](Request& r) { r.Y.dtype = QMX_DTYPE_I32; }, QMX_STATUS_DTYPE_MISMATCH, "Y dtype must be f64 or f32"},
    {"two Y columns", [](Request& r) { r.Y = rowmajor(r.y.data(), 12, 2); }, QMX_STATUS_INVALID_ARGUMENT,
     "WVC-PLS requires at least 2 rows, 2 X columns and one numeric Y column"},
    {"one X row before the row check", [](Request& r) { r.X.rows = 1; }, QMX_STATUS_INVALID_ARGUMENT,
     "WVC-PLS requires at least 2 rows, 2 X columns and one numeric Y column"},
    {"one X column", [](Request& r) { r.X.cols = 1; }, QMX_STATUS_INVALID_ARGUMENT,
     "WVC-PLS requires at least 2 rows, 2 X columns and one numeric Y column"},
    {"25 vs 24 rows", [](Request& r) { r.Y.rows = 24; }, QMX_STATUS_SHAPE_MISMATCH,
     "X rows (25) must match Y rows (24)"},
    {"n_components 0", [](Request& r) { r.n_components = 0; }, QMX_STATUS_INVALID_ARGUMENT,
     "n_components must be in [1, 10); got 0"},
    {"n_components p", [](Request& r) { r.n_components = 10; }, QMX_STATUS_INVALID_ARGUMENT,
     "n_components must be in [1, 10); got 10"},
    {"2^31 columns", [](Request& r) { r.X = unread_view(25, int64_t{1} << 31); }, QMX_STATUS_INVALID_ARGUMENT,
     "WVC-PLS dimensions exceed int32 result storage"},
    {"NaN in X", [](Request& r) { r.x[37] = kNaN; }, QMX_STATUS_INVALID_ARGUMENT, "X contains NaN or Inf"},
    {"Inf in Y", [](Request& r) { r.y[5] = -std::numeric_limits<double>::infinity(); }, QMX_STATUS_INVALID_ARGUMENT,
     "Y contains NaN or Inf"},
};

TEST(SelectByWvc, ChecksInOrder) {
  std::vector<Case> cases(std::begin(kSharedCases), std::end(kSharedCases));
  const Case own[] = {
      {"top_k 0", [](Request& r) { r.top_k = 0; }, QMX_STATUS_INVALID_ARGUMENT, "top_k must be in [1, 10]; got 0"},
      {"top_k p + 1", [](Request& r) { r.top_k = 11; }, QMX_STATUS_INVALID_ARGUMENT,
       "top_k must be in [1, 10]; got 11"},
      {"top_k 0 before the storage check",
       [](Request& r) {
         r.top_k = 0;
         r.X = unread_view(25, int64_t{1} << 31);
       },
       QMX_STATUS_INVALID_ARGUMENT, "top_k must be in [1, 2147483648]; got 0"},
  };
  // The top_k check stands after the component check and before the storage check.
  cases.insert(cases.begin() + 8, std::begin(own), std::end(own));
  run_check_cases(cases, [](Request& r, Context& ctx, const std::string& name) {
    WvcSelectionResult out;
    out.normalize = 1;
    const qmx_status_t s = select_by_wvc(ctx, r.X, r.Y, r.n_components, r.top_k, true, out);
    expect_reset(out, name);
    return s;
  });
}

TEST(SelectByWvcThreshold, ChecksInOrder) {
  std::vector<Case> cases(std::begin(kSharedCases), std::end(kSharedCases));
  const Case own[] = {
      {"negative score threshold before the factor",
       [](Request& r) {
         r.score_threshold = -1.0;
         r.factor = kNaN;
       },
       QMX_STATUS_INVALID_ARGUMENT, "WVC threshold score_threshold must be finite and non-negative"},
      {"NaN score threshold", [](Request& r) { r.score_threshold = kNaN; }, QMX_STATUS_INVALID_ARGUMENT,
       "WVC threshold score_threshold must be finite and non-negative"},
      {"infinite factor", [](Request& r) { r.factor = std::numeric_limits<double>::infinity(); },
       QMX_STATUS_INVALID_ARGUMENT, "WVC threshold_factor must be finite and non-negative"},
      {"negative factor", [](Request& r) { r.factor = -0.5; }, QMX_STATUS_INVALID_ARGUMENT,
       "WVC threshold_factor must be finite and non-negative"},
      {"min_selected 0", [](Request& r) { r.min_selected = 0; }, QMX_STATUS_INVALID_ARGUMENT,
       "min_selected must be in [1, 10]; got 0"},
      {"min_selected p + 1", [](Request& r) { r.min_selected = 11; }, QMX_STATUS_INVALID_ARGUMENT,
       "min_selected must be in [1, 10]; got 11"},
  };
  // The copies come after the form's own checks.
  cases.insert(cases.end() - 2, std::begin(own), std::end(own));
  run_check_cases(cases, [](Request& r, Context& ctx, const std::string& name) {
    WvcThresholdSelectionResult out;
    out.mean_score = 1.0;
    const qmx_status_t s =
        select_by_wvc_threshold(ctx, r.X, r.Y, r.n_components, true, r.score_threshold, r.factor, r.min_selected, out);
    expect_reset(out, name);
    return s;
  });
}

// The test spectra with X, y or both near the ends of the doubles, through the C entries:
// the autoscaling's squares and the denominator (degree 4 in y) used to leave the normal
// range there, and the selection refused valid data with 1 ("collapsed") or picked other
// features with 0. Now the scores and the selection are those of the data as they are, bit
// for bit at powers of two, within rounding at other factors, and the y loadings come in
// y's units; y loadings below the normal doubles (y of subnormal values) are refused with 7,
// by both forms.
// A constant y still leaves no covariance in any units.
TEST(SelectByWvc, DataNearTheEndsOfTheDoubles) {
  const units_rows::Data& d = units_rows::small_set();
  qmx_context_s* ctx = nullptr;
  ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
  const auto select = [&](bool threshold, double cx, double cy, const std::vector<double>& y) {
    std::vector<double> X = d.X, Y = y;
    for (double& v : X) v *= cx;
    for (double& v : Y) v *= cy;
    const qmx_matrix_view_t vX = rowmajor(X.data(), d.n, d.p), vY = rowmajor(Y.data(), d.n, 1);
    qmx_method_result_s* result = nullptr;
    const qmx_status_t s = threshold
                               ? qmx_feature_selection_wvc_threshold_select(ctx, &vX, &vY, 2, 1, 0.0, 1.0, 3, &result)
                               : qmx_feature_selection_wvc_select(ctx, &vX, &vY, 2, 5, 1, &result);
    return scaled_answers::outcome(ctx, s, result);
  };
  const std::vector<double> constant(static_cast<size_t>(d.n), 0.7);
  for (const bool threshold : {false, true}) {
    SCOPED_TRACE(threshold ? "thresholded" : "top 5");
    const units_rows::Outcome base = select(threshold, 1.0, 1.0, d.y);
    ASSERT_EQ(base.status, QMX_STATUS_OK) << base.message;
    for (const bool powers : {true, false}) {
      const std::vector<scaled_answers::Factor> factors =
          powers ? scaled_answers::far_powers_of_two() : scaled_answers::far_factors();
      for (const scaled_answers::Factor& f : factors) {
        const units_rows::Outcome got = select(threshold, f.x, f.y, d.y);
        ASSERT_EQ(got.status, QMX_STATUS_OK) << f.label << ": " << got.message;
        scaled_answers::expect_scaled(base, got, f, {{"y_loadings_q", 0, 1}}, powers ? 0.0 : 1e-12);
        const units_rows::Outcome flat = select(threshold, f.x, f.y, constant);
        EXPECT_EQ(flat.status, QMX_STATUS_INVALID_ARGUMENT) << f.label;
        EXPECT_EQ(flat.message, "WVC-PLS covariance vector collapsed") << f.label;
      }
    }
    // The thresholded form passes on what its inner selection answers.
    const units_rows::Outcome subnormal = select(threshold, 1.0, 1e-310, d.y);
    EXPECT_EQ(subnormal.status, QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_EQ(subnormal.message, "WVC-PLS y loadings leave the range of normal doubles in the units of y");
  }
  qmx_context_destroy(ctx);
}

}  // namespace

// Classification figures of merit. Reference values: scikit-learn's accuracy_score,
// balanced_accuracy_score, precision/recall/f1 (binary, micro, macro, per class),
// matthews_corrcoef, roc_auc_score (binary, and one-versus-rest with row-normalised scores),
// confusion_matrix and calibration_curve (tests/fixtures/gen_metrics.py).
#include "sampling/classification_metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "fixtures/metrics_refs.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace refs = fixtures::metrics_refs;
using qmx::core::BinaryCalibrationCurve;
using qmx::core::BinaryClassificationMetrics;
using qmx::core::compute_binary_calibration_curve;
using qmx::core::compute_binary_classification_metrics;
using qmx::core::compute_multiclass_classification_metrics;
using qmx::core::Context;
using qmx::core::MulticlassClassificationMetrics;

// Serves as a bad label, a bad score and a bad threshold. NaN compares unequal to itself, so the
// first is_default has to test for it with std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Only the specialisations below have a body, so view_of over an element type without one fails at
// link time instead of producing a view with a wrong type tag.
template <class T>
qmx_dtype_t dtype_of();
template <>
qmx_dtype_t dtype_of<double>() {
  return QMX_DTYPE_F64;
}
template <>
qmx_dtype_t dtype_of<float>() {
  return QMX_DTYPE_F32;
}
template <>
qmx_dtype_t dtype_of<int32_t>() {
  return QMX_DTYPE_I32;
}
template <>
qmx_dtype_t dtype_of<int64_t>() {
  return QMX_DTYPE_I64;
}

// Wraps a packed row-major buffer: element (i, j) sits at i * cols + j, so the row stride is cols
// and the column stride 1. With cols == 0 the row stride becomes 1, so an empty view is refused
// for being empty and not for its stride. The view borrows the vector's storage: the vector must
// outlive it, and rows * cols must not exceed its size, which is not checked here.
template <class T>
qmx_matrix_view_t view_of(const std::vector<T>& x, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<T*>(x.data()), rows, cols, cols > 0 ? cols : 1, 1, dtype_of<T>(), 0};
}

template <class T>
qmx_matrix_view_t column(const std::vector<T>& x) {
  return view_of(x, static_cast<int64_t>(x.size()), 1);
}

// The threshold is passed in because failed calls leave different ones: input errors keep the
// caller's value, while a single-class label set and an allocation failure go back to 0.5. The
// remaining fields must be exactly 0, so == is used without a tolerance.
bool is_default(const BinaryClassificationMetrics& m, double threshold) {
  const bool same_threshold = std::isnan(threshold) ? std::isnan(m.threshold) : m.threshold == threshold;
  return same_threshold && m.n_samples == 0 && m.n_positive == 0 && m.n_negative == 0 && m.true_positives == 0 &&
         m.true_negatives == 0 && m.false_positives == 0 && m.false_negatives == 0 && m.sensitivity == 0 &&
         m.specificity == 0 && m.balanced_accuracy == 0 && m.accuracy == 0 && m.precision == 0 && m.f1 == 0 &&
         m.mcc == 0 && m.roc_auc == 0;
}

// The vectors must be empty and not merely filled with zeros, so a failed call has to drop the
// bins left over from an earlier one.
bool is_default(const BinaryCalibrationCurve& c) {
  return c.n_bins == 0 && c.bin_counts.empty() && c.bin_lower.empty() && c.bin_upper.empty() &&
         c.mean_predicted.empty() && c.fraction_positive.empty();
}

bool is_default(const MulticlassClassificationMetrics& m) {
  return m.n_samples == 0 && m.n_classes == 0 && m.confusion_matrix.empty() && m.class_recall.empty() &&
         m.class_roc_auc.empty() && m.accuracy == 0 && m.macro_f1 == 0 && m.micro_f1 == 0;
}

// ASSERT_EQ on the size returns from this helper only, so the calling test runs on after a
// mismatch; it keeps the loop from indexing past the shorter vector.
void expect_vector_near(const std::vector<double>& got, const std::vector<double>& expected, const char* what) {
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-14) << what << "[" << i << "]";
}

// ---------------------------------------------------------------- binary metrics

TEST(BinaryClassificationMetrics, MatchScikitLearn) {
  Context ctx;
  // A message is planted first, so the empty string expected below proves that a successful call
  // clears the text of an earlier failure.
  ctx.set_error("stale");
  BinaryClassificationMetrics m;
  ASSERT_EQ(
      compute_binary_classification_metrics(&ctx, column(refs::kBinaryLabels), column(refs::kBinaryScores), 0.5, m),
      QMX_STATUS_OK);
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(m.n_samples, 40);
  EXPECT_EQ(m.true_positives, refs::kBinaryTp);
  EXPECT_EQ(m.true_negatives, refs::kBinaryTn);
  EXPECT_EQ(m.false_positives, refs::kBinaryFp);
  EXPECT_EQ(m.false_negatives, refs::kBinaryFn);
  // Actual positives are the hits plus the misses (TP + FN), actual negatives TN + FP, which ties
  // the class counts to the same confusion table.
  EXPECT_EQ(m.n_positive, refs::kBinaryTp + refs::kBinaryFn);
  EXPECT_EQ(m.n_negative, refs::kBinaryTn + refs::kBinaryFp);
  EXPECT_EQ(m.threshold, 0.5);
  EXPECT_NEAR(m.accuracy, refs::kBinaryAccuracy, 1e-15);
  EXPECT_NEAR(m.balanced_accuracy, refs::kBinaryBalancedAccuracy, 1e-15);
  EXPECT_NEAR(m.precision, refs::kBinaryPrecision, 1e-15);
  EXPECT_NEAR(m.sensitivity, refs::kBinaryRecall, 1e-15);
  EXPECT_NEAR(m.specificity, refs::kBinarySpecificity, 1e-15);
  EXPECT_NEAR(m.f1, refs::kBinaryF1, 1e-15);
  EXPECT_NEAR(m.mcc, refs::kBinaryMcc, 1e-15);
  // The scores hold ties across the classes, which count one half.
  EXPECT_NEAR(m.roc_auc, refs::kBinaryRocAuc, 1e-15);
}

TEST(BinaryClassificationMetrics, AucAndRateEdgeCases) {
  struct Case {
    const char* name;
    std::vector<double> labels, scores;
    double threshold;
    double roc_auc, precision, f1, sensitivity, specificity, mcc;
  };
  // First row: 3 positives and 2 negatives form 6 pairs, all tied, so the AUC is 6 * 0.5 / 6 =
  // 0.5. No score reaches the threshold, so TP = FP = 0; precision and MCC, whose denominators are
  // 0, are reported as 0, and specificity is 2/2 = 1. Third row: TP = TN = 0 and FP = FN = 2, so
  // MCC = (0 - 4) / sqrt(16) = -1. Fourth row: the AUC stays 1 because ranking ignores the
  // threshold.
  const Case cases[] = {
      {"all scores equal", {0, 1, 1, 0, 1}, {0.3, 0.3, 0.3, 0.3, 0.3}, 0.5, 0.5, 0, 0, 0, 1, 0},
      {"positives above negatives", {0, 1, 0, 1}, {0.1, 0.9, 0.2, 0.8}, 0.5, 1, 1, 1, 1, 1, 1},
      {"positives below negatives", {0, 1, 0, 1}, {0.9, 0.1, 0.8, 0.2}, 0.5, 0, 0, 0, 0, 0, -1},
      {"threshold above every score", {0, 1, 0, 1}, {0.1, 0.9, 0.2, 0.8}, 2.0, 1, 0, 0, 0, 1, 0},
      {"threshold equal to a score predicts positive", {0, 1}, {0.2, 0.7}, 0.7, 1, 1, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    BinaryClassificationMetrics m;
    ASSERT_EQ(compute_binary_classification_metrics(nullptr, column(c.labels), column(c.scores), c.threshold, m),
              QMX_STATUS_OK)
        << c.name;
    // The expected figures are 0, 0.5, 1 and -1, which a double holds exactly, so no tolerance is
    // needed.
    EXPECT_EQ(m.roc_auc, c.roc_auc) << c.name;
    EXPECT_EQ(m.precision, c.precision) << c.name;
    EXPECT_EQ(m.f1, c.f1) << c.name;
    EXPECT_EQ(m.sensitivity, c.sensitivity) << c.name;
    EXPECT_EQ(m.specificity, c.specificity) << c.name;
    EXPECT_EQ(m.mcc, c.mcc) << c.name;
  }
}

TEST(BinaryClassificationMetrics, AcceptsAnyLabelTypeAndMatrixShapes) {
  // A 2 x 3 matrix counts six samples; labels of every data type are read as numbers.
  const std::vector<double> scores = {0.9, 0.2, 0.6, 0.4, 0.8, 0.1};
  const std::vector<float> scores_f = {0.9f, 0.2f, 0.6f, 0.4f, 0.8f, 0.1f};
  const std::vector<double> l64 = {1, 0, 1, 0, 1, 0};
  const std::vector<float> l32 = {1, 0, 1, 0, 1, 0};
  const std::vector<int32_t> i32 = {1, 0, 1, 0, 1, 0};
  const std::vector<int64_t> i64 = {1, 0, 1, 0, 1, 0};
  // Scores are tried only as double and float, since integer scores are refused with
  // QMX_STATUS_DTYPE_MISMATCH.
  const qmx_matrix_view_t label_views[] = {view_of(l64, 2, 3), view_of(l32, 2, 3), view_of(i32, 2, 3),
                                           view_of(i64, 2, 3)};
  for (const qmx_matrix_view_t& labels : label_views) {
    for (const qmx_matrix_view_t& s : {view_of(scores, 2, 3), view_of(scores_f, 2, 3)}) {
      BinaryClassificationMetrics m;
      ASSERT_EQ(compute_binary_classification_metrics(nullptr, labels, s, 0.5, m), QMX_STATUS_OK)
          << "labels dtype " << labels.dtype << " scores dtype " << s.dtype;
      EXPECT_EQ(m.n_samples, 6);
      // The scores at or above 0.5 are 0.9, 0.6 and 0.8, at the flat positions 0, 2 and 4 that
      // carry label 1. The lowest positive, 0.6, lies above the highest negative, 0.4, so all 9
      // pairs are in order and the AUC is exactly 1.
      EXPECT_EQ(m.true_positives, 3);
      EXPECT_EQ(m.true_negatives, 3);
      EXPECT_EQ(m.roc_auc, 1.0);
    }
  }
  // Strided reads: every second row of a 6 x 1 column.
  const std::vector<double> labels = {1, 9, 0, 9, 1, 9, 0, 9};
  const std::vector<double> strided_scores = {0.7, 0, 0.4, 0, 0.6, 0, 0.1, 0};
  // Four rows with a row stride of 2 read elements 0, 2, 4 and 6 of the eight-value buffers:
  // labels 1, 0, 1, 0 and scores 0.7, 0.4, 0.6, 0.1. The 9s between them are not valid labels, so
  // a read that ignored the stride would end in an error.
  const qmx_matrix_view_t lv{const_cast<double*>(labels.data()), 4, 1, 2, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t sv{const_cast<double*>(strided_scores.data()), 4, 1, 2, 1, QMX_DTYPE_F64, 0};
  BinaryClassificationMetrics m;
  ASSERT_EQ(compute_binary_classification_metrics(nullptr, lv, sv, 0.5, m), QMX_STATUS_OK);
  EXPECT_EQ(m.accuracy, 1.0);
}

// Shared by the input tests of the two binary routines.
struct InputCase {
  const char* name;
  qmx_matrix_view_t labels, scores;
  qmx_status_t status;
  const char* message;
};

// Builds the bad inputs that both binary routines must refuse with the same status and text. The
// vectors are static because the returned views keep raw pointers into them; as plain locals they
// would be destroyed on return and the views would dangle.
std::vector<InputCase> binary_input_cases() {
  static const std::vector<double> labels = {0, 1, 1, 0};
  static const std::vector<double> scores = {0.1, 0.9, 0.8, 0.3};
  static const std::vector<double> bad_label = {0, 2, 1, 0};
  static const std::vector<double> nan_label = {0, 1, kNaN, 0};
  static const std::vector<double> inf_score = {0.1, 0.9, 0.8, std::numeric_limits<double>::infinity()};
  static const std::vector<int32_t> int_scores = {0, 1, 1, 0};
  qmx_matrix_view_t bad_stride = view_of(labels, 2, 2);
  bad_stride.col_stride = -1;
  // Positions in the messages follow from the 2 x 2 row-major layout: the NaN at index 2 is row 1
  // col 0, the 2 at index 1 is row 0 col 1, the infinity at index 3 is row 1 col 1. The shape case
  // pairs 2 x 2 with 4 x 1: both hold four values, but equal counts are not enough.
  return {
      {"labels view invalid", bad_stride, view_of(scores, 2, 2), QMX_STATUS_STRIDE_INVALID,
       "labels matrix view is invalid: stride invalid"},
      {"labels empty", view_of(labels, 0, 2), view_of(scores, 2, 2), QMX_STATUS_INVALID_ARGUMENT,
       "labels must contain at least one value"},
      {"scores null", view_of(labels, 2, 2), qmx_matrix_view_t{nullptr, 2, 2, 2, 1, QMX_DTYPE_F64, 0},
       QMX_STATUS_NULL_POINTER, "scores matrix view is invalid: null pointer"},
      {"scores empty", view_of(labels, 2, 2), view_of(scores, 2, 0), QMX_STATUS_INVALID_ARGUMENT,
       "scores must contain at least one value"},
      {"scores i32", view_of(labels, 2, 2), view_of(int_scores, 2, 2), QMX_STATUS_DTYPE_MISMATCH,
       "scores dtype is unsupported for binary classification metrics"},
      {"shapes differ", view_of(labels, 2, 2), view_of(scores, 4, 1), QMX_STATUS_SHAPE_MISMATCH,
       "labels shape (2, 2) must match scores shape (4, 1)"},
      {"label NaN", view_of(nan_label, 2, 2), view_of(scores, 2, 2), QMX_STATUS_INVALID_ARGUMENT,
       "labels contains NaN or Inf at row 1 col 0"},
      {"label 2", view_of(bad_label, 2, 2), view_of(scores, 2, 2), QMX_STATUS_INVALID_ARGUMENT,
       "labels must be binary 0/1; got 2 at row 0 col 1"},
      {"score infinite", view_of(labels, 2, 2), view_of(inf_score, 2, 2), QMX_STATUS_INVALID_ARGUMENT,
       "scores contains NaN or Inf at row 1 col 1"},
  };
}

TEST(BinaryClassificationMetrics, InputErrorsKeepTheZeroRecordWithTheThreshold) {
  for (const InputCase& c : binary_input_cases()) {
    Context ctx;
    BinaryClassificationMetrics m;
    // A leftover count from an earlier use; the call must reset the record even when it stops at
    // the input checks.
    m.n_samples = 7;
    // 0.25 differs from the default of 0.5, so the check below can tell a kept threshold from a
    // reset one.
    EXPECT_EQ(compute_binary_classification_metrics(&ctx, c.labels, c.scores, 0.25, m), c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_TRUE(is_default(m, 0.25)) << c.name;
  }
}

TEST(BinaryClassificationMetrics, RecordStatesAfterFailure) {
  const std::vector<double> scores = {0.2, 0.5, 0.9};
  struct Case {
    const char* name;
    std::vector<double> labels;
    double threshold;
    const char* message;
    // The threshold expected in the record after the call, which need not be the one passed in:
    // the single-class rows pass 0.3 and expect 0.5.
    double record_threshold;
  };
  // In the first two rows labels and scores are valid, so nothing but the threshold can cause the
  // error. With one class there are no positive-negative pairs and the AUC is undefined, so the
  // call fails instead of returning a partial record.
  const Case cases[] = {
      {"NaN threshold", {0, 1, 1}, kNaN, "classification threshold must be finite", kNaN},
      {"infinite threshold",
       {0, 1, 1},
       std::numeric_limits<double>::infinity(),
       "classification threshold must be finite",
       std::numeric_limits<double>::infinity()},
      // One class only: the record returns to its default threshold.
      {"labels all 1", {1, 1, 1}, 0.3, "binary classification metrics require both positive and negative labels", 0.5},
      {"labels all 0", {0, 0, 0}, 0.3, "binary classification metrics require both positive and negative labels", 0.5},
  };
  for (const Case& c : cases) {
    Context ctx;
    BinaryClassificationMetrics m;
    EXPECT_EQ(compute_binary_classification_metrics(&ctx, column(c.labels), column(scores), c.threshold, m),
              QMX_STATUS_INVALID_ARGUMENT)
        << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_TRUE(is_default(m, c.record_threshold)) << c.name;
  }
}

// ---------------------------------------------------------------- calibration curve

TEST(BinaryCalibrationCurve, MatchesScikitLearnUniformBins) {
  Context ctx;
  BinaryCalibrationCurve c;
  ASSERT_EQ(compute_binary_calibration_curve(&ctx, column(refs::kCalibrationLabels), column(refs::kCalibrationScores),
                                             refs::kCalibrationBins, c),
            QMX_STATUS_OK);
  EXPECT_EQ(c.n_bins, refs::kCalibrationBins);
  EXPECT_EQ(c.bin_counts, refs::kCalibrationCounts);
  expect_vector_near(c.fraction_positive, refs::kCalibrationFractionPositive, "fraction_positive");
  expect_vector_near(c.mean_predicted, refs::kCalibrationMeanPredicted, "mean_predicted");
  // The edges are written out for five bins of width 0.2, so a fixture regenerated with another
  // bin count needs this list changed too.
  expect_vector_near(c.bin_lower, {0.0, 0.2, 0.4, 0.6, 0.8}, "bin_lower");
  EXPECT_EQ(c.bin_upper.back(), 1.0);
}

TEST(BinaryCalibrationCurve, BinEdges) {
  struct Case {
    const char* name;
    std::vector<double> labels, scores;
    int bins;
    std::vector<int64_t> counts;
    std::vector<double> mean_predicted, fraction_positive;
  };
  // A score of 1.0 with 4 bins gives 1.0 * 4 = 4, one past the last index, yet it must land in bin
  // 3. In that row bin 0 holds the score 0.0 with label 0, so its mean and fraction look like
  // those of the empty bins; only the counts tell them apart. In the last row the middle bin spans
  // 1/3 to 2/3 and takes all three scores: mean 1.8 / 3 = 0.6, fraction 2/3. Empty bins report 0,
  // not the NaN of 0/0.
  const Case cases[] = {
      {"one bin holds every score", {1, 0, 1}, {0.0, 0.5, 1.0}, 1, {3}, {0.5}, {2.0 / 3.0}},
      {"1.0 in the last bin, 0.0 in the first", {1, 0}, {1.0, 0.0}, 4, {1, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}},
      {"empty bins stay zero",
       {1, 1, 0},
       {0.55, 0.6, 0.65},
       3,
       {0, 3, 0},
       {0, (0.55 + 0.6 + 0.65) / 3, 0},
       {0, 2.0 / 3.0, 0}},
  };
  for (const Case& c : cases) {
    BinaryCalibrationCurve out;
    ASSERT_EQ(compute_binary_calibration_curve(nullptr, column(c.labels), column(c.scores), c.bins, out), QMX_STATUS_OK)
        << c.name;
    EXPECT_EQ(out.bin_counts, c.counts) << c.name;
    expect_vector_near(out.mean_predicted, c.mean_predicted, c.name);
    expect_vector_near(out.fraction_positive, c.fraction_positive, c.name);
  }
}

TEST(BinaryCalibrationCurve, FailuresLeaveTheDefaultRecord) {
  const std::vector<double> labels = {1, 0};
  struct Case {
    const char* name;
    std::vector<double> scores;
    int bins;
    const char* message;
  };
  // The range is closed and checked without a tolerance. The messages show 17 significant digits,
  // so 1.0000001 appears as 1.0000001000000001, while -0.25, which is exact in binary, stays
  // short.
  const Case cases[] = {
      {"score above 1", {1.0000001, 0.5}, 3, "calibration scores must be in [0, 1]; got 1.0000001000000001"},
      {"score below 0", {0.5, -0.25}, 3, "calibration scores must be in [0, 1]; got -0.25"},
      {"no bins", {0.5, 0.5}, 0, "n_bins must be >= 1; got 0"},
  };
  for (const Case& c : cases) {
    Context ctx;
    BinaryCalibrationCurve out;
    // Old bins are planted so that a call which returns early without clearing the record fails
    // the is_default check.
    out.n_bins = 9;
    out.bin_counts = {1, 2};
    EXPECT_EQ(compute_binary_calibration_curve(&ctx, column(labels), column(c.scores), c.bins, out),
              QMX_STATUS_INVALID_ARGUMENT)
        << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_TRUE(is_default(out)) << c.name;
  }
  // The shared input cases run with 2 bins, a valid count, so only the views can be at fault. The
  // texts are the same as for the metrics, including the type message that speaks of binary
  // classification metrics.
  for (const InputCase& c : binary_input_cases()) {
    Context ctx;
    BinaryCalibrationCurve out;
    EXPECT_EQ(compute_binary_calibration_curve(&ctx, c.labels, c.scores, 2, out), c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_TRUE(is_default(out)) << c.name;
  }
}

// ---------------------------------------------------------------- multiclass metrics

TEST(MulticlassClassificationMetrics, MatchScikitLearn) {
  const int64_t n = static_cast<int64_t>(refs::kMultiLabels.size());
  Context ctx;
  ctx.set_error("stale");
  MulticlassClassificationMetrics m;
  ASSERT_EQ(compute_multiclass_classification_metrics(&ctx, column(refs::kMultiLabels),
                                                      view_of(refs::kMultiScores, n, refs::kMultiClasses),
                                                      refs::kMultiClasses, m),
            QMX_STATUS_OK);
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(m.n_samples, n);
  EXPECT_EQ(m.n_classes, refs::kMultiClasses);
  EXPECT_EQ(m.confusion_matrix, refs::kMultiConfusion);
  EXPECT_NEAR(m.accuracy, refs::kMultiAccuracy, 1e-15);
  expect_vector_near(m.class_recall, refs::kMultiRecall, "class_recall");
  expect_vector_near(m.class_precision, refs::kMultiPrecision, "class_precision");
  expect_vector_near(m.class_f1, refs::kMultiF1, "class_f1");
  expect_vector_near(m.class_specificity, refs::kMultiSpecificity, "class_specificity");
  expect_vector_near(m.class_roc_auc, refs::kMultiRocAuc, "class_roc_auc");
  EXPECT_NEAR(m.macro_recall, refs::kMultiMacroRecall, 1e-15);
  EXPECT_NEAR(m.macro_precision, refs::kMultiMacroPrecision, 1e-15);
  EXPECT_NEAR(m.macro_f1, refs::kMultiMacroF1, 1e-15);
  EXPECT_NEAR(m.macro_roc_auc, refs::kMultiMacroRocAuc, 1e-15);
  EXPECT_NEAR(m.micro_precision, refs::kMultiMicroPrecision, 1e-15);
  EXPECT_NEAR(m.micro_recall, refs::kMultiMicroRecall, 1e-15);
  EXPECT_NEAR(m.micro_f1, refs::kMultiMicroF1, 1e-15);
  // Every miss is one false positive and one false negative.
  EXPECT_EQ(m.micro_precision, m.accuracy);
  // Summed over the classes, TP + FP and TP + FN both equal the sample count, so both micro ratios
  // are correct predictions over samples, the same division as accuracy, and exact equality holds.
  EXPECT_EQ(m.micro_recall, m.accuracy);
}

TEST(MulticlassClassificationMetrics, TiesAndLabelLayouts) {
  // Row 0 ties classes 1 and 2 at the maximum: the lower id wins. Labels come as one row.
  const std::vector<double> labels = {1, 0, 2, 2};
  const std::vector<double> scores = {0.1, 0.45, 0.45,  //
                                      0.8, 0.1,  0.1,   //
                                      0.3, 0.3,  0.4,   //
                                      0.5, 0.5,  0.5};  // all equal: class 0
  MulticlassClassificationMetrics m;
  // The labels are a 1 x 4 view against 4 score rows: here only the label count has to match,
  // whereas the binary routines demand equal shapes.
  ASSERT_EQ(compute_multiclass_classification_metrics(nullptr, view_of(labels, 1, 4), view_of(scores, 4, 3), 3, m),
            QMX_STATUS_OK);
  // Rows are true classes and columns predicted ones. The predictions are 1, 0, 2, 0 against the
  // labels 1, 0, 2, 2: three hits on the diagonal and the last sample's miss in row 2, column 0.
  const std::vector<int64_t> confusion = {1, 0, 0,   //
                                          0, 1, 0,   //
                                          1, 0, 1};  //
  EXPECT_EQ(m.confusion_matrix, confusion);
  EXPECT_EQ(m.accuracy, 0.75);
  // Class 0's one sample has the highest class-0 score; class 2 loses one of four pairs.
  EXPECT_EQ(m.class_roc_auc[0], 1.0);
  // This value holds only if raw scores are compared across rows: 0.5 beats 0.45 and 0.1, while
  // 0.4 beats 0.1 and loses to 0.45, so 3 of 4 pairs win. Dividing the last row by its sum of 1.5
  // would turn its 0.5 into 1/3, which loses to 0.45, and the AUC would be 0.5.
  EXPECT_EQ(m.class_roc_auc[2], 0.75);
}

TEST(MulticlassClassificationMetrics, InputErrorsLeaveTheDefaultRecord) {
  const std::vector<double> labels = {0, 1, 1};
  const std::vector<double> scores = {0.9, 0.1, 0.2, 0.8, 0.4, 0.6};
  const std::vector<double> label_two = {0, 2, 1};
  const std::vector<double> label_half = {0, 1.5, 1};
  const std::vector<double> label_negative = {0, -1, 1};
  const std::vector<double> label_inf = {0, 1, std::numeric_limits<double>::infinity()};
  const std::vector<double> only_zero = {0, 0, 0};
  const std::vector<double> nan_score = {0.9, 0.1, 0.2, kNaN, 0.4, 0.6};
  const std::vector<int64_t> int_scores = {1, 0, 0, 1, 0, 1};
  struct Case {
    const char* name;
    qmx_matrix_view_t labels, scores;
    int n_classes;
    qmx_status_t status;
    const char* message;
  };
  // Two rows break more than one rule and so fix the order of the checks. With n_classes 1 the two
  // score columns do not match either, but the class count is reported; the 2 x 3 scores also have
  // one row fewer than there are labels, but the column count is reported. Valid ids form a
  // half-open range, 0 and 1 for two classes, and 1.5 is refused rather than truncated to 1.
  const Case cases[] = {
      {"one class", column(labels), view_of(scores, 3, 2), 1, QMX_STATUS_INVALID_ARGUMENT,
       "n_classes must be >= 2; got 1"},
      {"labels empty", view_of(labels, 0, 1), view_of(scores, 3, 2), 2, QMX_STATUS_INVALID_ARGUMENT,
       "labels must contain at least one value"},
      {"scores i64", column(labels), view_of(int_scores, 3, 2), 2, QMX_STATUS_DTYPE_MISMATCH,
       "scores dtype is unsupported for binary classification metrics"},
      {"score columns", column(labels), view_of(scores, 2, 3), 2, QMX_STATUS_SHAPE_MISMATCH,
       "scores cols (3) must equal n_classes (2)"},
      {"label infinite", column(label_inf), view_of(scores, 3, 2), 2, QMX_STATUS_INVALID_ARGUMENT,
       "labels contains NaN or Inf at row 2 col 0"},
      {"label 2 of 2 classes", column(label_two), view_of(scores, 3, 2), 2, QMX_STATUS_INVALID_ARGUMENT,
       "labels must be integer class ids in [0, 2); got 2"},
      {"label 1.5", column(label_half), view_of(scores, 3, 2), 2, QMX_STATUS_INVALID_ARGUMENT,
       "labels must be integer class ids in [0, 2); got 1.5"},
      {"label -1", column(label_negative), view_of(scores, 3, 2), 2, QMX_STATUS_INVALID_ARGUMENT,
       "labels must be integer class ids in [0, 2); got -1"},
      {"label count", view_of(labels, 1, 2), view_of(scores, 3, 2), 2, QMX_STATUS_SHAPE_MISMATCH,
       "label count (2) must match score rows (3)"},
      {"score NaN", column(labels), view_of(nan_score, 3, 2), 2, QMX_STATUS_INVALID_ARGUMENT,
       "scores contains NaN or Inf at row 1 col 1"},
      {"class without labels", column(only_zero), view_of(scores, 3, 2), 2, QMX_STATUS_INVALID_ARGUMENT,
       "class 1 has no labels"},
  };
  for (const Case& c : cases) {
    Context ctx;
    MulticlassClassificationMetrics m;
    m.n_samples = 3;
    m.class_f1 = {1.0};
    EXPECT_EQ(compute_multiclass_classification_metrics(&ctx, c.labels, c.scores, c.n_classes, m), c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_TRUE(is_default(m)) << c.name;
  }
}

// ---------------------------------------------------------------- out of memory

TEST(ClassificationMetrics, OutOfMemoryResetsTheRecordWithItsOwnMessage) {
  const std::vector<double> labels = {0, 1, 1, 0};
  const std::vector<double> scores = {0.2, 0.7, 0.6, 0.1};
  const std::vector<double> multi_scores = {0.8, 0.2, 0.3, 0.7, 0.4, 0.6, 0.9, 0.1};
  // Moves the injected failure through three points of each routine, so an early and a later
  // failed allocation must end the same way. A rewrite that allocates less often can let the last
  // round succeed; the bound of 3 then has to follow.
  for (long after = 0; after < 3; ++after) {
    Context ctx;
    BinaryClassificationMetrics b;
    BinaryCalibrationCurve c;
    MulticlassClassificationMetrics m;
    qmx_status_t sb, sc, sm;
    {
      // The guard lives only around the call and the status is kept in a variable, so allocations
      // made by the test framework in the checks below are not hit.
      qmx::testing::FailAllocation fail(after);
      sb = compute_binary_classification_metrics(&ctx, column(labels), column(scores), 0.4, b);
    }
    EXPECT_EQ(sb, QMX_STATUS_OUT_OF_MEMORY) << after;
    EXPECT_STREQ(ctx.error, "out of memory while computing binary classification metrics");
    // The call passed 0.4, but after an allocation failure the record goes back to the default
    // 0.5, unlike after an input error.
    EXPECT_TRUE(is_default(b, 0.5));
    {
      qmx::testing::FailAllocation fail(after);
      sc = compute_binary_calibration_curve(&ctx, column(labels), column(scores), 4, c);
    }
    EXPECT_EQ(sc, QMX_STATUS_OUT_OF_MEMORY) << after;
    EXPECT_STREQ(ctx.error, "out of memory while computing binary calibration curve");
    EXPECT_TRUE(is_default(c));
    {
      qmx::testing::FailAllocation fail(after);
      sm = compute_multiclass_classification_metrics(&ctx, column(labels), view_of(multi_scores, 4, 2), 2, m);
    }
    EXPECT_EQ(sm, QMX_STATUS_OUT_OF_MEMORY) << after;
    EXPECT_STREQ(ctx.error, "out of memory while computing multiclass classification metrics");
    EXPECT_TRUE(is_default(m));
  }
}

}  // namespace

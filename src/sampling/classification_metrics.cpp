/*
 * Scores predictions against known labels in three routines: threshold metrics, a calibration
 * curve and multiclass metrics. Each one resets the caller's record, then runs its body inside
 * run_routine, so an exception such as a failed allocation comes back as a status. The body checks
 * the views, copies the cells into dense vectors and computes on those copies, which frees the
 * arithmetic from strides and data types. Results gather in a local record that reaches the caller
 * in one assignment at the end, after the last test that can refuse the input. The binary and
 * multiclass metrics share one rank-based AUC helper, whose preconditions their label counts
 * establish first.
 */
#include "sampling/classification_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

#include "core/alloc.hpp"
#include "core/boundary.hpp"
#include "core/status.hpp"
#include "core/view.hpp"

namespace qmx::core {

namespace {

// Cut-off below which a denominator counts as zero. The denominators built from counts are either
// 0 or at least 1, so for them it only catches the exact zero.
constexpr double kEps = 2.220446049250313e-16;

using ull = unsigned long long;
using ll = long long;

// The standard leaves a moved-from vector valid but with unspecified content, so the explicit
// clear is what guarantees an empty source. Passing the same vector twice would lose its data,
// which is why the move assignments test for self-assignment first.
template <class T>
void take_vector(std::vector<T>& to, std::vector<T>& from) noexcept {
  to = std::move(from);
  from.clear();
}

// Cell (i, j) of a view of any data type, as a double.
double read_cell(const qmx_matrix_view_t& v, int64_t i, int64_t j) noexcept {
  // Strides count elements, not bytes, because the offset indexes a pointer already cast to the
  // cell type. With row_stride 5 and col_stride 1, cell (2, 3) is element 13.
  const int64_t at = i * v.row_stride + j * v.col_stride;
  switch (v.dtype) {
    case QMX_DTYPE_F64:
      return static_cast<const double*>(v.data)[at];
    case QMX_DTYPE_F32:
      return static_cast<const float*>(v.data)[at];
    case QMX_DTYPE_I32:
      return static_cast<const int32_t*>(v.data)[at];
    case QMX_DTYPE_I64:
      // A double holds integers exactly only up to 2^53, so larger int64 values may be rounded
      // here.
      return static_cast<double>(static_cast<const int64_t*>(v.data)[at]);
    default:
      // NaN stands for a type that cannot be read. Callers test each cell with isfinite, so it
      // ends as a refused input and not as a number in the results.
      return std::numeric_limits<double>::quiet_NaN();
  }
}

// Defines an undefined ratio as 0. Precision needs this when nothing was predicted positive: tp =
// 0 and fp = 0 would otherwise give 0/0, a NaN that spreads into F1 and the macro averages.
double ratio_or_zero(double num, double den) noexcept { return den <= kEps ? 0.0 : num / den; }

// Harmonic mean of the two rates, 0 when both are 0. Precision 0.6 and recall 0.75 give 2 * 0.6 *
// 0.75 / 1.35 = 0.667.
double f1_of(double precision, double recall) noexcept {
  const double sum = recall + precision;
  return sum <= kEps ? 0.0 : 2.0 * precision * recall / sum;
}

// A valid, non-empty view; name is "labels" or "scores".
qmx_status_t check_nonempty_view(Context* ctx, const qmx_matrix_view_t& v, const char* name) noexcept {
  if (const qmx_status_t s = validate_nonnull_view(v); s != QMX_STATUS_OK) {
    set_errorf(ctx, "%s matrix view is invalid: %s", name, status_to_string(s));
    return s;
  }
  // Emptiness is tested apart from validity, so an empty view gets its own message and status.
  if (view_is_empty(v)) {
    set_errorf(ctx, "%s must contain at least one value", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// The view checks every routine shares: labels valid and non-empty, scores valid, non-empty
// and floating point.
qmx_status_t check_label_and_score_views(Context* ctx, const qmx_matrix_view_t& labels,
                                         const qmx_matrix_view_t& scores) noexcept {
  if (const qmx_status_t s = check_nonempty_view(ctx, labels, "labels"); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_nonempty_view(ctx, scores, "scores"); s != QMX_STATUS_OK) return s;
  // Only the scores are limited to floating point. Integer labels are welcome, since read_cell
  // converts them and their values are tested cell by cell.
  if (scores.dtype != QMX_DTYPE_F64 && scores.dtype != QMX_DTYPE_F32) {
    set_errorf(ctx, "%s dtype is unsupported for binary classification metrics", "scores");
    return QMX_STATUS_DTYPE_MISMATCH;
  }
  return QMX_STATUS_OK;
}

// Checks shared by the two binary routines, then the cells in row-major order: labels as 0/1
// ints, scores as doubles.
qmx_status_t copy_inputs(Context* ctx, const qmx_matrix_view_t& labels, const qmx_matrix_view_t& scores,
                         std::vector<int>& label_cells, std::vector<double>& score_cells) {
  if (const qmx_status_t s = check_label_and_score_views(ctx, labels, scores); s != QMX_STATUS_OK) return s;
  // Equal shapes let one (i, j) pair and one running cell index serve both views in the loop
  // below.
  if (labels.rows != scores.rows || labels.cols != scores.cols) {
    set_errorf(ctx, "labels shape (%lld, %lld) must match scores shape (%lld, %lld)", static_cast<ll>(labels.rows),
               static_cast<ll>(labels.cols), static_cast<ll>(scores.rows), static_cast<ll>(scores.cols));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  int64_t count = 0;
  // The product is checked before it sizes the buffers, because a wrapped count would make them
  // smaller than the number of cells the loops write.
  if (!checked_mul(labels.rows, labels.cols, &count)) {
    set_error(ctx, "classification metric input shape is too large");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  label_cells.resize(static_cast<size_t>(count));
  score_cells.resize(static_cast<size_t>(count));
  size_t cell = 0;
  for (int64_t i = 0; i < labels.rows; ++i) {
    for (int64_t j = 0; j < labels.cols; ++j, ++cell) {
      const double label = read_cell(labels, i, j);
      // The finite test comes before the 0/1 test so that NaN and Inf get their own message. A
      // refusal midway leaves the vectors partly filled, and the callers return without using
      // them.
      if (!std::isfinite(label)) {
        set_errorf(ctx, "labels contains NaN or Inf at row %llu col %llu", static_cast<ull>(i), static_cast<ull>(j));
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      if (label != 0.0 && label != 1.0) {
        set_errorf(ctx, "labels must be binary 0/1; got %.17g at row %llu col %llu", label, static_cast<ull>(i),
                   static_cast<ull>(j));
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      const double score = read_cell(scores, i, j);
      // Finite scores are also what the later sort relies on: a NaN has no place in the ordering
      // that std::sort requires.
      if (!std::isfinite(score)) {
        set_errorf(ctx, "scores contains NaN or Inf at row %llu col %llu", static_cast<ull>(i), static_cast<ull>(j));
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      label_cells[cell] = label == 1.0 ? 1 : 0;
      score_cells[cell] = score;
    }
  }
  return QMX_STATUS_OK;
}

// ROC AUC as the Mann-Whitney U statistic over P * N: tied scores share their average rank,
// so a tie between a positive and a negative counts one half. Needs P >= 1 and N >= 1.
double auc_with_average_ranks(const int* labels, const double* scores, int64_t n, int64_t n_positive,
                              int64_t n_negative) {
  struct Pair {
    double score;
    int label;
  };
  // Score and label travel together through the sort. The copy also leaves the caller's arrays in
  // their order, which the multiclass loop needs as it refills them for each class.
  std::vector<Pair> pairs(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) pairs[static_cast<size_t>(i)] = Pair{scores[i], labels[i]};
  // The order within a group of equal scores is left open by std::sort, but it cannot change the
  // result, because the whole group receives the same rank.
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.score < b.score; });
  double rank_sum = 0.0;
  for (int64_t i = 0; i < n;) {
    // The inner loop extends j to the last pair whose score equals that of pair i, so i .. j is
    // one tie group. The outer loop then continues at j + 1, which makes this pass linear.
    int64_t j = i;
    while (j + 1 < n && pairs[static_cast<size_t>(j + 1)].score == pairs[static_cast<size_t>(i)].score) ++j;
    // 1-based positions i + 1 .. j + 1 share their mean rank.
    const double rank = static_cast<double>((i + 1) + (j + 1)) / 2.0;
    for (int64_t g = i; g <= j; ++g) {
      if (pairs[static_cast<size_t>(g)].label == 1) rank_sum += rank;
    }
    i = j + 1;
  }
  const double P = static_cast<double>(n_positive);
  const double N = static_cast<double>(n_negative);
  // Subtracting P(P + 1)/2, the smallest rank sum P positives can have, leaves the number of
  // positive-negative pairs ranked correctly. Scores 0.1, 0.4, 0.4, 0.8 with labels 0, 1, 0, 1 get
  // ranks 1, 2.5, 2.5, 4, so the rank sum is 6.5 and the AUC is (6.5 - 3) / 4 = 0.875.
  return (rank_sum - P * (P + 1.0) / 2.0) / (P * N);
}

// Runs a routine body and turns what escapes into its own status and message, leaving the
// record in its default state.
template <class Record, class Body>
qmx_status_t run_routine(Context* ctx, const char* what, Record& out, Body&& body) noexcept {
  // A stack buffer avoids an allocation in a noexcept function, and snprintf cuts an overlong text
  // instead of writing past the end.
  char operation[128];
  std::snprintf(operation, sizeof operation, "computing %s", what);
  return guarded_operation(ctx, operation, [&] { out = Record{}; }, std::forward<Body>(body));
}

// The routines call this as their last step on success, so a message from an earlier failed call
// does not outlive a good one. A null context is accepted.
void clear_context_error(Context* ctx) noexcept {
  if (ctx != nullptr) ctx->clear_error();
}

}  // namespace

// The move constructor is built on this operator too. A new field must be added here by hand, or
// moves will silently leave it at its old value.
BinaryCalibrationCurve& BinaryCalibrationCurve::operator=(BinaryCalibrationCurve&& other) noexcept {
  // Without this test a self-move would clear every vector of the curve.
  if (this == &other) return *this;
  n_bins = other.n_bins;
  take_vector(bin_counts, other.bin_counts);
  take_vector(bin_lower, other.bin_lower);
  take_vector(bin_upper, other.bin_upper);
  take_vector(mean_predicted, other.mean_predicted);
  take_vector(fraction_positive, other.fraction_positive);
  return *this;
}

// Written out field by field like the curve's operator, and with the same duty: a field missing
// here is lost when the finished record is moved into the caller's.
MulticlassClassificationMetrics& MulticlassClassificationMetrics::operator=(
    MulticlassClassificationMetrics&& other) noexcept {
  if (this == &other) return *this;
  n_samples = other.n_samples;
  n_classes = other.n_classes;
  take_vector(confusion_matrix, other.confusion_matrix);
  take_vector(class_recall, other.class_recall);
  take_vector(class_specificity, other.class_specificity);
  take_vector(class_precision, other.class_precision);
  take_vector(class_f1, other.class_f1);
  take_vector(class_roc_auc, other.class_roc_auc);
  accuracy = other.accuracy;
  macro_recall = other.macro_recall;
  macro_specificity = other.macro_specificity;
  macro_precision = other.macro_precision;
  macro_f1 = other.macro_f1;
  macro_roc_auc = other.macro_roc_auc;
  micro_precision = other.micro_precision;
  micro_recall = other.micro_recall;
  micro_f1 = other.micro_f1;
  return *this;
}

// Counts the confusion cells in one pass, derives the rates from them and takes the AUC from the
// scores alone, so the threshold affects every rate but not roc_auc.
qmx_status_t compute_binary_classification_metrics(Context* ctx, const qmx_matrix_view_t& labels,
                                                   const qmx_matrix_view_t& scores, double threshold,
                                                   BinaryClassificationMetrics& out) noexcept {
  out = BinaryClassificationMetrics{};
  out.threshold = threshold;
  return run_routine(ctx, "binary classification metrics", out, [&]() -> qmx_status_t {
    if (!std::isfinite(threshold)) {
      set_error(ctx, "classification threshold must be finite");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    std::vector<int> y;
    std::vector<double> s;
    if (const qmx_status_t st = copy_inputs(ctx, labels, scores, y, s); st != QMX_STATUS_OK) return st;

    BinaryClassificationMetrics m;
    m.threshold = threshold;
    const auto n = static_cast<int64_t>(y.size());
    for (int64_t i = 0; i < n; ++i) {
      // A score equal to the threshold counts as a positive prediction.
      const bool predicted = s[static_cast<size_t>(i)] >= threshold;
      if (y[static_cast<size_t>(i)] == 1) {
        ++m.n_positive;
        ++(predicted ? m.true_positives : m.false_negatives);
      } else {
        ++m.n_negative;
        ++(predicted ? m.false_positives : m.true_negatives);
      }
    }
    // With one label class absent, sensitivity or specificity and the AUC would divide by zero.
    // Past this test those divisions need no guard.
    if (m.n_positive == 0 || m.n_negative == 0) {
      // Also puts back the default threshold, which was overwritten at the start of the call.
      out = BinaryClassificationMetrics{};
      set_error(ctx, "binary classification metrics require both positive and negative labels");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    // The counts become doubles here because the products below, above all the four-factor one
    // under the root, could overflow a 64-bit integer.
    const double tp = static_cast<double>(m.true_positives);
    const double tn = static_cast<double>(m.true_negatives);
    const double fp = static_cast<double>(m.false_positives);
    const double fn = static_cast<double>(m.false_negatives);
    m.n_samples = n;
    m.sensitivity = tp / static_cast<double>(m.n_positive);
    m.specificity = tn / static_cast<double>(m.n_negative);
    m.balanced_accuracy = (m.specificity + m.sensitivity) / 2.0;
    m.accuracy = (tp + tn) / static_cast<double>(n);
    // Unlike n_positive and n_negative, tp + fp may be 0, when no score reaches the threshold;
    // precision and F1 are then 0.
    m.precision = ratio_or_zero(tp, tp + fp);
    m.f1 = f1_of(m.precision, m.sensitivity);
    const double root = std::sqrt((tp + fn) * (tp + fp) * (tn + fp) * (tn + fn));
    // The root is 0 when all predictions fall on one side, and the coefficient is then reported as
    // 0. For tp 3, fn 1, fp 2, tn 4 it is (12 - 2) / sqrt(4 * 5 * 6 * 5) = 0.408.
    m.mcc = ratio_or_zero(tp * tn - fp * fn, root);
    m.roc_auc = auc_with_average_ranks(y.data(), s.data(), n, m.n_positive, m.n_negative);
    out = m;
    clear_context_error(ctx);
    return QMX_STATUS_OK;
  });
}

// Sums scores and labels per bin in one pass, then divides by the bin's count to compare the mean
// predicted score with the observed share of positives. A single label class is accepted here,
// since no step divides by a class count.
qmx_status_t compute_binary_calibration_curve(Context* ctx, const qmx_matrix_view_t& labels,
                                              const qmx_matrix_view_t& scores, int n_bins,
                                              BinaryCalibrationCurve& out) noexcept {
  out = BinaryCalibrationCurve{};
  return run_routine(ctx, "binary calibration curve", out, [&]() -> qmx_status_t {
    // Tested before the conversion to size_t, where a negative count would turn into a huge vector
    // size.
    if (n_bins < 1) {
      set_errorf(ctx, "n_bins must be >= 1; got %d", n_bins);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    std::vector<int> y;
    std::vector<double> s;
    if (const qmx_status_t st = copy_inputs(ctx, labels, scores, y, s); st != QMX_STATUS_OK) return st;

    const auto B = static_cast<size_t>(n_bins);
    BinaryCalibrationCurve curve;
    curve.n_bins = n_bins;
    curve.bin_counts.assign(B, 0);
    curve.bin_lower.assign(B, 0.0);
    curve.bin_upper.assign(B, 0.0);
    curve.mean_predicted.assign(B, 0.0);
    curve.fraction_positive.assign(B, 0.0);
    for (size_t i = 0; i < B; ++i) {
      // Each edge is a fresh division, not a running sum of widths, so rounding errors do not
      // build up and the last upper edge is exactly 1.
      curve.bin_lower[i] = static_cast<double>(i) / static_cast<double>(n_bins);
      curve.bin_upper[i] = static_cast<double>(i + 1) / static_cast<double>(n_bins);
    }
    std::vector<double> score_sum(B, 0.0);
    std::vector<double> label_sum(B, 0.0);
    for (size_t i = 0; i < s.size(); ++i) {
      const double score = s[i];
      // The range test must precede the bin computation: a negative product has no valid
      // conversion to size_t, and a score above 1 would be clamped into the last bin unnoticed.
      if (score < 0.0 || score > 1.0) {
        set_errorf(ctx, "calibration scores must be in [0, 1]; got %.17g", score);
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      // With 10 bins a score of 0.37 gives 3.7 and bin 3, while 0.5 lies on an edge and goes to
      // the upper bin, 5. A score of 1 gives 10, which the next line brings back to 9.
      auto bin = static_cast<size_t>(std::floor(score * static_cast<double>(n_bins)));
      if (bin >= B) bin = B - 1;
      ++curve.bin_counts[bin];
      score_sum[bin] += score;
      label_sum[bin] += static_cast<double>(y[i]);
    }
    for (size_t b = 0; b < B; ++b) {
      // An empty bin keeps 0 for both values. Only its bin_counts entry tells it from a bin whose
      // scores or labels really average 0.
      if (curve.bin_counts[b] > 0) {
        const double count = static_cast<double>(curve.bin_counts[b]);
        curve.mean_predicted[b] = score_sum[b] / count;
        curve.fraction_positive[b] = label_sum[b] / count;
      }
    }
    out = std::move(curve);
    clear_context_error(ctx);
    return QMX_STATUS_OK;
  });
}

// Builds the confusion matrix from the arg-max predictions, then treats each class in turn as the
// positive one against all others. Macro figures average the class results, while micro figures
// pool the counts before dividing.
qmx_status_t compute_multiclass_classification_metrics(Context* ctx, const qmx_matrix_view_t& labels,
                                                       const qmx_matrix_view_t& scores, int n_classes,
                                                       MulticlassClassificationMetrics& out) noexcept {
  out = MulticlassClassificationMetrics{};
  return run_routine(ctx, "multiclass classification metrics", out, [&]() -> qmx_status_t {
    // At least two classes are needed for one-versus-rest, because a lone class would leave the
    // AUC without negatives.
    if (n_classes < 2) {
      set_errorf(ctx, "n_classes must be >= 2; got %d", n_classes);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    if (const qmx_status_t st = check_label_and_score_views(ctx, labels, scores); st != QMX_STATUS_OK) return st;
    if (scores.cols != n_classes) {
      set_errorf(ctx, "scores cols (%lld) must equal n_classes (%d)", static_cast<ll>(scores.cols), n_classes);
      return QMX_STATUS_SHAPE_MISMATCH;
    }
    int64_t n = 0;
    if (!checked_mul(labels.rows, labels.cols, &n)) {
      set_error(ctx, "multiclass label input shape is too large");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    std::vector<int> y(static_cast<size_t>(n));
    size_t cell = 0;
    for (int64_t i = 0; i < labels.rows; ++i) {
      for (int64_t j = 0; j < labels.cols; ++j, ++cell) {
        const double label = read_cell(labels, i, j);
        if (!std::isfinite(label)) {
          set_errorf(ctx, "labels contains NaN or Inf at row %llu col %llu", static_cast<ull>(i), static_cast<ull>(j));
          return QMX_STATUS_INVALID_ARGUMENT;
        }
        // The range is tested while the label is still a double, so the cast to int below cannot
        // overflow and y can index arrays of n_classes entries directly.
        if (std::floor(label) != label || label < 0.0 || label >= static_cast<double>(n_classes)) {
          set_errorf(ctx, "labels must be integer class ids in [0, %d); got %.17g", n_classes, label);
          return QMX_STATUS_INVALID_ARGUMENT;
        }
        y[cell] = static_cast<int>(label);
      }
    }
    // Together with the column test above, this keeps the score loop, which runs to n and
    // n_classes, inside the scores view.
    if (n != scores.rows) {
      set_errorf(ctx, "label count (%llu) must match score rows (%lld)", static_cast<ull>(n),
                 static_cast<ll>(scores.rows));
      return QMX_STATUS_SHAPE_MISMATCH;
    }

    const auto K = static_cast<size_t>(n_classes);
    std::vector<double> S(static_cast<size_t>(n) * K);
    std::vector<int64_t> support(K, 0);
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t k = 0; k < n_classes; ++k) {
        const double v = read_cell(scores, i, k);
        if (!std::isfinite(v)) {
          set_errorf(ctx, "scores contains NaN or Inf at row %llu col %llu", static_cast<ull>(i), static_cast<ull>(k));
          return QMX_STATUS_INVALID_ARGUMENT;
        }
        S[static_cast<size_t>(i) * K + static_cast<size_t>(k)] = v;
      }
      ++support[static_cast<size_t>(y[static_cast<size_t>(i)])];
    }
    // A label in every class gives the AUC its positives, and as there are at least two classes,
    // also its negatives.
    for (size_t k = 0; k < K; ++k) {
      if (support[k] == 0) {
        set_errorf(ctx, "class %llu has no labels", static_cast<ull>(k));
        return QMX_STATUS_INVALID_ARGUMENT;
      }
    }

    MulticlassClassificationMetrics m;
    m.n_samples = n;
    m.n_classes = n_classes;
    m.confusion_matrix.assign(K * K, 0);
    m.class_recall.assign(K, 0.0);
    m.class_specificity.assign(K, 0.0);
    m.class_precision.assign(K, 0.0);
    m.class_f1.assign(K, 0.0);
    m.class_roc_auc.assign(K, 0.0);

    int64_t correct = 0;
    for (int64_t i = 0; i < n; ++i) {
      const double* row = S.data() + static_cast<size_t>(i) * K;
      // Arg-max from class 0; a later class wins only when strictly greater.
      size_t predicted = 0;
      for (size_t k = 1; k < K; ++k) {
        if (row[k] > row[predicted]) predicted = k;
      }
      const auto truth = static_cast<size_t>(y[static_cast<size_t>(i)]);
      ++m.confusion_matrix[truth * K + predicted];
      if (truth == predicted) ++correct;
    }

    int64_t sum_tp = 0, sum_fp = 0, sum_fn = 0;
    // Both buffers are allocated once and overwritten for each class.
    std::vector<int> is_class(static_cast<size_t>(n));
    std::vector<double> column(static_cast<size_t>(n));
    for (size_t k = 0; k < K; ++k) {
      int64_t row_sum = 0, col_sum = 0;
      for (size_t c = 0; c < K; ++c) {
        row_sum += m.confusion_matrix[k * K + c];
        col_sum += m.confusion_matrix[c * K + k];
      }
      const int64_t tp = m.confusion_matrix[k * K + k];
      const int64_t fn = row_sum - tp;
      const int64_t fp = col_sum - tp;
      // Row k holds the samples that truly belong to class k and column k those predicted as k, so
      // tn is what lies outside both. For the matrix [3 1; 2 4] and class 0: row sum 4, column sum
      // 5, tp 3, fn 1, fp 2 and tn = 10 - 4 - 2 = 4.
      const int64_t tn = n - row_sum - fp;
      sum_tp += tp;
      sum_fp += fp;
      sum_fn += fn;
      const double dtp = static_cast<double>(tp);
      m.class_recall[k] = ratio_or_zero(dtp, dtp + static_cast<double>(fn));
      m.class_specificity[k] =
          ratio_or_zero(static_cast<double>(tn), static_cast<double>(tn) + static_cast<double>(fp));
      // The zero fallback matters here: a class that is never predicted has an empty column and
      // gets precision 0, which still enters the macro average.
      m.class_precision[k] = ratio_or_zero(dtp, dtp + static_cast<double>(fp));
      m.class_f1[k] = f1_of(m.class_precision[k], m.class_recall[k]);
      // Reduces the problem to a binary one: label 1 for members of class k, and column k of the
      // scores as the ranking. The scores are ranked as given and need not sum to 1 over a row.
      for (int64_t i = 0; i < n; ++i) {
        is_class[static_cast<size_t>(i)] = static_cast<size_t>(y[static_cast<size_t>(i)]) == k ? 1 : 0;
        column[static_cast<size_t>(i)] = S[static_cast<size_t>(i) * K + k];
      }
      m.class_roc_auc[k] = auc_with_average_ranks(is_class.data(), column.data(), n, support[k], n - support[k]);
    }

    const double dn = static_cast<double>(n);
    const double dk = static_cast<double>(n_classes);
    // Unweighted mean over the classes, so a class with one label counts as much as one with a
    // thousand.
    auto mean = [dk](const std::vector<double>& v) {
      double acc = 0.0;
      for (const double x : v) acc += x;
      return acc / dk;
    };
    m.accuracy = static_cast<double>(correct) / dn;
    m.macro_recall = mean(m.class_recall);
    m.macro_specificity = mean(m.class_specificity);
    m.macro_precision = mean(m.class_precision);
    m.macro_f1 = mean(m.class_f1);
    m.macro_roc_auc = mean(m.class_roc_auc);
    const double tp = static_cast<double>(sum_tp);
    // Each wrong prediction is one fn for the true class and one fp for the predicted class, so
    // sum_fp equals sum_fn. The micro figures therefore agree with accuracy, apart from rounding
    // in F1.
    m.micro_precision = ratio_or_zero(tp, tp + static_cast<double>(sum_fp));
    m.micro_recall = ratio_or_zero(tp, tp + static_cast<double>(sum_fn));
    m.micro_f1 = f1_of(m.micro_precision, m.micro_recall);
    out = std::move(m);
    clear_context_error(ctx);
    return QMX_STATUS_OK;
  });
}

}  // namespace qmx::core

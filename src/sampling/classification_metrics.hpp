// Classification figures of merit: binary confusion-count metrics with ROC AUC, a binary
// reliability (calibration) curve, and multiclass metrics with one-versus-rest averages.
// Core routines: they take the context for their messages, put their record into a known
// state first and fill it completely only on success.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct BinaryClassificationMetrics {
  int64_t n_samples = 0;  // label cells (rows x cols)
  int64_t n_positive = 0;
  int64_t n_negative = 0;
  int64_t true_positives = 0;  // label 1, score >= threshold
  int64_t true_negatives = 0;  // label 0, score < threshold
  int64_t false_positives = 0;
  int64_t false_negatives = 0;
  double threshold = 0.5;
  double sensitivity = 0.0;
  double specificity = 0.0;
  double balanced_accuracy = 0.0;
  double accuracy = 0.0;
  double precision = 0.0;
  double f1 = 0.0;
  double mcc = 0.0;
  double roc_auc = 0.0;
};

struct BinaryCalibrationCurve {
  int32_t n_bins = 0;
  std::vector<int64_t> bin_counts;
  std::vector<double> bin_lower;  // i / B
  std::vector<double> bin_upper;  // (i + 1) / B
  std::vector<double> mean_predicted;
  std::vector<double> fraction_positive;

  BinaryCalibrationCurve() = default;
  BinaryCalibrationCurve(const BinaryCalibrationCurve&) = default;
  BinaryCalibrationCurve& operator=(const BinaryCalibrationCurve&) = default;
  BinaryCalibrationCurve(BinaryCalibrationCurve&& other) noexcept { *this = std::move(other); }
  // Scalars copied, vectors moved; the source's vectors are left empty.
  BinaryCalibrationCurve& operator=(BinaryCalibrationCurve&& other) noexcept;
  ~BinaryCalibrationCurve() = default;
};

struct MulticlassClassificationMetrics {
  int64_t n_samples = 0;
  int32_t n_classes = 0;
  std::vector<int64_t> confusion_matrix;  // K x K, (true, predicted) at t * K + p
  std::vector<double> class_recall;
  std::vector<double> class_specificity;
  std::vector<double> class_precision;
  std::vector<double> class_f1;
  std::vector<double> class_roc_auc;
  double accuracy = 0.0;
  double macro_recall = 0.0;
  double macro_specificity = 0.0;
  double macro_precision = 0.0;
  double macro_f1 = 0.0;
  double macro_roc_auc = 0.0;
  double micro_precision = 0.0;
  double micro_recall = 0.0;
  double micro_f1 = 0.0;

  MulticlassClassificationMetrics() = default;
  MulticlassClassificationMetrics(const MulticlassClassificationMetrics&) = default;
  MulticlassClassificationMetrics& operator=(const MulticlassClassificationMetrics&) = default;
  MulticlassClassificationMetrics(MulticlassClassificationMetrics&& other) noexcept { *this = std::move(other); }
  // Scalars copied, vectors moved; the source's vectors are left empty.
  MulticlassClassificationMetrics& operator=(MulticlassClassificationMetrics&& other) noexcept;
  ~MulticlassClassificationMetrics() = default;
};

// Labels: any data type, every cell exactly 0 or 1; scores: f64 or f32 of the same shape,
// finite. Cells are read in row-major order through the views' strides.
qmx_status_t compute_binary_classification_metrics(Context* ctx, const qmx_matrix_view_t& labels,
                                                   const qmx_matrix_view_t& scores, double threshold,
                                                   BinaryClassificationMetrics& out) noexcept;

// Equal-width bins on [0, 1] (a score of exactly 1 falls into the last bin); scores outside
// [0, 1] are refused.
qmx_status_t compute_binary_calibration_curve(Context* ctx, const qmx_matrix_view_t& labels,
                                              const qmx_matrix_view_t& scores, int n_bins,
                                              BinaryCalibrationCurve& out) noexcept;

// Labels: integer class ids in [0, n_classes), rows x cols of them read as one list of n;
// scores: n x n_classes; the prediction is the arg-max of each row (ties to the lower class);
// every class needs at least one label.
qmx_status_t compute_multiclass_classification_metrics(Context* ctx, const qmx_matrix_view_t& labels,
                                                       const qmx_matrix_view_t& scores, int n_classes,
                                                       MulticlassClassificationMetrics& out) noexcept;

}  // namespace qmx::core

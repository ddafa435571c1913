// Method-result fits of the PLS classifiers: quadratic and linear discriminants and the
// multinomial logistic head on PLS scores, and sparse PLS-DA, whose indicator scores are
// an affine map of the spectra.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "capi/method_result_frame.hpp"
#include "models/extended/pls_lda.hpp"
#include "models/extended/pls_logistic.hpp"
#include "models/extended/pls_qda.hpp"
#include "models/extended/sparse_pls_da.hpp"
#include "virazo/estimators_fit.h"

using qmx::capi::fit_record;
using qmx::capi::MethodResult;
using qmx::capi::open_frame;
using qmx::capi::put_matrix;
using qmx::capi::put_scalar;

namespace {

// The opening of the fits that take one class label per row of X: the frame, then the
// label count against X's row count, which is read before the fit validates the view.
qmx_status_t open_label_frame(qmx_context_s* ctx, const char* name, qmx_method_result_s** out,
                              const qmx_config_s* config, const qmx_matrix_view_t* X, const int32_t* labels,
                              size_t n_labels) {
  if (const qmx_status_t s = open_frame(ctx, name, out, {config, X, labels}); s != QMX_STATUS_OK) return s;
  if (X->rows < 0 || n_labels != static_cast<uint64_t>(X->rows)) {
    return qmx::capi::refuse_shape(ctx, "y_labels_size must equal X.rows");
  }
  return QMX_STATUS_OK;
}

// Each row's class is the column of its largest score, the lowest column on ties; the
// container gets the one-hot matrix of those classes as "predictions" and, as "rmse", the
// root-mean-square difference between it and the one-hot matrix of the true labels.
void pack_indicator_predictions(MethodResult& r, const std::vector<double>& scores, int64_t rows, int64_t c,
                                const std::vector<int32_t>& labels) {
  std::vector<double> indicator(scores.size(), 0.0);
  int64_t differing = 0;
  for (int64_t i = 0; i < rows; ++i) {
    const double* row = scores.data() + i * c;
    int64_t best = 0;
    for (int64_t k = 1; k < c; ++k) {
      if (row[k] > row[best]) best = k;
    }
    indicator[static_cast<size_t>(i * c + best)] = 1.0;
    const int32_t truth = labels[static_cast<size_t>(i)];
    if (truth < 0 || truth >= c) throw std::logic_error("a class label lies outside the fitted classes");
    // A wrong class differs from the truth in two cells: its own and the true one.
    if (truth != best) differing += 2;
  }
  const int64_t cells = rows * c;
  put_matrix(r, "predictions", std::move(indicator), rows, c);
  put_scalar(r, "rmse", cells > 0 ? std::sqrt(static_cast<double>(differing) / static_cast<double>(cells)) : 0.0);
}

// The PLS-LDA and PLS-logistic frame: the label count, then the labels handed on as an
// n x 1 int32 view over an owned copy.
template <class Record, class Fit, class Pack>
qmx_status_t score_head_fit(const char* name, qmx_context_s* ctx, const qmx_config_s* config,
                            const qmx_matrix_view_t* X, const int32_t* y_labels, size_t n_labels,
                            qmx_method_result_s** out, Fit&& fit, Pack&& pack) {
  if (const qmx_status_t s = open_label_frame(ctx, name, out, config, X, y_labels, n_labels); s != QMX_STATUS_OK) {
    return s;
  }
  return fit_record<Record>(
      ctx, name, out,
      [&](Record& record) {
        std::vector<int32_t> labels(y_labels, y_labels + n_labels);
        qmx_matrix_view_t labels_view;
        qmx::core::make_labels_view(&labels_view, labels.data(), static_cast<int64_t>(n_labels));
        return fit(labels_view, record);
      },
      [&](MethodResult& r, Record& record) {
        const int64_t n = record.n_samples, K = record.n_classes;
        put_matrix(r, "decision_scores", std::move(record.decision_scores), n, K);
        pack(r, record);
        r.int_vectors.insert_or_assign("predictions", std::move(record.predictions));
        put_scalar(r, "n_classes", record.n_classes);
        put_scalar(r, "n_components", record.n_components);
        put_scalar(r, "n_samples", static_cast<double>(record.n_samples));
      });
}

}  // namespace

extern "C" QMX_API qmx_status_t qmx_estimators_pls_qda_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                           const qmx_matrix_view_t* X, const int32_t* y_labels,
                                                           size_t y_labels_size, qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_pls_qda_fit";
  if (const qmx_status_t s = open_label_frame(ctx, kName, out, config, X, y_labels, y_labels_size);
      s != QMX_STATUS_OK) {
    return s;
  }
  using qmx::core::PlsQdaResult;
  std::vector<double> scores;
  return fit_record<PlsQdaResult>(
      ctx, kName, out,
      [&](PlsQdaResult& record) {
        const std::vector<int32_t> labels(y_labels, y_labels + y_labels_size);
        if (const qmx_status_t s = qmx::core::fit_pls_qda(*ctx, *config, *X, labels, record); s != QMX_STATUS_OK) {
          return s;
        }
        // Scored before anything is packed: a degenerate class fails here and no container
        // is made.
        return qmx::core::pls_qda_decision(*ctx, record, *X, scores);
      },
      [&](MethodResult& r, PlsQdaResult& record) {
        const int64_t c = record.n_classes, a = record.n_components, p = X->cols;
        put_matrix(r, "class_means", std::move(record.class_means), c, a);
        put_matrix(r, "class_covariances", std::move(record.class_covariances), c, a * a);
        put_matrix(r, "log_class_priors", std::move(record.log_class_priors), 1, c);
        put_matrix(r, "rotations_r", std::move(record.rotations_r), p, a);
        put_matrix(r, "x_mean", std::move(record.x_mean), 1, p);
        put_matrix(r, "predictions", std::move(scores), X->rows, c);
        put_scalar(r, "n_components", record.n_components);
      });
}

extern "C" QMX_API qmx_status_t qmx_estimators_sparse_pls_da_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                                 const qmx_matrix_view_t* X, const int32_t* y_labels,
                                                                 size_t y_labels_size, qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_estimators_sparse_pls_da_fit";
  if (const qmx_status_t s = open_label_frame(ctx, kName, out, config, X, y_labels, y_labels_size);
      s != QMX_STATUS_OK) {
    return s;
  }
  using qmx::core::SparsePlsDaResult;
  std::vector<int32_t> labels;
  return fit_record<SparsePlsDaResult>(
      ctx, kName, out,
      [&](SparsePlsDaResult& record) {
        labels.assign(y_labels, y_labels + y_labels_size);
        return qmx::core::fit_sparse_pls_da(*ctx, *config, *X, labels, record);
      },
      [&](MethodResult& r, SparsePlsDaResult& record) {
        const int64_t c = record.n_classes, p = X->cols;
        std::vector<double> scores;
        int64_t rows = 0, cols = 0;
        qmx::capi::predict_from_coefficients(*X, record.coefficients, record.x_mean, record.y_mean, p, c, scores, rows,
                                             cols);
        put_matrix(r, "coefficients", std::move(record.coefficients), p, c);
        put_matrix(r, "x_mean", std::move(record.x_mean), 1, p);
        put_matrix(r, "y_mean", std::move(record.y_mean), 1, c);
        put_matrix(r, "class_priors", std::move(record.class_priors), 1, c);
        pack_indicator_predictions(r, scores, rows, cols, labels);
      });
}

extern "C" QMX_API qmx_status_t qmx_estimators_pls_lda_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                           const qmx_matrix_view_t* X, const int32_t* y_labels,
                                                           size_t n_labels, int32_t n_classes,
                                                           qmx_method_result_s** out) {
  using qmx::core::PlsLdaResult;
  return score_head_fit<PlsLdaResult>(
      "qmx_estimators_pls_lda_fit", ctx, config, X, y_labels, n_labels, out,
      [&](const qmx_matrix_view_t& labels, PlsLdaResult& record) {
        return qmx::core::fit_predict_pls_lda(*ctx, *config, *X, labels, n_classes, record);
      },
      [](MethodResult&, PlsLdaResult&) {});
}

extern "C" QMX_API qmx_status_t qmx_estimators_pls_logistic_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                                const qmx_matrix_view_t* X, const int32_t* y_labels,
                                                                size_t n_labels, int32_t n_classes,
                                                                qmx_method_result_s** out) {
  using qmx::core::PlsLogisticResult;
  return score_head_fit<PlsLogisticResult>(
      "qmx_estimators_pls_logistic_fit", ctx, config, X, y_labels, n_labels, out,
      [&](const qmx_matrix_view_t& labels, PlsLogisticResult& record) {
        return qmx::core::fit_predict_pls_logistic(*ctx, *config, *X, labels, n_classes, record);
      },
      [](MethodResult& r, PlsLogisticResult& record) {
        const int64_t n = record.n_samples, K = record.n_classes, a = record.n_components;
        // Class 0 is the reference: one intercept and one coefficient row per other class.
        const int64_t others = (K > 1 ? K : 1) - 1;
        put_matrix(r, "probabilities", std::move(record.probabilities), n, K);
        put_matrix(r, "intercepts", std::move(record.intercepts), 1, others);
        put_matrix(r, "coefficients", std::move(record.coefficients), others, a);
      });
}

// PLS-logistic: a PLS model of the one-hot class labels projects the spectra onto latent
// scores, and a multinomial logistic regression with class 0 as the reference class is
// fitted on them by a damped Newton method with a small ridge penalty on the weights.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "numerics/data_unit.hpp"
#include "virazo/common.h"

namespace qmx::core {

// Class c >= 1 has the logit intercepts[c - 1] + coefficients[c - 1] . t; class 0 has 0.
struct PlsLogisticResult {
  int64_t n_samples = 0;
  int32_t n_classes = 0;                // K
  int32_t n_components = 0;             // A
  std::vector<int32_t> predictions;     // n
  std::vector<double> decision_scores;  // n x K: the logits, column 0 is 0
  std::vector<double> probabilities;    // n x K
  std::vector<double> intercepts;       // K - 1
  std::vector<double> coefficients;     // (K - 1) x A
};

// Fits the head on n_rows x n_components scores with labels in [0, n_classes) and at most
// max(max_iter, 1) Newton iterations; reaching the limit is not a failure. 1 when the
// working sizes overflow, 7 when a Newton system is singular, 8 when the line search
// fails. The counts are set even on failure; the context is left untouched on success.
// The penalty, pivot and step constants are taken in `score_unit`, the unit of the
// scores (1 for scores given in their own units, as those of unit length are).
qmx_status_t fit_pls_logistic_head(Context& ctx, const std::vector<double>& scores, const std::vector<int32_t>& labels,
                                   int64_t n_rows, int32_t n_components, int32_t n_classes, int32_t max_iter,
                                   PlsLogisticResult& result, numerics::DataUnit score_unit = {});

// decision and probabilities (n_rows x n_classes, row-major) of the score rows
// (n_rows x n_components) under the given parameters. No checks.
void pls_logistic_predict(const std::vector<double>& intercepts, const std::vector<double>& coefficients,
                          int32_t n_classes, int32_t n_components, const double* scores, int64_t n_rows,
                          double* decision, double* probabilities);

// X and labels as for PLS-LDA to the training logits, probabilities and classes; the PLS
// model keeps the configuration's algorithm when it is PLS-DA and is PLS regression
// otherwise. The head takes the unit of the training scores, the power of two nearest their
// largest column norm (1 for the unit-length scores of SIMPLS; X's unit for solvers whose
// scores carry it), so that X in other units gives the same probabilities. Out of memory
// from the label reading on gives 9, any other exception 255, both emptying the result.
qmx_status_t fit_predict_pls_logistic(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                      const qmx_matrix_view_t& labels, int32_t n_classes, PlsLogisticResult& result);

}  // namespace qmx::core

// PLS-LDA: a PLS model of the one-hot class labels projects the spectra onto latent scores,
// and a linear discriminant with one pooled covariance scores them. The head stands alone
// so that it can sit on any score matrix.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

// The discriminant of class k for a score row t is intercepts[k] + coefficients[k] . t.
struct PlsLdaHead {
  int32_t n_classes = 0;             // K
  int32_t n_components = 0;          // A, the width of a score row
  std::vector<double> coefficients;  // K x A: S^-1 mu_k
  std::vector<double> intercepts;    // K: -0.5 mu_k . S^-1 mu_k + log(count_k / n)
};

struct PlsLdaResult {
  int64_t n_samples = 0;
  int32_t n_classes = 0;
  int32_t n_components = 0;
  std::vector<int32_t> predictions;     // n
  std::vector<double> decision_scores;  // n x K
};

// Fits the head on n_rows x n_components scores. The caller guarantees labels in
// [0, n_classes), every class present and n_rows > n_classes; a negative count throws
// std::length_error. 7 "failed to invert PLS-LDA pooled covariance" when n_components
// exceeds n_rows - n_classes (the pooled covariance is then singular) or a pivot of the
// pooled covariance is within rounding of 0 (NaN passes). The head is written and the
// context left untouched only on success.
qmx_status_t fit_pls_lda_head(Context& ctx, const std::vector<double>& scores, const std::vector<int32_t>& labels,
                              int64_t n_rows, int32_t n_components, int32_t n_classes, PlsLdaHead& head);

// out (n_rows x K, row-major) = the discriminants of the score rows (n_rows x A). No checks.
void pls_lda_decision(const PlsLdaHead& head, const double* scores, int64_t n_rows, double* out);

// X (F64 or F32) and labels (a view of F64, F32, I32 or I64 ids read row by row) to the
// training decision scores and predicted classes, through fit_model (algorithm PLS-DA,
// any solver of the configuration) and transform_into. Out of memory from the label
// reading on gives 9, any other exception 255, both emptying the result.
qmx_status_t fit_predict_pls_lda(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                 const qmx_matrix_view_t& labels, int32_t n_classes, PlsLdaResult& result);

// The stage both score heads share: the one-hot Y in X's floating type, 1 "class %llu has
// no labels" for the first empty class, then (when `too_few_rows` is given) 1 with it when
// the rows do not outnumber the classes; fit_model with `config` on X and Y; T (n x A,
// row-major) the latent scores of X. Failures of the fit and transform pass unchanged.
qmx_status_t fit_one_hot_scores(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                const std::vector<int32_t>& labels, int32_t n_classes, const char* too_few_rows,
                                std::vector<double>& T, int32_t& A);

}  // namespace qmx::core

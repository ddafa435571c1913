// PLS-QDA: SIMPLS on the one-hot class labels projects the spectra onto a few scores, and a
// quadratic discriminant (one Gaussian per class, each with its own covariance) scores them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct PlsQdaResult {
  int32_t n_classes = 0;                  // K = max(0, largest label) + 1
  int32_t n_components = 0;               // A, the score columns
  std::vector<double> class_means;        // K x A
  std::vector<double> class_covariances;  // K x A x A, class k's block row-major
  std::vector<double> log_class_priors;   // K: log(count_k / n), 0 for an empty class
  std::vector<double> rotations_r;        // p x A: scores are (x - x_mean) R
  std::vector<double> x_mean;             // p
};

// Reads only the configuration's n_components (capped at min(p, n - 1)). A class covariance
// no decision could use (a class of no more rows than components) or whose rounding reaches
// the decisions is refused with 7, as the decision would. Catches no exception.
qmx_status_t fit_pls_qda(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                         const std::vector<int32_t>& y_labels, PlsQdaResult& out);

// scores (rows(X) x K, row-major): -0.5 (Mahalanobis distance^2 + log det) + log prior of
// every class. Works on any record whose arrays match its counts, fitted here or restored;
// 7 where a class covariance is not positive definite or its rounding reaches the decisions.
qmx_status_t pls_qda_decision(Context& ctx, const PlsQdaResult& model, const qmx_matrix_view_t& X,
                              std::vector<double>& scores);

}  // namespace qmx::core

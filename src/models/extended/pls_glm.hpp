// PLS-GLM: a generalized linear model on PLS components of the raw spectra, for gaussian
// (identity link), Poisson (log link) and binomial (logit link) responses. Each target gets
// its own components, each direction built from one fit per feature.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

enum class GlmFamily : int32_t {
  Gaussian = 0,  // identity link, variance 1
  Poisson = 1,   // log link, variance mu
  Binomial = 2,  // logit link, variance mu (1 - mu); responses in [0, 1]
};

// The linear predictor of a row x for target j is intercept[j] + sum over k of
// x[k] coefficients[k][j], on raw X.
struct PlsGlmResult {
  GlmFamily family = GlmFamily::Gaussian;
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;          // the cap min(n_components, p, n - 1), not the count extracted
  std::vector<double> coefficients;  // p x q
  std::vector<double> intercept;     // q
};

// A family outside 0 to 2 is refused with 1. After a status-7 failure the record's counts
// are 0 and its vectors are not to be read.
qmx_status_t fit_pls_glm(Context& ctx, int32_t n_components, GlmFamily family, int32_t max_iter, double tol,
                         const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, PlsGlmResult& out);

// Responses on the response scale (rows(X) x q, row-major), no clamping. X must be a valid
// F64 view with at least n_features columns: it is not checked.
void predict_pls_glm(const PlsGlmResult& model, const qmx_matrix_view_t& X, std::vector<double>& out);

}  // namespace qmx::core

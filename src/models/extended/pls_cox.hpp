// PLS-Cox: a Cox proportional-hazards model on PLS components. The components are a PLS1 of
// the autoscaled spectra on the centred deviance residuals of the null Cox model; Newton's
// method on the Breslow partial likelihood gives the score coefficients, mapped back to one
// coefficient per centred feature, and the Breslow baseline hazard follows.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

// The linear predictor of a row x is sum over k of (x[k] - x_mean[k]) coefficients[k]; its
// hazard at an event time t is baseline_hazard(t) exp(eta).
struct PlsCoxResult {
  int32_t n_features = 0;
  int32_t n_components = 0;             // the count extracted, 0 to min(n_components, p, n - 1)
  std::vector<double> coefficients;     // p, on the centred X scale
  std::vector<double> x_mean;           // p
  std::vector<double> event_times;      // the distinct times with an event, ascending
  std::vector<double> baseline_hazard;  // the Breslow hazard increment at each event time
};

// survival_times and event_indicators (non-zero: an observed event) have one entry per row
// of X. Degenerate components and a Newton iteration that cannot go on end early and are
// no failure.
qmx_status_t fit_pls_cox(Context& ctx, int32_t n_components, int32_t max_iter, double tol, const qmx_matrix_view_t& X,
                         const std::vector<double>& survival_times, const std::vector<int32_t>& event_indicators,
                         PlsCoxResult& out);

// The linear predictor of each row of X (no exponential). X must be a valid F64 view with at
// least n_features columns: it is not checked.
void predict_pls_cox(const PlsCoxResult& model, const qmx_matrix_view_t& X, std::vector<double>& out);

}  // namespace qmx::core

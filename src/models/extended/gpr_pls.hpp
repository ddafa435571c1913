// GPR-PLS: a Gaussian-process regression of one response on the PLS scores of the spectra.
// A SIMPLS model supplies the rotation and means; the GP uses a squared-exponential kernel of
// amplitude 1 on the scores plus a noise term.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

// The Gaussian-process part; the defaults are those of an emptied record.
struct GpHeadResult {
  int32_t n_samples = 0;
  int32_t n_components = 0;
  double length_scale = 1.0;
  double noise_level = 0.001;
  std::vector<double> alpha;            // n: (K + noise I)^-1 y_centred
  std::vector<double> L_lower;          // n x n: lower Cholesky factor of K + noise I, zeros above
  std::vector<double> training_scores;  // n x k
  double y_mean = 0.0;
};

struct GprPlsResult {
  int32_t n_features = 0;
  int32_t n_samples = 0;
  int32_t n_components = 0;
  double length_scale = 0.0;
  double noise_level = 0.0;
  std::vector<double> rotation_r;  // p x k: the PLS model's x_rotations
  std::vector<double> x_mean;      // p
  GpHeadResult gp_head;
  std::vector<double> predictions;          // n in-sample posterior means
  std::vector<double> predictive_variance;  // n in-sample latent variances, in [0, 1]
};

// Y is n x 1. The PLS model is fit_model's SIMPLS regression with centring and no scaling
// under the caller's component count, tolerance and iteration limit; a configuration with a
// preprocessing pipeline is refused (10), since the scores are projections of the raw rows.
// The seed is accepted and not used. After a failure the record is not to be read.
qmx_status_t fit_gpr_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                         double length_scale, double noise_level, uint64_t seed, GprPlsResult& out);

// The GP on given scores T (n x k) and centred responses: the kernel matrix plus noise,
// its Cholesky factor and the weights alpha.
qmx_status_t fit_gp_on_scores(Context& ctx, const std::vector<double>& T, int32_t n, int32_t k,
                              const std::vector<double>& y_centered, double length_scale, double noise_level,
                              GpHeadResult& out);

// Posterior means of new rows (m values). X must be F64 with the fitted width.
qmx_status_t predict_gpr_pls(Context& ctx, const GprPlsResult& model, const qmx_matrix_view_t& X,
                             std::vector<double>& out);

}  // namespace qmx::core

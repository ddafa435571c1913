// Kernel PLS with dual coefficients: PLS run on the centred Gram matrix of the training
// rows under a linear, RBF, polynomial or sigmoid kernel, predicting through the kernel
// values of new rows against the kept training rows.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

enum class KernelType : int32_t {
  Linear = 0,      // a . b
  Rbf = 1,         // exp(-gamma ||a - b||^2)
  Polynomial = 2,  // (gamma a . b + coef0)^degree
  Sigmoid = 3,     // tanh(gamma a . b + coef0); every other value too
};

// The values in the comments are those of an emptied record.
struct KernelPlsResult {
  int64_t n_samples = 0;
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;  // as requested, not as extracted
  KernelType kernel_type = KernelType::Linear;
  double gamma = 0.0;  // as used: 1 / p in place of a value <= 0
  double coef0 = 1.0;
  int32_t degree = 3;
  std::vector<double> x_train;         // n x p, raw: a fitted model has a non-empty one
  std::vector<double> y_mean;          // q: column means of Y when centre_y, else zeros
  std::vector<double> alpha;           // n x q dual coefficients
  std::vector<double> k_column_means;  // n: column means of the uncentred training Gram matrix
  double k_grand_mean = 0.0;           // mean of all its entries
};

// Reads the configuration's n_components (never capped: degenerate directions end the
// loop) and center_y. A component past the first that the centred Gram matrix does not hold
// is refused, 7 naming it; so is the first where that matrix is within its rounding (a
// constant X) while Y holds something. Where the first finds nothing otherwise (a constant
// Y), no component: every prediction is the mean. A non-finite gamma (every kernel but the
// linear one) or coef0 (polynomial and sigmoid) is refused, since it makes every kernel
// value NaN. With several targets, 8 and an empty record where KY's two leading singular
// values are tied within what KY carries.
qmx_status_t fit_kernel_pls(Context& ctx, const Config& config, KernelType kernel_type, double gamma, double coef0,
                            int32_t degree, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                            KernelPlsResult& out);

// The fit, and on success the predictions of its own training rows (n x q, row-major): the
// values predict_kernel_pls gives for X, read off the centred Gram matrix the fit has just
// built instead of evaluating the kernel a second time. `fitted` is empty after a failure.
qmx_status_t fit_predict_kernel_pls(Context& ctx, const Config& config, KernelType kernel_type, double gamma,
                                    double coef0, int32_t degree, const qmx_matrix_view_t& X,
                                    const qmx_matrix_view_t& Y, KernelPlsResult& out, std::vector<double>& fitted);

// Predictions (rows(X) x q, row-major); the output is empty after a failure.
qmx_status_t predict_kernel_pls(Context& ctx, const KernelPlsResult& model, const qmx_matrix_view_t& X,
                                std::vector<double>& out);

}  // namespace qmx::core

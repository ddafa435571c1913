// Ridge-penalised PLS by data augmentation: sqrt(lambda) I stacked below the centred X and
// zero rows below the centred Y, so that PLS on the stacked data shrinks the coefficients.
#include <cmath>
#include <vector>

#include "core/view.hpp"
#include "models/extended/extended_pls.hpp"
#include "models/fits.hpp"

namespace qmx::core {

qmx_status_t fit_ridge_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& Xv, const qmx_matrix_view_t& Yv,
                           double ridge_lambda, WeightedPlsResult& out) {
  clear_result(out);
  if (!(ridge_lambda >= 0.0) || !std::isfinite(ridge_lambda)) {
    ctx.set_error("ridge_lambda must be >= 0");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  FrameData d;
  if (const qmx_status_t s = load_frame_data(ctx, Xv, Yv, d); s != QMX_STATUS_OK) return s;
  const uint64_t n = d.n, p = d.p, q = d.q;
  std::vector<double> x_sizes;
  KernelSizes sizes = centre_frame_data(d, out.x_mean, out.y_mean, &x_sizes).sizes;
  sizes.columns = x_sizes.data();
  // The component count follows the rows of the data, not of the stack.
  uint64_t A = 0;
  if (const qmx_status_t st = frame_component_count(ctx, config.n_components, p, n, A); st != QMX_STATUS_OK) {
    return st;
  }

  if (ridge_lambda == 0.0) {
    if (const qmx_status_t s = simple_simpls(ctx, d.X, d.Y, n, p, q, A, out.coefficients, nullptr, &sizes);
        s != QMX_STATUS_OK) {
      return s;
    }
  } else {
    const uint64_t rows = n + p;
    std::vector<double>& Xs = d.X;
    std::vector<double>& Ys = d.Y;
    Xs.resize(rows * p, 0.0);
    Ys.resize(rows * q, 0.0);
    const double root = std::sqrt(ridge_lambda);
    for (uint64_t k = 0; k < p; ++k) Xs[(n + k) * p + k] = root;
    // The stack holds the data and p penalty rows of norm sqrt(lambda) each, one value in
    // each column.
    sizes.x = std::hypot(sizes.x, root * std::sqrt(static_cast<double>(p)));
    for (double& s : x_sizes) s = std::hypot(s, root);

    if (config.solver == QMX_SOLVER_NIPALS) {
      // The model core centres the stack again by its own means (identity rows included);
      // tolerance, iteration limit and the rest of the caller's configuration carry over.
      Config nipals = config;
      nipals.algorithm = QMX_ALGO_PLS_REGRESSION;
      nipals.solver = QMX_SOLVER_NIPALS;
      nipals.deflation = QMX_DEFLATION_REGRESSION;
      nipals.n_components = static_cast<int32_t>(A);
      nipals.center_x = 1;
      nipals.center_y = 1;
      nipals.scale_x = 0;
      nipals.scale_y = 0;
      nipals.store_scores = 0;
      ModelHolder model;
      const qmx_status_t s = fit_pls_regression_nipals(
          &ctx, nipals, rowmajor_f64_view(Xs.data(), static_cast<int64_t>(rows), static_cast<int64_t>(p)),
          rowmajor_f64_view(Ys.data(), static_cast<int64_t>(rows), static_cast<int64_t>(q)), model);
      if (s != QMX_STATUS_OK) return s;
      out.coefficients = std::move(model->coefficients);
    } else {
      if (const qmx_status_t s = simple_simpls(ctx, Xs, Ys, rows, p, q, A, out.coefficients, nullptr, &sizes);
          s != QMX_STATUS_OK) {
        return s;
      }
    }
  }
  finish_result(ctx, out, p, q, A);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core

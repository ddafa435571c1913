// Ridge-penalised PLS by data augmentation: sqrt(lambda) I stacked below the centred X and
// zero rows below the centred Y, so that PLS on the stacked data shrinks the coefficients.
#include <cmath>
#include <vector>

#include "core/view.hpp"
#include "models/extended/extended_pls.hpp"
#include "models/fits.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/centring.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

// Each centred column's root mean square (1 for a column constant once centred, which the
// centring made zero), from its centred sum of squares, summed again in the column's own
// unit where that lost bits: a column times 2^k has 2^k times its scale.
std::vector<double> centred_root_mean_squares(const std::vector<double>& X, uint64_t n, uint64_t p,
                                              const std::vector<double>& squares,
                                              const std::vector<char>& constant) {
  std::vector<double> scale(p, 1.0);
  const double root_n = std::sqrt(static_cast<double>(n));
  for (uint64_t j = 0; j < p; ++j) {
    if (constant[j] != 0) continue;
    scale[j] = numerics::column_norm_from_squares(X.data(), static_cast<int64_t>(n), static_cast<int64_t>(p),
                                                  static_cast<int64_t>(j), squares[j]) /
               root_n;
  }
  return scale;
}

// The NIPALS route's core centres the stack again by its own means. A centred Y column keeps
// what its mean's rounding left, eps |mean| in each value (its own mean d); with zero
// penalty rows that second centring would move d onto the identity rows, a direction of its
// own in X'Y (sqrt(lambda) n d / (n + p) along every column) that no component of the data
// is, and that grows with Y's offset. Penalty rows holding d leave it on the data rows, where
// the second centring takes it off: the fit is the one about Y's mean.
// Holding d moves the core's centred Y column by d times the centred indicator of the
// penalty rows (norm sqrt(n p / (n + p)) |d|), and so moves X'Y by at most the X residual's
// norm times that. The core's weights test allows the X residual's norm times the rounding
// level of the Y column, at every component: where the move lies within that level, the
// direction cannot become a component and the fit differs only by rounding, so the rows stay
// zero and the fit keeps its bits.
void hold_centring_residue(std::vector<double>& Ys, uint64_t n, uint64_t p, uint64_t q) {
  // The core's roundings on the stack: its sums over n + p rows, p columns and q targets.
  const auto roundings = static_cast<int64_t>(n + p + p + q);
  const double indicator = std::sqrt(static_cast<double>(n) * (static_cast<double>(p) / static_cast<double>(n + p)));
  for (uint64_t t = 0; t < q; ++t) {
    double sum = 0.0, squares = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
      const double v = Ys[i * q + t];
      sum += v;
      squares += v * v;
    }
    const double d = sum / static_cast<double>(n);
    if (!(std::fabs(d) * indicator > numerics::rounding_level(std::sqrt(squares), roundings))) continue;
    for (uint64_t k = 0; k < p; ++k) Ys[(n + k) * q + t] = d;
  }
}

qmx_status_t ridge_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& Xv, const qmx_matrix_view_t& Yv,
                       double ridge_lambda, bool column_units, WeightedPlsResult& out) {
  clear_result(out);
  if (!(ridge_lambda >= 0.0) || !std::isfinite(ridge_lambda)) {
    ctx.set_error("ridge_lambda must be >= 0");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  FrameData d;
  if (const qmx_status_t s = load_frame_data(ctx, Xv, Yv, d); s != QMX_STATUS_OK) return s;
  const uint64_t n = d.n, p = d.p, q = d.q;
  // The frame's centring (centre_frame_data), keeping X's centred sums of squares.
  std::vector<double> x_sizes, y_sizes, x_squares;
  std::vector<char> x_constant;
  centre_sized_columns(d.X, n, p, out.x_mean, x_sizes, &x_squares, &x_constant);
  centre_sized_columns(d.Y, n, q, out.y_mean, y_sizes);
  // The component count follows the rows of the data, not of the stack.
  uint64_t A = 0;
  if (const qmx_status_t st = frame_component_count(ctx, config.n_components, p, n, A); st != QMX_STATUS_OK) {
    return st;
  }
  // A positive penalty in the columns' own units: each centred column divided by its root
  // mean square before the identity rows are stacked below, its coefficients divided by it
  // after, so that X in any units (a column in any units) gives the same fit.
  std::vector<double> x_scale;
  if (column_units && ridge_lambda > 0.0) {
    x_scale = centred_root_mean_squares(d.X, n, p, x_squares, x_constant);
    pls::divide_rows_by(d.X.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), x_scale.data());
    for (uint64_t j = 0; j < p; ++j) x_sizes[j] /= x_scale[j];
  }
  KernelSizes sizes{numerics::norm_in_unit(x_sizes.data(), x_sizes.size()),
                    numerics::norm_in_unit(y_sizes.data(), y_sizes.size()), 0};
  sizes.columns = x_sizes.data();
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
    if (config.solver == QMX_SOLVER_NIPALS) hold_centring_residue(Ys, n, p, q);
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
  // A column constant once centred has no units of its own to be penalised in, and holds
  // nothing on any training row: its coefficient is 0 (the NIPALS route's second centring of
  // the stack would otherwise give it one from its identity row alone).
  for (uint64_t j = 0; j < x_scale.size(); ++j) {
    for (uint64_t k = 0; k < q; ++k) {
      double& b = out.coefficients[j * q + k];
      b = x_constant[j] != 0 ? 0.0 : b / x_scale[j];
    }
  }
  finish_result(ctx, out, p, q, A);
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_ridge_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                           double ridge_lambda, WeightedPlsResult& out) {
  return ridge_pls(ctx, config, X, Y, ridge_lambda, false, out);
}

qmx_status_t fit_ridge_pls_in_column_units(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                           const qmx_matrix_view_t& Y, double ridge_lambda, WeightedPlsResult& out) {
  return ridge_pls(ctx, config, X, Y, ridge_lambda, true, out);
}

}  // namespace qmx::core

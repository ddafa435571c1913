// The fit dispatcher: the model's optional SNV + Savitzky-Golay pipeline, then one route
// by algorithm and solver to a fit.
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "core/alloc.hpp"
#include "core/view.hpp"
#include "models/fits.hpp"
#include "models/past_ties.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

constexpr int32_t kAnyCode = -1;

// One routing row; the first row whose algorithm and solver both match wins. Rows whose
// fit is not built yet carry a null function and answer "not implemented" after the
// request check, so refusals keep their statuses.
struct Route {
  int32_t algorithm;  // kAnyCode: any algorithm
  int32_t solver;     // kAnyCode: any solver
  const char* fit_name;
  FitFunction fit;
};

constexpr Route kRoutes[] = {
    {QMX_ALGO_SPARSE_PLS, kAnyCode, "fit_pls_sparse_simpls", fit_pls_sparse_simpls},
    {QMX_ALGO_PCR, kAnyCode, "fit_pcr_svd", fit_pcr_svd},
    {QMX_ALGO_PLS_SVD, kAnyCode, "fit_pls_svd", fit_pls_svd},
    {QMX_ALGO_PLS_CANONICAL, QMX_SOLVER_SVD, "fit_pls_canonical_impl (SVD weights)", fit_pls_canonical_svd},
    {QMX_ALGO_PLS_CANONICAL, kAnyCode, "fit_pls_canonical_impl (NIPALS weights)", fit_pls_canonical_nipals},
    {QMX_ALGO_OPLS, kAnyCode, "fit_opls_nipals", fit_opls_nipals},
    {QMX_ALGO_OPLS_DA, kAnyCode, "fit_opls_nipals", fit_opls_nipals},
    {kAnyCode, QMX_SOLVER_KERNEL_ALGORITHM, "fit_pls_regression_kernel", fit_pls_regression_kernel},
    {kAnyCode, QMX_SOLVER_WIDE_KERNEL, "fit_pls_regression_kernel", fit_pls_regression_kernel},
    {kAnyCode, QMX_SOLVER_SIMPLS, "fit_pls_regression_simpls", fit_pls_regression_simpls},
    {kAnyCode, QMX_SOLVER_ORTHOGONAL_SCORES, "fit_pls_regression_orthogonal_scores",
     fit_pls_regression_orthogonal_scores},
    {kAnyCode, QMX_SOLVER_SVD, "fit_pls_regression_svd", fit_pls_regression_svd},
    {kAnyCode, QMX_SOLVER_POWER, "fit_pls_regression_power", fit_pls_regression_power},
    {kAnyCode, QMX_SOLVER_RANDOMIZED_SVD, "fit_pls_regression_randomized_svd",
     fit_pls_regression_randomized_svd},
    // Solver 0 and every value outside 0 to 7 (which the request check then refuses).
    {kAnyCode, kAnyCode, "fit_pls_regression_nipals", fit_pls_regression_nipals},
};

const Route& route_for(const Config& config) {
  for (const Route& r : kRoutes) {
    const bool algorithm_ok = r.algorithm == kAnyCode || r.algorithm == config.algorithm;
    const bool solver_ok = r.solver == kAnyCode || r.solver == config.solver;
    if (algorithm_ok && solver_ok) return r;
  }
  return kRoutes[std::size(kRoutes) - 1];
}

qmx_status_t not_implemented(Context* ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                             ModelHolder& out, const char* fit_name) {
  out.reset();
  if (const qmx_status_t s = validate_fit_request(ctx, config, X, Y); s != QMX_STATUS_OK) return s;
  set_errorf(ctx, "%s is not implemented in this build", fit_name);
  return QMX_STATUS_NOT_IMPLEMENTED;
}

// Fits the model's preprocessing on a private copy of the caller's pipeline, then the
// model on the preprocessed X; the caller's pipeline is never touched.
qmx_status_t fit_with_pipeline(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                               const qmx_matrix_view_t& Y, ModelHolder& out) {
  if (config.operator_bank != nullptr || config.gating_strategy != nullptr) {
    set_error(ctx, "model_fit pipeline cannot be combined with an operator bank or gating strategy");
    return QMX_STATUS_UNSUPPORTED;
  }
  if (config.algorithm != QMX_ALGO_PLS_REGRESSION) {
    set_error(ctx, "model_fit supports the SNV/Savitzky-Golay pipeline only with PLS regression");
    return QMX_STATUS_UNSUPPORTED;
  }
  Config inner = config;
  inner.pipeline = nullptr;
  if (const qmx_status_t s = validate_fit_request(ctx, inner, X, Y); s != QMX_STATUS_OK) return s;

  Pipeline recipe = *config.pipeline;  // deep copy: entries, states, width, fitted flag
  int32_t window = 0;
  int32_t polyorder = 0;
  if (const qmx_status_t s = recipe.model_snv_savgol_config(ctx, window, polyorder); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = recipe.fit(ctx, X, &Y); s != QMX_STATUS_OK) return s;

  int64_t count = 0;
  if (!checked_mul(X.rows, X.cols, &count)) throw std::bad_alloc();
  std::vector<double> x_pre(static_cast<size_t>(count), 0.0);
  const qmx_matrix_view_t x_pre_view = rowmajor_f64_view(x_pre.data(), X.rows, X.cols);
  if (const qmx_status_t s = recipe.transform(ctx, X, x_pre_view); s != QMX_STATUS_OK) return s;

  std::vector<double> y_copy;
  if (const qmx_status_t s = copy_matrix_checked(ctx, Y, "Y", y_copy); s != QMX_STATUS_OK) return s;
  const qmx_matrix_view_t y_view = rowmajor_f64_view(y_copy.data(), Y.rows, Y.cols);

  if (const qmx_status_t s = fit_model(ctx, inner, x_pre_view, y_view, out); s != QMX_STATUS_OK) return s;
  Model& model = *out;
  model.has_recipe = true;
  model.window_length = window;
  model.polyorder = polyorder;
  model.pipeline = std::move(recipe);
  set_error(ctx, nullptr);
  return QMX_STATUS_OK;
}


// A fit past a tied dominant pair (fit_past_ties): served with the first choice's model where
// both choices' coefficients agree.
qmx_status_t fit_through_ties(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                              const qmx_matrix_view_t& Y, ModelHolder& out, FitFunction fit) {
  ModelHolder first, second;
  bool first_served = false;
  const qmx_status_t status = fit_past_ties(
      ctx, config.n_components, first_served,
      [&](TieRun run) {
        return fit(ctx, config, X, Y, run == TieRun::kPlain ? out : run == TieRun::kFirst ? first : second);
      },
      [&](qmx_status_t both) {
        if (both != QMX_STATUS_OK) return true;
        const Model& a = *first;
        const Model& b = *second;
        if (a.coefficients.size() != b.coefficients.size()) return false;
        const int64_t products = (static_cast<int64_t>(a.n_samples) + a.n_features + a.n_targets + 8) *
                                 (static_cast<int64_t>(a.n_components) + 1);
        return same_coefficients(a.coefficients.data(), b.coefficients.data(), a.coefficients.size(), products,
                                 ctx->tie_move);
      });
  if (first_served) {
    out.reset();
    if (status == QMX_STATUS_OK) out = std::move(first);
  } else if (status == QMX_STATUS_CONVERGENCE_FAILED) {
    out.reset();
  }
  return status;
}

}  // namespace

bool same_coefficients(const double* a, const double* b, size_t count, int64_t products, double move) {
  // In the coefficients' own power-of-two unit (exact): their squares stay inside the doubles
  // whatever the data's units.
  const double largest = std::fmax(numerics::max_abs_of(a, count), numerics::max_abs_of(b, count));
  const numerics::PowerOfTwo down(-numerics::data_unit_of(largest).exponent);
  double diff = 0.0, size = 0.0;
  for (size_t e = 0; e < count; ++e) {
    const double x = down(a[e]), y = down(b[e]);
    const double d = x - y;
    diff += d * d;
    size += x * x + y * y;
  }
  // A NaN difference is no agreement; nor is any difference where the spread is unbounded.
  if (diff <= 0.0) return true;
  if (!(move < INFINITY)) return false;
  const double allowed = std::fmax(numerics::rounding_level(std::sqrt(size), products), move * std::sqrt(size));
  return std::sqrt(diff) <= allowed * numerics::kBoundSlack;
}

qmx_status_t fit_model(Context* ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                       ModelHolder& out) {
  if (config.pipeline != nullptr) return fit_with_pipeline(ctx, config, X, Y, out);
  const Route& r = route_for(config);
  if (r.fit == nullptr) return not_implemented(ctx, config, X, Y, out, r.fit_name);
  return fit_through_ties(ctx, config, X, Y, out, r.fit);
}

}  // namespace qmx::core

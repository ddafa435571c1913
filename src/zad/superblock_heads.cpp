/*
 * Fits one of three linear heads to a design Z and targets Y, and turns the fitted numbers into
 * predictions. fit_head picks the fitter by kind; each fitter sets its own centring, runs the
 * solver through borrowed views and reduces the outcome to a coefficient matrix and an intercept.
 * Since any centring is folded into that intercept, prediction needs no knowledge of which head
 * was fitted. A failed solver returns its status at once and can leave the head partly written.
 */
#include "zad/superblock_heads.hpp"

#include <utility>

#include "core/config.hpp"
#include "core/view.hpp"
#include "models/extended/extended_pls.hpp"
#include "models/extended/ridge.hpp"
#include "sweep/moment_sweep.hpp"
#include "sweep/sweep_result.hpp"
#include "zad/superblock_design.hpp"

namespace qmx::core::zad {

namespace {

// The heads take the data as they are given; none scales columns.
Config head_config() {
  Config config;
  config.scale_x = 0;
  config.scale_y = 0;
  return config;
}

// The view borrows M's storage, so M must outlive it. The const_cast only meets the mutable
// pointer type the view is built from.
qmx_matrix_view_t read_view(const std::vector<double>& M, int64_t rows, int64_t cols) {
  return rowmajor_f64_view(const_cast<double*>(M.data()), rows, cols);
}

// Ridge on Z and the Y deviations from `intercept` (the Y means, or zeros): Z stays as it is,
// since the superblock centres its own columns when asked to.
qmx_status_t fit_ridge_head(Context& ctx, const HeadSpec& spec, const std::vector<double>& Z, int64_t n, int64_t w,
                            const std::vector<double>& Y, int64_t q, Head& head) {
  Config config = head_config();
  config.center_x = 0;
  config.center_y = 0;
  // The intercept doubles as the shift taken off Y below. With one target and Y = {1, 3} it is 2,
  // and the solver sees {-1, 1}.
  head.intercept = spec.center_y ? column_means(Y, n, q) : std::vector<double>(static_cast<size_t>(q), 0.0);
  std::vector<double> Yc = Y;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t t = 0; t < q; ++t) Yc[static_cast<size_t>(i * q + t)] -= head.intercept[static_cast<size_t>(t)];
  }
  RidgeResult fit;
  const qmx_status_t s = fit_ridge(ctx, config, read_view(Z, n, w), read_view(Yc, n, q), spec.lambda,
                                   RidgeSolver::Auto, config.ridge_fit_intercept != 0, fit);
  if (s != QMX_STATUS_OK) return s;
  head.coef = std::move(fit.coefficients);
  return QMX_STATUS_OK;
}

qmx_status_t fit_pls_head(Context& ctx, const HeadSpec& spec, const std::vector<double>& Z, int64_t n, int64_t w,
                          const std::vector<double>& Y, int64_t q, Head& head) {
  Config config = head_config();
  config.center_x = 0;
  // Only Y centring follows the spec here; spec.center_x is not read. The solver returns its own
  // intercept, which is taken over unchanged.
  config.center_y = spec.center_y ? 1 : 0;
  SweepResult fit;
  const qmx_status_t s = run_moment_final_fit(&ctx, config, read_view(Z, n, w), read_view(Y, n, q), 1,
                                              static_cast<double>(spec.n_components), fit);
  if (s != QMX_STATUS_OK) return s;
  head.coef = std::move(fit.coefficients);
  head.intercept = std::move(fit.intercept);
  return QMX_STATUS_OK;
}

qmx_status_t fit_ridge_pls_head(Context& ctx, const HeadSpec& spec, const std::vector<double>& Z, int64_t n, int64_t w,
                                const std::vector<double>& Y, int64_t q, Head& head) {
  Config config = head_config();
  config.n_components = spec.n_components;
  config.center_x = spec.center_x ? 1 : 0;
  config.center_y = spec.center_y ? 1 : 0;
  WeightedPlsResult fit;
  const qmx_status_t s = fit_ridge_pls(ctx, config, read_view(Z, n, w), read_view(Y, n, q), spec.lambda, fit);
  if (s != QMX_STATUS_OK) return s;
  head.intercept.assign(static_cast<size_t>(q), 0.0);
  for (int64_t t = 0; t < q; ++t) {
    double shift = 0.0;
    // The coefficients act on deviations from x_mean, so the constant part moves into the
    // intercept. With coefficient 2, x_mean 3 and y_mean 10 the intercept is 10 - 6 = 4, and z = 5
    // gives 14, the same as 10 + 2 (5 - 3).
    for (int64_t k = 0; k < w; ++k) shift += fit.coefficients[static_cast<size_t>(k * q + t)] * fit.x_mean[k];
    head.intercept[static_cast<size_t>(t)] = fit.y_mean[static_cast<size_t>(t)] - shift;
  }
  // The move has to follow the loop, which still reads fit.coefficients.
  head.coef = std::move(fit.coefficients);
  return QMX_STATUS_OK;
}

// row (1 x w) coef + intercept into out (1 x q); each entry summed over k in order.
void predict_row(const double* row, int64_t w, const double* coef, const double* intercept, int64_t q, double* out) {
  // One target needs only a running scalar. Terms are added in the same order as in the general
  // path below, with the intercept last.
  if (q == 1) {
    double s = 0.0;
    for (int64_t k = 0; k < w; ++k) s += row[k] * coef[k];
    out[0] = s + intercept[0];
    return;
  }
  for (int64_t t = 0; t < q; ++t) out[t] = 0.0;
  // With k outermost, coef is read row by row in storage order, while each target still receives
  // its terms in order of k.
  for (int64_t k = 0; k < w; ++k) {
    const double z = row[k];
    const double* c = coef + k * q;
    for (int64_t t = 0; t < q; ++t) out[t] += z * c[t];
  }
  for (int64_t t = 0; t < q; ++t) out[t] += intercept[t];
}

}  // namespace

qmx_status_t fit_head(Context& ctx, const HeadSpec& spec, const std::vector<double>& Z, int64_t n, int64_t w,
                      const std::vector<double>& Y, int64_t q, Head& head) {
  switch (spec.kind) {
    case 0:
      return fit_ridge_head(ctx, spec, Z, n, w, Y, q, head);
    case 1:
      return fit_pls_head(ctx, spec, Z, n, w, Y, q, head);
    default:
      return fit_ridge_pls_head(ctx, spec, Z, n, w, Y, q, head);
  }
}

void predict_rows(const std::vector<double>& Z, int64_t w, const Head& head, int64_t q,
                  const std::vector<uint64_t>& rows, std::vector<double>& out) {
  if (rows.empty() || q == 0) return;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Z is indexed by position and out by row number: with rows = {4, 1} and q = 2, Z's row 0
    // fills out[8..9] and its row 1 fills out[2..3]. The caller sizes out beforehand; rows not
    // listed keep their values, and a repeated row keeps the last prediction.
    predict_row(Z.data() + static_cast<int64_t>(i) * w, w, head.coef.data(), head.intercept.data(), q,
                out.data() + static_cast<int64_t>(rows[i]) * q);
  }
}

std::vector<double> predict_input(const std::vector<double>& X, int64_t n, int64_t p, const std::vector<double>& coef,
                                  const std::vector<double>& intercept, int64_t q) {
  std::vector<double> out(static_cast<size_t>(n * q));
  for (int64_t i = 0; i < n; ++i) predict_row(X.data() + i * p, p, coef.data(), intercept.data(), q, out.data() + i * q);
  return out;
}

}  // namespace qmx::core::zad

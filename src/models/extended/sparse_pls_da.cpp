// Sparse PLS-DA. The default variant standardises X and, per component, finds a sparse
// direction of the cross-product matrix M = Xs^T Yw by power iterations on G = Mn Mn^T
// (M divided by the median of its magnitudes, so the threshold is scale-free), soft-
// thresholded at each pass; every variable a direction touches joins the selection, and
// NIPALS is refitted on the selected columns. The legacy variant is plain SIMPLS.
#include "models/extended/sparse_pls_da.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/ordering.hpp"
#include "core/view.hpp"
#include "models/extended/class_labels.hpp"
#include "models/extended/frame.hpp"
#include "models/extended/rounding_level.hpp"
#include "models/fits.hpp"
#include "models/model.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

constexpr const char* kTwoClasses = "sparse PLS-DA needs at least two classes";
constexpr double kStartWeight = 10.0;
constexpr double kDefaultTolerance = 1e-4;
constexpr int32_t kDefaultIterations = 100;

void clear_result(SparsePlsDaResult& out) {
  out.n_classes = 0;
  out.class_priors.clear();
  out.coefficients.clear();
  out.x_mean.clear();
  out.y_mean.clear();
}

qmx_status_t fit_legacy(Context& ctx, const Config& config, std::vector<double>& X, std::vector<double>& Y, uint64_t n,
                        uint64_t p, uint64_t K, SparsePlsDaResult& out) {
  std::vector<double> x_sizes, y_sizes;
  centre_sized_columns(X, n, p, out.x_mean, x_sizes);
  centre_sized_columns(Y, n, K, out.y_mean, y_sizes);
  const KernelSizes sizes{numerics::norm_in_unit(x_sizes.data(), p), numerics::norm_in_unit(y_sizes.data(), K), 0};
  uint64_t A = 0;
  if (const qmx_status_t st = frame_component_count(ctx, config.n_components, p, n, A); st != QMX_STATUS_OK) {
    return st;
  }
  if (const qmx_status_t s = simple_simpls(ctx, X, Y, n, p, K, A, out.coefficients, nullptr, &sizes);
      s != QMX_STATUS_OK) {
    return s;
  }
  out.n_classes = static_cast<int32_t>(K);
  ctx.clear_error();
  return QMX_STATUS_OK;
}

// The median of |M| (NaN sorted last); 1 when it is 0 or not finite.
double median_magnitude(const std::vector<double>& M, std::vector<double>& scratch) {
  scratch.resize(M.size());
  for (size_t e = 0; e < M.size(); ++e) scratch[e] = std::fabs(M[e]);
  std::sort(scratch.begin(), scratch.end(), less_nan_last);
  const size_t count = scratch.size();
  double m = 0.0;
  if (count > 0) {
    m = count % 2 == 1 ? scratch[count / 2] : (scratch[count / 2 - 1] + scratch[count / 2]) * 0.5;
  }
  return (m == 0.0 || !std::isfinite(m)) ? 1.0 : m;
}

// z = G w for the symmetric p x p matrix G. Each z[a] sums G[a][b] w[b] over b in order;
// G[a][b] is read as G[b][a] (the same value) so the rows of G stream.
void symmetric_times(const std::vector<double>& G, uint64_t p, const std::vector<double>& w, std::vector<double>& z) {
  std::fill(z.begin(), z.end(), 0.0);
  for (uint64_t b = 0; b < p; ++b) {
    const double wb = w[b];
    const double* Gb = G.data() + b * p;
    for (uint64_t a = 0; a < p; ++a) z[a] += Gb[a] * wb;
  }
}

// The working state of the default variant.
struct Sparse {
  uint64_t n = 0, p = 0, K = 0;
  std::vector<double> Xs;  // n x p, standardised
  std::vector<double> Yc;  // n x K, centred
  std::vector<double> Yw;  // n x K, Yc less the current fit
  std::vector<double> B;   // p x K, on the standardised scale
  std::vector<char> selected;
  // The size M = Xs^T Yw is computed from: the standardised X (each centred column's size
  // over its scale) times the centred one-hot Y's (Yw is a residual of it), and the
  // roundings of the sums that formed M and of the fits before it.
  double m_size = 0.0;
  int64_t m_roundings = 0;
  // Scratch of the directions, allocated once per fit.
  std::vector<double> M, G, magnitudes, w_prev, z, v;
};

// The sparse direction of one component (w all 0 when M or G w vanishes).
void sparse_direction(Sparse& s, double lambda, double tol, int32_t iterations, std::vector<double>& w) {
  const uint64_t n = s.n, p = s.p, K = s.K;
  std::vector<double>& M = s.M;
  M.assign(p * K, 0.0);
  for (uint64_t i = 0; i < n; ++i) {
    const double* xi = s.Xs.data() + i * p;
    const double* yi = s.Yw.data() + i * K;
    for (uint64_t j = 0; j < p; ++j) {
      const double x = xi[j];
      double* Mj = M.data() + j * K;
      for (uint64_t k = 0; k < K; ++k) Mj[k] += x * yi[k];
    }
  }
  // Yw orthogonal to every column leaves M at rounding level: no direction to select.
  if (vanished_at_rounding(numerics::norm_in_unit(M.data(), M.size()), s.m_size, s.m_roundings)) {
    w.assign(p, 0.0);
    return;
  }
  const double m = median_magnitude(M, s.magnitudes);
  for (double& v : M) v /= m;
  // G w is computed from Mn twice and w: the rounding of its sums over the classes and the
  // variables.
  const double mn_norm = numerics::norm_in_unit(M.data(), M.size());
  const int64_t gw_roundings = static_cast<int64_t>(K + p) + 2;

  // G = Mn Mn^T; every entry is summed over the classes in order, so G is exactly symmetric.
  std::vector<double>& G = s.G;
  G.resize(p * p);
  for (uint64_t a = 0; a < p; ++a) {
    const double* Ma = M.data() + a * K;
    for (uint64_t b = a; b < p; ++b) {
      const double* Mb = M.data() + b * K;
      double g = 0.0;
      for (uint64_t k = 0; k < K; ++k) g += Ma[k] * Mb[k];
      G[a * p + b] = g;
      G[b * p + a] = g;
    }
  }

  w.assign(p, kStartWeight);
  std::vector<double>& w_prev = s.w_prev;
  std::vector<double>& z = s.z;
  std::vector<double>& v = s.v;
  w_prev = w;
  z.resize(p);
  v.resize(p);
  for (int32_t it = 0; it < iterations; ++it) {
    symmetric_times(G, p, w, z);
    double r2 = 0.0;
    for (const double x : z) r2 += x * x;
    const double r = std::sqrt(r2);
    const double w_norm = numerics::norm_in_unit(w.data(), p);
    if (vanished_at_rounding(r, mn_norm * mn_norm * w_norm, gw_roundings)) {
      std::fill(w.begin(), w.end(), 0.0);
      return;
    }
    const double inv_r = 1.0 / r;
    for (double& x : z) x *= inv_r;
    symmetric_times(G, p, z, v);
    splsda_ust(v.data(), p, lambda);
    double d = 0.0;
    for (uint64_t j = 0; j < p; ++j) {
      const double diff = std::fabs(v[j] - w_prev[j]);
      if (diff > d) d = diff;
    }
    w = v;
    w_prev = w;
    if (d < tol) return;
  }
}

// NIPALS on the selected columns of Xs against Yc with min(component, s) components; its
// coefficients become the selected rows of B and Yw = Yc - Xs B.
qmx_status_t refit_selected(Context& ctx, const Config& config, int32_t component, Sparse& s) {
  const uint64_t n = s.n, p = s.p, K = s.K;
  std::vector<uint64_t> idx;
  for (uint64_t j = 0; j < p; ++j) {
    if (s.selected[j] != 0) idx.push_back(j);
  }
  const uint64_t count = idx.size();
  std::vector<double> Xsel(n * count);
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t t = 0; t < count; ++t) Xsel[i * count + t] = s.Xs[i * p + idx[t]];
  }
  Config nipals = config;
  nipals.algorithm = QMX_ALGO_PLS_REGRESSION;
  nipals.solver = QMX_SOLVER_NIPALS;
  nipals.deflation = QMX_DEFLATION_REGRESSION;
  nipals.n_components = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(component), count));
  nipals.center_x = 1;
  nipals.scale_x = 0;
  nipals.center_y = 1;
  nipals.scale_y = 0;
  nipals.store_scores = 0;
  nipals.store_diagnostics = 0;
  nipals.sparsity_lambda = 0.0;
  nipals.sparse_simpls_legacy = 0;
  ModelHolder model;
  const qmx_status_t status = fit_pls_regression_nipals(
      &ctx, nipals, rowmajor_f64_view(Xsel.data(), static_cast<int64_t>(n), static_cast<int64_t>(count)),
      rowmajor_f64_view(s.Yc.data(), static_cast<int64_t>(n), static_cast<int64_t>(K)), model);
  if (status != QMX_STATUS_OK) return status;

  std::fill(s.B.begin(), s.B.end(), 0.0);
  for (uint64_t t = 0; t < count; ++t) {
    for (uint64_t k = 0; k < K; ++k) s.B[idx[t] * K + k] = model->coefficients[t * K + k];
  }
  // Rows of B outside the selection are zero and add nothing to the sums.
  for (uint64_t i = 0; i < n; ++i) {
    const double* xi = s.Xs.data() + i * p;
    for (uint64_t k = 0; k < K; ++k) {
      double sum = 0.0;
      for (const uint64_t j : idx) sum += xi[j] * s.B[j * K + k];
      s.Yw[i * K + k] = s.Yc[i * K + k] - sum;
    }
  }
  // Yw is a residual of one more fit: four more roundings on the next M.
  s.m_roundings += 4;
  return QMX_STATUS_OK;
}

qmx_status_t fit_default(Context& ctx, const Config& config, std::vector<double>& X, std::vector<double>& Y, uint64_t n,
                         uint64_t p, uint64_t K, SparsePlsDaResult& out) {
  const double lambda = config.sparsity_lambda;
  if (!(lambda >= 0.0 && lambda < 1.0) || !std::isfinite(lambda)) {
    ctx.set_errorf(
        "sparse PLS-DA: sparsity_lambda must be in [0, 1) (got %g). For the legacy per-component "
        "absolute-threshold variant set cfg.sparse_simpls_legacy = 1.",
        lambda);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // A refit takes at most as many components as it has columns; past what the data can hold
  // at all the count is refused rather than served by fewer.
  if (uint64_t A = 0; const qmx_status_t st = frame_component_count(ctx, config.n_components, p, n, A)) return st;
  std::vector<double> x_mean, y_mean, x_sizes, y_sizes, ss;
  std::vector<char> constant;
  centre_sized_columns(X, n, p, x_mean, x_sizes, &ss, &constant);

  // Unit variance per column (ddof 1); a single row has no spread to scale by. A column's
  // spread is zero when it is constant once centred.
  std::vector<double> scale(p, 1.0);
  if (n != 1) {
    const double dof = static_cast<double>(n - 1);
    for (uint64_t j = 0; j < p; ++j) {
      scale[j] = std::sqrt(ss[j] / dof);
      if (constant[j] != 0) {
        ctx.set_error("sparse PLS-DA: zero-variance column in X cannot be scaled.");
        return QMX_STATUS_INVALID_ARGUMENT;
      }
    }
    for (uint64_t i = 0; i < n; ++i) {
      double* xi = X.data() + i * p;
      for (uint64_t j = 0; j < p; ++j) xi[j] /= scale[j];
    }
  }

  centre_sized_columns(Y, n, K, y_mean, y_sizes);
  Sparse s;
  s.n = n;
  s.p = p;
  s.K = K;
  s.Xs = std::move(X);
  s.Yc = std::move(Y);
  s.Yw = s.Yc;
  s.B.assign(p * K, 0.0);
  s.selected.assign(p, 0);
  for (uint64_t j = 0; j < p; ++j) x_sizes[j] /= scale[j];
  s.m_size = numerics::norm_in_unit(x_sizes.data(), p) * numerics::norm_in_unit(y_sizes.data(), K);
  s.m_roundings = static_cast<int64_t>(n + p + K);

  const double tol = config.tol > 0.0 ? config.tol : kDefaultTolerance;
  const int32_t iterations = config.max_iter > 0 ? config.max_iter : kDefaultIterations;
  std::vector<double> w;
  bool any_selected = false;
  for (int32_t c = 1; c <= config.n_components && p > 0; ++c) {
    sparse_direction(s, lambda, tol, iterations, w);
    for (uint64_t j = 0; j < p; ++j) {
      if (!(w[j] == 0.0)) {  // a NaN weight counts as selected
        s.selected[j] = 1;
        any_selected = true;
      }
    }
    if (!any_selected) continue;
    if (const qmx_status_t status = refit_selected(ctx, config, c, s); status != QMX_STATUS_OK) return status;
  }

  out.coefficients.resize(p * K);
  for (uint64_t j = 0; j < p; ++j) {
    const double inv = 1.0 / scale[j];
    for (uint64_t k = 0; k < K; ++k) out.coefficients[j * K + k] = s.B[j * K + k] * inv;
  }
  out.x_mean = std::move(x_mean);
  out.y_mean = std::move(y_mean);
  out.n_classes = static_cast<int32_t>(K);
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace

void splsda_ust(double* values, uint64_t count, double lambda) {
  if (count == 0) return;
  double a = 0.0;
  for (uint64_t j = 0; j < count; ++j) {
    const double m = std::fabs(values[j]);
    if (m > a) a = m;
  }
  if (lambda >= 1.0 || a == 0.0) {
    std::fill(values, values + count, 0.0);
    return;
  }
  const double t = a * lambda;
  for (uint64_t j = 0; j < count; ++j) {
    const double v = values[j];
    const double m = std::fabs(v);
    values[j] = m > t ? std::copysign(m - t, v) : 0.0;
  }
}

qmx_status_t fit_sparse_pls_da(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                               const std::vector<int32_t>& y_labels, SparsePlsDaResult& out) {
  clear_result(out);
  if (static_cast<int64_t>(y_labels.size()) != X.rows) {
    ctx.set_error("y_labels length must equal X.rows");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (y_labels.empty()) {
    ctx.set_error(kTwoClasses);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  int64_t classes = 0;
  if (const qmx_status_t s = class_count_of(ctx, y_labels, classes); s != QMX_STATUS_OK) return s;
  if (classes < 2) {
    ctx.set_error(kTwoClasses);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const uint64_t n = y_labels.size();
  const uint64_t K = static_cast<uint64_t>(classes);
  std::vector<double> Y;
  std::vector<int64_t> counts;
  one_hot(y_labels, classes, Y, counts);
  out.class_priors.resize(K);
  for (uint64_t k = 0; k < K; ++k) out.class_priors[k] = static_cast<double>(counts[k]) / static_cast<double>(n);

  if (const qmx_status_t s = check_frame_view(ctx, X, "X"); s != QMX_STATUS_OK) return s;
  std::vector<double> Xd;
  if (const qmx_status_t s = copy_matrix(ctx, X, "X", Xd); s != QMX_STATUS_OK) return s;
  const uint64_t p = static_cast<uint64_t>(X.cols);
  if (config.sparse_simpls_legacy != 0) return fit_legacy(ctx, config, Xd, Y, n, p, K, out);
  return fit_default(ctx, config, Xd, Y, n, p, K, out);
}

}  // namespace qmx::core

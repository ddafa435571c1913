#include "models/extended/calibration_transfer.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "core/alloc.hpp"
#include "core/view.hpp"
#include "models/extended/frame.hpp"
#include "models/fits.hpp"
#include "models/model.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/data_unit.hpp"

namespace qmx::core {

namespace {

constexpr double kRidge = 1e-6;
constexpr double kSmallPivot = 1e-12;

qmx_status_t refuse_row_mismatch(Context& ctx, const qmx_matrix_view_t& X_source, const qmx_matrix_view_t& X_target) {
  if (X_target.rows == X_source.rows) return QMX_STATUS_OK;
  ctx.set_error("source and target rows must match");
  return QMX_STATUS_SHAPE_MISMATCH;
}

// The frame's checks and copies of the two matrices, source first.
qmx_status_t load_pair(Context& ctx, const qmx_matrix_view_t& X_source, const qmx_matrix_view_t& X_target,
                       std::vector<double>& Xs, std::vector<double>& Xt) {
  if (const qmx_status_t s = check_frame_view(ctx, X_source, "X_source"); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = copy_matrix(ctx, X_source, "X_source", Xs); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_frame_view(ctx, X_target, "X_target"); s != QMX_STATUS_OK) return s;
  return copy_matrix(ctx, X_target, "X_target", Xt);
}

// C (k x c) becomes the solution of (G + 1e-6 m^2 I) F = C, G k x k, by Gauss-Jordan
// elimination of the augmented matrix; columns with no pivot of at least 1e-12 u^2 are
// skipped, so the solve never fails. m is the largest magnitude of the source data G was
// formed from and u its power-of-two unit: G and C are taken in u^2 (exact), which leaves F
// as it is and makes every pivot test the same for the same spectra in any units. The ridge
// acts on every answer, so it follows m itself, not its unit: spectra in any units, not
// only powers of two of them, get the same relative stabilisation.
void ridge_solve(std::vector<double>& G, int64_t k, std::vector<double>& C, int64_t c, double magnitude) {
  const numerics::DataUnit u = numerics::data_unit_of(magnitude);
  const double inv = std::ldexp(1.0, -u.exponent);
  if (u.exponent != 0 && std::isfinite(inv)) {
    // Twice by 1 / u rather than once by 1 / u^2, whose range is narrower.
    for (double& g : G) g = (g * inv) * inv;
    for (double& x : C) x = (x * inv) * inv;
  } else if (u.exponent != 0) {
    // Subnormal data: 1 / u itself overflows.
    for (double& g : G) g = std::ldexp(g, -2 * u.exponent);
    for (double& x : C) x = std::ldexp(x, -2 * u.exponent);
  }
  // m / u lies in [2^-1/2, 2^1/2) (1 for data of no magnitude).
  const double r = magnitude > 0.0 && magnitude <= DBL_MAX ? std::ldexp(magnitude, -u.exponent) : 1.0;
  const double ridge = kRidge * (r * r);
  for (int64_t i = 0; i < k; ++i) G[static_cast<size_t>(i * k + i)] += ridge;
  gauss_jordan_solve(G, k, C.data(), c, kSmallPivot, SmallPivot::kSkip);
}

}  // namespace

qmx_status_t fit_ds(Context& ctx, const qmx_matrix_view_t& X_source, const qmx_matrix_view_t& X_target, DsResult& out) {
  out.transform.clear();
  out.bias.clear();
  if (const qmx_status_t s = refuse_row_mismatch(ctx, X_source, X_target); s != QMX_STATUS_OK) return s;
  std::vector<double> Xs, Xt;
  if (const qmx_status_t s = load_pair(ctx, X_source, X_target, Xs, Xt); s != QMX_STATUS_OK) return s;
  const uint64_t n = static_cast<uint64_t>(X_source.rows);
  const int64_t ps = X_source.cols, pt = X_target.cols;
  std::vector<double> ms, mt;
  column_means(Xs, n, static_cast<uint64_t>(ps), ms);
  subtract_from_rows(Xs, n, static_cast<uint64_t>(ps), ms);
  column_means(Xt, n, static_cast<uint64_t>(pt), mt);
  subtract_from_rows(Xt, n, static_cast<uint64_t>(pt), mt);

  // G = Xs^T Xs as the Gram matrix of the source columns; each entry sums over rows in order.
  const int64_t ni = static_cast<int64_t>(n);
  std::vector<double> G(static_cast<size_t>(ps * ps)), F(static_cast<size_t>(ps * pt));
  {
    std::vector<double> columns(static_cast<size_t>(ps * ni));
    for (int64_t r = 0; r < ni; ++r) {
      for (int64_t j = 0; j < ps; ++j) columns[static_cast<size_t>(j * ni + r)] = Xs[static_cast<size_t>(r * ps + j)];
    }
    std::vector<double> scratch(static_cast<size_t>(pls::gram_scratch_size(ni)));
    pls::gram_rows(columns.data(), ps, ni, scratch.data(), G.data());
  }
  simpls_cross_covariance(Xs.data(), ni, ps, Xt.data(), pt, F.data());
  ridge_solve(G, ps, F, pt, numerics::max_abs_of(Xs.data(), Xs.size()));

  std::vector<double> bias = mt;
  for (int64_t m = 0; m < pt; ++m) {
    for (int64_t j = 0; j < ps; ++j)
      bias[static_cast<size_t>(m)] -= ms[static_cast<size_t>(j)] * F[static_cast<size_t>(j * pt + m)];
  }
  out.transform = std::move(F);
  out.bias = std::move(bias);
  ctx.clear_error();
  return QMX_STATUS_OK;
}

qmx_status_t fit_pds(Context& ctx, const qmx_matrix_view_t& X_source, const qmx_matrix_view_t& X_target,
                     int32_t window_half_width, PdsResult& out) {
  out.window_half_width = 0;
  out.transform.clear();
  if (const qmx_status_t s = refuse_row_mismatch(ctx, X_source, X_target); s != QMX_STATUS_OK) return s;
  if (window_half_width < 0) {
    ctx.set_error("window_half_width must be >= 0");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> Xs, Xt;
  if (const qmx_status_t s = load_pair(ctx, X_source, X_target, Xs, Xt); s != QMX_STATUS_OK) return s;
  const int64_t n = X_source.rows, ps = X_source.cols, pt = X_target.cols, h = window_half_width;
  std::vector<double> T(static_cast<size_t>(pt * ps), 0.0);
  std::vector<double> G, b;
  // The windows' Gram matrices are uncentred: their scale is that of the raw source values.
  const double magnitude = numerics::max_abs_of(Xs.data(), Xs.size());
  for (int64_t m = 0; m < pt; ++m) {
    const int64_t lo = m >= h ? m - h : 0;
    const int64_t hi = std::min(m + h, ps - 1);
    // Only when the target has more channels than the source reach: no window, zero row.
    if (hi < lo) continue;
    const int64_t v = hi - lo + 1;
    G.assign(static_cast<size_t>(v * v), 0.0);
    b.assign(static_cast<size_t>(v), 0.0);
    for (int64_t r = 0; r < n; ++r) {
      const double* s = Xs.data() + r * ps + lo;
      const double y = Xt[static_cast<size_t>(r * pt + m)];
      for (int64_t a = 0; a < v; ++a) {
        double* g = G.data() + a * v;
        for (int64_t c = 0; c < v; ++c) g[c] += s[a] * s[c];
        b[static_cast<size_t>(a)] += s[a] * y;
      }
    }
    ridge_solve(G, v, b, 1, magnitude);
    std::copy(b.begin(), b.end(), T.begin() + m * ps + lo);
  }
  out.window_half_width = window_half_width;
  out.transform = std::move(T);
  ctx.clear_error();
  return QMX_STATUS_OK;
}

qmx_status_t apply_ds(const DsResult& model, const qmx_matrix_view_t& X, std::vector<double>& out) {
  const int64_t q = static_cast<int64_t>(model.bias.size());
  int64_t size = 0;
  if (!checked_mul(X.cols, q, &size) || static_cast<uint64_t>(size) != model.transform.size()) {
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  const int64_t n = X.rows, p = X.cols;
  out.assign(static_cast<size_t>(n * q), 0.0);
  if (n == 0 || q == 0) return QMX_STATUS_OK;
  const double* F = model.transform.data();
  for (int64_t i = 0; i < n; ++i) {
    double* o = out.data() + i * q;
    std::copy(model.bias.begin(), model.bias.end(), o);
    // Row by row of F: every output still adds its terms in feature order.
    for (int64_t k = 0; k < p; ++k) {
      const double x = at(X, i, k);
      const double* f = F + k * q;
      for (int64_t j = 0; j < q; ++j) o[j] += f[j] * x;
    }
  }
  return QMX_STATUS_OK;
}

qmx_status_t apply_pds(const PdsResult& model, const qmx_matrix_view_t& X, std::vector<double>& out) {
  const int64_t p = X.cols;
  if (p <= 0 || model.transform.size() % static_cast<uint64_t>(p) != 0) return QMX_STATUS_SHAPE_MISMATCH;
  const int64_t q = static_cast<int64_t>(model.transform.size() / static_cast<uint64_t>(p));
  const int64_t n = X.rows;
  out.assign(static_cast<size_t>(n * q), 0.0);
  if (n == 0 || q == 0) return QMX_STATUS_OK;
  const double* T = model.transform.data();
  std::vector<double> x(static_cast<size_t>(p));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t k = 0; k < p; ++k) x[static_cast<size_t>(k)] = at(X, i, k);
    for (int64_t j = 0; j < q; ++j) out[static_cast<size_t>(i * q + j)] = pls::dot(T + j * p, x.data(), p);
  }
  return QMX_STATUS_OK;
}

}  // namespace qmx::core

#include "models/extended/continuum_regression.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/simd.hpp"
#include "models/extended/column_scaling.hpp"
#include "models/extended/rounding_level.hpp"
#include "models/fits.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

using simd::V2;

constexpr int kJacobiCycles = 64;
constexpr double kJacobiTolerance = 1e-14;
constexpr double kEigenCut = 1e-14;

// Xc's columns divided by rms^tau, the kernel on them, and the coefficient rows divided by
// the same factors, which gives coefficients for the unscaled centred columns. A column
// constant once centred was made zero by the frame and is left as it is. The kernel's tests
// are taken against the sizes of the centred columns (x_sizes), each divided by its factor.
qmx_status_t fit_column_scaled(Context& ctx, const FrameData& d, const std::vector<double>& x_sizes, double y_size,
                               double tau, uint64_t A, std::vector<double>& B) {
  const uint64_t n = d.n, p = d.p;
  std::vector<double> s = n == 0 ? std::vector<double>(p, 0.0) : column_root_mean_squares(d.X, n, p);
  std::vector<char> scaled(p);
  std::vector<double> scaled_norms(x_sizes);
  std::vector<double> Xs = d.X;
  for (uint64_t j = 0; j < p; ++j) {
    scaled[j] = s[j] > 0.0;
    if (!scaled[j]) continue;
    const double factor = std::pow(s[j], tau);
    scaled_norms[j] /= factor;
    for (uint64_t i = 0; i < n; ++i) Xs[i * p + j] /= factor;
  }
  const KernelSizes sizes{numerics::norm_in_unit(scaled_norms.data(), p), y_size, 0};
  if (const qmx_status_t st = simple_simpls(ctx, Xs, d.Y, n, p, d.q, A, B, nullptr, &sizes); st != QMX_STATUS_OK) {
    return st;
  }
  for (uint64_t j = 0; j < p; ++j) {
    const double factor = scaled[j] ? std::pow(s[j], tau) : std::pow(1.0, tau);
    for (uint64_t k = 0; k < d.q; ++k) B[j * d.q + k] /= factor;
  }
  return QMX_STATUS_OK;
}

// x[k], y[k] <- c x[k] - s y[k], s x[k] + c y[k] for k < n, two lanes at a time (each
// element's arithmetic is that of the scalar form).
void rotate_pair(double* __restrict x, double* __restrict y, double c, double s, uint64_t n) {
  const V2 cv = simd::splat<V2>(c), sv = simd::splat<V2>(s);
  uint64_t k = 0;
  for (; k + 2 <= n; k += 2) {
    const V2 xv = simd::load<V2>(x + k), yv = simd::load<V2>(y + k);
    simd::store(x + k, cv * xv - sv * yv);
    simd::store(y + k, sv * xv + cv * yv);
  }
  for (; k < n; ++k) {
    const double xk = x[k], yk = y[k];
    x[k] = c * xk - s * yk;
    y[k] = s * xk + c * yk;
  }
}

// Cyclic Jacobi diagonalisation of the symmetric m x m matrix G in place; Et accumulates
// the rotations transposed (row i is the eigenvector of G[i][i]). False when 64 cycles do
// not bring every off-diagonal entry to 1e-14 of the largest diagonal magnitude, taken at
// least as `unit`, that of G's entries.
bool jacobi_eigen(std::vector<double>& G, uint64_t m, double unit, std::vector<double>& Et) {
  Et.assign(m * m, 0.0);
  for (uint64_t i = 0; i < m; ++i) Et[i * m + i] = 1.0;
  if (m == 1) return true;
  for (int cycle = 0; cycle < kJacobiCycles; ++cycle) {
    double scale = unit, off = 0.0;
    for (uint64_t i = 0; i < m; ++i) {
      scale = std::max(scale, std::fabs(G[i * m + i]));
      for (uint64_t j = i + 1; j < m; ++j) off = std::max(off, std::fabs(G[i * m + j]));
    }
    const double limit = scale * kJacobiTolerance;
    if (off <= limit) return true;
    for (uint64_t i = 0; i + 1 < m; ++i) {
      for (uint64_t j = i + 1; j < m; ++j) {
        const double a = G[i * m + j];
        if (!(std::fabs(a) > limit)) continue;
        const double theta = (G[j * m + j] - G[i * m + i]) / (2.0 * a);
        const double sgn = theta >= 0.0 ? 1.0 : -1.0;
        const double t = sgn / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        double* gi = G.data() + i * m;
        double* gj = G.data() + j * m;
        const double gii = gi[i] - t * a, gjj = gj[j] + t * a;
        // G stays exactly symmetric, so rows i and j hold columns i and j too: rotate the
        // rows (their entries i and j are rewritten below), then copy them into the columns.
        rotate_pair(gi, gj, c, s, m);
        gi[i] = gii;
        gj[j] = gjj;
        gi[j] = 0.0;
        gj[i] = 0.0;
        for (uint64_t k = 0; k < m; ++k) {
          G[k * m + i] = gi[k];
          G[k * m + j] = gj[k];
        }
        rotate_pair(Et.data() + i * m, Et.data() + j * m, c, s, m);
      }
    }
  }
  return false;
}

// out (m x q) = E B when `plain`, else E^T B, with the m x m eigenvector matrix E held
// transposed in Et and B m x q; every sum in index order.
void eigen_times(const std::vector<double>& Et, uint64_t m, const std::vector<double>& B, uint64_t q, bool plain,
                 std::vector<double>& out) {
  out.assign(m * q, 0.0);
  for (uint64_t r = 0; r < m; ++r) {
    double* o = out.data() + r * q;
    for (uint64_t k = 0; k < m; ++k) {
      const double e = plain ? Et[k * m + r] : Et[r * m + k];
      const double* b = B.data() + k * q;
      for (uint64_t c = 0; c < q; ++c) o[c] += e * b[c];
    }
  }
}

// S0 = (Xc^T Xc)^-tau Xc^T Yc through the eigen-decomposition of the smaller Gram matrix,
// directions whose eigenvalue is at or below the cut dropped; f_max becomes the largest
// factor kept. False when Jacobi fails. ux is the unit of Xc, x_size the size of X as
// received.
bool spectral_initial_matrix(const FrameData& d, double tau, numerics::DataUnit ux, double x_size,
                             std::vector<double>& S0, double& f_max) {
  const uint64_t n = d.n, p = d.p, q = d.q;
  const bool rows_form = n < p;
  const uint64_t m = rows_form ? n : p;
  std::vector<double> G(m * m);
  {
    std::vector<double> Xt;
    const double* source = d.X.data();
    uint64_t width = p;
    if (!rows_form) {
      // Xc^T Xc as the Gram matrix of the columns: each entry still sums over rows in order.
      Xt.resize(n * p);
      for (uint64_t i = 0; i < n; ++i) {
        for (uint64_t j = 0; j < p; ++j) Xt[j * n + i] = d.X[i * p + j];
      }
      source = Xt.data();
      width = n;
    }
    std::vector<double> scratch(static_cast<size_t>(pls::gram_scratch_size(static_cast<int64_t>(width))));
    pls::gram_rows(source, static_cast<int64_t>(m), static_cast<int64_t>(width), scratch.data(), G.data());
  }
  // G has degree 2 in X: its floors are taken in the square of Xc's unit.
  const double unit = ux.of(1.0, 2);
  std::vector<double> Et;
  if (!jacobi_eigen(G, m, unit, Et)) return false;

  // An eigenvalue at or below 1e-14 of the largest is cut, and so is one within the
  // rounding of G, whose entries are sums over the rows of the centred data.
  double dmax = 0.0;
  for (uint64_t i = 0; i < m; ++i) dmax = std::max(dmax, G[i * m + i]);
  const double cut = std::max(dmax * kEigenCut, rounding_level_capped(x_size * x_size, static_cast<int64_t>(n + p)));
  std::vector<double> f(m);
  f_max = 0.0;
  for (uint64_t i = 0; i < m; ++i) {
    const double di = G[i * m + i];
    f[i] = di > cut ? std::pow(di, -tau) : 0.0;
    f_max = std::max(f_max, f[i]);
  }
  const auto scale_rows = [q, &f](std::vector<double>& M) {
    for (uint64_t i = 0; i < f.size(); ++i) {
      for (uint64_t c = 0; c < q; ++c) M[i * q + c] *= f[i];
    }
  };

  std::vector<double> B, C;
  S0.assign(p * q, 0.0);
  if (rows_form) {
    // S0 = Xc^T E F E^T Yc with E from Xc Xc^T.
    eigen_times(Et, m, d.Y, q, false, B);
    scale_rows(B);
    eigen_times(Et, m, B, q, true, C);
    simpls_cross_covariance(d.X.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), C.data(),
                            static_cast<int64_t>(q), S0.data());
  } else {
    // S0 = E F E^T Xc^T Yc with E from Xc^T Xc.
    B.resize(p * q);
    simpls_cross_covariance(d.X.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), d.Y.data(),
                            static_cast<int64_t>(q), B.data());
    eigen_times(Et, m, B, q, false, C);
    scale_rows(C);
    eigen_times(Et, m, C, q, true, S0);
  }
  return true;
}

}  // namespace

namespace continuum_helpers {

qmx_status_t simpls_from_initial_S(Context& ctx, const std::vector<double>& X, const std::vector<double>& Y,
                                   std::vector<double> S, uint64_t n, uint64_t p, uint64_t q, uint64_t n_components,
                                   std::vector<double>& coefficients, const KernelSizes* sizes, double s_size) {
  // Without the sizes of its sources, S is taken as large as it is.
  if (sizes == nullptr && s_size == 0.0) s_size = numerics::norm_in_unit(S.data(), S.size());
  SimplsFactors f;
  if (const qmx_status_t s = simpls_components_from(ctx, X, Y, std::move(S), n, p, q, n_components, f, sizes, s_size);
      s != QMX_STATUS_OK) {
    return s;
  }
  simpls_coefficients(f, n_components, coefficients);
  return QMX_STATUS_OK;
}

}  // namespace continuum_helpers

qmx_status_t fit_continuum_regression(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                      const qmx_matrix_view_t& Y, double tau, WeightedPlsResult& out) {
  if (!(tau >= 0.0 && tau <= 1.0)) {
    ctx.set_error("tau must be in [0, 1]");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  clear_result(out);
  FrameData d;
  if (const qmx_status_t s = load_frame_data(ctx, X, Y, d); s != QMX_STATUS_OK) return s;
  std::vector<double> x_sizes;
  const KernelSizes sizes = centre_frame_data(d, out.x_mean, out.y_mean, &x_sizes).sizes;
  const uint64_t A = frame_component_count(config.n_components, d.p, d.n);

  std::vector<double> B;
  if (config.solver == QMX_SOLVER_NIPALS) {
    if (const qmx_status_t s = fit_column_scaled(ctx, d, x_sizes, sizes.y, tau, A, B); s != QMX_STATUS_OK) return s;
  } else if (d.p == 0 || d.n == 0 || d.q == 0 || A == 0) {
    B.assign(d.p * d.q, 0.0);
  } else if (tau == 0.0) {
    // (X^T X)^0 X^T Y is X^T Y itself: the kernel on the centred data. Through the
    // eigen-decomposition, directions whose eigenvalue falls below the spectral cut (columns
    // 1e-7 apart have eigenvalues 1e-14 of the largest, which the data determine) would be
    // dropped from S0 and with them every later component.
    if (const qmx_status_t s = simple_simpls(ctx, d.X, d.Y, d.n, d.p, d.q, A, B, nullptr, &sizes); s != QMX_STATUS_OK) {
      return s;
    }
  } else {
    const numerics::DataUnit ux = numerics::data_unit(d.X.data(), d.X.size());
    std::vector<double> S0;
    double f_max = 0.0;
    if (!spectral_initial_matrix(d, tau, ux, sizes.x, S0, f_max)) {
      ctx.set_error("continuum regression Jacobi diagonalization failed");
      return QMX_STATUS_CONVERGENCE_FAILED;
    }
    // S0 has degree 1 - 2 tau in X: it goes to the unit of X^T Y from its own (a power of
    // two, which leaves every direction the kernel draws from it exactly as it is). It was
    // computed from X^T Y, of size |X| |Y|, through factors of at most f_max.
    const int shift = ux.times(numerics::data_unit(d.Y.data(), d.Y.size())).exponent -
                      numerics::data_unit(S0.data(), S0.size()).exponent;
    if (shift != 0) {
      for (double& s : S0) s = std::ldexp(s, shift);
    }
    const double s0_size = std::ldexp(f_max * sizes.x * sizes.y, shift);
    const qmx_status_t s =
        continuum_helpers::simpls_from_initial_S(ctx, d.X, d.Y, std::move(S0), d.n, d.p, d.q, A, B, &sizes, s0_size);
    if (s != QMX_STATUS_OK) return s;
  }
  out.coefficients = std::move(B);
  finish_result(ctx, out, d.p, d.q, A);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core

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

// The rotation limit of a pair (i, j) of an m x m matrix under diagonalisation: by default
// the same for every pair, `common`.
struct PairLimits {
  double common = 0.0;
  const double* sizes = nullptr;  // with sizes: min(common, margin s_i s_j)
  double margin = 0.0;
  double of(uint64_t i, uint64_t j) const noexcept {
    return sizes == nullptr ? common : std::min(common, margin * (sizes[i] * sizes[j]));
  }
};

// One cyclic Jacobi sweep over the pairs (i, j) in row order, rotating those whose entry
// exceeds its limit; Et accumulates the rotations transposed.
void jacobi_sweep(std::vector<double>& G, uint64_t m, const PairLimits& limits, std::vector<double>& Et) {
  for (uint64_t i = 0; i + 1 < m; ++i) {
    for (uint64_t j = i + 1; j < m; ++j) {
      const double a = G[i * m + j];
      if (!(std::fabs(a) > limits.of(i, j))) continue;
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

// The largest diagonal magnitude of G, taken at least as `unit`, and whether every
// off-diagonal entry lies within its limit (scale the common limit's base).
double diagonal_scale(const std::vector<double>& G, uint64_t m, double unit) {
  double scale = unit;
  for (uint64_t i = 0; i < m; ++i) scale = std::max(scale, std::fabs(G[i * m + i]));
  return scale;
}
bool off_diagonal_within(const std::vector<double>& G, uint64_t m, const PairLimits& limits) {
  for (uint64_t i = 0; i < m; ++i) {
    for (uint64_t j = i + 1; j < m; ++j) {
      if (std::fabs(G[i * m + j]) > limits.of(i, j)) return false;
    }
  }
  return true;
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
    const PairLimits limits{diagonal_scale(G, m, unit) * kJacobiTolerance};
    if (off_diagonal_within(G, m, limits)) return true;
    jacobi_sweep(G, m, limits, Et);
  }
  return false;
}

// What X^T X carries of its eigen-directions, for a G = Xc^T Xc of n rows. Each entry is a sum
// of n products, within u n c_a c_b of exact (c_a the size of centred column a), so along unit
// vectors e and f the matrix is held to u n (sum_a |e_a| c_a) (sum_b |f_b| c_b): sizes[i] is
// that sum for row i of Et. A fixed fraction of the largest eigenvalue (the cut, the rotation
// limit) stands for u |X^T X| over a margin; with columns in units of their own beside the
// rest (one column x 1e9) it lies far above what X^T X carries of the directions the other
// columns make, and takes them all for rounding. `margin` is the same fraction of n, so that
// margin s_i s_j is the fixed fraction's margin over what the pair carries.
struct CarriedRounding {
  std::vector<double> sizes;
  double margin = 0.0;
};

void carried_sizes(const std::vector<double>& Et, uint64_t m, const std::vector<double>& c, std::vector<double>& s) {
  s.assign(m, 0.0);
  for (uint64_t i = 0; i < m; ++i) {
    const double* e = Et.data() + i * m;
    double sum = 0.0;
    for (uint64_t a = 0; a < m; ++a) sum += std::fabs(e[a]) * c[a];
    s[i] = sum;
  }
}

// Whether a diagonalisation by fixed fractions of the largest eigenvalue decided something
// X^T X carries: a direction cut (d_i at or below `cut`) that stands above what it carries,
// or a pair left unrotated whose entry does.
bool fixed_fraction_misjudged(const std::vector<double>& G, uint64_t m, double cut, const CarriedRounding& r) {
  const double* s = r.sizes.data();
  for (uint64_t i = 0; i < m; ++i) {
    const double di = G[i * m + i];
    if (di <= cut && di > r.margin * (s[i] * s[i])) return true;
    for (uint64_t j = i + 1; j < m; ++j) {
      if (std::fabs(G[i * m + j]) > r.margin * (s[i] * s[j])) return true;
    }
  }
  return false;
}

// Continues the diagonalisation where every pair's limit is the common one or, where lower,
// the margin over what the pair carries (the sizes re-measured every cycle). False when 64
// more cycles do not complete it.
bool refine_by_carried_rounding(std::vector<double>& G, uint64_t m, double unit, const std::vector<double>& c,
                                CarriedRounding& r, std::vector<double>& Et) {
  for (int cycle = 0; cycle < kJacobiCycles; ++cycle) {
    carried_sizes(Et, m, c, r.sizes);
    const PairLimits limits{diagonal_scale(G, m, unit) * kJacobiTolerance, r.sizes.data(), r.margin};
    if (off_diagonal_within(G, m, limits)) return true;
    jacobi_sweep(G, m, limits, Et);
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

// The Gram matrix of the centred data: Xc Xc^T (n x n) in the rows' form, else Xc^T Xc
// (p x p), each entry a dot product summed in index order.
std::vector<double> gram_of(const FrameData& d, bool rows_form) {
  const uint64_t n = d.n, p = d.p;
  const uint64_t m = rows_form ? n : p;
  std::vector<double> G(m * m);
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
  return G;
}

// Whether the rows' form dropped a direction that X^T X carries: Xc Xc^T holds each entry to
// the rows' sizes, and beside a column in units of its own those are that column's alone, so
// what the other columns make of a direction is rounding there while X^T X still carries it.
// Eigenvalue d of unit vector e (rows' space) is that of X^T X along v = Xc^T e / sqrt(d), held
// to margin (sum_a |v_a| c_a)^2 = margin t^2 / d with t = sum_a |(Xc^T e)_a| c_a.
bool rows_form_dropped_carried(const FrameData& d, const std::vector<double>& G, const std::vector<double>& Et,
                               double cut, const std::vector<double>& c, double margin) {
  const uint64_t n = d.n, p = d.p;
  std::vector<double> v(p);
  for (uint64_t i = 0; i < n; ++i) {
    const double di = G[i * n + i];
    if (!(di <= cut) || !(di > 0.0)) continue;
    std::fill(v.begin(), v.end(), 0.0);
    const double* e = Et.data() + i * n;
    for (uint64_t k = 0; k < n; ++k) {
      const double* x = d.X.data() + k * p;
      for (uint64_t a = 0; a < p; ++a) v[a] += e[k] * x[a];
    }
    double t = 0.0;
    for (uint64_t a = 0; a < p; ++a) t += std::fabs(v[a]) * c[a];
    if (di * di > margin * (t * t)) return true;
  }
  return false;
}

// S0 = (Xc^T Xc)^-tau Xc^T Yc through the eigen-decomposition of the smaller Gram matrix,
// directions whose eigenvalue is at or below the cut dropped. False when Jacobi fails. ux is
// the unit of Xc, x_size the size of X as received, c the sizes of its centred columns.
// `source` becomes the size S0 is made from per unit of Y's: the largest factor kept times
// x_size, or where each direction is judged by what it carries, the factors times what each
// direction carries (f_i s_i) in quadrature, X^T Y's rounding along each direction being
// within u n s_i |Y|.
//
// The cut and the rotation limit are fixed fractions of the largest eigenvalue. Where that
// drops or leaves unresolved a direction that X^T X carries (a column in units of its own
// beside the rest), the decomposition is of Xc^T Xc, continued until every pair lies within
// what it carries, and a direction is cut only where it lies within what it carries as well.
bool spectral_initial_matrix(const FrameData& d, double tau, numerics::DataUnit ux, double x_size,
                             const std::vector<double>& c, std::vector<double>& S0, double& source) {
  const uint64_t n = d.n, p = d.p, q = d.q;
  // G has degree 2 in X: its floors are taken in the square of Xc's unit.
  const double unit = ux.of(1.0, 2);
  CarriedRounding carried;
  carried.margin = kEigenCut * static_cast<double>(n);
  bool rows_form = n < p;
  uint64_t m = rows_form ? n : p;
  std::vector<double> G = gram_of(d, rows_form);
  std::vector<double> Et;
  if (!jacobi_eigen(G, m, unit, Et)) return false;

  // An eigenvalue at or below 1e-14 of the largest is cut, and so is one within the
  // rounding of G, whose entries are sums over the rows of the centred data.
  auto common_cut = [&] {
    double dmax = 0.0;
    for (uint64_t i = 0; i < m; ++i) dmax = std::max(dmax, G[i * m + i]);
    return std::max(dmax * kEigenCut, rounding_level_capped(x_size * x_size, static_cast<int64_t>(n + p)));
  };
  double cut = common_cut();
  if (rows_form && rows_form_dropped_carried(d, G, Et, cut, c, carried.margin)) {
    rows_form = false;
    m = p;
    G = gram_of(d, false);
    if (!jacobi_eigen(G, m, unit, Et)) return false;
    cut = common_cut();
  }
  if (!rows_form) {
    carried_sizes(Et, m, c, carried.sizes);
    if (fixed_fraction_misjudged(G, m, cut, carried)) {
      if (!refine_by_carried_rounding(G, m, unit, c, carried, Et)) return false;
      cut = common_cut();
    } else {
      carried.sizes.clear();
    }
  }
  std::vector<double> f(m);
  double f_max = 0.0, carried_source = 0.0;
  for (uint64_t i = 0; i < m; ++i) {
    const double di = G[i * m + i];
    if (carried.sizes.empty()) {
      f[i] = di > cut ? std::pow(di, -tau) : 0.0;
    } else {
      const double si = carried.sizes[i];
      f[i] = di > std::min(cut, carried.margin * (si * si)) ? std::pow(di, -tau) : 0.0;
      carried_source = numerics::norm_of_pair(carried_source, f[i] * si);
    }
    f_max = std::max(f_max, f[i]);
  }
  source = carried.sizes.empty() ? f_max * x_size : carried_source;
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
  uint64_t A = 0;
  if (const qmx_status_t st = frame_component_count(ctx, config.n_components, d.p, d.n, A); st != QMX_STATUS_OK) {
    return st;
  }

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
    double source = 0.0;
    if (!spectral_initial_matrix(d, tau, ux, sizes.x, x_sizes, S0, source)) {
      ctx.set_error("continuum regression Jacobi diagonalization failed");
      return QMX_STATUS_CONVERGENCE_FAILED;
    }
    // S0 has degree 1 - 2 tau in X: it goes to the unit of X^T Y from its own (a power of
    // two, which leaves every direction the kernel draws from it exactly as it is). It was
    // computed from X^T Y through the factors (`source` per unit of Y).
    const int shift = ux.times(numerics::data_unit(d.Y.data(), d.Y.size())).exponent -
                      numerics::data_unit(S0.data(), S0.size()).exponent;
    if (shift != 0) {
      for (double& s : S0) s = std::ldexp(s, shift);
    }
    const double s0_size = std::ldexp(source * sizes.y, shift);
    const qmx_status_t s =
        continuum_helpers::simpls_from_initial_S(ctx, d.X, d.Y, std::move(S0), d.n, d.p, d.q, A, B, &sizes, s0_size);
    if (s != QMX_STATUS_OK) return s;
  }
  out.coefficients = std::move(B);
  finish_result(ctx, out, d.p, d.q, A);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core

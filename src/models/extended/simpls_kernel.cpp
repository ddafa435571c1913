// The extended fits' SIMPLS kernel (de Jong): every weight vector is the dominant left
// singular direction of the cross-covariance S = X^T Y, found by a power iteration on
// S S^T; S is deflated by an orthonormal basis of the X loadings, X and Y never are.
// Unlike the model core's SIMPLS it never fails: degenerate data end the component loop
// and the components completed so far stay in force. A quantity has vanished when it is
// within the rounding error it carries: gamma_k times the sizes of the data it came from.
#include <cmath>
#include <utility>
#include <vector>

#include "models/extended/frame.hpp"
#include "models/extended/rounding_level.hpp"
#include "models/fits.hpp"
#include "models/model.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

// A pivot of P^T R (free of units: the scores are unit vectors) below this is skipped.
constexpr double kVanishedPivot = 1e-12;
constexpr int kPowerIterations = 100;
constexpr double kPowerTolerance = 1e-14;

double norm(const double* v, uint64_t n) { return std::sqrt(pls::dot(v, v, static_cast<int64_t>(n))); }

// The column of S (p x q) with the largest sum of squares, a later one winning only when
// strictly larger; -1 when no column's sum is above 0.
int64_t largest_column(const std::vector<double>& S, uint64_t p, uint64_t q, std::vector<double>& sums) {
  sums.assign(q, 0.0);
  for (uint64_t i = 0; i < p; ++i) {
    for (uint64_t j = 0; j < q; ++j) sums[j] += S[i * q + j] * S[i * q + j];
  }
  double best = -1.0;
  int64_t column = -1;
  for (uint64_t j = 0; j < q; ++j) {
    if (sums[j] > best) {
      best = sums[j];
      column = static_cast<int64_t>(j);
    }
  }
  return best > 0.0 ? column : -1;
}

// w (unit length on entry) becomes the dominant left singular direction of S by at most
// 100 steps of w <- S S^T w / ||S S^T w||; S S^T w is of the order of S's squared size.
void power_iterate(const std::vector<double>& S, uint64_t p, uint64_t q, std::vector<double>& w, std::vector<double>& z,
                   std::vector<double>& u, double u_vanished) {
  for (int it = 0; it < kPowerIterations; ++it) {
    for (uint64_t j = 0; j < q; ++j) z[j] = 0.0;
    for (uint64_t i = 0; i < p; ++i) {
      for (uint64_t j = 0; j < q; ++j) z[j] += S[i * q + j] * w[i];
    }
    for (uint64_t i = 0; i < p; ++i) u[i] = pls::dot(S.data() + i * q, z.data(), static_cast<int64_t>(q));
    const double u_norm = norm(u.data(), p);
    if (u_norm <= u_vanished) return;
    double d = 0.0;
    for (uint64_t i = 0; i < p; ++i) {
      u[i] /= u_norm;
      const double diff = u[i] - w[i];
      d += diff * diff;
    }
    w.swap(u);
    if (d < kPowerTolerance) return;
  }
}

}  // namespace

bool dominant_cross_direction(const std::vector<double>& S, uint64_t p, uint64_t q, std::vector<double>& w,
                              DirectionScratch& scratch, double s_size, int64_t roundings) {
  const int64_t start = largest_column(S, p, q, scratch.sums);
  if (start < 0) return false;
  for (uint64_t i = 0; i < p; ++i) w[i] = S[i * q + static_cast<uint64_t>(start)];
  const double w_norm = norm(w.data(), p);
  if (vanished_at_rounding(w_norm, s_size, roundings)) return false;
  for (double& x : w) x /= w_norm;
  scratch.z.resize(q);
  scratch.u.resize(p);
  // S S^T w adds a sum over q and one over p to S's roundings.
  power_iterate(S, p, q, w, scratch.z, scratch.u,
                rounding_level_capped(s_size * s_size, roundings + static_cast<int64_t>(p + q)));
  return true;
}

void simpls_components(const std::vector<double>& X, const std::vector<double>& Y, uint64_t n, uint64_t p, uint64_t q,
                       uint64_t A, SimplsFactors& f, const KernelSizes* sizes) {
  std::vector<double> S;
  if (A > 0 && q > 0) {
    S.resize(p * q);
    simpls_cross_covariance(X.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), Y.data(),
                            static_cast<int64_t>(q), S.data());
  }
  simpls_components_from(X, Y, std::move(S), n, p, q, A, f, sizes);
}

void simpls_components_from(const std::vector<double>& X, const std::vector<double>& Y, std::vector<double> S,
                            uint64_t n, uint64_t p, uint64_t q, uint64_t A, SimplsFactors& f,
                            const KernelSizes* sizes, double s_size) {
  f.p = p;
  f.q = q;
  f.A = A;
  f.R.assign(A * p, 0.0);
  f.P.assign(A * p, 0.0);
  f.Q.assign(A * q, 0.0);
  f.c.assign(A, 0.0);
  if (A == 0 || q == 0) return;
  const KernelSizes size = sizes != nullptr ? *sizes : kernel_sizes(X, Y);
  // S = X^T Y was computed from X and Y of these sizes; t = X w of a unit w and the
  // loadings X^T t of a unit t from X's, q_a = Y^T t from Y's. Each component's tests count
  // the sums that formed them and 4 roundings per deflation of S before it.
  if (s_size == 0.0) s_size = size.x * size.y;
  const int64_t base = static_cast<int64_t>(n + p + q) + size.roundings;

  // Scratch for the whole loop; nothing is allocated per component.
  std::vector<double> V(A * p, 0.0);  // row b is the orthonormal basis vector v_b
  std::vector<double> w(p), v(p), t(n);
  DirectionScratch scratch;
  std::vector<double>& z = scratch.z;

  for (uint64_t a = 0; a < A; ++a) {
    const int64_t roundings = base + 4 * static_cast<int64_t>(a);
    if (!dominant_cross_direction(S, p, q, w, scratch, s_size, roundings)) return;

    // Unit score t = X w / ||X w||, the weights divided by the same norm so that X w = t.
    if (n == 0) return;
    pls::x_times(X.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), w.data(), t.data());
    const double t_norm = norm(t.data(), n);
    if (vanished_at_rounding(t_norm, size.x, roundings)) return;
    for (double& x : t) x /= t_norm;
    for (double& x : w) x /= t_norm;

    double* p_a = f.P.data() + a * p;
    double* q_a = f.Q.data() + a * q;
    pls::xt_times(X.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), t.data(), p_a);
    for (uint64_t r = 0; r < n; ++r) {
      for (uint64_t j = 0; j < q; ++j) q_a[j] += Y[r * q + j] * t[r];
    }

    // Modified Gram-Schmidt of the loading against the basis so far.
    for (uint64_t i = 0; i < p; ++i) v[i] = p_a[i];
    for (uint64_t b = 0; b < a; ++b) {
      const double* vb = V.data() + b * p;
      const double coef = pls::dot(v.data(), vb, static_cast<int64_t>(p));
      for (uint64_t i = 0; i < p; ++i) v[i] -= coef * vb[i];
    }
    const double v_norm = norm(v.data(), p);
    if (vanished_at_rounding(v_norm, size.x, roundings)) {
      // The component is not completed: its loadings are not kept.
      for (uint64_t i = 0; i < p; ++i) p_a[i] = 0.0;
      for (uint64_t j = 0; j < q; ++j) q_a[j] = 0.0;
      return;
    }
    double* v_a = V.data() + a * p;
    for (uint64_t i = 0; i < p; ++i) v_a[i] = v[i] / v_norm;
    for (uint64_t i = 0; i < p; ++i) f.R[a * p + i] = w[i];

    // c_a: the least-squares factor of the score in Y's projection on q_a.
    const double qq = pls::dot(q_a, q_a, static_cast<int64_t>(q));
    if (std::sqrt(qq) > rounding_level_capped(size.y, roundings)) {
      double c = 0.0;
      for (uint64_t r = 0; r < n; ++r) c += (pls::dot(Y.data() + r * q, q_a, static_cast<int64_t>(q)) / qq) * t[r];
      f.c[a] = c;
    }

    // S -= v (v^T S).
    for (uint64_t j = 0; j < q; ++j) z[j] = 0.0;
    for (uint64_t i = 0; i < p; ++i) {
      for (uint64_t j = 0; j < q; ++j) z[j] += S[i * q + j] * v_a[i];
    }
    for (uint64_t i = 0; i < p; ++i) {
      for (uint64_t j = 0; j < q; ++j) S[i * q + j] -= v_a[i] * z[j];
    }
  }
}

void simpls_coefficients(const SimplsFactors& f, uint64_t a, std::vector<double>& B) {
  const uint64_t p = f.p, q = f.q;
  B.assign(p * q, 0.0);
  if (a == 0) return;
  // D = P^T R over the first a components; G its inverse, columns of components never
  // completed skipped (they stay identity and meet zero weights).
  std::vector<double> D(a * a);
  for (uint64_t k = 0; k < a; ++k) {
    for (uint64_t l = 0; l < a; ++l) {
      D[k * a + l] = pls::dot(f.P.data() + k * p, f.R.data() + l * p, static_cast<int64_t>(p));
    }
  }
  std::vector<double> G;
  gauss_jordan_inverse(D, static_cast<int64_t>(a), kVanishedPivot, G, SmallPivot::kSkip);
  // M = R G (p x a), then B[i][j] = sum over m of M[i][m] c[m] Q[j][m].
  std::vector<double> M(a);
  for (uint64_t i = 0; i < p; ++i) {
    for (uint64_t m = 0; m < a; ++m) {
      double s = 0.0;
      for (uint64_t l = 0; l < a; ++l) s += f.R[l * p + i] * G[l * a + m];
      M[m] = s;
    }
    double* Bi = B.data() + i * q;
    for (uint64_t j = 0; j < q; ++j) {
      double s = 0.0;
      for (uint64_t m = 0; m < a; ++m) s += M[m] * f.c[m] * f.Q[m * q + j];
      Bi[j] = s;
    }
  }
}

void simple_simpls(const std::vector<double>& X, const std::vector<double>& Y, uint64_t n, uint64_t p, uint64_t q,
                   uint64_t A, std::vector<double>& coefficients, std::vector<double>* weights,
                   const KernelSizes* sizes) {
  SimplsFactors f;
  simpls_components(X, Y, n, p, q, A, f, sizes);
  simpls_coefficients(f, A, coefficients);
  if (weights != nullptr) {
    weights->assign(p * A, 0.0);
    for (uint64_t a = 0; a < A; ++a) {
      for (uint64_t i = 0; i < p; ++i) (*weights)[i * A + a] = f.R[a * p + i];
    }
  }
}

}  // namespace qmx::core

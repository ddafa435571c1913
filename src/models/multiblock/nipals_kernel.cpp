// The toolbox's NIPALS PLS kernel for several targets and the regression coefficients
// that follow from its weights, loadings and inner coefficients.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "models/multiblock/toolbox.hpp"
#include "models/pls_kernels.hpp"

namespace qmx::core::multiblock {

namespace {

constexpr int kMaxPasses = 100;

// Column k of the rows x a matrix M receives v.
void set_column(std::vector<double>& M, uint64_t rows, uint64_t a, uint64_t k, const std::vector<double>& v) {
  for (uint64_t r = 0; r < rows; ++r) M[r * a + k] = v[r];
}

void divide(std::vector<double>& v, double by) {
  for (double& x : v) x /= by;
}

}  // namespace

qmx_status_t nipals_pls(std::vector<double>& X, std::vector<double>& Y, uint64_t n, uint64_t p, uint64_t q,
                        uint64_t a, std::vector<double>& W, std::vector<double>& T, std::vector<double>& P,
                        std::vector<double>& Q, std::vector<double>& B) {
  W.assign(p * a, 0.0);
  T.assign(n * a, 0.0);
  P.assign(p * a, 0.0);
  Q.assign(q * a, 0.0);
  B.assign(a, 0.0);
  const int64_t rn = static_cast<int64_t>(n), rp = static_cast<int64_t>(p), rq = static_cast<int64_t>(q);
  std::vector<double> w(p), t(n), c(q), u(n), u_next(n), loading(p);

  for (uint64_t k = 0; k < a; ++k) {
    // A component whose first pass finds no weight must come out empty, not as a repeat
    // of the previous component's score.
    std::fill(t.begin(), t.end(), 0.0);
    std::fill(c.begin(), c.end(), 0.0);
    for (uint64_t i = 0; i < n; ++i) u[i] = Y[i * q];
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      pls::xt_times(X.data(), rn, rp, u.data(), w.data());
      const double w_norm = std::sqrt(pls::dot(w.data(), w.data(), rp));
      if (w_norm < kSmall) break;
      divide(w, w_norm);
      pls::x_times(X.data(), rn, rp, w.data(), t.data());
      const double tt = pls::dot(t.data(), t.data(), rn);
      if (tt < kSmall) break;
      pls::xt_times(Y.data(), rn, rq, t.data(), c.data());
      divide(c, tt);
      const double cc = pls::dot(c.data(), c.data(), rq);
      if (cc < kSmall) break;
      pls::x_times(Y.data(), rn, rq, c.data(), u_next.data());
      divide(u_next, cc);
      double d = 0.0;
      for (uint64_t i = 0; i < n; ++i) d += (u_next[i] - u[i]) * (u_next[i] - u[i]);
      std::swap(u, u_next);
      if (d < kSmall) break;
    }

    set_column(W, p, a, k, w);
    const double tt = pls::dot(t.data(), t.data(), rn);
    if (tt < kSmall) continue;
    pls::xt_times(X.data(), rn, rp, t.data(), loading.data());
    divide(loading, tt);
    const double b = pls::dot(t.data(), u.data(), rn) / tt;
    set_column(T, n, a, k, t);
    set_column(P, p, a, k, loading);
    set_column(Q, q, a, k, c);
    B[k] = b;
    pls::deflate(X.data(), rn, rp, t.data(), loading.data());
    // Y loses t (b c)^T; u is free again and carries the factors t_i * b.
    for (uint64_t i = 0; i < n; ++i) u[i] = t[i] * b;
    pls::deflate(Y.data(), rn, rq, u.data(), c.data());
  }
  return QMX_STATUS_OK;
}

void coefficients_from_nipals(const std::vector<double>& W, const std::vector<double>& P,
                              const std::vector<double>& Q, const std::vector<double>& B, uint64_t p, uint64_t q,
                              uint64_t a, std::vector<double>& coef, std::vector<double>* rotations) {
  coef.assign(p * q, 0.0);
  if (rotations != nullptr) rotations->clear();
  if (p == 0 || a == 0) return;
  std::vector<double> M;
  matmul_TN(P, W, p, a, a, M);
  std::vector<double> Inv;
  // Components that never formed leave P^T W without a pivot in their column; passing
  // over it keeps the other components' coefficients.
  invert_square_gj(M, a, Inv, SmallColumn::kPassOver);
  std::vector<double> R;
  matmul(W, Inv, p, a, a, R);
  matmul_scaled_NT(R, B, Q, p, a, q, coef);
  if (rotations != nullptr) *rotations = std::move(R);
}


}  // namespace qmx::core::multiblock

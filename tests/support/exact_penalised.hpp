// An independent reference for the penalised least-squares systems
//   (diag(w) + lam D2^T D2 + lam_1 D1^T D1) z = w x + lam_1 D1^T D1 x
// in binary128 arithmetic (113-bit significand, the compiler's software floating point):
// the straight line that D2 leaves free is split off (z = v + c0 + c1 t, v pinned to zero at
// the last two points), so the lam-sized entries never meet the line's small ones, and the
// rest is block elimination with an LDL^T of the leading block, whose pivots are at least
// lam. Its error is about 1e-34 times n^4, far below what the tests compare; the tests
// check it against the mpmath solutions of tests/fixtures/gen_penalised.py.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_support {

using Quad = __float128;

// z (n values, n >= 3) for weights w and row x, or false when the line is not determined
// (its 2 x 2 Schur complement is singular).
inline bool exact_penalised(const double* w, const double* x, int64_t n, double lam, double lam_1,
                            std::vector<double>& z) {
  const int64_t m = n - 2;
  const Quad L = lam;
  const Quad L1 = lam_1;
  const Quad span = static_cast<Quad>(n - 1);
  const auto t = [&](int64_t i) { return static_cast<Quad>(2 * i - (n - 1)) / span; };
  const Quad step = Quad(2) / span;  // D1 t
  // The bands of A, built row by row of D2 and D1.
  std::vector<Quad> a(n), b(n), c(n);
  for (int64_t i = 0; i < n; ++i) a[i] = w[i];
  for (int64_t k = 0; k + 2 < n; ++k) {
    a[k] += L;
    a[k + 1] += 4 * L;
    a[k + 2] += L;
    b[k] += -2 * L;
    b[k + 1] += -2 * L;
    c[k] += L;
  }
  for (int64_t k = 0; k + 1 < n; ++k) {
    a[k] += L1;
    a[k + 1] += L1;
    b[k] -= L1;
  }
  // rhs = w x + lam_1 D1^T D1 x; products of doubles are exact here.
  std::vector<Quad> rhs(n);
  for (int64_t i = 0; i < n; ++i) rhs[i] = static_cast<Quad>(w[i]) * static_cast<Quad>(x[i]);
  for (int64_t k = 0; k + 1 < n; ++k) {
    const Quad diff = static_cast<Quad>(x[k + 1]) - static_cast<Quad>(x[k]);
    rhs[k] -= L1 * diff;
    rhs[k + 1] += L1 * diff;
  }
  // A applied to the line's basis 1 and t, on the leading block: D2 kills both, D1 kills 1
  // and takes t to `step`.
  std::vector<Quad> B0(m), B1(m);
  for (int64_t i = 0; i < m; ++i) {
    B0[i] = w[i];
    B1[i] = static_cast<Quad>(w[i]) * t(i) - (i == 0 ? L1 * step : Quad(0));
  }
  // The line's part of the rhs, N^T rhs, taken as (D1 1 = 0, D1 t = step) make it, so that a
  // huge lam_1 leaves no rounding of its own there.
  Quad C00 = 0, C01 = 0, C11 = 0, g0 = 0, g1 = 0;
  for (int64_t i = 0; i < n; ++i) {
    const Quad wi = w[i];
    const Quad wx = wi * static_cast<Quad>(x[i]);
    C00 += wi;
    C01 += wi * t(i);
    C11 += wi * t(i) * t(i);
    g0 += wx;
    g1 += t(i) * wx;
  }
  C11 += L1 * step * step * static_cast<Quad>(n - 1);
  g1 += L1 * step * (static_cast<Quad>(x[n - 1]) - static_cast<Quad>(x[0]));
  // LDL^T of the leading m x m block.
  // (Software binary128 division is slow: each pivot is inverted once.)
  std::vector<Quad> d(m), inv(m), l1(m), l2(m);
  for (int64_t i = 0; i < m; ++i) {
    Quad v = a[i];
    if (i >= 1) v -= l1[i - 1] * l1[i - 1] * d[i - 1];
    if (i >= 2) v -= l2[i - 2] * l2[i - 2] * d[i - 2];
    d[i] = v;
    inv[i] = 1 / v;
    if (i + 1 < m) l1[i] = (b[i] - (i >= 1 ? d[i - 1] * l2[i - 1] * l1[i - 1] : Quad(0))) * inv[i];
    if (i + 2 < m) l2[i] = c[i] * inv[i];
  }
  const auto forward = [&](std::vector<Quad>& y) {
    for (int64_t i = 0; i < m; ++i) {
      if (i >= 1) y[i] -= l1[i - 1] * y[i - 1];
      if (i >= 2) y[i] -= l2[i - 2] * y[i - 2];
    }
  };
  std::vector<Quad> U0 = B0, U1 = B1, f(rhs.begin(), rhs.begin() + m);
  forward(U0);
  forward(U1);
  forward(f);
  Quad S00 = C00, S01 = C01, S11 = C11;
  for (int64_t i = 0; i < m; ++i) {
    const Quad u0 = U0[i] * inv[i];
    const Quad u1 = U1[i] * inv[i];
    S00 -= u0 * U0[i];
    S01 -= u0 * U1[i];
    S11 -= u1 * U1[i];
    g0 -= u0 * f[i];
    g1 -= u1 * f[i];
  }
  const Quad det = S00 * S11 - S01 * S01;
  if (!(det > 0)) return false;
  const Quad c0 = (S11 * g0 - S01 * g1) / det;
  const Quad c1 = (S00 * g1 - S01 * g0) / det;
  std::vector<Quad> v(m);
  for (int64_t i = 0; i < m; ++i) v[i] = (f[i] - U0[i] * c0 - U1[i] * c1) * inv[i];
  for (int64_t i = m - 1; i >= 0; --i) {
    if (i + 1 < m) v[i] -= l1[i] * v[i + 1];
    if (i + 2 < m) v[i] -= l2[i] * v[i + 2];
  }
  z.assign(static_cast<size_t>(n), 0.0);
  for (int64_t i = 0; i < n; ++i) z[i] = static_cast<double>((i < m ? v[i] : Quad(0)) + (c0 + c1 * t(i)));
  return true;
}

}  // namespace test_support

// A proven bracket on the smallest eigenvalue of a symmetric pentadiagonal matrix, for
// checking the library's eigenvalue bounds against the truth.
//
// An LDL^T of A - mu I in binary128 (113-bit significand) decides its inertia: with every
// pivot positive, A - mu I + F is positive definite for the backward error F, |F| <=
// gamma_k |L||D||L^T| (k = 8 covers the two- and three-term sums and the division of each
// entry), so lambda_min(A) > mu - |F|; a pivot <= 0 at row k makes the leading (k+1)-block
// of A - mu I + F not positive definite, so by interlacing lambda_min(A) < mu + |F|. The
// largest row sum of |F| bounds its 2-norm. Bisection on mu (geometric, doubles) then
// narrows the bracket to the width that error allows, some 1e-32 times the largest entry of
// A: a smallest eigenvalue above about 1e-27 of it is bracketed within 1e-4 of itself or
// better. The tests check each bracket's width rather than assume it.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

namespace test_support {

using Quad = __float128;

// The bands of a symmetric pentadiagonal matrix (main, first and second off-diagonal, n
// values each; the tails past the matrix unused), and how far they may be from the matrix
// meant, in a row's sum of magnitudes.
struct QuadBands {
  std::vector<Quad> main, off1, off2;
  Quad formed = 0;
};

inline Quad quad_abs(Quad v) { return v < 0 ? -v : v; }

// The bands of diag(w) + lam D2^T D2 + lam_1 D1^T D1 (D2, D1 the second and first
// differences), summed row by row of D2 and D1. Each entry is a sum of at most six doubles,
// rounded in binary128 only when their exponents lie more than 60 bits apart.
inline QuadBands penalised_quad_bands(const double* w, int64_t n, double lam, double lam_1) {
  constexpr Quad kU = 0x1p-113;
  QuadBands a{std::vector<Quad>(n), std::vector<Quad>(n, Quad(0)), std::vector<Quad>(n, Quad(0)), 0};
  const Quad L = lam;
  const Quad L1 = lam_1;
  Quad w_max = 0;
  for (int64_t i = 0; i < n; ++i) {
    a.main[i] = w[i];
    if (w[i] > w_max) w_max = w[i];
  }
  for (int64_t k = 0; k + 2 < n; ++k) {
    a.main[k] += L;
    a.main[k + 1] += 4 * L;
    a.main[k + 2] += L;
    a.off1[k] += -2 * L;
    a.off1[k + 1] += -2 * L;
    a.off2[k] += L;
  }
  for (int64_t k = 0; k + 1 < n; ++k) {
    a.main[k] += L1;
    a.main[k + 1] += L1;
    a.off1[k] -= L1;
  }
  // At most five roundings in a main entry and two in each off1 entry, each within kU of
  // the sum of the magnitudes of the terms: 10 kU (w + 16 lam + 4 lam_1) covers a row.
  a.formed = 16 * kU * (w_max + 16 * L + 4 * L1);
  return a;
}

// The bands given as doubles, taken exactly.
inline QuadBands quad_bands_of(const double* main, const double* off1, const double* off2, int64_t n) {
  QuadBands a{std::vector<Quad>(n), std::vector<Quad>(n), std::vector<Quad>(n), 0};
  for (int64_t i = 0; i < n; ++i) {
    a.main[i] = main[i];
    a.off1[i] = i + 1 < n ? Quad(off1[i]) : Quad(0);
    a.off2[i] = i + 2 < n ? Quad(off2[i]) : Quad(0);
  }
  return a;
}

struct ShiftedInertia {
  bool definite;  // every pivot of A - mu I positive
  Quad error;     // bound on the 2-norm of the backward error, formation included
};

inline ShiftedInertia shifted_inertia(const QuadBands& a, double mu_double, std::vector<Quad>& work) {
  constexpr Quad kU = 0x1p-113;
  constexpr Quad kGamma8 = 8 * kU / (1 - 8 * kU);
  const int64_t n = static_cast<int64_t>(a.main.size());
  work.resize(3 * static_cast<size_t>(n));
  Quad* d = work.data();
  Quad* l1 = d + n;
  Quad* l2 = l1 + n;
  const Quad mu = mu_double;
  Quad largest = 0, shifted = 0, t1 = 0, t2 = 0;
  bool definite = true;
  for (int64_t i = 0; i < n && definite; ++i) {
    // a_ii - mu rounds once, by at most kU (|a_ii| + |mu|).
    const Quad q = kU * (quad_abs(a.main[i]) + quad_abs(mu));
    if (q > shifted) shifted = q;
    Quad di = a.main[i] - mu;
    if (i >= 1) di -= l1[i - 1] * l1[i - 1] * d[i - 1];
    if (i >= 2) di -= l2[i - 2] * l2[i - 2] * d[i - 2];
    d[i] = di;
    l1[i] = 0;
    l2[i] = 0;
    definite = di > 0;
    if (definite && i + 1 < n) l1[i] = (a.off1[i] - (i >= 1 ? d[i - 1] * l2[i - 1] * l1[i - 1] : Quad(0))) / di;
    if (definite && i + 2 < n) l2[i] = a.off2[i] / di;
    // Row i of |L||D||L^T| is complete here: sum over k <= i of |L_ik| d_k (column k's sum).
    const Quad t = quad_abs(di) * (1 + quad_abs(l1[i]) + quad_abs(l2[i]));
    Quad sum = t;
    if (i >= 1) sum += quad_abs(l1[i - 1]) * t1;
    if (i >= 2) sum += quad_abs(l2[i - 2]) * t2;
    if (sum > largest) largest = sum;
    t2 = t1;
    t1 = t;
  }
  // Twice the bound, for the rounding of its own evaluation.
  return {definite, 2 * (kGamma8 * largest + shifted + a.formed)};
}

// lambda_min(A) lies in [lower, upper]; lower is -inf when no positive shift was shown
// below it (A not positive definite, or within 2^-4096 of its smallest diagonal entry).
struct EigenBracket {
  double lower = -INFINITY;
  double upper = INFINITY;
};

inline double round_down(Quad v) {
  const double d = static_cast<double>(v);
  return static_cast<Quad>(d) <= v ? d : std::nextafter(d, -INFINITY);
}

inline double round_up(Quad v) {
  const double d = static_cast<double>(v);
  return static_cast<Quad>(d) >= v ? d : std::nextafter(d, INFINITY);
}

inline EigenBracket smallest_eigenvalue_bracket(const QuadBands& a) {
  std::vector<Quad> work;
  EigenBracket out;
  // lambda_min <= a_ii, the Rayleigh quotient of e_i.
  Quad diag_min = a.main.empty() ? Quad(0) : a.main[0];
  for (const Quad v : a.main) diag_min = v < diag_min ? v : diag_min;
  out.upper = round_up(diag_min + a.formed);
  double hi = static_cast<double>(diag_min);
  if (!(hi > DBL_MIN)) return out;
  // A shift shown below it: hi 2^-1, 2^-2, 2^-4, ... 2^-1024 (doubles reach that far).
  double lo = 0.0;
  Quad lo_error = 0;
  for (int e = 1; e <= 1024; e *= 2) {
    const double mu = std::ldexp(hi, -e);
    if (!(mu > 0.0)) break;
    const ShiftedInertia s = shifted_inertia(a, mu, work);
    if (s.definite) {
      lo = mu;
      lo_error = s.error;
      break;
    }
    hi = mu;
    out.upper = std::fmin(out.upper, round_up(Quad(mu) + s.error));
  }
  if (lo == 0.0) return out;
  out.lower = round_down(Quad(lo) - lo_error);
  while (hi > lo * (1.0 + 0x1p-50)) {
    const double mid = hi > 2.0 * lo ? std::sqrt(lo) * std::sqrt(hi) : lo + 0.5 * (hi - lo);
    if (!(mid > lo && mid < hi)) break;
    const ShiftedInertia s = shifted_inertia(a, mid, work);
    if (s.definite) {
      lo = mid;
      out.lower = std::fmax(out.lower, round_down(Quad(mid) - s.error));
    } else {
      hi = mid;
      out.upper = std::fmin(out.upper, round_up(Quad(mid) + s.error));
    }
  }
  return out;
}

}  // namespace test_support

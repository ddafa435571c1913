/*
 * Compiles a list of operators into steps for one fixed row length, then replays those steps in
 * order on rows held as double-double values. The constructor does the work that depends only on
 * the operator and the length, such as inverting the detrend's normal matrix and factoring the
 * Whittaker system, so that applying a step needs only sums and products. The matrix and
 * quadratic-form methods push whole sets of rows through the same step routine. The steps share
 * the scratch rows a_, b_ and c_, so calls on one object must not overlap in time.
 */
#include "zad/compensated_chain.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "zad/operator_kernels.hpp"

namespace qmx::core::zad {

namespace {

using Real = CompensatedChain::Real;
using numerics::divide;
using numerics::two_prod;

Real real(double v) { return Real{v, 0.0}; }
Real minus(Real a, Real b) { return a + (-b); }

// The inverse of a k x k matrix by Gauss-Jordan elimination with partial pivoting; false
// on a zero pivot.
bool invert(std::vector<Real> A, int64_t k, std::vector<Real>& inverse) {
  // A arrives by value and is reduced to the identity, while the same row operations turn this
  // identity into the inverse.
  inverse.assign(static_cast<size_t>(k * k), Real{});
  for (int64_t i = 0; i < k; ++i) inverse[i * k + i] = real(1.0);
  for (int64_t c = 0; c < k; ++c) {
    int64_t pivot = c;
    for (int64_t r = c + 1; r < k; ++r) {
      // Comparing the leading parts is enough here: the pivot choice needs magnitudes, not the
      // last bits.
      if (std::fabs(A[r * k + c].hi) > std::fabs(A[pivot * k + c].hi)) pivot = r;
    }
    if (A[pivot * k + c].hi == 0.0) return false;
    for (int64_t j = 0; j < k; ++j) {
      std::swap(A[c * k + j], A[pivot * k + j]);
      std::swap(inverse[c * k + j], inverse[pivot * k + j]);
    }
    // Copied before the loop, because the pass at j = c overwrites the pivot with 1 while later
    // columns still divide by it.
    const Real d = A[c * k + c];
    for (int64_t j = 0; j < k; ++j) {
      A[c * k + j] = divide(A[c * k + j], d);
      inverse[c * k + j] = divide(inverse[c * k + j], d);
    }
    for (int64_t r = 0; r < k; ++r) {
      if (r == c) continue;
      // Also a copy: the update at j = c clears this very entry, and the remaining columns and the
      // inverse still need the multiplier.
      const Real m = A[r * k + c];
      for (int64_t j = 0; j < k; ++j) {
        A[r * k + j] = minus(A[r * k + j], m * A[c * k + j]);
        inverse[r * k + j] = minus(inverse[r * k + j], m * inverse[c * k + j]);
      }
    }
  }
  return true;
}

}  // namespace

// A failing operator ends the build at once and leaves the steps before it in place, so ok() has
// to be read before a result is used.
CompensatedChain::CompensatedChain(std::span<const OperatorEntry> ops, int64_t p)
    : p_(p), a_(static_cast<size_t>(p)), b_(static_cast<size_t>(p)), c_(static_cast<size_t>(p)) {
  for (const OperatorEntry& op : ops) {
    if (op.kind == QMX_OPERATOR_IDENTITY) continue;
    Step s;
    if (kernel_builder(op.kind) != nullptr) {
      if (built_kernel(nullptr, op, s.taps) != QMX_STATUS_OK) {
        ok_ = false;
        return;
      }
      s.kind = Step::kKernel;
    } else if (op.kind == QMX_OPERATOR_DETREND) {
      int32_t degree = 1;
      if (parse_detrend_degree(nullptr, op, p, degree) != QMX_STATUS_OK) {
        ok_ = false;
        return;
      }
      // A polynomial that passes through all p points leaves no residual, so the step just clears
      // the row and needs no basis or inverse.
      if (detrend_interpolates(p, degree)) {
        s.kind = Step::kZero;
      } else {
        // The abscissae t_i = (2i - (p - 1)) / (p - 1) of the operator, formed exactly.
        s.kind = Step::kDetrend;
        s.k = int64_t{degree} + 1;
        const int64_t k = s.k;
        s.V.assign(static_cast<size_t>(p * k), Real{});
        const Real span = real(static_cast<double>(p - 1));
        for (int64_t i = 0; i < p; ++i) {
          // For p = 5 the numerators -4, -2, 0, 2, 4 over 4 give -1, -0.5, 0, 0.5, 1. Column j of
          // V then holds the j-th power of t.
          const Real t = divide(real(static_cast<double>(2 * i - (p - 1))), span);
          s.V[i * k] = real(1.0);
          for (int64_t j = 1; j < k; ++j) s.V[i * k + j] = s.V[i * k + j - 1] * t;
        }
        std::vector<Real> G(static_cast<size_t>(k * k), Real{});
        for (int64_t a = 0; a < k; ++a) {
          for (int64_t b = 0; b < k; ++b) {
            Real sum{};
            for (int64_t i = 0; i < p; ++i) sum = sum + s.V[i * k + a] * s.V[i * k + b];
            G[a * k + b] = sum;
          }
        }
        if (!invert(std::move(G), k, s.Ginv)) {
          ok_ = false;
          return;
        }
      }
    } else if (op.kind == QMX_OPERATOR_WHITTAKER) {
      if (parse_whittaker_lambda(nullptr, op, s.lambda) != QMX_STATUS_OK) {
        ok_ = false;
        return;
      }
      if (p < 3) continue;  // D has no rows: the identity
      s.kind = Step::kWhittaker;
      // D^T D by bands (integers), then W = I + lambda D^T D exactly and its LDL^T.
      std::vector<double> main(static_cast<size_t>(p), 0.0), off1(static_cast<size_t>(p), 0.0),
          off2(static_cast<size_t>(p), 0.0);
      // Each row (1, -2, 1) of D adds its outer product. For p = 5 the diagonal becomes 1, 5, 6,
      // 5, 1, the first off-diagonal -2, -4, -4, -2 and the second 1, 1, 1.
      for (int64_t l = 0; l + 2 < p; ++l) {
        main[l] += 1.0;
        main[l + 1] += 4.0;
        main[l + 2] += 1.0;
        off1[l] -= 2.0;
        off1[l + 1] -= 2.0;
        off2[l] += 1.0;
      }
      s.e.assign(static_cast<size_t>(p), Real{});
      s.f.assign(static_cast<size_t>(p), Real{});
      s.dinv.assign(static_cast<size_t>(p), Real{});
      std::vector<Real> d(static_cast<size_t>(p));
      for (int64_t i = 0; i < p; ++i) {
        Real w = two_prod(s.lambda, main[i]) + real(1.0);
        // f[i] is L(i, i-2) and e[i] is L(i, i-1). f[i] comes first because e[i] uses it, and the
        // pivot needs both. With lambda = 1 and p = 3, d[0] = 2, e[1] = -1, d[1] = 5 - 2 = 3, f[2]
        // = 1/2, e[2] = (-2 + 1) / 3 = -1/3 and d[2] = 2 - 1/3 - 1/2 = 7/6.
        if (i >= 2) s.f[i] = divide(two_prod(s.lambda, off2[i - 2]), d[i - 2]);
        if (i >= 1) {
          Real num = two_prod(s.lambda, off1[i - 1]);
          if (i >= 2) num = minus(num, s.f[i] * s.e[i - 1] * d[i - 2]);
          s.e[i] = divide(num, d[i - 1]);
          w = minus(w, s.e[i] * s.e[i] * d[i - 1]);
        }
        if (i >= 2) w = minus(w, s.f[i] * s.f[i] * d[i - 2]);
        // Written as a negation so that a NaN pivot, from a non-finite lambda for instance, fails
        // as well as a zero or negative one.
        if (!(w.hi > 0.0)) {
          ok_ = false;
          return;
        }
        d[i] = w;
        s.dinv[i] = divide(real(1.0), w);
      }
      // The factors' own rounding grows with lambda; a correction from the residual taken
      // in the same arithmetic (where the penalty's rounding leaves the free straight line
      // alone) takes it back.
      s.refinements = s.lambda > 0x1p20 ? 2 : 0;
    } else {
      continue;
    }
    steps_.push_back(std::move(s));
  }
}

void CompensatedChain::apply(const double* x, Real* out) {
  for (int64_t j = 0; j < p_; ++j) out[j] = real(x[j]);
  apply(out);
}

void CompensatedChain::apply(Real* row) {
  for (const Step& s : steps_) apply_step(s, row);
}

void CompensatedChain::apply_step(const Step& s, Real* row) {
  const int64_t p = p_;
  switch (s.kind) {
    case Step::kZero:
      std::fill_n(row, p, Real{});
      return;
    case Step::kKernel: {
      // The correlation of the double route, zeros beyond the edges.
      const auto L = static_cast<int64_t>(s.taps.size());
      // Centres the taps on the output position. With five taps h = 2, so output 0 uses only taps
      // 2 to 4, on row[0] to row[2].
      const int64_t h = (L - 1) / 2;
      for (int64_t j = 0; j < p; ++j) {
        Real sum{};
        for (int64_t t = 0; t < L; ++t) {
          const int64_t c = j - h + t;
          if (c >= 0 && c < p && s.taps[t] != 0.0) sum = sum + row[c] * s.taps[t];
        }
        // Results wait in a_ because later outputs still read the original row values to their
        // left.
        a_[j] = sum;
      }
      std::copy_n(a_.data(), p, row);
      return;
    }
    // Least-squares residual in three stages: a_ = V^T row, b_ = Ginv a_ (the polynomial's
    // coefficients), then row minus V b_. The row is not changed until the last stage, where
    // position i reads only its own old value.
    case Step::kDetrend: {
      const int64_t k = s.k;
      for (int64_t j = 0; j < k; ++j) {
        Real sum{};
        for (int64_t i = 0; i < p; ++i) sum = sum + s.V[i * k + j] * row[i];
        a_[j] = sum;
      }
      for (int64_t j = 0; j < k; ++j) {
        Real sum{};
        for (int64_t l = 0; l < k; ++l) sum = sum + s.Ginv[j * k + l] * a_[l];
        b_[j] = sum;
      }
      for (int64_t i = 0; i < p; ++i) {
        Real fit{};
        for (int64_t j = 0; j < k; ++j) fit = fit + s.V[i * k + j] * b_[j];
        row[i] = minus(row[i], fit);
      }
      return;
    }
    case Step::kWhittaker: {
      // Keeps the input x, since row receives the solution z and the refinement below measures its
      // residual against x.
      std::copy_n(row, p, a_.data());
      whittaker_solve(s, a_.data(), row);
      for (int r = 0; r < s.refinements; ++r) {
        // b = x - (z + lambda D^T D z), then z += W^-1 b.
        for (int64_t l = 0; l + 2 < p; ++l) c_[l] = minus(row[l] + row[l + 2], row[l + 1] * 2.0);
        // Applies D^T to the p - 2 second differences in c_, with the guards dropping rows D does
        // not have. For p = 5, position 0 gets c_[0], position 1 gets c_[1] - 2 c_[0] and position
        // 4 gets c_[2].
        for (int64_t i = 0; i < p; ++i) {
          Real penalty{};
          if (i < p - 2) penalty = penalty + c_[i];
          if (i >= 1 && i - 1 < p - 2) penalty = minus(penalty, c_[i - 1] * 2.0);
          if (i >= 2) penalty = penalty + c_[i - 2];
          b_[i] = minus(minus(a_[i], row[i]), penalty * s.lambda);
        }
        // c_ can take the correction now, as b_ is complete and the second differences are no
        // longer needed.
        whittaker_solve(s, b_.data(), c_.data());
        for (int64_t i = 0; i < p; ++i) row[i] = row[i] + c_[i];
      }
      return;
    }
  }
}

// Two triangular sweeps with two sub-diagonals each, so the cost is linear in p. x[i] is read
// before z[i] is written and not again afterwards.
void CompensatedChain::whittaker_solve(const Step& s, const Real* x, Real* z) {
  const int64_t p = p_;
  // L y = x, then y / d, then L^T z = y / d.
  for (int64_t i = 0; i < p; ++i) {
    Real y = x[i];
    if (i >= 1) y = minus(y, s.e[i] * z[i - 1]);
    if (i >= 2) y = minus(y, s.f[i] * z[i - 2]);
    z[i] = y;
  }
  for (int64_t i = 0; i < p; ++i) z[i] = z[i] * s.dinv[i];
  // Runs from the end because z[i] depends on the finished z[i + 1] and z[i + 2]. Column i of L
  // holds e[i + 1] and f[i + 2] below its diagonal.
  for (int64_t i = p - 1; i >= 0; --i) {
    Real v = z[i];
    if (i + 1 < p) v = minus(v, s.e[i + 1] * z[i + 1]);
    if (i + 2 < p) v = minus(v, s.f[i + 2] * z[i + 2]);
    z[i] = v;
  }
}

std::vector<double> CompensatedChain::operator_matrix() {
  const int64_t p = p_;
  std::vector<double> M(static_cast<size_t>(p * p));
  std::vector<Real> row(static_cast<size_t>(p));
  for (int64_t r = 0; r < p; ++r) {
    // The previous pass left its result in this buffer, so it is cleared before the next unit row
    // is set.
    std::fill(row.begin(), row.end(), Real{});
    row[r] = real(1.0);
    apply(row.data());
    for (int64_t k = 0; k < p; ++k) M[r * p + k] = row[k].hi + row[k].lo;
  }
  return M;
}

std::vector<double> CompensatedChain::quadratic_diagonal(const std::vector<double>& S) {
  const int64_t p = p_;
  std::vector<Real> T(S.size());
  for (size_t i = 0; i < S.size(); ++i) T[i] = real(S[i]);
  // Row by row T M, then (T M)^T = M^T T for a symmetric T, row by row again: M^T T M.
  const auto transpose = [&] {
    for (int64_t i = 0; i < p; ++i) {
      for (int64_t j = i + 1; j < p; ++j) std::swap(T[i * p + j], T[j * p + i]);
    }
  };
  // For M = M1 M2 the form is M2^T (M1^T S M1) M2, so the steps nest in chain order. The full
  // matrix is carried although only the diagonal is returned, because the next step mixes entries
  // from off the diagonal.
  for (const Step& s : steps_) {
    for (int pass = 0; pass < 2; ++pass) {
      for (int64_t r = 0; r < p; ++r) apply_step(s, T.data() + r * p);
      // No transpose follows the second pass: its result is symmetric up to rounding, so it can
      // enter the next step as it stands.
      if (pass == 0) transpose();
    }
  }
  std::vector<double> diagonal(static_cast<size_t>(p));
  for (int64_t k = 0; k < p; ++k) diagonal[k] = T[k * p + k].hi + T[k * p + k].lo;
  return diagonal;
}

}  // namespace qmx::core::zad

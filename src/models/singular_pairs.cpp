#include "models/singular_pairs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "models/gram_pair.hpp"
#include "models/model.hpp"

namespace qmx::core {

namespace {

unsigned long long as_ull(uint64_t v) { return static_cast<unsigned long long>(v); }

double norm2(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

// max(max(max_iter, 1), 32 n^2), saturating instead of wrapping.
uint64_t rotation_budget(int32_t max_iter, uint64_t n) {
  const uint64_t floor = max_iter < 1 ? 1u : static_cast<uint64_t>(max_iter);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t budget = kMax;
  if (n <= (uint64_t{1} << 29)) budget = 32u * n * n;
  return budget > floor ? budget : floor;
}

// The rotations' verdict on M's dominant pair: status 0, or the 7 / 8 of a vanished M or a tie
// (the message in ctx); `replaced` where the left vector became the Gram pair's.
struct JudgedPair {
  qmx_status_t status;
  bool replaced;
};

// The rotations stop on the off-diagonal's size (the caller's tol), not on the pair: the pair
// they leave is judged by its residual as an iteration's is (settle_pair_closely), the left
// vector u of M (rows x cols) held as M v / |M v| of the right vector v (null on the wide side,
// where u itself is judged). Kept bit for bit at its fixed point; else u becomes the unit left
// vector of the Gram pair (on the side of what it held); `gram` is M^T M where the rotations
// were run on it (null where they ran on M M^T). Two leading values tied within what M
// carries are a tie (8 with the rotations' message, or the context's choice within it), and M
// within its rounding vanished (7).
JudgedPair judge_rotations(Context* ctx, const std::vector<double>& M, uint64_t rows, uint64_t cols,
                           Vanishing vanishing, double unit, const double* v, std::vector<double>& u,
                           const char* label, uint64_t component, const double* gram) {
  const int64_t r = static_cast<int64_t>(rows), c = static_cast<int64_t>(cols);
  // Scratch the judgement writes before it reads: left unfilled.
  const auto work = std::make_unique_for_overwrite<double[]>(static_cast<size_t>(close_scratch_size(r, c)));
  const PairVerdict verdict = settle_pair_closely(pls::Basis{M.data(), c, 1, c}, r, vanishing.norm, unit, v, u.data(),
                                                  work.get(), tie_choice_of(ctx), gram, tie_move_of(ctx));
  switch (verdict) {
    case PairVerdict::kVanished:
      set_errorf(ctx, "%s covariance vanished at component %llu", label, as_ull(component));
      return {QMX_STATUS_NUMERICAL_FAILURE, false};
    case PairVerdict::kTie:
      if (ctx != nullptr) ctx->tie_component = static_cast<int64_t>(component);
      set_errorf(ctx, "%s Jacobi SVD failed to converge at component %llu", label, as_ull(component));
      return {QMX_STATUS_CONVERGENCE_FAILED, false};
    case PairVerdict::kChosen:
      note_tie(ctx, static_cast<int64_t>(component));
      return {QMX_STATUS_OK, true};
    case PairVerdict::kGram:
      return {QMX_STATUS_OK, true};
    case PairVerdict::kConverged:
      break;
  }
  return {QMX_STATUS_OK, false};
}

}  // namespace

void canonicalize_svd_pair_sign(std::vector<double>& u, std::vector<double>& v) {
  if (u.empty()) return;
  size_t best = 0;
  for (size_t i = 1; i < u.size(); ++i) {
    if (std::fabs(u[i]) > std::fabs(u[best])) best = i;
  }
  if (u[best] < 0.0) {
    for (double& x : u) x = -x;
    for (double& x : v) x = -x;
  }
}

bool single_column_pair(const double* m, int64_t rows, std::vector<double>& u, std::vector<double>& v,
                        Vanishing vanishing) {
  if (rows <= 0) return false;
  double ss = 0.0;
  for (int64_t i = 0; i < rows; ++i) ss += m[i] * m[i];
  if (ss <= vanishing.squared) return false;
  const double norm = std::sqrt(ss);
  u.resize(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) u[i] = m[i] / norm;
  v.assign(1, 1.0);
  canonicalize_svd_pair_sign(u, v);
  return true;
}

qmx_status_t largest_symmetric_eigenvector(Context* ctx, const std::vector<double>& M, uint64_t n, int32_t max_iter,
                                           double tol, const char* label, uint64_t component, std::vector<double>& out,
                                           double& value, double vanished_value) {
  out.clear();
  value = 0.0;
  // The shape is tested before sizing `out`, so an absurd n never reaches the allocator.
  const bool square = n != 0 && M.size() % n == 0 && M.size() / n == n;
  if (!square) {
    set_errorf(ctx, "%s eigenproblem shape is invalid at component %llu", label, as_ull(component));
    return QMX_STATUS_INTERNAL_ERROR;
  }
  out.assign(n, 0.0);
  if (n == 1) {
    value = M[0];
    out[0] = 1.0;
    if (value > vanished_value) return QMX_STATUS_OK;
    set_errorf(ctx, "%s covariance vanished at component %llu", label, as_ull(component));
    return QMX_STATUS_NUMERICAL_FAILURE;
  }

  const size_t N = static_cast<size_t>(n);
  std::vector<double> A(M);
  std::vector<double> V(N * N, 0.0);
  for (size_t i = 0; i < N; ++i) V[i * N + i] = 1.0;
  const uint64_t budget = rotation_budget(max_iter, n);
  // The off-diagonal threshold stays between 1e-14 and 1e-12 of the diagonal scale
  // whatever the caller's tolerance.
  double h = tol;
  if (tol < 1e-14) h = 1e-14;
  if (tol > 1e-12) h = 1e-12;

  // The stopping test is relative to M's own scale, its largest diagonal entry (at least
  // lambda_max / n), so the eigenvector moves by at most about n h lambda_max over the gap
  // whatever the size of M: a floor in the data's unit would leave the eigenvector of a
  // small but real M unrotated. The floor is the eigenvalue's vanishing level, which keeps
  // the bound for any M whose eigenvalue is accepted and spares rotating pure rounding.
  const double scale_floor = vanished_value;
  uint64_t rotations = 0;
  for (;;) {
    // Classical Jacobi: one scan for the diagonal scale and the largest off-diagonal pivot.
    double d = scale_floor;
    size_t r = 0, s = 1;
    double pivot = 0.0;
    for (size_t i = 0; i < N; ++i) {
      const double* row = A.data() + i * N;
      // std::fmax without the call: a NaN on either side gives the other.
      const double diagonal = std::fabs(row[i]);
      if (diagonal > d || std::isnan(d)) d = diagonal;
      for (size_t j = i + 1; j < N; ++j) {
        const double mag = std::fabs(row[j]);
        if (mag > pivot) {
          pivot = mag;
          r = i;
          s = j;
        }
      }
    }
    if (pivot <= d * h) break;
    const double H = A[r * N + s];
    if (H == 0.0) break;

    const double theta = (A[s * N + s] - A[r * N + r]) / (2.0 * H);
    const double sgn = theta >= 0.0 ? 1.0 : -1.0;
    const double t = sgn / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
    const double c = 1.0 / std::sqrt(t * t + 1.0);
    const double sn = t * c;
    A[r * N + r] -= t * H;
    A[s * N + s] += t * H;
    A[r * N + s] = 0.0;
    A[s * N + r] = 0.0;
    for (size_t m = 0; m < N; ++m) {
      if (m == r || m == s) continue;
      const double a = A[m * N + r];
      const double b = A[m * N + s];
      const double ar = c * a - sn * b;
      const double as = sn * a + c * b;
      A[m * N + r] = ar;
      A[r * N + m] = ar;
      A[m * N + s] = as;
      A[s * N + m] = as;
    }
    for (size_t k = 0; k < N; ++k) {
      double* vk = V.data() + k * N;
      const double a = vk[r];
      const double b = vk[s];
      vk[r] = c * a - sn * b;
      vk[s] = sn * a + c * b;
    }
    if (++rotations >= budget) {
      set_errorf(ctx, "%s Jacobi SVD failed to converge at component %llu", label, as_ull(component));
      return QMX_STATUS_CONVERGENCE_FAILED;
    }
  }

  // The largest eigenvalue by value, the first one on ties.
  size_t best = 0;
  for (size_t i = 1; i < N; ++i) {
    if (A[i * N + i] > A[best * N + best]) best = i;
  }
  const double lambda = A[best * N + best];
  if (lambda <= vanished_value) {
    set_errorf(ctx, "%s covariance vanished at component %llu", label, as_ull(component));
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  double ss = 0.0;
  for (size_t k = 0; k < N; ++k) ss += V[k * N + best] * V[k * N + best];
  const double norm = std::sqrt(ss);
  if (norm <= kEpsilon) {
    set_errorf(ctx, "%s eigenvector vanished at component %llu", label, as_ull(component));
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  for (size_t k = 0; k < N; ++k) out[k] = V[k * N + best] / norm;
  value = lambda;
  return QMX_STATUS_OK;
}

qmx_status_t dominant_svd_pair(Context* ctx, const std::vector<double>& M, uint64_t rows, uint64_t cols,
                               int32_t max_iter, double tol, uint64_t component, std::vector<double>& u,
                               std::vector<double>& v, Vanishing vanishing, double unit) {
  u.assign(rows, 0.0);
  v.assign(cols, 0.0);
  const size_t R = static_cast<size_t>(rows);
  const size_t C = static_cast<size_t>(cols);
  const double* m = M.data();

  if (cols == 1) {
    if (!single_column_pair(m, static_cast<int64_t>(rows), u, v, vanishing)) {
      set_errorf(ctx, "SVD covariance vanished at component %llu", as_ull(component));
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    return QMX_STATUS_OK;
  }

  // The eigenproblem is solved on the smaller side of M; its eigenvalues are squared singular
  // values. The squared form costs the dominant pair nothing: G's rounding, about eps s1^2,
  // moves v by about eps s1^2 / (s1^2 - s2^2), never more than the eps s1 / (s1 - s2) of a
  // direct SVD.
  double lambda = 0.0;
  double sigma = 0.0;
  // What |v| should be before it is made unit: 1, or sigma where v is M^T u of a unit u.
  double v_length = 1.0;
  if (rows >= cols) {
    // G = M^T M, summed over the rows of M in order.
    std::vector<double> G(C * C, 0.0);
    for (size_t k = 0; k < R; ++k) {
      const double* mk = m + k * C;
      for (size_t i = 0; i < C; ++i) {
        const double a = mk[i];
        double* gi = G.data() + i * C;
        for (size_t j = i; j < C; ++j) gi[j] += a * mk[j];
      }
    }
    for (size_t i = 0; i < C; ++i) {
      for (size_t j = 0; j < i; ++j) G[i * C + j] = G[j * C + i];
    }
    if (const qmx_status_t s = largest_symmetric_eigenvector(ctx, G, cols, max_iter, tol, "SVD right", component, v,
                                                             lambda, vanishing.squared);
        s != QMX_STATUS_OK) {
      return s;
    }
    sigma = std::sqrt(lambda);
    for (size_t k = 0; k < R; ++k) {
      const double* mk = m + k * C;
      double s = 0.0;
      for (size_t j = 0; j < C; ++j) s += mk[j] * v[j];
      u[k] = s / sigma;
    }
    const JudgedPair judged =
        judge_rotations(ctx, M, rows, cols, vanishing, unit, v.data(), u, "SVD right", component, G.data());
    if (judged.status != QMX_STATUS_OK) return judged.status;
    if (judged.replaced) {
      // v = M^T u, each entry summed over the rows of M in order.
      std::fill(v.begin(), v.end(), 0.0);
      for (size_t k = 0; k < R; ++k) {
        const double* mk = m + k * C;
        const double uk = u[k];
        for (size_t j = 0; j < C; ++j) v[j] += mk[j] * uk;
      }
      v_length = sigma;
    }
  } else {
    // G = M M^T: dot products of the rows of M.
    std::vector<double> G(R * R, 0.0);
    for (size_t i = 0; i < R; ++i) {
      const double* mi = m + i * C;
      for (size_t j = i; j < R; ++j) {
        const double* mj = m + j * C;
        double s = 0.0;
        for (size_t k = 0; k < C; ++k) s += mi[k] * mj[k];
        G[i * R + j] = s;
        G[j * R + i] = s;
      }
    }
    if (const qmx_status_t s = largest_symmetric_eigenvector(ctx, G, rows, max_iter, tol, "SVD left", component, u,
                                                             lambda, vanishing.squared);
        s != QMX_STATUS_OK) {
      return s;
    }
    const JudgedPair judged =
        judge_rotations(ctx, M, rows, cols, vanishing, unit, nullptr, u, "SVD left", component, nullptr);
    if (judged.status != QMX_STATUS_OK) return judged.status;
    sigma = std::sqrt(lambda);
    // v = M^T u / sigma, each entry summed over the rows in order.
    for (size_t k = 0; k < R; ++k) {
      const double* mk = m + k * C;
      const double uk = u[k];
      for (size_t j = 0; j < C; ++j) v[j] += mk[j] * uk;
    }
    for (size_t j = 0; j < C; ++j) v[j] /= sigma;
  }

  if (sigma <= vanishing.norm) {
    set_errorf(ctx, "SVD singular value vanished at component %llu", as_ull(component));
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  const double nu = norm2(u);
  const double nv = norm2(v);
  // Relative to what each should be: M^T u is of M's size, which no fixed floor can judge.
  if (nu <= kEpsilon || nv <= kEpsilon * v_length) {
    set_errorf(ctx, "SVD singular vectors vanished at component %llu", as_ull(component));
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  for (double& x : u) x /= nu;
  for (double& x : v) x /= nv;
  canonicalize_svd_pair_sign(u, v);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
